/*
 * Instantiates PcapHandlerMyri once here, matching the header's extern declaration.
 */
#include "infrastructure/myri_capture.hpp"

namespace selka::infrastructure {

template class BasicPcapHandler<PcapHandlerMyriTag>;

}  // namespace selka::infrastructure
