// The SRAM image: layout, byte image and markers, description file pair,
// description reader and content table.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <sstream>

#include "support/errors.hpp"
#include "support/pyjson.hpp"
#include "support/subprocess.hpp"
#include "support/texttable.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "sram/md5sum.hpp"
#include "sram/sram.hpp"
#include "sram/sram_testutil.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/log_capture.hpp"
#include "wave/wave_testutil.hpp"
#include "wave/filewaver.hpp"
#include "wave/functionwaver.hpp"
#include "wave/samplewaver.hpp"

using namespace selka;
using namespace selka::sram;
using selka::infrastructure::Logger;
using selka::infrastructure::LoggerPtr;
using selka::sram::testing::readFile;
using selka::support::run_capture;
using selka::sram::testing::TempDir;
using selka::sram::testing::writeFile;
using selka::testing::errorOf;
using selka::wave::FunctionWaver;
using selka::wave::NumpyTxtWaver;
using selka::wave::SampleWaver;
using selka::wave::SampleWaverOptions;
using selka::wave::Waver;
using selka::wave::WaverClass;

namespace {

// A sample-array kind under a name of its own.
class ScaledWaver : public SampleWaver {
public:
    using SampleWaver::SampleWaver;
    // Gives the class its own name, with SampleWaver as its parent and makers that build
    // ScaledWaver objects. A record that carries this name therefore comes back as this type, as
    // the round-trip check shows.
    static const WaverClass& staticClass() {
        static const WaverClass cls("ScaledWaver", SampleWaver::staticClass(), SampleWaver::makers<ScaledWaver>());
        return cls;
    }
    const WaverClass& waverClass() const override { return staticClass(); }
};

// A file kind under a name of its own.
class ListedWaver : public NumpyTxtWaver {
public:
    using NumpyTxtWaver::NumpyTxtWaver;
    // The same pattern on the file side: NumpyTxtWaver is the parent, and the makers come from
    // FileWaver but build ListedWaver objects.
    static const WaverClass& staticClass() {
        static const WaverClass cls("ListedWaver", NumpyTxtWaver::staticClass(),
                                    wave::FileWaver::makers<ListedWaver>());
        return cls;
    }
    const WaverClass& waverClass() const override { return staticClass(); }
};

// A kind that is none of the file, function and sample-array kinds.
class OddWaver : public Waver {
public:
    // Parented directly on Waver with no makers, so it is none of the recordable kinds. The writer
    // refuses it by class name, and so does the reader.
    OddWaver() : Waver("odd") {}
    static const WaverClass& staticClass() {
        static const WaverClass cls("OddWaver", Waver::staticClass());
        return cls;
    }
    const WaverClass& waverClass() const override { return staticClass(); }
    // The sizes agree with each other: 8 ticks, 8 samples and 16 bytes, which is two bytes per
    // sample.
    std::int64_t getTicks(wave::Cycle) const override { return 8; }
    std::vector<std::int16_t> getArray(wave::Cycle) const override { return std::vector<std::int16_t>(8, 7); }
    Bytes getContent(wave::Cycle) const override { return Bytes(16, 7); }
};

// The comma expression calls each staticClass once during static initialisation, so the three
// class objects exist before any test runs; it then yields true.
[[maybe_unused]] const bool kindsDefined =
    (ScaledWaver::staticClass(), ListedWaver::staticClass(), OddWaver::staticClass(), true);

using selka::testing::LogCapture;

// n distinct samples: sample i is (i + 1) / 1024 of full scale.
std::shared_ptr<SampleWaver> ramp(std::size_t n, std::string name, SampleWaverOptions options = {}) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>(i + 1) / 1024.0;
    options.name = std::move(name);
    return std::make_shared<SampleWaver>(std::move(w), std::move(options));
}

using selka::wave::testutil::words;

// Keeps the bytes unchanged in a string, the form that readFile and writeFile use.
std::string ascii(const Bytes& b) { return std::string(b.begin(), b.end()); }

// 6.08e9 × 32/6.08e9 gives 32 samples per address; the first layout test shows base address 16 for
// it.
SramOptions v5() { return {.samplerate = 6.08e9, .clock = 32 / 6.08e9}; }

}  // namespace

// ---------------------------------------------------------------- layout

TEST(SramLayout, ConstructorDerivesBaseAddressFromRateAndClock) {
    struct Case { double samplerate, clock; std::int64_t base, perAddress; };
    // Samples per address is samplerate × clock, here 8, 32 and 12. The bases fit 512 divided by
    // that and rounded up: 512/8 = 64, 512/32 = 16, and 512/12 ≈ 42.7 becomes 43.
    const Case cases[] = {{2e9, 4e-9, 64, 8}, {6.08e9, 32 / 6.08e9, 16, 32}, {2.4e9, 5e-9, 43, 12}};
    for (const auto& c : cases) {
        Sram s({.samplerate = c.samplerate, .clock = c.clock});
        EXPECT_EQ(s.BaseAddress(), c.base);
        // A new image starts filling at its base address.
        EXPECT_EQ(s.currentAddress(), c.base);
        EXPECT_EQ(s.samplesPerAddress(), c.perAddress);
        EXPECT_TRUE(s.wavelist().empty());
    }
    Sram plain;
    EXPECT_EQ(plain.BaseAddress(), Sram::DefaultBaseAddress);
    EXPECT_EQ(plain.logger(), infrastructure::LOGGER());
    // A zero rate gives zero samples per address, and construction fails with ZeroDivisionError
    // instead of building an image.
    EXPECT_THROW(Sram({.samplerate = 0.0}), ZeroDivisionError);

    // The driver form reads only the logger of its keyword set.
    LogCapture log;
    Sram fromDriver(2e9, 4e-9, {.logger = log.logger, .log_level = "DEBUG"});
    EXPECT_EQ(fromDriver.logger(), log.logger);
    // With an empty keyword set, the driver form falls back to the shared logger, as the plain
    // constructor does.
    EXPECT_EQ(Sram(2e9, 4e-9, {}).logger(), infrastructure::LOGGER());
}

TEST(SramLayout, WorkedLayoutsAtBothAddressWidths) {
    Sram s;
    // At 8 samples per address, 100 samples take 13 addresses (64..76). The blank after them holds
    // 64 − 100 mod 32 = 60 samples, which take 8 addresses (77..84).
    s.addWave(ramp(100, "A"), 1);
    // 64 samples fill 85..92 exactly. 64 mod 32 = 0, so its blank is a full 64 samples at 93..100,
    // and the next free address is 101.
    s.addWave(ramp(64, "B"), 1);
    EXPECT_EQ(s.currentAddress(), 101);
    const AddressList want{{"A", {64, 76}}, {"blank_A", {77, 84}}, {"B", {85, 92}}, {"blank_B", {93, 100}}};
    EXPECT_EQ(s.getSramAddressList(), want);
    EXPECT_EQ(s.wavelist()[1].getTicks(), 60);

    Sram wide(v5());
    // At 32 samples per address from base 16, 96 samples take 16..18 and the 64-sample blank takes
    // 19..20.
    wide.addWave(ramp(96, "W"), 1);
    const AddressList wantWide{{"W", {16, 18}}, {"blank_W", {19, 20}}};
    EXPECT_EQ(wide.getSramAddressList(), wantWide);
    EXPECT_EQ(wide.currentAddress(), 21);
}

TEST(SramLayout, BlankTopsUpToWholeBlocks) {
    struct Case { std::size_t n; std::int64_t blank_length; wave::Cycle cycle; std::int64_t blankTicks; std::int64_t end; };
    // The cases fit blank = 32 × blank_length − n mod 32, rounded up to whole addresses. For n =
    // 95: 64 − 31 = 33 samples, making 128 in all. For n = 97: 64 − 1 = 63 samples, so 13
    // addresses plus 8 end at address 84.
    const Case cases[] = {
        {64, 2, 1, 64, 79},   {95, 2, 1, 33, 80},  {97, 2, 1, 63, 84},
        {64, 1, 1, 32, 75},   {100, 2, 2, 60, 96},  // cycle 2: the blank follows n, not 2n
        {64, 0, 1, 0, 71},    {0, 2, 1, 64, 71},
    };
    for (const auto& c : cases) {
        Sram s;
        // Only blank_length changes among the blank options; cycle stretches the piece's own
        // length and not the blank's.
        s.addWave(ramp(c.n, "w"), c.cycle, {.blank_length = c.blank_length});
        ASSERT_EQ(s.wavelist().size(), 2u);
        const auto& blank = s.wavelist()[1];
        EXPECT_EQ(blank.name(), "blank_w");
        EXPECT_EQ(blank.cls(), "SampleWaver");
        EXPECT_EQ(blank.getTicks(), c.blankTicks) << c.n;
        // In every case the blank starts on the address right after its piece, even when it holds
        // no samples.
        EXPECT_EQ(blank.addressStart(), s.wavelist()[0].addressEnd() + 1);
        // currentAddress is one past the last address used.
        EXPECT_EQ(s.currentAddress() - 1, c.end) << c.n;
        // A blank of no samples ends before it starts and still has a name.
        EXPECT_EQ(s.getSramAddressList().count("blank_w"), 1u);
    }
}

TEST(SramLayout, BlankLevelIsTheLastSampleBeforeScaling) {
    const std::vector<double> samples{0.1, 0.25};
    auto scaled = std::make_shared<SampleWaver>(samples, SampleWaverOptions{.name = "s", .amplitude = 1000, .offset = 50});
    auto shifted = std::make_shared<SampleWaver>(samples, SampleWaverOptions{.name = "r", .rfsoc_flag = 1});
    struct Case { std::shared_ptr<SampleWaver> w; std::optional<double> value; std::int16_t code; };
    const Case cases[] = {
        {scaled, std::nullopt, 8191},  // 0.25 x 32767, the blank's own amplitude and offset
        {scaled, 0.5, 16383},
        {shifted, std::nullopt, 8191 >> 2},
        {ramp(0, "e"), std::nullopt, 0},
    };
    // 0.25 × 32767 = 8191.75 and 0.5 × 32767 = 16383.5 both lose their fraction. rfsoc_flag shifts
    // the code right by two, so 8191 >> 2 = 2047. An empty piece gives a blank of zero words.
    for (const auto& c : cases) {
        Sram s;
        s.addWave(c.w, 1, {.value = c.value});
        const auto codes = words(s.wavelist()[1].getContent().first);
        // A blank with no words would pass the loop below without checking anything, so it must
        // hold some.
        ASSERT_FALSE(codes.empty());
        for (auto code : codes) ASSERT_EQ(code, c.code);
    }
}

TEST(SramLayout, BlankNeedsASampleArrayWaver) {
    Sram s;
    auto sine = std::make_shared<FunctionWaver>("sine", 1e8, 2e9, 1000, 0, 0);  // 20 samples
    // The missing sample array is found only after the sine piece is placed, and that placement
    // stays.
    EXPECT_THROW(s.addWave(sine, 1), AttributeError);
    // The waver's own piece is placed; no blank follows it.
    ASSERT_EQ(s.wavelist().size(), 1u);
    // 20 samples at 8 per address take 3 addresses, 64..66.
    EXPECT_EQ(s.currentAddress(), 67);
    // Without a blank, the same waver is added cleanly at 67..69.
    s.addWave(sine, 1, {.appendBlank = false});
    EXPECT_EQ(s.currentAddress(), 70);
}

TEST(SramLayout, ResetAndRepeatedNames) {
    Sram s;
    s.addWave(ramp(64, "A"), 1, {.appendBlank = false});
    s.addWave(ramp(8, "B"), 1, {.appendBlank = false});
    s.addWave(ramp(16, "A"), 1, {.appendBlank = false});
    // A takes 64..71, B takes 72, and A again takes 73..74. The list holds one entry per name.
    const auto list = s.getSramAddressList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.begin()->first, "A");  // keeps its first place, takes the later range
    EXPECT_EQ((list.at("A")), (std::array<std::int64_t, 2>{73, 74}));

    auto markers = std::make_shared<Json>(Json{{"m", {{"sram_address", 64}, {"marker", 1}}}});
    s.set_marker_setttings(markers);
    // The settings are held by shared pointer. reset clears the pieces and the address but keeps
    // that same pointer.
    s.reset();
    EXPECT_TRUE(s.wavelist().empty());
    EXPECT_EQ(s.currentAddress(), 64);
    EXPECT_EQ(s.marker_settings(), markers);
}

// ---------------------------------------------------------------- byte image

TEST(SramImage, HexOfSampleWords) {
    Sram s;
    s.addWave(std::make_shared<SampleWaver>(std::vector<double>{0.5, -0.25, 1.0, -1.0, 0.0, 2.0, -2.0, 0.001}),
              1, {.appendBlank = false});
    // Each sample is scaled by 32767, its fraction dropped toward zero, clamped to 16 bits and
    // stored little-endian: 0.5 → 16383 = ff3f, −0.25 → −8191 = 01e0, −1.0 → −32767 = 0180, 2.0 →
    // ff7f, −2.0 → −32768 = 0080, 0.001 → 32 = 2000. Eight words fill one 16-byte packet exactly,
    // so no fill follows.
    EXPECT_EQ(toHex(s.getSramContent(16)), "ff3f01e0ff7f01800000ff7f00802000");
}

TEST(SramImage, PiecesStartAtTheirListedAddresses) {
    // Lengths that are not whole addresses: every piece still starts at its
    // own first address and its last address holds its last sample.
    for (const SramOptions& opts : {SramOptions{}, v5()}) {
        Sram s(opts);
        s.addWave(ramp(100, "A"), 1);
        // B has a negative amplitude and 1.5 cycles, C has no blank, and D carries a marker array
        // and rfsoc_flag. The pieces therefore vary in both length and content.
        s.addWave(ramp(37, "B", {.amplitude = -20000}), 1.5);
        s.addWave(ramp(5, "C"), 1, {.appendBlank = false});
        s.addWave(ramp(64, "D", {.marker = std::vector<double>{1, 0, 1}, .rfsoc_flag = 1}), 1.25);
        const Bytes image = s.getSramContent();
        const auto all = words(image);
        const std::int64_t per = s.samplesPerAddress();
        // The image must cover every address used, whatever the packet fill adds after that.
        ASSERT_GE(all.size(), static_cast<std::size_t>((s.currentAddress() - s.BaseAddress()) * per));
        for (const auto& piece : s.wavelist()) {
            const auto own = words(piece.getContent().first);
            // A piece's own words start (addressStart − BaseAddress) × samples-per-address words
            // into the image.
            const auto at = static_cast<std::size_t>((piece.addressStart() - s.BaseAddress()) * per);
            const auto end = static_cast<std::size_t>((piece.addressEnd() + 1 - s.BaseAddress()) * per);
            for (std::size_t i = 0; i < own.size(); ++i) ASSERT_EQ(all[at + i], own[i]) << piece.name();
            // The rest of a piece's last address repeats its last word rather than holding zeros.
            for (std::size_t i = at + own.size(); i < end; ++i) ASSERT_EQ(all[i], own.back()) << piece.name();
        }
        // Past the last used address only packet fill remains, and all of it is zero.
        for (auto i = static_cast<std::size_t>((s.currentAddress() - s.BaseAddress()) * per); i < all.size(); ++i) {
            ASSERT_EQ(all[i], 0);
        }
    }
}

TEST(SramImage, WholeAddressPiecesAreJoinedAsTheyAre) {
    Sram s;
    s.addWave(ramp(64, "A"), 1);
    s.addWave(ramp(96, "B"), 1);
    s.addWave(ramp(8, "C"), 3, {.appendBlank = false});
    Bytes joined;
    for (const auto& piece : s.wavelist()) append(joined, piece.getContent().first);
    // 64, a 64-sample blank, 96, another 64-sample blank and 3 × 8 make 312 words. All are whole
    // addresses of 8, so joining the pieces' contents needs no padding.
    ASSERT_EQ(joined.size() % 16, 0u);
    // 312 words are 624 bytes, and the default packet size fills them up to 1024.
    joined.resize(1024, 0);
    EXPECT_EQ(s.getSramContent(), joined);
}

TEST(SramImage, FillToWholePacketsAndItsWarning) {
    struct Case { std::size_t samples; std::int64_t pkt; std::size_t size; const char* log; };
    // The fill is pkt − size mod pkt, with the remainder taking the packet's sign. 496 samples are
    // 992 bytes, so 32 bytes bring them to 1024 with either packet size. 1024 bytes against −512
    // leave remainder 0, so there is no fill and no warning.
    const Case cases[] = {
        {1024, 1024, 2048, ""},
        {496, 1024, 1024, "warning|Sram文件大小不是1024的倍数, 填充32个字节的'\\x00'\n"},
        {496, 512, 1024, "warning|Sram文件大小不是512的倍数, 填充32个字节的'\\x00'\n"},
        {512, -512, 1024, ""},
        {0, 1024, 0, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Sram s({.logger = log.logger});
        // An image with no pieces stays at zero bytes and gets no fill.
        if (c.samples > 0) s.addWave(ramp(c.samples, "w"), 1, {.appendBlank = false});
        const Bytes image = s.getSramContent(c.pkt);
        EXPECT_EQ(image.size(), c.size) << c.samples << "/" << c.pkt;
        EXPECT_EQ(log.take(), c.log);
        // Everything after the 2 bytes per sample is fill, and all of it is zero.
        EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(2 * c.samples), image.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
    LogCapture log;
    Sram s({.logger = log.logger});
    s.addWave(ramp(496, "w"), 1, {.appendBlank = false});
    // A zero packet size fails on the remainder.
    EXPECT_THROW(s.getSramContent(0), ZeroDivisionError);
    // With −1024, 992 mod −1024 = −32, so the fill comes to −1024 + 32 = −992 bytes. That negative
    // count is refused with ValueError.
    EXPECT_THROW(s.getSramContent(-1024), ValueError);
    EXPECT_NE(log.take().find("填充-992个字节"), std::string::npos);  // logged before it fails
}

// ---------------------------------------------------------------- markers

TEST(SramMarkers, RewriteBitZeroOfEveryWordOfTheAddress) {
    Sram s;
    struct Case { const char* before; Json marker; const char* after; };
    // At the default 8 words per address, address 64 covers the first 16 bytes and each word there
    // has its low bit rewritten. The trailing word belongs to address 65, which has no setting, so
    // it stays as it was.
    const Case cases[] = {
        {"feff", 1, "ffff"}, {"ffff", 0, "feff"}, {"3512", 0, "3412"}, {"3412", 0, "3412"},
        {"3412", true, "3512"}, {"3512", 2, "3412"}, {"3512", -1, "3412"}, {"3512", "x", "3412"},
        {"3512", 0.5, "3412"},
        {"3412", 1.0, "3412"},  // a float cannot be or-ed into the words: the setting is passed over
    };
    // In these cases only 1 and true set bit zero; 0, 2, −1, a text and 0.5 all clear it.
    for (const auto& c : cases) {
        std::string hex;
        for (int i = 0; i < 8; ++i) hex += c.before;
        s.set_marker_setttings(std::make_shared<Json>(Json{{"0", {{"sram_address", 64}, {"marker", c.marker}}}}));
        std::string want;
        for (int i = 0; i < 8; ++i) want += c.after;
        // Calls the marker step directly on a raw image, without pieces or packet fill.
        EXPECT_EQ(toHex(s._sram_content_combine_with_marker(fromHex(hex + "aaaa"))), want + "aaaa") << c.marker.dump();
    }
}

TEST(SramMarkers, SettingsThatCannotApplyArePassedOver) {
    Sram s;
    s.addWave(ramp(24, "w", {.amplitude = 0}), 1, {.appendBlank = false});  // 3 addresses of zero words
    auto settings = std::make_shared<Json>(Json::object());
    auto& m = *settings;
    m["no-marker"] = {{"sram_address", 64}};
    m["below"] = {{"sram_address", 63}, {"marker", 1}};
    m["no-address"] = {{"marker", 1}};
    m["float-address"] = {{"sram_address", 65.0}, {"marker", 1}};
    m["not-a-record"] = 5;
    m["second"] = {{"sram_address", 65}, {"marker", 1}};
    m["in-fill"] = {{"sram_address", 127}, {"marker", 1}};  // last address of the packet
    m["past-end"] = {{"sram_address", 128}, {"marker", 1}};
    m["third-on"] = {{"sram_address", 66}, {"marker", 1}};
    m["third-off"] = {{"sram_address", 66}, {"marker", 0}};
    // Of all these settings, only those for addresses 65 and 127 leave a mark. 127 lies in the
    // zero fill, so markers are applied after the image is filled out to its packet.
    s.set_marker_setttings(settings);
    const auto w = words(s.getSramContent());
    // 24 samples fill 48 bytes, which are filled to 1024 bytes: 512 words covering addresses
    // 64..127.
    ASSERT_EQ(w.size(), 512u);
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Address 65 is words 8..15, and address 127 is words 504..511.
        const bool marked = (i >= 8 && i < 16) || i >= 504;
        ASSERT_EQ(w[i], marked ? 1 : 0) << i;
    }

    // Settings are held by reference: a later change shows in the next image.
    m["first"] = {{"sram_address", 64}, {"marker", 1}};
    // Address 64 covers word 0.
    EXPECT_EQ(words(s.getSramContent())[0], 1);
}

TEST(SramMarkers, RangeCutAtTheEndOfTheImage) {
    Sram s;
    s.set_marker_setttings(std::make_shared<Json>(Json{{"k", {{"sram_address", 65}, {"marker", 1}}}}));
    // 24 bytes: address 65 covers bytes 16..31, of which 16..23 exist.
    EXPECT_EQ(toHex(s._sram_content_combine_with_marker(Bytes(24, 0))),
              std::string(32, '0') + "0100010001000100");
    // Only address 64 fits in 16 bytes, so the setting for 65 changes nothing.
    EXPECT_EQ(s._sram_content_combine_with_marker(Bytes(16, 0)), Bytes(16, 0));
    EXPECT_EQ(s._sram_content_combine_with_marker(Bytes(21, 0)), Bytes(21, 0));  // odd: no whole words
}

TEST(SramMarkers, AddressSpansTheImagesOwnSamplesPerAddress) {
    Sram s(v5());
    s.addWave(ramp(128, "w", {.amplitude = 0}), 1, {.appendBlank = false});
    s.set_marker_setttings(std::make_shared<Json>(Json{{"k", {{"sram_address", 17}, {"marker", 1}}}}));
    const auto w = words(s.getSramContent());
    // With 32 words per address from base 16, address 17 covers words 32..63.
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], (i >= 32 && i < 64) ? 1 : 0) << i;
}

TEST(SramMarkers, EmptyImageAndSettingsThatAreNotAMapping) {
    Sram s;
    s.set_marker_setttings(std::make_shared<Json>(Json{{"k", {{"sram_address", 64}, {"marker", 1}}}}));
    // An empty image stays empty even with a marker setting for address 64.
    EXPECT_TRUE(s.getSramContent().empty());
    s.addWave(ramp(8, "w"), 1);
    // A non-empty array of settings fails with AttributeError and a null fails with TypeError. An
    // empty array is accepted and marks nothing.
    s.set_marker_setttings(std::make_shared<Json>(Json::array({1})));
    EXPECT_THROW(s.getSramContent(), AttributeError);
    s.set_marker_setttings(std::make_shared<Json>(nullptr));
    EXPECT_THROW(s.getSramContent(), TypeError);
    s.set_marker_setttings(std::make_shared<Json>(Json::array()));
    // 8 samples plus a 64-sample blank make 144 bytes, filled to 1024.
    EXPECT_EQ(s.getSramContent().size(), 1024u);
}

// ---------------------------------------------------------------- description pair

namespace {

// Independent reading of a written pair by the host's own JSON reader:
// the text must be exactly what its writer makes of the same object, and
// ASCII only. Prints datafile, md5, the data file's MD5 and the records' heads.
const char* kPyCheck = R"(import json, sys, hashlib
t = open(sys.argv[1], encoding='ascii', newline='').read()
d = json.loads(t)
assert json.dumps(d, indent=4) == t, 'layout'
assert list(d) == ['datafile', 'md5', 'waves'], list(d)
print(d['datafile'])
print(d['md5'])
print(hashlib.md5(open(sys.argv[2], 'rb').read()).hexdigest())
print(json.dumps([[w['class'], w['name'], w['addressStart'], w['addressEnd'], w['cycle']] for w in d['waves']], ensure_ascii=False))
)";

// std::getline splits on newlines, and a trailing newline does not produce an empty last line.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Writes a description with the data file's real MD5 unless one is given.
void writePair(const TempDir& dir, const std::string& desc, Json description, const Bytes& data,
               const std::string& dataName = "prog.sram") {
    writeFile(dir / dataName, ascii(data));
    // The digest is taken from the same bytes that were written, so a description given without
    // md5 still matches its data file.
    if (!description.contains("md5")) description["md5"] = md5hex(data);
    writeFile(dir / desc, description.dump(4));
}

}  // namespace

TEST(SramDescription, RoundTripThroughThePair) {
    TempDir dir;
    writeFile(dir / "levels.txt", "0.5 -0.5\n0.25 # comment\n0.125\n");
    LogCapture log;
    Sram s({.logger = log.logger});
    s.addWave(std::make_shared<SampleWaver>(std::vector<double>{0.5, -0.25, 0.1, 1.0},
                                            SampleWaverOptions{.name = "波形", .amplitude = 30000.5, .offset = -3, .phase = 0.25}),
              2);
    s.addWave(std::make_shared<FunctionWaver>("sine", 1e8, 2e9, 1000, 25, 1.5), 1, {.appendBlank = false});
    s.addWave(std::make_shared<NumpyTxtWaver>("txt", "levels.txt", dir.path()), 1.5, {.appendBlank = false});
    // 4 samples × 2 cycles fill address 64, and their blank of 64 − 4 = 60 samples fills 65..72.
    // The 20 sine samples take 73..75 and the text piece takes 76. The 2 scaled samples take 77,
    // and their 62-sample blank takes 78..85.
    s.addWave(std::make_shared<ScaledWaver>(std::vector<double>{0.0, 1.0}, SampleWaverOptions{.name = "scaled"}), 1);

    const auto desc = dir / "prog.json";
    // Writing prog.json names the data file beside it prog.sram.
    s.writeSram(desc);
    const Bytes image = s.getSramContent();
    EXPECT_EQ(readFile(dir / "prog.sram"), ascii(image));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // no stray files

    const auto r = run_capture({"python3", "-c", kPyCheck, desc.string(), (dir / "prog.sram").string()});
    ASSERT_EQ(r.returncode, 0) << r.output;
    const auto out = lines(r.output);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "prog.sram");
    EXPECT_EQ(out[1], md5sum(dir / "prog.sram"));
    // The digest recorded in the description matches the one the script computes from the data
    // file.
    EXPECT_EQ(out[2], out[1]);
    EXPECT_EQ(out[3],
              R"([["SampleWaver", "波形", 64, 64, 2], ["SampleWaver", "blank_波形", 65, 72, 1], )"
              R"(["FunctionWaver", "sine", 73, 75, 1], ["NumpyTxtWaver", "txt", 76, 76, 1.5], )"
              R"(["ScaledWaver", "scaled", 77, 77, 1], ["SampleWaver", "blank_scaled", 78, 85, 1]])");
    const auto coreutils = run_capture({"md5sum", (dir / "prog.sram").string()});
    EXPECT_EQ(coreutils.output.substr(0, 32), out[1]);
    const std::string text = readFile(desc);
    // Sample values appear one per line, at the record's indent depth.
    EXPECT_NE(text.find("\"data\": [\n                0.5,\n                -0.25,\n"), std::string::npos);
    // A sample record's keys come in the order amplitude, phase, offset.
    EXPECT_NE(text.find("\"amplitude\": 30000.5,\n            \"phase\": 0.25,\n            \"offset\": -3,"),
              std::string::npos);
    EXPECT_NE(text.find("\"phase\": 25,"), std::string::npos);  // the function waver's phasePercentage

    Sram back({.logger = log.logger});
    // The reader drops pieces already in the image: six come back and none of the old two remain.
    back.addWave(ramp(8, "old"), 1);
    log.take();
    EXPECT_EQ(back.parseSram(desc), dir / "prog.sram");
    EXPECT_EQ(log.take(), "info|Parse wavers complited, total 6 wavers parsed\n");
    EXPECT_EQ(back.getSramAddressList(), s.getSramAddressList());
    EXPECT_EQ(back.getSramContent(), image);
    // Parsed pieces keep their recorded addresses and leave currentAddress at the base, so a later
    // addWave starts over from there.
    EXPECT_EQ(back.currentAddress(), back.BaseAddress());
    ASSERT_EQ(back.wavelist().size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(back.wavelist()[i].cls(), s.wavelist()[i].cls());
        EXPECT_EQ(back.wavelist()[i].getInfo(), s.wavelist()[i].getInfo());
    }
    // The recorded class name rebuilds the derived type, not just its SampleWaver parent.
    EXPECT_NE(dynamic_cast<const ScaledWaver*>(back.wavelist()[4].waver().get()), nullptr);
}

TEST(SramDescription, EmptyImageAndDataFileNames) {
    TempDir dir;
    Sram s;
    s.writeSram(dir / "prog.old.json");
    // An image with no pieces writes an empty data file, and the md5 recorded is the digest of
    // zero bytes.
    EXPECT_EQ(readFile(dir / "prog.old.sram"), "");
    EXPECT_EQ(readFile(dir / "prog.old.json"),
              "{\n    \"datafile\": \"prog.old.sram\",\n    \"md5\": \"d41d8cd98f00b204e9800998ecf8427e\",\n"
              "    \"waves\": []\n}");
    LogCapture log;
    Sram empty({.logger = log.logger});
    EXPECT_EQ(empty.parseSram(dir / "prog.old.json"), dir / "prog.old.sram");
    EXPECT_TRUE(empty.wavelist().empty());
    EXPECT_EQ(log.take(), "info|Parse wavers complited, total 0 wavers parsed\n");

    // Two suffixes: only the last counts, on both sides.
    s.addWave(ramp(8, "w"), 1);
    s.writeSram(dir / "wave.sram.json");
    Sram back;
    EXPECT_EQ(back.parseSram(dir / "wave.sram.json"), dir / "wave.sram.sram");
    EXPECT_EQ(back.wavelist().size(), 2u);
}

// Non-finite values are written as the bare constants NaN, Infinity and
// -Infinity; the reader takes them back, and leaves the same words inside
// texts alone.
TEST(SramDescription, NonFiniteValuesReadBack) {
    TempDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    Sram s;
    // The name mixes a quote, a backslash and the constant words. It must be escaped as text and
    // read back as text, never as constants.
    s.addWave(std::make_shared<SampleWaver>(std::vector<double>{0.5, inf, -inf},
                                            SampleWaverOptions{.name = "say \"NaN\" \\ Infinity",
                                                               .phase = std::nan("")}),
              1);
    s.addWave(std::make_shared<SampleWaver>(std::vector<double>{0.25}, SampleWaverOptions{.name = "-Infinity", .offset = -inf}),
              1, {.appendBlank = false});
    s.writeSram(dir / "nf.json");
    const std::string text = readFile(dir / "nf.json");
    // Bare NaN, Infinity and -Infinity appear as values, with one array value per line.
    for (const char* word : {"\"phase\": NaN,", "\n                Infinity,", "\n                -Infinity\n",
                             "\"offset\": -Infinity,"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }

    Sram back;
    back.parseSram(dir / "nf.json");
    ASSERT_EQ(back.wavelist().size(), s.wavelist().size());
    for (std::size_t i = 0; i < s.wavelist().size(); ++i) {
        // The infos are compared as dumped text, since a NaN field would not compare equal to
        // itself.
        EXPECT_EQ(pyJsonDumps(back.wavelist()[i].getInfo()), pyJsonDumps(s.wavelist()[i].getInfo()));
    }
    EXPECT_EQ(back.wavelist()[0].name(), "say \"NaN\" \\ Infinity");
    EXPECT_EQ(back.getSramContent(), s.getSramContent());

    // A bare constant is a value, never a key, and nothing else bare is taken.
    for (const char* bad : {"{NaN: 1}", "{\"datafile\": nan}", "[-NaN]", "[Infinityx]"}) {
        writeFile(dir / "bad.json", bad);
        EXPECT_THROW(back.parseSram(dir / "bad.json"), ValueError) << bad;
    }
}

// Hostile descriptions give the reader's ValueError, never a crash; a text
// that looks like a non-finite constant stays a text.
TEST(SramDescription, HostileDescriptionsAreRefused) {
    TempDir dir;
    // 10000 open brackets, far past the reader's nesting limit.
    const std::string deep(10000, '[');
    const std::string deepClosed = deep + std::string(10000, ']');
    const Bytes data(1024, 0);
    const std::string head = "{\"datafile\": \"prog.sram\", \"md5\": \"" + md5hex(data) + "\", \"waves\": ";
    writeFile(dir / "prog.sram", ascii(data));
    struct Case { std::string text; std::string inMessage; };
    const Case cases[] = {
        {deepClosed, "Nesting deeper than"},
        {deep + "NaN" + std::string(10000, ']'), "Nesting deeper than"},
        {deep + "Infinity", "Nesting deeper than"},
        {head + deepClosed + "}", "Nesting deeper than"},
        {head + "[{\"addressStart\": 64, \"cycle\": " + deepClosed + "}]}", "Nesting deeper than"},
        {head + "[1" + std::string(400, '0') + "]}", "Integer too large for a double"},
    };
    // Each case must end in ValueError with the given words in its message. The depth may be
    // reached in a bare array, inside waves, or inside one field of a record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        writeFile(dir / "bad.json", c.text);
        Sram s;
        const std::string message = errorOf<ValueError>([&] { s.parseSram(dir / "bad.json"); });
        EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
    }
    // a float past the double range is an infinity, as the host reads it: here
    // a digest of the wrong type
    writeFile(dir / "bad.json", "{\"datafile\": \"prog.sram\", \"md5\": 1e999999, \"waves\": []}");
    // An infinite md5 fails the digest check, which is reported as FileNotFoundError like the
    // other digest mismatches.
    EXPECT_THROW(Sram().parseSram(dir / "bad.json"), FileNotFoundError);

    Sram s;
    // A name that starts with a NUL byte followed by a constant word must come back as the same
    // text.
    const std::string marker("\0selka-nonfinite:NaN", 20);
    s.addWave(std::make_shared<SampleWaver>(std::vector<double>{0.5}, SampleWaverOptions{.name = marker}), 1);
    s.writeSram(dir / "marker.json");
    Sram back;
    back.parseSram(dir / "marker.json");
    EXPECT_EQ(back.wavelist()[0].name(), marker);
}

TEST(SramDescription, WriteReplacesBothFilesOrNeither) {
    TempDir dir;
    const auto desc = dir / "prog.json";
    Sram first;
    first.addWave(ramp(100, "first"), 1);
    // This first pair is what must survive each failed write below.
    first.writeSram(desc);
    const std::string oldText = readFile(desc), oldData = readFile(dir / "prog.sram");

    // A waver of no recordable kind: nothing is written.
    Sram odd;
    odd.addWave(std::make_shared<OddWaver>(), 1, {.appendBlank = false});
    try {
        odd.writeSram(desc);
        FAIL() << "no record for this kind";
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(std::string(e.what()), "无法解析的实例类型,OddWaver");
    }
    // A description name the readers would refuse, or one that names its own data file.
    for (const char* bad : {"prog.sram", "prog", "prog.JSON", ".json"}) {
        // std::filesystem gives ".json" no extension, and prog.JSON differs in case. prog.sram
        // would also name its own data file.
        EXPECT_THROW(first.writeSram(dir / bad), ValueError) << bad;
    }
    // A missing folder fails before either file is touched.
    EXPECT_THROW(first.writeSram(dir / "missing" / "prog.json"), FileNotFoundError);
    EXPECT_EQ(readFile(desc), oldText);
    EXPECT_EQ(readFile(dir / "prog.sram"), oldData);
    // Only prog.json and prog.sram remain, with no leftover scratch files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    Sram second;
    second.addWave(ramp(64, "second"), 1);
    // A good write replaces both files together.
    second.writeSram(desc);
    Sram back;
    back.parseSram(desc);
    EXPECT_EQ(back.wavelist()[0].name(), "second");
    EXPECT_EQ(readFile(dir / "prog.sram"), ascii(second.getSramContent()));

    // A folder where the description would go: the data file beside it is
    // not replaced either.
    std::filesystem::create_directories(dir / "sub" / "prog.json");
    writeFile(dir / "sub" / "prog.sram", "old");
    // The description cannot be written over a folder, so the data file beside it keeps its old
    // content.
    EXPECT_THROW(second.writeSram(dir / "sub" / "prog.json"), Error);
    EXPECT_EQ(readFile(dir / "sub" / "prog.sram"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 2);
}

// A file waveform's data file is recorded so that the pair reads back from any
// current folder: by the path from the description's folder for a file inside
// it, by the real absolute path of any other file.
TEST(SramDescription, FileWaveformsFromAnyFolderReadBack) {
    namespace fs = std::filesystem;
    using selka::testing::WorkingDirectory;
    TempDir dir;
    dir.write("out/flat.txt", "0.125\n");
    dir.write("out/waves/pulse.txt", "0.5 -0.5 0.25\n");
    dir.write("data/ramp.txt", "0.1 0.2 0.3 0.4\n");
    fs::create_directory_symlink(dir / "data", dir / "out" / "linked");  // leads out of the folder
    fs::create_directory_symlink(dir / "out", dir / "outlink");          // the folder under another name
    // The absolute form recorded for files outside out, with links resolved.
    const std::string ramp = fs::canonical(dir / "data/ramp.txt").string();

    struct Case { const char* given; std::string recorded; };
    // outlink reaches out through a link and resolves back inside it, so it is recorded relative
    // to out. linked leads outside, so it gets ramp.txt's canonical path.
    const Case cases[] = {
        {"out/flat.txt", "flat.txt"},
        {"out/waves/pulse.txt", "waves/pulse.txt"},
        {"outlink/waves/../waves/pulse.txt", "waves/pulse.txt"},
        {"data/ramp.txt", ramp},
        {"out/../data/ramp.txt", ramp},
        {"out/linked/ramp.txt", ramp},
    };
    LogCapture log;
    Sram s({.logger = log.logger});
    {
        // Relative names are taken from the current folder of the moment the
        // wavers are made, not of the moment the pair is written.
        WorkingDirectory cwd(dir.path());
        for (const Case& c : cases) {
            // Each waver takes its given relative name as both its name and its file.
            s.addWave(std::make_shared<NumpyTxtWaver>(c.given, c.given), 1, {.appendBlank = false});
        }
        s.addWave(std::make_shared<NumpyTxtWaver>("absolute", (dir / "data/ramp.txt").string()), 1,
                  {.appendBlank = false});
    }
    {
        WorkingDirectory cwd(dir / "data");
        // Written from data by a relative path, so the description lands in out and the files
        // inside out are recorded against out.
        s.writeSram("../out/prog.json");
    }
    const std::string text = readFile(dir / "out/prog.json");
    const Json written = Json::parse(text);
    ASSERT_EQ(written["waves"].size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(written["waves"][i]["datafile"], cases[i].recorded) << cases[i].given;
    }
    // An absolute path to a file outside out is also recorded as its canonical path.
    EXPECT_EQ(written["waves"][std::size(cases)]["datafile"], ramp);
    // The table keeps the names as the wavers were given them.
    EXPECT_EQ(s.getSramTable()[1].back(), "out/waves/pulse.txt");
    {
        // The same description written from inside its folder, by a bare name.
        WorkingDirectory cwd(dir / "out");
        s.writeSram("prog.json");
    }
    // The recorded text does not depend on the working folder at the time of writing.
    EXPECT_EQ(readFile(dir / "out/prog.json"), text);

    const Bytes image = s.getSramContent();
    // Each read-back must rebuild the same image and address list.
    auto readBack = [&](const fs::path& desc) {
        Sram back({.logger = log.logger});
        back.parseSram(desc);
        EXPECT_EQ(back.getSramContent(), image);
        EXPECT_EQ(back.getSramAddressList(), s.getSramAddressList());
        return back;
    };
    {
        // From the root folder, relative data files are found through the description's own
        // folder.
        WorkingDirectory cwd("/");
        const Sram back = readBack(dir / "out/prog.json");
        // A piece read back shows the data file as its description records it.
        EXPECT_EQ(back.getSramTable()[1].back(), "waves/pulse.txt");
    }
    // The folder moved as a whole still reads the files inside it.
    fs::rename(dir / "out", dir / "moved");
    // Relative records follow the moved folder, and the outside file keeps its absolute path.
    readBack(dir / "moved/prog.json");

    fs::remove(dir / "moved/waves/pulse.txt");
    const std::string missing =
        errorOf<FileNotFoundError>([&] { Sram({.logger = log.logger}).parseSram(dir / "moved/prog.json"); });
    // The error names the full path at which the missing file was looked for.
    EXPECT_NE(missing.find((dir / "moved" / "waves/pulse.txt").string()), std::string::npos) << missing;
}

// ---------------------------------------------------------------- reader

TEST(SramReader, SuffixIsCheckedFirstAndTheImageIsResetAnyway) {
    // An upper-case .JSON, no suffix, a bare .json and a .sram name are all refused by the suffix
    // check. None of these files exist, yet ValueError comes rather than FileNotFoundError.
    for (const char* name : {"dir/prog.JSON", "dir/prog", "dir/.json", "prog.sram"}) {
        Sram s;
        s.addWave(ramp(8, "w"), 1);
        try {
            s.parseSram(name);
            FAIL() << name;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("sram配置文件") + name + "不是json格式文件");
        }
        // The image is already emptied by the time the name is refused.
        EXPECT_TRUE(s.wavelist().empty());
        EXPECT_EQ(s.currentAddress(), s.BaseAddress());
    }
}

TEST(SramReader, BrokenDescriptions) {
    TempDir dir;
    const Bytes data(1024, 0);
    // A good description over an all-zero 1024-byte data file; each case breaks one part of it.
    const Json good = {{"datafile", "prog.sram"}, {"md5", md5hex(data)}, {"waves", Json::array()}};
    struct Case { const char* what; std::function<void(Json&)> edit; std::string message; };
    const std::string mismatch = "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配";
    // A missing top-level key comes as FileNotFoundError whose text names the key, and a wrong
    // digest as FileNotFoundError with the mismatch text. The digest is compared as text, so
    // upper-case hex fails, and a bad md5 shows before the missing waves does. A data file given
    // with any path is a ValueError.
    const Case cases[] = {
        {"no datafile", [](Json& d) { d.erase("datafile"); }, "('sram配置文件损坏', KeyError('datafile'))"},
        {"no md5", [](Json& d) { d.erase("md5"); }, "('sram配置文件损坏', KeyError('md5'))"},
        {"no waves", [](Json& d) { d.erase("waves"); }, "('sram配置文件损坏', KeyError('waves'))"},
        {"upper-case md5", [](Json& d) { d["md5"] = "0F343B0931126A20F133D67C2B018A3B"; }, mismatch},
        {"md5 not text", [](Json& d) { d["md5"] = 5; }, mismatch},
        {"bad md5 and no waves", [](Json& d) { d["md5"] = "x"; d.erase("waves"); }, mismatch},
        // The data file lies beside its description, nowhere else.
        {"absolute datafile", [&](Json& d) { d["datafile"] = (dir / "prog.sram").string(); }, ""},
        {"datafile above", [](Json& d) { d["datafile"] = "../prog.sram"; }, ""},
        {"datafile in a folder", [](Json& d) { d["datafile"] = "sub/prog.sram"; }, ""},
    };
    writeFile(dir / "prog.sram", ascii(data));
    for (const auto& c : cases) {
        Json d = good;
        c.edit(d);
        writeFile(dir / "prog.json", d.dump(4));
        Sram s;
        try {
            s.parseSram(dir / "prog.json");
            FAIL() << c.what;
        } catch (const FileNotFoundError& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        } catch (const ValueError& e) {
            // A ValueError is right only for the datafile path cases, never for a digest mismatch.
            EXPECT_NE(c.message, mismatch) << c.what;
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message) << c.what;
            }
        }
    }
    Sram s;
    EXPECT_THROW(s.parseSram(dir / "absent.json"), FileNotFoundError);
    writeFile(dir / "bad.json", "{\"datafile\": ");
    EXPECT_THROW(s.parseSram(dir / "bad.json"), ValueError);
    // The description is well formed but its data file does not exist.
    writeFile(dir / "nodata.json", Json{{"datafile", "nodata.sram"}, {"md5", ""}, {"waves", Json::array()}}.dump());
    EXPECT_THROW(s.parseSram(dir / "nodata.json"), FileNotFoundError);
}

TEST(SramReader, RecordsAreRebuiltOrSkipped) {
    TempDir dir;
    // addressEnd 999 is not used on reading; the end comes from the piece's own length.
    auto rec = [](const char* cls, const char* name, std::int64_t start) {
        return Json{{"class", cls}, {"name", name}, {"addressStart", start}, {"addressEnd", 999}, {"cycle", 1},
                    {"amplitude", 32767}, {"phase", 0}, {"offset", 0}, {"data", Json::array({0.5, 0.5})}};
    };
    // NoSuchWaver is skipped with a warning. Scaled comes back with class ScaledWaver, as checked
    // below.
    Json waves = Json::array({rec("SampleWaver", "a", 100), rec("NoSuchWaver", "lost", 64), rec("Scaled", "b", 70)});
    // No md5 is given, so writePair records the real digest of the data.
    writePair(dir, "prog.json", {{"datafile", "prog.sram"}, {"waves", waves}}, Bytes(1024, 0));
    LogCapture log;
    Sram s({.logger = log.logger});
    EXPECT_EQ(s.parseSram(dir / "prog.json"), dir / "prog.sram");
    EXPECT_EQ(log.take(),
              "warning|Could not find the waver class for lost pass this fragment\n"
              "info|Parse wavers complited, total 2 wavers parsed\n");
    ASSERT_EQ(s.wavelist().size(), 2u);
    // Placed where the records say, in record order; the end is the piece's own.
    EXPECT_EQ(s.wavelist()[0].addressStart(), 100);
    // 2 samples fit in one address, so the piece spans 100..100.
    EXPECT_EQ(s.wavelist()[0].addressEnd(), 100);
    EXPECT_EQ(s.wavelist()[1].cls(), "ScaledWaver");
    EXPECT_EQ(s.wavelist()[1].addressStart(), 70);
    // A later addWave starts again at BaseAddress.
    s.addWave(ramp(8, "c"), 1, {.appendBlank = false});
    EXPECT_EQ(s.wavelist()[2].addressStart(), 64);

    // A record without "cycle": its key error passes through, earlier pieces stay.
    waves.push_back(rec("SampleWaver", "d", 80));
    waves.back().erase("cycle");
    writePair(dir, "prog.json", {{"datafile", "prog.sram"}, {"waves", waves}}, Bytes(1024, 0));
    try {
        s.parseSram(dir / "prog.json");
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "'cycle'");
    }
    // Two pieces, not three: the reset drops c, then a and b are rebuilt before d fails.
    EXPECT_EQ(s.wavelist().size(), 2u);

    // A class of none of the three kinds.
    writePair(dir, "prog.json", {{"datafile", "prog.sram"}, {"waves", Json::array({rec("OddWaver", "o", 64)})}},
              Bytes(1024, 0));
    try {
        s.parseSram(dir / "prog.json");
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(std::string(e.what()), "无法解析的实例类型, OddWaver");
    }
}

TEST(SramReader, PiecesTakeTheReadingImagesAddressWidth) {
    TempDir dir;
    Sram wide(v5());
    wide.addWave(ramp(96, "W"), 1);
    wide.addWave(ramp(40, "X"), 1);
    wide.writeSram(dir / "wide.json");
    // The reader's own 32 samples per address must rebuild the same addresses and image.
    Sram back(v5());
    back.parseSram(dir / "wide.json");
    EXPECT_EQ(back.getSramAddressList(), wide.getSramAddressList());
    EXPECT_EQ(back.getSramContent(), wide.getSramContent());
}

// ---------------------------------------------------------------- content table

TEST(SramTable, RowsFollowTheWaversKind) {
    TempDir dir;
    writeFile(dir / "levels.txt", "0.5 0.25");
    Sram s;
    EXPECT_TRUE(s.getSramTable().empty());
    s.addWave(std::make_shared<SampleWaver>(std::vector<double>{0.5, -0.25}, SampleWaverOptions{.name = "a"}), 1);
    s.addWave(std::make_shared<FunctionWaver>("sine", 1e8, 2e9, 1000, 25, 0), 1, {.appendBlank = false});
    s.addWave(std::make_shared<NumpyTxtWaver>("txt", "levels.txt", dir.path()), 1, {.appendBlank = false});
    s.addWave(std::make_shared<ScaledWaver>(std::vector<double>{1.0}, SampleWaverOptions{.name = "sc"}), 1,
              {.appendBlank = false});
    s.addWave(std::make_shared<ListedWaver>("lst", "levels.txt", dir.path()), 1, {.appendBlank = false});
    const auto table = s.getSramTable();
    // Five wavers plus the blank after a give six rows, numbered from 1.
    ASSERT_EQ(table.size(), 6u);
    struct Want { std::int64_t number; const char* name; const char* cls; std::size_t cells; Json last; };
    // Sample rows end in their data, the function row has 11 cells ending in 0, and file rows end
    // in the file name. blank_a holds 62 copies of −0.25: 64 − 2 samples at a's last value.
    const Want want[] = {
        {1, "a", "SampleWaver", 7, Json::array({0.5, -0.25})},
        {2, "blank_a", "SampleWaver", 7, Json(std::vector<double>(62, -0.25))},
        {3, "sine", "FunctionWaver", 11, 0},
        {4, "txt", "NumpyTxtWaver", 7, "levels.txt"},
        {5, "sc", "ScaledWaver", 7, Json::array({1.0})},
        {6, "lst", "ListedWaver", 7, "levels.txt"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& row = table[i];
        ASSERT_EQ(row.size(), want[i].cells) << want[i].name;
        EXPECT_EQ(row[0], want[i].number);
        EXPECT_EQ(row[1], want[i].name);
        EXPECT_EQ(row[5], want[i].cls);
        EXPECT_EQ(row.back(), want[i].last) << want[i].name;
        const Json info = s.wavelist()[i].getInfo();
        EXPECT_EQ(row[2], info["addressStart"]);
        EXPECT_EQ(row[3], info["addressEnd"]);
        EXPECT_EQ(row[4], info["cycle"]);
    }
    // Cell 6 of the function row is 1e8, the first number given to the FunctionWaver.
    EXPECT_EQ(table[2][6], 1e8);
    // Building the table again gives the same rows.
    EXPECT_EQ(s.getSramTable(), table);
}

TEST(SramTable, PrintsTheFirstSixColumns) {
    std::ostringstream empty;
    Sram s;
    s.printSramTable(empty);
    // With no pieces only the header row is printed, followed by a newline.
    EXPECT_EQ(empty.str(),
              TextTable({"序号", "波形名称", "sram表中起始地址", "sram表中结束地址", "周期数目", "波形类型"}).str() + "\n");

    // 150 samples at 8 per address take 64..82. 100 mod 32 = 4 gives a 60-sample blank at 83..90.
    s.addWave(ramp(100, "A"), 1.5);
    std::ostringstream out;
    s.printSramTable(out);
    TextTable want({"序号", "波形名称", "sram表中起始地址", "sram表中结束地址", "周期数目", "波形类型"});
    // The cycle prints as 1.5, and the blank's as 1.
    want.addRow({"1", "A", "64", "82", "1.5", "SampleWaver"});
    want.addRow({"2", "blank_A", "83", "90", "1", "SampleWaver"});
    EXPECT_EQ(out.str(), want.str() + "\n");
}
