#include "adc/adc_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/errors.hpp"

namespace selka::adc {

using support::Slice;
using support::sliceIndices;

namespace {

constexpr std::ptrdiff_t kAvgSamples = 512;  // per 1024-byte item
constexpr std::ptrdiff_t kChannels = 8;
constexpr std::ptrdiff_t kRawPoints = (adc_records::RAW_MODE_DATA_LEN_V5 - 2) / (kChannels * 2);
constexpr std::ptrdiff_t kRawSamples = kRawPoints * kChannels;  // per 1280-byte item
constexpr std::ptrdiff_t kOldSamples = 40;                      // 20 IQ pairs
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return a < 0 ? kMin : kMax;
    return r;
}

// Bytes [lo, hi) of `b` under Python's slice rules.
ByteView pySlice(ByteView b, std::int64_t lo, std::int64_t hi) {
    const auto r = sliceIndices(Slice{lo, hi}, static_cast<std::ptrdiff_t>(b.size()));
    return b.subspan(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.count));
}

// Big-endian signed 16-bit samples into doubles, one bulk pass, eight
// samples a step where the vector unit allows.
void decodeSamples(const std::uint8_t* __restrict src, std::size_t count, double* __restrict dst) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));     // to host order
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);  // samples 0-3, sign-extended
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);  // samples 4-7
        _mm_storeu_pd(dst + i, _mm_cvtepi32_pd(lo));
        _mm_storeu_pd(dst + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0xEE)));
        _mm_storeu_pd(dst + i + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(dst + i + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0xEE)));
    }
#endif
    for (; i < count; ++i) {
        const auto u = static_cast<std::uint16_t>(src[2 * i] << 8 | src[2 * i + 1]);
        dst[i] = static_cast<double>(static_cast<std::int16_t>(u));
    }
}

// IQ pairs of the packets as rows: pair p of packet m (two big-endian int16
// at src[m] + 4p) becomes dst[2 (p × packets + m)] and the double after it, so
// each pair position's values over the packets lie together, I and Q side by
// side. Blocks of 4 packets × 4 pairs are transposed in registers, which gives
// each row a whole cache line at a time.
// A result that the caches can hold is written a band of rows at a time, in
// memory order; a larger one is streamed past the caches, four packets at a
// time over all rows, since keeping it would only push everything else out.
void decodePairRows(const std::vector<const std::uint8_t*>& src, std::ptrdiff_t pairs, double* __restrict dst) {
    const auto packets = static_cast<std::ptrdiff_t>(src.size());
    const auto scalar = [&](std::ptrdiff_t m, std::ptrdiff_t p) {
        decodeSamples(src[static_cast<std::size_t>(m)] + 4 * p, 2, dst + 2 * (p * packets + m));
    };
    constexpr std::ptrdiff_t kCachedBytes = std::ptrdiff_t{32} << 20;
    constexpr std::ptrdiff_t kBandRows = 32;  // pair rows a band of a cached result
    constexpr std::ptrdiff_t kAhead = 8;      // packets fetched ahead of the ones decoded: they lie apart
    const bool stream = pairs * packets * 16 > kCachedBytes && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0;
    const std::ptrdiff_t band = stream ? pairs : kBandRows;
    for (std::ptrdiff_t p0 = 0; p0 < pairs; p0 += band) {
        const std::ptrdiff_t p1 = std::min(pairs, p0 + band);
        std::ptrdiff_t m = 0;
#if defined(__SSE2__)
        for (; m + 4 <= packets; m += 4) {
            for (std::ptrdiff_t n = m + kAhead; n < std::min(packets, m + kAhead + 4); ++n)
                for (std::ptrdiff_t b = 4 * p0; b < 4 * p1; b += 64) __builtin_prefetch(src[static_cast<std::size_t>(n)] + b);
            std::ptrdiff_t p = p0;
            for (; p + 4 <= p1; p += 4) {
                __m128i r[4];
                for (int i = 0; i < 4; ++i) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[m + i] + 4 * p));
                    r[i] = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // to host order
                }
                // 4 × 4 transpose of 32-bit pairs: t[k] holds pair p + k of the 4 packets.
                const __m128i a0 = _mm_unpacklo_epi32(r[0], r[1]), a1 = _mm_unpackhi_epi32(r[0], r[1]);
                const __m128i a2 = _mm_unpacklo_epi32(r[2], r[3]), a3 = _mm_unpackhi_epi32(r[2], r[3]);
                const __m128i t[4] = {_mm_unpacklo_epi64(a0, a2), _mm_unpackhi_epi64(a0, a2),
                                      _mm_unpacklo_epi64(a1, a3), _mm_unpackhi_epi64(a1, a3)};
                for (int k = 0; k < 4; ++k) {
                    double* row = dst + 2 * ((p + k) * packets + m);
                    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(t[k], t[k]), 16);
                    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(t[k], t[k]), 16);
                    const __m128d v0 = _mm_cvtepi32_pd(lo), v1 = _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0xEE));
                    const __m128d v2 = _mm_cvtepi32_pd(hi), v3 = _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0xEE));
                    if (stream) {
                        _mm_stream_pd(row, v0);
                        _mm_stream_pd(row + 2, v1);
                        _mm_stream_pd(row + 4, v2);
                        _mm_stream_pd(row + 6, v3);
                    } else {
                        _mm_storeu_pd(row, v0);
                        _mm_storeu_pd(row + 2, v1);
                        _mm_storeu_pd(row + 4, v2);
                        _mm_storeu_pd(row + 6, v3);
                    }
                }
            }
            for (; p < p1; ++p)
                for (int i = 0; i < 4; ++i) scalar(m + i, p);
        }
        if (stream) _mm_sfence();
#endif
        for (; m < packets; ++m)
            for (std::ptrdiff_t p = p0; p < p1; ++p) scalar(m, p);
    }
}

// An item's bytes must be exactly the samples of its slot, as an array
// assignment from the buffer demands.
void checkItem(ByteView item, std::ptrdiff_t samples) {
    if (item.size() % 2 != 0) throw ValueError("buffer size must be a multiple of element size");
    if (static_cast<std::ptrdiff_t>(item.size() / 2) != samples)
        throw ValueError(fmt::format("could not broadcast input array from shape ({},) into shape ({},)",
                                     item.size() / 2, samples));
}

// Decodes equal-sized items into one new vector, `samples` values per item.
Array decodeItems(const std::vector<Bytes>& items, std::ptrdiff_t samples) {
    for (const auto& item : items) checkItem(item, samples);
    std::ptrdiff_t total;
    if (__builtin_mul_overflow(samples, static_cast<std::ptrdiff_t>(items.size()), &total))
        throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
    Array out = Array::empty({total});
    double* dst = out.data();
    for (const auto& item : items) {
        decodeSamples(item.data(), static_cast<std::size_t>(samples), dst);
        dst += samples;
    }
    return out;
}

// ⌈trig_count / n⌉, the number of traces, as the real quotient rounded up.
double traces(std::int64_t trig_count, std::int64_t n) {
    if (n == 0) throw ZeroDivisionError("division by zero");
    const auto q = static_cast<double>(static_cast<long double>(trig_count) / static_cast<long double>(n));
    return std::ceil(q);
}

// A finite double as an integer; NaN and infinity fail as the host's int() does.
void checkFinite(double v) {
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
}
std::int64_t clampToInt64(double v) {
    if (v >= 9223372036854775808.0) return kMax;
    if (v < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- BaseData

BaseData::BaseData(ExactInt start, ExactInt end, RecordData data)
    : data(std::move(data)), start(start.value()), end(end.value()) {}

void BaseData::set_data(RecordData d) { data = std::move(d); }

RecordData BaseData::get_content() const {
    if (const auto* b = std::get_if<Bytes>(&data)) {
        const ByteView part = pySlice(*b, start, end);
        return Bytes(part.begin(), part.end());
    }
    if (const auto* list = std::get_if<std::vector<Bytes>>(&data)) {
        const auto r = sliceIndices(Slice{start, end}, static_cast<std::ptrdiff_t>(list->size()));
        return std::vector<Bytes>(list->begin() + r.start, list->begin() + r.start + r.count);
    }
    throw TypeError("'NoneType' object is not subscriptable");
}

std::int64_t BaseData::fieldValue(std::int64_t index, std::int64_t width) const {
    const auto* b = std::get_if<Bytes>(&data);
    if (b == nullptr) throw TypeError("a field is read from one packet, not from a packet list or nothing");
    const std::int64_t at = saturatingAdd(start, index);
    std::int64_t v = 0;
    for (const auto byte : pySlice(*b, at, saturatingAdd(at, width))) v = v << 8 | byte;
    return v;
}

std::int64_t BaseData::get_filed(ExactInt index) const { return fieldValue(index.value(), 1); }

std::int64_t BaseData::get_double(ExactInt index) const { return fieldValue(index.value(), 2); }

const std::vector<Bytes>& BaseData::packets() const {
    if (const auto* list = std::get_if<std::vector<Bytes>>(&data)) return *list;
    throw TypeError(std::holds_alternative<Bytes>(data) ? "the record holds one packet, not a packet list"
                                                        : "the record holds no packet list");
}

// ------------------------------------------------------ numbered packets

std::vector<Bytes> parse_unordered_data(const std::vector<Bytes>& datalist) {
    std::vector<std::pair<std::uint32_t, std::size_t>> numbered;
    numbered.reserve(datalist.size());
    for (std::size_t i = 0; i < datalist.size(); ++i) {
        const Bytes& item = datalist[i];
        if (item.empty()) throw ValueError(fmt::format("packet {} of the list is empty: it carries no number", i));
        const std::uint32_t number = item.size() == 1 ? item[0] : (std::uint32_t{item[0]} << 8 | item[1]);
        numbered.emplace_back(number, i);
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Bytes> out;
    out.reserve(numbered.size());
    for (std::size_t k = 0; k < numbered.size(); ++k) {
        if (k + 1 < numbered.size() && numbered[k + 1].first == numbered[k].first) continue;  // a later one wins
        const Bytes& item = datalist[numbered[k].second];
        out.emplace_back(item.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(item.size())),
                         item.end());
    }
    return out;
}

// ------------------------------------------------------ averaged and raw

AvgData::AvgData(RecordData data, const SampleRecordOptions& kw)
    : BaseData(START, END, std::move(data)), _period(kw.period), _samplerate(kw.samplerate) {}

Array AvgData::get_list(ExactInt trig_count, double width, ExactInt n) const {
    const Array all = decodeItems(packets(), kAvgSamples);
    const double product = traces(trig_count, n) * width * _samplerate;
    checkFinite(product);
    return all.slice(0, Slice{std::nullopt, clampToInt64(std::trunc(product))});
}

RawData::RawData(RecordData data, const SampleRecordOptions& kw)
    : BaseData(START, END, std::move(data)), _period(kw.period), _samplerate(kw.samplerate) {}

Array RawData::get_list(ExactInt trig_count, double width, ExactInt n) const {
    const Array all = decodeItems(packets(), kRawSamples);
    const double points = std::ceil(traces(trig_count, n) * width * _samplerate);
    checkFinite(points);
    if (points <= 0) throw ValueError(fmt::format("a raw capture of {} points holds nothing to decode", points));
    const std::ptrdiff_t have = all.size() / kChannels;
    if (points > static_cast<double>(have))
        throw ValueError(fmt::format("cannot reshape array of size {} into shape ({:.0f},{})", all.size(), points,
                                     kChannels));
    const auto k = static_cast<std::ptrdiff_t>(points);
    return all.slice(0, Slice{0, k * kChannels}).reshape({k, kChannels}).transpose();
}

// ---------------------------------------------------------- demodulated

DemodulationData::DemodulationData(RecordData data) : BaseData(START, END, std::move(data)) {}

Array DemodulationData::get_list(ExactInt M, ExactInt wid_count, const DemodulationListOptions& kw) const {
    const auto& items = packets();
    const std::int64_t freq_cnt = kw.freq_cnt, channel_cnt = kw.channel_cnt, offset = kw.offset;
    const std::int64_t wids = wid_count;
    const auto tooBig = [] {
        return ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
    };
    // Bytes of IQ values per packet; a zero factor makes it 0 whatever the others are.
    std::int64_t pktSize = 0;
    if (freq_cnt != 0 && channel_cnt != 0 && wids != 0) {
        if (__builtin_mul_overflow(freq_cnt, 4, &pktSize) || __builtin_mul_overflow(pktSize, channel_cnt, &pktSize) ||
            __builtin_mul_overflow(pktSize, wids, &pktSize))
            throw tooBig();
    }
    const std::int64_t perPacket = pktSize / 2;
    const auto count = static_cast<std::int64_t>(items.size());
    if (perPacket < 0 && count > 0) throw ValueError("negative dimensions are not allowed");
    std::int64_t total;
    if (__builtin_mul_overflow(perPacket, count, &total)) throw tooBig();
    for (const auto& item : items) checkItem(pySlice(item, offset, saturatingAdd(offset, pktSize)), perPacket);

    if (wids > 0 && freq_cnt > 0 && channel_cnt > 0 && count > 0 && count == M.value()) {
        // Laid out as the result is read: the IQ pairs of one window, frequency
        // point and channel over all packets lie together.
        std::vector<const std::uint8_t*> from;
        from.reserve(items.size());
        for (const auto& item : items) from.push_back(pySlice(item, offset, saturatingAdd(offset, pktSize)).data());
        Array rows = Array::empty({wids, freq_cnt, channel_cnt, count, 2});
        decodePairRows(from, perPacket / 2, rows.data());
        return rows.moveaxis(-1, -2);
    }
    Array flat = Array::empty({total});
    double* dst = flat.data();
    for (const auto& item : items) {
        decodeSamples(pySlice(item, offset, saturatingAdd(offset, pktSize)).data(), static_cast<std::size_t>(perPacket), dst);
        dst += perPacket;
    }
    return flat.reshape({M, wids, freq_cnt, channel_cnt, 2}).moveaxis(0, -1);
}

Array DemodulationData::get_list_old(ExactInt M, ExactInt wid_count) const {
    const auto& items = packets();
    for (const auto& item : items) checkItem(pySlice(item, 0, 2 * kOldSamples), kOldSamples);
    Array flat = Array::empty({kOldSamples * static_cast<std::ptrdiff_t>(items.size())});
    double* dst = flat.data();
    for (const auto& item : items) {
        decodeSamples(item.data(), kOldSamples, dst);
        dst += kOldSamples;
    }
    return flat.reshape({M, wid_count, 20, 2}).moveaxis(0, -1);
}

}  // namespace selka::adc
