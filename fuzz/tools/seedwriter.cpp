// Writes the starting corpus of every harness, as far as possible with the
// system's own writers: build/fuzz/seedwriter fuzz/corpus
// Replies that only boards write are laid out by hand, field by field.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bdac/bdac_editor.hpp"
#include "bdac/bdac_editor_old.hpp"
#include "support/bytes.hpp"
#include "infrastructure/config.hpp"
#include "support/pyjson.hpp"
#include "infrastructure/transparent.hpp"
#include "seqtable/compiler.hpp"
#include "seqtable/flatcompiler.hpp"
#include "seqtable/seqtable.hpp"
#include "sram/sram.hpp"
#include "wave/functionwaver.hpp"
#include "wave/samplewaver.hpp"

namespace fs = std::filesystem;
using namespace selka;

namespace {

// Corpus folder from the command line; every seed() writes under root/<harness>/<name>.
fs::path root;

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the harness folder on demand; the stream truncates, so seeding the same harness and name
// again replaces the earlier file.
void seed(const std::string& harness, const std::string& name, std::string_view bytes) {
    fs::create_directories(root / harness);
    std::ofstream(root / harness / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Hands the same bytes on as characters, for seeds built as Bytes.
void seed(const std::string& harness, const std::string& name, const Bytes& bytes) {
    seed(harness, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Byte i is i × step + 1 kept to 8 bits, e.g. step 3 gives 1, 4, 7, … and byte 69 is 208; byte 0
// is always 1.
Bytes pattern(std::size_t n, std::uint8_t step) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * step + 1);
    return b;
}

// Writes a program with the system's SRAM writer, reads back its description and data files, and
// turns them into seeds for the sram, imagefiles and json harnesses.
void sramSeeds(const fs::path& scratch) {
    const double inf = std::numeric_limits<double>::infinity();
    sram::Sram s;
    s.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>{0.0, 0.5, -0.5, 1.0},
                                                  wave::SampleWaverOptions{.name = "ramp"}),
              2);
    // Infinite samples, a NaN phase and a name with quotes put values beyond plain numbers and
    // strings into the written description.
    s.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>{0.25, inf, -inf},
                                                  wave::SampleWaverOptions{.name = "say \"NaN\"", .phase = std::nan("")}),
              1, {.appendBlank = false});
    s.addWave(std::make_shared<wave::FunctionWaver>("sine", 1e8, 2e9, 1000, 25, 0), 1, {.appendBlank = false});
    // Writes prog.json and prog.sram into the scratch folder, the two files read back just after.
    s.writeSram(scratch / "prog.json");
    std::string desc = slurp(scratch / "prog.json");
    const std::string data = slurp(scratch / "prog.sram");
    const auto at = desc.find("\"md5\": \"");
    // Skips the 8 characters of the key and its opening quote, then replaces the 32 hex digits of
    // the MD5 digest with a placeholder.
    desc.replace(at + 8, 32, "%MD5%");
    // Sram seed layout: description text, one NUL byte, then the data file's bytes.
    seed("sram", "program", desc + '\0' + data);
    std::string image = desc;
    // 9 is the length of "prog.sram", so the imagefiles seed names its data file image.sram.
    image.replace(image.find("prog.sram"), 9, "image.sram");
    seed("imagefiles", "description", image + '\0' + data);
    seed("json", "description", desc);
    // a sample-file waveform whose text file is the data file itself
    seed("sram", "textfile",
         std::string("{\"datafile\": \"prog.sram\", \"md5\": \"%MD5%\", \"waves\": [{\"addressStart\": 64, "
                     "\"addressEnd\": 64, \"cycle\": 1, \"name\": \"t\", \"class\": \"NumpyTxtWaver\", "
                     "\"datafile\": \"prog.sram\"}]}") +
             '\0' + "0.5 -0.25 # levels\n1e-3\n");
}

// Writes a jump table with the system's writer: four counters and six entries, each from a
// different instruction builder.
void seqtableSeeds(const fs::path& scratch) {
    seqtable::Seqtable t;
    t.setCounters({3, 2, 1, 5});
    t.append(t.nop(70));
    t.append(t.idle(10, 64, 70));
    t.append(t.cycle(1, 0, 64, 70));
    t.append(t.jump(0, 64, 70));
    t.append(t.trig(64, 64));
    t.append(t.end(64, 70));
    t.writeSeqtable(scratch / "table.jt");
    seed("seqtable", "program", slurp(scratch / "table.jt"));
    // The same table file also seeds the imagefiles harness.
    seed("imagefiles", "jumptable", slurp(scratch / "table.jt"));
    // A table with no entries gives the writer's output for nothing appended.
    seqtable::Seqtable empty;
    empty.writeSeqtable(scratch / "empty.jt");
    seed("seqtable", "empty", slurp(scratch / "empty.jt"));
}

// Compiler seeds: a segment program whose check jumps forward to B and whose cycle and jump go
// back to A, plus a one-segment program.
void compilerSeeds() {
    using Json = nlohmann::ordered_json;
    // ordered_json keeps keys in the order written, so the dumped text lists the segments as they
    // stand here, not sorted.
    const Json program = {
        {"counters", {2, 1, 1, 1}},
        {"A", {{"type", "wave"}, {"waveType", "A"}, {"count", 3}, {"dds", {1, 2}}}},
        {"loop", {{"type", "cycle"}, {"toSeg", "A"}, {"count", 2}}},
        {"wait", {{"type", "idle"}, {"count", 4}}},
        {"chk", {{"type", "check"}, {"daisyChain", 0}, {"n", 0}, {"feedback_ID", 0}, {"toSeg", "B"}}},
        {"go", {{"type", "trig"}}},
        {"B", {{"type", "wave"}, {"waveType", "B"}, {"count", 1}}},
        {"back", {{"type", "jump"}, {"toSeg", "A"}}},
    };
    seed("compiler", "program", pyJsonDumps(program, 4));
    // Indent -1 is the same setting as the config harness's compact seed.
    seed("compiler", "single", pyJsonDumps(Json{{"w", {{"type", "wave"}, {"waveType", "A"}}}}, -1));
}

// One full host entry and one sparse host "h" whose port is a number where the other gives a
// string, so a reader sees both forms.
void configSeeds() {
    const nlohmann::ordered_json doc = {
        {"version", "v7"},
        {"netif", "eth0"},
        {"netif_ip", "10.0.0.1"},
        {"max_jt_index", 2047},
        {"hosts",
         {{"awg",
           {{"channels", 4}, {"samplerate", 2e9}, {"period", 4e-9}, {"delay", 0}, {"socket_type", "udplink"},
            {"mac", "00:0a:35:01:02:03"}, {"ip", "10.0.0.2"}, {"port", "10001"}, {"netif", "eth0"},
            {"netif_ip", "10.0.0.1"}}},
          {"h", {{"channels", 8}, {"port", 7}}}}},
        {"transparent", {{"00:0a:35:01:02:03", "aa:bb:cc:dd:ee:ff"}}},
    };
    seed("config", "layout", pyJsonDumps(doc, 4));
    seed("config", "compact", pyJsonDumps(doc, -1));
    // The compact config text also seeds the general JSON harness.
    seed("json", "config", pyJsonDumps(doc, -1));
}

// Every frame seed starts with 18 bytes, the board, relay and host MACs of 6 bytes each, then the
// frame.
void frameSeeds() {
    const MacBytes board = {0x00, 0x0a, 0x35, 0x01, 0x02, 0x03};
    const MacBytes relay = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const MacBytes host = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Bytes macs;
    append(macs, board);
    append(macs, relay);
    append(macs, host);
    // a board's reply to the host, and the same reply relayed by the transit node
    Bytes direct = macs;
    append(direct, infrastructure::ethernet_frame(host, board, pattern(70, 3)));
    seed("frame", "direct", direct);
    // The transparent mapping is set only around the pack call and reset right after, so no later
    // seed is built with it.
    infrastructure::setConfig({{"transparent", {{"00:0a:35:01:02:03", "aa:bb:cc:dd:ee:ff"}}}});
    Bytes relayed = macs;
    append(relayed, infrastructure::Transparent::pack(board, host, pattern(58, 5), 3));
    seed("frame", "relayed", relayed);
    infrastructure::resetConfig();
    // the transit node's relayed reply: outer header from the node, relay header, the board's reply
    const Bytes inner = infrastructure::ethernet_frame(host, board, pattern(46, 7));
    Bytes reply = macs;
    // Outer header from the relay to the host sized for the inner frame, then the relay flag
    // bytes, then the board's frame, laid out here without the packer.
    const auto outer = infrastructure::pack_frame_header(host, relay, inner.size());
    reply.insert(reply.end(), outer.begin(), outer.end());
    reply.insert(reply.end(), infrastructure::Transparent::RLAY_FLAG.begin(), infrastructure::Transparent::RLAY_FLAG.end());
    append(reply, inner);
    seed("frame", "relayed_reply", reply);
}

// The raw Ethernet link's input: flags (bit 0 relay mode, bit 1 on the link's
// interface), host MAC, board MAC, then the received frame.
void rawlinkSeeds() {
    // Flag 2 is bit 1 alone (on the link's interface); 3 adds bit 0 for relay mode.
    const MacBytes board = {0x00, 0x0a, 0x35, 0x01, 0x02, 0x03};
    const MacBytes host = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The input is 1 flag byte, 6 host MAC bytes and 6 board MAC bytes, so the frame starts at
    // byte 13.
    auto input = [&](std::uint8_t flags, const Bytes& frame) {
        Bytes b{flags};
        append(b, host);
        append(b, board);
        append(b, frame);
        return b;
    };
    seed("rawlink", "direct", input(2, infrastructure::ethernet_frame(host, board, pattern(70, 3))));
    infrastructure::setConfig({{"transparent", {{"00:0a:35:01:02:03", "aa:bb:cc:dd:ee:ff"}}}});
    // a relayed reply carries the board's frame to the host behind the relay header
    Bytes relayed = infrastructure::Transparent::pack(board, host, infrastructure::ethernet_frame(host, board, pattern(58, 5)), 3);
    // The first 6 bytes of an Ethernet frame are its destination, so this addresses the packed
    // frame to the host.
    std::copy(host.begin(), host.end(), relayed.begin());
    seed("rawlink", "relayed", input(3, relayed));
    infrastructure::resetConfig();
}

// Interface-listing text in the layouts the seed names give; the gbk seed puts non-ASCII bytes
// after a MAC.
void textSeeds() {
    seed("netif", "getmac",
         "\r\nPhysical Address    Transport Name\r\n"
         "=================== ==========================================================\r\n"
         "00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{11111111-2222-3333-4444-555555555555}\r\n"
         "00-1A-2B-3C-4D-5F   Media disconnected\r\n");
    seed("netif", "ethtool", "Settings for eth0:\n\tSpeed: 1000Mb/s\n\tDuplex: Full\n\tLink detected: yes\n");
    seed("netif", "table", "eth0 00:1a:2b:3c:4d:5e 10.0.0.1 fe80::1\nlo 00:00:00:00:00:00 127.0.0.1\n");
    seed("netif", "gbk", "00-1A-2B-3C-4D-5E   \xc3\xbd\xcc\xe5\xd2\xd1\xb6\xcf\xbf\xaa\r\n");
    // Decimal, padded signed decimal with an underscore, prefixed and bare hex, MACs with both
    // separators, and a hex word with and without spaces.
    const char* numbers[] = {"10001", " -12_345 ", "0x1F", "ff", "00:0a:35:01:02:03", "00-0A-35-01-02-03",
                             "deadbeef", "de ad be ef"};
    int n = 0;
    // Seed names run text0 to text7, one per entry.
    for (const char* t : numbers) seed("numbertext", "text" + std::to_string(n++), std::string(t));
}

// Board replies laid out by hand as patterns of their lengths only.
void replySeeds() {
    // status replies: 70 bytes, and 72 with the two bytes boards add
    seed("status", "reply70", pattern(70, 7));
    seed("status", "reply72", pattern(72, 11));
    seed("readback", "reply70", pattern(70, 13));
    // Twelve bytes, zero except bytes 10 and 11.
    Bytes overflow(12, 0);
    overflow[10] = 0x81;
    overflow[11] = 0x3c;
    seed("overflow", "flags", overflow);
    seed("pulsetimer", "reply113", pattern(113, 3));
}

// Each editor gets a logger with no sinks, so compile warnings go nowhere.
void actionTableSeeds() {
    // Memory content and packets as the bias DAC editors compile them.
    const auto quiet = std::make_shared<infrastructure::Logger>("seeds", std::vector<spdlog::sink_ptr>{});
    bdac::BDACEditor two({.logger = quiet});
    two.setDynamicBias(1, {1.0, -1.0}, {1000, 2000});
    two.setDynamicBias(2, {0.5}, {1500});
    two.compile();
    seed("action_table", "two_channels", two.getMemroyContent());
    for (const Bytes& packet : two.memroyContentIter()) seed("action_table", "two_channels_packet", packet);
    bdac::BDACEditor split({.logger = quiet});
    split.setDynamicBias(8, {5.0, -5.0, 0.0}, {100e6, 40, 0});
    split.compile();
    seed("action_table", "long_delay_split", split.getMemroyContent());
    bdac::BDACEditor all({.logger = quiet});
    // Channel ch gets levels ch − 4.5 and 4.5 − ch, e.g. channel 1 gives −3.5 and 3.5, and channel
    // 8 gives 3.5 and −3.5.
    for (int ch = 1; ch <= 8; ++ch) all.setDynamicBias(ch, {ch - 4.5, 4.5 - ch}, {40.0 * ch, 400});
    all.compile();
    seed("action_table", "all_channels", all.getMemroyContent());
    bdac::BDACEditor two_packets({.logger = quiet});
    // 85 equal entries on one channel, the case the seed name calls two packets.
    two_packets.setDynamicBias(3, std::vector<double>(85, 2.5), std::vector<double>(85, 80));
    two_packets.compile();
    seed("action_table", "two_packets", two_packets.getMemroyContent());
    bdac::BDACEditor_OLD old({.logger = quiet});
    old.setDynamicBias(4, {0.0}, {0});
    old.compile();
    seed("action_table", "nop_final", old.getMemroyContent());
}

// Tables the simulator plays: a compiled program with a loop, an idle and a
// check, a linear one with a jump back, and an endless one.
void simulatorSeeds(const fs::path& scratch) {
    using Json = nlohmann::ordered_json;
    // Both compilers resolve waveType names A and B against this image of two 16-sample waves.
    sram::Sram image;
    image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(16, 0.5), wave::SampleWaverOptions{.name = "A"}), 1);
    image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(16, -0.5), wave::SampleWaverOptions{.name = "B"}), 1);
    seqtable::Compiler compiler(image);
    Json program = {{"A", {{"type", "wave"}, {"waveType", "A"}, {"count", 3}}},
                    {"chk", {{"type", "check"}, {"daisyChain", 0}, {"n", 1}, {"feedback_ID", 1}, {"toSeg", "wait"}}},
                    {"wait", {{"type", "idle"}, {"count", 5}}},
                    {"B", {{"type", "wave"}, {"waveType", "B"}, {"count", 2}}},
                    {"loop", {{"type", "cycle"}, {"toSeg", "A"}, {"count", 2}}},
                    {"go", {{"type", "trig"}}},
                    {"out", {{"type", "fiber"}, {"index-fiber", 1}, {"value", 9}}}};
    // compile returns a pointer to the table, which writes itself to the scratch file read back
    // below.
    compiler.compile(program)->writeSeqtable(scratch / "compiled.jt");
    seed("simulator", "compiled", slurp(scratch / "compiled.jt"));

    // Flat program: idle, wave A, wave B, jump, end, in the order added.
    seqtable::FlatCompiler flat(image);
    flat.addOpt(seqtable::common::OP_IDLE, {2});
    flat.addWave("A");
    flat.addWave("B");
    flat.addOpt(seqtable::common::OP_JUMP, {64});
    flat.addOpt(seqtable::common::OP_END);
    flat.compile()->writeSeqtable(scratch / "flat.jt");
    seed("simulator", "flat", slurp(scratch / "flat.jt"));

    seqtable::Seqtable endless;
    endless.setCounters({2, 1, 1, 1});
    endless.append(endless.nop(63));
    endless.append(endless.cycle(1, 0, 65, 64));
    endless.append(endless.realcycle(1, 0, 67, 66));
    endless.append(endless.end(67, 67));
    endless.writeSeqtable(scratch / "endless.jt");
    seed("simulator", "endless", slurp(scratch / "endless.jt"));
}

}  // namespace

// Digitizer result packets as a board sends them, behind the harness's
// decoder byte, eight parameters and 2-byte lengths.
void adcRecordSeeds() {
    // Byte 0 is the decoder mode and bytes 1 to 8 the parameters, zero-padded by the resize to 9;
    // each packet then follows a 2-byte big-endian length, e.g. 1280 bytes give 0x05 0x00.
    auto input = [](std::uint8_t mode, std::initializer_list<std::uint8_t> params, const std::vector<Bytes>& packets) {
        Bytes out{mode};
        out.insert(out.end(), params.begin(), params.end());
        out.resize(9, 0);
        for (const auto& p : packets) {
            out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(p.size()));
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // Prepends a 16-bit big-endian number, so numbered(1, 1280 bytes) is 1282 bytes starting 0x00
    // 0x01.
    auto numbered = [](std::uint16_t n, Bytes item) {
        item.insert(item.begin(), {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        return item;
    };
    // raw: two numbered items out of order, 1 trigger, 40 ns at 4 samples/ns
    seed("adc_records", "raw_v5", input(0, {1, 1, 80, 1, 16}, {numbered(1, pattern(1280, 3)), numbered(0, pattern(1280, 5))}));
    // averaged: items as boards other than "v5" send them, 2 triggers averaged twice
    seed("adc_records", "avg", input(1, {0, 2, 100, 2, 16}, {pattern(1024, 7), pattern(1024, 11)}));
    // Numbers 7 and 3 arrive in descending order.
    seed("adc_records", "avg_v5", input(1, {1, 1, 60, 1, 16}, {numbered(7, pattern(1024, 1)), numbered(3, pattern(1024, 9))}));
    // demodulated, "v5": 2 triggers, 2 windows, 3 frequency points, 8 channels, 2-byte head
    seed("adc_records", "demod_v5", input(2, {0, 2, 2, 3, 8, 2}, {pattern(2 + 192, 13), pattern(2 + 192 + 6, 17)}));
    // demodulated, one channel
    seed("adc_records", "demod", input(2, {0, 3, 1, 16, 1, 0}, {pattern(64, 3), pattern(64, 5), pattern(64, 7)}));
    // older 88-byte packets: 2 triggers of 2 windows
    seed("adc_records", "demod_old",
         input(3, {0, 2, 2}, {pattern(88, 1), pattern(88, 2), pattern(88, 3), pattern(88, 4)}));
    // one older packet read field by field
    seed("adc_records", "fields", input(4, {0, 0, 80, 81}, {pattern(88, 1), pattern(83, 2)}));
}

// A missing or extra argument prints the usage and exits with 2 before anything is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: seedwriter <corpus folder>\n";
        return 2;
    }
    root = argv[1];
    // The scratch folder is named by process id, so runs at the same time don't share files.
    const fs::path scratch = fs::temp_directory_path() / ("selka-seeds-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    sramSeeds(scratch);
    seqtableSeeds(scratch);
    configSeeds();
    compilerSeeds();
    simulatorSeeds(scratch);
    // frameSeeds and rawlinkSeeds each reset the config they set, so none carries into the next
    // call.
    frameSeeds();
    rawlinkSeeds();
    textSeeds();
    replySeeds();
    adcRecordSeeds();
    actionTableSeeds();
    // Only the scratch folder is removed; the seeds under root stay.
    fs::remove_all(scratch);
    return 0;
}
