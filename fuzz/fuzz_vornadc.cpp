// The digitizer board's receives: result packets as a link hands them over,
// counted, checked for their numbers ("v5") and decoded.
//
// Input: byte 0 picks the capture (raw, averaged, demodulated), the board
// ("v5" or another version) and, in bit 3, a link that matches on a length
// field alone and so may hand over packets of any size (a frame link given
// cut frames); bytes 1-2 the width in nanoseconds, byte 3 the
// trigger count M, byte 4 the window count; then packets, each a 2-byte
// big-endian length and that many bytes.
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "adc/vornadc.hpp"
#include "harness.hpp"
#include "infrastructure/config.hpp"

namespace {

using namespace selka;

// Hands over the packets of the asked-for length (any length when
// `anyLength`), up to the batch size.
class StubLink : public infrastructure::Link {
public:
    std::vector<Bytes> packets;
    bool anyLength = false;
    void send(ByteView, const infrastructure::SendArgs&) override {}
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return std::nullopt; }
    std::optional<infrastructure::BatchResult> recv_batch_by_type(std::size_t len, int batch,
                                                                  std::optional<double>) override {
        infrastructure::BatchResult r;
        for (const Bytes& p : packets)
            if ((anyLength || p.size() == len) && r.second < batch) {
                r.first.push_back(p);
                ++r.second;
            }
        return r;
    }
    void close() override {}
    std::string_view link_name() const override { return "StubLink"; }
};

std::unique_ptr<adc::vornadc> board(const std::string& version) {
    nlohmann::json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"}, {"port", 0},
                           {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}, {"period", 4.0}};
    infrastructure::setConfig({{"version", version}, {"netif_ip", "127.0.0.1"}, {"hosts", {{"fuzz", host}}}});
    auto b = std::make_unique<adc::vornadc>("fuzz", adc::VornadcArgs{},
                                            infrastructure::BoardOptions{.logger = fuzz::quietLogger()});
    b->_sock = std::make_unique<StubLink>();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<adc::vornadc> v5 = board("v5");
    static const std::unique_ptr<adc::vornadc> v3 = board("v3");
    if (size < 5) return 0;
    adc::vornadc& b = data[0] & 1 ? *v5 : *v3;
    auto& link = static_cast<StubLink&>(*b._sock);
    link.packets.clear();
    link.anyLength = (data[0] & 8) != 0;
    for (std::size_t at = 5; at + 2 <= size;) {
        const std::size_t len = std::size_t{data[at]} << 8 | data[at + 1];
        at += 2;
        const std::size_t take = std::min(len, size - at);
        link.packets.emplace_back(data + at, data + at + take);
        at += take;
    }
    const double width = static_cast<double>(data[1] << 8 | data[2]);
    const std::int64_t M = data[3], wids = data[4] % 8;
    switch (data[0] >> 1 & 3) {
        case 0: fuzz::expectErrors([&] { (void)b.raw_mode_receive(1, width, 1, 0.0); }); break;
        case 1: fuzz::expectErrors([&] { (void)b.avg_mode_receive(1, width, 1, 0.0); }); break;
        default:
            fuzz::expectErrors([&] {
                (void)b.demodulation_mode_receive(M, wids, {.freq_cnt = 16, .channel_cnt = 8, .timeout = 0.0});
            });
    }
    return 0;
}
