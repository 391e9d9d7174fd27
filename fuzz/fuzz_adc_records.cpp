// The digitizer's result decoders (raw, averaged, demodulated in both forms,
// the numbered-packet ordering and the field getters) on fuzzed packet lists.
//
// Input: byte 0 picks the decoder, bytes 1-8 are eight signed parameters
// (byte 8's low six bits scale the others up to huge values), then packets,
// each behind a 2-byte big-endian length. Every decoded element is checked
// against the bytes it must come from.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "adc/adc_records.hpp"
#include "harness.hpp"

namespace {

using namespace selka;
using namespace selka::adc;

double sample(const Bytes& p, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p.at(at) << 8 | p.at(at + 1)));
}

void require(bool ok) {
    if (!ok) std::abort();
}

// The shape asked for; a negative extent is inferred from the packets, as a reshape does.
bool shapeIs(const Array& a, const Array::Shape& asked) {
    if (a.shape().size() != asked.size()) return false;
    for (std::size_t i = 0; i < asked.size(); ++i)
        if (asked[i] >= 0 && a.shape()[i] != asked[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const int mode = data[0] % 5;
    const int shift = std::min(data[8] & 0x3F, 55);
    std::int64_t p[7];
    for (int i = 0; i < 7; ++i) p[i] = static_cast<std::int64_t>(static_cast<std::int8_t>(data[1 + i])) * (std::int64_t{1} << shift);
    const std::int64_t small[7] = {data[1], data[2], data[3], data[4], data[5], data[6], data[7]};
    std::vector<Bytes> packets;
    for (std::size_t at = 9; at < size;) {
        std::size_t len = at + 1 < size ? (std::size_t{data[at]} << 8 | data[at + 1]) : 0;
        at += 2;
        len = std::min(len, size - std::min(at, size));
        packets.emplace_back(data + std::min(at, size), data + std::min(at + len, size));
        at += len;
    }

    fuzz::expectErrors([&] {
        switch (mode) {
        case 0: {  // raw
            const auto items = small[0] & 1 ? RawData::parse_unordered_data(packets) : packets;
            RawData rec(items, {.samplerate = static_cast<double>(p[4]) / 4});
            const Array a = rec.get_list(p[1], static_cast<double>(p[2]) / 2, p[3]);
            require(a.ndim() == 2 && a.shape()[0] == 8);
            for (std::ptrdiff_t k = 0; k < a.shape()[1]; ++k)
                for (std::ptrdiff_t c = 0; c < 8; ++c) {
                    const auto pos = static_cast<std::size_t>(8 * k + c);
                    require(a(c, k) == sample(items.at(pos / 640), 2 * (pos % 640)));
                }
            break;
        }
        case 1: {  // averaged
            const auto items = small[0] & 1 ? AvgData::parse_unordered_data(packets) : packets;
            AvgData rec(items, {.samplerate = static_cast<double>(p[4]) / 4});
            const Array a = rec.get_list(p[1], static_cast<double>(p[2]) / 2, p[3]);
            require(a.ndim() == 1 && a.size() <= static_cast<std::ptrdiff_t>(512 * items.size()));
            for (std::ptrdiff_t i = 0; i < a.size(); ++i)
                require(a(i) == sample(items.at(static_cast<std::size_t>(i) / 512), 2 * (static_cast<std::size_t>(i) % 512)));
            break;
        }
        case 2: {  // demodulated
            const std::int64_t M = p[1], W = p[2], F = p[3], C = p[4], off = small[5] & 0x80 ? p[5] : small[5] % 8;
            const Array a = DemodulationData(packets).get_list(M, W, {.freq_cnt = F, .channel_cnt = C, .offset = off});
            require(shapeIs(a, {W, F, C, 2, M}));
            if (off < 0 || a.size() == 0) break;  // no element: M may be any number
            for (std::int64_t m = 0; m < M; ++m)
                for (std::int64_t w = 0; w < W; ++w)
                    for (std::int64_t f = 0; f < F; ++f)
                        for (std::int64_t c = 0; c < C; ++c)
                            for (std::int64_t k = 0; k < 2; ++k)
                                require(a(w, f, c, k, m) ==
                                        sample(packets.at(static_cast<std::size_t>(m)),
                                               static_cast<std::size_t>(off + 4 * ((w * F + f) * C + c) + 2 * k)));
            break;
        }
        case 3: {  // older demodulated
            const std::int64_t M = p[1], W = p[2];
            const Array a = DemodulationData(packets).get_list_old(M, W);
            require(shapeIs(a, {W, 20, 2, M}));
            if (a.size() == 0) break;
            for (std::int64_t m = 0; m < M; ++m)
                for (std::int64_t w = 0; w < W; ++w)
                    for (std::int64_t j = 0; j < 20; ++j)
                        for (std::int64_t k = 0; k < 2; ++k)
                            require(a(w, j, k, m) == sample(packets.at(static_cast<std::size_t>(m * W + w)),
                                                            static_cast<std::size_t>(4 * j + 2 * k)));
            break;
        }
        default: {  // field getters and content of one packet and of the list
            DemodulationData one(packets.empty() ? Bytes{} : packets[0]);
            one.start = p[1];
            one.end = p[2];
            require(one.get_filed(p[3]) <= 0xFF);
            require(one.get_double(p[3]) <= 0xFFFF);
            (void)one.get_window_index();
            (void)one.get_count_index();
            require(std::get<Bytes>(one.get_content()).size() <= std::get<Bytes>(one.data).size());
            BaseData list(p[1], p[2], packets);
            require(std::get<std::vector<Bytes>>(list.get_content()).size() <= packets.size());
            break;
        }
        }
    });
    return 0;
}
