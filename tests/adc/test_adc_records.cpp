/*
 * Tests the record decoders: the ordering of numbered packets, the byte getters of BaseData, and
 * the arrays that AvgData, RawData and DemodulationData build, together with what each refuses.
 * Error kinds are checked through errorOf wrappers, and only a few messages are pinned as fixed
 * texts. Two tests check whole arrays. One compares a large random result element by element with
 * its source bytes. The other compares every decoder with a numpy script, run through python3,
 * that reads each element at the byte position its packet layout gives it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "adc/adc_records.hpp"
#include "support/subprocess.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using namespace selka::adc;
using selka::testing::errorOf;

namespace {

using Packets = std::vector<Bytes>;
using Check = std::function<std::string(const std::function<void()>&)>;

// Each string goes through fromHex, so the spaces in the cases only separate fields.
Packets hexList(std::initializer_list<const char*> items) {
    Packets out;
    for (const char* h : items) out.push_back(fromHex(h));
    return out;
}

// `count` bytes whose 16-bit sample i (big-endian) is `first` + i.
Bytes samples(std::size_t count, int first = 0) {
    Bytes b;
    for (std::size_t i = 0; i < count; ++i) {
        // The sum is cut to 16 bits, so negative values wrap: samples(512, -256) starts with FF
        // 00.
        const auto v = static_cast<std::uint16_t>(first + static_cast<int>(i));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
}

std::vector<double> range(int first, int count) {
    std::vector<double> v;
    // The int16 cast gives the value a decoder reads back from samples(), so range(-256, 512)
    // matches the wrapped bytes.
    for (int i = 0; i < count; ++i) v.push_back(static_cast<std::int16_t>(first + i));
    return v;
}

// Each Check runs a callable through errorOf for one error type and returns the text errorOf gives
// for it.
const Check kValue = [](const std::function<void()>& f) { return errorOf<ValueError>(f); };
const Check kType = [](const std::function<void()>& f) { return errorOf<TypeError>(f); };
const Check kZeroDivision = [](const std::function<void()>& f) { return errorOf<ZeroDivisionError>(f); };
const Check kOverflow = [](const std::function<void()>& f) { return errorOf<OverflowError>(f); };

// The error kind is what callers rely on; texts that are only ours are not pinned.
void expectKind(const Check& kind, const std::function<void()>& f) {
    // The streamed text is built only when the check fails, so f runs a second time just to print
    // what came back.
    EXPECT_FALSE(selka::testing::isMarker(kind(f))) << kind(f);
}

}  // namespace

// An item's first two bytes are its number, read big-endian and unsigned, and the rest is its
// data; items come back sorted by number, and all three entry points must agree.
TEST(NumberedPackets, ComeBackInOrderOfNumberWithoutTheNumber) {
    struct Case {
        const char* what;
        Packets in;
        Packets want;
    };
    const Case cases[] = {
        {"numbers 2, 0, 1", hexList({"0002 aa", "0000 bb bb", "0001 cc"}), hexList({"bbbb", "cc", "aa"})},
        {"the later of two equal numbers wins", hexList({"0001 11", "0000 22", "0001 33"}), hexList({"22", "33"})},
        {"unsigned big-endian, no wrap-around", hexList({"FFFF 03", "0100 02", "00FF 01", "0000 04"}),
         hexList({"04", "01", "02", "03"})},
        {"numbers need not start at 0 or be consecutive", hexList({"0009 09", "0004 04"}), hexList({"04", "09"})},
        {"a one-byte item is its own number", hexList({"0007 aa", "05"}), hexList({"", "aa"})},
        {"one item of one byte", hexList({"05"}), hexList({""})},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_unordered_data(c.in), c.want);
        EXPECT_EQ(RawData::parse_unordered_data(c.in), c.want);
        EXPECT_EQ(AvgData::parse_unordered_data(c.in), c.want);
    }
    // An empty item has no number at all and is refused, while a one-byte item still counts as
    // numbered.
    expectKind(kValue, [] { parse_unordered_data(hexList({"0001 aa", ""})); });
}

// get_filed(i) reads the byte at start + i, or 0 past the end. get_double(i) reads two bytes
// big-endian and unsigned, and when only one byte is left it returns that byte alone, so
// get_double(79) of the ramp is 80.
TEST(BaseData, FieldGettersAndContent) {
    Bytes ramp80(80);
    for (int i = 0; i < 80; ++i) ramp80[i] = static_cast<std::uint8_t>(i + 1);
    struct Case {
        const char* what;
        std::int64_t start;
        Bytes data;
        std::function<std::int64_t(const BaseData&)> read;
        std::int64_t want;
    };
    const Case cases[] = {
        {"get_filed past the end", 0, ramp80, [](const BaseData& d) { return d.get_filed(81); }, 0},
        {"get_filed counts from start", 3, ramp80, [](const BaseData& d) { return d.get_filed(1); }, 5},
        {"get_double is unsigned", 0, fromHex("FFFE"), [](const BaseData& d) { return d.get_double(0); }, 65534},
        {"get_double of the last byte alone", 0, ramp80, [](const BaseData& d) { return d.get_double(79); }, 80},
        {"get_double past the end", 0, ramp80, [](const BaseData& d) { return d.get_double(80); }, 0},
        {"a negative position counts from the end", 0, fromHex("010203"),
         [](const BaseData& d) { return d.get_filed(-2); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(BaseData(c.start, 80, c.data)), c.want);
    }

    BaseData one(2, 4, fromHex("0011223344"));
    EXPECT_EQ(std::get<Bytes>(one.get_content()), fromHex("2233"));
    BaseData list(1, 80, hexList({"aa", "bb", "cc"}));  // an end past the list takes the rest
    EXPECT_EQ(std::get<Packets>(list.get_content()), hexList({"bb", "cc"}));
    // The byte getters refuse a list of packets, and both getters refuse a record with no data
    // until set_data gives it bytes.
    expectKind(kType, [&] { list.get_filed(0); });
    BaseData none(0, 80, {});
    expectKind(kType, [&] { none.get_content(); });
    expectKind(kType, [&] { none.get_double(0); });
    none.set_data(fromHex("0102"));
    EXPECT_EQ(none.get_double(0), 0x0102);
}

// In the older 88-byte packet the window index is byte 81 and the counter is bytes 82-83
// big-endian (01 00 = 256), while the content stops at 80 bytes.
TEST(DemodulationData, OlderPacketWindowAndCounter) {
    Bytes p(88, 0);
    p[81] = 0x02;
    p[82] = 0x01;
    DemodulationData d(p);
    EXPECT_EQ(d.get_window_index(), 2);
    EXPECT_EQ(d.get_count_index(), 256);
    EXPECT_EQ(std::get<Bytes>(d.get_content()).size(), 80u);
    // Cut packets behave as the getters do: with no byte 81 the window is 0, and with byte 83
    // missing the counter is the lone byte 82, 0xFF.
    d.set_data(Bytes(81, 0xFF));
    EXPECT_EQ(d.get_window_index(), 0);
    d.set_data(Bytes(83, 0xFF));
    EXPECT_EQ(d.get_count_index(), 0xFF);
}

TEST(AvgData, CutsTheTraceToTheCapturedWindow) {
    struct Case {
        const char* what;
        Packets items;
        double samplerate;
        std::int64_t trig_count;
        double width;
        std::int64_t n;
        std::vector<double> want;
    };
    const Packets two = {samples(512, 0), samples(512, 1000)};
    std::vector<double> both = range(0, 512);
    const auto second = range(1000, 512);
    both.insert(both.end(), second.begin(), second.end());
    const Case cases[] = {
        {"trig 4, n 4, width 128: the first item", two, 4, 4, 128, 4, range(0, 512)},
        {"trig 3, n 2: two traces", two, 4, 3, 100, 2, std::vector<double>(both.begin(), both.begin() + 800)},
        {"fraction dropped: 256.768", {samples(512)}, 2.56, 1, 100.3, 1, range(0, 256)},
        {"fewer decoded than asked: all of them", two, 4, 10, 1000, 1, both},
        {"width 0", two, 4, 1, 0, 1, {}},
        {"a negative count drops from the end", two, 4, -1, 128, 1, range(0, 512)},
        {"negative samples", {samples(512, -256)}, 4, 1, 128, 1, range(-256, 512)},
        {"no item", {}, 4, 1, 128, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AvgData rec({}, {.period = 2, .samplerate = c.samplerate});
        rec.set_data(c.items);
        const Array got = rec.get_list(c.trig_count, c.width, c.n);
        ASSERT_EQ(got.ndim(), 1u);
        EXPECT_EQ(got.toVector(), c.want);
    }
}

// A raw item is 640 big-endian 16-bit values spread over 8 channels, value p going to channel p %
// 8 and point p / 8. So bytes 16-17 hold value 8, which is channel 0 at point 1, and one item
// holds 80 points.
TEST(RawData, RowsPerChannel) {
    Bytes item(1280, 0);
    item[2] = item[3] = 0xFF;  // point 0: channel 0 = 1, channel 1 = -1
    item[1] = 1;
    item[16] = 0x12;  // point 1, channel 0
    item[17] = 0x34;
    RawData rec(Packets{item, Bytes(1280, 0x7F)});
    const Array a = rec.get_list(1, 20, 1);  // 20 ns at 4 samples/ns: one item's 80 points
    ASSERT_EQ(a.shape(), (Array::Shape{8, 80}));
    EXPECT_EQ(a(0, 0), 1.0);
    EXPECT_EQ(a(1, 0), -1.0);
    EXPECT_EQ(a(0, 1), 0x1234);
    EXPECT_EQ(a(7, 79), 0.0);  // the second item is not reached

    // Unlike AvgData, the raw point count rounds its fraction up.
    RawData slow(Packets(4, Bytes(1280, 0)), {.samplerate = 2.56});
    EXPECT_EQ(slow.get_list(1, 100.3, 1).shape(), (Array::Shape{8, 257}));  // 256.768 rounded up
    EXPECT_EQ(slow.get_list(3, 10, 2).shape(), (Array::Shape{8, 52}));      // two traces of 25.6
}

// Averaged items of 1026 or 1023 bytes are refused, and raw items of 1282. A raw request for more
// values than were decoded is refused rather than shortened: 40 × 4 = 160 points × 8 channels =
// 1280 values against 640. Raw width 0 is refused too, whereas AvgData answers it with an empty
// trace.
TEST(Records, Refusals) {
    struct Case {
        const char* what;
        std::function<void()> call;
        Check kind;
        std::string message;  // empty: only the kind is ours to keep
    };
    const Case cases[] = {
        {"averaged item of 1026 bytes", [] { AvgData(Packets{Bytes(1026, 0)}).get_list(1, 128, 1); }, kValue, ""},
        {"averaged item of odd length", [] { AvgData(Packets{Bytes(1023, 0)}).get_list(1, 128, 1); }, kValue, ""},
        {"raw item of 1282 bytes", [] { RawData(Packets{Bytes(1282, 0)}).get_list(1, 20, 1); }, kValue, ""},
        {"raw: 1280 values asked, 640 decoded", [] { RawData(Packets{Bytes(1280, 0)}).get_list(1, 40, 1); },
         kValue, ""},
        {"raw width 0", [] { RawData(Packets{Bytes(1280, 0)}).get_list(1, 0, 1); }, kValue, ""},
        {"raw with no item", [] { RawData(Packets{}).get_list(1, 20, 1); }, kValue, ""},
        {"n 0", [] { AvgData(Packets{}).get_list(1, 128, 0); }, kZeroDivision, "division by zero"},
        {"raw n 0", [] { RawData(Packets{}).get_list(1, 128, 0); }, kZeroDivision, "division by zero"},
        {"averaged width NaN", [] { AvgData(Packets{}).get_list(1, std::nan(""), 1); }, kValue,
         "cannot convert float NaN to integer"},
        {"raw width infinite",
         [] { RawData(Packets{}).get_list(1, std::numeric_limits<double>::infinity(), 1); }, kOverflow,
         "cannot convert float infinity to integer"},
        {"averaged without data", [] { AvgData({}).get_list(1, 128, 1); }, kType, ""},
        {"raw with one packet", [] { RawData(Bytes(1280, 0)).get_list(1, 20, 1); }, kType, ""},
    };
    // With no packets at all, n 0 still raises ZeroDivisionError, so the division by n comes
    // before any item is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.message.empty())
            expectKind(c.kind, c.call);
        else
            EXPECT_EQ(c.kind(c.call), c.message);
    }
}

// Current packets are read at byte offset + 4 × ((w × F + f) × C + c) + 2k, as signed big-endian
// 16-bit I (k 0) and Q (k 1), into shape (windows, F, C, 2, triggers). Offset 2 skips the AA BB
// prefix, and the 64 trailing bytes of the longer packet are never read.
TEST(DemodulationData, CurrentPacketsByWindowFrequencyChannelTrigger) {
    const Bytes packet = fromHex("AA BB 0001 FFFF 7FFF 8000");
    for (const Bytes& p : {packet, [&] {
                               Bytes longer = packet;
                               longer.resize(packet.size() + 64, 0x55);
                               return longer;
                           }()}) {
        SCOPED_TRACE(p.size());
        const Array a = DemodulationData(Packets{p}).get_list(1, 1, {.freq_cnt = 1, .channel_cnt = 2, .offset = 2});
        ASSERT_EQ(a.shape(), (Array::Shape{1, 1, 2, 2, 1}));
        EXPECT_EQ(a(0, 0, 0, 0, 0), 1.0);
        EXPECT_EQ(a(0, 0, 0, 1, 0), -1.0);
        EXPECT_EQ(a(0, 0, 1, 0, 0), 32767.0);
        EXPECT_EQ(a(0, 0, 1, 1, 0), -32768.0);
    }
    // The defaults are 16 frequencies and 8 channels, so two windows take 2 × 16 × 8 × 4 = 1024
    // bytes after the offset; no triggers give a last axis of 0.
    EXPECT_EQ(DemodulationData(Packets{}).get_list(0, 3).shape(), (Array::Shape{3, 16, 8, 2, 0}));
    EXPECT_EQ(DemodulationData(Packets{Bytes(1024 + 2, 0)}).get_list(1, 2, {.offset = 2}).shape(),
              (Array::Shape{2, 16, 8, 2, 1}));

    const auto two = [](std::size_t len) { return Packets(3, Bytes(len, 0)); };
    // Three packets of 10 bytes, enough for one window of two channels, are refused when two
    // triggers are asked for.
    expectKind(kValue, [&] { DemodulationData(two(10)).get_list(2, 1, {.freq_cnt = 1, .channel_cnt = 2}); });
    expectKind(kValue, [&] {  // a packet one IQ pair short
        DemodulationData(Packets{Bytes(2 + 1024 - 4, 0)}).get_list(1, 2, {.offset = 2});
    });
    // Offset 3 needs 3 + 1024 = 1027 bytes, one more than the packet has.
    expectKind(kValue, [&] { DemodulationData(Packets{Bytes(1026, 0)}).get_list(1, 2, {.offset = 3}); });
    expectKind(kType, [&] { DemodulationData({}).get_list(1, 1); });
    expectKind(kType, [&] { DemodulationData(Bytes(88, 0)).get_list_old(1, 1); });
}

// In the older layout packet m × W + w supplies trigger m, window w, with its first 80 bytes as 20
// IQ pairs; the window byte is never consulted.
TEST(DemodulationData, OlderPacketsByPositionAlone) {
    Packets six;
    for (int i = 0; i < 6; ++i) {
        Bytes p = samples(40, 100 * i);
        p.resize(88, 0xEE);  // bytes 80-87 never reach the result
        p[81] = 7;           // a window byte that disagrees with the position
        six.push_back(p);
    }
    // get_list_old takes triggers then windows, so (2, 3) gives shape (3 windows, 20, 2, 2
    // triggers) from the six packets.
    const Array a = DemodulationData(six).get_list_old(2, 3);
    ASSERT_EQ(a.shape(), (Array::Shape{3, 20, 2, 2}));
    EXPECT_EQ(a(1, 0, 0, 1), 400.0);  // packet 4 = trigger 1, window 1
    EXPECT_EQ(a(1, 19, 1, 1), 439.0);
    EXPECT_EQ(a(2, 3, 0, 0), 206.0);
    // The packet count must equal triggers × windows exactly: six packets for 2 × 2 are refused,
    // and so is a packet under 80 bytes.
    expectKind(kValue, [&] { DemodulationData(six).get_list_old(2, 2); });
    expectKind(kValue, [&] { DemodulationData(Packets{Bytes(79, 0)}).get_list_old(1, 1); });
}

// A result too large for the caches is decoded by another route than a small
// one; every element of a 67 MB result against the bytes it comes from, with
// packet and pair counts that leave partial blocks.
TEST(DemodulationData, LargeResultMatchesItsBytes) {
    // Each packet holds 2 + 4 × 1023 + 1 bytes, so its last byte is never read; 4099 × 1023 × 2
    // doubles make the 67 MB result.
    const std::ptrdiff_t M = 4099, F = 1023;  // one window, one channel: 1023 pairs a packet
    std::mt19937 rng(5);
    Packets packets(M, Bytes(2 + 4 * F + 1));
    for (auto& p : packets)
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    const Array a = DemodulationData(packets).get_list(M, 1, {.freq_cnt = F, .channel_cnt = 1, .offset = 2});
    ASSERT_EQ(a.shape(), (Array::Shape{1, F, 1, 2, M}));
    // The strides are used as element counts into data(), so the check holds whatever memory order
    // the decoder picks.
    const auto st = a.strides();
    std::ptrdiff_t wrong = 0;
    for (std::ptrdiff_t m = 0; m < M; ++m)
        for (std::ptrdiff_t f = 0; f < F; ++f)
            for (std::ptrdiff_t k = 0; k < 2; ++k) {
                const std::uint8_t* at = packets[static_cast<std::size_t>(m)].data() + 2 + 4 * f + 2 * k;
                const double want = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] << 8 | at[1]));
                // Mismatches are counted rather than asserted one by one, so a broken decoder
                // reports a single number instead of millions of failures.
                wrong += a.data()[f * st[1] + k * st[3] + m * st[4]] != want;
            }
    EXPECT_EQ(wrong, 0);
}

// Each decoder against numpy reading every element at the byte position the
// packet layout gives it, on random packets.
TEST(Records, LayoutsMatchANumpyOracle) {
    // Each case names the oracle's layout and its comma-separated parameters (M, W, F, C, offset
    // for demod; M, W for old; the point count for raw; the sample count for avg) beside the
    // packets and the decoder call under test.
    struct Case {
        const char* what;
        std::string kind;
        std::string params;
        Packets packets;
        std::function<Array(const Packets&)> decode;
    };
    std::mt19937 rng(13);
    // All cases draw from one generator seeded 13, so the packets are the same on every run.
    auto random = [&](std::size_t count, std::size_t len) {
        Packets out(count, Bytes(len));
        for (auto& p : out)
            for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        return out;
    };
    // The sizes leave spare bytes past each layout: the first case needs 2 + 2 × 3 × 8 × 4 = 194
    // of its 200 bytes, and the raw case reads 130 × 8 = 1040 values across two 640-value items.
    const Case cases[] = {
        {"v5 demodulation, 2 windows, 3 points, 8 channels, 5 triggers", "demod", "5,2,3,8,2", random(5, 2 + 192 + 6),
         [](const Packets& p) { return DemodulationData(p).get_list(5, 2, {.freq_cnt = 3, .offset = 2}); }},
        {"one channel, 4 windows, no offset", "demod", "3,4,2,1,0", random(3, 32),
         [](const Packets& p) { return DemodulationData(p).get_list(3, 4, {.freq_cnt = 2, .channel_cnt = 1}); }},
        {"odd offset, 5 points of one channel: ten values a packet", "demod", "2,1,5,1,1", random(2, 1 + 20),
         [](const Packets& p) { return DemodulationData(p).get_list(2, 1, {.freq_cnt = 5, .channel_cnt = 1, .offset = 1}); }},
        {"75 triggers of 70 values: whole and partial tiles of packets and values", "demod", "75,1,7,5,2",
         random(75, 2 + 140 + 3),
         [](const Packets& p) { return DemodulationData(p).get_list(75, 1, {.freq_cnt = 7, .channel_cnt = 5, .offset = 2}); }},
        {"older packets, 3 triggers of 2 windows", "old", "3,2", random(6, 88),
         [](const Packets& p) { return DemodulationData(p).get_list_old(3, 2); }},
        {"raw, 130 points across two items", "raw", "130", random(2, 1280),
         [](const Packets& p) { return RawData(p, {.samplerate = 1}).get_list(2, 65, 1); }},
        {"averaged, 700 samples across two items", "avg", "700", random(2, 1024),
         [](const Packets& p) { return AvgData(p, {.samplerate = 3.5}).get_list(2, 100, 1); }},
    };
    // The script reads one hex packet per line and fills each element with s16 at the layout's
    // byte position. It then prints the shape and every value, each followed by a comma, with a
    // '|' between them.
    const char* oracle = R"(
import sys, numpy as np
kind, params, path = sys.argv[1], [int(x) for x in sys.argv[2].split(',')], sys.argv[3]
pk = [bytes.fromhex(line) for line in open(path).read().split()]
s16 = lambda b, i: int.from_bytes(b[i:i + 2], 'big', signed=True)
if kind == 'demod':
    M, W, F, C, off = params
    out = np.empty((W, F, C, 2, M))
    for w, f, c, k, m in np.ndindex(out.shape):
        out[w, f, c, k, m] = s16(pk[m], off + 4 * ((w * F + f) * C + c) + 2 * k)
elif kind == 'old':
    M, W = params
    out = np.empty((W, 20, 2, M))
    for w, j, k, m in np.ndindex(out.shape):
        out[w, j, k, m] = s16(pk[m * W + w], 4 * j + 2 * k)
elif kind == 'raw':
    out = np.empty((8, params[0]))
    for c, k in np.ndindex(out.shape):
        pos = 8 * k + c
        out[c, k] = s16(pk[pos // 640], 2 * (pos % 640))
else:
    out = np.array([s16(pk[i // 512], 2 * (i % 512)) for i in range(params[0])], dtype=float)
print(''.join(f'{d},' for d in out.shape) + '|' + ''.join(f'{int(x)},' for x in out.ravel()))
)";
    selka::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const auto& p : c.packets) text += toHex(p) + "\n";
        const auto file = dir.write("packets.txt", text);
        // The script runs from -c with kind, parameters and file path as its arguments, and a
        // non-zero exit ends the case before anything is decoded.
        const auto r = support::run_capture({"/usr/bin/python3", "-c", oracle, c.kind, c.params, file.string()});
        ASSERT_EQ(r.returncode, 0);
        const Array got = c.decode(c.packets);
        std::ostringstream os;
        for (const auto d : got.shape()) os << d << ',';
        os << '|';
        // Both sides print values as integers, so float formatting cannot differ; the newline
        // added before comparing stands for the one print adds.
        for (const double x : got.toVector()) os << static_cast<long long>(x) << ',';
        EXPECT_EQ(os.str() + "\n", r.output);
    }
}
