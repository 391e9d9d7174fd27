#include "wave/samplewaver.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace selka::wave {

namespace {

// Bit 0 of the played samples: taken from the marker, cleared past the
// marker's end, or left alone when there is no marker.
enum class Mark { None, FromArray, Clear };

// The conversion runs on every image build, so it is one tight pass: no
// allocation, no exception and no branch per sample. Codes are written in
// the host's byte order to `dst`, which may be the bytes of an int16 array
// or (on little-endian hosts) the content bytes themselves. A NaN is
// counted and converted as -32768 so that the cast stays defined; the
// caller throws once the run is done.
template <bool kOffset, bool kShift, Mark kMark>
unsigned convertRun(const double* src, const std::int16_t* mark, std::size_t n, double amp,
                    double off, std::uint8_t* dst) {
    std::size_t i = 0;
    unsigned nan = 0;
#if defined(__SSE2__)
    // Eight samples a step. max(v, lo) gives lo for a NaN; the pack cannot
    // saturate since the values are already in range.
    const __m128d vamp = _mm_set1_pd(amp);
    const __m128d voff = _mm_set1_pd(off);
    const __m128d lo = _mm_set1_pd(-32768.0);
    const __m128d hi = _mm_set1_pd(32767.0);
    const __m128i keep = _mm_set1_epi16(static_cast<short>(~1));
    __m128d bad = _mm_setzero_pd();
    for (; i + 8 <= n; i += 8) {
        __m128d v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_mul_pd(_mm_loadu_pd(src + i + 2 * k), vamp);
            if constexpr (kOffset) v[k] = _mm_add_pd(v[k], voff);
            bad = _mm_or_pd(bad, _mm_cmpunord_pd(v[k], v[k]));
            v[k] = _mm_min_pd(_mm_max_pd(v[k], lo), hi);
        }
        __m128i c01 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v[0]), _mm_cvttpd_epi32(v[1]));
        __m128i c23 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v[2]), _mm_cvttpd_epi32(v[3]));
        if constexpr (kShift) {
            c01 = _mm_srai_epi32(c01, 2);
            c23 = _mm_srai_epi32(c23, 2);
        }
        __m128i codes = _mm_packs_epi32(c01, c23);
        if constexpr (kMark == Mark::FromArray) {
            const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mark + i));
            codes = _mm_or_si128(_mm_and_si128(codes, keep), bits);
        }
        if constexpr (kMark == Mark::Clear) codes = _mm_and_si128(codes, keep);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), codes);
    }
    nan = static_cast<unsigned>(_mm_movemask_pd(bad));
#endif
    for (; i < n; ++i) {
        double v = src[i] * amp;
        if constexpr (kOffset) v = v + off;
        nan |= static_cast<unsigned>(v != v);
        v = v > -32768.0 ? v : -32768.0;
        v = v < 32767.0 ? v : 32767.0;
        int code = static_cast<int>(v);  // truncation toward zero
        if constexpr (kShift) code >>= 2;  // arithmetic: the sign stays
        if constexpr (kMark == Mark::FromArray) code = (code & ~1) | mark[i];
        if constexpr (kMark == Mark::Clear) code &= ~1;
        const auto word = static_cast<std::int16_t>(code);
        std::memcpy(dst + 2 * i, &word, sizeof word);
    }
    return nan;
}

using RunFn = unsigned (*)(const double*, const std::int16_t*, std::size_t, double, double,
                           std::uint8_t*);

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

double numberField(const Json& value, const char* field) {
    if (!value.is_number()) {
        throw TypeError(fmt::format("{} must be a number, not {}", field, value.type_name()));
    }
    return value.get<double>();
}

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
    if (marker_) {
        // Bit 0 of each played sample, ready for the conversion loop.
        markBits_.reserve(marker_->size());
        for (double m : *marker_) markBits_.push_back(m != 0.0 ? 1 : 0);
    }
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

// Walks the played samples in runs that cross neither the end of the wave
// nor the end of the marker, converting each run with the matching loop.
// `dst` receives the codes in the host's byte order.
void convertPlayed(const std::vector<double>& wave, const std::vector<std::int16_t>* marker,
                   std::size_t total, double amp, double off, bool shift, std::uint8_t* dst) {
    const std::size_t len = wave.size();
    const std::size_t markLen = marker != nullptr ? marker->size() : 0;
    const bool offset = off != 0.0;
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
        const std::int16_t* markAt = mark == Mark::FromArray ? marker->data() + done : nullptr;
        nan |= pickRun(offset, shift, mark)(wave.data() + pos, markAt, n, amp, off, dst + 2 * done);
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
    convertPlayed(wave_, nullptr, codes.size(), amp_, off_, rfsoc_flag_ != 0.0,
                  reinterpret_cast<std::uint8_t*>(codes.data()));
    return codes;
}

Bytes SampleWaver::getContent(Cycle cycle) const {
    const std::size_t n = playedCount(*this, cycle);
    Bytes out(2 * n);
    convertPlayed(wave_, marker_ ? &markBits_ : nullptr, n, amp_, off_, rfsoc_flag_ != 0.0, out.data());
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
}

void SampleWaver::appendContent(Bytes& out, Cycle cycle) const {
    const std::size_t n = playedCount(*this, cycle);
    const std::size_t at = out.size();
    // at + 2n must not wrap around: the buffer would shrink under the run.
    if (n > (out.max_size() - at) / 2) throw OverflowError("content too large");
    out.resize(at + 2 * n);
    try {
        convertPlayed(wave_, marker_ ? &markBits_ : nullptr, n, amp_, off_, rfsoc_flag_ != 0.0, out.data() + at);
    } catch (...) {
        out.resize(at);
        throw;
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = at; i < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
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

void SampleWaverFormular::multiplyCount(std::int64_t n) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(cnt_, n, &product)) throw OverflowError("cnt out of range");
    cnt_ = product;
}

SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& a,
                              const std::shared_ptr<SampleWaver>& b) {
    return SampleWaverFormular({a, std::string("+"), b});
}

SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& w, const SampleWaverFormular& f) {
    return f + w;
}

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
