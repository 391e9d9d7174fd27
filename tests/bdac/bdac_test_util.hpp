#pragma once
// Small helpers shared by the bias DAC tests.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/bytes.hpp"
#include "infrastructure/options.hpp"
#include "fixtures/errors.hpp"

namespace selka::bdactest {

/// A zero-filled command of `len` bytes with hex runs placed at their offsets.
inline Bytes image(std::size_t len, std::initializer_list<std::pair<std::size_t, std::string_view>> runs) {
    Bytes out(len, 0);
    for (const auto& [off, hex] : runs) {
        const Bytes b = fromHex(hex);
        for (std::size_t i = 0; i < b.size(); ++i) out.at(off + i) = b[i];
    }
    return out;
}

/// Builder options with a logger that writes nowhere.
inline infrastructure::BoardOptions quiet() {
    static const auto logger =
        std::make_shared<infrastructure::Logger>("bdac-test", std::vector<spdlog::sink_ptr>{}, infrastructure::ERROR);
    return {.logger = logger};
}

/// Checks that `fn` throws E with the message `msg` (any message when empty).
template <class E>
void expectError(const std::function<void()>& fn, const std::string& msg = "") {
    const std::string got = selka::testing::errorOf<E>(fn);
    if (msg.empty())
        EXPECT_FALSE(selka::testing::isMarker(got)) << got;
    else
        EXPECT_EQ(got, msg);
}

}  // namespace selka::bdactest
