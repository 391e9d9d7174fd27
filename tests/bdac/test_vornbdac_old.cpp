// The older-protocol bias DAC board object against a fake board on loopback UDP.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bdac/bdac_board_rig.hpp"
#include "bdac/vornbdac_old.hpp"
#include "support/errors.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::bdac;
using namespace selka::bdactest;
using namespace selka::infrastructure;
using selka::testing::errorOf;

namespace {

/// An 86-byte registry command, zero but the given bytes.
Bytes reg86(const std::map<int, std::uint8_t>& at) {
    Bytes b(86, 0);
    for (const auto& [i, v] : at) b[static_cast<std::size_t>(i)] = v;
    return b;
}

class VornbdacOldTest : public ::testing::Test {
protected:
    std::unique_ptr<vornbdac_old> board() {
        rig.configure("v6");
        auto b = std::make_unique<vornbdac_old>(kHost, BoardOptions{.logger = rig.log.logger});
        rig.aim(*b);
        return b;
    }
    BdacRig rig;
};

TEST_F(VornbdacOldTest, OperationsSendTheWholeRegistryCommand) {
    struct Case {
        const char* name;
        std::function<void(vornbdac_old&)> op;
        std::vector<Bytes> packets;
    };
    // Channel n uses index n − 1: mode at byte n − 1 and bias, low byte first, at 11 + 3(n − 1).
    // 1.0 V is code 0x019999 and -5 V is 0xF80000. play and reg put the delay at byte 10, the
    // readback mode at byte 8 and the cycles at bytes 35–36, so 300 becomes 2c 01. The setters
    // only record, and resetBDAC clears the record without sending.
    const std::vector<Case> cases{
        {"reset", [](vornbdac_old& b) { b.reset(); }, {reg86({{37, 1}})}},
        {"setters send nothing",
         [](vornbdac_old& b) {
             b.setBias(1, 1.0);
             b.setRunMode(2, 1);
             b.setOutput(3, false);
         },
         {}},
        {"setBias then play",
         [](vornbdac_old& b) {
             b.setBias(1, 1.0);
             b.play();
         },
         {reg86({{0, 2}, {11, 0x99}, {12, 0x99}, {13, 0x01}})}},
        {"output off keeps the bias",
         [](vornbdac_old& b) {
             b.setBias(1, 1.0);
             b.setOutput(1, false);
             b.play();
         },
         {reg86({{11, 0x99}, {12, 0x99}, {13, 0x01}})}},
        {"negative bias, last channel",
         [](vornbdac_old& b) {
             b.setBias(8, -5.0);
             b.play(3, 2, 300);
         },
         {reg86({{7, 2}, {32, 0x00}, {33, 0x00}, {34, 0xF8}, {10, 3}, {8, 2}, {35, 0x2C}, {36, 0x01}})}},
        {"reg takes its three values",
         [](vornbdac_old& b) {
             b.setRunMode(4, 1);
             b.reg(1, 2, 3);
         },
         {reg86({{3, 1}, {10, 1}, {8, 2}, {35, 3}})}},
        {"resetBDAC sends nothing and clears",
         [](vornbdac_old& b) {
             b.setBias(1, 1.0);
             b.resetBDAC();
             b.play();
         },
         {reg86({})}},
        {"channels 0 and 9 change nothing",
         [](vornbdac_old& b) {
             b.setBias(2, 5.0);
             b.setBias(0, 1.0);
             b.setRunMode(9, 1);
             b.play();
         },
         {reg86({{1, 2}, {14, 0xFF}, {15, 0xFF}, {16, 0x07}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = board();
        c.op(*b);
        EXPECT_EQ(hexes(rig.sent(*b)), hexes(c.packets));
    }
    EXPECT_TRUE(rig.log.at("info").size() >= 2u);  // the editor's channel messages
    for (const auto& l : rig.log.at("info")) EXPECT_EQ(l.find("Send"), std::string::npos) << "nothing of its own";
}

TEST_F(VornbdacOldTest, TimeProgramGoesOutOnEveryPlay) {
    auto b = board();
    BDACEditor_OLD editor;
    editor.setDynamicBias(1, {1.0, 0.0}, {1000, 1000});
    ASSERT_TRUE(editor.compile());
    std::vector<Bytes> expected;
    for (const Bytes& p : editor.memroyContentIter()) {
        EXPECT_EQ(p.size(), 769u);
        // The older protocol's memory packets start with 0, while the current protocol's start
        // with 1.
        EXPECT_EQ(p[0], 0);
        expected.push_back(p);
    }
    ASSERT_FALSE(expected.empty());
    // The memory packets are followed by the registry with mode 1 for channel 1 at byte 0.
    expected.push_back(reg86({{0, 1}}));

    b->setDynamicBias(1, {1.0, 0.0}, {1000, 1000});
    // setDynamicBias only records the program.
    EXPECT_TRUE(rig.sent(*b).empty());
    b->play();
    EXPECT_EQ(hexes(rig.sent(*b)), hexes(expected));
    // The program is not consumed, so a second play sends the same packets again.
    b->play();
    EXPECT_EQ(hexes(rig.sent(*b)), hexes(expected));
}

TEST_F(VornbdacOldTest, ReadbackSendsTheRegistryAndKeepsTheCountBytes) {
    rig.setReply(status({0x03, 0x10, 0x27, 0x00, 0x00}));
    auto b = board();
    const auto got = b->readback();
    ASSERT_TRUE(got);
    // The older board returns the version as an integer and keeps the four count bytes raw instead
    // of decoding them.
    EXPECT_EQ(got->version, (std::variant<std::string, std::int64_t>{std::int64_t{3}}));
    EXPECT_EQ(got->count, (std::variant<std::int64_t, Bytes>{Bytes{0x10, 0x27, 0x00, 0x00}}));
    EXPECT_TRUE(b->readback(2, 300));
    // Each readback sends the whole registry, with the mode at byte 8 (1 by default) and the
    // cycles at bytes 35–36.
    EXPECT_EQ(hexes(rig.sent(*b)), hexes({reg86({{8, 1}}), reg86({{8, 2}, {35, 0x2C}, {36, 0x01}})}));

    rig.answer = false;
    // With no reply readback gives nothing, yet its request was still sent.
    EXPECT_FALSE(b->readback());
    EXPECT_EQ(hexes(rig.sent(*b)), hexes({reg86({{8, 1}})}));
}

TEST_F(VornbdacOldTest, RefusedValuesSendNothingAndLeaveTheBuilderEmpty) {
    struct Case {
        const char* name;
        std::function<void(vornbdac_old&)> op;
        std::string assertion;  // expected AssertionError text, or empty
        std::string value;      // expected ValueError text, or empty
    };
    const std::vector<Case> cases{
        {"play delay 256", [](vornbdac_old& b) { b.play(256); }, "值超出范围(0~255)", ""},
        {"play mode 256", [](vornbdac_old& b) { b.play(0, 256); }, "值超出范围(0~255)", ""},
        {"play cycles 70000", [](vornbdac_old& b) { b.play(1, 1, 70000); }, "", "值超出范围(0~65535)"},
        {"reg delay -1", [](vornbdac_old& b) { b.reg(-1, 0, 0); }, "值超出范围(0~255)", ""},
        {"readback mode 256", [](vornbdac_old& b) { b.readback(256); }, "值超出范围(0~255)", ""},
        {"readback cycles 70000", [](vornbdac_old& b) { b.readback(1, 70000); }, "", "值超出范围(0~65535)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = board();
        // A recorded bias and memory program give the refused call something it could have sent.
        b->setBias(2, 1.0);
        b->setDynamicBias(1, {1.0, 0.0}, {1000, 1000});
        if (!c.assertion.empty()) {
            // Range checks on delay and mode raise AssertionError, while the cycle count raises
            // ValueError.
            EXPECT_EQ(errorOf<AssertionError>([&] { c.op(*b); }), c.assertion);
        } else {
            EXPECT_EQ(errorOf<ValueError>([&] { c.op(*b); }), c.value);
        }
        EXPECT_TRUE(rig.sent(*b).empty()) << "memory packets included";
        b->reset();  // nothing of the refused call rides on it
        EXPECT_EQ(hexes(rig.sent(*b)), hexes({reg86({{37, 1}})}));
    }
}

}  // namespace
