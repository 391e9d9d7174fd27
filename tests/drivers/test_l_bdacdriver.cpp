// The parameter-style bias DAC driver against a fake board on loopback UDP.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "drivers/bdac_driver_rig.hpp"
#include "support/errors.hpp"
#include "l_bdacdriver.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::bdactest;
using namespace selka::infrastructure;
using selka::testing::errorOf;
using Value = LBDACDriver::Value;

namespace {

// Fixture owning one fake-board rig; every driver a test makes is tied to this rig.
class LBDACDriverTest : public ::testing::Test {
protected:
    // Configures the rig for the given board version before the driver is built, then aims the rig
    // at the new handle so `rig.sent` can report what that handle sent.
    std::unique_ptr<LBDACDriver> driver(const std::string& version = "v7") {
        rig.configure(version);
        auto d = std::make_unique<LBDACDriver>(kHost);
        rig.aim(*d->handle);
        return d;
    }
    DriverRig rig;
};

// Seventeen zero bytes as hex; every case that writes Offset or Output expects this packet last.
const std::string kZero17 = toHex(Bytes(17, 0));
const std::string kReset = "01000000000000";

// Offset is clamped to ±5 when stored: 7.5 reads back 5.0 and sends the same packet as 5.0, and
// -9.0 matches -5.0. Output true sends only zero packets, while false or 0.0 sends a channel-off
// command. Amplitude and Waveform are stored without sending anything, and Marker1 reads back an
// empty Value.
TEST_F(LBDACDriverTest, ParametersAreStoredAndOnlyOffsetAndOutputReachTheBoard) {
    struct Case {
        const char* name;
        Value value;
        int ch;
        Value read;  // what read gives afterwards
        std::vector<std::string> packets;
    };
    const std::vector<Case> cases{
        {"Offset", 7.5, 2, 5.0, {toHex(bdactest::cmd({2, 2, 0xFF, 0xFF, 0x07}, 17)), kZero17}},
        {"Offset", -9.0, 3, -5.0, {toHex(bdactest::cmd({3, 2, 0x00, 0x00, 0xF8}, 17)), kZero17}},
        {"Offset", 5.0, 1, 5.0, {toHex(bdactest::cmd({1, 2, 0xFF, 0xFF, 0x07}, 17)), kZero17}},
        {"Offset", -5.0, 8, -5.0, {toHex(bdactest::cmd({8, 2, 0x00, 0x00, 0xF8}, 17)), kZero17}},
        {"Output", false, 3, false, {toHex(bdactest::cmd({3, 0}, 17)), kZero17}},
        {"Output", true, 3, true, {kZero17, kZero17}},
        {"Output", 0.0, 4, 0.0, {toHex(bdactest::cmd({4, 0}, 17)), kZero17}},
        {"Amplitude", 2.5, 5, 2.5, {}},
        {"Waveform", std::vector<double>{0.5, -0.5}, 6, std::vector<double>{0.5, -0.5}, {}},
        {"Marker1", 1.0, 1, Value{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driver per case keeps one case's packets out of the next case's list.
        auto d = driver();
        d->write(c.name, c.value, c.ch);
        EXPECT_EQ(d->read(c.name, c.ch), c.read);
        EXPECT_EQ(hexes(rig.sent(*d->handle)), c.packets);
    }
}

// Every channel starts with an empty waveform, amplitude 5.0, offset 0.0 and output on. A call
// with no channel uses channel 1, which is stored at index 0.
TEST_F(LBDACDriverTest, NewDriverDefaultsAndChannelOne) {
    auto d = driver();
    for (int ch = 1; ch <= 8; ++ch) {
        EXPECT_EQ(d->read("Waveform", ch), Value{});
        EXPECT_EQ(d->read("Amplitude", ch), Value{5.0});
        EXPECT_EQ(d->read("Offset", ch), Value{0.0});
        EXPECT_EQ(d->read("Output", ch), Value{true});
    }
    d->write("Amplitude", 1.5);
    EXPECT_EQ(d->read("Amplitude"), Value{1.5});
    EXPECT_EQ(d->amplitudes[0], Value{1.5});
}

TEST_F(LBDACDriverTest, ChannelOutsideOneToEightIsRefusedBeforeAnythingIsStored) {
    auto d = driver();
    for (int ch : {0, -1, 9}) {
        SCOPED_TRACE(ch);
        for (const char* name : {"Offset", "Output", "Amplitude", "Waveform"})
            EXPECT_EQ(errorOf<IndexError>([&] { d->write(name, 1.0, ch); }), "list assignment index out of range");
        EXPECT_EQ(errorOf<IndexError>([&] { d->read("Offset", ch); }), "list index out of range");
    }
    // The refused writes of 1.0 must leave channel 8 at its defaults.
    EXPECT_EQ(d->read("Offset", 8), Value{0.0}) << "channel 0 used to land on channel 8";
    EXPECT_EQ(d->read("Amplitude", 8), Value{5.0});
    // A refused write must not send anything to the board.
    EXPECT_TRUE(rig.sent(*d->handle).empty());
}

// A probe packet comes first, then an off command for each of the eight channels, a zero packet
// and the reset.
TEST_F(LBDACDriverTest, OpenSwitchesEveryChannelOffAndResets) {
    auto d = driver();
    // Clears earlier log entries so that only this open's info messages are counted.
    rig.log.take();
    d->open();
    std::vector<std::string> expected{"00000001000000"};
    for (std::uint8_t ch = 1; ch <= 8; ++ch) expected.push_back(toHex(bdactest::cmd({ch, 0}, 17)));
    expected.push_back(kZero17);
    expected.push_back(kReset);
    EXPECT_EQ(hexes(rig.sent(*d->handle)), expected);
    const auto infos = rig.log.at("info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "设备初始化成功，可以连接至设备"), 1);
    // Switching channels off on the board does not change the stored Output values.
    EXPECT_EQ(d->read("Output", 4), Value{true}) << "the lists are not touched";

    rig.answer = false;
    // With `open(false)` the probe is skipped, so the expected list is the same minus its first
    // packet.
    d->open(false);
    expected.erase(expected.begin());
    EXPECT_EQ(hexes(rig.sent(*d->handle)), expected);

    // The probe goes unanswered: close and raise, no channel switched off.
    EXPECT_EQ(errorOf<ConnectionError>([&] { d->open(); }), "无法连接至设备, 驱动程序关闭");
    // An unanswered probe is followed by two resets from closing, with no channel commands between
    // them.
    EXPECT_EQ(hexes(rig.arrived(3)), (std::vector<std::string>{"00000001000000", kReset, kReset}));
}

TEST_F(LBDACDriverTest, CloseSendsTwoResetsThenClosesTheLink) {
    auto d = driver("v6");  // a "v6" board is driven through the current protocol too
    d->close();
    EXPECT_EQ(hexes(rig.arrived(2)), (std::vector<std::string>{kReset, kReset}));
    // Clears the log so the single error counted comes from sending after close.
    rig.log.take();
    d->handle->send(kMarker);
    EXPECT_EQ(rig.log.at("error").size(), 1u);
}

}  // namespace
