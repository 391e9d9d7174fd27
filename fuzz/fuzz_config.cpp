// The configuration file reader and every query over what it read.
#include <string>

#include "harness.hpp"
#include "infrastructure/config.hpp"

namespace {
// Each query runs inside fuzz::expectErrors, so each getter is tried on its own, and its result is
// discarded.
template <class F>
void query(F&& f) {
    selka::fuzz::expectErrors([&] { (void)f(); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::infrastructure;
    const auto path = fuzz::writeScratch("selka.json", fuzz::text(data, size));
    bool loaded = false;
    fuzz::expectErrors([&] {
        loadConfigFile(path.string());
        loaded = true;
    });
    // The queries run only when the file loaded without an error; an input that fails to load ends
    // here.
    if (!loaded) return 0;
    query([] { return QuerySelkaVersion(); });
    query([] { return QuerySelkaMaxJTIndex(); });
    query([] { return GetNetif(); });
    query([] { return GetNetifIP(); });
    // Each per-host getter is tried under three host keys, one of them in MAC form.
    for (const char* host : {"h", "awg", "00:0a:35:01:02:03"}) {
        query([&] { return QueryHostChannels(host); });
        query([&] { return QueryHostSamplerate(host); });
        query([&] { return QueryHostPeriod(host); });
        query([&] { return QueryHostDelay(host); });
        query([&] { return QueryHostSocketType(host); });
        query([&] { return QueryHostMac(host); });
        query([&] { return QueryHostIp(host); });
        query([&] { return QueryHostPort(host); });
        query([&] { return QueryHostNetIface(host); });
        query([&] { return QueryHostNetIfaceIP(host); });
        // Unlike show_host, this passes the host key itself, not a MAC, to QueryTransparent.
        query([&] { return QueryTransparent(host); });
    }
    return 0;
}
