/*
 * Tests the WaverClass registry: each waver kind owns a static WaverClass that names its parent,
 * and these link into a tree that getWaverClassbyName searches by case-sensitive substring of the
 * name, depth first, testing a class before its subclasses and never the receiver. A class joins
 * its parent when constructed and leaves when destroyed. The file also checks that cls reports the
 * dynamic kind, that isSubclassOf accepts a class and its descendants, that a found class rebuilds
 * a waver only through the maker of its own kind, and how Cycle multiplies into ticks and
 * round-trips through JSON. The Tree fixture gives a private tree whose search order can be
 * checked apart from the system's kinds.
 */
#include "wave/waver.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "wave/filewaver.hpp"
#include "wave/functionwaver.hpp"
#include "wave/samplewaver.hpp"

namespace selka::wave {
namespace {

// A kind derived from SampleWaver, defined outside the system.
class StretchedWaver : public SampleWaver {
public:
    using SampleWaver::SampleWaver;
    static const WaverClass& staticClass() {
        // The function-local static is built, and so registered under SampleWaver, on the first
        // call; until then a lookup for "Stretched" finds nothing.
        static const WaverClass cls("StretchedWaver", SampleWaver::staticClass(),
                                    SampleWaver::makers<StretchedWaver>());
        return cls;
    }
    const WaverClass& waverClass() const override { return staticClass(); }
};

// A tree of classes of its own, so the search order can be seen:
//   TreeRoot
//     Plain
//       PlainMatchChild
//     MatchFirst
//       MatchFirstChild
//     MatchSecond
struct Tree {
    // Members are built in declaration order, so each parent exists before its children and root's
    // subclasses are listed as plain, first, second.
    WaverClass root{"TreeRoot", Waver::staticClass()};
    WaverClass plain{"Plain", root};
    WaverClass plainChild{"PlainMatchChild", plain};
    WaverClass first{"MatchFirst", root};
    WaverClass firstChild{"MatchFirstChild", first};
    WaverClass second{"MatchSecond", root};
};

// Built once on first use and kept registered for the rest of the run, so later tests see the same
// tree.
const Tree& tree() {
    static const Tree t;
    return t;
}

TEST(WaverTest, ClsIsTheObjectsOwnKind) {
    SampleWaver plain(std::vector<double>{0.5});
    StretchedWaver stretched(std::vector<double>{0.5}, {.name = "s"});
    EXPECT_EQ(plain.cls(), "SampleWaver");
    // Without a name in the options, SampleWaver uses "array_waver".
    EXPECT_EQ(plain.name(), "array_waver");
    EXPECT_EQ(stretched.cls(), "StretchedWaver");
    EXPECT_EQ(stretched.name(), "s");
    const Waver& asBase = stretched;
    // cls goes through the virtual waverClass, so a base reference still reports the derived kind.
    EXPECT_EQ(asBase.cls(), "StretchedWaver");
}

TEST(WaverTest, LookupFromWaverFindsTheSystemsKinds) {
    const WaverClass& root = Waver::staticClass();
    struct Case {
        const char* text;
        const WaverClass* expected;
    };
    // Substring, case-sensitive: "NumpyTxt" finds NumpyTxtWaver, "samplewaver" finds nothing, and
    // "FileWaver" stops at FileWaver because a class is tested before its subclass NumpyTxtWaver.
    const Case cases[] = {
        {"SampleWaver", &SampleWaver::staticClass()},
        {"NumpyTxtWaver", &NumpyTxtWaver::staticClass()},
        {"NumpyTxt", &NumpyTxtWaver::staticClass()},
        // The base before its own subclass.
        {"FileWaver", &FileWaver::staticClass()},
        {"Stretched", &StretchedWaver::staticClass()},
        // Every kind's name contains "Waver": the first direct subclass wins,
        // never Waver itself; the empty text matches it too.
        {"Waver", &FunctionWaver::staticClass()},
        {"", &FunctionWaver::staticClass()},
        {"samplewaver", nullptr},
        {"NoSuchKind", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(root.getWaverClassbyName(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(WaverTest, LookupIsDepthFirstAndTestsAClassBeforeItsSubclasses) {
    const Tree& t = tree();
    struct Case {
        const WaverClass* receiver;
        const char* text;
        const WaverClass* expected;
    };
    // Depth first from root: Plain does not contain "Match", but its child PlainMatchChild does
    // and is searched before MatchFirst, so it wins.
    const Case cases[] = {
        // A matching subclass of an earlier, non-matching sibling comes first.
        {&t.root, "Match", &t.plainChild},
        // A class before its own matching subclass.
        {&t.root, "MatchFirst", &t.first},
        {&t.root, "Second", &t.second},
        {&t.root, "Child", &t.plainChild},
        {&t.first, "Match", &t.firstChild},
        // The receiver is never a candidate; a class without subclasses finds nothing.
        {&t.root, "TreeRoot", nullptr},
        {&t.second, "", nullptr},
        {&t.root, "nothing", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.receiver->getWaverClassbyName(c.text), c.expected)
            << c.receiver->name() << " / " << c.text;
    }
    // Only direct children are listed, in the order they registered.
    EXPECT_EQ(t.root.subclasses(), (std::vector<const WaverClass*>{&t.plain, &t.first, &t.second}));
}

TEST(WaverTest, AClassLeavesTheTreeWithItsLifetime) {
    const WaverClass& root = tree().second;
    {
        // Registering with its parent on construction makes the kind findable inside the scope;
        // its destructor removes it, so the lookup after the scope returns null and the parent has
        // no subclasses left.
        WaverClass passing("PassingKind", root);
        EXPECT_EQ(root.getWaverClassbyName("Passing"), &passing);
    }
    EXPECT_EQ(root.getWaverClassbyName("Passing"), nullptr);
    EXPECT_TRUE(root.subclasses().empty());
}

TEST(WaverTest, SubclassTestsAcceptDerivedKinds) {
    EXPECT_TRUE(NumpyTxtWaver::staticClass().isSubclassOf(FileWaver::staticClass()));
    EXPECT_TRUE(FileWaver::staticClass().isSubclassOf(FileWaver::staticClass()));
    EXPECT_TRUE(StretchedWaver::staticClass().isSubclassOf(SampleWaver::staticClass()));
    EXPECT_TRUE(SampleWaver::staticClass().isSubclassOf(Waver::staticClass()));
    EXPECT_FALSE(SampleWaver::staticClass().isSubclassOf(StretchedWaver::staticClass()));
    EXPECT_FALSE(NumpyTxtWaver::staticClass().isSubclassOf(SampleWaver::staticClass()));
}

TEST(WaverTest, FoundClassRebuildsItsOwnKind) {
    // A kind defined outside the library joins the tree when it is first used.
    (void)StretchedWaver::staticClass();
    const WaverClass* cls = Waver::staticClass().getWaverClassbyName("Stretched");
    ASSERT_NE(cls, nullptr);
    // Arguments run data, name, amplitude, offset, phase: each sample is scaled by 100 and shifted
    // by 2, so 0.5 gives 52 and -0.5 gives -48.
    auto w = cls->makeSampleWaver({0.5, -0.5}, "rebuilt", 100, 2, 0.25);
    EXPECT_EQ(w->cls(), "StretchedWaver");
    ASSERT_NE(dynamic_cast<StretchedWaver*>(w.get()), nullptr);
    const auto& s = dynamic_cast<const SampleWaver&>(*w);
    EXPECT_EQ(s.name(), "rebuilt");
    EXPECT_EQ(s.amplitude(), Json(100));
    EXPECT_EQ(s.offset(), Json(2));
    EXPECT_EQ(s.phase(), Json(0.25));
    EXPECT_EQ(s.getArray(), (std::vector<std::int16_t>{52, -48}));

    // A kind is rebuilt only the way it is made.
    EXPECT_THROW(cls->makeFileWaver("f", "a.txt", {}), TypeError);
    EXPECT_THROW(cls->makeFunctionWaver("f", 1, 2, 3, 4, 5), TypeError);
    EXPECT_THROW(tree().root.makeSampleWaver({}, "x", 1, 0, 0), TypeError);
}

TEST(CycleTest, TicksTruncateTheProductInTheCountsArithmetic) {
    struct Case {
        Cycle cycle;
        std::int64_t len;
        std::int64_t ticks;
    };
    // The product is taken in doubles and truncated toward zero: 2.5 x 10 = 25, 0.29 x 100 is
    // 28.999999999999996 and gives 28, and -0.5 x 5 = -2.5 gives -2.
    const Case cases[] = {
        {2.5, 10, 25},
        {0.29, 100, 28},  // 28.999999999999996
        {3, 7, 21},
        {0, 64, 0},
        {1.0, 0, 0},
        {-0.5, 5, -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cycle.times(c.len), c.ticks) << c.cycle.value() << " x " << c.len;
    }
    // NaN is a ValueError, infinity an OverflowError, as is 2^40 x 2^40 = 2^80, which is past
    // int64; the uint64 maximum is already refused when the Cycle is built.
    EXPECT_THROW(Cycle(std::numeric_limits<double>::quiet_NaN()).times(std::int64_t{4}), ValueError);
    EXPECT_THROW(Cycle(std::numeric_limits<double>::infinity()).times(std::int64_t{4}), OverflowError);
    EXPECT_THROW(Cycle(std::int64_t{1} << 40).times(std::int64_t{1} << 40), OverflowError);
    EXPECT_THROW(Cycle(std::numeric_limits<std::uint64_t>::max()), OverflowError);
}

TEST(CycleTest, JsonKeepsWholeAndFractionalCountsApart) {
    // An integer count and a float count with the same value dump differently, so a record keeps
    // the form it was given.
    EXPECT_EQ(Cycle(1).toJson().dump(), "1");
    EXPECT_EQ(Cycle(1.0).toJson().dump(), "1.0");
    EXPECT_TRUE(Cycle::fromJson(Json(2)).isInteger());
    EXPECT_EQ(Cycle::fromJson(Json(2)).integer(), 2);
    EXPECT_FALSE(Cycle::fromJson(Json(2.5)).isInteger());
    EXPECT_EQ(Cycle::fromJson(Json(2.5)).value(), 2.5);
    // Only JSON numbers are accepted: a numeric string, a boolean, null and an array are all
    // TypeError.
    for (const Json& bad : {Json("1"), Json(true), Json(nullptr), Json::array({1})}) {
        EXPECT_THROW(Cycle::fromJson(bad), TypeError) << bad.dump();
    }
}

}  // namespace
}  // namespace selka::wave
