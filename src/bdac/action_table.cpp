/*
 * Builds the bias DAC memory program one operation at a time. Every append goes through insertOpt,
 * which packs the code above bit 20 and the value into the low 20 bits. It then adds both the
 * (code, value) pair and the 3-byte word to two parallel lists that are kept in step. insertDelay
 * converts nanoseconds into ticks of the length fixed at construction and splits them over DELAY
 * words. getOptTableDict and printOptTable read both lists back together as rows.
 */
#include "bdac/action_table.hpp"

#include <cmath>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/texttable.hpp"
#include "infrastructure/transcoding.hpp"

namespace selka::bdac {

namespace {
constexpr std::int64_t kMaxTicks = 0xFFFFF;

std::int64_t tickOf(double clock_frequency) {
    if (clock_frequency == 0) throw ZeroDivisionError("float division by zero");
    // For the default 25e6 Hz this is 1e9 / 25e6 = 40 ns per tick; a fraction is cut off, not
    // rounded.
    return truncToInt(1e9 / clock_frequency);
}
}  // namespace

const std::map<std::int64_t, std::string> ActionTable::opt_key_dict = {
    {action_table::NOP, "NOP"},
    {action_table::OUTPUT, "OUTPUT"},
    {action_table::DELAY, "DELAY"},
    {action_table::FINAL, "FINAL"},
};

ActionTable::ActionTable(double clock_frequency) : clock(tickOf(clock_frequency)) {}

void ActionTable::insertOpt(ExactInt op_code, ExactInt op_value) {
    const std::int64_t code = op_code;
    // Beyond this range the shifted code leaves the signed 32-bit word.
    if (code < -2048 || code > 2047)
        throw PackingError("'i' format requires -2147483648 <= number <= 2147483647");
    // Example: DELAY (13) with value 100 gives (13 << 20) | 100 = 0xD00064, stored as 64 00 D0; a
    // value above 0xFFFFF keeps only its low 20 bits.
    const std::int64_t word = (code << 20) | (op_value.value() & kMaxTicks);
    const auto bytes = infrastructure::ito3bLE(word);
    opt_table_bytes.insert(opt_table_bytes.end(), bytes.begin(), bytes.end());
    // The bytes go in first; should recording the pair throw, they are cut off again before the
    // error propagates.
    try {
        opt_table.emplace_back(code, op_value.value());
    } catch (...) {
        opt_table_bytes.resize(opt_table_bytes.size() - bytes.size());  // the two lists stay in step
        throw;
    }
}

void ActionTable::insertBias(ExactInt ch, ExactInt bias) { insertOpt(ch, bias); }

void ActionTable::insertEnable(ExactInt enable) { insertOpt(action_table::OUTPUT, enable); }

void ActionTable::insertDelay(double delay) {
    if (delay < 0) throw ValueError(fmt::format("delay must not be negative: {} ns", floatRepr(delay)));
    if (clock == 0) throw ZeroDivisionError("float division by zero");
    const std::int64_t cycles = roundHalfEven(delay / static_cast<double>(clock));
    if (cycles < 0) throw ValueError(fmt::format("delay must not be negative: {} ticks", cycles));
    // One operation per full 0xFFFFF ticks plus one for the rest. At 40 ns, 41943040 ns is 1048576
    // ticks, so n = 2 with values 1048575 and 1; exactly 1048575 ticks also gives two, the last
    // holding 0, and 0 ticks gives a single DELAY 0.
    const std::int64_t n = cycles / kMaxTicks + 1;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t remaining = cycles - i * kMaxTicks;
        insertOpt(action_table::DELAY, remaining < kMaxTicks ? remaining : kMaxTicks);
    }
}

void ActionTable::insertFinal() { insertOpt(action_table::FINAL, 0); }

void ActionTable::reset() {
    opt_table.clear();
    opt_table_bytes.clear();
}

std::vector<OptRow> ActionTable::getOptTableDict() const {
    // The two lists are public; never read past the words.
    check(opt_table_bytes.size() == 3 * opt_table.size(), "opt_table_bytes does not match opt_table");
    std::vector<OptRow> rows;
    rows.reserve(opt_table.size());
    for (std::size_t i = 0; i < opt_table.size(); ++i) {
        const std::uint8_t* w = opt_table_bytes.data() + 3 * i;
        rows.push_back({static_cast<std::int64_t>(i), decode(opt_table[i].first), opt_table[i].second,
                        fmt::format("0x {:02x}{:02x}{:02x}", w[2], w[1], w[0])});
    }
    return rows;
}

void ActionTable::printOptTable(std::ostream& out) const {
    TextTable table({"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"});
    for (const auto& r : getOptTableDict())
        table.addRow({std::to_string(r.index), r.opt_key, std::to_string(r.opt_value), r.opt_code});
    out << table.str() << '\n';
}

std::string ActionTable::decode(std::int64_t opt_key) {
    if (const auto it = opt_key_dict.find(opt_key); it != opt_key_dict.end()) return it->second;
    // Codes without a name are channel codes, so 3 gives "通道3".
    return fmt::format("通道{}", opt_key);
}

}  // namespace selka::bdac
