/*
 * Places a waveform in the SRAM. The constructor copies the waver's name and class, derives the
 * samples per address from sample rate times clock period, and caches the last address. The
 * content calls forward to the waver with the piece's cycle count. getInfo builds a description
 * record whose fields depend on the waver's runtime kind.
 */
#include "wave/wavepiece.hpp"

#include <fmt/format.h>

#include "support/pyfmt.hpp"
#include "wave/filewaver.hpp"
#include "wave/functionwaver.hpp"
#include "wave/samplewaver.hpp"

namespace selka::wave {

namespace {

// This runs in the initializer list before cls_ reads waver_->cls(), so a null waver raises
// AttributeError instead of being dereferenced.
const Waver& checked(const std::shared_ptr<Waver>& waver) {
    if (!waver) throw AttributeError("'NoneType' object has no attribute 'name'");
    return *waver;
}

}  // namespace

// The initializers run in member declaration order, and addressEnd_ is declared last, so
// getEndAddress already sees ticksPerClock_ set.
WavePiece::WavePiece(std::int64_t addressStart, std::shared_ptr<Waver> waver, Cycle cycle,
                     double samplerate, double clock)
    : addressStart_(addressStart),
      waver_(std::move(waver)),
      cycle_(cycle),
      name_(checked(waver_).name()),
      cls_(waver_->cls()),
      ticksPerClock_(roundHalfEven(samplerate * clock)),
      addressEnd_(getEndAddress()) {}

std::pair<Bytes, std::size_t> WavePiece::getContent() const {
    Bytes content = waver_->getContent(cycle_);
    // The size is read before content is moved into the pair.
    const std::size_t length = content.size();
    return {std::move(content), length};
}

std::size_t WavePiece::appendContent(Bytes& out) const {
    const std::size_t before = out.size();
    waver_->appendContent(out, cycle_);
    // Only the bytes this piece added are counted, since out may already hold earlier pieces.
    return out.size() - before;
}

// With the defaults (8 samples per address) and start 100: 20 ticks give 2.5 addresses, leaving
// remainder 4, so the end is trunc(102.5) = 102; 16 ticks give end 101; 0 ticks give 99.
std::int64_t WavePiece::getEndAddress() const {
    const std::int64_t ticks = getTicks();
    const double start = static_cast<double>(addressStart_);
    const double addresses = static_cast<double>(ticks) / static_cast<double>(ticksPerClock_);
    // floor_mod raises ZeroDivisionError for 0 samples per address. A partly
    // filled last address counts as a whole one.
    if (floor_mod(ticks, ticksPerClock_) != 0) return truncToInt(start + addresses);
    return truncToInt(start + addresses - 1);
}

Json WavePiece::getInfo() const {
    Json info = Json::object();
    info["class"] = cls_;
    info["name"] = name_;
    info["addressStart"] = addressStart_;
    info["addressEnd"] = addressEnd_;
    info["cycle"] = cycle_.toJson();
    // A NumpyTxtWaver matches here as a FileWaver, so its record keeps only the data file and not
    // its levels.
    if (const auto* file = dynamic_cast<const FileWaver*>(waver_.get())) {
        info["datafile"] = file->data_file();
    } else if (const auto* function = dynamic_cast<const FunctionWaver*>(waver_.get())) {
        info["freq"] = function->freq();
        info["samplerate"] = function->samplerate();
        info["amplitude"] = function->amplitude();
        info["phase"] = function->phasePercentage();
        info["bias"] = function->bias();
    } else if (const auto* sample = dynamic_cast<const SampleWaver*>(waver_.get())) {
        info["amplitude"] = sample->amplitude();
        info["phase"] = sample->phase();
        info["offset"] = sample->offset();
        info["data"] = sample->getWave();
    } else {
        throw NotImplementedError(fmt::format("无法解析的实例类型,{}", cls_));
    }
    return info;
}

}  // namespace selka::wave
