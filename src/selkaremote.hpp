#pragma once
// Client of the remote board service: driver calls forwarded by name to the
// service root over an RPyC connection, and control of the service itself.
//
// The connection is plain TCP without authentication: trusted network only.
//
// Destroying the client closes every connection it opened that is still
// alive (replaced ones included), which wakes the calls and restart threads
// waiting on them, then waits until no call is left inside the client and
// joins the restart threads.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/exactint.hpp"
#include "support/callgate.hpp"
#include "wire/rpyc6.hpp"

namespace selka {

namespace remote = wire::rpyc6;

/// The names of the three digitizer capture kinds.
inline constexpr const char* raw_mode = "raw_mode";
inline constexpr const char* avg_mode = "avg_mode";
inline constexpr const char* demodulation_mode = "demodulation_mode";

/// The connector: called with host, port and a new options mapping; returns a
/// connection whose `root` is the service root.
using RpycConnect =
    std::function<remote::Connected(const std::string& host, int port, const remote::Options& config)>;
/// The connector that constructions and reconnections use; rebinding it
/// changes later connections.
RpycConnect& rpyc_connect();

class SelkaRemote {
public:
    static constexpr const char* raw_mode = selka::raw_mode;
    static constexpr const char* avg_mode = selka::avg_mode;
    static constexpr const char* demodulation_mode = selka::demodulation_mode;

    using Args = std::vector<remote::PyValue>;
    using Kwargs = remote::Kwargs;
    using Value = remote::PyValue;

    /// Stores host and port and connects.
    explicit SelkaRemote(std::string host, infrastructure::ExactInt port = 9904);
    /// Closes the connections it opened, waits for the calls under way to
    /// leave, then joins the restart threads.
    virtual ~SelkaRemote();
    SelkaRemote(const SelkaRemote&) = delete;
    SelkaRemote& operator=(const SelkaRemote&) = delete;

    /// "<Selka Device [host:port]>".
    virtual std::string repr() const;

    /// Opens a new connection to the current host and port and replaces `conn`.
    void connect();
    /// Calls the service's `restart_service` on a background thread; returns at once.
    void restart_service();
    void poweroff();
    void reboot();

    Value readback(const Args& args = {}, const Kwargs& kwargs = {});
    /// Forwards the call; a progress query ("query" by position or as the
    /// keyword `name`) answered with a number becomes a progress text.
    Value idelay(const Args& args = {}, const Kwargs& kwargs = {});
    /// IIR coefficients ("IIR_FILTER_COE", "IIR") travel as JSON text.
    Value write(const std::string& name, const Value& value, const Kwargs& kwargs = {});
    Value read(const Args& args = {}, const Kwargs& kwargs = {});
    /// `jt_settings` travels as an ordered mapping.
    Value run(const Args& args = {}, const Kwargs& kwargs = {});
    Value waveform(const Args& args = {}, const Kwargs& kwargs = {});
    Value adcread(const Args& args = {}, const Kwargs& kwargs = {});
    /// The further arguments travel pickled; the answer is read as data.
    Value adcwrite(const std::string& name, const Args& args = {}, const Kwargs& kwargs = {});
    Value adcrun(const Args& args = {}, const Kwargs& kwargs = {});
    Value dcread(const Args& args = {}, const Kwargs& kwargs = {});
    Value dcwrite(const std::string& name, const Value& value, const Kwargs& kwargs = {});

    /// The service root's attributes, fetched at every read.
    Value numpy() const;
    Value waveforms() const;

    std::string host;
    std::int64_t port;
    /// The service root of the current connection.
    std::shared_ptr<remote::RemoteRef> conn;

protected:
    std::string reprWith(const char* head) const;

private:
    /// One call under way in the client, from entry to return; raises
    /// ConnectionError "<repr> is closed" once destruction has begun.
    class Call {
    public:
        explicit Call(const SelkaRemote& c);

    private:
        support::CallGate::Pass pass_;
    };
    Value forward(const char* name, const Args& args, const Kwargs& kwargs);
    /// The current root, taken once per call: `connect` may replace it meanwhile.
    std::shared_ptr<remote::RemoteRef> root() const;

    /// Closes every connection still alive (wakes what waits on them).
    void closeOpened() noexcept;
    /// Keeps a connection the connector has just opened among those that
    /// destruction closes; closes it at once when destruction has begun.
    void track(const std::shared_ptr<remote::Connection>& c);

    mutable std::mutex m_;
    // The calls under way, which destruction waits for (its errors name repr()).
    support::CallGate gate_{"SelkaRemote"};
    /// Every connection opened, so that destruction can close those still alive.
    std::vector<std::weak_ptr<remote::Connection>> opened_;
    /// A restart thread, and whether it has ended (joined by the next restart
    /// that finds it so, the rest by destruction).
    struct Restart {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Restart> threads_;
};

/// The same client with another text form: "<Remote Device [host:port]>".
class RemoteDriver : public SelkaRemote {
public:
    using SelkaRemote::SelkaRemote;
    std::string repr() const override;
};

/// The progress text of `idelay` for a fraction of completion: the
/// percentage formatted with "% .0f", then "% [", "=" × ⌊f·50⌋, ">",
/// "_" × ⌊(1-f)·50⌋ and "]". Integer fractions give integer products. A
/// part longer than `most` characters (the memory bound of what one message
/// may make the client build) is refused (OverflowError) before it is built.
std::string idelayProgress(const remote::PyValue& fraction,
                           std::size_t most = remote::Config{}.max_message_memory);

/// OrderedDict(x) of the host for the kinds a segment program may come in:
/// a mapping (its items in order; a service mapping is copied first) or a
/// sequence of pairs, a later pair replacing the value of an earlier equal
/// key in its place. Linear in the number of pairs.
remote::PyValue orderedOf(const remote::PyValue& v);

/// JSON of a value the way the host's writer writes it with no options.
std::string jsonText(const remote::PyValue& value);

}  // namespace selka
