// The pickle codec against CPython's own pickle module, both ways, and
// against hostile inputs.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <iostream>
#include <new>

#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "wire/managerclient.hpp"
#include "wire/pickle.hpp"
#include "support/subprocess.hpp"
#include "fixtures/address_space.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using selka::support::run_capture;
namespace pk = selka::wire::pickle;
using json = nlohmann::json;
using selka::testing::errorOf;

namespace {

// For every case: the pickles CPython writes in protocols 2 to 5, and whether
// CPython reads our own pickle back as the same value (compared by type and
// value, recursively, so True is not 1 and b'' is not '').
constexpr const char* kOracle = R"PY(
import json, pickle, queue, sys
def same(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a.items()).__len__() == len(b) and all(same(k1, k2) and same(v1, v2) for (k1, v1), (k2, v2) in zip(a.items(), b.items()))
    if isinstance(a, float) and a != a: return b != b
    return a == b and repr(a) == repr(b)
cases = json.load(open(sys.argv[1]))
out = []
for c in cases:
    want = eval(c["expr"])
    r = {"protos": {}}
    for p in range(2, 6):
        r["protos"][str(p)] = pickle.dumps(want, p).hex()
    if c.get("ours") is not None:
        got = pickle.loads(bytes.fromhex(c["ours"]))
        r["ours_ok"] = same(got, want)
        r["ours_repr"] = repr(got)
    out.append(r)
print(json.dumps(out))
)PY";

// Writes the cases to a temporary file and runs python3 on the oracle; its output is one JSON
// array in case order, and a nonzero exit throws with Python's output.
json runOracle(const json& cases) {
    selka::testing::TempDir dir;
    const auto path = dir.write("cases.json", cases.dump());
    const auto r = run_capture({"/usr/bin/python3", "-c", kOracle, path.string()});
    if (r.returncode != 0) throw std::runtime_error("python oracle failed:\n" + r.output);
    return json::parse(r.output);
}

// Builds a called record, module.name applied to args, the form the reader gives a reduced global.
pk::Value record(std::string module, std::string name, std::vector<pk::Value> args) {
    pk::Record r;
    r.module = std::move(module);
    r.name = std::move(name);
    r.called = true;
    r.args = std::move(args);
    return pk::Value(std::move(r));
}

struct Case {
    const char* expr;
    pk::Value value;
    // Cases marked false are only read from CPython's pickles; the oracle gets null for them and
    // skips the write direction.
    bool ours = true;  // also written by us and read back by CPython
};

std::vector<Case> valueCases() {
    std::vector<pk::Value> many;
    // 1500 items, more than CPython puts in one batch of appends, so the reader meets several
    // APPENDS in a row.
    for (int i = 0; i < 1500; ++i) many.emplace_back(i * 1000);
    // The same value placed twice stands for what the reader returns for a list CPython shares
    // through its memo: two equal copies.
    const pk::Value shared = pk::list({Bytes{'a', 'b'}});
    // The integers sit on each side of the limits where CPython switches integer encodings,
    // 255/256, 65535/65536, 2^31 and 2^63, so every form is read.
    return {
        {"None", pk::None{}},
        {"True", true},
        {"False", false},
        {"0", 0},
        {"255", 255},
        {"256", 256},
        {"65535", 65535},
        {"65536", 65536},
        {"-1", -1},
        {"-2**31", std::int64_t{-2147483648LL}},
        {"2**31", std::int64_t{2147483648LL}},
        {"-2**31-1", std::int64_t{-2147483649LL}},
        {"2**40", std::int64_t{1} << 40},
        {"-2**40", -(std::int64_t{1} << 40)},
        {"2**63-1", std::numeric_limits<std::int64_t>::max()},
        {"-2**63", std::numeric_limits<std::int64_t>::min()},
        {"1.5", 1.5},
        {"-0.0", -0.0},
        {"float('inf')", std::numeric_limits<double>::infinity()},
        {"''", ""},
        {"'abc'", "abc"},
        {"'\\u6c49\\u5b57\\U0001f600'", "\xe6\xb1\x89\xe5\xad\x97\xf0\x9f\x98\x80"},
        {"b''", Bytes{}},
        {"b'\\x00\\xff\\x80'", Bytes{0x00, 0xff, 0x80}},
        {"bytes(range(256))*2", [] {
             // 512 bytes, too long for the one-byte length form, so CPython writes the longer
             // form.
             Bytes b;
             for (int r = 0; r < 2; ++r)
                 for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
             return pk::Value(b);
         }()},
        {"()", pk::tuple({})},
        {"(1,)", pk::tuple({1})},
        {"(1, 'a')", pk::tuple({1, "a"})},
        {"(1, 2, 3)", pk::tuple({1, 2, 3})},
        {"(1, 2, 3, None, (b'x',))", pk::tuple({1, 2, 3, pk::None{}, pk::tuple({Bytes{'x'}})})},
        {"[]", pk::list({})},
        {"[1]", pk::list({1})},
        {"[1, [2, 'x']]", pk::list({1, pk::list({2, "x"})})},
        {"[i * 1000 for i in range(1500)]", pk::list(many)},
        {"{}", pk::Value(pk::Dict{})},
        {"{'timeout': 6.0, 'block': True}", pk::Value(pk::Dict{{{"timeout", 6.0}, {"block", true}}})},
        {"{1: [b'x'], (2,): None}", pk::Value(pk::Dict{{{1, pk::list({Bytes{'x'}})}, {pk::tuple({2}), pk::None{}}}})},
        // One list referenced twice comes back as two equal values, filled.
        {"(lambda x: [x, x])([b'ab'])", pk::list({shared, shared}), false},
        // What the manager answers.
        {"('#RETURN', ('7f3a', ('get', 'put')))", pk::tuple({"#RETURN", pk::tuple({"7f3a", pk::tuple({"get", "put"})})})},
        {"('#ERROR', queue.Empty())", pk::tuple({"#ERROR", record("_queue", "Empty", {})}), false},
        {"KeyError('k')", record("builtins", "KeyError", {"k"}), false},
        {"complex(1, 2)", record("builtins", "complex", {1.0, 2.0})},
    };
}

// Sends our dumps of each case as hex, loads every pickle CPython wrote for protocols 2 to 5 and
// compares it with the expected value, then checks CPython's verdict on ours.
TEST(Pickle, ReadsWhatCPythonWritesAndCPythonReadsWhatWeWrite) {
    const auto cases = valueCases();
    json in = json::array();
    for (const auto& c : cases) {
        in.push_back({{"expr", c.expr}, {"ours", c.ours ? json(toHex(pk::dumps(c.value))) : json()}});
    }
    const json out = runOracle(in);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].expr);
        // Keys are protocol numbers as strings; each value is CPython's pickle in hex.
        for (const auto& [proto, hex] : out[i]["protos"].items()) {
            SCOPED_TRACE("protocol " + proto);
            const Bytes data = fromHex(hex.get<std::string>());
            pk::Value got;
            ASSERT_NO_THROW(got = pk::loads(data));
            EXPECT_EQ(got, cases[i].value) << got.repr() << " vs " << cases[i].value.repr();
        }
        if (cases[i].ours) {
            EXPECT_TRUE(out[i]["ours_ok"].get<bool>()) << out[i]["ours_repr"];
        }
    }
}

TEST(Pickle, WriterEmitsProtocolThree) {
    // The expected bytes fix the exact form written: protocol 3 header, a mark, each element, then
    // TUPLE and STOP.
    const Bytes b = pk::dumps(pk::tuple({pk::None{}, "put", pk::tuple({pk::list({Bytes{1, 2}})}), pk::Value(pk::Dict{})}));
    EXPECT_EQ(toHex(b),
              "8003" "28"                 // PROTO 3, MARK
              "4e"                        // None
              "5803000000707574"          // 'put'
              "5d" "43020102" "61" "85"   // ([b'\x01\x02'],)
              "7d"                        // {}
              "74" "2e");                 // TUPLE, STOP
    // Text is checked as UTF-8 before writing, so the message is exact and nothing partial is
    // returned.
    EXPECT_EQ(errorOf<ValueError>([] { pk::dumps("\xff"); }), "pickle: text is not valid UTF-8");
    // A record the reader would turn into bytes is not written as one.
    EXPECT_EQ(errorOf<ValueError>([] { pk::dumps(record("_codecs", "encode", {"x", "latin1"})); }),
              "pickle: a record named _codecs.encode would read back as bytes");
}

// A pickle whose loading would run a command in CPython: for us it is a record.
TEST(Pickle, CallsAreInertRecords) {
    selka::testing::TempDir dir;
    // The file the pickled command would create; it must still be absent after every load.
    const auto marker = dir / "ran";
    const std::string script = std::string(R"PY(
import os, pickle, sys
class Evil:
    def __reduce__(self):
        return (os.system, ('touch )PY") + marker.string() + R"PY(',))
class EvilNew:
    def __reduce__(self):
        return (object.__new__, (Evil,))
for p in range(2, 6):
    print(pickle.dumps(Evil(), p).hex())
)PY";
    const auto r = run_capture({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.returncode, 0) << r.output;
    std::istringstream lines(r.output);
    int n = 0;
    for (std::string hex; std::getline(lines, hex); ++n) {
        // Loading yields a record of the call and never runs it; CPython names os.system's module
        // posix on POSIX systems.
        const pk::Value v = pk::loads(fromHex(hex));
        const auto* rec = v.get_if<pk::Record>();
        ASSERT_NE(rec, nullptr) << v.repr();
        EXPECT_EQ(rec->module, "posix");
        EXPECT_EQ(rec->name, "system");
        ASSERT_EQ(rec->args.size(), 1u);
        EXPECT_EQ(rec->args[0].str(), "touch " + marker.string());
    }
    // Four pickles, one for each protocol 2 to 5, all read.
    EXPECT_EQ(n, 4);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Pickle, RefusesHostileInput) {
    // Inputs CPython writes from structures we refuse.
    const std::string script = R"PY(
import pickle
l = []; l.append(l)
print(pickle.dumps(l, 2).hex())
d = []
for _ in range(300): d = [d]
print(pickle.dumps(d, 4).hex())
x = b'a' * 1000
for _ in range(40): x = [x, x]
print(pickle.dumps(x, 4).hex())
print(pickle.dumps(2**64, 2).hex())
print(pickle.dumps(-2**63 - 1, 5).hex())
print(pickle.dumps({1, 2}, 4).hex())
print(pickle.dumps(bytearray(b'ab'), 5).hex())
print(pickle.dumps(b'ab', 0).hex())
)PY";
    const auto r = run_capture({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.returncode, 0) << r.output;
    std::vector<std::string> py;
    std::istringstream lines(r.output);
    for (std::string s; std::getline(lines, s);) py.push_back(s);
    // One line for each of the eight structures the script writes, in order.
    ASSERT_EQ(py.size(), 8u);

    // Each case pairs raw hex with the exact message; offsets count from the first byte of the
    // input, header included.
    const struct {
        const char* what;
        std::string hex;
        const char* error;
    } cases[] = {
        {"list containing itself", py[0], "pickle refused: a structure that contains itself"},
        {"300 nested lists", py[1], "pickle refused: nesting too deep"},
        {"shared halves doubling 40 times", py[2], "pickle refused: result exceeds the size limit"},
        {"2**64", py[3], "pickle refused: integer does not fit 64 bits"},
        {"-2**63-1", py[4], "pickle refused: integer does not fit 64 bits"},
        {"a set", py[5], "pickle refused: opcode 0x8f at offset 11"},
        {"a bytearray", py[6], "pickle refused: opcode 0x96 at offset 11"},
        {"protocol 0", py[7], "pickle refused: no protocol header"},
        {"empty", "", "pickle refused: no protocol header"},
        {"protocol 1", "80014e2e", "pickle refused: protocol 1"},
        {"protocol 6", "80064e2e", "pickle refused: protocol 6"},
        {"no STOP", "80024e", "pickle refused: truncated input"},
        {"data after STOP", "80024e2e4e", "pickle refused: data after the end"},
        {"two values left", "80024e4e2e", "pickle refused: unbalanced stack at the end"},
        {"open mark left", "8002284e2e", "pickle refused: unbalanced stack at the end"},
        {"STOP on empty stack", "80022e", "pickle refused: unbalanced stack at the end"},
        {"text length past the end", "800258ffffffff2e", "pickle refused: truncated input"},
        {"bytes8 length past the end", "80048effffffffffffffff2e", "pickle refused: truncated input"},
        {"frame past the end", "80049509000000000000004e2e", "pickle refused: truncated input"},
        {"negative long4 length", "80028bffffffff2e", "pickle refused: negative length"},
        {"text not UTF-8", "800258010000" "00ff2e", "pickle refused: text is not valid UTF-8"},
        {"memo never set", "800268052e", "pickle refused: memo 5 was never set"},
        {"pop mark without mark", "8002312e", "pickle refused: no mark"},
        {"append to an int", "80024b014b02612e", "pickle refused: append to a value that is not a list"},
        {"setitem on a list", "80025d4b014b02732e", "pickle refused: set an item on a value that is not a dict"},
        {"list as dict key", "80027d5d4e732e", "pickle refused: unhashable dict key"},
        {"apply an int", "80024b01295252", "pickle refused: only a named class or function can be applied"},
        {"arguments not a tuple", "80026362756974696e730a6c656e0a4e522e",
         "pickle refused: arguments are not a tuple"},
        {"state on a tuple", "8002294e622e", "pickle refused: state for a value that is not a record"},
        {"global without line end", "8002636f73", "pickle refused: name line without end"},
        {"stack global of ints", "80044b014b02932e", "pickle refused: global names are not text"},
        // _codecs.encode('\u20ac', 'latin1')
        {"latin1 above U+00FF", "8002635f636f646563730a656e636f64650a5803000000e282ac5806000000" "6c6174696e3186522e",
         "pickle refused: latin1 text holds a character above U+00FF"},
        {"persistent id", "8002505f0a2e", "pickle refused: opcode 0x50 at offset 2"},
        {"extension code", "800282012e", "pickle refused: opcode 0x82 at offset 2"},
        {"protocol 0 instance", "80022869730a780a2e", "pickle refused: opcode 0x69 at offset 3"},
        {"protocol 0 string", "80025327616227" "0a2e", "pickle refused: opcode 0x53 at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf<ValueError>([&] { pk::loads(fromHex(c.hex)); }), c.error);
    }
    // max_input is checked against the whole input first: "80024e2e" is 4 bytes, one over 3, so
    // nothing is parsed.
    EXPECT_EQ(errorOf<ValueError>([] { pk::loads(fromHex("80024e2e"), {.max_input = 3}); }),
              "pickle refused: 4 bytes exceed the limit of 3");
}

TEST(Pickle, EveryTruncationIsRefused) {
    // Each proper prefix, from empty to one byte short, must throw ValueError; only the whole
    // pickle loads.
    const Bytes whole = pk::dumps(pk::tuple({"#RETURN", pk::list({Bytes(300, 7), std::int64_t{1} << 40, 2.5})}));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(pk::loads(ByteView(whole.data(), n)), ValueError);
    }
    EXPECT_NO_THROW(pk::loads(whole));
}

// Hex pieces of a pickle, each repeated `times`.
struct Piece {
    std::string hex;
    std::size_t times = 1;
};
// Concatenates each piece's bytes times over, so a long pickle is written as a short repeated
// pattern.
Bytes pickleOf(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const auto& p : pieces) {
        const Bytes one = fromHex(p.hex);
        for (std::size_t k = 0; k < p.times; ++k) out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}
// Four bytes little-endian, in hex.
std::string le32(std::uint32_t n) {
    // For example 32768 gives "00800000", the low byte first.
    return toHex(Bytes{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
}

// A value shared through DUP or the memo is a copy at every place it appears,
// so the bound counts it there, in bytes of memory.
TEST(Pickle, SharedValuesCountAtEveryPlace) {
    // None, then (x, x) nested 22 times: 2**22 Nones from 48 bytes.
    const Bytes nested = pickleOf({{"80024e"}, {"3286", 22}, {"2e"}});
    // Three header bytes, 22 pairs of two bytes and the STOP byte: 3 + 44 + 1 = 48 bytes that
    // would expand to 2^22 = 4,194,304 Nones.
    ASSERT_EQ(nested.size(), 48u);
    EXPECT_EQ(errorOf<ValueError>([&] { pk::loads(nested); }), "pickle refused: result exceeds the size limit");

    // Shared parts still come back at every place.
    const pk::Value two = pk::tuple({pk::None{}, pk::None{}});
    // Two rounds of the same pattern give ((None, None), (None, None)): the shared pair appears at
    // both places.
    EXPECT_EQ(pk::loads(pickleOf({{"80024e"}, {"3286", 2}, {"2e"}})), pk::tuple({two, two}));
    // One large payload still fits the default bound, which matches the input's.
    const std::size_t big = 60u << 20;
    Bytes large = fromHex("800342" + le32(big));
    large.resize(large.size() + big, 0x5a);
    large.push_back('.');
    EXPECT_EQ(pk::loads(large).bytes().size(), big);
}

// Records, names and byte strings built from a shared part: what each one
// builds counts, and the shared part is not copied into each of them.
TEST(Pickle, WhatSharedPartsBuildCounts) {
    // Each input builds its shared part once and memoizes it, then builds from it many times,
    // popping each result; only the bound on what each build makes can stop it.
    const struct {
        const char* what;
        Bytes input;
    } cases[] = {
        // f(*args) with 16384 arguments, applied 16000 times: 112 KB.
        {"reduce of shared arguments",
         pickleOf({{"8002636d0a660a" "7100" "30" "28"}, {"4e", 16384}, {"74" "7101" "30"},
                   {"6800" "6801" "52" "30", 16000}, {"4e2e"}})},
        // cls.__new__(cls, **kwargs) with 8000 keywords, 11000 times.
        {"new object of shared keywords",
         pickleOf({{"8004636d0a660a" "7100" "30" "7d" "28"}, {"4b004e", 8000}, {"75" "7101" "30" "29" "7102" "30"},
                   {"6800" "6802" "6801" "92" "30", 11000}, {"4e2e"}})},
        // A 32 KiB name looked up 13000 times.
        {"global of a shared name",
         pickleOf({{"800458" + le32(32768)}, {"61", 32768}, {"7100" "30"}, {"6800" "6800" "93" "30", 13000},
                   {"4e2e"}})},
        // _codecs.encode(text, 'latin1') of a 32 KiB text, 256 times: 8 MiB of bytes.
        {"latin1 bytes of a shared text",
         pickleOf({{"8002635f636f646563730a656e636f64650a" "7100" "30" "58" + le32(32768)}, {"61", 32768},
                   {"5806000000" "6c6174696e31" "86" "7101" "30"}, {"6800" "6801" "52" "30", 256}, {"4e2e"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With 256 KiB allowed the repeated builds exceed it; with 16 MiB every input loads.
        EXPECT_EQ(errorOf<ValueError>([&] { pk::loads(c.input, {.max_result = 256u << 10}); }),
                  "pickle refused: result exceeds the size limit");
        // Linear in the input when nothing is copied.
        EXPECT_TRUE(pk::loads(c.input, {.max_result = 16u << 20}).isNone());
    }
}

// A list that appends itself `n` times (DUP, APPEND): two bytes an item, and
// every item a copy of the whole list. Each item's room is charged before any
// is reserved, so the bound refuses it while memory stays a small multiple of
// the input; the run happens in a child whose address space may grow by 16
// times the input only.
TEST(PickleMemory, ItemsAreChargedBeforeTheirRoomIsTaken) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        std::size_t items;
        bool manager;  // read as the manager's reply, under its wider bound
    } cases[] = {
        {"4 MB to the pickle reader", 2'000'000, false},
        {"4 MB to the manager's reply reader", 2'000'000, true},
    };
    // Each item is two bytes, so 2,000,000 items make about 4 MB of input and the child's address
    // space may grow by about 64 MB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                const Bytes input = pickleOf({{"80025d"}, {"3261", c.items}, {"2e"}});
                selka::testing::limitAddressSpaceGrowth(16 * input.size());
                std::string got = "a value";
                try {
                    // decodeReply allows more than the plain reader, yet both must refuse before
                    // reserving room for the items.
                    if (c.manager)
                        (void)wire::manager::decodeReply(input);
                    else
                        (void)pk::loads(input);
                } catch (const ValueError& e) {
                    got = e.what();
                }
                std::cerr << "outcome: " << got << std::endl;
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "outcome: pickle refused: result exceeds the size limit");
    }
}

TEST(PickleMemory, AnAllocationFailureWithinTheBoundIsAValueError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators end the process rather than throw, so the outcome could not be
    // read.
    GTEST_SKIP() << "the sanitizers' allocators end the process instead of throwing std::bad_alloc";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A bound above what the process may allocate: the allocation fails first.
    EXPECT_EXIT(
        {
            const Bytes input = pickleOf({{"80025d"}, {"3261", 2'000'000}, {"2e"}});
            selka::testing::limitAddressSpaceGrowth(std::size_t{256} << 20);
            std::string got = "a value";
            try {
                (void)pk::loads(input, {.max_result = std::size_t{16} << 30});
            } catch (const ValueError& e) {
                got = e.what();
            } catch (const std::bad_alloc&) {
                got = "std::bad_alloc";
            }
            std::cerr << "outcome: " << got << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "outcome: pickle refused: out of memory");
}

}  // namespace
