/*
 * Fills the 69-byte capture-mode command. Raw and averaged capture share one writer that differs
 * only in the mode byte, and demodulated capture has a current and an older layout. Each fill runs
 * its setters inside dropOnFailure, so a refused value clears the whole builder instead of leaving
 * a half-written command.
 */
#include "adc/adc_regbank.hpp"

#include <cmath>
#include <cstdint>

#include "infrastructure/builderargs.hpp"
#include "support/errors.hpp"

namespace selka::adc {

using namespace adc_regbank;
using infrastructure::dropOnFailure;

namespace {
constexpr std::int64_t kLen = 69;
}

ADCRegbank::ADCRegbank(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

void ADCRegbank::averageOrRaw(int mode, ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time,
                              ExactInt n) {
    // The fields sit at offsets 0, 1-2, 3, 4-5 and 6-7 and do not overlap, so the order of the
    // writes does not matter.
    dropOnFailure(*this, [&] {
        setField(START, mode);
        setDoubleBytes(AVG_START_DELAY, start_delay_time.value(), "big");
        setDoubleBytes(AVG_TOTAL_TRIG, trig_count.value(), "big");
        setDoubleBytes(AVG_WIDTH, width_time.value(), "big");
        setField(AVG_N, n.value());
    });
}

void ADCRegbank::raw_mode(ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time, ExactInt n) {
    averageOrRaw(RAW_MODE, start_delay_time, trig_count, width_time, n);
}

void ADCRegbank::average_mode(ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time, ExactInt n) {
    averageOrRaw(AVERAGE_MODE, start_delay_time, trig_count, width_time, n);
}

void ADCRegbank::demodulation_mode(ExactInt start_delay_time, ExactInt M, ExactInt wid_count,
                                   const DemodulationModeOptions& kw) {
    dropOnFailure(*this, [&] {
        setField(START, DEMODULATOR_MODE);
        setDoubleBytes(AVG_START_DELAY, start_delay_time.value(), "big");
        setWord(DMO_M, M.value(), "big");
        setField(WIN_COUNTS, wid_count.value());
        setField(READOUT_DELAY, kw.readout_delay.value());
        setField(FEEDBACK, kw.feedback.value());
        setField(FEEDBACK_ID, kw.feedback_id.value());
        // The test variant overwrites the mode byte written above (5) with 1, then adds the test
        // value and count.
        if (kw.test_cnt.value() != 0) {
            setField(START, TEST_MODE);
            setDoubleBytes(TEST_FEEDDATA, kw.test_feedback.value(), "big");
            setDoubleBytes(TEST_CNT, kw.test_cnt.value(), "big");
        }
    });
}

void ADCRegbank::demodulation_mode_old(ExactInt start_delay_time, ExactInt M, const DmoSettings& dmo_settings,
                                       ExactInt feedback, ExactInt feedback_id) {
    // Window times in units of 4, rounded up; the fields are unsigned.
    const auto quarters = [](double x, const char* rangeMessage) {
        if (x < 0) throw ValueError(rangeMessage);
        // A multiple of 4 divides exactly; any other value is pushed past its quarter and
        // truncated, so 8 gives 2, 9 gives 3.25 then 3, and 10 gives 3.5 then 3. ceilDiv only
        // turns the truncated double into an integer, raising for NaN.
        const double q = std::fmod(x, 4.0) == 0 ? x / 4 : x / 4 + 1;
        return ceilDiv(std::trunc(q), 1.0);
    };
    dropOnFailure(*this, [&] {
        setField(START, DEMODULATOR_MODE);
        setDoubleBytes(AVG_START_DELAY, start_delay_time.value(), "big");
        setDoubleBytes(DMO_M, M.value(), "big");
        std::int64_t k = 0;
        for (const auto& [rdelay, rlength] : dmo_settings) {
            setWord(DMO_RDELAY_BASE + k * DMO_WINDOW_SETTING_LEN, quarters(rdelay, "值超出范围"), "big");
            setDoubleBytes(DMO_RLENGTH_BASE + k * DMO_WINDOW_SETTING_LEN, quarters(rlength, "值超出范围(0~65535)"),
                           "big");
            // Windows lie 6 bytes apart from offset 10, so the third ends at byte 27, just before
            // FEEDBACK; the loop stops once k reaches 3.
            if (++k > 2) break;
        }
        setField(FEEDBACK, feedback.value());
        setThreeBytes(FEEDBACK_ID, feedback_id.value());
    });
}

}  // namespace selka::adc
