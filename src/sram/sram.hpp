#pragma once
// The waveform memory (SRAM) image of one AWG program: where each waveform
// lies, the bytes that go to the board, the content table and the
// description file pair (a JSON description and its ".sram" data file).
#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "wave/wavepiece.hpp"
#include "wave/waver.hpp"

namespace selka::sram {

using Json = nlohmann::ordered_json;

namespace sram {
/// Block, in samples, to which a blank tops up the waveform it follows.
inline constexpr std::int64_t BITWIDTH = 32;
}  // namespace sram

/// Piece name to [first address, last address], both inclusive, in order of
/// first appearance.
using AddressList = nlohmann::ordered_map<std::string, std::array<std::int64_t, 2>>;

/// A description file read as the host's JSON reader reads it (the bare
/// constants NaN, Infinity and -Infinity included). The file's own error when
/// it cannot be read; ValueError for text that is not JSON.
Json readDescription(const std::filesystem::path& filename);

/// One row of the content table: number, name, addressStart, addressEnd,
/// cycle, class, then the parameters of the waver's kind.
using SramTableRow = std::vector<Json>;

/// Constructor keywords of an Sram.
struct SramOptions {
    double samplerate = 2e9;  ///< samples per second
    double clock = 4e-9;      ///< seconds per FPGA clock, that is per SRAM address
    /// Where the image reports; null means the module logger LOGGER().
    infrastructure::LoggerPtr logger;
};

/// Keywords of addWave; blank_length and value are handed to appendBlank.
struct AddWaveOptions {
    bool appendBlank = true;
    infrastructure::ExactInt blank_length = 2;
    std::optional<double> value = std::nullopt;
};

/// The SRAM image of one AWG program.
class Sram {
public:
    /// BaseAddress at the default sample rate and clock.
    static constexpr std::int64_t DefaultBaseAddress = 64;

    /// An empty image. ZeroDivisionError when samplerate x clock is 0.
    explicit Sram(const SramOptions& options = {});
    /// The form a driver uses: its rate and clock, and its whole keyword set,
    /// of which only `logger` is read.
    Sram(double samplerate, double clock, const infrastructure::BoardOptions& kwargs = {});

    /// First address available to waveforms: 512 samples are reserved.
    std::int64_t BaseAddress() const { return BaseAddress_; }
    /// Next free address.
    std::int64_t currentAddress() const { return currentAddress_; }
    /// The pieces in placement order.
    const std::vector<wave::WavePiece>& wavelist() const { return wavelist_; }
    double samplerate() const { return samplerate_; }
    double clock() const { return clock_; }
    /// Samples one SRAM address holds: samplerate x clock, rounded half to even.
    std::int64_t samplesPerAddress() const { return samplesPerAddress_; }
    const infrastructure::LoggerPtr& logger() const { return logger_; }
    /// The marker settings in force (held by reference).
    const std::shared_ptr<Json>& marker_settings() const { return marker_settings_; }

    /// Drops every piece and puts currentAddress back to BaseAddress; the
    /// marker settings, rate, clock and logger stay.
    void reset();

    /// Places `waver` for `cycle` at currentAddress and, unless told not to,
    /// a blank after it (see appendBlank).
    void addWave(std::shared_ptr<wave::Waver> waver, wave::Cycle cycle, const AddWaveOptions& options = {});

    /// Places, at currentAddress, a blank that tops `waver`'s samples up to
    /// whole blocks of BITWIDTH, `blank_length` blocks in all: samples of
    /// level `value` (default: the waver's last sample, 0 for no samples).
    /// AttributeError for a waver without a sample array.
    void appendBlank(const std::shared_ptr<wave::Waver>& waver, infrastructure::ExactInt blank_length = 2,
                     std::optional<double> value = std::nullopt);

    /// Replaces the marker settings: a mapping whose values are records
    /// {"sram_address": address, "marker": 0 or 1}. Held, not copied.
    void set_marker_setttings(std::shared_ptr<Json> marker_settings);

    /// The byte image: every piece's samples from its own first address on,
    /// in placement order, its last address filled up with its last sample;
    /// then zero bytes to a whole number of packets; then the markers.
    Bytes getSramContent(infrastructure::ExactInt pkt_size = 1024) const;

    /// Writes the data file (the description's stem + ".sram", beside it)
    /// and the description. Everything is built before either file is
    /// touched, and both are replaced together. ValueError unless the
    /// description's suffix is ".json". A file waveform's record names its
    /// data file from where the waver found it: by the path from the
    /// description's folder for a file inside that folder (sub-folders
    /// included), by its absolute path otherwise; symbolic links are resolved
    /// on both sides first.
    void writeSram(const std::filesystem::path& filename) const;

    /// Reads a description pair back: resets the image, checks the data
    /// file's MD5 sum, places the recorded pieces. Returns the data file's path.
    /// The image's data file ("datafile") must be a bare name in the
    /// description's folder (ValueError otherwise). A file waveform's data
    /// file is read at its recorded path, a relative one from the
    /// description's folder; it must be a regular file (FileNotFoundError
    /// naming it when it is missing).
    std::filesystem::path parseSram(const std::filesystem::path& filename);

    /// The content table, one row per piece.
    std::vector<SramTableRow> getSramTable() const;

    /// A new address list.
    AddressList getSramAddressList() const;

    /// Prints the first six columns of the content table.
    void printSramTable(std::ostream& f = std::cout) const;

    /// A copy of `content` with the marker settings applied.
    Bytes _sram_content_combine_with_marker(ByteView content) const;

private:
    std::int64_t BaseAddress_;
    std::int64_t currentAddress_;
    std::vector<wave::WavePiece> wavelist_;
    double samplerate_;
    double clock_;
    std::int64_t samplesPerAddress_;
    infrastructure::LoggerPtr logger_;
    std::shared_ptr<Json> marker_settings_;
};

}  // namespace selka::sram
