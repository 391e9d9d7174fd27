// Compiler::compile of a program of every segment type at 2047 and 512
// entries, against building the same 2047-entry table directly with the
// Seqtable builders, all in the same run. Counters: "ratio_2047_512" is
// t(2047) / t(512) and "ratio_direct" is t(2047) / t(direct).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "infrastructure/config.hpp"
#include "seqtable/compiler.hpp"

using namespace selka;
using namespace selka::seqtable;

namespace {

using Clock = std::chrono::steady_clock;

sram::AddressList layout() {
    sram::AddressList al;
    al["A"] = {64, 163};
    al["blank_A"] = {164, 171};
    al["B"] = {172, 271};
    al["blank_B"] = {272, 279};
    return al;
}

// A program whose table has `entries` entries: blocks of a wave, an idle with
// a marker, a trigger, a fiber output, a check, a cycle and a jump. Loop
// targets are one byte, so waves and cycles past entry 250 loop endlessly.
Json program(int entries) {
    Json p = Json::object();
    int made = 2;  // the leading nop and the closing end
    for (int b = 0; made < entries; ++b) {
        const std::string n = std::to_string(b);
        const bool early = made < 240;
        const std::vector<std::pair<std::string, Json>> block = {
            {"w" + n, {{"type", "wave"}, {"waveType", b % 2 ? "A" : "B"}, {"count", early ? 2 : -1}, {"dds", {1e6, 0.5}}}},
            {"i" + n, {{"type", "idle"}, {"count", 3}, {"marker", 1}}},
            {"t" + n, {{"type", "trig"}}},
            {"f" + n, {{"type", "fiber"}, {"index-fiber", 1}, {"value", b}}},
            {"c" + n, {{"type", "check"}, {"daisyChain", 1}, {"n", 0}, {"feedback_ID", 0}, {"toSeg", "w" + n}}},
            {"y" + n, {{"type", "cycle"}, {"toSeg", "w" + n}, {"count", early ? 3 : -1}}},
            {"j" + n, {{"type", "jump"}, {"fromSeg", "w" + n}, {"toSeg", "w" + n}}},
        };
        for (const auto& [key, seg] : block) {
            if (made == entries) break;
            p[key] = seg;
            ++made;
        }
    }
    return p;
}

// The compiled table rebuilt entry by entry with the builders.
void buildDirect(const std::vector<Entry>& entries, const Counters& counters) {
    Seqtable t;
    for (const Entry& e : entries) {
        const std::int64_t from = e[0] | e[1] << 8 | e[2] << 16, to = e[3] | e[4] << 8 | e[5] << 16;
        const int kind = e[6] & 0xF;
        switch (kind) {
            case 5: t.append(t.nop(to)); break;
            case 11: t.append(t.cycle(e[7], e[6] >> 4, from, to)); break;
            case 14: t.append(t.realcycle(e[7], e[6] >> 4, from, to)); break;
            case 13: t.append(t.jump(e[7] + 256 * e[8], from, to)); break;
            case 0: t.append(t.idle((e[6] >> 4) | e[7] << 4 | e[8] << 12, from, to)); break;
            case 2: t.append(t.trig(from, to)); break;
            case 7: t.append(t.fiber(1, (e[6] >> 4) | e[7] << 4 | e[8] << 12, from, to)); break;
            case 15: t.append(t.end(from, to)); break;
            default: t.append(t.check(from, to, e[7] + 256 * (e[8] & 7), e[6] >> 4, (e[6] >> 3) & 1, e[8] >> 3)); break;
        }
    }
    t.setCounters(counters);
    benchmark::DoNotOptimize(t.length());
}

void BM_Compile2047_vs_512_vs_Direct(benchmark::State& state) {
    infrastructure::setConfig({{"max_jt_index", 2047}});
    // One compiler per program, so that each compile also clears only its own earlier state.
    Compiler c(layout()), d(layout());
    Json big = program(2047), small = program(512);
    const auto table = c.compile(big);
    d.compile(small);
    if (table->length() != 2047) state.SkipWithError("the program does not make 2047 entries");
    std::vector<Entry> entries;
    for (std::int64_t i = 0; i < table->length(); ++i) entries.push_back(table->view(i));
    const Counters counters = table->counters;

    double tBig = 0, tSmall = 0, tDirect = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(c.compile(big));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(d.compile(small));
        auto t2 = Clock::now();
        buildDirect(entries, counters);
        auto t3 = Clock::now();
        tBig += std::chrono::duration<double>(t1 - t0).count();
        tSmall += std::chrono::duration<double>(t2 - t1).count();
        tDirect += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["compile2047_us"] = tBig / n * 1e6;
    state.counters["compile512_us"] = tSmall / n * 1e6;
    state.counters["direct2047_us"] = tDirect / n * 1e6;
    state.counters["ratio_2047_512"] = tBig / tSmall;
    state.counters["ratio_direct"] = tBig / tDirect;
    infrastructure::resetConfig();
}
BENCHMARK(BM_Compile2047_vs_512_vs_Direct)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
