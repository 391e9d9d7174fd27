#pragma once
#include "fixtures/errors.hpp"
// Small helpers shared by the AWG builder tests.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/bytes.hpp"
#include "infrastructure/options.hpp"

namespace selka::awgtest {

/// A zero-filled command of `len` bytes with hex runs placed at their offsets.
inline Bytes image(std::size_t len, std::initializer_list<std::pair<std::size_t, std::string_view>> runs) {
    Bytes out(len, 0);
    for (const auto& [off, hex] : runs) {
        const Bytes b = fromHex(hex);
        for (std::size_t i = 0; i < b.size(); ++i) out.at(off + i) = b[i];
    }
    return out;
}

/// A logger whose warnings land in a string stream.
struct CapturedLog {
    std::ostringstream out;
    infrastructure::LoggerPtr logger;
    CapturedLog() {
        logger = std::make_shared<infrastructure::Logger>(
            "awg-test", std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::ostream_sink_mt>(out)},
            infrastructure::DEBUG);
    }
    infrastructure::BoardOptions options() const { return {.logger = logger}; }
    std::string text() const { return out.str(); }
};

/// Runs `fn` and checks that it throws E whose message is `msg`.
template <class E, class F>
void expectError(F&& fn, const std::string& msg) {
    EXPECT_EQ(selka::testing::errorOf<E>(std::function<void()>(std::forward<F>(fn))), msg);
}

}  // namespace selka::awgtest
