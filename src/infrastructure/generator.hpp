#pragma once
// Generator: the zero-filled payload builder every command builder derives from.
#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "infrastructure/options.hpp"
#include "infrastructure/transcoding.hpp"

namespace selka::infrastructure {

/// A fixed-length command payload with typed field setters.
///
/// Setters check the offset first ("字段超出范围"), then the value, and write
/// nothing unless every check passed. Any `byteorder` other than "little"
/// writes the field's bytes reversed.
class Generator {
public:
    /// A zero-filled payload of `pkt_len` bytes; the logger comes from `kwargs.logger`
    /// or, when none is given, from the logger module under "Registry_Generator".
    explicit Generator(std::int64_t pkt_len, const BoardOptions& kwargs = {});
    /// A length is a whole number of bytes; a floating-point one would be truncated.
    template <std::floating_point L>
    Generator(L, const BoardOptions& = {}) = delete;
    virtual ~Generator() = default;
    Generator(const Generator&) = default;
    Generator& operator=(const Generator&) = default;

    /// Replaces the payload by a fresh zero-filled one.
    virtual void clear();

    /// Returns the payload and resets the builder through clear().
    Bytes getPayload();

    /// One byte: an integer 0..255, a 1-byte string or 2 hex digits.
    template <Integer T>
    void setField(std::int64_t key, T value) {
        checkKey(key, 1);
        check(std::cmp_greater_equal(value, 0) && std::cmp_less(value, 256), "值超出范围(0~255)");
        payload[static_cast<std::size_t>(key)] = static_cast<std::uint8_t>(value);
    }
    void setField(std::int64_t key, ByteView value);
    void setField(std::int64_t key, std::string_view hex);
    void setField(std::int64_t key, const char* hex) { setField(key, std::string_view(hex)); }

    /// Two bytes: 0..65535 unsigned or -32768..-1 two's complement.
    template <Integer T>
    void setDoubleBytes(std::int64_t key, T value, std::string_view byteorder = "little") {
        checkKey(key, 2);
        std::array<std::uint8_t, 2> b;
        if (std::cmp_greater_equal(value, 0) && std::cmp_less_equal(value, 65535))
            b = uto2bLE(value);
        else if (std::cmp_greater_equal(value, -32768) && std::cmp_less(value, 0))
            b = ito2bLE(value);
        else
            throw ValueError("值超出范围(0~65535)");
        write(key, b, byteorder);
    }
    void setDoubleBytes(std::int64_t key, ByteView value, std::string_view byteorder = "little");
    void setDoubleBytes(std::int64_t key, std::string_view hex, std::string_view byteorder = "little");
    void setDoubleBytes(std::int64_t key, const char* hex, std::string_view byteorder = "little") {
        setDoubleBytes(key, std::string_view(hex), byteorder);
    }

    /// Three bytes: 0..16777215 unsigned or -8388608..-1 two's complement.
    template <Integer T>
    void setThreeBytes(std::int64_t key, T value, std::string_view byteorder = "little") {
        checkKey(key, 3);
        std::array<std::uint8_t, 3> b;
        if (std::cmp_greater_equal(value, 0) && std::cmp_less_equal(value, 16777215))
            b = uto3bLE(value);
        else if (std::cmp_greater_equal(value, -8388608) && std::cmp_less(value, 0))
            b = ito3bLE(value);
        else
            throw ValueError("值超出范围");  // below -8388608 would read back as another number
        write(key, b, byteorder);
    }
    void setThreeBytes(std::int64_t key, ByteView value, std::string_view byteorder = "little");
    void setThreeBytes(std::int64_t key, std::string_view hex, std::string_view byteorder = "little");
    void setThreeBytes(std::int64_t key, const char* hex, std::string_view byteorder = "little") {
        setThreeBytes(key, std::string_view(hex), byteorder);
    }

    /// Four bytes: 0..4294967295 unsigned or -2147483648..-1 two's complement;
    /// -4294967295..-2147483649 raise PackingError, other integers ValueError.
    template <Integer T>
    void setWord(std::int64_t key, T value, std::string_view byteorder = "little") {
        checkKey(key, 4);
        std::array<std::uint8_t, 4> b;
        if (std::cmp_greater_equal(value, 0) && std::cmp_less_equal(value, 4294967295LL))
            b = uto4bLE(value);
        else if (std::cmp_greater_equal(value, -4294967295LL) && std::cmp_less(value, 0))
            b = ito4bLE(value);
        else
            throw ValueError("值超出范围");
        write(key, b, byteorder);
    }
    void setWord(std::int64_t key, ByteView value, std::string_view byteorder = "little");
    void setWord(std::int64_t key, std::string_view hex, std::string_view byteorder = "little");
    void setWord(std::int64_t key, const char* hex, std::string_view byteorder = "little") {
        setWord(key, std::string_view(hex), byteorder);
    }

    /// Eight bytes: 0..2^48 only.
    template <Integer T>
    void setLongLong(std::int64_t key, T value, std::string_view byteorder = "little") {
        checkKey(key, 8);
        if (std::cmp_less(value, 0) || std::cmp_greater(value, 281474976710656LL)) throw ValueError("值超出范围");
        write(key, uto8bLE(value), byteorder);
    }
    void setLongLong(std::int64_t key, ByteView value, std::string_view byteorder = "little");
    void setLongLong(std::int64_t key, std::string_view hex, std::string_view byteorder = "little");
    void setLongLong(std::int64_t key, const char* hex, std::string_view byteorder = "little") {
        setLongLong(key, std::string_view(hex), byteorder);
    }

    // Only integers, byte strings and hex text are values.
    void setField(std::int64_t, bool) = delete;
    void setField(std::int64_t, double) = delete;
    void setDoubleBytes(std::int64_t, bool, std::string_view = "little") = delete;
    void setDoubleBytes(std::int64_t, double, std::string_view = "little") = delete;
    void setThreeBytes(std::int64_t, bool, std::string_view = "little") = delete;
    void setThreeBytes(std::int64_t, double, std::string_view = "little") = delete;
    void setWord(std::int64_t, bool, std::string_view = "little") = delete;
    void setWord(std::int64_t, double, std::string_view = "little") = delete;
    void setLongLong(std::int64_t, bool, std::string_view = "little") = delete;
    void setLongLong(std::int64_t, double, std::string_view = "little") = delete;

    // An offset is an integer; a floating-point one would be truncated silently.
    template <std::floating_point K, class... Rest>
    void setField(K, Rest&&...) = delete;
    template <std::floating_point K, class... Rest>
    void setDoubleBytes(K, Rest&&...) = delete;
    template <std::floating_point K, class... Rest>
    void setThreeBytes(K, Rest&&...) = delete;
    template <std::floating_point K, class... Rest>
    void setWord(K, Rest&&...) = delete;
    template <std::floating_point K, class... Rest>
    void setLongLong(K, Rest&&...) = delete;

    std::int64_t pkt_len;
    Bytes payload;
    LoggerPtr logger;

protected:
    /// Refuses an offset outside 0..pkt_len-width ("字段超出范围").
    void checkKey(std::int64_t key, std::int64_t width) const;
    /// Writes `bytes` at `key`, reversed unless byteorder is "little".
    void write(std::int64_t key, ByteView bytes, std::string_view byteorder);
    /// Bytes of a byte string or hex text of exactly `width` bytes.
    void writeBytes(std::int64_t key, ByteView value, std::size_t width, const char* lengthMessage,
                    std::string_view byteorder);
};

}  // namespace selka::infrastructure
