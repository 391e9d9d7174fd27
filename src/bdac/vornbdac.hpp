#pragma once
// vornbdac: the board object of a bias DAC board of the current protocol.
// Every channel setter hands its request to the instruction editor and plays at
// once; play sends the memory packets of a compiled time program and then the
// 17-byte registry command; reset and readback send the 7-byte reset and
// readback request, readback also waits for the 70-byte status reply.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bdac/bdac_editor.hpp"
#include "infrastructure/boarddriver.hpp"
#include "infrastructure/builderargs.hpp"
#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"

namespace selka::bdac {

/// Length of the bias DAC status reply.
inline constexpr std::size_t kStatusLen = 70;

/// The decoded status reply, "version" then "count". The forms depend on the
/// board object: the current one gives version as text and count as an
/// integer, the older one version as an integer and count as its four bytes.
struct BdacReadback {
    std::variant<std::string, std::int64_t> version;
    std::variant<std::int64_t, Bytes> count;
    bool operator==(const BdacReadback&) const = default;
};

/// The host's text form of a one-byte byte string: b'A', b'\x06', b"'".
std::string byteRepr(std::uint8_t byte);

/// Decodes a status reply for the current board object: count is bytes 1..4
/// (unsigned, little-endian); version is byte 0 in decimal (`decimal_version`,
/// the RPC link) or as byteRepr. ValueError for a reply shorter than 5 bytes.
BdacReadback decodeStatus(ByteView reply, bool decimal_version);
/// Decodes a status reply for the older board object: version is byte 0 as an
/// integer, count the four bytes 1..4 as they came.
BdacReadback decodeStatusOld(ByteView reply);

class vornbdac : public infrastructure::BoardDriver {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// Opens the board's link (BoardDriver) and makes the editor, each from its
    /// own copy of `kwargs`.
    explicit vornbdac(std::string host, const infrastructure::BoardOptions& kwargs = {});

    /// Sends every memory packet of the editor's operation table.
    void memory();
    /// Sends the registry command.
    void reg();
    /// Sends the reset request.
    void reset();
    /// Sends the readback request and decodes the status reply; none when no
    /// reply came. Both values are checked before anything is written or
    /// sent: a mode outside 0..255 raises AssertionError "值超出范围(0~255)", a
    /// cycle count outside the two-byte field ValueError "值超出范围(0~65535)".
    /// On an RPC link the request and reply go through one exchange that waits
    /// 3 s whatever `timeout` says, and version is the byte in decimal; on any
    /// other link version is the byte's host text form (b'\x06').
    std::optional<BdacReadback> readback(const FieldValue& readback_mode = 1, const FieldValue& readback_cycles = 0,
                                         std::optional<double> timeout = 1.0);
    /// Compiles; sends the memory packets when a table was built, then the registry command.
    void play();
    /// reset().
    void resetBDAC();

    void setOutput(ExactInt channel, bool output = true);
    void setBias(ExactInt channel, double bias = 0.0);
    template <std::same_as<bool> B>
    void setBias(ExactInt, B) = delete;  // a flag is not a voltage
    void setDynamicBias(ExactInt channel, const std::vector<double>& biases = {},
                        const std::vector<double>& timeLens = {}, ExactInt trigger_times = 0);
    void setRunMode(ExactInt channel, ExactInt mode);

    BDACEditor _bdac;
};

}  // namespace selka::bdac
