/*
 * Writes slots of the feedback table from parallel value lists through Generator's big-endian
 * setters, with the whole fill run under dropOnFailure.
 */
#include "adc/adc_fbconfig.hpp"

#include "infrastructure/builderargs.hpp"
#include "support/errors.hpp"

namespace selka::adc {

using namespace adc_fbconfig;
using infrastructure::dropOnFailure;

FeedBack::FeedBack(const infrastructure::BoardOptions& kwargs) : Generator(FEEDBACK, kwargs) {}

void FeedBack::set_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                            const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                            const std::vector<std::int64_t>& dis_value) {
    // Bounds-checked read, so any list shorter than center_i throws instead of reading past its
    // end; center_i alone sets the slot count.
    const auto at = [](const std::vector<std::int64_t>& list, std::size_t i) {
        if (i >= list.size()) throw IndexError("list index out of range");
        return list[i];
    };
    dropOnFailure(*this, [&] {
        for (std::size_t i = 0; i < center_i.size(); ++i) {
            const auto base = static_cast<std::int64_t>(16 * i);
            setWord(CENTER_I + base, center_i[i], "big");
            setWord(CENTER_Q + base, at(center_q, i), "big");
            setDoubleBytes(COS + base, at(cos, i), "big");
            setDoubleBytes(SIN + base, at(sin, i), "big");
            setWord(DIS_VALUE + base, at(dis_value, i), "big");
        }
    });
}

}  // namespace selka::adc
