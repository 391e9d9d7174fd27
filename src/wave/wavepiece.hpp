#pragma once
// A waveform placed in the SRAM for a cycle count, at an inclusive address
// range, with the record that the SRAM description stores for it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "wave/waver.hpp"

namespace selka::wave {

/// One waveform placed in the SRAM. Nothing changes a piece after
/// construction; the waveform is held by reference.
class WavePiece {
public:
    /// `samplerate` in samples per second and `clock` (the FPGA clock period)
    /// in seconds give the samples one address holds: their product rounded
    /// half to even. AttributeError for a null waver; ZeroDivisionError when
    /// the product rounds to 0.
    WavePiece(std::int64_t addressStart, std::shared_ptr<Waver> waver, Cycle cycle = 1,
              double samplerate = 2e9, double clock = 4e-9);

    std::int64_t addressStart() const { return addressStart_; }
    const std::shared_ptr<Waver>& waver() const { return waver_; }
    Cycle cycle() const { return cycle_; }
    /// The waveform's name and class name, copied at construction.
    const std::string& name() const { return name_; }
    const std::string& cls() const { return cls_; }
    /// Samples held by one SRAM address.
    std::int64_t ticksPerClock() const { return ticksPerClock_; }
    /// Last address, inclusive, as computed at construction; addressStart - 1
    /// for a waveform of no samples.
    std::int64_t addressEnd() const { return addressEnd_; }

    /// The waveform's getTicks for the piece's cycle count.
    std::int64_t getTicks() const { return waver_->getTicks(cycle_); }
    /// The waveform's content for the piece's cycle count and its length in bytes.
    std::pair<Bytes, std::size_t> getContent() const;
    /// Appends the waveform's content for the piece's cycle count to `out`
    /// and returns its length in bytes.
    std::size_t appendContent(Bytes& out) const;
    /// The last address, from the waveform's current tick count.
    std::int64_t getEndAddress() const;
    /// A new description record: "class", "name", "addressStart",
    /// "addressEnd", "cycle", then the fields of the waveform's kind
    /// (file: "datafile"; function: "freq", "samplerate", "amplitude",
    /// "phase", "bias"; sample array: "amplitude", "phase", "offset", "data").
    /// NotImplementedError "无法解析的实例类型,{cls}" for any other kind.
    Json getInfo() const;

private:
    std::int64_t addressStart_;
    std::shared_ptr<Waver> waver_;
    Cycle cycle_;
    std::string name_;
    std::string cls_;
    std::int64_t ticksPerClock_;
    std::int64_t addressEnd_;
};

}  // namespace selka::wave
