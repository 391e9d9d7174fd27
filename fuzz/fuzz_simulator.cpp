// A jump-table image file played by the simulator against a small stored SRAM
// image, with tight run limits so that endless tables end in the limit error.
#include "harness.hpp"
#include "infrastructure/config.hpp"
#include "seqtable/simulator.hpp"
#include "sram/sram.hpp"
#include "wave/samplewaver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    static const std::filesystem::path image = [] {
        infrastructure::setConfig({{"max_jt_index", 2047}});
        sram::Sram s(sram::SramOptions{.logger = fuzz::quietLogger()});
        s.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(16, 0.5), wave::SampleWaverOptions{.name = "A"}), 1);
        s.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(16, -0.5), wave::SampleWaverOptions{.name = "B"}), 1);
        const auto path = fuzz::scratchDir() / "image.json";
        s.writeSram(path);
        return path;
    }();
    const auto table = fuzz::writeScratch("table.jt", fuzz::text(data, size));
    fuzz::expectErrors([&] {
        seqtable::simulator sim(image, table);
        sim.max_entries = 20000;
        sim.max_addresses = 1 << 16;
        sim.reg(1, 2, 0, 0, -1, 3);
        const auto [ticks, events] = sim.run();
        // Every played address gives 8 samples; times never go back.
        if (ticks.size() % 8 != 0 || ticks.size() > std::size_t{8} << 16) std::abort();
        for (std::size_t i = 1; i < ticks.size(); ++i)
            if (ticks[i].time < ticks[i - 1].time) std::abort();
        for (std::int64_t i = 0; i < sim.seqtable.length(); ++i) (void)seqtable::simulator::decode(sim.seqtable.view(i));
    });
    return 0;
}
