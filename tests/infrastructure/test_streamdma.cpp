// The AXI DMA transport against a stand-in library of our own (built by the
// test build from the library's declarations), which records every call.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "infrastructure/streamdma.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/streamdma/fake_streamdma.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::errorOf;
using selka::testing::isMarker;
namespace fs = std::filesystem;

// The exact text the transport writes to its output stream when a transfer returns a negative
// code; tests compare the whole stream against it, so a second line or any extra text fails them.
constexpr const char* kFailureLine = "streamdma: Failed to perform the AXI DMA transfer\n";

// The stand-in's state, reached through the same loaded copy the transport uses.
FakeStreamdmaState& fake() {
    // A function-local static, so the fake library is opened once for the whole test process;
    // opening the same path the transport loads gives back the already loaded copy, so the
    // counters read here are the ones the transport's calls changed.
    static FakeStreamdmaState* state = [] {
        void* h = ::dlopen(SELKA_FAKE_STREAMDMA, RTLD_NOW | RTLD_LOCAL);
        // If the open throws, the static is left uninitialised and the next call to fake() tries
        // again.
        if (h == nullptr) throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<FakeStreamdmaState* (*)()>(::dlsym(h, "fake_streamdma_state"));
        return get();
    }();
    return *state;
}

// Moves the working directory of the whole process for one scope: the constructor saves the
// current path and switches to `to`, and the destructor switches back, so later tests see the
// original folder even when an expectation inside the scope fails.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
    ~WorkingDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// Runs first: the library is opened once per process, so its failures can only
// be seen before the first successful load.
TEST(StreamdmaBinding, OpensTheSettingsPathOnceMadeAbsoluteAtTheFirstLoad) {
    const fs::path good = SELKA_FAKE_STREAMDMA;
    std::ostringstream out;

    // A relative path to a folder that does not exist: the error must contain the path joined onto
    // the current directory, which shows the setting is made absolute before the open.
    setConfig({{"streamdma_library", "no-such-folder/libstreamdma.so"}});
    const std::string missing = errorOf<Error>([&] { Streamdma dma(out); });
    EXPECT_NE(missing.find((fs::current_path() / "no-such-folder/libstreamdma.so").string()), std::string::npos) << missing;
    // By this check, errorOf returns text starting with "<wrong error kind" when the call throws
    // some other type, so an unopenable file must not be reported as AttributeError.
    EXPECT_EQ(errorOf<AttributeError>([&] { Streamdma dma(out); }).rfind("<wrong error kind", 0), 0u)
        << "an unopenable file is no missing name";

    // A library that opens but lacks a symbol gives AttributeError naming both the file and the
    // missing symbol.
    setConfig({{"streamdma_library", SELKA_FAKE_STREAMDMA_LACKING}});
    const std::string lacking = errorOf<AttributeError>([&] { Streamdma dma(out); });
    EXPECT_NE(lacking.find(SELKA_FAKE_STREAMDMA_LACKING), std::string::npos) << lacking;
    EXPECT_NE(lacking.find("streamdma_twoway_transfer"), std::string::npos)
        << "every name is looked up, also those the transport never calls: " << lacking;

    // An empty configuration falls back to the relative default, so the working directory is first
    // moved to the fake library's folder; the recorded path must then be absolute and name that
    // same file.
    setConfig(nlohmann::json::object());  // the default, "./libstreamdma.so"
    {
        WorkingDirectory in(good.parent_path());
        Streamdma dma(out);
        EXPECT_TRUE(fs::equivalent(streamdma::libstreamdma().path, good));
        EXPECT_TRUE(fs::path(streamdma::libstreamdma().path).is_absolute());
    }
    // Another folder and another setting change nothing once the library is open.
    setConfig({{"streamdma_library", "no-such-folder/libstreamdma.so"}});
    // Counters are zeroed after the loading steps, so transfer_calls counts only the single send
    // below.
    fake() = FakeStreamdmaState{};
    {
        // The setting now names a missing folder, yet construction succeeds and the send reaches
        // the library that is already open.
        Streamdma dma(out);
        EXPECT_EQ(dma.send(toBytes("x")), 0);
    }
    EXPECT_EQ(fake().transfer_calls, 1);
    resetConfig();
}

// Each test starts with the setting pointing at the fake library and every recorded counter at
// zero; TearDown restores the default configuration for the next test.
class StreamdmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConfig({{"streamdma_library", SELKA_FAKE_STREAMDMA}});
        fake() = FakeStreamdmaState{};
    }
    void TearDown() override { resetConfig(); }
    std::ostringstream out;
};

TEST_F(StreamdmaTest, OneDeviceAndOneReusedBufferReleasedByTheDestructor) {
    void* device = nullptr;
    {
        Streamdma dma(out);
        // Kept so the destroy call after the scope can be checked against the very handle the
        // transport received from init.
        device = dma._streamdma_dev;
        EXPECT_EQ(fake().init_calls, 1);
        EXPECT_EQ(fake().malloc_calls, 0) << "no buffer before a transfer needs one";
        // Three sends and a one-way transfer all share one allocation of 67108840 bytes, the
        // length the later tests treat as the buffer size.
        for (int i = 0; i < 3; ++i) dma.send(toBytes("abc"));
        const auto [rc, address] = dma._oneway_transfer(0, 8);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fake().malloc_calls, 1);
        EXPECT_EQ(fake().malloc_size, 67108840u);
        // The returned address is the allocated buffer as an integer.
        EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(fake().last_malloc));
        EXPECT_EQ(fake().free_calls, 0);
        EXPECT_EQ(fake().destroy_calls, 0);
    }
    // Leaving the scope frees the buffer with the same size it was allocated with, and then
    // destroys the device.
    EXPECT_EQ(fake().free_calls, 1);
    EXPECT_EQ(fake().freed, fake().last_malloc);
    EXPECT_EQ(fake().free_size, 67108840u);
    EXPECT_EQ(fake().destroy_calls, 1);
    EXPECT_EQ(fake().destroyed, device);

    { Streamdma unused(out); }
    EXPECT_EQ(fake().free_calls, 1) << "a transport that never had a buffer frees none";
    EXPECT_EQ(fake().destroy_calls, 2);
}

TEST_F(StreamdmaTest, OnewayTransfers) {
    struct Case {
        const char* name;
        int channel;
        std::optional<std::int64_t> datalen;
        bool wait;
        int result;
    };
    const Case cases[] = {
        {"read, all defaults", 0, std::nullopt, true, 0},
        {"write of 16 bytes", 1, 16, true, 7},
        {"write without waiting", 1, 4, false, 0},
        {"empty read", 0, 0, true, 0},
        {"failed write", 1, 16, true, -1},
    };
    Streamdma dma(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 16 bytes of 0xAB stay in the buffer; for channel 1 the loop below checks that a
        // write of datalen bytes sends zeros instead, e.g. "write of 16 bytes" must transfer 16
        // zero bytes.
        dma.send(Bytes(16, 0xAB));  // leaves data in the buffer for the next write to clear
        // Sets the code the fake transfer returns; the -1 case checks the failure line, and the 7
        // case shows a positive code prints nothing.
        fake().result = c.result;
        // Cleared so each case sees only its own output.
        out.str("");
        // With no datalen only the channel is passed, checking the defaults: the whole buffer
        // length, 67108840, and waiting for completion.
        const auto [rc, address] = c.datalen ? dma._oneway_transfer(c.channel, *c.datalen, c.wait)
                                             : dma._oneway_transfer(c.channel);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(fake().last_buffer));
        EXPECT_EQ(fake().last_buffer, fake().last_malloc);
        EXPECT_EQ(fake().last_channel, c.channel);
        EXPECT_EQ(fake().last_length, static_cast<std::uint64_t>(c.datalen.value_or(67108840)));
        EXPECT_EQ(fake().last_wait, c.wait);
        if (c.channel == 1) {
            for (std::int64_t i = 0; i < c.datalen.value_or(0); ++i)
                ASSERT_EQ(fake().head[i], 0) << "a write sends zeros, not earlier data, at " << i;
        }
        EXPECT_EQ(out.str(), c.result < 0 ? kFailureLine : "");
        // Reset so the send at the top of the next case succeeds.
        fake().result = 0;
    }
}

TEST_F(StreamdmaTest, RefusalsComeBeforeAnyLibraryCall) {
    Streamdma dma(out);
    // One byte longer than the buffer.
    const Bytes tooLong(67108841);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"channel 2", [&] { dma._oneway_transfer(2, 4); }},
        {"channel -1", [&] { dma._oneway_transfer(-1, 4); }},
        {"datalen -1", [&] { dma._oneway_transfer(1, -1); }},
        {"datalen above the buffer", [&] { dma._oneway_transfer(0, 67108841); }},
        {"payload above the buffer", [&] { dma.send(tooLong); }},
        {"negative read", [&] { dma.recv(-1); }},
        {"read above the buffer", [&] { dma.recv(67108841); }},
    };
    // isMarker must be false, so each call really threw ValueError rather than another type or
    // nothing.
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isMarker(errorOf<ValueError>(call)));
    }
    // Channel 2 with the default length is refused with this exact message.
    EXPECT_EQ(errorOf<ValueError>([&] { dma._oneway_transfer(2); }), "channel控制读写方向，0读1写");
    // None of the refusals allocated a buffer, ran a transfer or printed.
    EXPECT_EQ(fake().malloc_calls, 0);
    EXPECT_EQ(fake().transfer_calls, 0);
    EXPECT_EQ(out.str(), "");

    // The boundary: exactly 67108840 bytes is accepted, while 67108841 above was refused.
    EXPECT_EQ(dma._oneway_transfer(1, 67108840).first, 0) << "the whole buffer is a valid length";
}

TEST_F(StreamdmaTest, SendCopiesThePayloadAndReturnsTheCode) {
    Streamdma dma(out);
    EXPECT_EQ(dma.send(toBytes("payload")), 0);
    EXPECT_EQ(fake().last_channel, 1);
    EXPECT_EQ(fake().last_length, 7u);
    EXPECT_TRUE(fake().last_wait);
    // The payload is copied to the start of the buffer before a waiting write on channel 1 of its
    // exact length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake().head), 7), "payload");

    EXPECT_EQ(dma.send(Bytes{}), 0);
    EXPECT_EQ(fake().transfer_calls, 2) << "an empty payload still runs a transfer of 0 bytes";
    EXPECT_EQ(fake().last_length, 0u);

    // A negative code from send is returned, not raised, and the failure line is printed once.
    fake().result = -5;
    EXPECT_EQ(dma.send(toBytes("x")), -5) << "a failed send returns the code";
    EXPECT_EQ(out.str(), kFailureLine);
}

TEST_F(StreamdmaTest, RecvReturnsExactlyTheBytesReadAndRaisesAfterTheFailureLine) {
    Streamdma dma(out);
    // The byte value the fake writes into memory on a read.
    fake().fill = 0x5A;
    EXPECT_EQ(dma.recv(16), Bytes(16, 0x5A));
    EXPECT_EQ(fake().last_channel, 0);
    EXPECT_EQ(fake().last_length, 16u);
    EXPECT_TRUE(fake().last_wait);
    EXPECT_EQ(dma.recv(16, 5), Bytes(16, 0x5A)) << "timeout_s changes nothing";
    EXPECT_EQ(dma.recv(0), Bytes{});
    EXPECT_EQ(fake().last_length, 0u);
    // Reads leave malloc_calls at zero, so recv never touches the shared transfer buffer.
    EXPECT_EQ(fake().malloc_calls, 0) << "a read goes to memory of its own";

    fake().result = -1;
    // Unlike send, a failed recv raises SystemError, after writing the failure line once.
    EXPECT_FALSE(isMarker(errorOf<SystemError>([&] { dma.recv(16); })));
    EXPECT_EQ(out.str(), kFailureLine) << "the line comes once, before the error";
}

TEST_F(StreamdmaTest, NoDeviceOrNoBufferRaises) {
    // init returning null makes the constructor raise; destroy is not called because there is no
    // device to release.
    fake().init_null = true;
    EXPECT_FALSE(isMarker(errorOf<SystemError>([&] { Streamdma dma(out); })));
    EXPECT_EQ(fake().destroy_calls, 0);
    fake().init_null = false;

    Streamdma dma(out);
    // A failed allocation raises before any transfer and is not remembered: malloc_calls reaches 3
    // as two failed tries plus one success.
    fake().malloc_null = true;
    EXPECT_FALSE(isMarker(errorOf<SystemError>([&] { dma.send(toBytes("abc")); })));
    EXPECT_FALSE(isMarker(errorOf<SystemError>([&] { dma._oneway_transfer(0, 4); })));
    EXPECT_EQ(fake().transfer_calls, 0);
    fake().malloc_null = false;
    EXPECT_EQ(dma.send(toBytes("abc")), 0) << "the next transfer asks for a buffer again";
    EXPECT_EQ(fake().malloc_calls, 3);
}

TEST_F(StreamdmaTest, TransfersFromSeveralThreadsShareTheBufferInTurn) {
    Streamdma dma(out);
    fake().fill = 1;
    // Odd threads send payloads, even threads run one-way writes; 4 threads of 50 transfers give
    // 200 transfers, and one allocation shows the buffer is created once even when the first uses
    // race.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2) dma.send(Bytes(64, static_cast<std::uint8_t>(t)));
                else dma._oneway_transfer(1, 64);
            }
        });
    // Clearing destroys the jthreads, which joins them before the counters are read.
    threads.clear();
    EXPECT_EQ(fake().transfer_calls, 200);
    EXPECT_EQ(fake().malloc_calls, 1);
}

}  // namespace
