/*
 * Instantiates the task and scheduler templates for UdpFrameLayout, matching the header's extern
 * declarations.
 */
#include "infrastructure/myri_job.hpp"

namespace selka::infrastructure {

template class BasicCaptureTask<UdpFrameLayout>;
template class BasicTaskScheduler<UdpFrameLayout>;

}  // namespace selka::infrastructure
