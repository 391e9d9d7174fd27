/*
 * Tests WavePiece, which places a waver's output at a start address and derives its end address
 * from the waver's ticks for the piece's cycle and a ticks-per-address count rounded from
 * samplerate times clock. The cases cover how a partly filled address is counted, half-to-even
 * rounding of ticks per clock, content and tick counts taken from the held waver, an end address
 * fixed when the piece is built, and the JSON record getInfo writes for each waver kind. EchoWaver
 * gives a kind registered under SampleWaver, and OddWaver gives one whose bases the record code
 * does not know.
 */
#include "wave/wavepiece.hpp"

#include <gtest/gtest.h>

#include "wave/filewaver.hpp"
#include "wave/functionwaver.hpp"
#include "wave/samplewaver.hpp"
#include "wave/wave_testutil.hpp"

namespace selka::wave {
namespace {

// Every sample is 0.25, so a test sets the tick count through n alone; the name defaults to "w",
// which the record and name checks read back.
std::shared_ptr<SampleWaver> samples(std::size_t n, const std::string& name = "w") {
    return std::make_shared<SampleWaver>(std::vector<double>(n, 0.25), SampleWaverOptions{.name = name});
}

// A kind derived from SampleWaver under a name of its own.
class EchoWaver : public SampleWaver {
public:
    using SampleWaver::SampleWaver;
    static const WaverClass& staticClass() {
        // With SampleWaver as parent and SampleWaver's makers, lookups and getInfo treat EchoWaver
        // as a sample kind, while cls still reports "EchoWaver".
        static const WaverClass cls("EchoWaver", SampleWaver::staticClass(),
                                    SampleWaver::makers<EchoWaver>());
        return cls;
    }
    const WaverClass& waverClass() const override { return staticClass(); }
};

// A kind none of whose bases the description knows.
class OddWaver : public Waver {
public:
    OddWaver() : Waver("odd") {}
    static const WaverClass& staticClass() {
        static const WaverClass cls("OddWaver", Waver::staticClass());
        return cls;
    }
    const WaverClass& waverClass() const override { return staticClass(); }
    // Three ticks per cycle, so cycle 2 gives 6 ticks, 6 words of 7 and 12 content bytes of 0x07.
    std::int64_t getTicks(Cycle cycle) const override { return cycle.times(std::int64_t{3}); }
    std::vector<std::int16_t> getArray(Cycle cycle = 1) const override {
        return std::vector<std::int16_t>(static_cast<std::size_t>(getTicks(cycle)), 7);
    }
    Bytes getContent(Cycle cycle = 1) const override {
        return Bytes(2 * static_cast<std::size_t>(getTicks(cycle)), 0x07);
    }
};

// Keeps the record's keys in iteration order, so a test can check field order as well as
// membership.
std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.items()) out.push_back(k);
    return out;
}

TEST(WavePieceTest, EndAddressCountsAPartlyFilledAddressAsWhole) {
    struct Case {
        std::size_t samples;
        Cycle cycle;
        std::int64_t end;
    };
    // With 8 ticks per address the end is start plus ceil(ticks / 8) minus one: 64 samples fill
    // 64..71, 65 need a ninth address (72), 0 samples end at 63, one before the start, 100 x 2 =
    // 200 ticks take 25 addresses (88), and 8 x 0.5 = 4 ticks partly fill one address (64).
    const Case cases[] = {
        {64, 1, 71}, {65, 1, 72}, {1, 1, 64}, {0, 1, 63}, {64, 2, 79}, {100, 2, 88}, {8, 0.5, 64},
    };
    for (const auto& c : cases) {
        WavePiece piece(64, samples(c.samples), c.cycle);
        EXPECT_EQ(piece.ticksPerClock(), 8);
        EXPECT_EQ(piece.addressEnd(), c.end) << c.samples << " samples x " << c.cycle.value();
        EXPECT_EQ(piece.getEndAddress(), c.end);
        EXPECT_EQ(piece.addressStart(), 64);
    }
}

TEST(WavePieceTest, SamplesPerAddressRoundHalfToEven) {
    struct Case {
        double samplerate;
        double clock;
        std::int64_t ticksPerClock;
    };
    // Products: 8e9 x 4e-9 = 32, 6.08e9 x 4e-9 = 24.32 gives 24, and the ties 2.5, 3.5 and 1.5 go
    // to the even neighbour: 2, 4 and 2.
    const Case cases[] = {
        {8e9, 4e-9, 32}, {6.08e9, 4e-9, 24}, {2.5, 1.0, 2}, {3.5, 1.0, 4}, {1.5, 1.0, 2},
    };
    for (const auto& c : cases) {
        WavePiece piece(16, samples(96), 1, c.samplerate, c.clock);
        EXPECT_EQ(piece.ticksPerClock(), c.ticksPerClock) << c.samplerate << " x " << c.clock;
    }
    // 96 ticks at 32 per address take 3 addresses, 16 to 18.
    EXPECT_EQ(WavePiece(16, samples(96), 1, 8e9, 4e-9).addressEnd(), 18);
    // A product that rounds to 0 leaves no piece.
    EXPECT_THROW(WavePiece(16, samples(96), 1, 0.4, 1.0), ZeroDivisionError);
    // 0.5 is a tie that rounds to the even 0, so it fails like 0.4 does instead of becoming 1.
    EXPECT_THROW(WavePiece(16, samples(96), 1, 0.5, 1.0), ZeroDivisionError);
}

TEST(WavePieceTest, ContentAndTicksComeFromTheWaverForThePiecesCycle) {
    auto w = samples(64);
    WavePiece piece(64, w, 1);
    // The length counts bytes: 64 samples at two bytes each give 128.
    const auto [content, length] = piece.getContent();
    EXPECT_EQ(content, w->getContent());
    EXPECT_EQ(length, 128u);

    // 64 samples x 2.5 = 160 ticks and 320 bytes; the piece scales by its own cycle, not the
    // waver's.
    WavePiece twice(64, w, 2.5);
    EXPECT_EQ(twice.getTicks(), 160);
    EXPECT_EQ(twice.getContent().second, 320u);
    EXPECT_EQ(twice.name(), "w");
    EXPECT_EQ(twice.cls(), "SampleWaver");
    // The pointer compares equal to the one passed in, so the piece shares the waver and sees
    // later changes to it.
    EXPECT_EQ(twice.waver(), w);  // held, not copied
}

TEST(WavePieceTest, EndAddressIsFixedAtConstruction) {
    auto w = samples(64);
    WavePiece piece(64, w);
    // After the wave grows to 65 samples, addressEnd keeps the 71 worked out at construction,
    // while getEndAddress recomputes 72 from the current waver and leaves addressEnd unchanged.
    w->setWave(std::vector<double>(65, 0.0));
    EXPECT_EQ(piece.addressEnd(), 71);
    EXPECT_EQ(piece.getEndAddress(), 72);
    EXPECT_EQ(piece.addressEnd(), 71);
}

TEST(WavePieceTest, SampleRecordHoldsTheWaversCurrentFields) {
    auto w = std::make_shared<SampleWaver>(std::vector<double>{0.5, -0.25},
                                           SampleWaverOptions{.name = "pulse", .phase = 0.5});
    WavePiece piece(70, w, 1);
    // The amplitude is set after the piece is built yet appears in the record, so getInfo reads
    // the waver when called; two samples fit one address, so start and end are both 70.
    w->setAmplitude(1000);
    const Json info = piece.getInfo();
    EXPECT_EQ(keys(info), (std::vector<std::string>{"class", "name", "addressStart", "addressEnd",
                                                    "cycle", "amplitude", "phase", "offset", "data"}));
    EXPECT_EQ(info.dump(),
              R"({"class":"SampleWaver","name":"pulse","addressStart":70,"addressEnd":70,"cycle":1,)"
              R"("amplitude":1000.0,"phase":0.5,"offset":0,"data":[0.5,-0.25]})");
    // A cycle built from 1.0 keeps its floating form and dumps as "1.0"; an integer 1 dumps as 1.
    EXPECT_EQ(WavePiece(70, w, 1.0).getInfo()["cycle"].dump(), "1.0");
}

TEST(WavePieceTest, RecordFieldsFollowTheWaversKind) {
    testutil::TempDir dir;
    dir.write("levels.txt", "0.5\n-0.5\n");
    struct Case {
        std::shared_ptr<Waver> waver;
        const char* json;
    };
    // After the common fields each kind adds its own: sample kinds amplitude, phase, offset and
    // data; FunctionWaver freq, samplerate, amplitude, phase and bias; NumpyTxtWaver only the data
    // file name, as given, not the resolved path.
    const Case cases[] = {
        {std::make_shared<EchoWaver>(std::vector<double>{1.0}, SampleWaverOptions{.name = "e"}),
         R"({"class":"EchoWaver","name":"e","addressStart":64,"addressEnd":64,"cycle":1,)"
         R"("amplitude":32767,"phase":0,"offset":0,"data":[1.0]})"},
        {std::make_shared<FunctionWaver>("f", 1e6, 2e9, 1000, 25, 3.5),
         R"({"class":"FunctionWaver","name":"f","addressStart":64,"addressEnd":313,"cycle":1,)"
         R"("freq":1000000.0,"samplerate":2000000000.0,"amplitude":1000,"phase":25,"bias":3.5})"},
        {std::make_shared<NumpyTxtWaver>("n", "levels.txt", dir.path()),
         R"({"class":"NumpyTxtWaver","name":"n","addressStart":64,"addressEnd":64,"cycle":1,)"
         R"("datafile":"levels.txt"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WavePiece(64, c.waver).getInfo().dump(), c.json);
    }
}

TEST(WavePieceTest, FailuresOfUnknownKindsAndMissingWavers) {
    // Addresses and content still work for OddWaver, since they come from its overrides: 6 ticks
    // fit one address, 12 bytes of content; only the record needs a known base.
    WavePiece piece(64, std::make_shared<OddWaver>(), 2);
    EXPECT_EQ(piece.addressEnd(), 64);
    EXPECT_EQ(piece.getContent().second, 12u);
    try {
        piece.getInfo();
        FAIL() << "no error";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "无法解析的实例类型,OddWaver");
    }
    // A null waver is refused when the piece is built, before any address is computed.
    EXPECT_THROW(WavePiece(64, nullptr), AttributeError);
}

}  // namespace
}  // namespace selka::wave
