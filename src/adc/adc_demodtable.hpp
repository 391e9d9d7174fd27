#pragma once
// One mixing-table packet: a 16-bit packet number, then one 1024-byte piece
// of a demodulation mixing table.
#include "support/bytes.hpp"
#include "infrastructure/generator.hpp"
#include "infrastructure/options.hpp"

namespace selka::adc {

namespace adc_demodtable {
/// Length of a mixing-table packet.
inline constexpr int MIX_TABLE_LEN = 1026;
/// Offset of the packet number (2 bytes, most significant first).
inline constexpr int PKT_NUM = 0;
}  // namespace adc_demodtable

/// Builder of the mixing-table packets.
///
/// One builder holds one packet: callers on several threads must make the
/// number, the piece and the getPayload() after them one unit.
class MixTable : public infrastructure::Generator {
public:
    /// A zero-filled 1026-byte packet; the logger as Generator takes it.
    explicit MixTable(const infrastructure::BoardOptions& kwargs = {});

    /// Copies `content` to bytes 2.. of the packet; the number and the bytes
    /// past the content stay. More than 1024 bytes is a ValueError (they
    /// would make the packet longer than the board reads), nothing written.
    void set_payload(ByteView content);
};

}  // namespace selka::adc
