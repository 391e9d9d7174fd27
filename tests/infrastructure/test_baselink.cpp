// The base of the frame links: source MAC, time-out, relay switch and logger.
#include <gtest/gtest.h>

#include "infrastructure/baselink.hpp"
#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "fixtures/log_capture.hpp"

using namespace selka;
using namespace selka::infrastructure;

namespace {

// Destination MAC for every link in this file; its bytes matter only as a value compared back.
const MacBytes kBoard = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// An interface with a real MAC when the host has one, else the loopback.
std::string someInterface() {
    // Picks the first interface whose MAC can be queried and is not all zeros. On hosts with no
    // such interface, the loopback is used.
    for (const auto& e : interface_table()) {
        auto mac = QueryMAC(e.name);
        if (mac && *mac != "00:00:00:00:00:00") return e.name;
    }
    return "lo";
}

// The source MAC is read from the interface, so the test compares against the same query. The
// defaults are no transparency and a 3.0 time-out, and the options struct can override the
// time-out.
TEST(BaseLink, TakesTheSourceMacOfItsInterface) {
    const auto name = someInterface();
    BaseLink link(kBoard, name);
    EXPECT_EQ(link.dst, kBoard);
    EXPECT_EQ(link.netif, name);
    EXPECT_EQ(link.src, Mac2Byte(*QueryMAC(name)));
    EXPECT_FALSE(link.transparency);
    EXPECT_EQ(link.timeout, 3.0);
    EXPECT_EQ(BaseLink(kBoard, "lo", {.timeout = 0.5}).timeout, 0.5);
}

// An absent interface and an unknown name are refused with the same ValueError and message.
TEST(BaseLink, AnInterfaceWithoutMacIsRefused) {
    for (const std::optional<std::string>& netif : {std::optional<std::string>{}, std::optional<std::string>{"nope0"}}) {
        try {
            BaseLink link(kBoard, netif);
            ADD_FAILURE() << "no error for " << netif.value_or("none");
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "网络设备状态异常");
        }
    }
}

// A passed logger is kept as it is, and log_level does not touch it. Without one, the logger takes
// the name argument or the class name, at the requested level or INFO. A null logger counts as
// none, so links of one class share one instance.
TEST(BaseLink, LoggerIsThePassedOneOrOneNamedAfterTheClass) {
    selka::testing::LogCapture passed(WARNING);
    BaseLink withLogger(kBoard, "lo", {.logger = passed.logger, .log_level = LogLevel(DEBUG)});
    EXPECT_EQ(withLogger.logger, passed.logger);
    EXPECT_EQ(passed.logger->level(), WARNING) << "log_level is ignored when a logger is given";

    BaseLink debugLink(kBoard, "lo", {.log_level = LogLevel("DEBUG")}, "LinkAtDebug");
    EXPECT_EQ(debugLink.logger->name(), "LinkAtDebug");
    EXPECT_EQ(debugLink.logger->level(), DEBUG);
    BaseLink infoLink(kBoard, "lo", {}, "LinkAtInfo");
    EXPECT_EQ(infoLink.logger->level(), INFO);

    BaseLink a(kBoard, "lo"), b(kBoard, "lo", {.logger = nullptr});
    EXPECT_EQ(a.logger, b.logger) << "links of one class share one logger";
    EXPECT_EQ(a.logger->name(), "BaseLink");
}

// The base's operations are no-ops: sends vanish, receives give nullopt, and close may repeat.
// recv_send is absent and raises AttributeError.
TEST(BaseLink, OperationsOfTheBaseDoNothing) {
    BaseLink link(kBoard, "lo");
    EXPECT_NO_THROW(link.send(Bytes{1, 2}));
    EXPECT_EQ(link.recv_by_type(70), std::nullopt);
    EXPECT_EQ(link.recv_batch_by_type(70, 2), std::nullopt) << "no batch at all, not an empty one";
    EXPECT_NO_THROW(link.open());
    EXPECT_NO_THROW(link.close());
    EXPECT_NO_THROW(link.close());
    try {
        link.recv_send(Bytes{1}, 70, 1, 3.0, 1);
        ADD_FAILURE() << "recv_send on a link without it";
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "'BaseLink' object has no attribute 'recv_send'");
    }
}

}  // namespace
