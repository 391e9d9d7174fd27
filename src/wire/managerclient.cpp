/*
 * Speaks the manager protocol over TCP using length-framed messages, a two-way HMAC handshake, and
 * pickled requests and replies. A Connection starts non-blocking, so each wait during connect and
 * the handshake is a poll against the deadline and an optional wake descriptor. Once
 * authenticated, it switches to blocking reads and writes bounded by socket time-outs. A Proxy
 * makes one Connection on first use, asks the manager to accept it, and lets calls take turns on
 * it. Any failure part-way through an exchange drops that connection, so the next call starts
 * afresh. serverCall opens a separate connection for each call to the manager itself.
 */
#include "wire/managerclient.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "support/errors.hpp"

namespace selka::wire::manager {

namespace {

// The challenge marker is followed directly by the challenge body in the same message, while
// welcome and failure are whole messages compared byte for byte.
constexpr std::string_view kChallenge = "#CHALLENGE#";
constexpr std::string_view kWelcome = "#WELCOME#";
constexpr std::string_view kFailure = "#FAILURE#";
// Our own challenges name the digest; the random part is 40 bytes.
constexpr std::string_view kOwnDigest = "sha256";
constexpr std::size_t kOwnRandom = 40;

// Reinterprets the characters as bytes without copying; the view is only good while the string's
// storage lives, which here means string constants.
ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The length is checked first so memcmp never reads past a message shorter than the prefix.
bool startsWith(ByteView data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Any name not listed yields null, which answerChallenge turns into a ConnectionError and
// checkAnswer into a rejection.
const EVP_MD* digestByName(std::string_view name) {
    if (name == "md5") return EVP_md5();
    if (name == "sha256") return EVP_sha256();
    if (name == "sha384") return EVP_sha384();
    if (name == "sha3_256") return EVP_sha3_256();
    if (name == "sha3_384") return EVP_sha3_384();
    return nullptr;
}

// HMAC writes at most EVP_MAX_MD_SIZE bytes and reports the real length in len, for example 16 for
// md5 and 32 for sha256, so only that many bytes are returned.
Bytes hmac(const EVP_MD* md, ByteView key, ByteView message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()), message.data(), message.size(), out, &len))
        throw SystemError("HMAC computation failed");
    return Bytes(out, out + len);
}

// The digest a "{name}" prefix names, and where the rest begins. Messages of
// 16 or 20 bytes are the older form without a prefix.
struct Named {
    // Null both when there is no prefix and when the braces hold a name digestByName does not
    // know.
    const EVP_MD* md = nullptr;
    std::string name;
    // Offset of the first byte after the closing brace; stays 0 when unprefixed.
    std::size_t rest = 0;
    // True once a closing brace was found, even when the name inside is unknown, which lets
    // callers tell an unknown digest from the bare form.
    bool prefixed = false;
};
Named namedDigest(ByteView data) {
    Named n;
    // A message of exactly 16 or 20 bytes counts as bare even if its first byte happens to be '{',
    // so a raw digest of those sizes is never misread as a prefix.
    if (data.size() == 16 || data.size() == 20 || data.empty() || data[0] != '{') return n;
    // k runs up to 21, so the brace must close within the first 22 bytes and a name has at most 20
    // characters; "{sha256}..." closes at k=7, giving name "sha256" and rest 8.
    const std::size_t limit = std::min<std::size_t>(data.size(), 22);
    for (std::size_t k = 1; k < limit; ++k) {
        if (data[k] == '}') {
            n.prefixed = true;
            n.name.assign(reinterpret_cast<const char*>(data.data()) + 1, k - 1);
            n.md = digestByName(n.name);
            n.rest = k + 1;
            return n;
        }
    }
    // With no closing brace within reach, the message counts as bare, and callers use HMAC-MD5 of
    // the whole message.
    return n;
}

[[noreturn]] void timedOut() { throw TimeoutError("timed out"); }

// Rounds up, so 0.4 ms left still polls for 1 ms instead of timing out early; a passed deadline
// gives 0, and the cap keeps the count within poll's int argument.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until the deadline, or until `wake` (when not -1)
// is readable.
void waitFor(int fd, short events, Clock::time_point deadline, int wake) {
    // A poll that returns 0 loops back; the recomputed remainder then reaches 0 and throws
    // TimeoutError. EINTR likewise retries with the shrunk remainder.
    for (;;) {
        const int ms = remainingMs(deadline);
        if (ms == 0) timedOut();
        // When wake is -1 only the first entry is handed to poll, so the second is never examined.
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int rc = ::poll(p, wake >= 0 ? 2 : 1, ms);
        if (rc > 0) {
            // The wake event wins: even if the socket is ready too, a readable wake ends the wait
            // with ConnectionError.
            if (wake >= 0 && p[1].revents) throw ConnectionError("the wait for the manager was cut short");
            // Any revents on the socket returns, errors and hang-up included; the following send,
            // recv or getsockopt then reports the actual failure.
            return;
        }
        if (rc == 0) continue;
        if (errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
    }
}

}  // namespace

// For a body "{sha256}" plus random bytes the answer is "{sha256}" followed by the 32-byte
// HMAC-SHA256 of the whole body, prefix included; a body without a prefix gets just the 16-byte
// HMAC-MD5.
Bytes answerChallenge(ByteView authkey, ByteView message) {
    const Named n = namedDigest(message);
    if (!n.prefixed) return hmac(EVP_md5(), authkey, message);
    // A closed brace around an unknown name fails the handshake instead of falling back to MD5.
    if (!n.md) throw ConnectionError("authentication failed: the challenge names an unknown digest");
    Bytes out = toBytes("{" + n.name + "}");
    append(out, hmac(n.md, authkey, message));
    return out;
}

bool checkAnswer(ByteView authkey, ByteView message, ByteView response) {
    // The digest comes from the response's own prefix, not from our challenge, so the peer may
    // answer in any digest digestByName knows; a bare response is compared with HMAC-MD5.
    const Named n = namedDigest(response);
    Bytes expected;
    ByteView mac = response;
    if (n.prefixed) {
        if (!n.md) return false;
        expected = hmac(n.md, authkey, message);
        // Only the bytes after the closing brace are compared with the MAC.
        mac = response.subspan(n.rest);
    } else {
        expected = hmac(EVP_md5(), authkey, message);
    }
    // A MAC of the wrong length is rejected before comparing; CRYPTO_memcmp's time does not depend
    // on where the bytes differ.
    return mac.size() == expected.size() && CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) == 0;
}

// With kMaxMessage at 64 MiB, the decoded result may take up to 256 MiB before loads refuses it.
Reply decodeReply(ByteView message) {
    // A reply of many small byte strings (a batch of board replies) builds
    // a few times its own size in memory; a hostile one is still bounded.
    pickle::Value v = pickle::loads(message, {.max_input = kMaxMessage, .max_result = 4 * kMaxMessage});
    auto* t = std::get_if<pickle::Tuple>(&v.v);
    // The count and the first item's type are checked before str() is called, so a malformed reply
    // raises ValueError here rather than TypeError from the accessor.
    if (!t || t->items.size() != 2 || !t->items[0].get_if<std::string>())
        throw ValueError("malformed manager reply: " + v.kindName());
    // The result is moved out of the parsed tuple instead of copied.
    return Reply{t->items[0].str(), std::move(t->items[1])};
}

// Example: a record builtins.KeyError with args ('x',) yields "x", with args (1, 2) yields "(1,
// 2)", and any result that is neither text nor a record yields its repr.
std::string errorText(const Reply& reply) {
    if (const auto* s = reply.result.get_if<std::string>()) return *s;
    if (const auto* r = reply.result.get_if<pickle::Record>()) {
        if (r->args.empty()) return "";
        if (r->args.size() == 1) {
            if (const auto* s = r->args[0].get_if<std::string>()) return *s;
            return r->args[0].repr();
        }
        return pickle::Value(pickle::Tuple{r->args}).repr();
    }
    return reply.result.repr();
}

void raiseReply(const Reply& reply) {
    // The kind comes from kindName, so the KeyError record above gives RemoteError
    // "builtins.KeyError: x", and without args just "builtins.KeyError".
    if (reply.kind == "#ERROR") {
        const std::string text = errorText(reply);
        const std::string kind = reply.result.kindName();
        throw RemoteError(text.empty() ? kind : kind + ": " + text);
    }
    if (reply.kind == "#TRACEBACK") throw RemoteError(errorText(reply));
    if (reply.kind == "#UNSERIALIZABLE") throw RemoteError("Unserializable message: " + errorText(reply));
    // Every other kind ends here, "#RETURN" included, so callers test for "#RETURN" before calling
    // this.
    throw RemoteError(fmt::format("Unrecognized message type '{}'", reply.kind));
}

// ------------------------------------------------------------ Connection

Connection::Connection(const std::string& host, int port, ByteView authkey, Clock::time_point deadline, int wake)
    : wake_(wake) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only numeric IPv4 text is accepted: inet_pton returns 1 on success, and host names are
    // refused here rather than resolved.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw ValueError(fmt::format("manager address {}:{} is not an IPv4 address and port", host, port));
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Created non-blocking so that connect and the handshake can be bounded by the deadline and
    // cut short through wake.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    try {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A non-blocking connect normally fails with EINPROGRESS; writability then marks
        // completion, and SO_ERROR tells whether it succeeded.
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno != EINPROGRESS) throw std::system_error(errno, std::system_category(), "connect");
            wait(POLLOUT, deadline);
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) throw std::system_error(err, std::system_category(), "connect");
        }
        // The manager challenges first; then we challenge it.
        const Bytes challenge = recvMessage(deadline, kMaxHandshake);
        // The manager speaks first, so its challenge is answered and its welcome awaited before
        // ours is sent; each handshake message is capped at kMaxHandshake bytes.
        if (!startsWith(challenge, kChallenge)) throw ConnectionError("authentication failed: no challenge");
        // Only the part after the marker is answered, and it is MACed whole.
        sendMessage(answerChallenge(authkey, ByteView(challenge).subspan(kChallenge.size())), deadline);
        if (recvMessage(deadline, kMaxHandshake) != toBytes(kWelcome))
            throw ConnectionError("authentication failed: digest sent was rejected");

        // Our challenge is "{sha256}" followed by 40 random bytes, and the peer must MAC this
        // whole string, prefix included.
        Bytes ours = toBytes("{" + std::string(kOwnDigest) + "}");
        ours.resize(ours.size() + kOwnRandom);
        if (RAND_bytes(ours.data() + ours.size() - kOwnRandom, static_cast<int>(kOwnRandom)) != 1)
            throw SystemError("no random bytes for the challenge");
        Bytes message = toBytes(kChallenge);
        append(message, ours);
        sendMessage(message, deadline);
        const Bytes answer = recvMessage(deadline, kMaxHandshake);
        // On a wrong answer the failure marker is still sent before throwing, so the peer hears
        // the outcome.
        if (!checkAnswer(authkey, ours, answer)) {
            sendMessage(view(kFailure), deadline);
            throw ConnectionError("authentication failed: digest received was wrong");
        }
        sendMessage(view(kWelcome), deadline);
        // From here on the socket blocks, each call bounded by a socket time-out:
        // one system call per read on the hot path. A proxy's close() ends such
        // a call with shutdown().
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        // From here writeAll and readAll rely on socket time-outs instead of polling.
        blocking_ = true;
    } catch (...) {
        ::close(fd_);
        // A constructor that throws gets no destructor call, so the descriptor is closed here and
        // the error rethrown.
        fd_ = -1;
        throw;
    }
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// While the connection is made, the socket does not block, and every wait is
// a poll that watches the deadline and the wake event.
void Connection::wait(short events, Clock::time_point deadline) { waitFor(fd_, events, deadline, wake_); }

void Connection::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

void Connection::writeAll(const std::uint8_t* data, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        // The send time-out is refreshed each round to what is left; EAGAIN in blocking mode means
        // that time-out elapsed, and the loop retries until the deadline itself has passed.
        if (blocking_) setTimeout(SO_SNDTIMEO, deadline);
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t k = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (k > 0) {
            data += k;
            n -= static_cast<std::size_t>(k);
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!blocking_)
                wait(POLLOUT, deadline);
            else if (Clock::now() >= deadline)
                timedOut();
        } else if (k < 0 && errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "send");
        }
    }
}

void Connection::setTimeout(int option, Clock::time_point deadline) {
    // The socket blocks; each call is bounded by what is left until the deadline
    // (at least 1 ms: a zero time-out would mean no bound at all).
    const auto left = std::max<std::int64_t>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
    // Receive and send keep separate caches, since each option is set on the socket on its own.
    std::int64_t& current = option == SO_RCVTIMEO ? rcvTimeout_ : sndTimeout_;
    // Set again only when it changes noticeably, to spare a call per message.
    if (current > 0 && left <= current && left >= current - current / 64) return;
    // Splits the microseconds into whole seconds and the remainder, as timeval needs.
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv);
    current = left;
}

void Connection::readAll(std::uint8_t* data, std::size_t n, Clock::time_point deadline) {
    // Served from what the last read brought beyond the message before.
    const std::size_t buffered = std::min(n, in_.size() - inPos_);
    if (buffered) {
        std::memcpy(data, in_.data() + inPos_, buffered);
        inPos_ += buffered;
        data += buffered;
        n -= buffered;
    }
    // When the loop below runs, the buffer has been fully drained, so in_ is empty and free to
    // serve as scratch space.
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    }
    while (n > 0) {
        if (blocking_)
            setTimeout(SO_RCVTIMEO, deadline);
        else
            wait(POLLIN, deadline);
        // Small remainders go through the buffer, so that a header and its
        // body usually arrive with one call; large ones straight to `data`.
        const bool direct = n >= kReadChunk;
        // Example: a 4-byte header read pulls up to 4096 bytes in one recv, and the body's first
        // bytes are then served from in_ by the next call.
        if (!direct) in_.resize(kReadChunk);
        std::uint8_t* into = direct ? data : in_.data();
        const std::size_t room = direct ? n : kReadChunk;
        const ssize_t k = ::recv(fd_, into, room, 0);
        if (k > 0) {
            const auto got = static_cast<std::size_t>(k);
            if (direct) {
                data += got;
                n -= got;
            } else {
                // Only what was asked is copied; the rest stays in in_ from inPos_ on for the next
                // readAll.
                const std::size_t used = std::min(n, got);
                std::memcpy(data, in_.data(), used);
                data += used;
                n -= used;
                in_.resize(got);
                inPos_ = used;
                if (inPos_ == in_.size()) {
                    in_.clear();
                    inPos_ = 0;
                }
            }
        } else if (k == 0) {
            // Cleared so the scratch room is not mistaken for buffered data.
            in_.clear();
            throw ConnectionError("the manager closed the connection");
        } else {
            // The buffer was resized to kReadChunk for this recv; leaving it would make the next
            // call treat 4096 stale bytes as buffered.
            if (!direct) in_.clear();
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // In non-blocking mode EAGAIN just polls again; in blocking mode it means
                // SO_RCVTIMEO elapsed, and only a passed deadline ends the read.
                if (blocking_ && Clock::now() >= deadline) timedOut();
            } else if (errno != EINTR) {
                throw std::system_error(errno, std::system_category(), "recv");
            }
        }
    }
}

void Connection::sendMessage(ByteView message, Clock::time_point deadline) {
    // The cap keeps the length a non-negative int32, the only form recvMessage accepts without the
    // extended header; a 300-byte message gets the header 00 00 01 2c.
    if (message.size() > 0x7fffffffu) throw ValueError("message too long for the manager protocol");
    Bytes out(4 + message.size());
    const auto n = static_cast<std::uint32_t>(message.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    if (!message.empty()) std::memcpy(out.data() + 4, message.data(), message.size());
    writeAll(out.data(), out.size(), deadline);
}

Bytes Connection::recvMessage(Clock::time_point deadline, std::size_t limit) {
    std::uint8_t head[4];
    readAll(head, 4, deadline);
    const auto raw = static_cast<std::int32_t>((std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]});
    std::uint64_t size = 0;
    // A length of -1, all four bytes 0xff, announces a 64-bit big-endian length in the next 8
    // bytes; other negative lengths are refused.
    if (raw == -1) {
        std::uint8_t big[8];
        readAll(big, 8, deadline);
        for (auto b : big) size = (size << 8) | b;
    } else if (raw < 0) {
        throw ValueError(fmt::format("manager message with negative length {}", raw));
    } else {
        size = static_cast<std::uint64_t>(raw);
    }
    // The limit is checked before any room is taken, so a huge announced length costs nothing.
    if (size > limit) throw ValueError(fmt::format("manager message of {} bytes exceeds the limit of {}", size, limit));
    // The room grows with what arrives, doubling: a length alone takes no memory.
    const auto total = static_cast<std::size_t>(size);
    Bytes body;
    while (body.size() < total) {
        const std::size_t have = body.size();
        // Example: a 5 MiB body grows in steps of 1, 1, 2 and 1 MiB, each read in full before the
        // next resize.
        const std::size_t step = std::min(total - have, std::max(have, kFirstRoom));
        body.resize(have + step);
        readAll(body.data() + have, step, deadline);
    }
    return body;
}

Reply Connection::request(const pickle::Value& ident, std::string_view method, const pickle::Value& args,
                          const pickle::Value& kwds, Clock::time_point deadline, bool* sent) {
    // Framed in place: the length goes in front once the pickle is written.
    Bytes out{0, 0, 0, 0, 0x80, 3};
    const pickle::Value name{std::string(method)};
    pickle::dumpTupleInto(out, {&ident, &name, &args, &kwds});
    out.push_back('.');
    // The length covers everything after the four placeholder bytes, through the closing '.'.
    const auto n = static_cast<std::uint32_t>(out.size() - 4);
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    writeAll(out.data(), out.size(), deadline);
    // Set once the whole request is written and before the reply is read, so a failure while
    // waiting for the reply still reports the request as delivered.
    if (sent) *sent = true;
    return decodeReply(recvMessage(deadline));
}

// ------------------------------------------------------------ Proxy

Proxy::Proxy(std::string host, int port, Bytes authkey, std::string ident)
    : host_(std::move(host)), port_(port), authkey_(std::move(authkey)), ident_(std::move(ident)) {
    // The counter starts at 0, so waits are not woken until close() writes to it.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

Proxy::~Proxy() {
    // Runs before wake_ is closed, since close() writes to that descriptor.
    close();
    ::close(wake_);
    // The decref goes over a new connection with a one-second bound; any error, an absent manager
    // included, is swallowed so the destructor does not throw.
    try {
        // Gives the manager's reference back; a manager that is gone keeps nothing.
        serverCall(host_, port_, authkey_, "decref", {ident_}, Clock::now() + std::chrono::seconds(1));
    } catch (...) {
    }
}

void Proxy::close() {
    gate_.close(
        [this] {
            // The event ends the waits of a connection being made; shutdown()
            // the blocking calls of one that is made.
            const std::uint64_t one = 1;
            // Writing 1 makes the eventfd readable; it is never read back, so every later
            // handshake wait of this proxy also ends at once.
            [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
            // The same mutex guards call() setting live_, so shutdown() finds either no connection
            // or one whose handshake is done.
            std::lock_guard lock(liveMu_);
            if (live_) live_->shutdown();
        },
        [this] { dropConnection(); });
}

void Proxy::dropConnection() noexcept {
    {
        std::lock_guard lock(liveMu_);
        // live_ is cleared under the mutex before the Connection is destroyed, so close() never
        // calls shutdown() on a freed object.
        live_ = nullptr;
    }
    conn_.reset();
}

Reply Proxy::call(std::string_view method, const pickle::Value& args, const pickle::Value& kwds,
                  Clock::time_point deadline, bool* sent) {
    // Cleared first, so a call that fails before its request is written reports false.
    if (sent) *sent = false;
    const auto inside = gate_.enter();
    // Calls take turns on the connection; the wait counts against the call's time.
    const auto turn = turn_.take(deadline);
    // A turn not obtained before the deadline ends the call with TimeoutError.
    if (!turn) timedOut();
    try {
        if (!conn_) {
            // Passing wake_ lets close() interrupt this handshake's waits.
            conn_ = std::make_unique<Connection>(host_, port_, authkey_, deadline, wake_);
            {
                // Made: from now on close() ends its calls with shutdown().
                std::lock_guard lock(liveMu_);
                // Checked under liveMu_, the mutex close() holds when it shuts live_ down, so a
                // close that came during the handshake is seen here instead of leaving live_
                // unset.
                gate_.check();
                live_ = conn_.get();
            }
            // The first request on each new connection asks the manager to accept it; any reply
            // other than "#RETURN" is raised and, through the catch, drops the connection.
            const Reply accepted = conn_->request(pickle::None{}, "accept_connection", pickle::tuple({"RPCLink"}),
                                                  pickle::Value(pickle::Dict{}), deadline);
            if (accepted.kind != "#RETURN") raiseReply(accepted);
        }
        return conn_->request(ident_, method, args, kwds, deadline, sent);
    } catch (...) {
        // A reply may still be on its way: this connection is out of step.
        dropConnection();
        // Placed after the drop, so a close that ended this call is reported by the gate before
        // the original error is rethrown.
        gate_.check();
        throw;
    }
}

pickle::Value serverCall(const std::string& host, int port, ByteView authkey, std::string_view function,
                         std::vector<pickle::Value> args, Clock::time_point deadline) {
    // Each call uses its own connection without a wake descriptor, closed when conn leaves scope.
    Connection conn(host, port, authkey, deadline);
    Reply reply = conn.request(pickle::None{}, function, pickle::Value(pickle::Tuple{std::move(args)}),
                               pickle::Value(pickle::Dict{}), deadline);
    // Any reply other than "#RETURN" becomes RemoteError through raiseReply.
    if (reply.kind != "#RETURN") raiseReply(reply);
    return std::move(reply.result);
}

}  // namespace selka::wire::manager
