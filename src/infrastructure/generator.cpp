/*
 * Builds a fixed-length command payload. The constructor zero-fills pkt_len bytes and picks a
 * logger. Each typed setter checks the offset with checkKey, then the value's range or length, and
 * write copies the bytes in the requested order. getPayload hands out the bytes and zero-fills
 * again. pkt_len and payload are public, so every check reads them afresh instead of relying on
 * the size set at construction.
 */
#include "infrastructure/generator.hpp"

namespace selka::infrastructure {

namespace {
// Length messages, one per field width, passed to writeBytes when a byte string or decoded hex
// text has the wrong size.
constexpr const char* kLen1 = "值长度异常，仅限一个字节";
constexpr const char* kLen2 = "值长度异常，仅限两个字节";
constexpr const char* kLen3 = "值长度异常，仅限三个字节";
constexpr const char* kLen4 = "值长度异常，仅限四个字节";
constexpr const char* kLen8 = "值长度异常，仅限8个字节";

// A zero-filled payload; pkt_len is a public member, so clear() checks it again.
Bytes zeros(std::int64_t n) {
    // pkt_len can be set negative after construction; this throws instead of letting the cast to
    // size_t wrap into a huge allocation.
    if (n < 0) throw ValueError("negative count");
    return Bytes(static_cast<std::size_t>(n), 0);
}
}  // namespace

// A logger in kwargs wins. Otherwise getLogger creates or fetches "Registry_Generator". An
// existing logger that has handlers is reused with a warning; one without handlers, or none at
// all, makes the constructor throw ValueError.
Generator::Generator(std::int64_t pkt_len_, const BoardOptions& kwargs) : pkt_len(pkt_len_) {
    payload = zeros(pkt_len);
    if (kwargs.logger) {
        logger = kwargs.logger;
        return;
    }
    auto [created, lg] = getLogger("Registry_Generator", kwargs);
    logger = lg;
    if (created) return;
    if (logger && !logger->handlers().empty()) {
        logger->warning("Logger for registry already exists");
        return;
    }
    throw ValueError("Problem creating logger for registry");
}

void Generator::clear() { payload = zeros(pkt_len); }

// The copy is taken before clear(), so the caller gets the fields written so far; a second call
// straight after returns pkt_len zeros.
Bytes Generator::getPayload() {
    Bytes copy = payload;
    clear();
    return copy;
}

// Allows key + width <= pkt_len; with pkt_len 16 and width 4, keys 0..12 pass. The second check
// bounds the same end against payload.size(), which can differ from pkt_len.
void Generator::checkKey(std::int64_t key, std::int64_t width) const {
    check(key >= 0 && key <= pkt_len - width, "字段超出范围");
    // A derived builder may have replaced the payload; never write past it.
    check(static_cast<std::size_t>(key + width) <= payload.size(), "字段超出范围");
}

// Has no bounds check of its own, so callers run checkKey first. With "big", the bytes {01, 02}
// written at key 4 land as payload[4] = 02 and payload[5] = 01.
void Generator::write(std::int64_t key, ByteView bytes, std::string_view byteorder) {
    const auto base = static_cast<std::size_t>(key);
    const std::size_t n = bytes.size();
    if (byteorder == "little") {
        for (std::size_t i = 0; i < n; ++i) payload[base + i] = bytes[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) payload[base + i] = bytes[n - 1 - i];
    }
}

void Generator::writeBytes(std::int64_t key, ByteView value, std::size_t width, const char* lengthMessage,
                           std::string_view byteorder) {
    // Runs after checkKey, so a bad offset is reported before a wrong length, and neither failure
    // writes anything.
    check(value.size() == width, lengthMessage);
    write(key, value, byteorder);
}

void Generator::setField(std::int64_t key, ByteView value) {
    checkKey(key, 1);
    writeBytes(key, value, 1, kLen1, "little");
}
void Generator::setField(std::int64_t key, std::string_view hex) {
    checkKey(key, 1);
    // The hex text is decoded by fromHex first and must yield exactly one byte; other widths below
    // follow the same pattern.
    writeBytes(key, fromHex(hex), 1, kLen1, "little");
}

void Generator::setDoubleBytes(std::int64_t key, ByteView value, std::string_view byteorder) {
    checkKey(key, 2);
    writeBytes(key, value, 2, kLen2, byteorder);
}
void Generator::setDoubleBytes(std::int64_t key, std::string_view hex, std::string_view byteorder) {
    checkKey(key, 2);
    writeBytes(key, fromHex(hex), 2, kLen2, byteorder);
}

void Generator::setThreeBytes(std::int64_t key, ByteView value, std::string_view byteorder) {
    checkKey(key, 3);
    writeBytes(key, value, 3, kLen3, byteorder);
}
void Generator::setThreeBytes(std::int64_t key, std::string_view hex, std::string_view byteorder) {
    checkKey(key, 3);
    writeBytes(key, fromHex(hex), 3, kLen3, byteorder);
}

void Generator::setWord(std::int64_t key, ByteView value, std::string_view byteorder) {
    checkKey(key, 4);
    writeBytes(key, value, 4, kLen4, byteorder);
}
void Generator::setWord(std::int64_t key, std::string_view hex, std::string_view byteorder) {
    checkKey(key, 4);
    writeBytes(key, fromHex(hex), 4, kLen4, byteorder);
}

void Generator::setLongLong(std::int64_t key, ByteView value, std::string_view byteorder) {
    checkKey(key, 8);
    writeBytes(key, value, 8, kLen8, byteorder);
}
void Generator::setLongLong(std::int64_t key, std::string_view hex, std::string_view byteorder) {
    checkKey(key, 8);
    writeBytes(key, fromHex(hex), 8, kLen8, byteorder);
}

}  // namespace selka::infrastructure
