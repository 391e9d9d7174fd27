// What the remote board service sends: frames and messages (type byte and
// brine), the requests it makes on values passed by reference, and the
// pickles of its answers (numpy arrays, dtypes and scalars read as data).
// The first byte picks the reader (bits 0-1) and the bounds (bit 2: the
// shipped defaults, under which a few kilobytes must not build much).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.hpp"
#include "wire/rpyc6.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    namespace r6 = selka::wire::rpyc6;
    if (size < 1) return 0;
    const ByteView input(data + 1, size - 1);
    r6::Config cfg;
    if ((data[0] & 4) == 0) {
        cfg.max_frame = 1u << 16;
        cfg.max_decompressed = 1u << 20;
        cfg.max_message_memory = 4u << 20;
    }
    switch (data[0] % 4) {
        case 0: {  // brine: what it reads comes back the same through our writer
            r6::PyValue v;
            try {
                v = r6::brine::load(input, cfg.max_depth, cfg.max_int_digits, cfg.max_message_memory);
            } catch (const selka::Error&) {
                return 0;
            }
            Bytes once = r6::brine::dump(v);
            if (r6::brine::dump(r6::brine::load(once)) != once) std::abort();
            break;
        }
        case 1: {  // a stream of frames, each a message
            fuzz::expectErrors([&] {
                Bytes buf(input.begin(), input.end()), frame;
                while (r6::unframe(buf, frame, cfg)) {
                    r6::Message m = r6::parseMessage(frame, cfg);
                    (void)m.payload.repr();
                }
            });
            break;
        }
        case 2: {  // a connection fed with these bytes, serving and taking replies
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
            auto conn = r6::Connection::adopt(sv[0], cfg);
            if (::write(sv[1], input.data(), input.size()) < 0) {
            }
            ::shutdown(sv[1], SHUT_WR);
            fuzz::expectErrors([&] {
                // With time left, a call handles every frame already read
                // (once its time is over it handles one).
                for (int i = 0; i < 64; ++i) conn->serve(1.0);
            });
            ::close(sv[1]);
            break;
        }
        case 3: {  // an answer's pickle, read as data
            fuzz::expectErrors([&] {
                r6::PyValue v = r6::loadsData(input);
                (void)v.repr();
                (void)r6::dumps(v);
            });
            break;
        }
    }
    return 0;
}
