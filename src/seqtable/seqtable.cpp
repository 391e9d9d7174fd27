/*
 * Builds, decodes and stores the 9-byte entries of a jump table, kept in program order in a singly
 * linked list beside four loop-counter maxima. Each builder composes a 3-byte operation word,
 * checks its fields and packs the from and to addresses through instruction(). check and jump
 * encode their target in one or two bytes, depending on the index limit read from configuration in
 * the constructor. getSeqtableContent lays out the counter header, the entries, the zero gap after
 * first_end and the block fill; writeSeqtable writes that image and parseSeqtable reads one back
 * with first_end set to -1. print and getSeqTable render the same entries through decode.
 */
#include "seqtable/seqtable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "support/oserror.hpp"
#include "infrastructure/transcoding.hpp"

namespace selka::seqtable {

namespace {

using infrastructure::uto3bLE;
using infrastructure::uto4bLE;

// 64 entries of 9 bytes make the 576 bytes of BLOCK_BYTES; the two must change together, since the
// image is filled in entries while parsing checks the size in bytes.
constexpr std::int64_t BLOCK_ENTRIES = 64;       // entries per image block (576 bytes)
constexpr std::size_t HEADER_BYTES = 16;         // counter header in front of the entries
constexpr std::size_t BLOCK_BYTES = 576;
// 16777215, the largest value a 3-byte address field holds.
constexpr std::int64_t MAX_ADDRESS = (1 << 24) - 1;
constexpr std::int64_t AFTER_GAP_INDEX = 100;     // where the entries after first_end resume
// Both 20-bit bounds leave room for the 4-bit kind code below them: 1048574 << 4 and 1048575 << 4
// still fit the 24-bit word.
constexpr std::int64_t MAX_IDLE = (1 << 20) - 2;
constexpr std::int64_t MAX_FIBER_DATA = (1 << 20) - 1;

// Kind codes of the operation word (bits 0-3).
constexpr std::uint8_t KIND_TRIG = 0x2;
constexpr std::uint8_t KIND_FIBER0 = 0x3;
constexpr std::uint8_t KIND_NOP = 0x5;
constexpr std::uint8_t KIND_FIBER1 = 0x7;
constexpr std::uint8_t KIND_CYCLE = 0xB;
constexpr std::uint8_t KIND_JUMP = 0xD;
constexpr std::uint8_t KIND_REALCYCLE = 0xE;
constexpr std::uint8_t KIND_END = 0xF;

// A byte store refuses what does not fit a byte, as the host does.
std::uint8_t toByte(std::int64_t v) {
    // Both range checks make an oversized jump target or address byte raise instead of wrapping;
    // 256, for example, would otherwise be stored as 0.
    if (v < 0) throw OverflowError("can't convert negative value to unsigned char");
    if (v > 255) throw OverflowError("value too large to convert to unsigned char");
    return static_cast<std::uint8_t>(v);
}

// Addresses are 24 bits: a larger one is refused rather than stored modulo 2^24.
std::array<std::uint8_t, 3> packAddress(std::int64_t address) {
    // Only the upper bound is tested here: 16777216 raises PackingError while 16777215 packs into
    // three bytes.
    if (address > MAX_ADDRESS) throw PackingError("address requires 0 <= number <= 16777215");
    return uto3bLE(address);
}

// Writes the packed address at byte offset `at`: 0 for the from address, 3 for the to address.
void putAddress(Entry& e, std::size_t at, std::int64_t address) {
    const auto b = packAddress(address);
    std::copy(b.begin(), b.end(), e.begin() + static_cast<std::ptrdiff_t>(at));
}

// The counter index goes in the high nibble and the kind in the low one, so counterIndex 2 with
// KIND_CYCLE gives 2*16 + 11 = 43 (0x2B). The jump address takes only byte 1 through toByte, which
// limits loop targets to 0-255 even under a 2047 limit; byte 2 stays 0.
Word loopWord(std::int64_t jumpAddress, std::int64_t counterIndex, std::uint8_t kind) {
    // Only four loop counters exist.
    if (counterIndex < 0 || counterIndex > 3) throw ValueError("counterIndex仅支持[0,3]");
    const auto w0 = static_cast<std::uint8_t>(counterIndex * 16 + kind);
    return {w0, toByte(jumpAddress), 0};
}

// parseSeqtable treats a zero entry as fill. Every builder here sets a nonzero kind code, or for
// IDLE a count of at least 1, so a built operation is never all zero.
bool isZero(const Entry& e) {
    return std::all_of(e.begin(), e.end(), [](std::uint8_t b) { return b == 0; });
}

// Reads a little-endian 24-bit field: bytes 0x10, 0x02, 0x00 give 16 + 512 = 528.
std::int64_t field24(const Entry& e, std::size_t at) { return e[at] + 256 * e[at + 1] + 65536 * e[at + 2]; }

// Hex text of the three bytes in the order given; print passes them most significant first,
// getSeqTable in stored order.
std::string hex3(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const std::array<std::uint8_t, 3> g{a, b, c};
    return toHex(g);
}

// This deleter ignores fclose's result, so writeSeqtable releases the pointer and checks that
// result itself.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openFile(const std::filesystem::path& p, const char* mode) {
    // errno is cleared so that a failure which sets none is reported as EIO rather than with a
    // stale code.
    errno = 0;
    FilePtr f(std::fopen(p.c_str(), mode));
    if (!f) selka::raiseOsError(errno != 0 ? errno : EIO, p);
    return f;
}

}  // namespace

Seqtable::Seqtable(const infrastructure::BoardOptions& kwargs) : logger(kwargs.logger) {
    if (!logger) {
        auto [created, l] = infrastructure::getLogger("Seqtable", "INFO");
        (void)created;  // whatever the factory hands out for the name is used
        logger = std::move(l);
    }
    // The limit is read once here and fixes how check and jump encode a target: one byte for 255,
    // a low byte plus high bits for 2047.
    max_seqtable_index = infrastructure::QuerySelkaMaxJTIndex();
    if (max_seqtable_index != 255 && max_seqtable_index != 2047)
        throw ValueError("不支持的seqtable最大索引数: " + std::to_string(max_seqtable_index));
}

// ---- addresses ----

std::optional<Entry> Seqtable::setFromAddress(ByteView opt, ExactInt fromAddress) {
    // Only exactly 9 bytes are accepted; the copy keeps bytes 3-8, and only bytes 0-2 are
    // overwritten.
    if (opt.size() != 9) return std::nullopt;
    Entry e{};
    std::copy(opt.begin(), opt.end(), e.begin());
    putAddress(e, 0, fromAddress);
    return e;
}

// As setFromAddress, but bytes 3-5 are overwritten and the rest are kept.
std::optional<Entry> Seqtable::setToAddress(ByteView opt, ExactInt toAddress) {
    if (opt.size() != 9) return std::nullopt;
    Entry e{};
    std::copy(opt.begin(), opt.end(), e.begin());
    putAddress(e, 3, toAddress);
    return e;
}

// The word fills bytes 6-8 before the addresses are packed; an address that does not fit throws,
// and no entry is returned.
Entry Seqtable::instruction(const Word& word, ExactInt fromAddress, ExactInt toAddress) {
    Entry e{};
    std::copy(word.begin(), word.end(), e.begin() + 6);
    putAddress(e, 0, fromAddress);
    putAddress(e, 3, toAddress);
    return e;
}

// Only the top byte can fail, since the low two are masked: 0x123456 gives {0x56, 0x34, 0x12},
// while 0x1000000 has a top byte of 256 and raises OverflowError, as does a negative address.
std::array<std::uint8_t, 3> Seqtable::_address(ExactInt address) const {
    const std::int64_t a = address;
    const std::uint8_t high = toByte(a >> 16);
    return {static_cast<std::uint8_t>(a & 0xFF), static_cast<std::uint8_t>((a >> 8) & 0xFF), high};
}

// ---- operation builders ----

Entry Seqtable::nop(ExactInt toAddress) const {
    // nop goes through _address rather than packAddress, so an oversized address raises
    // OverflowError here instead of PackingError; bytes 7-8 of the word stay 0.
    const auto a = _address(toAddress);
    Entry e{};
    std::copy(a.begin(), a.end(), e.begin());
    std::copy(a.begin(), a.end(), e.begin() + 3);
    e[6] = KIND_NOP;
    return e;
}

Entry Seqtable::idle(ExactInt n, ExactInt fromAddress, ExactInt toAddress) const {
    // Shifting n left by 4 leaves the low nibble 0, which decode reads as IDLE. For example, n = 3
    // gives the word {0x30, 0, 0}, and decode recovers 0x30 >> 4 = 3.
    if (n < 1 || n > MAX_IDLE) throw ValueError("周期数应为20位无符号数，范围为1至2^20-2");
    return instruction(uto3bLE(n.value() << 4), fromAddress, toAddress);
}

Entry Seqtable::cycle(ExactInt jumpAddress, ExactInt counterIndex, ExactInt fromAddress, ExactInt toAddress) const {
    return instruction(loopWord(jumpAddress, counterIndex, KIND_CYCLE), fromAddress, toAddress);
}

Entry Seqtable::realcycle(ExactInt jumpAddress, ExactInt counterIndex, ExactInt fromAddress,
                          ExactInt toAddress) const {
    return instruction(loopWord(jumpAddress, counterIndex, KIND_REALCYCLE), fromAddress, toAddress);
}

Entry Seqtable::check(ExactInt fromAddress, ExactInt toAddress, ExactInt jumpAddress, ExactInt daisyChain, ExactInt n,
                      ExactInt feedback_id) const {
    const std::int64_t target = jumpAddress;
    selka::check(target >= 0 && target <= max_seqtable_index,
                 "jumpAddress仅支持[0, " + std::to_string(max_seqtable_index) + "]");
    selka::check(daisyChain >= 0 && daisyChain <= 15, "daisyChain仅支持[0,15]");
    selka::check(n == 0 || n == 1, "n仅支持 0, 1");
    selka::check(feedback_id >= 0 && feedback_id <= 7, "feedback_ID仅支持[0,7]");
    Entry e{};
    // The daisy chain sits in the high nibble, n in bit 3, and kind 1 below them: daisyChain 3
    // with n 1 gives 48 + 8 + 1 = 57.
    e[6] = static_cast<std::uint8_t>(daisyChain * 16 + n * 8 + 1);
    // With the 255 limit the target is one byte and feedback_id is not stored. With 2047, target
    // 1000 and feedback_id 2 give e[7] = 232 and e[8] = 16 + 3 = 19; decode then yields (232 +
    // 256*19) % 2048 = 1000 and ID 19 >> 3 = 2.
    if (max_seqtable_index == 255) {
        e[7] = static_cast<std::uint8_t>(target);
    } else {
        e[7] = static_cast<std::uint8_t>(target % 256);
        e[8] = static_cast<std::uint8_t>(feedback_id * 8 + (target >> 8));
    }
    putAddress(e, 0, fromAddress);
    putAddress(e, 3, toAddress);
    return e;
}

Entry Seqtable::jump(ExactInt jumpAddress, ExactInt fromAddress, ExactInt toAddress) const {
    const std::int64_t target = jumpAddress;
    selka::check(target >= 0 && target <= max_seqtable_index,
                 "jumpAddress仅支持[0, " + std::to_string(max_seqtable_index) + "]");
    Word w{KIND_JUMP, 0, 0};
    // Under the 2047 limit, target 1000 splits into w[1] = 232 and w[2] = 3, which decode joins
    // back as 232 + 3*256.
    if (max_seqtable_index == 255) {
        w[1] = static_cast<std::uint8_t>(target);
    } else {
        w[1] = static_cast<std::uint8_t>(target % 256);
        w[2] = static_cast<std::uint8_t>(target >> 8);
    }
    return instruction(w, fromAddress, toAddress);
}

Entry Seqtable::end(ExactInt fromAddress, ExactInt toAddress) const {
    return instruction({KIND_END, 0, 0}, fromAddress, toAddress);
}

Entry Seqtable::trig(ExactInt fromAddress, ExactInt toAddress) const {
    return instruction({KIND_TRIG, 0, 0}, fromAddress, toAddress);
}

Entry Seqtable::fiber(ExactInt channel, ExactInt data, ExactInt fromAddress, ExactInt toAddress) const {
    if (channel < 0 || channel > 1) throw ValueError("channel仅支持0或1");
    if (data < 0 || data > MAX_FIBER_DATA) throw ValueError("data仅支持20位int");
    const std::uint8_t kind = channel == 0 ? KIND_FIBER0 : KIND_FIBER1;
    // For example, data 5 on channel 1 gives (5 << 4) + 7 = 87 (0x57), which decode reports as
    // FIBER1.
    return instruction(uto3bLE((data.value() << 4) + kind), fromAddress, toAddress);
}

std::string Seqtable::decode(ByteView ins) {
    // Bytes are fetched on demand, so a one-byte view decodes END but raises IndexError for a kind
    // that reads bytes 1-2.
    auto byte = [&](std::size_t i) -> std::int64_t {
        if (i >= ins.size()) throw IndexError("index out of range");
        return ins[i];
    };
    const std::int64_t w0 = byte(0);
    auto has = [&](std::int64_t m) { return (w0 & m) == m; };
    auto cycleText = [&](const char* head) {
        const std::int64_t w1 = byte(1), w2 = byte(2);
        // The counter number comes from bits 4-5, and the target from byte 1 plus the low 3 bits
        // of byte 2, so the target is at most 2047.
        return fmt::format("{}{}->{}", head, (w0 >> 4) % 4, w1 + 256 * (w2 & 7));
    };
    // has(m) asks whether all bits of m are set, so a kind also passes the tests of its sub-masks;
    // 0xF passes every one. The tests therefore run from the fullest masks down and the first hit
    // wins. For example, 0xB would also pass has(3) and has(1), so CYCLE is tested before FIBER0
    // and CHECK.
    if (has(0xF)) return "END";
    if (has(0xD)) return fmt::format("JUMP->{}", byte(1) + 256 * byte(2));
    if (has(0xB)) return cycleText("CYCLE=W@");
    if (has(0xE)) return cycleText("CYCLE=J@");
    if (has(7)) return "FIBER1";
    if (has(5)) return "NOP";
    if (has(3)) return "FIBER0";
    if (has(1)) {
        const std::int64_t w1 = byte(1), w2 = byte(2);
        return fmt::format("CHECK ID{} jt{} n{}", w2 >> 3, (w1 + 256 * w2) % 2048, (w0 >> 3) % 2);
    }
    if (has(2)) return "TRIG";
    if (has(4)) return "WAVE";
    const std::int64_t w1 = byte(1), w2 = byte(2);
    // Nothing matched, so the low nibble is 0. The 20-bit count is rebuilt from the high nibble of
    // byte 0 and from bytes 1-2, inverting idle's shift by 4.
    return fmt::format("IDLE:{}", (w0 >> 4) + 16 * w1 + 4096 * w2);
}

// ---- state ----

void Seqtable::setEndFlag(ExactInt value) { first_end = value; }

void Seqtable::setCounters(const Counters& values) {
    // Every value is checked before the assignment, so a rejected set leaves counters unchanged.
    for (const std::int64_t v : values)
        if (v <= 0) throw ValueError("Counter值应大于0: [" + std::to_string(v) + "]");
    counters = values;
}

// view(0) is called only for its bounds check; the entry it reads is discarded.
void Seqtable::get_sram_trig_address() const { (void)view(0); }

void Seqtable::reset() {
    // first_end, the logger and the index limit are not touched.
    counters = {};
    // A new list, not an emptied one: a walk over the old entries keeps them.
    _opcodeList = SingleLinkList<Entry>();
}

// ---- image and file ----

Bytes Seqtable::getSeqtableContent() const {
    Bytes out;
    out.reserve(HEADER_BYTES + BLOCK_BYTES);
    // The header holds the four counters as 4-byte little-endian values, 16 bytes in all.
    for (const std::int64_t c : counters) selka::append(out, uto4bLE(c));
    // A first_end of -1 never equals a position, so no gap is written.
    const std::int64_t gapAfter = first_end;
    std::int64_t count = 0;
    for (const Entry& e : _opcodeList.items()) {
        selka::append(out, e);
        if (count == gapAfter) {
            // The entries after first_end resume at index 100.
            const std::int64_t zeros = std::max<std::int64_t>(AFTER_GAP_INDEX - 1 - count, 0);
            out.insert(out.end(), static_cast<std::size_t>(zeros) * 9, 0);
        }
        ++count;
    }
    // Positions include the gap. The fill rounds them up to a multiple of 64: 101 positions get 64
    // - 37 = 27 zero entries, making 128. An empty table with no gap yields the 16-byte header
    // alone.
    const std::int64_t positions = static_cast<std::int64_t>((out.size() - HEADER_BYTES) / 9);
    if (positions % BLOCK_ENTRIES != 0)
        out.insert(out.end(), static_cast<std::size_t>(BLOCK_ENTRIES - positions % BLOCK_ENTRIES) * 9, 0);
    return out;
}

void Seqtable::writeSeqtable(const std::filesystem::path& filename) const {
    const Bytes image = getSeqtableContent();
    FilePtr f = openFile(filename, "wb");
    errno = 0;
    // A short write raises with errno, or with EIO when errno is unset.
    if (std::fwrite(image.data(), 1, image.size(), f.get()) != image.size()) selka::raiseOsError(errno ? errno : EIO, filename);
    // The pointer is released so that FileCloser does not close the file a second time; fclose is
    // checked because buffered bytes are flushed there.
    if (std::fclose(f.release()) != 0) selka::raiseOsError(errno ? errno : EIO, filename);
}

void Seqtable::parseSeqtable(const std::filesystem::path& filename) {
    Bytes data;
    {
        // The block scope closes the file before the data is parsed.
        FilePtr f = openFile(filename, "rb");
        std::array<std::uint8_t, 4096> buf;
        std::size_t got;
        errno = 0;
        while ((got = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
        // A zero return from fread ends the loop both at end of file and on error; ferror tells
        // the two apart.
        if (std::ferror(f.get())) selka::raiseOsError(errno != 0 ? errno : EIO, filename);
    }
    // k may be 0, so a 16-byte file is accepted and gives an empty table.
    if (data.size() < HEADER_BYTES || (data.size() - HEADER_BYTES) % BLOCK_BYTES != 0)
        throw ValueError(fmt::format("jump-table file '{}' has {} bytes, not 16 + 576 x k", filename.string(),
                                     data.size()));

    Counters read{};
    // Byte 3 is widened before the shift by 24, so a top byte of 128 or more gives a positive
    // value instead of overflowing int.
    for (std::size_t i = 0; i < read.size(); ++i)
        read[i] = data[4 * i] | data[4 * i + 1] << 8 | data[4 * i + 2] << 16 |
                  static_cast<std::int64_t>(data[4 * i + 3]) << 24;

    std::vector<Entry> entries((data.size() - HEADER_BYTES) / 9);
    for (std::size_t p = 0; p < entries.size(); ++p)
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(HEADER_BYTES + 9 * p), 9, entries[p].begin());
    // Zero entries past the last real one are fill (a zero entry is never a
    // built operation). Fill is shorter than a block, so the table held at
    // least one position of the last block: zeros before it are the tail of a
    // gap and stay, and the image comes back byte for byte.
    constexpr auto perBlock = static_cast<std::size_t>(BLOCK_ENTRIES);
    const std::size_t blocks = entries.size() / perBlock;
    // keep is one past the first position of the last block. With 2 blocks (128 positions),
    // trailing zero entries are dropped down to 65 entries, so positions 0-64 stay even when zero.
    const std::size_t keep = blocks == 0 ? 0 : (blocks - 1) * perBlock + 1;
    while (entries.size() > keep && isZero(entries.back())) entries.pop_back();

    // The list is built in full before any member changes, so a throw up to this point leaves the
    // table as it was.
    SingleLinkList<Entry> list;
    for (const Entry& e : entries) list.append(e);

    _opcodeList = list;
    counters = read;
    // The entries now sit at their image positions, gap included.
    first_end = -1;
}

// ---- views ----

std::pair<TextTable, TextTable> Seqtable::print(std::ostream& f) const {
    // Row numbers jump at endIndex: with first_end 5, row 5 resets the number to 99 and the
    // increment makes the next row 100; with -1 the numbering is plain.
    const std::int64_t endIndex = first_end;

    TextTable counterTable({"计数器编号", "计数器的最大值"});
    std::vector<std::vector<std::string>> rows;
    for (std::size_t p = 0; p < counters.size(); ++p) rows.push_back({std::to_string(p), std::to_string(counters[p])});
    counterTable.addRows(rows);
    counterTable.setAlign("计数器的最大值", 'l');

    TextTable entryTable({"jump entry", "opCode", "fromAddress", "toAddress", "original(little endian)"});
    std::int64_t row = 0;
    for (const Entry& e : _opcodeList.items()) {
        // The operation column decodes bytes 6-8, and the raw column shows each 3-byte field most
        // significant byte first.
        std::vector<std::string> cells{std::to_string(row), decode(ByteView(e).subspan(6)),
                                       std::to_string(field24(e, 0)), std::to_string(field24(e, 3)),
                                       hex3(e[2], e[1], e[0]) + " " + hex3(e[5], e[4], e[3]) + " " +
                                           hex3(e[8], e[7], e[6])};
        // Rows after first_end are numbered from their image index 100 on.
        if (row == endIndex) row = AFTER_GAP_INDEX - 1;
        ++row;
        entryTable.addRow(std::move(cells));
    }

    logger->info("Jump table计数器列表");
    f << counterTable.str() << '\n';
    logger->info("Jump table指令列表");
    f << entryTable.str() << '\n';
    return {std::move(counterTable), std::move(entryTable)};
}

// Unlike print, entries are numbered by plain list position with no jump after first_end, and the
// hex fields keep the stored byte order, least significant first; "original" ends with a space.
nlohmann::ordered_json Seqtable::getSeqTable() const {
    nlohmann::ordered_json result;
    result["counters"] = counters;
    auto records = nlohmann::ordered_json::array();
    std::int64_t position = 0;
    for (const Entry& e : _opcodeList.items()) {
        const std::string from = hex3(e[0], e[1], e[2]);
        const std::string to = hex3(e[3], e[4], e[5]);
        const std::string word = hex3(e[6], e[7], e[8]);
        nlohmann::ordered_json rec;
        rec["entry"] = position++;
        rec["opCode"] = decode(ByteView(e).subspan(6));
        rec["fromAddress"] = "0x" + from;
        rec["toAddress"] = "0x" + to;
        rec["original"] = "0x " + from + " " + to + " " + word + " ";
        records.push_back(std::move(rec));
    }
    result["optionstable"] = std::move(records);
    return result;
}

}  // namespace selka::seqtable
