#pragma once
// Small helpers shared by the digitizer tests.
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/bytes.hpp"
#include "infrastructure/options.hpp"

namespace selka::adctest {

/// A zero-filled command of `len` bytes with hex runs placed at their offsets.
inline Bytes image(std::size_t len, std::initializer_list<std::pair<std::size_t, std::string_view>> runs) {
    Bytes out(len, 0);
    for (const auto& [off, hex] : runs) {
        const Bytes b = fromHex(hex);
        for (std::size_t i = 0; i < b.size(); ++i) out.at(off + i) = b[i];
    }
    return out;
}

/// Options with a logger that writes nowhere.
inline infrastructure::BoardOptions quiet() {
    return {.logger = std::make_shared<infrastructure::Logger>("adc-test", std::vector<spdlog::sink_ptr>{},
                                                               infrastructure::ERROR)};
}

}  // namespace selka::adctest
