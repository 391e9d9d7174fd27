// The offline road of an AWG program, with no board: build a few waveforms,
// lay them in an SRAM image, compile a segment program with a loop, an idle
// and a check into a jump table, write both file pairs, play them back in the
// simulator and draw the preview as a PNG.
//
//   offline_program [OUTPUT_FOLDER]      (default: ./output)
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <vector>

#include "support/errors.hpp"
#include "support/plot.hpp"
#include "support/pyjson.hpp"
#include "seqtable/compiler.hpp"
#include "seqtable/simulator.hpp"
#include "sram/sram.hpp"
#include "wave/samplewaver.hpp"

namespace fs = std::filesystem;
using namespace selka;
using Json = nlohmann::ordered_json;

namespace {

std::shared_ptr<wave::SampleWaver> makeWave(const char* name, std::size_t n, double (*shape)(double)) {
    std::vector<double> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = shape(static_cast<double>(i) / static_cast<double>(n));
    return std::make_shared<wave::SampleWaver>(std::move(samples), wave::SampleWaverOptions{.name = name});
}

}  // namespace

int main(int argc, char** argv) try {
    const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::path("output");
    fs::create_directories(out);

    // Waveforms in units of full scale: a Gaussian pulse, a sine burst, a ramp.
    const auto gauss = makeWave("gauss", 256, [](double t) { return 0.9 * std::exp(-std::pow((t - 0.5) / 0.12, 2)); });
    const auto sine = makeWave("sine", 320, [](double t) { return 0.6 * std::sin(2 * std::numbers::pi * 5 * t); });
    const auto ramp = makeWave("ramp", 192, [](double t) { return -0.8 + 1.6 * t; });

    // The SRAM image: each wave followed by its blank.
    sram::Sram image;
    for (const auto& w : {gauss, sine, ramp}) image.addWave(w, 1);
    image.writeSram(out / "waves.json");

    // The segment program: the pulse three times, a check that waits on the
    // idle after it, the burst and the ramp looped twice, then a trigger.
    Json program = {
        {"pulse", {{"type", "wave"}, {"waveType", "gauss"}, {"count", 3}}},
        {"check", {{"type", "check"}, {"daisyChain", 0}, {"n", 1}, {"feedback_ID", 0}, {"toSeg", "pause"}}},
        {"pause", {{"type", "idle"}, {"count", 40}}},
        {"burst", {{"type", "wave"}, {"waveType", "sine"}}},
        {"ramp", {{"type", "wave"}, {"waveType", "ramp"}}},
        {"again", {{"type", "cycle"}, {"toSeg", "burst"}, {"count", 2}}},
        {"go", {{"type", "trig"}}},
    };
    std::ofstream(out / "program.json") << pyJsonDumps(program, 4) << "\n";
    seqtable::Compiler compiler(image);
    const auto table = compiler.compile((out / "program.json").string());
    table->writeSeqtable(out / "program.jt");

    std::cout << "SRAM image (" << (out / "waves.json").string() << ", " << (out / "waves.sram").string() << "):\n";
    image.printSramTable();
    std::cout << "\nJump table (" << (out / "program.json").string() << " -> " << (out / "program.jt").string() << "):\n";
    table->print();

    // Play the stored pair back and draw it.
    seqtable::simulator sim(out / "waves.json", out / "program.jt");
    const auto [samples, events] = sim.run();
    std::cout << "\nPlayed " << samples.size() << " samples over " << (samples.empty() ? 0.0 : samples.back().time + 0.5)
              << " ns; events:\n";
    for (const auto& e : events) std::cout << "  " << e.time << " ns  " << e.text << "\n";

    // A fresh simulator, so that the plot's time axis starts at 0 (a
    // simulator's clock carries on from run to run).
    support::plot::rcParams().terminal = "pngcairo";
    support::plot::rcParams().output = out / "preview.png";
    seqtable::simulator(out / "waves.json", out / "program.jt").preview(true);
    std::cout << "\nPreview: " << (out / "preview.png").string() << "\n";
    return 0;
} catch (const std::exception& e) {
    std::cerr << "offline_program: " << e.what() << "\n";
    return 1;
}
