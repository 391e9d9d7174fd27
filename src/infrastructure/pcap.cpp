/*
 * Instantiates the capture link's handler here; other files only declare it.
 */
#include "infrastructure/pcap.hpp"

namespace selka::infrastructure {

template class BasicPcapHandler<PcapHandlerTag>;

}  // namespace selka::infrastructure
