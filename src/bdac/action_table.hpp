#pragma once
// The action table: the bias DAC board's memory program while it is built, a
// list of 24-bit operation words (4-bit code, 20-bit value), kept both as the
// (code, value) pairs asked for and as the 3-byte little-endian words.
#include <concepts>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"

namespace selka::bdac {

namespace action_table {
inline constexpr int NOP = 0;      ///< no operation
inline constexpr int OUTPUT = 12;  ///< output enable mask, bit ch-1 for channel ch
inline constexpr int DELAY = 13;   ///< wait, value in ticks 0..0xFFFFF
inline constexpr int FINAL = 15;   ///< end of the program
// Codes 1..8 set the bias of channel 1..8.
}  // namespace action_table

/// One row of ActionTable::getOptTableDict, fields in the table's column order.
struct OptRow {
    std::int64_t index;     ///< position in the table, from 0
    std::string opt_key;    ///< decode() of the code
    std::int64_t opt_value; ///< the value as it was passed (not masked)
    std::string opt_code;   ///< "0x " and the word's six lower-case hex digits, most significant first
    bool operator==(const OptRow&) const = default;
};

/// The operations of one memory program, in the order appended.
///
/// Only encodes: word = (code << 20) | (value & 0xFFFFF), stored as the low
/// three bytes of its 32-bit little-endian form. A code from -2048 to 2047 is
/// accepted and only its low four bits reach the word; others raise
/// PackingError. A failed append leaves the table unchanged.
class ActionTable {
public:
    using ExactInt = infrastructure::ExactInt;

    /// Names of the non-channel codes.
    static const std::map<std::int64_t, std::string> opt_key_dict;

    /// An empty table whose tick is the integer part of 1e9 / clock_frequency
    /// ns (40 for the default 25 MHz). Zero raises ZeroDivisionError; a
    /// frequency above 1 GHz gives a tick of 0, on which every delay fails.
    explicit ActionTable(double clock_frequency = 25e6);

    /// Appends the operation (op_code, op_value).
    void insertOpt(ExactInt op_code, ExactInt op_value);
    /// Appends the bias code `bias` of channel `ch` (the channel is the code; not checked).
    void insertBias(ExactInt ch, ExactInt bias);
    /// Appends an OUTPUT operation with the channel enable mask.
    void insertEnable(ExactInt enable);
    /// Appends a delay of `delay` ns: ticks = round(delay / clock), half to
    /// even, split into DELAY operations of at most 0xFFFFF ticks, the last one
    /// holding the rest (0 for a whole multiple). A negative delay raises
    /// ValueError; a non-finite one the conversion error; a tick of 0
    /// ZeroDivisionError. Nothing is appended on failure.
    void insertDelay(double delay);
    /// Appends FINAL.
    void insertFinal();
    /// Empties the table; the tick stays.
    void reset();

    /// A copy of the encoded words, 3 bytes per operation.
    Bytes getOptTableBytes() const { return opt_table_bytes; }
    /// One row per operation.
    std::vector<OptRow> getOptTableDict() const;
    /// Prints the rows as a text table with the titles "Opt entry", "Opt name",
    /// "Opt value" and "Opt code(bit endian)".
    void printOptTable(std::ostream& out = std::cout) const;
    /// The name of a code: opt_key_dict's entry, else "通道" and the code.
    static std::string decode(std::int64_t opt_key);

    std::vector<std::pair<std::int64_t, std::int64_t>> opt_table;  ///< (code, value) as passed
    Bytes opt_table_bytes;                                          ///< 3 bytes per entry of opt_table
    std::int64_t clock;                                             ///< tick length in ns

    template <std::same_as<bool> B>
    explicit ActionTable(B) = delete;  // a frequency is a number, not a flag
};

}  // namespace selka::bdac
