// The pickle reader, as the RPC link meets it in the queue manager's replies.
// What it accepts must come back the same through our own writer. It also
// reads with the shipped bounds, which the run's memory limit
// (fuzz/flags/pickle) must hold: a short input that builds far more than
// itself is a finding.
#include <cstdlib>

#include "harness.hpp"
#include "wire/managerclient.hpp"
#include "wire/pickle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::wire;
    const ByteView input(data, size);
    fuzz::expectErrors([&] { (void)pickle::loads(input); });

    pickle::Value value;
    try {
        // A small result bound keeps every run short; the bound itself is what is tried.
        value = pickle::loads(input, {.max_result = 256u << 10});
    } catch (const selka::Error&) {
        return 0;
    }
    // The manager's reply reader on what the bounded read took.
    fuzz::expectErrors([&] {
        const manager::Reply reply = manager::decodeReply(input);
        (void)manager::errorText(reply);
        if (reply.kind != "#RETURN") manager::raiseReply(reply);
    });

    Bytes again;
    try {
        again = pickle::dumps(value);
    } catch (const ValueError&) {
        return 0;  // what protocol 3 cannot write (keywords of a record, line breaks in a name)
    }
    if (pickle::loads(again).repr() != value.repr()) std::abort();

    return 0;
}
