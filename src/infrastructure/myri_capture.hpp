#pragma once
// PcapHandlerMyri: the second capture back end's handler of one libpcap
// capture handle, a twin of PcapHandler with exception classes of its own.
// The Windows capture library's buffer calls are not made: this build runs
// on Linux, where the kernel buffer is set when the handle is opened.
#include "infrastructure/capture_handler.hpp"

namespace selka::infrastructure {

/// Names the second back end's handler.
struct PcapHandlerMyriTag {
    static constexpr const char* name = "PcapHandlerMyri";
};

extern template class BasicPcapHandler<PcapHandlerMyriTag>;

/// The second capture link's capture handler (see BasicPcapHandler).
using PcapHandlerMyri = BasicPcapHandler<PcapHandlerMyriTag>;

}  // namespace selka::infrastructure
