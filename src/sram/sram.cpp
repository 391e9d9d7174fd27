#include "sram/sram.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/jsonread.hpp"
#include "support/oserror.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/texttable.hpp"
#include "sram/md5sum.hpp"
#include "wave/filewaver.hpp"
#include "wave/functionwaver.hpp"
#include "wave/samplewaver.hpp"

namespace selka::sram {

using infrastructure::ExactInt;
using support::readJson;
using wave::Cycle;
using wave::WavePiece;
using wave::Waver;

namespace {

// Samples reserved at the start of SRAM, below BaseAddress.
constexpr double kReservedSamples = 512.0;

// The final suffix of the last path component: from its last dot to the
// end, when that dot is neither its first nor its last character.
std::string finalSuffix(const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

void requireJsonSuffix(const std::filesystem::path& filename) {
    if (finalSuffix(filename) != ".json") {
        throw ValueError("sram配置文件" + filename.string() + "不是json格式文件");
    }
}

std::string quoted(std::string_view key) { return fmt::format("'{}'", key); }

// A member of a record; KeyError naming it when it is missing.
const Json& member(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) throw KeyError(quoted(key));
    return *it;
}

const std::string& textMember(const Json& record, const char* key) {
    const Json& v = member(record, key);
    if (!v.is_string()) throw TypeError(fmt::format("{} must be a text, not {}", key, v.type_name()));
    return v.get_ref<const std::string&>();
}

std::int64_t integerMember(const Json& record, const char* key) {
    const Json& v = member(record, key);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        throw OverflowError(fmt::format("{} out of range", key));
    }
    if (!v.is_number_integer()) throw TypeError(fmt::format("{} must be an integer, not {}", key, v.type_name()));
    return v.get<std::int64_t>();
}

// A file written next to its destination under a fresh name, moved into
// place by commit(); removed again when it is never committed.
class PendingFile {
public:
    PendingFile(const std::filesystem::path& dest, ByteView content) : dest_(dest) {
        const std::filesystem::path folder = dest.parent_path();
        std::random_device rd;
        int fd = -1;
        for (int attempt = 0; fd < 0; ++attempt) {
            tmp_ = folder / fmt::format(".{}.{:08x}.tmp", dest.filename().string(), rd());
            fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && (errno != EEXIST || attempt > 100)) {
                const int err = errno;
                tmp_.clear();
                selka::raiseOsError(err, dest);
            }
        }
        std::size_t done = 0;
        int err = 0;
        while (done < content.size()) {
            const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            discard();
            selka::raiseOsError(err, dest);
        }
    }
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    void commit() {
        if (std::rename(tmp_.c_str(), dest_.c_str()) != 0) {
            const int err = errno;
            discard();
            selka::raiseOsError(err, dest_);
        }
        tmp_.clear();
    }

private:
    void discard() noexcept {
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
        tmp_.clear();
    }

    std::filesystem::path dest_;
    std::filesystem::path tmp_;
};

// What a description in `folder` records of a file waveform's data file at
// `location`: the path from the folder for a file inside it (sub-folders
// included), so that the folder can move as a whole; the absolute path of any
// other file. Both are real paths, so a link inside the folder that leads out
// of it gives the absolute path of where it leads.
std::string recordedDataFile(const std::filesystem::path& location, const std::filesystem::path& folder) {
    const std::filesystem::path inside = location.lexically_relative(folder);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return location.string();
    return inside.string();
}

// Text of a table cell: integers in decimal, floats as the host writes them,
// texts unchanged.
std::string cellText(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return floatRepr(v.get<double>());
    return v.dump();
}

}  // namespace

// ---------------------------------------------------------------- layout

Sram::Sram(const SramOptions& options)
    : currentAddress_(0),
      samplerate_(options.samplerate),
      clock_(options.clock),
      logger_(options.logger ? options.logger : infrastructure::LOGGER()),
      marker_settings_(std::make_shared<Json>(Json::object())) {
    const double perAddress = samplerate_ * clock_;
    if (perAddress == 0.0) throw ZeroDivisionError("float division by zero");
    BaseAddress_ = roundHalfEven(kReservedSamples / perAddress);
    samplesPerAddress_ = roundHalfEven(perAddress);
    currentAddress_ = BaseAddress_;
}

Sram::Sram(double samplerate, double clock, const infrastructure::BoardOptions& kwargs)
    : Sram(SramOptions{.samplerate = samplerate, .clock = clock, .logger = kwargs.logger}) {}

void Sram::reset() {
    currentAddress_ = BaseAddress_;
    wavelist_ = {};
}

void Sram::addWave(std::shared_ptr<Waver> waver, Cycle cycle, const AddWaveOptions& options) {
    WavePiece piece(currentAddress_, waver, cycle, samplerate_, clock_);
    currentAddress_ = piece.addressEnd() + 1;
    wavelist_.push_back(std::move(piece));
    if (options.appendBlank) appendBlank(waver, options.blank_length, options.value);
}

void Sram::appendBlank(const std::shared_ptr<Waver>& waver, ExactInt blank_length, std::optional<double> value) {
    const auto* samples = dynamic_cast<const wave::SampleWaver*>(waver.get());
    if (samples == nullptr) {
        throw AttributeError(
            fmt::format("'{}' object has no attribute 'wave'", waver ? waver->cls() : std::string("NoneType")));
    }
    const std::vector<double>& w = samples->wave();
    const double level = value ? *value : (w.empty() ? 0.0 : w.back());
    std::int64_t blocks = 0;
    if (__builtin_mul_overflow(sram::BITWIDTH, blank_length.value(), &blocks)) {
        throw OverflowError("blank_length out of range");
    }
    const std::int64_t count = blocks - static_cast<std::int64_t>(w.size() % sram::BITWIDTH);
    auto blank = std::make_shared<wave::SampleWaver>(
        std::vector<double>(count > 0 ? static_cast<std::size_t>(count) : 0, level),
        wave::SampleWaverOptions{.name = "blank_" + waver->name(), .rfsoc_flag = samples->rfsoc_flag()});
    WavePiece piece(currentAddress_, std::move(blank), 1, samplerate_, clock_);
    currentAddress_ = piece.addressEnd() + 1;
    wavelist_.push_back(std::move(piece));
}

AddressList Sram::getSramAddressList() const {
    AddressList list;
    for (const WavePiece& piece : wavelist_) list[piece.name()] = {piece.addressStart(), piece.addressEnd()};
    return list;
}

// ---------------------------------------------------------------- byte image

void Sram::set_marker_setttings(std::shared_ptr<Json> marker_settings) {
    marker_settings_ = std::move(marker_settings);
}

Bytes Sram::getSramContent(ExactInt pkt_size) const {
    const std::int64_t pkt = pkt_size.value();

    // Room for every piece rounded up to whole addresses and for the fill,
    // so that the pieces are converted straight into one buffer.
    std::size_t estimate = 0;
    for (const WavePiece& piece : wavelist_) {
        const std::int64_t ticks = piece.getTicks();
        const std::int64_t unit = piece.ticksPerClock();
        if (ticks > 0 && unit > 0 && ticks < (std::int64_t{1} << 40) && unit < (std::int64_t{1} << 40)) {
            estimate += static_cast<std::size_t>((ticks + unit - 1) / unit * unit) * 2;
        }
    }
    if (pkt > 0 && pkt < (std::int64_t{1} << 24)) estimate += static_cast<std::size_t>(pkt);
    Bytes image;
    image.reserve(estimate);

    for (const WavePiece& piece : wavelist_) {
        const std::size_t length = piece.appendContent(image);
        // A piece owns whole addresses: its last address is filled with its
        // last sample, so that the next piece starts at its own first address.
        const std::size_t unit = 2 * static_cast<std::size_t>(std::max<std::int64_t>(piece.ticksPerClock(), 0));
        if (unit != 0 && length >= 2 && length % unit != 0) {
            const std::uint8_t lo = image[image.size() - 2];
            const std::uint8_t hi = image[image.size() - 1];
            const std::size_t fill = unit - length % unit;
            for (std::size_t i = 0; i + 1 < fill; i += 2) {
                image.push_back(lo);
                image.push_back(hi);
            }
            if (fill % 2 != 0) image.push_back(0);
        }
    }

    const std::int64_t total = static_cast<std::int64_t>(image.size());
    const std::int64_t rem = floor_mod(total, pkt);
    if (rem != 0) {
        const std::int64_t n = pkt - rem;
        logger_->warning(fmt::format("Sram文件大小不是{}的倍数, 填充{}个字节的'\\x00'", pkt, n));
        if (n < 0) throw ValueError("negative count");
        image.resize(image.size() + static_cast<std::size_t>(n), 0);
    }

    const Json* settings = marker_settings_.get();
    std::size_t entries = 0;
    if (settings == nullptr || settings->is_null() || settings->is_number() || settings->is_boolean()) {
        throw TypeError(fmt::format("object of type '{}' has no len()",
                                    settings == nullptr ? "null" : settings->type_name()));
    }
    entries = settings->is_string() ? settings->get_ref<const std::string&>().size() : settings->size();
    if (entries != 0) return _sram_content_combine_with_marker(image);
    return image;
}

Bytes Sram::_sram_content_combine_with_marker(ByteView content) const {
    Bytes out(content.begin(), content.end());
    const Json* settings = marker_settings_.get();
    if (settings == nullptr || !settings->is_object()) {
        throw AttributeError(fmt::format("'{}' object has no attribute 'values'",
                                         settings == nullptr ? "null" : settings->type_name()));
    }
    // An address spans the samples of one FPGA clock of this image.
    const std::int64_t bytesPerAddress = 2 * samplesPerAddress_;
    for (const auto& [key, setting] : settings->items()) {
        (void)key;
        // A setting that cannot be applied is passed over; the others still apply.
        if (!setting.is_object()) continue;
        const auto a = setting.find("sram_address");
        if (a == setting.end()) continue;
        std::int64_t address = 0;
        if (a->is_boolean()) {
            address = a->get<bool>() ? 1 : 0;
        } else if (a->is_number_unsigned()) {
            if (a->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                continue;  // far past the end of any image
            }
            address = a->get<std::int64_t>();
        } else if (a->is_number_integer()) {
            address = a->get<std::int64_t>();
        } else {
            continue;
        }

        int marker = 0;
        const auto m = setting.find("marker");
        if (m != setting.end()) {
            if (m->is_boolean()) {
                marker = m->get<bool>() ? 1 : 0;
            } else if (m->is_number_integer()) {
                const bool one = m->is_number_unsigned() ? m->get<std::uint64_t>() == 1 : m->get<std::int64_t>() == 1;
                marker = one ? 1 : 0;
            } else if (m->is_number_float()) {
                const double d = m->get<double>();
                if (d == 0.0 || d == 1.0) continue;  // a float cannot be or-ed into the words
                marker = 0;
            }
        }

        std::int64_t t = 0;
        if (__builtin_sub_overflow(address, BaseAddress_, &t) || t < 0) continue;
        std::int64_t start = 0;
        if (__builtin_mul_overflow(t, bytesPerAddress, &start)) continue;
        const auto size = static_cast<std::int64_t>(out.size());
        if (start >= size) continue;
        const std::int64_t end = std::min(start + bytesPerAddress, size);
        if ((end - start) % 2 != 0) continue;  // no whole words to rewrite
        for (std::int64_t i = start; i < end; i += 2) {
            out[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>((out[static_cast<std::size_t>(i)] & 0xFE) | marker);
        }
    }
    return out;
}

// ---------------------------------------------------------------- description pair

void Sram::writeSram(const std::filesystem::path& filename) const {
    // A description under another suffix could name its own data file.
    requireJsonSuffix(filename);
    const std::filesystem::path dataPath =
        filename.parent_path() / (filename.stem().string() + ".sram");

    const Bytes image = getSramContent();
    // The folder as it really is, like the wavers' locations.
    const std::filesystem::path folder =
        realPath(filename.parent_path().empty() ? std::filesystem::path(".") : filename.parent_path());
    Json waves = Json::array();
    for (const WavePiece& piece : wavelist_) {
        Json record = piece.getInfo();
        // The data file as the waver was given it may be relative to another
        // current folder; the record names it so that it is found from the
        // description's folder.
        if (const auto* file = dynamic_cast<const wave::FileWaver*>(piece.waver().get())) {
            record["datafile"] = recordedDataFile(file->location(), folder);
        }
        waves.push_back(std::move(record));
    }
    Json description = Json::object();
    description["datafile"] = dataPath.filename().string();
    description["md5"] = md5hex(image);
    description["waves"] = std::move(waves);
    const std::string text = pyJsonDumps(description, 4);

    // Both files are complete on disk before either replaces what was there.
    PendingFile data(dataPath, image);
    PendingFile desc(filename, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A folder in the place of either file would let the first move succeed
    // and the second fail, leaving a mismatched pair.
    for (const std::filesystem::path* dest : {&dataPath, &filename}) {
        std::error_code ec;
        if (std::filesystem::is_directory(*dest, ec)) selka::raiseOsError(EISDIR, *dest);
    }
    data.commit();
    desc.commit();
}

Json readDescription(const std::filesystem::path& filename) { return readJson<Json>(readFileText(filename)); }

std::filesystem::path Sram::parseSram(const std::filesystem::path& filename) {
    reset();
    requireJsonSuffix(filename);
    const std::filesystem::path folder = filename.parent_path();

    const Json description = readDescription(filename);
    if (!description.is_object()) {
        throw TypeError(fmt::format("the description must be a JSON object, not {}", description.type_name()));
    }

    std::filesystem::path dataPath;
    const Json* waves = nullptr;
    try {
        dataPath = resolveInFolder(folder, textMember(description, "datafile"));
        const Json& stored = member(description, "md5");
        const std::string computed = md5sum(dataPath);
        if (!stored.is_string() || stored.get_ref<const std::string&>() != computed) {
            throw FileNotFoundError("sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
        }
        waves = &member(description, "waves");
    } catch (const KeyError& e) {
        throw ValueError(fmt::format("('sram配置文件损坏', KeyError({}))", e.what()));
    }
    if (!waves->is_array()) throw TypeError(fmt::format("waves must be a list, not {}", waves->type_name()));

    const wave::WaverClass& fileKind = wave::FileWaver::staticClass();
    const wave::WaverClass& functionKind = wave::FunctionWaver::staticClass();
    const wave::WaverClass& sampleKind = wave::SampleWaver::staticClass();
    for (const Json& record : *waves) {
        if (!record.is_object()) {
            throw TypeError(fmt::format("a wave record must be a JSON object, not {}", record.type_name()));
        }
        const std::int64_t addressStart = integerMember(record, "addressStart");
        const Cycle cycle = Cycle::fromJson(member(record, "cycle"));
        const std::string& name = textMember(record, "name");
        const std::string& cls = textMember(record, "class");

        const wave::WaverClass* kind = Waver::staticClass().getWaverClassbyName(cls);
        if (kind == nullptr) {
            logger_->warning("Could not find the waver class for " + name + " pass this fragment");
            continue;
        }
        std::shared_ptr<Waver> waver;
        if (kind->isSubclassOf(fileKind)) {
            waver = kind->makeFileWaver(name, textMember(record, "datafile"), folder);
        } else if (kind->isSubclassOf(functionKind)) {
            const Json& freq = member(record, "freq");
            const Json& samplerate = member(record, "samplerate");
            const Json& amplitude = member(record, "amplitude");
            const Json& phase = member(record, "phase");
            const Json& bias = member(record, "bias");
            waver = kind->makeFunctionWaver(name, freq, samplerate, amplitude, phase, bias);
        } else if (kind->isSubclassOf(sampleKind)) {
            std::vector<double> data = wave::waveFromJson(member(record, "data"));
            const Json& amplitude = member(record, "amplitude");
            const Json& offset = member(record, "offset");
            const Json& phase = member(record, "phase");
            waver = kind->makeSampleWaver(std::move(data), name, amplitude, offset, phase);
        } else {
            throw NotImplementedError("无法解析的实例类型, " + cls);
        }
        // The pieces take this image's own rate and clock, so their end
        // addresses are in its address unit.
        wavelist_.emplace_back(addressStart, std::move(waver), cycle, samplerate_, clock_);
    }
    logger_->info(fmt::format("Parse wavers complited, total {} wavers parsed", wavelist_.size()));
    return dataPath;
}

// ---------------------------------------------------------------- content table

std::vector<SramTableRow> Sram::getSramTable() const {
    std::vector<SramTableRow> table;
    table.reserve(wavelist_.size());
    std::int64_t number = 0;
    for (const WavePiece& piece : wavelist_) {
        const std::string& name = piece.name();
        const std::string& cls = piece.cls();
        const Json info = piece.getInfo();
        ++number;
        SramTableRow row{number, name, info.at("addressStart"), info.at("addressEnd"), info.at("cycle"), cls};
        // The further cells follow the waver's kind, not its class text, so
        // derived kinds print like their base.
        const Waver* w = piece.waver().get();
        if (dynamic_cast<const wave::FileWaver*>(w) != nullptr) {
            row.push_back(info.at("datafile"));
        } else if (dynamic_cast<const wave::FunctionWaver*>(w) != nullptr) {
            for (const char* key : {"freq", "samplerate", "amplitude", "phase", "bias"}) row.push_back(info.at(key));
        } else {
            row.push_back(info.at("data"));
        }
        table.push_back(std::move(row));
    }
    return table;
}

void Sram::printSramTable(std::ostream& f) const {
    TextTable table({"序号", "波形名称", "sram表中起始地址", "sram表中结束地址", "周期数目", "波形类型"});
    for (const SramTableRow& row : getSramTable()) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < 6; ++i) cells.push_back(cellText(row[i]));
        table.addRow(std::move(cells));
    }
    f << table.str() << '\n';
}

}  // namespace selka::sram
