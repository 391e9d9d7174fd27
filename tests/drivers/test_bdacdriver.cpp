// The bias DAC driver against a fake board on loopback UDP: choice of board
// object, logger set-up, the probe loop of open, forwarding and close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "bdacdriver.hpp"
#include "drivers/bdac_driver_rig.hpp"
#include "support/errors.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::bdac;
using namespace selka::bdactest;
using namespace selka::infrastructure;
using selka::testing::errorOf;

namespace {

class BDACDriverTest : public ::testing::Test {
protected:
    // Configures the rig for the version and local port, builds the driver with the given options,
    // then aims whichever board object the driver chose at the fake peer.
    std::unique_ptr<BDACDriver> driver(const std::string& version = "v7", BoardOptions kwargs = {}, int local_port = 0) {
        rig.configure(version, "udplink", local_port);
        auto d = std::make_unique<BDACDriver>(kHost, kwargs);
        rig.aim(d->board());
        return d;
    }
    // Readback requests the driver sent (7 bytes on the current protocol).
    std::size_t probes(BDACDriver& d) {
        std::size_t n = 0;
        // A readback request is 7 bytes with readback mode 1 at byte 3, a pattern that neither the
        // 17-byte registry nor the reset command (byte 3 zero) matches.
        for (const Bytes& p : rig.sent(d.board())) n += (p.size() == 7 && p[3] == 1) ? 1 : 0;
        return n;
    }
    DriverRig rig;
};

const std::string kSuccess = "设备初始化成功，可以连接至设备";
const std::string kClosed = "设备[" + kHost + "]关闭";

TEST_F(BDACDriverTest, OpenProbesUntilAnsweredOrGivesUp) {
    struct Case {
        bool answer;
        bool try_readback;
        int retry;
        std::size_t probes;
        bool raises;
    };
    // The fields are: whether the board answers, whether open probes, the retry count, the
    // expected probes and whether open raises. An answering board stops after one probe, and a
    // silent one is probed retry times before open raises and closes. A retry count of 0 or -1
    // raises without probing, and without probing nothing is logged.
    const std::vector<Case> cases{
        {true, true, 3, 1, false}, {false, true, 3, 3, true}, {false, true, 0, 0, true},
        {false, false, 3, 0, false}, {true, true, -1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "answer " << c.answer << " try " << c.try_readback << " retry " << c.retry);
        rig.answer = c.answer;
        auto d = driver();
        rig.log.take();
        if (c.raises) {
            EXPECT_EQ(errorOf<ConnectionError>([&] { d->open(c.try_readback, c.retry); }), "无法连接至设备, 驱动程序关闭");
            EXPECT_EQ(rig.arrived(c.probes).size(), c.probes);
            EXPECT_EQ(rig.log.at("info"), std::vector<std::string>{kClosed});
            rig.log.take();
            // After the failed open the driver's link is closed, so this send is logged as one
            // error.
            d->board().send(kMarker);  // the link is closed
            EXPECT_EQ(rig.log.at("error").size(), 1u);
        } else {
            d->open(c.try_readback, c.retry);
            EXPECT_EQ(probes(*d), c.probes);
            EXPECT_EQ(rig.log.at("info"), c.answer ? std::vector<std::string>{kSuccess} : std::vector<std::string>{});
        }
        rig.log.take();
    }
}

TEST_F(BDACDriverTest, BoardVersionChoosesTheBoardObject) {
    // Upper-case V6 gets the current board object, like v7 and v9, while lower-case v6 below gets
    // the older one.
    for (const std::string version : {"v7", "V6", "v9"}) {
        auto d = driver(version);
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<vornbdac>>(d->handle)) << version;
    }
    // "v6": the first board object is closed before the older one binds the
    // same port, so the older one gets every reply.
    rig.setReply(status({0x02, 0x01, 0x00, 0x00, 0x00}));
    int port = 0;
    {
        // A local port that is free now; both board objects are configured for it.
        selka::testing::UdpPeer probe("127.0.0.1");
        // The peer closes at the end of the block and leaves the port free for both board objects.
        port = probe.port();
    }
    auto d = driver("v6", {}, port);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<vornbdac_old>>(d->handle));
    for (int i = 0; i < 3; ++i) {
        // Every readback is answered with integer version 2 and raw count bytes, the older board's
        // decoding.
        const auto got = d->readback();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->version, (std::variant<std::string, std::int64_t>{std::int64_t{2}}));
        EXPECT_EQ(got->count, (std::variant<std::int64_t, Bytes>{Bytes{1, 0, 0, 0}}));
    }
    // Once the driver is closed nothing holds the port: the first link went before the second came.
    d->close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind returns 0 only if no socket still holds the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port is still held";
    ::close(fd);
}

TEST_F(BDACDriverTest, LoggerComesFromTheFactoryForTheHostKey) {
    auto own = std::make_shared<selka::testing::LogCapture>();
    auto d = driver("v7", {.logger = own->logger, .log_level = LogLevel("DEBUG")});
    // The factory is asked once, for the host name with the requested level.
    ASSERT_EQ(rig.asked.size(), 1u);
    EXPECT_EQ(rig.asked[0], (std::pair<std::string, int>{kHost, DEBUG}));
    EXPECT_EQ(d->logger, rig.log.logger);
    EXPECT_EQ(d->board().logger, rig.log.logger) << "the caller's logger is replaced";
    EXPECT_EQ(rig.log.logger->level(), DEBUG);

    rig.asked.clear();
    driver();
    // Without a log_level the factory is asked for INFO.
    EXPECT_EQ(rig.asked.at(0).second, LogLevel("INFO").value());

    rig.created = false;  // an existing logger with handlers is reused
    rig.log.take();
    driver();
    EXPECT_EQ(rig.log.at("warning"), std::vector<std::string>{"Logger for " + kHost + " already exists"});

    rig.logger_answer = std::make_shared<Logger>("bare", std::vector<spdlog::sink_ptr>{});
    // A logger with no sinks is refused with ValueError.
    EXPECT_EQ(errorOf<ValueError>([&] { driver(); }), "Problem creating logger for " + kHost);
}

TEST_F(BDACDriverTest, RequestsReachTheBoardObjectUnchanged) {
    auto d = driver();
    d->setBias(2, 5.0);
    d->setOutput(3, false);
    d->setRunMode(4, 1);
    d->setDynamicBias(1, {0.5, 1.0}, {100, 200}, 4);
    d->play();
    d->reset();
    const auto got = rig.sent(d->board());
    ASSERT_GE(got.size(), 6u);
    // Registry commands arrive in call order. The dynamic bias's memory packets are followed by
    // its registry, then play's empty registry because the program was consumed, and finally
    // reset's 7-byte command.
    EXPECT_EQ(toHex(got[0]), toHex(cmd({2, 2, 0xFF, 0xFF, 0x07}, 17)));
    EXPECT_EQ(toHex(got[1]), toHex(cmd({3, 0}, 17)));
    EXPECT_EQ(toHex(got[2]), toHex(cmd({4, 1}, 17)));
    EXPECT_EQ(toHex(got[got.size() - 3]), toHex(cmd({1, 1, 0, 0, 0, 4}, 17))) << "trigger_times reaches the board";
    EXPECT_EQ(toHex(got[got.size() - 2]), toHex(Bytes(17, 0)));
    EXPECT_EQ(toHex(got.back()), "01000000000000");

    auto old = driver("v6");
    // The older driver has no trigger_times parameter, so passing one raises TypeError naming it.
    EXPECT_EQ(errorOf<TypeError>([&] { old->setDynamicBias(1, {0.5, 1.0}, {100, 200}, 4); }),
              "setDynamicBias() got an unexpected keyword argument 'trigger_times'");
    old->setDynamicBias(1, {0.5, 1.0}, {100, 200});
    EXPECT_TRUE(rig.sent(old->board()).empty()) << "the older board records only";
}

TEST_F(BDACDriverTest, CloseClosesTheBoardThenLogs) {
    auto d = driver();
    rig.log.take();
    d->close();
    EXPECT_EQ(rig.log.at("info"), std::vector<std::string>{kClosed});
    d->setBias(1, 1.0);  // the link stays closed
    // The closed link makes the send fail, and the failure is logged as one error.
    EXPECT_EQ(rig.log.at("error").size(), 1u);
}

}  // namespace
