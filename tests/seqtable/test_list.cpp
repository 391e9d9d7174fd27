/*
 * Tests SingleLinkList, a list of strings indexed the way a host-language list is. Negative
 * indexes count from the end, insert clamps positions that are out of range, and slices with
 * start, stop and step both read and assign. The helpers make and contents build a list through
 * append and flatten it through items(). The cases also check that failing calls leave the list
 * unchanged and that copies do not share storage. They check too that an items() walk reads by
 * position from the storage it began on.
 */
#include "seqtable/list.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using selka::IndexError;
using selka::ValueError;
using selka::seqtable::SingleLinkList;
using selka::seqtable::Slice;
using List = SingleLinkList<std::string>;

// Flattens through items(), so every test that uses it also exercises the walk.
std::vector<std::string> contents(const List& l) {
    std::vector<std::string> out;
    for (const auto& s : l.items()) out.push_back(s);
    return out;
}

// Builds a list by appending in order, so index i holds the i-th given item.
List make(std::initializer_list<std::string> items) {
    List l;
    for (const auto& s : items) l.append(s);
    return l;
}

using V = std::vector<std::string>;

TEST(SingleLinkList, AppendAddViewAndEmpty) {
    List l;
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.length(), 0);
    // append returns the index of the entry it added.
    EXPECT_EQ(l.append("a"), 0);
    EXPECT_EQ(l.append("b"), 1);
    EXPECT_EQ(l.view(1), "b");
    // add puts its item in front of the others.
    l.add("x");
    EXPECT_EQ(contents(l), (V{"x", "a", "b"}));
    EXPECT_EQ(l.view(-1), "b");
    EXPECT_EQ(l[0], "x");
    l.set(-2, "y");
    EXPECT_EQ(contents(l), (V{"x", "y", "b"}));
    EXPECT_FALSE(l.empty());
}

TEST(SingleLinkList, InsertClampsLikeAHostList) {
    struct Case {
        std::int64_t index;
        V expected;
    } cases[] = {
        {100, {"a", "b", "c", "x"}}, {3, {"a", "b", "c", "x"}},  {1, {"a", "x", "b", "c"}},
        {-1, {"a", "b", "x", "c"}},  {-100, {"x", "a", "b", "c"}}, {0, {"x", "a", "b", "c"}},
    };
    // Positions past either end clamp. 100 and 3 append, while -100 and 0 prepend. -1 inserts
    // before the last item, so x goes between b and c.
    for (const auto& c : cases) {
        List l = make({"a", "b", "c"});
        l.insert(c.index, "x");
        EXPECT_EQ(contents(l), c.expected) << "index " << c.index;
    }
}

TEST(SingleLinkList, RemoveReturnsTheItemAndShiftsTheRest) {
    List l = make({"a", "b", "c"});
    // remove hands back the item it took out. Negative indexes count from the end here too.
    EXPECT_EQ(l.remove(-1), "c");
    EXPECT_EQ(l.remove(0), "a");
    EXPECT_EQ(contents(l), V{"b"});
    EXPECT_EQ(l.remove(0), "b");
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.length(), 0);
}

TEST(SingleLinkList, OutOfRangeIndexesFailAndLeaveTheListUnchanged) {
    List l = make({"a", "b", "c"});
    EXPECT_THROW(l.view(3), IndexError);
    EXPECT_THROW(l[-4], IndexError);
    EXPECT_THROW(l.set(3, "z"), IndexError);
    EXPECT_THROW(l.remove(3), IndexError);
    EXPECT_THROW(l.remove(-4), IndexError);
    // None of the failing calls above changed the list.
    EXPECT_EQ(contents(l), (V{"a", "b", "c"}));

    List e;
    // An empty list rejects every index, 0 included.
    EXPECT_THROW(e.remove(0), IndexError);
    EXPECT_THROW(e.view(0), IndexError);
    EXPECT_TRUE(e.empty());
}

TEST(SingleLinkList, ItemsIsALiveWalkByPosition) {
    List none;
    // An empty list's walk starts at the sentinel.
    EXPECT_TRUE(none.items().begin() == std::default_sentinel);

    List l = make({"a", "b", "c"});
    auto walk = l.items();
    auto it = walk.begin();
    EXPECT_EQ(*it, "a");
    l.append("d");  // appended after the walk began: still walked
    ++it;
    EXPECT_EQ(*it, "b");
    // The walk keeps a position, not a node. After this removal the list is b, c, d, so position 2
    // holds d and c is never seen.
    l.remove(0);  // removal before the position: "c" moves into place 1 and is skipped
    ++it;
    EXPECT_EQ(*it, "d");
    ++it;
    // Position 3 is past the end of b, c, d, so the walk stops.
    EXPECT_TRUE(it == std::default_sentinel);
}

TEST(SingleLinkList, AWalkKeepsTheArrayItStartedOn) {
    List l = make({"a", "b"});
    auto walk = l.items();
    // Assignment gives l new storage. The walk still reads the old storage, which holds a and b.
    l = List();  // the owner replaces its list, as a jump table's reset does
    l.append("z");
    std::vector<std::string> seen;
    for (const auto& s : walk) seen.push_back(s);
    EXPECT_EQ(seen, (V{"a", "b"}));
    EXPECT_EQ(contents(l), V{"z"});
}

TEST(SingleLinkList, CopiesAreIndependent) {
    List a = make({"a"});
    // A copy gets its own storage, so writes to b leave a as it was.
    List b = a;
    b.append("b");
    b.set(0, "x");
    EXPECT_EQ(contents(a), V{"a"});
    EXPECT_EQ(contents(b), (V{"x", "b"}));
}

TEST(SingleLinkList, SlicesReadAsPlainArrays) {
    const List l = make({"a", "b", "c", "d", "e"});
    struct Case {
        Slice s;
        V expected;
    } cases[] = {
        {{}, {"a", "b", "c", "d", "e"}},
        {{.start = 1, .stop = 3}, {"b", "c"}},
        {{.start = -2}, {"d", "e"}},
        {{.stop = -3}, {"a", "b"}},
        {{.step = 2}, {"a", "c", "e"}},
        {{.step = -1}, {"e", "d", "c", "b", "a"}},
        {{.start = 3, .stop = 0, .step = -2}, {"d", "b"}},
        {{.start = 4, .stop = 1}, {}},
        {{.start = -100, .stop = 100}, {"a", "b", "c", "d", "e"}},
        // Extreme values: the step is clamped, nothing overflows.
        {{.step = std::numeric_limits<std::int64_t>::min()}, {"e"}},
        {{.start = std::numeric_limits<std::int64_t>::min(), .stop = std::numeric_limits<std::int64_t>::max(),
          .step = std::numeric_limits<std::int64_t>::max()},
         {"a"}},
    };
    // Start 3, stop 0, step -2 takes indexes 3 and 1. A step of INT64_MIN is clamped, so it takes
    // only the last item before going past the start. Starts and stops beyond the ends clamp to
    // the ends.
    for (const auto& c : cases) EXPECT_EQ(l[c.s], c.expected);
    EXPECT_EQ(l.view(Slice{.start = 1, .stop = 2}), V{"b"});
    // A zero step cannot advance, and it is refused.
    EXPECT_THROW(l[Slice{.step = 0}], ValueError);
}

TEST(SingleLinkList, SliceAssignment) {
    List l = make({"a", "b", "c", "d"});
    l.set(Slice{.start = 1, .stop = 3}, {"x"});  // a plain slice may change the length
    EXPECT_EQ(contents(l), (V{"a", "x", "d"}));
    l.set(Slice{.start = 3, .stop = 1}, {"y", "z"});  // an empty range inserts at its start
    EXPECT_EQ(contents(l), (V{"a", "x", "d", "y", "z"}));
    // Step 2 covers indexes 0, 2 and 4, so an extended slice needs exactly three items.
    l.set(Slice{.step = 2}, {"0", "1", "2"});
    EXPECT_EQ(contents(l), (V{"0", "x", "1", "y", "2"}));
    try {
        l.set(Slice{.step = 2}, {"only"});
        FAIL() << "extended slice of another size accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "attempt to assign sequence of size 1 to extended slice of size 3");
    }
    // The refused assignment changed nothing.
    EXPECT_EQ(contents(l), (V{"0", "x", "1", "y", "2"}));
}

}  // namespace
