// The reader of outside JSON text on its own. What it takes must write out
// with the system's writer and read back to the same value.
#include <cmath>
#include <cstdlib>

#include "harness.hpp"
#include "support/jsonread.hpp"
#include "support/pyjson.hpp"

namespace {
using Json = nlohmann::ordered_json;

// Equal values, NaN equal to NaN, and an integer kept as an integer.
bool same(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    if (a.is_array() || a.is_object()) {
        if (a.size() != b.size()) return false;
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j) {
            if (a.is_object() && i.key() != j.key()) return false;
            if (!same(*i, *j)) return false;
        }
        return true;
    }
    return a == b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    Json value;
    bool read = false;
    fuzz::expectErrors([&] {
        value = support::readJson<Json>(fuzz::text(data, size));
        read = true;
    });
    fuzz::expectErrors([&] { (void)support::readJson<nlohmann::json>(fuzz::text(data, size)); });
    if (!read) return 0;
    (void)support::describeJson(value);
    for (int indent : {-1, 4}) {
        const std::string out = pyJsonDumps(value, indent);
        if (!same(support::readJson<Json>(out), value)) std::abort();
    }
    return 0;
}
