#include "adc/adc_regbank.hpp"

#include <cstdint>

#include "infrastructure/builderargs.hpp"

namespace selka::adc {

using namespace adc_regbank;
using infrastructure::dropOnFailure;

namespace {
constexpr std::int64_t kLen = 69;
}

ADCRegbank::ADCRegbank(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

void ADCRegbank::averageOrRaw(int mode, ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time,
                              ExactInt n) {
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
        if (kw.test_cnt.value() != 0) {
            setField(START, TEST_MODE);
            setDoubleBytes(TEST_FEEDDATA, kw.test_feedback.value(), "big");
            setDoubleBytes(TEST_CNT, kw.test_cnt.value(), "big");
        }
    });
}

}  // namespace selka::adc
