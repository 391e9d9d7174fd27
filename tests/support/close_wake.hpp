#pragma once
// Closing a link while another thread is blocked in one of its calls.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "infrastructure/errors.hpp"
#include "support/errors.hpp"

namespace selka::testing {

/// How a blocked call ended once another thread closed its link.
struct WokenCall {
    /// The ConnectionError's message, or errorOf's marker for anything else.
    std::string error;
    /// From the start of the close to the end of the call.
    double seconds = 0;
};

/// Runs `call` on a thread of its own, gives it `settle` to block, closes with
/// `close` and reports how the call ended. A call still blocked `patience`
/// after the close is a fault: `unblock` then runs every 100 ms (send it
/// something) so that the test can end and report it.
inline WokenCall closeDuringCall(const std::function<void()>& call, const std::function<void()>& close,
                                 const std::function<void()>& unblock,
                                 std::chrono::milliseconds settle = std::chrono::milliseconds(150),
                                 std::chrono::milliseconds patience = std::chrono::milliseconds(1000)) {
    using Clock = std::chrono::steady_clock;
    auto ended = std::async(std::launch::async, [&] { return errorOf<ConnectionError>(call); });
    std::this_thread::sleep_for(settle);
    const auto t0 = Clock::now();
    close();
    if (ended.wait_for(patience) != std::future_status::ready)
        while (ended.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) unblock();
    WokenCall out;
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.error = ended.get();
    return out;
}

}  // namespace selka::testing
