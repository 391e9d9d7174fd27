#include "wave/samplewaver.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace selka::wave {

namespace {

enum class Mark { None, FromArray, Clear };

// One run of samples to codes. Written branch-free so that the compiler
// vectorises it; a NaN is counted instead of thrown so the loop stays tight,
// and is converted as 0 to keep the cast defined.
template <bool kOffset, bool kShift, Mark kMark>
unsigned convertRun(const double* src, const double* mark, std::size_t n, double amp, double off,
                    std::int16_t* dst) {
    unsigned nan = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double v = src[i] * amp;
        if constexpr (kOffset) v = v + off;
        nan |= static_cast<unsigned>(v != v);
        v = v < -32768.0 ? -32768.0 : v;
        v = v > 32767.0 ? 32767.0 : v;
        v = v == v ? v : 0.0;
        int code = static_cast<int>(v);  // truncation toward zero
        if constexpr (kShift) code >>= 2;  // arithmetic: the sign stays
        if constexpr (kMark == Mark::FromArray) code = (code & ~1) | static_cast<int>(mark[i] != 0.0);
        if constexpr (kMark == Mark::Clear) code &= ~1;
        dst[i] = static_cast<std::int16_t>(code);
    }
    return nan;
}

using RunFn = unsigned (*)(const double*, const double*, std::size_t, double, double, std::int16_t*);

template <bool kOffset, bool kShift>
RunFn pickMark(Mark mark) {
    switch (mark) {
        case Mark::None: return &convertRun<kOffset, kShift, Mark::None>;
        case Mark::FromArray: return &convertRun<kOffset, kShift, Mark::FromArray>;
        case Mark::Clear: break;
    }
    return &convertRun<kOffset, kShift, Mark::Clear>;
}

RunFn pickRun(bool offset, bool shift, Mark mark) {
    if (offset) return shift ? pickMark<true, true>(mark) : pickMark<true, false>(mark);
    return shift ? pickMark<false, true>(mark) : pickMark<false, false>(mark);
}

void storeLE(const std::int16_t* codes, std::size_t n, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, codes, n * sizeof(std::int16_t));
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto u = static_cast<std::uint16_t>(codes[i]);
            out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
    }
}

double numberField(const Json& value, const char* field) {
    if (!value.is_number()) {
        throw TypeError(fmt::format("{} must be a number, not {}", field, value.type_name()));
    }
    return value.get<double>();
}

constexpr std::size_t kBlock = 2048;  // codes staged on the stack before the byte copy

}  // namespace

// ---------------------------------------------------------------- SampleWaver

SampleWaver::SampleWaver(std::vector<double> wave, SampleWaverOptions options)
    : Waver(std::move(options.name)),
      wave_(std::move(wave)),
      amplitude_(std::move(options.amplitude)),
      offset_(std::move(options.offset)),
      phase_(std::move(options.phase)),
      rfsoc_flag_(options.rfsoc_flag),
      marker_(std::move(options.marker)) {
    amp_ = numberField(amplitude_, "amplitude");
    off_ = numberField(offset_, "offset");
    numberField(phase_, "phase");
}

const WaverClass& SampleWaver::staticClass() {
    static const WaverClass cls("SampleWaver", &Waver::staticClass(), makers<SampleWaver>(), 3);
    return cls;
}

namespace {
// Defined when the library loads, so lookups by name see the kind.
[[maybe_unused]] const WaverClass& sampleWaverDefined = SampleWaver::staticClass();
}  // namespace

void SampleWaver::setAmplitude(double amplitude) {
    amplitude_ = amplitude;
    amp_ = amplitude;
}

void SampleWaver::setOffset(double offset) {
    offset_ = offset;
    off_ = offset;
}

void SampleWaver::setPhase(double phase) { phase_ = phase; }

void SampleWaver::multiplyCount(std::int64_t cnt) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(cnt_, cnt, &product)) throw OverflowError("cnt out of range");
    cnt_ = product;
}

std::int64_t SampleWaver::getTicks(Cycle cycle) const {
    return cycle.times(static_cast<std::int64_t>(wave_.size()));
}

namespace {

// Walks the played samples in runs that neither cross the end of the wave
// nor the end of the marker, converting each run with the matching kernel.
// `direct` receives the codes when given; otherwise they are staged in a
// block and copied little-endian into `bytes`.
void convertPlayed(const std::vector<double>& wave, const std::vector<double>* marker,
                   std::size_t total, double amp, double off, bool shift, std::int16_t* direct,
                   std::uint8_t* bytes) {
    const std::size_t len = wave.size();
    const std::size_t markLen = marker != nullptr ? marker->size() : 0;
    const bool offset = off != 0.0;
    std::int16_t block[kBlock];
    unsigned nan = 0;
    std::size_t done = 0;
    std::size_t pos = 0;  // position in the wave
    while (done < total) {
        std::size_t n = std::min(total - done, len - pos);
        Mark mark = Mark::None;
        if (marker != nullptr) {
            if (done < markLen) {
                mark = Mark::FromArray;
                n = std::min(n, markLen - done);
            } else {
                mark = Mark::Clear;
            }
        }
        if (direct == nullptr) n = std::min(n, kBlock);
        const RunFn run = pickRun(offset, shift, mark);
        const double* markAt = mark == Mark::FromArray ? marker->data() + done : nullptr;
        if (direct != nullptr) {
            nan |= run(wave.data() + pos, markAt, n, amp, off, direct + done);
        } else {
            nan |= run(wave.data() + pos, markAt, n, amp, off, block);
            storeLE(block, n, bytes + 2 * done);
        }
        done += n;
        pos += n;
        if (pos == len) pos = 0;
    }
    if (nan != 0) throw ValueError("cannot convert float NaN to integer");
}

std::size_t playedCount(const SampleWaver& w, Cycle cycle) {
    // Played sample i is sample i mod len() of the wave, for any count.
    if (cycle.negative()) throw ValueError("cycle count must not be negative");
    return static_cast<std::size_t>(w.getTicks(cycle));
}

}  // namespace

std::vector<std::int16_t> SampleWaver::getArray(Cycle cycle) const {
    std::vector<std::int16_t> codes(playedCount(*this, cycle));
    convertPlayed(wave_, nullptr, codes.size(), amp_, off_, rfsoc_flag_ != 0.0, codes.data(), nullptr);
    return codes;
}

Bytes SampleWaver::getContent(Cycle cycle) const {
    const std::size_t n = playedCount(*this, cycle);
    Bytes out(2 * n);
    convertPlayed(wave_, marker_ ? &*marker_ : nullptr, n, amp_, off_, rfsoc_flag_ != 0.0, nullptr,
                  out.data());
    return out;
}

std::string SampleWaver::repr() const {
    return fmt::format("SampleWaver{}", reinterpret_cast<std::uintptr_t>(this));
}

// ---------------------------------------------------------------- SampleWaverFormular

std::string SampleWaverFormular::repr() const {
    std::string out;
    for (const Term& t : formular_) {
        if (!out.empty()) out += ' ';
        if (const auto* w = std::get_if<std::shared_ptr<SampleWaver>>(&t)) {
            out += *w ? (*w)->repr() : "None";
        } else {
            out += std::get<std::string>(t);
        }
    }
    return out;
}

SampleWaverFormular SampleWaverFormular::operator+(const std::shared_ptr<SampleWaver>& other) const {
    std::vector<Term> terms = formular_;
    terms.emplace_back(std::string("+"));
    terms.emplace_back(other);
    return SampleWaverFormular(std::move(terms));
}

SampleWaverFormular SampleWaverFormular::operator+(const SampleWaverFormular& other) const {
    std::vector<Term> terms = formular_;
    terms.emplace_back(std::string("+"));
    terms.insert(terms.end(), other.formular_.begin(), other.formular_.end());
    return SampleWaverFormular(std::move(terms));
}

SampleWaverFormular& SampleWaverFormular::operator*=(std::int64_t n) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(cnt_, n, &product)) throw OverflowError("cnt out of range");
    cnt_ = product;
    return *this;
}

SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& a,
                              const std::shared_ptr<SampleWaver>& b) {
    return SampleWaverFormular({a, std::string("+"), b});
}

SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& w, const SampleWaverFormular& f) {
    return f + w;
}

SampleWaverFormular& operator*(SampleWaverFormular& f, std::int64_t n) { return f *= n; }

SampleWaverFormular& operator*(std::int64_t n, SampleWaverFormular& f) { return f *= n; }

std::vector<double> waveFromJson(const Json& data) {
    if (!data.is_array()) {
        throw TypeError(fmt::format("samples must be a list of numbers, not {}", data.type_name()));
    }
    std::vector<double> wave;
    wave.reserve(data.size());
    for (const Json& v : data) {
        if (!v.is_number()) {
            throw TypeError(fmt::format("samples must be numbers, not {}", v.type_name()));
        }
        wave.push_back(v.get<double>());
    }
    return wave;
}

}  // namespace selka::wave
