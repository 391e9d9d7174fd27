/*
 * Drives the digitizer board: each operation fills one of the shared builders under that builder's
 * own mutex, takes its payload, and sends it through sendCommand, which serialises every send.
 * Captures follow a fixed order: the commands are built on the calling thread (so refusals come
 * first), stale result packets are discarded, the sends are submitted to the executor, and the
 * calling thread receives a counted batch, checks it and decodes it into an Array. Every public
 * operation and every pool task holds an enterCall() guard so close() can wait for it. Version
 * strings "v5" and "v9" select packet prefixes, lengths and links.
 */
#include "adc/vornadc.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <future>
#include <limits>
#include <numbers>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infrastructure/builderargs.hpp"
#include "infrastructure/config.hpp"
#include "support/errors.hpp"

namespace selka::adc {

using infrastructure::BoardOptions;
using infrastructure::ExactInt;
using infrastructure::Link;
using support::waitAll;

namespace {

// Each mixing table goes out as 24 pieces of 1024 bytes, so at most 24 × 1024 = 24576 bytes of one
// table reach the board.
constexpr std::int64_t kPieces = 24;
constexpr std::size_t kPieceBytes = 1024;
constexpr std::size_t kMaxTables = 20;
constexpr std::int64_t kFeedbackEntries = 20;

// The keywords given to the capture link of a "v9" board.
BoardOptions myrilinkOptions(const BoardOptions& kwargs, const std::optional<std::string>& host_mac) {
    // The capture link's host_mac comes from the board's own settings, so a caller-supplied one
    // would be a second value for the same keyword.
    if (kwargs.host_mac) throw TypeError("__init__() got multiple values for keyword argument 'host_mac'");
    BoardOptions o = kwargs;
    o.host_mac = host_mac;
    return o;
}

// Sorted packet numbers as runs ("0..30, 32"), numbers that came more than
// once after them ("repeated 1"); a long list is cut short.
std::string describeNumbers(const std::vector<std::uint16_t>& sorted) {
    // Caps both the run list and the repeat list at 16 entries each; anything beyond sets `cut`
    // and adds a trailing "...".
    constexpr std::size_t kMostItems = 16;
    std::vector<std::string> runs, repeated;
    bool cut = false;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        // The numbers promote to int, so 65535 + 1 does not wrap and a run cannot join across
        // 65535 → 0. A run extends while the next number is equal or one higher. For example
        // {0,1,2,2,5} gives the runs "0..2" and "5".
        while (j + 1 < sorted.size() && sorted[j + 1] <= sorted[j] + 1) {
            // Compares against the last repeat recorded, so a number seen three times is listed
            // once. {0,1,2,2,5} yields "0..2, 5, repeated 2".
            if (sorted[j + 1] == sorted[j] && (repeated.empty() || repeated.back() != std::to_string(sorted[j]))) {
                if (repeated.size() < kMostItems) repeated.push_back(std::to_string(sorted[j]));
                else cut = true;
            }
            ++j;
        }
        if (runs.size() < kMostItems)
            runs.push_back(sorted[i] == sorted[j] ? std::to_string(sorted[i])
                                                  : fmt::format("{}..{}", sorted[i], sorted[j]));
        else cut = true;
        // Continues after the end of the run just described; `j` always moves at least to `i`, so
        // the loop advances.
        i = j + 1;
    }
    std::string out = fmt::format("{}", fmt::join(runs, ", "));
    if (!repeated.empty()) out += fmt::format(", repeated {}", fmt::join(repeated, ", "));
    if (cut) out += ", ...";
    return out;
}

// A packet count from a real quotient, rounded up.
std::int64_t packetCount(double quotient) { return ceilDiv(quotient, 1.0); }

// Waits for the sends of a capture once its receive has ended: a failed send
// is raised ahead of the receive's own error.
template <class F>
Array receiveThenJoin(std::vector<std::future<void>>& sends, F&& receive) {
    // `result` is set only when receive() returns; otherwise `received` holds its exception.
    std::optional<Array> result;
    std::exception_ptr received;
    try {
        result = receive();
    } catch (...) {
        received = std::current_exception();
    }
    // Waits for the sends even when the receive failed. If waitAll throws, that error replaces the
    // receive's. The tasks also use `this` and caller-owned buffers, so they must end before this
    // frame unwinds.
    waitAll(sends);
    if (received) std::rethrow_exception(received);
    return std::move(*result);
}

// Joins the pool tasks of a capture when it is left by an error before its receive.
struct JoinOnExit {
    std::vector<std::future<void>>& futures;
    ~JoinOnExit() {
        for (auto& f : futures)
            if (f.valid()) f.wait();
    }
};

template <class T>
const T& valueOrFirst(const ChannelMap<T>& map, std::int64_t channel) {
    const auto it = map.find(channel);
    return it != map.end() ? it->second : map.begin()->second;
}

}  // namespace

vornadc::vornadc(std::string host_, const VornadcArgs& args, const BoardOptions& kwargs)
    : BoardDriver(std::move(host_), kwargs),
      adc_regbank(kwargs),
      mix_table_generator(kwargs),
      readback_generator(kwargs),
      adc_settings(kwargs),
      adc_fbconfig(kwargs),
      windowsnumber(args.windowsnumber),
      sampling_rate(args.sampling_rate),
      period(args.period),
      _avg_mode_data(6),
      _demo_mode_data(6),
      _raw_mode_data(6),
      demod_freq(args.demod_freq),
      demod_phase(args.demod_phase),
      window_len(args.window_len),
      executor(static_cast<std::size_t>(std::max(n_channels, 1))) {
    // Only "v9" boards get the capture link. avgLink() and demodulationReply() dereference
    // `myrilink` on that version alone.
    if (version == "v9") {
        myrilink = std::make_unique<infrastructure::Myrilink>(*src_mac_v9, netif, myrilinkOptions(kwargs, host_mac));
        myrilink->run();
    }
    if (version == "v5") {
        // The configured rate is in samples per second; dividing by 1e9 gives samples per
        // nanosecond, e.g. 2.56e9 → 2.56. An absent rate reads as 0 and falls back to the
        // argument.
        const double rate = infrastructure::QueryHostSamplerate(host).value_or(0) / 1e9;
        sampling_rate = rate != 0 ? rate : args.sampling_rate;
        const auto configured = infrastructure::QueryHostPeriod(host);
        // The period has no fallback on "v5": without it, every ceilDiv by `period` would use the
        // default, which this board version does not accept.
        if (!configured)
            throw ValueError(fmt::format("[{}] no clock period configured (hosts.{}.period, nanoseconds)", host, host));
        period = *configured;
    }
}

vornadc::~vornadc() = default;

void vornadc::closeLinks() {
    // Each link is closed only if it exists; `myrilink` is null except on "v9".
    if (_sock) _sock->close();
    if (myrilink) myrilink->close();
}

void vornadc::close() {
    // Both links wake the calls waiting in them: a v9 board's results come
    // through the capture link.
    closeCalls([this] { closeLinks(); });
    closeLinks();
}

void vornadc::sendCommand(ByteView payload) {
    // One lock for all senders: pool workers and caller threads may send at once, and each payload
    // must leave whole and in order.
    std::lock_guard lock(send_mu_);
    blindsend(payload);
}

Bytes vornadc::channelWord(std::int64_t channel) {
    // Range checks come before the narrowing cast. Channel 3 gives the bytes {3, 0}, i.e. 3 × 256
    // read most significant byte first.
    if (channel < 0) throw OverflowError("can't convert negative int to unsigned");
    if (channel > 255) throw OverflowError("int too big to convert");
    return Bytes{static_cast<std::uint8_t>(channel), 0};
}

// ------------------------------------------------------------------ status

std::optional<Bytes> vornadc::readback(std::optional<double> timeout, std::int64_t readdata) {
    // The guard lasts until the reply arrives or times out, so close() waits for this receive.
    const auto call = enterCall();
    Bytes request;
    {
        std::lock_guard lock(fetch_mu_);
        // The builder is shared with other threads; filling it and taking the payload both happen
        // under `fetch_mu_`.
        request = readdata == 0 ? readback_generator.readback() : readback_generator.readdata();
    }
    // On "v5" the request is sent behind a 2-byte word of zeros, in the place where other commands
    // carry the channel word.
    if (version == "v5") request.insert(request.begin(), 2, 0);
    sendCommand(request);
    logger->info(fmt::format("Send readback option to {}", host));
    // The expected reply layout depends on whether the board link is "udplink".
    return recv(socket_type == "udplink" ? adc_fetch::READBACK_RECV_UDP : adc_fetch::READBACK_RECV, timeout);
}

void vornadc::reset() {
    const auto call = enterCall();
    Bytes request;
    {
        std::lock_guard lock(fetch_mu_);
        request = readback_generator.reset();
    }
    sendCommand(request);
    logger->info(fmt::format("Send reset option to {}", host));
}

// ------------------------------------------------------ raw and averaged

Bytes vornadc::modeCommand(bool raw, double start_delay, ExactInt trig_count, double width, ExactInt n,
                          ExactInt channel) {
    // Times become clock periods, rounded up. With period 4 ns, width 1000 gives 250 and width
    // 1001 gives 251.
    const std::int64_t width_time = ceilDiv(width, period);
    const std::int64_t start_delay_time = ceilDiv(start_delay, period);
    Bytes command;
    {
        // Fill and getPayload under one lock, so no other thread's mode or demodulation command
        // can slip between them in the shared register builder.
        std::lock_guard lock(regbank_mu_);
        if (raw) adc_regbank.raw_mode(start_delay_time, trig_count, width_time, n);
        else adc_regbank.average_mode(start_delay_time, trig_count, width_time, n);
        command = adc_regbank.getPayload();
    }
    // channelWord runs on every version, so an out-of-range channel is refused even where the word
    // is not sent.
    const Bytes word = channelWord(channel);
    if (version == "v5") command.insert(command.begin(), word.begin(), word.end());
    return command;
}

void vornadc::sendModeCommand(bool raw, ByteView command) {
    sendCommand(command);
    if (raw) logger->info("Send raw_mode adc registry option to " + host);
    else logger->info(fmt::format("Send average_mode adc registry option to {}", host));
}

void vornadc::averageOrRawReg(bool raw, double start_delay, ExactInt trig_count, double width, ExactInt n,
                              ExactInt channel) {
    sendModeCommand(raw, modeCommand(raw, start_delay, trig_count, width, n, channel));
}

void vornadc::raw_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel) {
    const auto call = enterCall();
    averageOrRawReg(true, start_delay, trig_count, width, n, channel);
}

void vornadc::avg_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel) {
    const auto call = enterCall();
    averageOrRawReg(false, start_delay, trig_count, width, n, channel);
}

std::size_t vornadc::rawPacketLength() const {
    // "v5" raw packets use their own record length; other versions use RAW_MODE_PKT_LENGTH.
    return version == "v5" ? adc_records::RAW_MODE_DATA_LEN_V5 : RAW_MODE_PKT_LENGTH;
}

std::size_t vornadc::avgPacketLength() const {
    return version == "v5" ? adc_records::AVG_MODE_DATA_LEN_V5 : adc_records::AVG_MODE_DATA_LEN;
}

// On "v9" averaged results arrive on the capture link, elsewhere on the board link; `myrilink` is
// non-null on "v9" from the constructor.
Link& vornadc::avgLink() { return version == "v9" ? static_cast<Link&>(*myrilink) : *_sock; }

Link& vornadc::openLink(Link& link) const {
    // A call that close() refused is still counted, and close() waits for it:
    // it must not wait in a link that close() has not closed yet.
    if (closing()) throw ConnectionError(fmt::format("{} is closed", link.link_name()));
    return link;
}

void vornadc::warnDiscarded(std::size_t n) const {
    const auto call = enterCall();
    if (n > 0) logger->warning(fmt::format("[{}] dropped {} result packets that came before the capture", host, n));
}

std::vector<Bytes> vornadc::receiveCounted(Link& link, std::size_t len, std::int64_t count,
                                           std::optional<double> timeout, bool numbered, const char* what) {
    // A non-positive count returns at once without touching the link or checking whether it is
    // closed.
    if (count <= 0) return {};
    // recv_batch_by_type takes an int count, so larger counts are refused before the narrowing
    // cast.
    if (count > std::numeric_limits<int>::max())
        throw ValueError(fmt::format("[{}] {}: {} packets are more than one capture holds", host, what, count));
    auto batch = openLink(link).recv_batch_by_type(len, static_cast<int>(count), timeout);
    // An absent batch is treated as zero packets, so it surfaces as the shortfall error below.
    std::vector<Bytes> packets = batch ? std::move(batch->first) : std::vector<Bytes>{};
    const auto got = static_cast<std::int64_t>(packets.size());
    if (got < count)
        throw ValueError(fmt::format("[{}] {}: {} packets expected, only {} received", host, what, count, got));
    // Frame links match on the length field alone: a cut frame's samples would shift every later packet's.
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (packets[i].size() < len)
            throw ValueError(fmt::format("[{}] {}: packet {} has {} of the {} bytes of its kind", host, what, i,
                                         packets[i].size(), len));
    // Packets are non-empty here: count > 0 and at least `count` arrived.
    if (numbered) {
        // The packets are put in the order of their numbers: only one unbroken
        // run of `count` numbers puts every packet in its own place.
        std::vector<std::uint16_t> numbers;
        numbers.reserve(packets.size());
        // The packet number is the first two bytes, most significant first; every packet is at
        // least `len` bytes long, so p[0] and p[1] exist.
        for (const Bytes& p : packets) numbers.push_back(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
        std::sort(numbers.begin(), numbers.end());
        // A span of count − 1 with no duplicates means exactly one unbroken run. For count 3,
        // {5,6,7} passes, while {5,5,7} (duplicate) and {5,6,8} (span 3) are refused.
        if (numbers.back() - numbers.front() != count - 1 ||
            std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end())
            throw ValueError(fmt::format("[{}] {}: {} consecutive packet numbers expected ({}..{}), received {}", host,
                                         what, count, numbers.front(), numbers.front() + count - 1,
                                         describeNumbers(numbers)));
    }
    return packets;
}

Array vornadc::raw_mode_receive(ExactInt trig_count, double width, ExactInt n, std::optional<double> timeout) {
    const auto call = enterCall();
    // 8 × 2 × width × rate / 1280 = 16 × width × rate / 1280, rounded up; width 1000 ns at 2.56
    // samples/ns gives 40960 / 1280 = 32 packets.
    const std::int64_t count = packetCount(ADC_N_CHANNELS * width * sampling_rate * FREQ_WIDTH / RAW_MODE_PKT_LENGTH);
    const bool v5 = version == "v5";
    // Only "v5" raw packets are checked for consecutive numbers.
    std::vector<Bytes> packets = receiveCounted(*_sock, rawPacketLength(), count, timeout, v5, "raw_mode_receive");
    RawData record(std::monostate{}, {.period = period, .samplerate = sampling_rate});
    // "v5" packets pass through parse_unordered_data first; other versions are decoded in arrival
    // order.
    record.set_data(v5 ? RawData::parse_unordered_data(packets) : std::move(packets));
    return record.get_list(trig_count, width, n);
}

Array vornadc::avg_mode_receive(ExactInt trig_count, double width, ExactInt n, std::optional<double> timeout) {
    const auto call = enterCall();
    // 2 × width × rate / 1024, rounded up; width 1000 ns at 2.56 samples/ns gives 5120 / 1024 = 5
    // packets.
    const std::int64_t count = packetCount(width * sampling_rate * FREQ_WIDTH / AVG_MODE_PKT_LENGTH);
    const bool v5 = version == "v5";
    std::vector<Bytes> packets = receiveCounted(avgLink(), avgPacketLength(), count, timeout, v5, "avg_mode_receive");
    AvgData record(std::monostate{}, {.period = period, .samplerate = sampling_rate});
    record.set_data(v5 ? AvgData::parse_unordered_data(packets) : std::move(packets));
    return record.get_list(trig_count, width, n);
}

Array vornadc::raw_mode(double start_delay, double width, ExactInt channel, std::optional<double> timeout) {
    const auto call = enterCall();
    std::vector<std::future<void>> sends;
    // Declared after `sends`, so it is destroyed first and waits for pool tasks before the vector
    // goes away.
    JoinOnExit join{sends};
    // Built here, so that a refused command is raised before the receive waits.
    Bytes command = modeCommand(true, start_delay, 1, width, 1, channel);
    // Discarding happens before the command is submitted: any raw packet already held is stale and
    // would otherwise be counted as part of this capture.
    warnDiscarded(openLink(*_sock).discard_by_type(rawPacketLength()));
    // The command is moved into the task, so the pool thread owns its bytes.
    sends.push_back(executor.submit([this, command = std::move(command)] {
        const auto call = enterCall();  // the pool's thread is inside too, its log line included
        sendModeCommand(true, command);
    }));
    // One trigger and an averaging count of 1, matching the command built above.
    return receiveThenJoin(sends, [&] { return raw_mode_receive(1, width, 1, timeout); });
}

Array vornadc::avg_mode(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel,
                        std::optional<double> timeout) {
    const auto call = enterCall();
    std::vector<std::future<void>> sends;
    JoinOnExit join{sends};
    Bytes command = modeCommand(false, start_delay, trig_count, width, n, channel);
    // Discards on the same link avg_mode_receive reads from, so the "v9" capture link on those
    // boards.
    warnDiscarded(openLink(avgLink()).discard_by_type(avgPacketLength()));
    sends.push_back(executor.submit([this, command = std::move(command)] {
        const auto call = enterCall();
        sendModeCommand(false, command);
    }));
    return receiveThenJoin(sends, [&] { return avg_mode_receive(trig_count, width, n, timeout); });
}

// ---------------------------------------------------- mixing and feedback

MixWaveform vornadc::mixer_table(const MixerTableArgs& args) const {
    // Each absent argument takes the board's own attribute; window_len is converted to double.
    const double freq = args.demod_freq.value_or(demod_freq);
    const double phase = args.demod_phase.value_or(demod_phase);
    const double len = args.window_len.value_or(static_cast<double>(window_len));
    const double rate = args.sampling_rate.value_or(sampling_rate);
    // A zero rate would make `tstep` infinite.
    if (rate == 0) throw ZeroDivisionError("float division by zero");
    const double tstep = 1 / rate;
    // The sample count is ⌊len / tstep⌋: 1000 ns at 2.56 samples/ns gives tstep 0.390625 and 2560
    // samples.
    const std::int64_t num_entries = ceilDiv(std::floor(len / tstep), 1.0);
    // A window shorter than one sample leaves no entries.
    if (num_entries <= 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    // Caps the length at 2^32 samples before `n` is used to size the vectors.
    if (num_entries > (std::int64_t{1} << 32))
        throw ValueError(fmt::format("a mixing waveform of {} samples is too long", num_entries));
    const auto n = static_cast<std::size_t>(num_entries);
    const double twoPiF = 2 * std::numbers::pi * freq;
    std::vector<double> re(n), im(n);
    double largest = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // θ[k] = 2π·f·k·tstep + phase, with f in GHz and tstep in ns, so f·tstep is cycles per
        // sample.
        const double theta = twoPiF * static_cast<double>(k) * tstep + phase;
        re[k] = std::cos(-theta);
        im[k] = std::sin(-theta);
        // Each sample has magnitude about 1, so `largest` is close to 1; it is recomputed rather
        // than assumed.
        largest = std::max(largest, std::hypot(re[k], im[k]));
    }
    // Division by the largest magnitude, as a complex division by a real
    // value works: a product with its reciprocal.
    const double scale = 1.0 / largest;
    const auto toInt = [](double v) {
        // Truncation is toward zero: 0.5 × 127 = 63.5 becomes 63, and −0.5 becomes −63. A NaN or
        // infinite input (e.g. a non-finite freq) fails the finiteness check.
        const double t = std::trunc(v * 127);
        if (!std::isfinite(t)) throw ValueError("the mixing waveform is not finite");
        return static_cast<std::int64_t>(t);
    };
    MixWaveform out;
    out.I.reserve(n);
    out.Q.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        out.I.push_back(toInt(re[k] * scale));
        out.Q.push_back(toInt(im[k] * scale));
    }
    return out;
}

std::vector<MixingTable> vornadc::_generate_mixtable(const std::vector<MixWaveform>& _mt_list) {
    std::vector<MixingTable> out;
    out.reserve(_mt_list.size());
    for (const auto& w : _mt_list) {
        MixingTable t;
        t.reserve(w.I.size());
        // I's length sets the table length; extra Q samples are ignored, and a shorter Q is an
        // IndexError.
        for (std::size_t k = 0; k < w.I.size(); ++k) {
            if (k >= w.Q.size())
                throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", k, w.Q.size()));
            t.push_back({w.I[k], w.Q[k]});
        }
        out.push_back(std::move(t));
    }
    return out;
}

void vornadc::write_mixtable(const MixingTables& mix_table, ExactInt channel) {
    const auto call = enterCall();
    // All packets are built before the first send, so a refusal leaves the board untouched.
    for (const Bytes& packet : mixtablePackets(mix_table, channel)) sendCommand(packet);
}

std::vector<Bytes> vornadc::mixtablePackets(const MixingTables& mix_table, ExactInt channel) {
    const bool v5 = version == "v5";
    // The channel is shifted into the packet number only on "v5", so only there is it limited to
    // 0..7.
    if (v5 && (channel.value() < 0 || channel.value() > 7))
        throw ValueError(fmt::format("[{}] write_mixtable: channel {} is outside 0..7", host, channel.value()));
    if (mix_table.size() > kMaxTables)
        throw ValueError(fmt::format("[{}] write_mixtable: {} tables given, the board holds at most {}", host,
                                     mix_table.size(), kMaxTables));
    // Every table as its image first, so that a bad value sends nothing.
    std::vector<Bytes> images;
    images.reserve(mix_table.size());
    for (const MixingTable& table : mix_table) {
        Bytes image;
        image.reserve(std::min<std::size_t>(2 * table.size(), kPieces * kPieceBytes));
        for (const auto& pair : table)
            for (const std::int64_t v : pair) {
                // Every value is range-checked, even those past the 24576-byte cap that are not
                // sent.
                if (v < -128 || v > 127)
                    throw ValueError(fmt::format("[{}] write_mixtable: value {} is outside -128..127", host, v));
                // The cast stores two's complement, e.g. −1 becomes 0xFF. Bytes past 24 × 1024 are
                // dropped.
                if (image.size() < kPieces * kPieceBytes) image.push_back(static_cast<std::uint8_t>(v));
            }
        images.push_back(std::move(image));
    }
    // Channel 2 gives 2 << 13 = 16384 as the base of its packet numbers.
    const std::int64_t index_channel = v5 ? channel.value() << CHANNEL_MIXTABLE : 0;
    std::vector<Bytes> packets;
    packets.reserve(images.size() * kPieces);
    for (std::size_t n = 0; n < images.size(); ++n) {
        const ByteView image = images[n];
        // All 24 pieces are always sent. For a 600-pair table (1200 bytes), piece 0 holds bytes
        // 0..1023, piece 1 holds 1024..1199, and pieces 2..23 carry empty payloads because `from`
        // and `to` clamp to the image size.
        for (std::int64_t j = 0; j < kPieces; ++j) {
            const std::size_t from = std::min(image.size(), static_cast<std::size_t>(j) * kPieceBytes);
            const std::size_t to = std::min(image.size(), from + kPieceBytes);
            Bytes packet;
            {
                // The lock covers setting the packet number, setting the payload and taking the
                // payload, so concurrent uploads cannot mix fields.
                std::lock_guard lock(mixtable_mu_);
                infrastructure::dropOnFailure(mix_table_generator, [&] {
                    // Packet number = channel base + 32 × table + piece, written big-endian.
                    // Channel 2, table 1, piece 3 gives 16384 + 32 + 3 = 16419.
                    mix_table_generator.setDoubleBytes(adc_demodtable::PKT_NUM,
                                                       index_channel + static_cast<std::int64_t>(n) * 32 + j, "big");
                    mix_table_generator.set_payload(image.subspan(from, to - from));
                });
                packet = mix_table_generator.getPayload();
            }
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

void vornadc::write_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                             const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                             const std::vector<std::int64_t>& dis_value, ExactInt channel) {
    const auto call = enterCall();
    const std::pair<const char*, const std::vector<std::int64_t>*> lists[] = {
        {"center_i", &center_i}, {"center_q", &center_q}, {"cos", &cos}, {"sin", &sin}, {"dis_value", &dis_value}};
    // Each of the five lists is checked by name before the builder is touched.
    for (const auto& [name, list] : lists)
        if (static_cast<std::int64_t>(list->size()) > kFeedbackEntries)
            throw ValueError(fmt::format("{} 数量需要<=20", name));
    Bytes table;
    {
        std::lock_guard lock(fbconfig_mu_);
        adc_fbconfig.set_feedback(center_i, center_q, cos, sin, dis_value);
        table = adc_fbconfig.getPayload();
    }
    // The channel check comes after the builder fill but before anything is sent.
    check(channel.value() >= 0 && channel.value() < 8, "");
    // Unlike the mode commands, the channel word is prepended on every version.
    Bytes packet = channelWord(channel);
    append(packet, table);
    sendCommand(packet);
    logger->info(fmt::format("Send feedback option to {}", host));
}

// ---------------------------------------------------------- demodulated

std::int64_t vornadc::_wid_count(const DmoSettings& dmo_settings) {
    // A window counts when its second member is not 0.
    return std::count_if(dmo_settings.begin(), dmo_settings.end(), [](const DmoWindow& w) { return w.second != 0; });
}

std::int64_t vornadc::_total_pkts_count_to_receive(ExactInt M, const DmoSettings& dmo_settings) {
    return M.value() * _wid_count(dmo_settings);
}

void vornadc::demodulation_mode_reg(double start_delay, ExactInt M, const DmoSettings& dmo_settings,
                                    const DemodulationRegOptions& kw) {
    const auto call = enterCall();
    // All built before the first goes out: a refused command leaves no window table on the board.
    for (const Bytes& packet : demodulationPackets(start_delay, M, dmo_settings, kw)) sendCommand(packet);
}

std::vector<Bytes> vornadc::demodulationPackets(double start_delay, ExactInt M, const DmoSettings& dmo_settings,
                                                const DemodulationRegOptions& kw) {
    const std::int64_t wid_count = _wid_count(dmo_settings);
    const std::int64_t start_delay_time = ceilDiv(start_delay, period);
    const bool v5 = version == "v5";
    Bytes command;
    // With 3 windows the older command carries the windows inline and no window table is sent.
    if (windowsnumber == 3) {
        std::lock_guard lock(regbank_mu_);
        adc_regbank.demodulation_mode_old(start_delay_time, M, dmo_settings, kw.feedback, kw.feedback_id);
        command = adc_regbank.getPayload();
    } else {
        Bytes table;
        {
            std::lock_guard lock(settings_mu_);
            // The window table is converted using the board's clock period and window limit.
            adc_settings.set_dmo_settings(dmo_settings, period, windowsnumber);
            table = adc_settings.getPayload();
        }
        if (v5) {
            // The 0..7 check applies only to the window table's channel word; channelWord alone
            // allows up to 255.
            check(kw.channel.value() >= 0 && kw.channel.value() < 8, "");
            const Bytes word = channelWord(kw.channel);
            table.insert(table.begin(), word.begin(), word.end());
        }
        {
            std::lock_guard lock(regbank_mu_);
            adc_regbank.demodulation_mode(start_delay_time, M, wid_count,
                                          {.feedback = kw.feedback,
                                           .feedback_id = kw.feedback_id,
                                           .test_feedback = kw.test_feedback,
                                           .test_cnt = kw.test_cnt,
                                           .readout_delay = kw.readout_delay});
            command = adc_regbank.getPayload();
        }
        if (v5) {
            const Bytes word = channelWord(kw.channel);
            command.insert(command.begin(), word.begin(), word.end());
        }
        // The window table comes before the command; every sender in this file sends them in this
        // order.
        return {std::move(table), std::move(command)};
    }
    // The older command gets the channel word on "v5" without the 0..7 check.
    if (v5) {
        const Bytes word = channelWord(kw.channel);
        command.insert(command.begin(), word.begin(), word.end());
    }
    return {std::move(command)};
}

vornadc::DemodulationReply vornadc::demodulationReply(std::int64_t wids, std::int64_t freq_cnt, const char* what) {
    // The window count must fit one byte, which also keeps the length arithmetic below small.
    if (wids < 0 || wids > 255)
        throw ValueError(fmt::format("[{}] {}: no result packet has {} windows", host, what, wids));
    // Defaults: board link, offset 0; only the "v5" branch sets an offset.
    DemodulationReply r{_sock.get(), 0, 0};
    if (version == "v9") {
        // "v9" results arrive on the capture link: 80 bytes per window plus 8, so 4 windows give
        // 328 bytes.
        r.len = static_cast<std::size_t>(80 * wids + 8);
        r.link = myrilink.get();
    } else if (version == "v5") {
        if (freq_cnt < 0 || freq_cnt > 0xFFFF)
            throw ValueError(fmt::format("[{}] {}: no result packet has {} frequencies", host, what, freq_cnt));
        // "v5": 32 bytes per window and frequency plus 66. For example, 2 windows at 16
        // frequencies give 1024 + 66 = 1090 bytes, with the data starting after the 2-byte prefix.
        r.len = static_cast<std::size_t>(wids * 8 * freq_cnt * 4 + 64 + 2);
        r.offset = 2;
    } else {
        // Other versions: 80 bytes per window plus 4.
        r.len = static_cast<std::size_t>(80 * wids + 4);
    }
    // A packet the link can never read whole would only be waited for until the time-out.
    if (const auto longest = r.link->longest_reply(); longest && r.len > *longest)
        throw ValueError(fmt::format("[{}] {}: a result packet of {} bytes is longer than the {} bytes that {} can read",
                                     host, what, r.len, *longest, r.link->link_name()));
    return r;
}

void vornadc::checkDemodulationReply(ExactInt wid_count, ExactInt freq_cnt, const char* what) {
    const auto call = enterCall();
    // Only the refusals matter here; the computed reply is thrown away.
    demodulationReply(wid_count.value(), freq_cnt.value(), what);
}

std::size_t vornadc::discardDemodulationReplies(ExactInt wid_count, ExactInt freq_cnt) {
    const auto call = enterCall();
    const DemodulationReply r = demodulationReply(wid_count.value(), freq_cnt.value());
    // Uses the same link and length the receive will use, so only packets of this kind are
    // dropped.
    return openLink(*r.link).discard_by_type(r.len);
}

Array vornadc::demodulation_mode_receive(ExactInt M, ExactInt wid_count, const DemodulationReceiveOptions& kw) {
    const auto call = enterCall();
    // The reply shape is checked before M, so an unreadable length is reported first.
    const DemodulationReply r = demodulationReply(wid_count.value(), kw.freq_cnt.value());
    if (M.value() < 0) throw ValueError(fmt::format("[{}] demodulation_mode_receive: M {} is negative", host, M.value()));
    // Demodulated packets are not checked for numbering; only count and length are checked.
    std::vector<Bytes> packets = receiveCounted(*r.link, r.len, M, kw.timeout, false, "demodulation_mode_receive");
    DemodulationData record(std::monostate{});
    record.set_data(std::move(packets));
    // The layout of the older command's results needs a separate decoder.
    if (windowsnumber == 3) return record.get_list_old(M, wid_count);
    return record.get_list(M, wid_count,
                           {.freq_cnt = kw.freq_cnt, .channel_cnt = kw.channel_cnt, .offset = r.offset});
}

std::vector<vornadc::ChannelPackets> vornadc::demodulationModePackets(const ChannelMap<MixingTables>& mix_table,
                                                                      const ChannelMap<double>& start_delays,
                                                                      ExactInt M,
                                                                      const ChannelMap<DmoSettings>& dmo_settings,
                                                                      const DemodulationModeArgs& kw) {
    const auto call = enterCall();
    // All three mappings must be non-empty, because valueOrFirst dereferences begin() for missing
    // channels.
    if (mix_table.empty() || start_delays.empty() || dmo_settings.empty()) throw IndexError("list index out of range");
    std::vector<ChannelPackets> channels;
    // A channel_cnt of 0 or less builds no channel, and nothing is sent later.
    for (std::int64_t channel = 0; channel < kw.channel_cnt.value(); ++channel)
        channels.push_back({mixtablePackets(valueOrFirst(mix_table, channel), channel),
                            demodulationPackets(valueOrFirst(start_delays, channel), M,
                                                valueOrFirst(dmo_settings, channel),
                                                {.feedback = kw.feedback,
                                                 .channel = channel,
                                                 .feedback_id = kw.feedback_id,
                                                 .test_feedback = kw.test_feedback,
                                                 .test_cnt = kw.test_cnt,
                                                 .readout_delay = kw.readout_delay})});
    return channels;
}

Array vornadc::demodulation_mode(const ChannelMap<MixingTables>& mix_table, const ChannelMap<double>& start_delays,
                                 ExactInt M, const ChannelMap<DmoSettings>& dmo_settings, ExactInt wid_count,
                                 const DemodulationModeArgs& kw) {
    const auto call = enterCall();
    // Built here first: a refused value is raised at once, before anything is sent or received.
    return demodulationCapture(demodulationModePackets(mix_table, start_delays, M, dmo_settings, kw), M, wid_count,
                               {.freq_cnt = kw.freq_cnt, .timeout = kw.timeout});
}

void vornadc::sendDemodulationPackets(const std::vector<ChannelPackets>& channels) {
    const auto call = enterCall();
    // Everything for one channel goes out before the next; within a channel, mixing tables precede
    // the window table and command.
    for (const ChannelPackets& channel : channels) {
        for (const Bytes& packet : channel.mixing) sendCommand(packet);
        for (const Bytes& packet : channel.configuration) sendCommand(packet);
    }
}

Array vornadc::demodulationCapture(const std::vector<ChannelPackets>& channels, ExactInt M, ExactInt wid_count,
                                   const DemodulationReceiveOptions& kw) {
    const auto call = enterCall();
    // Refusals of the reply shape and discarding of stale packets both happen before any task is
    // submitted.
    warnDiscarded(discardDemodulationReplies(wid_count, kw.freq_cnt));
    std::vector<std::future<void>> sends;
    JoinOnExit join{sends};
    // Tasks hold pointers into `channels`. `join` and receiveThenJoin make them finish before this
    // function returns, while the caller's vector is still alive.
    const auto sendAll = [this](const std::vector<Bytes>* packets) {
        return [this, packets] {
            const auto call = enterCall();
            for (const Bytes& packet : *packets) sendCommand(packet);
        };
    };
    for (const ChannelPackets& channel : channels) {
        // Two tasks per channel. Within a task packets stay in order, but nothing here orders one
        // task's packets against another's.
        sends.push_back(executor.submit(sendAll(&channel.mixing)));
        sends.push_back(executor.submit(sendAll(&channel.configuration)));
    }
    // The receive runs on this thread while the tasks send. A failed send is raised after it,
    // ahead of a receive error.
    return receiveThenJoin(sends, [&] { return demodulation_mode_receive(M, wid_count, kw); });
}

}  // namespace selka::adc
