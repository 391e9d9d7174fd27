#pragma once
// Records that turn a digitizer's result packets into arrays: raw and averaged
// traces, demodulated IQ values. Every sample is a signed 16-bit integer, most
// significant byte first; the arrays hold it as a double.
#include <cstdint>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "support/ndarray.hpp"

namespace selka::adc {

namespace adc_records {
/// Payload of an averaged result packet of boards other than "v5".
inline constexpr int AVG_MODE_DATA_LEN = 1024;
/// An older-format demodulation result packet.
inline constexpr int Demodulation_MODE_DATA_LEN = 88;
/// Averaged result packet of a "v5" board: 2-byte packet number, then 1024 bytes.
inline constexpr int AVG_MODE_DATA_LEN_V5 = 1026;
/// Raw result packet of a "v5" board: 2-byte packet number, then 1280 bytes.
inline constexpr int RAW_MODE_DATA_LEN_V5 = 1282;
}  // namespace adc_records

/// What a record holds: nothing yet, one packet, or a list of packets.
using RecordData = std::variant<std::monostate, Bytes, std::vector<Bytes>>;
/// The arrays the records return.
using Array = support::NDArray<double>;

/// Base of the records: received content with a start and an end index, and
/// getters of single fields counted from `start`.
class BaseData {
public:
    using ExactInt = infrastructure::ExactInt;

    BaseData(ExactInt start, ExactInt end, RecordData data);
    virtual ~BaseData() = default;

    /// Replaces `data`.
    void set_data(RecordData data);
    /// `data` from `start` up to, not including, `end` (Python slice rules), of
    /// the kind `data` is. TypeError while `data` holds nothing.
    RecordData get_content() const;
    /// The byte at `start` + `index` of a one-packet `data`; 0 where no byte
    /// is. TypeError unless `data` is one packet.
    std::int64_t get_filed(ExactInt index) const;
    /// The two bytes at `start` + `index` as an unsigned big-endian value; one
    /// byte left gives that byte, none gives 0. TypeError unless `data` is one packet.
    std::int64_t get_double(ExactInt index) const;

    RecordData data;
    std::int64_t start;
    std::int64_t end;

protected:
    /// The packet list that the decoders need; TypeError for anything else.
    const std::vector<Bytes>& packets() const;

private:
    std::int64_t fieldValue(std::int64_t index, std::int64_t width) const;
};

/// `period` and `samplerate` of the averaged and raw records.
struct SampleRecordOptions {
    /// The board's clock period in nanoseconds; kept, not used in decoding.
    double period = 4;
    /// Samples per nanosecond of capture window.
    double samplerate = 4;
};

/// Numbered packets put in order: each item's first two bytes are its
/// unsigned big-endian number (one byte alone is the number; an empty item is
/// a ValueError), the rest is its payload. The payloads come back in ascending
/// order of number, the last of equal numbers winning. Counts and gaps are not
/// checked: the caller knows how many packets it asked for.
std::vector<Bytes> parse_unordered_data(const std::vector<Bytes>& datalist);

/// The packets of an averaged capture: 1024-byte items of 512 samples each.
class AvgData : public BaseData {
public:
    static constexpr int START = 0;
    static constexpr int END = 1024;

    explicit AvgData(RecordData data, const SampleRecordOptions& kw = {});

    /// See adc::parse_unordered_data; reads nothing of the record.
    static std::vector<Bytes> parse_unordered_data(const std::vector<Bytes>& datalist) {
        return adc::parse_unordered_data(datalist);
    }
    void set_period(double period) { _period = period; }
    void set_samplerate(double samplerate) { _samplerate = samplerate; }

    /// One trace: the items' samples in list order, cut to the first
    /// ⌈trig_count / n⌉ × width × samplerate values (fraction dropped; fewer
    /// when fewer were decoded; a negative count drops from the end as a
    /// Python slice does). Every item must be exactly 1024 bytes (ValueError);
    /// `n` 0 is a ZeroDivisionError; `data` must be a packet list (TypeError).
    Array get_list(ExactInt trig_count, double width, ExactInt n) const;

    double _period;
    double _samplerate;
};

/// The packets of a raw capture: 1280-byte items of 80 points × 8 channels.
class RawData : public BaseData {
public:
    static constexpr int START = 0;
    static constexpr int END = 1024;

    explicit RawData(RecordData data, const SampleRecordOptions& kw = {});

    /// See adc::parse_unordered_data; reads nothing of the record.
    static std::vector<Bytes> parse_unordered_data(const std::vector<Bytes>& datalist) {
        return adc::parse_unordered_data(datalist);
    }
    void set_period(double period) { _period = period; }
    void set_samplerate(double samplerate) { _samplerate = samplerate; }

    /// 8 rows, one per input channel, of ⌈⌈trig_count / n⌉ × width ×
    /// samplerate⌉ points each: element [c][k] is channel c of point k. Every
    /// item must be exactly 1280 bytes; fewer decoded points than asked for,
    /// or none asked for, is a ValueError; `n` 0 is a ZeroDivisionError.
    Array get_list(ExactInt trig_count, double width, ExactInt n) const;

    double _period;
    double _samplerate;
};

/// Optional arguments of DemodulationData::get_list.
struct DemodulationListOptions {
    infrastructure::ExactInt freq_cnt = 16;
    infrastructure::ExactInt channel_cnt = 8;
    /// Bytes in front of the IQ values of each packet (2 on "v5" boards).
    infrastructure::ExactInt offset = 0;
};

/// The packets of a demodulated capture, one per trigger; also a view of one
/// older-format 88-byte packet (IQ values in bytes 0-79, window index at 81,
/// packet counter at 82-83).
class DemodulationData : public BaseData {
public:
    static constexpr int START = 0;
    static constexpr int END = 80;
    static constexpr int WINDOW = 81;
    static constexpr int COUNTER = 82;

    explicit DemodulationData(RecordData data);

    /// Window index of the older-format packet held.
    std::int64_t get_window_index() const { return get_filed(WINDOW); }
    /// Packet counter of the older-format packet held.
    std::int64_t get_count_index() const { return get_double(COUNTER); }

    /// IQ values of shape (wid_count, freq_cnt, channel_cnt, 2, M): element
    /// [w][f][c][k][m] is I (k 0) or Q (k 1) of window w, frequency point f,
    /// channel c in packet m. Packet m holds, from byte `offset`, the pairs
    /// window-major; bytes behind them are not read. A packet too short, or a
    /// packet count other than M (unless packets hold no pair), is a ValueError.
    /// The values of one window, point and channel lie together in memory, I
    /// and Q of a packet side by side, as the IQ readers take them.
    Array get_list(ExactInt M, ExactInt wid_count, const DemodulationListOptions& kw = {}) const;
    /// IQ values of older-format packets, shape (wid_count, 20, 2, M): element
    /// [w][j][k][m] is value k of pair j in packet m × wid_count + w. Each
    /// packet needs 80 bytes and there must be M × wid_count of them (ValueError).
    Array get_list_old(ExactInt M, ExactInt wid_count) const;
};

}  // namespace selka::adc
