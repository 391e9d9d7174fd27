// Decoding of RPC events as the RPC link receives them. An event that decodes
// must encode and decode again to the same name, identifiers and arguments.
#include <cstdlib>
#include <string>

#include "harness.hpp"
#include "wire/zerorpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::wire;
    zerorpc::Event ev;
    try {
        ev = zerorpc::decodeEvent(ByteView(data, size));
    } catch (const selka::Error&) {
        return 0;
    }
    const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    std::optional<std::string> responseTo;
    if (ev.response_to) responseTo = text(*ev.response_to);
    Bytes again;
    try {
        again = zerorpc::encodeEvent(text(ev.message_id), responseTo, ev.name, ev.args);
    } catch (const ValueError&) {
        return 0;  // nested deeper than requests may be
    }
    const zerorpc::Event back = zerorpc::decodeEvent(again);
    if (back.name != ev.name || back.message_id != ev.message_id || back.response_to != ev.response_to ||
        back.args.repr() != ev.args.repr())
        std::abort();
    return 0;
}
