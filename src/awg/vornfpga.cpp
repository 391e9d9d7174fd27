/*
 * Drives one AWG board. It reads waveform images and jump tables from files, cuts them into
 * address-tagged packets, and builds the registry, parameter, DDS, filter and pulse timing
 * commands through its generator members before sending them. Every public entry takes enterCall
 * first. The two send paths share the wire_ buffer and lay a transfer's packets out there before
 * sending them. Checks made before a transfer's try block throw to the caller, while failures
 * inside it, including a refused file's null content, are only logged. Commands that expect an
 * answer return nullopt when recv gives nothing back.
 */
#include "awg/vornfpga.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/errors.hpp"
#include "support/oserror.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "infrastructure/transcoding.hpp"
#include "sram/md5sum.hpp"
#include "sram/sram.hpp"

namespace selka::awg {

namespace fs = std::filesystem;
using infrastructure::dropOnFailure;
using infrastructure::uto2bLE;
using infrastructure::uto3bLE;
using Json = nlohmann::ordered_json;

namespace {

// A jump table file is a 16-byte header followed by whole 576-byte blocks; each block holds 64
// entries and advances the entry address by 64.
constexpr std::size_t kCounterHeader = 16;
constexpr std::size_t kBlockEntries = 64;
constexpr std::size_t kBlockBytes = 576;  // 64 entries of 9 bytes
// Image packets address channels 0..15: channel mod 8 and a one-bit page.
constexpr std::int64_t kAddressableChannels = 16;
// The IIR section command carries the channel in the two low bits of byte 0.
constexpr std::int64_t kIirChannels = 4;
// filter_num runs from 1 to kIirSections.
constexpr std::int64_t kIirSections = 10;
// An IIR coefficient c is sent as c x 2^28 rounded: 0.5 becomes 134217728, and the signed 32-bit
// range covers -8.0 up to just below 8.0.
constexpr double kIirScale = 268435456.0;  // 2^28
// A phase of 360 degrees maps to 2^24.
constexpr double kPhaseScale = 16777216.0;  // 2^24
// FIR tap count: shorter lists are padded with zeros to this length, and longer ones are refused.
constexpr std::size_t kFirTaps = 65;
// SRAM packets laid out ahead of sending: about 64 KiB, which stays in the cache.
constexpr std::size_t kWindowPackets = 64;
constexpr const char* kStars = "***************************";

std::uint64_t fileSize(const fs::path& p) {
    struct stat st {};
    // A failed stat raises an OS error carrying errno and the path, for example when the file is
    // missing.
    if (::stat(p.c_str(), &st) != 0) raiseOsError(errno, p);
    return static_cast<std::uint64_t>(st.st_size);
}

Bytes readBytes(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) raiseOsError(errno, p);
    Bytes data;
    // Reads in 64 KiB chunks until fread returns 0, appending each chunk to data.
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    const bool failed = std::ferror(f) != 0;
    // errno is read before fclose so that the close cannot change it; a read error that leaves
    // errno at 0 is reported as EIO.
    const int err = errno;
    std::fclose(f);
    if (failed) raiseOsError(err == 0 ? EIO : err, p);
    return data;
}

const Json& member(const Json& description, const char* key) {
    const auto it = description.find(key);
    // The key is quoted in the message; SRAMreader turns this KeyError into a ValueError.
    if (it == description.end()) throw KeyError(fmt::format("'{}'", key));
    return *it;
}

void requireAddressable(std::int64_t channel) {
    // Only the upper bound is checked here; negative channels are refused earlier by checkChannel
    // on both send paths.
    if (channel >= kAddressableChannels)
        throw ValueError(fmt::format("channel {} cannot be addressed: image packets address channels 0-15 only", channel));
}

void checkIirChannel(std::int64_t channel) {
    // Allows channels 0..3 only, whatever n_channels permits.
    if (channel < 0 || channel >= kIirChannels) throw ValueError("通道设置错误，值需为0-3的整型");
}

// Q28 value of an IIR coefficient, not yet range-checked; NaN and infinities
// fail as the conversion to an integer fails.
double quantiseIir(double coe) {
    const double scaled = coe * kIirScale;
    if (!std::isfinite(scaled)) roundHalfEven(scaled);
    // In the round-to-nearest mode, nearbyint rounds halves to even, so a scaled 0.5 gives 0 and a
    // scaled 1.5 gives 2.
    return std::nearbyint(scaled);
}

}  // namespace

// ---------------------------------------------------------------- image files

std::string fileSuffix(const fs::path& filename) {
    const std::string name = filename.filename().string();
    // Leading dots are skipped, so a name made only of dots, or whose only dot leads as in .sram,
    // has no suffix. a.b.json gives .json, and a trailing dot gives a lone dot.
    const std::size_t start = name.find_first_not_of('.');
    if (start == std::string::npos) return "";
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    return name.substr(dot);
}

std::optional<Bytes> SRAMreader(const fs::path& filename) {
    const std::string suffix = fileSuffix(filename);
    fs::path datafile;
    if (suffix == ".json") {
        // A description is a JSON object that names a data file and its MD5; the data file is what
        // gets read.
        const Json description = sram::readDescription(filename);
        if (!description.is_object())
            throw TypeError(fmt::format("the description must be a JSON object, not {}", description.type_name()));
        try {
            const Json& name = member(description, "datafile");
            if (!name.is_string())
                throw TypeError(fmt::format("datafile must be a text, not {}", name.type_name()));
            // The name is resolved with resolveInFolder against the folder that holds the
            // description.
            datafile = resolveInFolder(filename.parent_path(), name.get_ref<const std::string&>());
            const Json& stored = member(description, "md5");
            // An md5 that is missing, not text, or different from the data file's digest fails as
            // FileNotFoundError.
            if (!stored.is_string() || stored.get_ref<const std::string&>() != sram::md5sum(datafile))
                throw FileNotFoundError("sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
        } catch (const KeyError& e) {
            // Only a missing key is rewrapped; the TypeError and FileNotFoundError above pass
            // through unchanged.
            throw ValueError(fmt::format("('sram配置文件损坏', KeyError({}))", e.what()));
        }
    } else if (suffix == ".sram") {
        datafile = filename;
    } else {
        // Any other suffix is not an error here: the warning is logged and nullopt returned, and
        // the send path then reports a failed write.
        infrastructure::LOGGER()->warning(suffix + "文件类型不匹配，请使用.sram文件或sram配置文件");
        return std::nullopt;
    }
    // The data file must be a whole number of KiB. Its size comes from stat, so for a .sram path a
    // missing file raises an OS error here.
    if (fileSize(datafile) % 1024 != 0) {
        infrastructure::LOGGER()->warning("文件大小异常，格式有误");
        return std::nullopt;
    }
    return readBytes(datafile);
}

std::optional<Bytes> JTreader(const fs::path& filename) {
    const std::string suffix = fileSuffix(filename);
    // The size is read before the suffix check, so a missing file raises an OS error even when its
    // suffix is wrong.
    const std::uint64_t size = fileSize(filename);
    if (suffix != ".jt") {
        infrastructure::LOGGER()->warning(suffix + "文件类型不匹配，请使用.jt文件");
        return std::nullopt;
    }
    // Accepts 16 + 576 x n bytes for any n from 0: 16, 592 and 1168 pass, 600 does not.
    if (size < kCounterHeader || (size - kCounterHeader) % kBlockBytes != 0) {
        infrastructure::LOGGER()->warning("文件大小异常，格式有误");
        return std::nullopt;
    }
    return readBytes(filename);
}

// ---------------------------------------------------------------- board object

vornfpga::vornfpga(std::string host_, const BoardOptions& callerKwargs)
    : BoardDriver(std::move(host_), callerKwargs),
      registry(callerKwargs),
      parameter(callerKwargs),
      iircoeffs(callerKwargs),
      dds(srate, callerKwargs),
      fircoeffs(callerKwargs),
      pulse_width(callerKwargs),
      baselength(version == RFSOC_VERSION ? RFSOC_BASE : LEGECY_BASE) {}

// n_channels bounds every channel check, and the message names the largest valid channel.
void vornfpga::checkChannel(std::int64_t channel) const {
    if (channel < 0 || channel >= n_channels)
        throw ValueError(fmt::format("通道设置错误，值需为0-{}的整型", n_channels - 1));
}

// Sets the first-waveform index that reg subtracts from the default trigger address.
void vornfpga::set_firstwave(ExactInt addr) { _firstwave_index = addr; }

std::size_t vornfpga::statusLength() const {
    // On the UDP link a v3 board answers with REG_READBACK bytes and any other version with
    // REG_READBACK_UDP; every other link uses REG_READBACK.
    if (socket_type == "udplink") return version == "v3" ? REG_READBACK : REG_READBACK_UDP;
    return REG_READBACK;
}

std::int64_t vornfpga::selectBits(std::int64_t channel, const std::optional<std::int64_t>& ping_pong) const {
    // s is the bit of channel mod 8: 13 on the RFSOC version, 14 otherwise. Example with s = 14:
    // channel 9 gives 1 << 14 | 1 << 11 = 18432, and ping_pong 1 adds 1 << 13 for 26624. Only
    // ping_pong equal to 1 sets that bit; nullopt and 0 leave it clear.
    const int s = version == RFSOC_VERSION ? 13 : 14;
    std::int64_t bits = (channel % 8) << s | (channel / 8) << 11;
    if (ping_pong && *ping_pong == 1) bits |= std::int64_t{1} << (s - 1);
    return bits;
}

void vornfpga::writeSram(const fs::path& filename, ExactInt channel, std::optional<std::int64_t> ping_pong) {
    const auto call = enterCall();
    std::error_code ec;
    // exists with an error_code does not throw, so a path that cannot be examined reads as absent.
    if (!fs::exists(filename, ec)) throw FileExistsError("无法找到指定的Sram文件");
    checkChannel(channel);
    // A refused file gives nullopt; sendSram then gets a null pointer and logs the failure instead
    // of throwing.
    const std::optional<Bytes> content = SRAMreader(filename);
    const ByteView view = content ? ByteView(*content) : ByteView();
    sendSram(content ? &view : nullptr, {.channel = channel, .ping_pong = ping_pong});
}

void vornfpga::flushSramContent(ByteView content, const SramTransfer& to) {
    // The content is sent as given, with no checks beyond those of sendSram.
    const auto call = enterCall();
    sendSram(&content, to);
}

void vornfpga::sendSram(const ByteView* content, const SramTransfer& to) {
    const std::int64_t channel = to.channel;
    const std::int64_t pkt_size = to.pkt_size;
    // The channel checks and the packet-count check below throw to the caller; everything in the
    // try block that follows is only logged on failure.
    checkChannel(channel);
    requireAddressable(channel);
    // Every packet of a transfer needs an address word of its own: the packet
    // index has 11 bits, of which the IQ select bit takes the top one.
    if (content != nullptr && pkt_size > 0) {
        const auto size = static_cast<std::uint64_t>(pkt_size);
        const std::uint64_t total = PREFIX_LENGTH + content->size();
        // packets is total divided by pkt_size, rounded up: 2500 bytes in 1024-byte packets need
        // 3. With IQ select the limit is half of SRAM_ADR_MAX.
        const std::uint64_t packets = total / size + (total % size != 0 ? 1 : 0);
        const std::int64_t limit = to.iq_choose == 1 ? SRAM_ADR_MAX / 2 : SRAM_ADR_MAX;
        if (packets > static_cast<std::uint64_t>(limit))
            throw ValueError(fmt::format("SRAM image of {} packets of {} bytes does not fit the {} packet addresses "
                                         "of one transfer",
                                         packets, pkt_size, limit));
    }
    try {
        const int s = version == RFSOC_VERSION ? 13 : 14;
        std::int64_t bits = selectBits(channel, to.ping_pong);
        // iq_choose 1 sets bit s - 3, which is bit 10 on RFSOC, and other versions refuse it;
        // other iq_choose values add nothing.
        if (to.iq_choose == 1) {
            if (version != RFSOC_VERSION) throw ValueError("进行iq片选，version号需要为v5，rfsoc版本");
            bits |= to.iq_choose << (s - 3);
        }
        // These three cases skipped the size check above and land inside the try, so a null
        // content or a zero or negative packet size is logged, not thrown.
        if (content == nullptr) throw TypeError("can't concat NoneType to bytes");
        if (pkt_size == 0) throw ZeroDivisionError("integer division or modulo by zero");
        if (pkt_size < 0) throw ValueError(fmt::format("packet size must be positive, not {}", pkt_size));

        // The prefixed, padded image is laid out once, each packet's data behind
        // its address word, a window of packets at a time while they are still
        // in the cache; every packet goes out as one slice of the window.
        const auto size = static_cast<std::size_t>(pkt_size);
        const std::size_t contentEnd = PREFIX_LENGTH + content->size();
        const std::size_t packets = contentEnd / size + (contentEnd % size != 0 ? 1 : 0);
        // Each packet is its 2-byte address word followed by pkt_size data bytes.
        const std::size_t stride = 2 + size;
        // Packet indexes stay below the select bits, so the words of a transfer
        // all fit when the first one does: a word that does not fit stops the
        // transfer while the first window is laid out, before any packet.
        const std::size_t window = std::min(packets, kWindowPackets);
        // wire_ is sized once for a full window and reused; a short last window only fills and
        // sends its leading packets.
        wire_.resize(window * stride);
        for (std::size_t first = 0; first < packets; first += window) {
            const std::size_t last = std::min(packets, first + window);
            for (std::size_t p = first; p < last; ++p) {
                std::uint8_t* out = wire_.data() + (p - first) * stride;
                const auto word = uto2bLE(bits | static_cast<std::int64_t>(p));
                out[0] = word[0];
                out[1] = word[1];
                // Image bytes [from, from + size): zeros, then content from image
                // byte PREFIX_LENGTH to contentEnd, then zeros.
                const std::size_t from = p * size;
                // a is where content starts within the packet and b where it ends, both clamped to
                // 0..size. Example: with contentEnd 2500 and size 1024, packet 2 covers image
                // bytes 2048..3071, so b = 452 and bytes 452..1023 are zeros. a is 0 whenever
                // PREFIX_LENGTH is at most 2048.
                const std::size_t a = std::clamp<std::size_t>(PREFIX_LENGTH, from, from + size) - from;
                const std::size_t b = std::clamp(contentEnd, from, from + size) - from;
                std::uint8_t* data = out + 2;
                std::fill(data, data + a, std::uint8_t{0});
                // Content byte 0 sits at image byte PREFIX_LENGTH, hence the subtraction.
                if (b > a) std::copy_n(content->data() + (from + a - PREFIX_LENGTH), b - a, data + a);
                std::fill(data + std::max(a, b), data + size, std::uint8_t{0});
            }
            const ByteView all(wire_);
            // Packets go out through blindsend only after the whole window has been laid out.
            for (std::size_t p = first; p < last; ++p) blindsend(all.subspan((p - first) * stride, stride));
        }
        // The total counts the padded packet data, without the address words.
        logger->info(fmt::format("Write sram file to {}-ch-{}, total {} bytes", host, channel, packets * size));
    } catch (const std::exception& e) {
        // Any std::exception thrown inside the try ends here and is not rethrown.
        logger->error(fmt::format("Write sram file to {}-ch-{} failed, because of {}", host, channel, e.what()));
    }
}

void vornfpga::writeSeqTable(const fs::path& filename, ExactInt channel, std::optional<std::int64_t> ping_pong,
                             std::int64_t adstart) {
    const auto call = enterCall();
    std::error_code ec;
    if (!fs::exists(filename, ec)) throw FileExistsError("无法找到指定的Jump table文件");
    checkChannel(channel);
    // As with writeSram, a refused file reaches sendSeqTable as a null pointer and is logged
    // rather than thrown.
    const std::optional<Bytes> content = JTreader(filename);
    const ByteView view = content ? ByteView(*content) : ByteView();
    sendSeqTable(content ? &view : nullptr, {.channel = channel, .ping_pong = ping_pong, .adstart = adstart});
}

void vornfpga::flushSeqTableContent(ByteView content, const SeqTableTransfer& to) {
    const auto call = enterCall();
    sendSeqTable(&content, to);
}

void vornfpga::sendSeqTable(const ByteView* content, const SeqTableTransfer& to) {
    const std::int64_t channel = to.channel;
    checkChannel(channel);
    requireAddressable(channel);
    std::size_t blocks = 0;
    if (content != nullptr) {
        const std::size_t n = content->size();
        // The same size rule as JTreader, applied here to content handed in directly; this check
        // and the address check below throw to the caller.
        if (n < kCounterHeader || (n - kCounterHeader) % kBlockBytes != 0)
            throw ValueError(fmt::format("jump table content of {} bytes is not 16 + 576 x n bytes", n));
        blocks = (n - kCounterHeader) / kBlockBytes;
        // Entry addresses from 2048 on would reach the page, bank and channel bits.
        const auto span = static_cast<std::int64_t>(blocks * kBlockEntries);
        // Written as a subtraction so that the sum cannot overflow: with 2 blocks the span is 128,
        // so adstart may be at most SRAM_ADR_MAX - 128.
        if (to.adstart > SRAM_ADR_MAX - span)
            throw ValueError(fmt::format("jump table of {} entries from entry address {} passes entry address {}", span,
                                         to.adstart, SRAM_ADR_MAX));
    }
    // adstart advances by 64 per block and ends as the first address past the table, which the log
    // line reports.
    std::int64_t adstart = to.adstart;
    try {
        if (content == nullptr) throw TypeError("object of type 'NoneType' has no len()");
        const std::int64_t bits = selectBits(channel, to.ping_pong);
        // All blocks behind their address words first, so that a word that
        // cannot be encoded stops the transfer before any packet.
        wire_.clear();
        for (std::size_t k = 0; k < blocks; ++k) {
            const auto word = uto2bLE(bits | adstart);
            // The first block carries the 16-byte header in front of its 576 bytes, so packet 0 is
            // 594 bytes with its word and each later packet is 578.
            const ByteView data = k == 0 ? content->subspan(0, kCounterHeader + kBlockBytes)
                                         : content->subspan(kCounterHeader + kBlockBytes * k, kBlockBytes);
            wire_.insert(wire_.end(), word.begin(), word.end());
            wire_.insert(wire_.end(), data.begin(), data.end());
            adstart += static_cast<std::int64_t>(kBlockEntries);
        }
        const ByteView all(wire_);
        // at walks wire_ by the same lengths that the layout loop appended.
        for (std::size_t k = 0, at = 0; k < blocks; ++k) {
            const std::size_t length = 2 + (k == 0 ? kCounterHeader : 0) + kBlockBytes;
            blindsend(all.subspan(at, length));
            at += length;
        }
        // Example: with adstart 0 and 2 blocks the words were 0 and 64, and the log reports 128.
        logger->info(fmt::format("Write jump table to {}=ch-{}, total {} opts", host, channel, adstart));
    } catch (const std::exception& e) {
        logger->error(fmt::format("Write jump table to {}=ch-{} failed, because of {}", host, channel, e.what()));
    }
}

// ---------------------------------------------------------------- play and reset

void vornfpga::reset(ExactInt channel) {
    const auto call = enterCall();
    // registry.reset clears its payload after copying it, so the send carries only the channel and
    // the flag.
    const Bytes payload = registry.reset(channel);
    send(payload);
    logger->info("Send reset option to " + host);
}

void vornfpga::reg(ExactInt mode_, const RegOptions& kw) {
    const auto call = enterCall();
    const std::int64_t mode = mode_;
    const std::int64_t channel = kw.channel;
    checkChannel(channel);
    // All range checks run before any field is written, and they throw to the caller.
    if (mode < 0 || mode > 3) throw ValueError("未知模式，模式仅支持0,1,2,3");
    if (kw.keep_mode < 0 || kw.keep_mode > 3) throw ValueError("未知模式，keep_mode仅支持0,1,2,3");
    if (kw.marker_enable < 0 || kw.marker_enable > 1) throw ValueError("未知模式，marker_enable仅支持0,1");
    if (kw.ping_pong < 0 || kw.ping_pong > 1) throw ValueError("未知模式，ping_pong仅支持0,1");
    if (kw.numcycles < 0) throw ValueError("循环次数设置异常，应大于0");
    if (kw.numdelay < 0) throw ValueError("循环延时设置异常，应为非负整数");
    if (kw.startdelay < 0) throw ValueError("启动延时设置异常，应为非负整数");

    // Trigger address, least significant byte first; validated in every mode.
    std::array<std::uint8_t, 3> trig{};
    if (!kw.sramAdrTrig) {
        // The default trigger address is PREFIX_LENGTH / 2 / baselength minus the index set by
        // set_firstwave.
        trig = uto3bLE(PREFIX_LENGTH / 2 / baselength - _firstwave_index);
    } else {
        kw.sramAdrTrig->visit([&](auto v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::int64_t>) {
                if (v < 0) throw ValueError("非法sram触发地址");
                // An integer address is stored least significant byte first.
                trig = uto3bLE(v);
            } else {
                Bytes msbFirst;
                if constexpr (std::is_same_v<V, ByteView>)
                    msbFirst.assign(v.begin(), v.end());
                else
                    msbFirst = fromHex(v);
                if (msbFirst.size() != 3) throw ValueError("地址bytes长度异常，须为3");
                // Byte and hex forms give the address most significant byte first and are reversed
                // here: hex 012345 becomes 45 23 01.
                trig = {msbFirst[2], msbFirst[1], msbFirst[0]};
            }
        });
    }

    using namespace registry;
    // START packs ping_pong in bit 7, keep_mode in bits 5..6 and mode in bits 0..1: ping_pong 1,
    // keep_mode 2 and mode 1 give 193.
    const std::int64_t start = kw.ping_pong << 7 | kw.keep_mode << 5 | mode;
    const Bytes payload = dropOnFailure(this->registry, [&] {
        Registry& r = this->registry;
        r.setField(CHANNEL, channel);
        r.setField(START, start);
        if (mode != 2) {
            r.setDoubleBytes(NUM_CYCLES, kw.numcycles.value());
            r.setDoubleBytes(NUM_DELAY, kw.numdelay.value());
            r.setField(SRAM_ADR_TRIG0, trig[0]);
            r.setField(SRAM_ADR_TRIG1, trig[1]);
            r.setField(SRAM_ADR_TRIG2, trig[2]);
            r.setDoubleBytes(START_DELAY, kw.startdelay.value());
            r.setField(MARKER, kw.marker_enable);
        } else {
            // The test words occupy bytes 15..30, which overlap NUM_CYCLES, NUM_DELAY and the
            // trigger address, so a command carries one set or the other.
            kw.testWord1.visit([&](auto v) { r.setWord(TEST_WORD_1, v); });
            kw.testWord2.visit([&](auto v) { r.setWord(TEST_WORD_2, v); });
            kw.testWord3.visit([&](auto v) { r.setWord(TEST_WORD_3, v); });
            kw.testWord4.visit([&](auto v) { r.setWord(TEST_WORD_4, v); });
        }
        return r.getPayload();
    });
    send(payload);
    logger->info(fmt::format("Send registry option to {}-ch-{}, mode: {}, keepmode: {}", host, channel, mode,
                             kw.keep_mode));
}

// ---------------------------------------------------------------- status, delays, pulse timer, address

std::optional<Bytes> vornfpga::readback(ExactInt channel, std::optional<double> timeout) {
    const auto call = enterCall();
    // The request is built by the parameter generator, not the registry; the expected reply length
    // follows statusLength.
    const Bytes payload = parameter.readback(channel);
    send(payload, {.timeout = timeout});
    logger->info("Send readback option to " + host);
    return recv(statusLength(), timeout);
}

std::optional<StatusReply> vornfpga::idelay(ExactInt sync_idelay, const IdelayOptions& kw) {
    const auto call = enterCall();
    const Bytes payload = registry.idelay(sync_idelay.value(), kw.cnt, kw.idelay_width, kw.idelay_download, kw.test_cnt);
    send(payload);
    logger->info(fmt::format("Send idelay to {}, mode: {}", host, sync_idelay.value()));
    // Only modes 1 and 2 are answered; any other mode returns nullopt right after sending.
    if (sync_idelay != 1 && sync_idelay != 2) return std::nullopt;
    // On the UDP link the wait is the link's own (3 s), whatever `timeout` says.
    const std::optional<Bytes> reply =
        socket_type == "udplink" ? recv(statusLength(), std::nullopt) : recv(REG_READBACK, kw.timeout);
    if (!reply) return std::nullopt;
    // A recv that yields nothing gives nullopt rather than an error.
    return registry.parseReadBack(*reply);
}

// Mode 0 with the default options, so no reply is awaited.
void vornfpga::idelay_reset() { idelay(0); }

void vornfpga::set_udp_ip(std::string_view ip) {
    const auto call = enterCall();
    std::vector<std::int64_t> numbers;
    for (std::size_t from = 0;;) {
        const std::size_t dot = ip.find('.', from);
        // Splits on every dot and parses each part in base 10; for example, 1.2.3 yields three
        // numbers and fails the check below.
        numbers.push_back(parseIntText(ip.substr(from, dot == std::string_view::npos ? dot : dot - from), 10));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // Exactly four numbers, each 0..255, are required before any command is built.
    check(numbers.size() == 4 && std::all_of(numbers.begin(), numbers.end(),
                                              [](std::int64_t x) { return x >= 0 && x <= 255; }),
          "");
    const Bytes payload = registry.udp_ip_payload(std::vector<FieldValue>(numbers.begin(), numbers.end()));
    send(payload);
    logger->info("Send udp ip to " + host);
}

void vornfpga::adelay_load(const std::vector<FieldValue>& adelay) {
    const auto call = enterCall();
    // A list shorter than four fails inside registry.adelay_load, before anything is sent.
    const Bytes payload = registry.adelay_load(adelay);
    send(payload);
    logger->info("Send adelay_load to " + host);
}

std::optional<std::array<int, 4>> vornfpga::adelay(std::optional<double> timeout) {
    const auto call = enterCall();
    const Bytes payload = registry.adelay();
    send(payload);
    logger->info("Send adelay to " + host);
    // The delay reply is 70 bytes on every link.
    const std::optional<Bytes> reply = recv(REG_READBACK, timeout);
    if (!reply) return std::nullopt;
    const Bytes& r = *reply;
    // Frame links match a reply by its length field alone: a cut frame holds fewer bytes than it claims.
    if (r.size() < REG_READBACK)
        throw ValueError(
            fmt::format("[{}] adelay: the reply has {} of the {} bytes of its kind", host, r.size(), REG_READBACK));
    // The delays come back in bytes 38..41 in reverse order: element 0 is byte 41 and element 3 is
    // byte 38.
    return std::array<int, 4>{r[41], r[40], r[39], r[38]};
}

std::optional<TextTable> vornfpga::pulsetimer(ExactInt sync_idelay, const PulsetimerArgs& kw) {
    const auto call = enterCall();
    // The five group frequencies are gathered into freq_Hz in group order, 1-4 through 17-20.
    const PulsetimerOptions options{
        .cnt = kw.cnt,
        .idelay_width = kw.idelay_width,
        .idelay_download = kw.idelay_download,
        .trigger_period = kw.trigger_period,
        .trigger_width = kw.trigger_width,
        .trigger_number = kw.trigger_number,
        .trigger_start_vid = kw.trigger_start_vid,
        .sel_trigger_mode = kw.sel_trigger_mode,
        .trigger_limited_vid = kw.trigger_limited_vid,
        .odelay = kw.odelay,
        .delay = kw.delay,
        .sel_trigger_source_small = kw.sel_trigger_source_small,
        .sel_trigger_channel_small = kw.sel_trigger_channel_small,
        .sel_trigger_source_big = kw.sel_trigger_source_big,
        .sel_trigger_channel_big = kw.sel_trigger_channel_big,
        .freq_Hz = {kw.clkout1_4_freq_Hz, kw.clkout5_8_freq_Hz, kw.clkout9_12_freq_Hz, kw.clkout13_16_freq_Hz,
                    kw.clkout17_20_freq_Hz},
        .clkout_div_en = kw.clkout_div_en,
    };
    const Bytes payload =
        dropOnFailure(pulse_width, [&] { return pulse_width.pulsetimer(sync_idelay.value(), options); });
    send(payload);
    logger->info(fmt::format("Send pulsetimer to {}, mode: {}", host, sync_idelay.value()));
    // Only modes 1 and 2 wait for the PULSE_WIDTH-byte reply.
    if (sync_idelay != 1 && sync_idelay != 2) return std::nullopt;
    const std::optional<Bytes> reply = recv(PULSE_WIDTH, kw.timeout);
    if (!reply) return std::nullopt;
    // A frame link may hand over a reply of another length than its field says: the table's warning is the error.
    auto table = pulse_width.phasePulse(*reply);
    if (auto* text = std::get_if<std::string>(&table)) throw ValueError(std::move(*text));
    return std::get<TextTable>(std::move(table));
}

// ---------------------------------------------------------------- parameters and DDS

void vornfpga::updateParameter(std::int64_t key, const FieldValue& value, ExactInt channel, int width) {
    const auto call = enterCall();
    checkChannel(channel);
    // setValue places value at key for channel in width bytes; the log names the key through
    // decodeOptName.
    const Bytes payload = dropOnFailure(parameter, [&] {
        parameter.setValue(key, value, channel, width);
        return parameter.getPayload();
    });
    send(payload);
    logger->info("Send parameter option to " + host + ", parameter address offset: " + Parameter::decodeOptName(key));
}

// Writes 1 in two bytes for channel 0.
void vornfpga::reset_trigger() { updateParameter(parameter::RESET_TRIGGER, 1, 0, 2); }

void vornfpga::dds_freq_setting(ExactInt value, ExactInt channel) {
    const auto call = enterCall();
    checkChannel(channel);
    updateParameter(parameter::DDS_FREQ, value.value(), channel, 4);
}

void vornfpga::dds_phase_setting(ExactInt value, ExactInt channel) {
    const auto call = enterCall();
    checkChannel(channel);
    if (value < 0 || value > 360) throw ValueError("相位设置错误，值需为0-360的整型");
    // Degrees map onto 2^24 per turn and are truncated: 90 gives 4194304, and 1 gives 46603.
    const std::int64_t word = truncToInt(static_cast<double>(value.value()) / 360.0 * kPhaseScale);
    updateParameter(parameter::DDS_PHASE, word, channel, 4);
}

// The output frequency goes in eight bytes for channel 0.
void vornfpga::nco_load(ExactInt output_freq) { updateParameter(parameter::OUTPUT_FREQ, output_freq.value(), 0, 8); }

void vornfpga::sendDdsTable(ExactInt channel, const std::function<void()>& fill) {
    const Bytes payload = dropOnFailure(dds, [&] {
        // The channel is set before the fill callback, so the table is built for it.
        dds.set_channel(channel);
        fill();
        return dds.getPayload();
    });
    send(payload);
    logger->info(fmt::format("Send dds option to {} ch-{}", host, channel.value()));
}

void vornfpga::dds_load(ExactInt channel, const std::vector<std::int64_t>& entry_list,
                        const std::vector<double>& dds_list, const std::vector<std::int64_t>& dds_phases) {
    const auto call = enterCall();
    checkChannel(channel);
    // The three lists must have the same length, and this is checked before the DDS payload is
    // touched.
    if (entry_list.size() != dds_list.size() || dds_list.size() != dds_phases.size())
        throw ValueError("dds_list元素个数需与dds_phases元素和entry_list元素个数相同");
    // The last argument tells set_params whether the board is the RFSOC version.
    sendDdsTable(channel, [&] { dds.set_params(entry_list, dds_list, dds_phases, version == RFSOC_VERSION); });
}

void vornfpga::dds_load(ExactInt channel, const Json& entry_list, const Json& dds_list, const Json& dds_phases) {
    const auto call = enterCall();
    checkChannel(channel);
    // Each JSON argument must be an array before the sizes are compared.
    check(entry_list.is_array(), "entry_list仅限使用列表");
    check(dds_list.is_array(), "dds_list仅限使用列表");
    check(dds_phases.is_array(), "dds_phases仅限使用列表");
    if (entry_list.size() != dds_list.size() || dds_list.size() != dds_phases.size())
        throw ValueError("dds_list元素个数需与dds_phases元素和entry_list元素个数相同");
    sendDdsTable(channel, [&] { dds.set_params(entry_list, dds_list, dds_phases, version == RFSOC_VERSION); });
}

// ---------------------------------------------------------------- filters and overflow reports

void vornfpga::fir_filter_coe_load(ExactInt channel, std::span<const double> coe_array, std::ostream& out) {
    const auto call = enterCall();
    checkChannel(channel);
    if (coe_array.size() > kFirTaps) throw ValueError("滤波器参数数组设置错误，长度需<=65");
    std::vector<double> taps(coe_array.begin(), coe_array.end());
    // A short list is padded with zeros, and the new length, which is always 65, is printed.
    if (taps.size() < kFirTaps) {
        out << "coe_array长度不足65个系数，向后补0\n";
        taps.resize(kFirTaps, 0.0);
        out << taps.size() << '\n';
    }
    // The board takes the last tap first.
    std::reverse(taps.begin(), taps.end());
    // Example: taps a, b, c are padded to 65 and reversed, so 62 zeros come first and a comes
    // last.
    const Bytes payload = dropOnFailure(fircoeffs, [&] {
        fircoeffs.set_param(channel.value());
        fircoeffs.set_coe(taps);
        return fircoeffs.getPayload();
    });
    send(payload);
    logger->info(fmt::format("Send fircoeffs option to {} ch-{}", host, channel.value()));
}

void vornfpga::iir_filter_coe_load(ExactInt channel, ExactInt filter_num, double coe_b0, double coe_b1,
                                   double coe_a1) {
    const auto call = enterCall();
    checkChannel(channel);
    checkIirChannel(channel);
    // filter_num must be 1..10, and the channel must be valid for the board and within 0..3.
    check(filter_num > 0 && filter_num <= kIirSections, "");
    const double b0 = quantiseIir(coe_b0);
    const double b1 = quantiseIir(coe_b1);
    const double a1 = quantiseIir(coe_a1);
    // The range is that of a signed 32-bit word: 8.0 scales to 2^31 and is refused, while -8.0
    // scales to -2^31 and passes.
    auto inRange = [](double q) { return q >= -2147483648.0 && q <= 2147483647.0; };
    if (!inRange(b0)) throw ValueError("coe_b0设置错误，值需为(-8.000 , 8.000)的浮点型");
    if (!inRange(b1)) throw ValueError("coe_b1设置错误，值需为(-8.000 , 8.000)的浮点型");
    if (!inRange(a1)) throw ValueError("coe_a1设置错误，值需为(-8.000 , 8.000)的浮点型");
    // The values are whole numbers by now, so the casts lose nothing.
    _load_iir_filter(channel, filter_num, static_cast<std::int64_t>(b0), static_cast<std::int64_t>(b1),
                     static_cast<std::int64_t>(a1));
}

void vornfpga::_load_iir_filter(ExactInt channel, ExactInt filter_num, const FieldValue& coe_b0_real,
                                const FieldValue& coe_b1_real, const FieldValue& coe_a1_real) {
    // Also called from iir_filter_coe_load, and it takes its own enterCall there too; values
    // passed straight in skip the Q28 scaling and range checks.
    const auto call = enterCall();
    // Byte 0 is channel | filter_num << 2: a channel past 3 would name another
    // channel's section.
    checkIirChannel(channel);
    const Bytes payload = dropOnFailure(iircoeffs, [&] {
        iircoeffs.set_param(channel, filter_num);
        iircoeffs.set_coe(coe_b0_real, coe_b1_real, coe_a1_real);
        return iircoeffs.getPayload();
    });
    send(payload);
    logger->info(fmt::format("Send iircoeffs option to {} ch-{} filternum-{}", host, channel.value(),
                             filter_num.value()));
}

void vornfpga::recv_overflow(std::stop_token stop, std::ostream& out) {
    const auto call = enterCall();
    out << kStars << '\n' << "正在监听AWG输出波形的溢出情况..." << std::endl;
    // The stop token is only checked between waits, so a stop takes effect once the current recv
    // returns.
    while (!stop.stop_requested()) {
        // A wait that ends without a report is quiet time, not a failure.
        const std::optional<Bytes> report = recv(OVER_FLOW_FLAG, std::nullopt);
        if (!report) continue;
        const std::vector<std::string> flags = registry.parseOverFlow(*report);
        // A report with no flag bits set prints nothing.
        if (flags.empty()) continue;
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        out << kStars << '\n' << "出现溢出情况！请降低输入波形的幅度！" << '\n' << floatRepr(now) << '\n';
        for (const std::string& text : flags) out << text << '\n';
        out << kStars << std::endl;
    }
}

}  // namespace selka::awg
