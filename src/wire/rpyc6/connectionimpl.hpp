#pragma once
// The state of one connection, shared by its pieces: the socket, the waiters,
// and the table of this side's values the service holds by reference.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "wire/rpyc6/connection.hpp"
#include "wire/rpyc6/protocol.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6 {
namespace detail {
inline constexpr int LABEL_VALUE = 1, LABEL_TUPLE = 2, LABEL_LOCAL_REF = 3, LABEL_REMOTE_REF = 4;
inline constexpr std::int64_t EXC_STOP_ITERATION = 1;

/// A value of this side that the service holds by reference.
struct LocalObj {
    enum Kind { Value, Iter, Method } kind = Value;
    PyValue value;                // the value; the iterated items; the method's target
    std::string method;           // bound method name
    PyValue source;               // what an iterator walks (shared, not copied)
    std::size_t length = 0;       // items it gives
    bool backwards = false;       // from the end (reversed)
    std::size_t pos = 0;          // iterator position (under the table lock)
    std::string type;             // qualified type name
    std::int64_t refs = 0;
    std::int64_t key = 0;         // id in the table
    std::shared_ptr<LocalObj> target;  // a bound method's object
};

/// The id the service sees for a type name (also a value's hash); in
/// connection.cpp.
std::int64_t typeId(const std::string& name);

/// Raised by a handler: sent to the service as that exception.
struct Refusal {
    std::string kind;
    std::string text;
    std::optional<PyValue> arg;  // the exception's argument when not the text
};
}  // namespace detail

struct Connection::Impl {
    using Deadline = std::chrono::steady_clock::time_point;

    int fd = -1;  // closed by close() once no call is inside, or by the destructor
    Config cfg;
    std::string name;  // "rpyc6 connection to host:port": what errors name
    std::weak_ptr<Connection> self;

    std::mutex m;
    std::condition_variable cv;
    bool sending = false;  // one frame at a time on the socket (under m)
    bool reading = false;
    bool closed = false;
    std::string close_reason;
    // Threads inside the connection, admitted or refused (under m): close()
    // waits for a refused call too, which still reads the connection to
    // raise its error.
    std::size_t calls = 0;
    struct Reply {
        bool is_exc = false;
        PyValue value;
        std::optional<ServiceError> error;
        bool stop_iteration = false;
    };
    /// A request whose reply is owed: `awaited` while a caller waits for it;
    /// the reply of one nobody waits for any more (timed out, or sent without
    /// waiting) is read and dropped.
    struct Slot {
        bool awaited = true;
        std::optional<Reply> reply;
    };
    std::unordered_map<std::int64_t, Slot> pending;
    /// Requests nobody waits for any more, oldest first (under m). A service
    /// that never answers them would grow the table by one slot each: past
    /// kMaxAbandoned the oldest slots go, and a reply numbered at or below
    /// `forgotten` that finds no slot is dropped as theirs would have been.
    std::set<std::int64_t> abandoned;
    std::int64_t forgotten = -1;
    static constexpr std::size_t kMaxAbandoned = 1024;
    std::atomic<std::int64_t> seq{0};
    Bytes rbuf;  // used by the reading thread only

    mutable std::mutex objs_m;
    std::unordered_map<std::int64_t, std::shared_ptr<detail::LocalObj>> objs;

    /// A call inside the connection, from entry to return: close() waits
    /// until none is left but the closing thread's own. Refused with
    /// ConnectionError once the connection is closed.
    class Inside {
    public:
        explicit Inside(Impl& c);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        Impl& c_;
    };
    /// Enters like Inside but reports a closed connection as false; the
    /// thread is inside either way, until leave().
    bool tryEnter();
    void leave();
    /// Waits until no thread but `mine` of the caller's own is inside (under `lk` on m).
    void awaitLeaving(std::unique_lock<std::mutex>& lk, std::size_t mine);
    /// ConnectionError naming the connection and why it closed (under m).
    ConnectionError closedError() const;

    ~Impl();

    // -------- sending (connection.cpp)
    /// Sends one message, waiting for the socket no later than `deadline`.
    /// TimeoutError when nothing of it went out in time (the stream stays
    /// whole); a frame cut short breaks the stream, so that closes the
    /// connection (ConnectionError), as does a failed send.
    void sendMessage(int type, std::int64_t s, PyValue payload, Deadline deadline);
    /// The deadline of a message no caller waits for: the request time-out from now.
    Deadline defaultDeadline() const;
    /// Closes the connection for `reason` (the first reason stays) and wakes
    /// every wait on it; the descriptor stays until no call is inside.
    void shutdownWith(const std::string& reason);
    /// shutdownWith, then the ConnectionError of the closed connection.
    [[noreturn]] void fail(const std::string& reason);
    /// A new sequence number whose reply is owed.
    std::int64_t expect(bool awaited);
    /// No caller waits for the reply of `s` any more (under m); the oldest
    /// such slots beyond the bound are forgotten.
    void abandon(std::int64_t s);
    /// Forgets request `s`; what its slot held is destroyed here, after the
    /// lock is released.
    void forget(std::int64_t s);
    /// Sends DEL for a service object whose last handle went (nothing when
    /// the connection is closed; failures are dropped).
    void release(const PyTuple& id_pack) noexcept;

    // -------- boxing (connection.cpp)
    /// One more reference the service holds (the count saturates: the service
    /// may have added any number by releasing a negative count).
    static void addRef(detail::LocalObj& o);
    std::int64_t keep(const std::shared_ptr<detail::LocalObj>& o, std::int64_t key);
    PyValue idPack(const std::string& type, std::int64_t key);
    PyValue boxLocal(const std::shared_ptr<detail::LocalObj>& o);
    /// The value as it travels (taken over: a large argument is not copied).
    PyValue box(PyValue v);
    std::shared_ptr<detail::LocalObj> localOf(const PyValue& id_pack);
    /// Unboxes a value the service sent, taking it over (nothing the
    /// message built is copied). Local references become the held value (or
    /// the local object when `obj` is given).
    PyValue unbox(PyValue package, std::shared_ptr<detail::LocalObj>* obj = nullptr);
    Reply excReply(const PyValue& raw);

    // -------- serving the service's callbacks (callbacks.cpp)
    PyValue callMethod(const std::shared_ptr<detail::LocalObj>& o, const std::string& name,
                       const std::vector<PyValue>& args, const std::vector<std::pair<PyValue, PyValue>>& kwargs);
    /// A data attribute, or nullopt for a method of the object.
    std::optional<PyValue> getAttr(const std::shared_ptr<detail::LocalObj>& o, const std::string& name);
    /// Runs one request of the service and returns its boxed reply payload.
    std::pair<int, PyValue> serve(PyValue payload);
    static PyValue excPayload(const std::string& kind, const PyValue& arg);

    // -------- receiving (connection.cpp)
    /// Handles one message: a request of the service is served and answered,
    /// a reply goes to its waiter. Only the reading thread calls it.
    void dispatch(const Bytes& data);
    Reply wait(std::int64_t s, std::chrono::steady_clock::time_point deadline);
    /// Handles the whole frames in the buffer (one at least; once `deadline`
    /// has passed, only the replies among the rest), or waits for more bytes. A message that cannot
    /// be held in memory ends the connection like a malformed one.
    void readSome(std::chrono::steady_clock::time_point deadline);
    void readFrames(std::chrono::steady_clock::time_point deadline);
};

}  // namespace selka::wire::rpyc6
