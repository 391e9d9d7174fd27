/*
 * Tests the SelkaRemote client and its RemoteDriver variant against a Python RPyC service that
 * each RemoteService test starts as a child process and reaches on the port the child prints
 * first. Tests either use the bound connector or swap rpyc_connect() for one that records or
 * reconfigures connections, and TearDown puts the saved connector back. The service's test_set
 * picks what an operation answers and test_log reports what it received, so each test checks both
 * the answer and what arrived. Later tests drive the rpyc6 layer directly: brine encoding, frames,
 * and malformed frames written into a socketpair.
 */
#include "selkaremote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/child_process.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/loopback_listener.hpp"

namespace selka::wire::rpyc6 {
// Failures show values as the host writes them.
void PrintTo(const PyValue& v, std::ostream* os) { *os << v.repr(); }
}  // namespace selka::wire::rpyc6

namespace {

using namespace selka;
namespace r6 = selka::wire::rpyc6;
using r6::PyValue;
using selka::testing::errorOf;
using selka::testing::LoopbackListener;

// Reads two hex digits per byte; a trailing odd digit is ignored.
Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Two lowercase hex digits per byte, so hexOf(hexBytes(s)) gives s back for lowercase even-length
// text.
std::string hexOf(const Bytes& b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}
// ordered is false by default; the expectations that stand for an OrderedDict pass true.
PyValue dictOf(std::vector<std::pair<PyValue, PyValue>> items, bool ordered = false) { return r6::dict(std::move(items), ordered); }
// A one-dimensional array of float64 values: the shape holds the count and data holds 8 bytes per
// value, copied straight from the doubles.
PyValue f64Array(std::vector<double> xs) {
    r6::PyArray a;
    a.dtype.descr = "<f8";
    a.shape = {static_cast<std::int64_t>(xs.size())};
    a.data.resize(xs.size() * 8);
    std::memcpy(a.data.data(), xs.data(), a.data.size());
    return a;
}

/// The board service in Python (RPyC ThreadedServer), one per test.
class RemoteService : public ::testing::Test {
protected:
    void SetUp() override {
        // The service script sits in fixtures beside the tests directory, found from this file's
        // own path.
        auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "remote_service.py";
        peer_ = std::make_unique<selka::testing::ChildProcess>(std::vector<std::string>{"/usr/bin/python3", script.string()});
        // The child's first output line is its port, awaited for up to 20 seconds; stoi throws if
        // that line is not a number.
        port_ = std::stoi(peer_->readLine(std::chrono::seconds(20)));
        // Kept so that TearDown can undo the connectors some tests install.
        saved_ = rpyc_connect();
    }
    void TearDown() override { rpyc_connect() = saved_; }

    /// Sets what the service answers for `op`: a Python expression over args and kwargs.
    void answer(SelkaRemote& c, const std::string& op, const std::string& code) {
        // The code is a Python expression the service evaluates over args and kwargs whenever op
        // is called.
        c.conn->callattr("test_set", {op, code});
    }
    nlohmann::json log(SelkaRemote& c) {
        PyValue text = c.conn->callattr("test_log");
        // The tests read this as the entries recorded since the previous call, so at(0) is the
        // call just made and an empty log means nothing reached the service.
        return nlohmann::json::parse(*text.get_if<std::string>());
    }

    std::unique_ptr<selka::testing::ChildProcess> peer_;
    int port_ = 0;
    RpycConnect saved_;
};

TEST_F(RemoteService, ConstructionConnectsThroughTheBoundConnectorAndShowsTheEndpoint) {
    struct Seen {
        std::string host;
        int port;
        r6::Options config;
    };
    std::vector<Seen> seen;
    int real = port_;
    // Records what the constructor passes and still connects to the real service, since nothing
    // listens on 9904 or 1234.
    rpyc_connect() = [&](const std::string& h, int p, const r6::Options& cfg) {
        seen.push_back({h, p, cfg});
        return r6::connect("127.0.0.1", real, cfg);
    };
    struct Case {
        bool driver;
        bool givePort;
        const char* text;
        int port;
    } cases[] = {
        {false, false, "<Selka Device [localhost:9904]>", 9904},
        {false, true, "<Selka Device [localhost:1234]>", 1234},
        {true, false, "<Remote Device [localhost:9904]>", 9904},
        {true, true, "<Remote Device [localhost:1234]>", 1234},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        seen.clear();
        std::unique_ptr<SelkaRemote> client;
        // Each constructor form, with and without a port, must connect exactly once; without a
        // port the default is 9904.
        if (c.driver) client = c.givePort ? std::make_unique<RemoteDriver>("localhost", 1234) : std::make_unique<RemoteDriver>("localhost");
        else client = c.givePort ? std::make_unique<SelkaRemote>("localhost", 1234) : std::make_unique<SelkaRemote>("localhost");
        EXPECT_EQ(client->repr(), c.text);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].host, "localhost");
        EXPECT_EQ(seen[0].port, c.port);
        // The connector gets exactly three options, in this order and with these values.
        ASSERT_EQ(seen[0].config.size(), 3u);
        EXPECT_EQ(seen[0].config[0].first, "allow_public_attrs");
        EXPECT_EQ(seen[0].config[0].second, PyValue(true));
        EXPECT_EQ(seen[0].config[1].first, "allow_pickle");
        EXPECT_EQ(seen[0].config[1].second, PyValue(true));
        EXPECT_EQ(seen[0].config[2].first, "sync_request_timeout");
        EXPECT_EQ(seen[0].config[2].second, PyValue(600));
        ASSERT_NE(client->conn, nullptr);
    }
    EXPECT_STREQ(SelkaRemote::raw_mode, "raw_mode");
    EXPECT_EQ(RemoteDriver::avg_mode, selka::avg_mode);
    EXPECT_STREQ(RemoteDriver::demodulation_mode, "demodulation_mode");
}

TEST_F(RemoteService, ReconnectReachesTheNewEndpointAndAFailedOneKeepsTheRoot) {
    SelkaRemote c("127.0.0.1", port_);
    auto first = c.conn;
    // connect() always opens a fresh connection, so the root changes even though the endpoint is
    // the same.
    c.connect();
    EXPECT_NE(c.conn, first);
    auto second = c.conn;
    c.port = 1;  // nothing listens there
    // A failed connection leaves the last working root in place, yet repr already shows the new
    // port.
    EXPECT_THROW(c.connect(), ConnectionError);
    EXPECT_EQ(c.conn, second);
    EXPECT_EQ(c.repr(), "<Selka Device [127.0.0.1:1]>");
    c.port = port_;
    c.connect();
    // After going back to the live port the client works again; the service answers None when no
    // answer is set.
    EXPECT_EQ(c.readback(), PyValue());
}

TEST_F(RemoteService, PlainForwardersPassArgumentsAndAnswerUnchanged) {
    SelkaRemote c("127.0.0.1", port_);
    const char* ops[] = {"readback", "read", "waveform", "adcread", "adcrun", "dcread"};
    using Fn = PyValue (SelkaRemote::*)(const SelkaRemote::Args&, const SelkaRemote::Kwargs&);
    Fn fns[] = {&SelkaRemote::readback, &SelkaRemote::read,   &SelkaRemote::waveform,
                &SelkaRemote::adcread,  &SelkaRemote::adcrun, &SelkaRemote::dcread};
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        SCOPED_TRACE(ops[i]);
        // Each operation answers a list that doubles the first argument and holds the sorted
        // keyword names.
        answer(c, ops[i], "[args[0] * 2, sorted(kwargs)]");
        // 21 comes back as 42, and the kwargs given as k then b come back sorted as b, k.
        PyValue got = (c.*fns[i])({21, "a", r6::list({1, 2.5})}, {{"k", 2.5}, {"b", PyValue()}});
        auto ref = got.ref();
        // The answer stays on the service's side as a reference; obtain() copies it here for the
        // comparison.
        ASSERT_NE(ref, nullptr);  // the service's list comes by reference
        EXPECT_EQ(ref->typeName(), "builtins.list");
        EXPECT_EQ(ref->obtain(), r6::list({42, r6::list({"b", "k"})}));
        auto entry = log(c).at(0);
        EXPECT_EQ(entry["op"], ops[i]);
        EXPECT_EQ(entry["args"][0]["type"], "int");
        EXPECT_EQ(entry["args"][1]["value"], "'a'");
        EXPECT_EQ(entry["args"][2]["type"], "list");
        EXPECT_EQ(entry["args"][2]["value"], "[1, 2.5]");
        EXPECT_EQ(entry["args"][2]["iter"], "[1, 2.5]");
        // Keyword arguments reach the service in the order given, k before b.
        EXPECT_EQ(entry["kwargs"][0][0], "k");
        EXPECT_EQ(entry["kwargs"][1][1]["value"], "None");
    }
}

TEST_F(RemoteService, WriteSendsFilterCoefficientsAsJsonText) {
    SelkaRemote c("127.0.0.1", port_);
    answer(c, "write", "'done'");
    // dcwrite echoes its second argument, so the last check sees the value exactly as it arrived.
    answer(c, "dcwrite", "args[1]");
    struct Case {
        std::string name;
        PyValue value;
        const char* type;
        const char* sent;
    } cases[] = {
        {"IIR", r6::list({r6::list({1, 0.5}), r6::list({-2, 1e-7})}), "str", "'[[1, 0.5], [-2, 1e-07]]'"},
        {"IIR_FILTER_COE", "text", "str", "'\"text\"'"},
        {"IIR", dictOf({{"a", PyValue()}, {1, true}}), "str", "'{\"a\": null, \"1\": true}'"},
        {"iir", r6::list({1, 2}), "list", "[1, 2]"},
        {"AMP", 1.5, "float", "1.5"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name + " " + k.sent);
        EXPECT_EQ(c.write(k.name, k.value, {{"ch", 3}}), PyValue("done"));
        auto e = log(c).at(0);
        EXPECT_EQ(e["args"][0]["value"], "'" + k.name + "'");
        EXPECT_EQ(e["args"][1]["type"], k.type);
        EXPECT_EQ(e["args"][1]["value"], k.sent);
        EXPECT_EQ(e["kwargs"][0][0], "ch");
    }
    // Bytes cannot be turned into JSON, so the call fails before anything is sent, as the empty
    // log shows next.
    EXPECT_EQ(errorOf<TypeError>([&] { c.write("IIR", Bytes{1}); }), "Object of type bytes is not JSON serializable");
    EXPECT_TRUE(log(c).empty());
    EXPECT_EQ(c.dcwrite("IIR", 7), PyValue(7));  // no conversion in dcwrite
}

TEST_F(RemoteService, RunSendsTheSegmentProgramAsAnOrderedMapping) {
    SelkaRemote c("127.0.0.1", port_);
    PyValue seg = dictOf({{"wave", "w1"}, {"cycles", 3}});
    struct Case {
        const char* name;
        r6::Kwargs kwargs;
        const char* type;
        std::vector<std::string> keys;
    } cases[] = {
        {"mapping", {{"jt_settings", dictOf({{"b", seg}, {"a", 1}, {"c", 2}})}}, "OrderedDict", {"b", "a", "c"}},
        {"pairs", {{"jt_settings", r6::list({r6::tuple({"z", 1}), r6::list({"y", 2})})}}, "OrderedDict", {"z", "y"}},
        {"empty", {{"jt_settings", dictOf({})}}, "OrderedDict", {}},
        {"none", {{"jt_settings", PyValue()}}, "NoneType", {}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.run({}, k.kwargs);
        auto e = log(c).at(0);
        EXPECT_EQ(e["kwargs"][0][0], "jt_settings");
        EXPECT_EQ(e["kwargs"][0][1]["type"], k.type);
        // Only an OrderedDict has keys to compare.
        if (std::string(k.type) == "OrderedDict") {
            EXPECT_EQ(e["kwargs"][0][1]["keys"], k.keys);
        }
    }
    // The records inside travel unchanged; a program given by position is not converted.
    c.run({dictOf({{"s", 1}})}, {{"jt_settings", dictOf({{"b", seg}})}});
    auto e = log(c).at(0);
    EXPECT_EQ(e["args"][0]["type"], "dict");
    EXPECT_EQ(e["kwargs"][0][1]["items"], "[('b', {'wave': 'w1', 'cycles': 3})]");
    // A string is read as a sequence of one-character elements and is refused, as is an int, and
    // nothing is sent for either.
    EXPECT_EQ(errorOf<ValueError>([&] { c.run({}, {{"jt_settings", "prog.json"}}); }),
              "dictionary update sequence element #0 has length 1; 2 is required");
    EXPECT_THROW(c.run({}, {{"jt_settings", 5}}), TypeError);
    EXPECT_TRUE(log(c).empty());
}

TEST_F(RemoteService, AdcwritePicklesItsValuesAndReadsTheAnswerAsData) {
    SelkaRemote c("127.0.0.1", port_);
    answer(c, "adcwrite", "None");
    // Every positional argument after the first travels pickled, so the service shows what each
    // one unpickles to; the first argument and the keywords travel as they are.
    EXPECT_EQ(c.adcwrite("fb", {f64Array({1, 2, 3}), 5, dictOf({{"a", r6::list({1})}}), r6::tuple({"x", PyValue()})},
                         {{"channel", r6::list({1, 2})}}),
              PyValue());
    auto e = log(c).at(0);
    EXPECT_EQ(e["args"][0]["value"], "'fb'");
    EXPECT_EQ(e["args"][1]["pickle"], "array([1., 2., 3.])");
    EXPECT_EQ(e["args"][2]["pickle"], "5");
    EXPECT_EQ(e["args"][3]["pickle"], "{'a': [1]}");
    EXPECT_EQ(e["args"][4]["pickle"], "('x', None)");
    EXPECT_EQ(e["kwargs"][0][1]["type"], "list");  // keyword values are not pickled

    c.adcwrite("only");
    // With only the name there is nothing to pickle, so exactly one argument arrives.
    EXPECT_EQ(log(c).at(0)["args"].size(), 1u);

    struct Case {
        const char* code;
        PyValue expected;
    } cases[] = {
        {"pickle.dumps(np.float64(2.5))", 2.5},
        {"pickle.dumps(np.int16(-7))", -7},
        {"pickle.dumps(np.bool_(True))", true},
        {"pickle.dumps(np.dtype('>u2'))", r6::PyDtype{">u2"}},
        {"pickle.dumps(np.arange(4, dtype='<i4').reshape(2, 2))",
         r6::PyArray{r6::PyDtype{"<i4"}, {2, 2}, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}}},
        {"pickle.dumps(np.asfortranarray(np.arange(4, dtype='u1').reshape(2, 2)))",
         r6::PyArray{r6::PyDtype{"|u1"}, {2, 2}, Bytes{0, 1, 2, 3}}},
        {"pickle.dumps({'iq': [1.5, (2, None)]}, protocol=2)", dictOf({{"iq", r6::list({1.5, r6::tuple({2, PyValue()})})}})},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.code);
        answer(c, "adcwrite", k.code);
        EXPECT_EQ(c.adcwrite("x"), k.expected);
    }
    // Any other class stays an inert record: nothing is imported or run.
    answer(c, "adcwrite", "pickle.dumps(CustomError('x'))");
    PyValue rec = c.adcwrite("x");
    // A class outside those above comes back as a PyRecord that names it.
    ASSERT_NE(rec.get_if<r6::PyRecord>(), nullptr);
    EXPECT_EQ(rec.get_if<r6::PyRecord>()->record.name, "CustomError");
    answer(c, "adcwrite", "b'not a pickle'");
    // Bytes that are not a pickle fail with ValueError.
    EXPECT_THROW(c.adcwrite("x"), ValueError);
}

TEST(IdelayProgress, TextsOfTheProgressQuery) {
    // Expected bar: percent, '%', then '=' signs, a '>' and '_' signs inside brackets.
    auto bar = [](const std::string& pct, int eq, int under) {
        return pct + "% [" + std::string(eq, '=') + ">" + std::string(under, '_') + "]";
    };
    struct Case {
        PyValue f;
        std::string text;
    } cases[] = {
        {0.5, bar(" 50", 25, 25)},   {0, bar(" 0", 0, 50)},       {1, bar(" 100", 50, 0)},
        {0.999, bar(" 100", 49, 0)}, {1.5, bar(" 150", 75, 0)},   {-0.1, bar("-10", 0, 55)},
        {0.0, bar(" 0", 0, 50)},     {0.005, bar(" 0", 0, 49)},   {0.015, bar(" 2", 0, 49)},
        {0.125, bar(" 12", 6, 43)},  {true, bar(" 100", 50, 0)},  {2, bar(" 200", 100, 0)},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.f.repr());
        EXPECT_EQ(idelayProgress(k.f), k.text);
    }
    // None fails like a Python multiplication, and NaN with ValueError.
    EXPECT_EQ(errorOf<TypeError>([] { idelayProgress(PyValue()); }),
              "unsupported operand type(s) for *: 'NoneType' and 'int'");
    EXPECT_THROW(idelayProgress(std::nan("")), ValueError);
    // An answer whose bar would not fit is refused before any room is taken,
    // an integer as a float.
    // The bound is the client's memory bound for what a message makes it
    // build (64 MiB by default): a bar of a hundred million characters is
    // refused too.
    for (const PyValue& f : {PyValue(1'000'000'000), PyValue(-1'000'000'000), PyValue(2.5e7), PyValue(-2.5e7),
                             PyValue(2'000'000), PyValue(-2'000'000), PyValue(1.5e6), PyValue(-1.5e6)}) {
        SCOPED_TRACE(f.repr());
        EXPECT_EQ(errorOf<OverflowError>([&] { idelayProgress(f); }), "the progress bar is too long");
    }
    // An explicit second argument moves the bound: the 0.5 bar is refused with 24 and built with
    // 25.
    EXPECT_EQ(errorOf<OverflowError>([] { idelayProgress(0.5, 24); }), "the progress bar is too long");
    EXPECT_EQ(idelayProgress(0.5, 25), " 50% [" + std::string(25, '=') + ">" + std::string(25, '_') + "]");
}

TEST_F(RemoteService, IdelayRendersOnlyAProgressQueryAnsweredWithANumber) {
    SelkaRemote c("127.0.0.1", port_);
    answer(c, "idelay", "0.5");
    std::string half = " 50% [" + std::string(25, '=') + ">" + std::string(25, '_') + "]";
    // A query's numeric answer becomes the bar text, whether "query" is the name keyword or a
    // positional argument.
    EXPECT_EQ(c.idelay({}, {{"name", "query"}}), PyValue(half));
    EXPECT_EQ(c.idelay({1, "query"}), PyValue(half));
    // Any other name, including "Query", returns the number unchanged.
    EXPECT_EQ(c.idelay({}, {{"name", "other"}}), PyValue(0.5));
    EXPECT_EQ(c.idelay({"Query"}), PyValue(0.5));
    answer(c, "idelay", "{'ch1': 0.5}");
    // A mapping answered to a query is not rendered and comes back as a reference.
    PyValue m = c.idelay({}, {{"name", "query"}});
    ASSERT_NE(m.ref(), nullptr);
    EXPECT_EQ(m.ref()->obtain(), dictOf({{"ch1", 0.5}}));
    answer(c, "idelay", "None");
    // None cannot be rendered, so the query fails with TypeError.
    EXPECT_THROW(c.idelay({"query"}), TypeError);
    answer(c, "idelay", "2000000");  // a bar of a hundred million characters
    EXPECT_EQ(errorOf<OverflowError>([&] { c.idelay({"query"}); }), "the progress bar is too long");
    // Seven idelay calls, each logged, none of them stopped before reaching the service.
    EXPECT_EQ(log(c).size(), 7u);  // the service is called first in every case
}

TEST_F(RemoteService, ServiceErrorsArriveAsDataWithoutLookingUpTheClass) {
    SelkaRemote c("127.0.0.1", port_);
    struct Case {
        const char* code;
        const char* module;
        const char* name;
        std::vector<PyValue> args;
    } cases[] = {
        {"raise_(ValueError('boom', 3))", "builtins", "ValueError", {"boom", 3}},
        {"raise_(CustomError('own'))", "__main__", "CustomError", {"own"}},
        {"raise_(KeyError('k'))", "builtins", "KeyError", {"k"}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.code);
        answer(c, "read", k.code);
        try {
            c.read();
            ADD_FAILURE() << "no error";
        } catch (const r6::ServiceError& e) {
            // ServiceError carries these as text and values, so the client never needs the
            // exception's class.
            EXPECT_EQ(e.module(), k.module);
            EXPECT_EQ(e.name(), k.name);
            EXPECT_EQ(e.args(), k.args);
            EXPECT_NE(e.traceback().find("Traceback"), std::string::npos);
        }
    }
    try {
        // An operation the service lacks surfaces as a RemoteError whose text names
        // AttributeError.
        c.conn->callattr("no_such_operation");
        ADD_FAILURE() << "no error";
    } catch (const RemoteError& e) {
        EXPECT_NE(std::string(e.what()).find("AttributeError"), std::string::npos);
    }
    EXPECT_EQ(c.readback(), PyValue());  // the connection stays usable
}

TEST_F(RemoteService, ValuesPassedByReferenceAreServedReadOnly) {
    SelkaRemote c("127.0.0.1", port_);
    PyValue l = r6::list({3, "x", r6::list({1})});
    // Ordered, so it reaches the service as an OrderedDict with k before j.
    PyValue d = dictOf({{"k", 1}, {"j", r6::list({2})}}, true);
    PyValue a = f64Array({0.5, 1.5});
    struct Case {
        const char* code;
        PyValue arg;
        std::string expect;
    } cases[] = {
        {"attempt(lambda: (len(args[0]), args[0][1], args[0][-1][0], 'x' in args[0], args[0].index('x')))", l,
         "ok: (3, 'x', 1, True, 1)"},
        {"attempt(lambda: (args[0][0:2], [rpyc.classic.obtain(i) for i in reversed(args[0])], args[0] != 3))", l,
         "ok: ([3, 'x'], [[1], 'x', 3], True)"},
        {"attempt(lambda: args[0].append(4))", l, "TypeError: 'list' object passed by reference is read-only (append refused)"},
        {"attempt(lambda: args[0].__setitem__(0, 9))", l, "TypeError: 'list' object passed by reference is read-only (__setitem__ refused)"},
        {"attempt(lambda: args[0].__delitem__(0))", l, "TypeError: 'list' object passed by reference is read-only (__delitem__ refused)"},
        {"attempt(lambda: hash(args[0]))", l, "TypeError: unhashable type: 'list'"},
        {"attempt(lambda: (repr(args[0]), str(args[0])))", l, "ok: (\"[3, 'x', [1]]\", \"[3, 'x', [1]]\")"},
        {"attempt(lambda: args[0][7])", l, "IndexError: index out of range"},
        {"attempt(lambda: (list(args[0].keys()), args[0]['k'], args[0].get('z', 0), len(args[0])))", d,
         "ok: (['k', 'j'], 1, 0, 2)"},
        {"attempt(lambda: args[0].update({'z': 1}))", d, "TypeError: 'OrderedDict' object passed by reference is read-only (update refused)"},
        {"attempt(lambda: args[0].pop('k'))", d, "TypeError: 'OrderedDict' object passed by reference is read-only (pop refused)"},
        {"attempt(lambda: args[0]['zz'])", d, "KeyError: 'zz'"},
        {"attempt(lambda: (len(args[0]), args[0][1], args[0].shape, rpyc.classic.obtain(args[0]).sum()))", a,
         "ok: (2, 1.5, (2,), 2.0)"},
        {"attempt(lambda: args[0].fill(0))", a, "TypeError: 'ndarray' object passed by reference is read-only (fill refused)"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.code);
        answer(c, "dcread", k.code);
        EXPECT_EQ(c.dcread({k.arg}), PyValue(k.expect));
    }
    // The values stay as they were.
    EXPECT_EQ(l, r6::list({3, "x", r6::list({1})}));
}

TEST_F(RemoteService, SlicesOfAListPassedByReferenceFollowTheHost) {
    SelkaRemote c("127.0.0.1", port_);
    // Every slice over a grid of bounds and steps (the 64-bit edges, beyond
    // them, bools), served by the client, against the host slicing a copy.
    const std::string grid =
        "attempt(lambda: (lambda V, L: [(s, got) for s in [slice(a, b, c) for a in V for b in V for c in V if c != 0]"
        " for got in [rpyc.classic.obtain(args[0][s])] if got != L[s]])"
        "((None, 0, 1, -1, 4, -5, True, 2**62, 2**63 - 1, -2**63, -2**63 + 1, 2**63, -2**64, 2**100),"
        " rpyc.classic.obtain(args[0])))";
    struct Case {
        std::string code;
        PyValue arg;
        std::string expect;
    } cases[] = {
        {"attempt(lambda: args[0][1::2**63 - 1])", r6::list({0, 1, 2}), "ok: [1]"},
        {grid, r6::list({0, 1, 2, 3, "x"}), "ok: []"},
        {grid, r6::list({}), "ok: []"},
        {"attempt(lambda: args[0][::0])", r6::list({1}), "ValueError: slice step cannot be zero"},
        {"attempt(lambda: args[0][None:None:2**64])", r6::list({1}), "ok: [1]"},
        {"attempt(lambda: args[0][1:2:'x'])", r6::list({1}),
         "TypeError: slice indices must be integers or None or have an __index__ method"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.code + " on " + k.arg.repr());
        answer(c, "dcread", k.code);
        EXPECT_EQ(c.dcread({k.arg}), PyValue(k.expect));
    }
}

TEST_F(RemoteService, CompressedFramesBothWays) {
    SelkaRemote c("127.0.0.1", port_);
    answer(c, "read", "'x' * 100000");
    // A 100,000-character answer and a 50,000-character argument must both arrive whole and
    // unchanged.
    EXPECT_EQ(c.read(), PyValue(std::string(100000, 'x')));
    answer(c, "read", "len(args[0])");
    EXPECT_EQ(c.read({std::string(50000, 'y')}), PyValue(50000));
}

TEST_F(RemoteService, ALateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
    // Ignores the client's options and connects with a 0.3-second request timeout.
    rpyc_connect() = [](const std::string& h, int p, const r6::Options&) {
        return r6::connect(h, p, {{"sync_request_timeout", 0.3}});
    };
    SelkaRemote c("127.0.0.1", port_);
    // The service sleeps 0.8 seconds before answering, longer than the timeout.
    answer(c, "read", "sleep_then(0.8, 'late')");
    EXPECT_EQ(errorOf<TimeoutError>([&] { c.read(); }), "result expired");
    // The service answers in order: requests sent meanwhile time out too,
    // and every late reply is dropped, not taken for a later request.
    int expired = 0;
    for (;; ++expired) {
        ASSERT_LT(expired, 20);
        try {
            // While the service is still busy, answer() can time out too; it is retried up to 20
            // times until one gets through.
            answer(c, "read", "'prompt'");
            break;
        } catch (const TimeoutError&) {
        }
    }
    // The late 'late' reply must not be returned here.
    EXPECT_EQ(c.read(), PyValue("prompt"));
}

TEST_F(RemoteService, ThreadsShareTheConnection) {
    SelkaRemote c("127.0.0.1", port_);
    // Every call must get back exactly its own (t, i) pair.
    answer(c, "readback", "(args[0], args[1])");
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (!(c.readback({t, i}) == r6::tuple({t, i}))) ++wrong;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RemoteService, ServiceControlAndAttributes) {
    SelkaRemote c("127.0.0.1", port_);
    auto root = c.conn;
    answer(c, "reboot", "'ignored'");
    c.reboot();
    c.poweroff();
    c.restart_service();
    c.restart_service();
    // None of these calls replaces the connection.
    EXPECT_EQ(c.conn, root);
    // Both restarts reach the service from threads of their own.
    std::vector<std::string> ops;
    // Polls up to 200 times until both restarts are logged, gathering every entry on the way.
    for (int i = 0; i < 200 && std::count(ops.begin(), ops.end(), "restart_service") < 2; ++i)
        for (auto& e : log(c)) ops.push_back(e["op"]);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "restart_service"), 2);
    // reboot and poweroff are logged first, ahead of both restarts.
    EXPECT_EQ(ops[0], "reboot");
    EXPECT_EQ(ops[1], "poweroff");

    answer(c, "numpy", "'first'");
    // numpy asks the service each time: a new answer shows on the next call.
    EXPECT_EQ(c.numpy(), PyValue("first"));
    answer(c, "numpy", "'second'");
    EXPECT_EQ(c.numpy(), PyValue("second"));
    PyValue w = c.waveforms();
    ASSERT_NE(w.ref(), nullptr);
    // waveforms comes back as a reference to the service's list.
    EXPECT_EQ(w.ref()->obtain(), r6::list({"w0", "w1"}));
}

/// Virtual memory of this process, in bytes: a thread that has ended but was
/// never joined keeps its stack there.
std::size_t virtualBytes() {
    // VmSize is given in kB, hence the factor 1024; without the line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST_F(RemoteService, FinishedRestartThreadsAreJoinedByTheNextRestart) {
    SelkaRemote c("127.0.0.1", port_);
    int restarts = 0;
    const auto restartAndWait = [&] {
        c.restart_service();
        ++restarts;
        // The service has it: the thread ends with the answer.
        int seen = 0;
        // Polls the log up to 500 times until the restart shows, then requires exactly one entry
        // for it.
        for (int i = 0; i < 500 && seen == 0; ++i)
            for (auto& e : log(c)) seen += e["op"] == "restart_service";
        ASSERT_EQ(seen, 1);
    };
    // Four restarts before measuring, so memory taken once is not counted as growth.
    for (int i = 0; i < 4; ++i) restartAndWait();
    const std::size_t before = virtualBytes();
    // Each unjoined thread would keep a stack of megabytes: 64 keep hundreds.
    for (int i = 0; i < 64; ++i) restartAndWait();
    // The min keeps the difference at zero, not wrapping around, when memory has shrunk.
    const std::size_t grown = virtualBytes() - std::min(before, virtualBytes());
    EXPECT_LT(grown, std::size_t{96} << 20) << "the client keeps " << (grown >> 20) << " MiB for " << restarts
                                            << " restarts";
}

/// True once a socket of this host is sending its handshake to 127.0.0.1:`port`.
bool handshakeUnderWay(int port) {
    std::ifstream tcp("/proc/net/tcp");
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "02") return true;  // SYN_SENT
    }
    return false;
}

TEST_F(RemoteService, DestroyingTheClientEndsWhatWaitsOnItsConnections) {
    // A call under way on the current connection, a restart whose connection
    // was replaced since (and never closed), a reconnection to a service
    // that takes the connection but never sends the root, and one whose
    // handshake is never completed: none is answered for a minute.
    enum Kind { CallUnderWay, RestartThenReconnect, ReconnectWithoutRoot, ReconnectWithoutHandshake };
    struct Case {
        const char* name;
        Kind kind;
    } cases[] = {{"a call under way", CallUnderWay},
                 {"a restart on a replaced connection", RestartThenReconnect},
                 {"a reconnection waiting for the root", ReconnectWithoutRoot},
                 {"a reconnection waiting for the handshake", ReconnectWithoutHandshake}};
    // Silent accepts connections and never sends the root; Full never completes the handshake.
    // Both are shared by every case.
    const LoopbackListener silent(LoopbackListener::Silent), full(LoopbackListener::Full);
    const int silentPort = silent.port(), fullPort = full.port();
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = std::make_unique<SelkaRemote>("127.0.0.1", port_);
        // Any read or restart on this client now stays unanswered for 60 seconds.
        answer(*c, "read", "sleep_then(60, 'late')");
        answer(*c, "restart_service", "sleep_then(60, None)");
        std::string what;
        int waitedOn = port_;
        std::thread caller;
        if (k.kind == RestartThenReconnect) {
            // The restart is still waiting when connect() replaces its connection, and no thread
            // of this test waits on it.
            c->restart_service();
            c->connect();
        } else {
            if (k.kind == ReconnectWithoutRoot || k.kind == ReconnectWithoutHandshake) {
                waitedOn = k.kind == ReconnectWithoutRoot ? silentPort : fullPort;
                c->port = waitedOn;
            }
            // Runs the call that is expected to block; what records a value or the ConnectionError
            // text.
            caller = std::thread([&, client = c.get()] {
                try {
                    if (k.kind == ReconnectWithoutRoot || k.kind == ReconnectWithoutHandshake)
                        client->connect();
                    else
                        client->read();
                    what = "a value";
                } catch (const ConnectionError& e) {
                    what = e.what();
                }
            });
        }
        // Destroyed only once the wait is proven under way.
        if (k.kind == ReconnectWithoutRoot) {
            pollfd queued{silent.fd(), POLLIN, 0};  // the reconnection's connection is queued
            // The listening socket turns readable once the reconnection's connection is queued.
            EXPECT_EQ(::poll(&queued, 1, 10000), 1);
        } else if (k.kind == ReconnectWithoutHandshake) {
            bool underWay = false;
            // Checks every 10 ms, for up to 10 seconds, that the handshake is sent.
            for (int i = 0; i < 1000 && !(underWay = handshakeUnderWay(fullPort)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(underWay);
        } else {
            // The service has the call (or the restart) that it will not
            // answer; asked on a connection of its own, since the service
            // serves one request of a connection at a time.
            const char* op = k.kind == CallUnderWay ? "read" : "restart_service";
            // A second connection, because the client's own connection is busy with the call that
            // will not be answered.
            auto side = r6::connect("127.0.0.1", port_, {});
            bool seen = false;
            // Polls up to 500 times until the service logs the blocked operation.
            for (int i = 0; i < 500 && !seen; ++i)
                for (auto& e : nlohmann::json::parse(*side.root->callattr("test_log").get_if<std::string>()))
                    seen = seen || e["op"] == op;
            EXPECT_TRUE(seen);
            side.connection->close();
        }
        auto t0 = std::chrono::steady_clock::now();
        // Destroying the client must end every wait within 10 seconds, well short of the 60-second
        // sleeps.
        c.reset();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
        if (caller.joinable()) {
            caller.join();
            // The waiting thread fails with ConnectionError naming the port it waited on and
            // saying this side closed it.
            EXPECT_EQ(what, fmt::format("rpyc6 connection to 127.0.0.1:{} is closed: closed by this side", waitedOn));
        }
    }
}

TEST(RemoteOrderedOf, LaterPairsReplaceEqualKeysInPlace) {
    struct Case {
        PyValue pairs;
        PyValue expected;
    } cases[] = {
        {r6::list({r6::tuple({"a", 1}), r6::tuple({"b", 2}), r6::list({"a", 3})}),
         dictOf({{"a", 3}, {"b", 2}}, true)},
        // Numbers equal across kinds are one key; the first key stays.
        {r6::tuple({r6::tuple({1, 4}), r6::tuple({1.0, 5}), r6::tuple({true, 6}), r6::tuple({-0.0, 7}), r6::tuple({0, 8})}),
         dictOf({{1, 6}, {-0.0, 8}}, true)},
        {r6::list({r6::tuple({r6::tuple({1, "x"}), 1}), r6::tuple({r6::tuple({1.0, "x"}), 2}), r6::tuple({PyValue(), 3}),
                   r6::tuple({PyValue(), 4})}),
         dictOf({{r6::tuple({1, "x"}), 2}, {PyValue(), 4}}, true)},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.pairs.repr());
        PyValue got = orderedOf(k.pairs);
        EXPECT_EQ(got, k.expected);
        EXPECT_EQ(got.repr(), k.expected.repr());  // in the first key's kind
    }
    // Many pairs take time linear in their number: 20,000 distinct keys
    // and as many repeats, where a walk over the keys per pair takes a minute.
    std::vector<PyValue> many;
    // Pair i has key segment(i mod 20000), so the second pass replaces every value and segment7
    // ends up with 20007.
    for (int i = 0; i < 40000; ++i) many.push_back(r6::tuple({fmt::format("segment{}", i % 20000), i}));
    auto t0 = std::chrono::steady_clock::now();
    PyValue got = orderedOf(r6::list(std::move(many)));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    ASSERT_EQ(got.dict()->items.size(), 20000u);
    EXPECT_EQ(got.dict()->items[7].second, PyValue(20007));
}

// ---------------------------------------------------------------- wire

TEST(Rpyc6Wire, BrineAndFramesMatchThePeer) {
    // A mixed tuple whose encoding must match, byte for byte, the hex the peer produces, and
    // decode back to an equal value.
    PyValue v = r6::tuple({"he", 7, Bytes{'l', 'l', 'o'}, 900, PyValue(), true, 18.2, -1,
                           r6::PyBigInt{"1180591620717411303424"}, r6::tuple({})});
    const std::string hex =
        "140a080b6865570c6c6c6f160339303000031840323333333333334f16163131383035393136323037313734313133303334323402";
    EXPECT_EQ(hexOf(r6::brine::dump(v)), hex);
    EXPECT_EQ(r6::brine::load(hexBytes(hex)), v);
    Bytes msg{2};
    r6::brine::dumpInto(msg, r6::tuple({5, r6::tuple({1, PyValue()})}));
    // The frame holds a four-byte big-endian length (6), a compression flag of 0, the message
    // bytes and a closing line feed.
    EXPECT_EQ(hexOf(r6::frame(msg, false)), "00000006000211551151000a");
    // A compressed frame reads back whole.
    Bytes big(5000, 'q');
    Bytes buf = r6::frame(big, true), out;
    // Byte 4 is the compression flag, set for a compressed frame.
    EXPECT_EQ(buf[4], 1);
    // unframe returns true for a whole frame, puts the message in out and takes the frame out of
    // buf.
    EXPECT_TRUE(r6::unframe(buf, out, {}));
    EXPECT_EQ(out, big);
    EXPECT_TRUE(buf.empty());
}

// Builds a frame by hand, with the same layout as above, so malformed contents can be written to
// the wire directly.
Bytes frameOf(const Bytes& data, std::uint8_t flag = 0) {
    Bytes f{static_cast<std::uint8_t>(data.size() >> 24), static_cast<std::uint8_t>(data.size() >> 16),
            static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size()), flag};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back('\n');
    return f;
}
Bytes zlibOf(const Bytes& data) {
    // zlib at level 9, trimmed to the compressed size.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(n);
    return out;
}

TEST(Rpyc6Wire, AMalformedFrameClosesTheConnection) {
    Bytes deep{2, 0x11, 0x50};  // reply, (seq 0, ...)
    // One hundred nested levels, beyond what the decoder accepts.
    for (int i = 0; i < 100; ++i) deep.push_back(0x10);
    deep.push_back(0x00);
    Bytes longInt{2, 0x11, 0x50, 0x17, 0x00, 0x00, 0x27, 0x10};
    longInt.insert(longInt.end(), 10000, '7');
    struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"length beyond the limit", {0x7f, 0xff, 0xff, 0xff, 0x00}},
        {"bad compression flag", {0, 0, 0, 1, 7, 0x00, '\n'}},
        {"no line feed", {0, 0, 0, 1, 0, 0x00, 'x'}},
        {"broken zlib", frameOf({1, 2, 3, 4}, 1)},
        {"zlib beyond the decompressed bound", frameOf(zlibOf(Bytes(2u << 20, 0)), 1)},
        {"unknown brine tag", frameOf({2, 0x11, 0x50, 0xfe})},
        {"nested too deeply", frameOf(deep)},
        {"integer with too many digits", frameOf(longInt)},
        {"unknown message type", frameOf({9, 0x11, 0x50, 0x00})},
        {"payload not (seq, payload)", frameOf({2, 0x00})},
        {"truncated tuple", frameOf({2, 0x15, 0xff, 0xff, 0xff, 0xff})},
        {"invalid text", frameOf({2, 0x11, 0x50, 0x11, 0x51, 0x08, 0x0a, 0xff})},
        {"reply naming an object this side does not hold",
         frameOf({2, 0x11, 0x50, 0x11, 0x53, 0x12, 0x08, 0x0e, 13, 'b', 'u', 'i', 'l', 't', 'i', 'n', 's', '.', 'l', 'i',
                  's', 't', 0x51, 0x55})},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        r6::Config cfg;
        // Frames and decompressed data are both held to 1 MiB here.
        cfg.max_frame = 1u << 20;
        cfg.max_decompressed = 1u << 20;
        cfg.sync_request_timeout = 5;
        auto conn = r6::Connection::adopt(sv[0], cfg);
        ASSERT_EQ(::write(sv[1], k.wire.data(), k.wire.size()), static_cast<ssize_t>(k.wire.size()));
        // The first request reads the malformed bytes; the connection must fail with
        // ConnectionError and close itself.
        EXPECT_THROW(conn->syncRequest(r6::handle::GETROOT, {}), ConnectionError);
        EXPECT_TRUE(conn->closed());
        // Once closed, every later request fails at once.
        EXPECT_THROW(conn->syncRequest(r6::handle::PING, {}), ConnectionError);
        ::close(sv[1]);
    }
}

}  // namespace
