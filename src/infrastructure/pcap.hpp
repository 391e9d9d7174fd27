#pragma once
// PcapHandler: the capture link's handler of one libpcap capture handle.
// A Class to access WinPcap interface functionality.
// Wrapping device opening / closing using the 'with' statement
//
// It applies no capture filter: every frame the interface delivers reaches
// the callback, which selects.
#include "infrastructure/capture_handler.hpp"

namespace selka::infrastructure {

/// Names the capture link's handler.
struct PcapHandlerTag {
    static constexpr const char* name = "PcapHandler";
};

extern template class BasicPcapHandler<PcapHandlerTag>;

/// The capture link's capture handler (see BasicPcapHandler).
using PcapHandler = BasicPcapHandler<PcapHandlerTag>;

}  // namespace selka::infrastructure
