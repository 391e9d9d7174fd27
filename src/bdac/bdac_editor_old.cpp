/*
 * Records bias requests per channel and writes them into the registry command only in reg. The set
 * methods just update the per-channel lists; setMode also trial-writes its mode on a discarded
 * builder copy. reg writes ADRMEM, every channel's mode and bias, the delay and the readback
 * fields into a builder copy and swaps it in. reg_without_compile writes only the readback fields.
 * The time table and compile use the shared detail functions but leave the recorded programs in
 * place.
 */
#include "bdac/bdac_editor_old.hpp"

#include <algorithm>

#include "support/errors.hpp"

namespace selka::bdac {

using namespace bdac_editor_old;

BDACEditor_OLD::BDACEditor_OLD(const infrastructure::BoardOptions& kwargs)
    : modes(8, 0),
      outputs(8, true),
      biases(8, 0),
      dynamic_biases(8),
      dynamic_time_lens(8),
      bdac_regbank(kwargs),
      opt_table(),
      logger(detail::editorLogger(kwargs)) {}

std::size_t BDACEditor_OLD::slot(std::int64_t ch) const {
    return detail::channelSlot(ch, modes, outputs, biases, dynamic_biases, dynamic_time_lens);
}

void BDACEditor_OLD::setMode(ExactInt ch, ExactInt mode) {
    channelCheck(*logger, channels_count, "setMode", ch, [&] {
        const std::size_t i = slot(ch);
        BDACRegbank_OLD probe = bdac_regbank;  // the field `reg` will write it to decides what fits
        probe.setMode(static_cast<std::int64_t>(i), mode.value());
        // The copy is dropped; it only checks that the mode fits channel i's field before the list
        // changes.
        modes[i] = mode;
    });
}

void BDACEditor_OLD::setBias(ExactInt ch, double bias) {
    channelCheck(*logger, channels_count, "setBias", ch, [&] {
        const std::size_t i = slot(ch);
        const std::int64_t code = biasEncode(bias);
        // Only recorded; the code reaches the registry command at the next reg call.
        biases[i] = code;
        modes[i] = 2;
    });
}

void BDACEditor_OLD::setDynamicBias(ExactInt ch, const std::vector<double>& biases_,
                                    const std::vector<double>& time_lens) {
    channelCheck(*logger, channels_count, "setDynamicBias", ch, [&] {
        const std::size_t i = slot(ch);
        std::vector<std::int64_t> codes = detail::checkedTimeProgram(biases_, time_lens);
        std::vector<double> lens = time_lens;
        dynamic_biases[i] = std::move(codes);
        dynamic_time_lens[i] = std::move(lens);
        modes[i] = 1;
    });
}

void BDACEditor_OLD::setOutput(ExactInt ch, bool output) {
    // The flag takes effect in reg, where a channel whose output is off is written with mode 0.
    channelCheck(*logger, channels_count, "setOutput", ch, [&] { outputs[slot(ch)] = output; });
}

void BDACEditor_OLD::reset() {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(channels_count, 0));
    modes.assign(n, 0);
    outputs.assign(n, true);
    biases.assign(n, 0);
    dynamic_biases.assign(n, std::nullopt);
    dynamic_time_lens.assign(n, std::nullopt);
}

void BDACEditor_OLD::writeReadback(BDACRegbank_OLD& next, const FieldValue& readback_mode,
                                   const FieldValue& readback_cycles, const FieldValue& reset) {
    // Each value is handed to its field's setter through visit.
    readback_mode.visit([&](auto v) { next.setField(READBACK, v); });
    readback_cycles.visit([&](auto v) { next.setDoubleBytes(CYCLES, v); });
    reset.visit([&](auto v) { next.setField(RESET, v); });
}

void BDACEditor_OLD::reg(const FieldValue& delay, const FieldValue& readback_mode, const FieldValue& readback_cycles,
                         const FieldValue& reset) {
    // Written in full on a copy first, so a refused value leaves the builder as it was.
    BDACRegbank_OLD next = bdac_regbank;
    next.setField(ADRMEM, 0);
    for (std::int64_t i = 0; i < channels_count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (k >= outputs.size() || k >= modes.size()) throw IndexError("list index out of range");
        // Channel indexes here start at 0. Example: modes [2, 1, ...] with outputs[1] false writes
        // 2 for index 0 and 0 for index 1.
        next.setMode(i, outputs[k] ? modes[k] : 0);
    }
    for (std::int64_t i = 0; i < channels_count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (k >= biases.size()) throw IndexError("list index out of range");
        next.setBias(i, biases[k]);
    }
    delay.visit([&](auto v) { next.setField(DELAY, v); });
    writeReadback(next, readback_mode, readback_cycles, reset);
    // Swapped in only after every field was accepted.
    bdac_regbank = std::move(next);
}

void BDACEditor_OLD::reg_without_compile(const FieldValue& readback_mode, const FieldValue& readback_cycles,
                                         const FieldValue& reset) {
    BDACRegbank_OLD next = bdac_regbank;
    writeReadback(next, readback_mode, readback_cycles, reset);
    bdac_regbank = std::move(next);
}

TimeTable BDACEditor_OLD::makeTimeTable() const {
    // Unlike BDACEditor::makeTimeTable, building the table leaves the recorded requests in place.
    return detail::timeTableOf(detail::timeProgramsOf(channels_count, dynamic_biases, dynamic_time_lens));
}

bool BDACEditor_OLD::compile() {
    opt_table.reset();
    // The recorded programs stay after compiling, so a second compile builds the same program
    // again.
    detail::TimePrograms programs = detail::timeProgramsOf(channels_count, dynamic_biases, dynamic_time_lens);
    if (!programs.any) return false;
    detail::compilePrograms(opt_table, programs);
    return true;
}

}  // namespace selka::bdac
