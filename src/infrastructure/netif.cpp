/*
 * Finds host network interfaces and their MAC addresses. interface_table reads getifaddrs into a
 * table of address texts per interface name, in first-seen order; QueryMAC, the device searches
 * and the Linux link probe all start from it. On Windows, getmac output is decoded from UTF-8, GBK
 * or GB2312, cut into lines and mined for device names and MACs, which interfaces_with_macs
 * matches back against the table. The netif_detail helpers work only on text already fetched, and
 * platform_system, fixed at compile time, chooses each path.
 */
#include "infrastructure/netif.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <ifaddrs.h>
#include <iostream>
#include <netinet/in.h>
#include <system_error>

#if defined(__linux__)
#include <linux/if_packet.h>
#endif

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/subprocess.hpp"

namespace selka::infrastructure {

namespace {

constexpr const char* kMacFormatError = "无法识别的MAC地址格式";
constexpr const char* kUnknownSystem = "未知系统类型";

// A linear search keeps one entry per name. getifaddrs lists an interface once per address, so
// later addresses join the existing entry.
InterfaceEntry& entryFor(InterfaceTable& table, const char* name) {
    for (auto& e : table)
        if (e.name == name) return e;
    table.push_back({name, {}});
    return table.back();
}

// Link-layer addresses become lowercase colon-separated hex, and IPv4 and IPv6 addresses become
// their inet_ntop text. Other families, a null pointer and a zero-length hardware address give
// none, so they add nothing to the table.
std::optional<std::string> addressText(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (sa->sa_family) {
#if defined(__linux__)
        case AF_PACKET: {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
            if (ll->sll_halen == 0) return std::nullopt;
            // The reported length is clamped to the sll_addr array, so a larger sll_halen cannot
            // read past it.
            const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
            std::string s;
            for (std::size_t i = 0; i < n; ++i) {
                if (i) s.push_back(':');
                s += fmt::format("{:02x}", ll->sll_addr[i]);
            }
            return s;
        }
#endif
        case AF_INET:
            if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf))
                return std::nullopt;
            return std::string(buf);
        case AF_INET6:
            if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf))
                return std::nullopt;
            return std::string(buf);
        default:
            return std::nullopt;
    }
}

// Output of a discovery command. Failures are not detected: a command that
// cannot be started simply gives no output.
std::string commandOutput(const std::vector<std::string>& argv) {
    // A missing program and a failed start both give empty text, which callers read as no devices
    // or no link.
    try {
        return support::run_capture(argv).output;
    } catch (const FileNotFoundError&) {
        return {};
    } catch (const std::system_error&) {
        return {};
    }
}

std::string strip(std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    // Empty or all-whitespace input returns here, before find_last_not_of is used.
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Splits at every single space, so runs of spaces give empty parts: "a  b" gives "a", "", "b". The
// result always has at least one element, which the front() and back() calls below rely on.
std::vector<std::string> splitAtSpace(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find(' ', start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Lines as a text file reader gives them: "\r\n" and "\r" count as "\n".
std::vector<std::string> readLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            cur.push_back('\n');
            lines.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// Accepts sequences of one to four bytes. It refuses overlong forms, surrogates, code points above
// U+10FFFF and a sequence cut off by the end of the text.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The n continuation bytes sit at indexes i+1..i+n, so i+n must be below size.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and passes. C0 80
        // gives 0 and is refused as overlong.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Returns none when iconv does not know the encoding, when a byte cannot be converted, or when
// input is left over.
std::optional<std::string> convert(const std::string& raw, const char* from) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(raw.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(raw.data());
    std::size_t inLeft = raw.size();
    char* o = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = ::iconv(cd, &in, &inLeft, &o, &outLeft);
    ::iconv_close(cd);
    // The descriptor is already closed here, so every path releases it.
    if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

// Throws std::system_error carrying errno when getifaddrs fails. An entry is created before its
// address is read, so an interface with no readable address still appears with an empty address
// list.
InterfaceTable interface_table() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    InterfaceTable table;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr) continue;
        auto& entry = entryFor(table, it->ifa_name);
        if (auto text = addressText(it->ifa_addr)) entry.addresses.push_back(std::move(*text));
    }
    ::freeifaddrs(list);
    return table;
}

std::string platform_system() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

namespace netif_detail {

// Windows writes MACs with '-', Linux and macOS with ':'; any other system throws SystemError.
char mac_separator(std::string_view os) {
    if (os == "windows") return '-';
    if (os == "linux" || os == "darwin") return ':';
    throw SystemError(kUnknownSystem);
}

// Seventeen characters is six two-digit groups joined by five separators, as in aa:bb:cc:dd:ee:ff.
// The first such address of the entry is returned.
std::optional<std::string> interface_mac(const InterfaceEntry& entry, char sep) {
    for (const auto& a : entry.addresses)
        if (a.size() == 17 && a.find(sep) != std::string::npos) return a;
    return std::nullopt;
}

// Breaks at CRLF, CR, LF, VT, FF, the file, group and record separators, and the UTF-8 forms of
// U+0085, U+2028 and U+2029, dropping each terminator. cut stores the text before a terminator and
// moves both start and i past it; a terminator at the end adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        lines.emplace_back(text.substr(start, end - start));
        start = i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') cut(i, i + 2);
        else if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) cut(i, i + 1);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) cut(i, i + 2);
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            cut(i, i + 3);
        else ++i;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// The first line that contains the MAC text decides the result: its last space-separated word,
// with "Tcpip" turned into "NPF". No matching line gives none.
std::optional<std::string> device_name_from_getmac(std::string_view output, std::string_view mac) {
    for (const auto& line : split_lines(output)) {
        if (line.find(mac) == std::string::npos) continue;
        auto parts = splitAtSpace(strip(line));
        return replaceAll(parts.back(), "Tcpip", "NPF");
    }
    return std::nullopt;
}

// Only lines containing "Device" count. strip removes the "\n" that readLines leaves, so the last
// word is clean.
std::vector<std::string> devices_from_getmac(std::string_view output) {
    std::vector<std::string> devices;
    for (const auto& line : readLines(output)) {
        if (line.find("Device") == std::string::npos) continue;
        devices.push_back(replaceAll(splitAtSpace(strip(line)).back(), "Tcpip", "NPF"));
    }
    return devices;
}

// Takes the same lines as devices_from_getmac, but keeps the first word instead of the last.
std::vector<std::string> macs_from_getmac(std::string_view output) {
    std::vector<std::string> macs;
    for (const auto& line : readLines(output)) {
        if (line.find("Device") == std::string::npos) continue;
        macs.push_back(splitAtSpace(strip(line)).front());
    }
    return macs;
}

// Follows table order, not the order of `macs`. An entry counts when its first MAC-like address
// equals one of `macs` exactly, case and separator included. With first_only, the loop stops after
// the first match.
std::vector<std::string> interfaces_with_macs(const InterfaceTable& table, const std::vector<std::string>& macs,
                                              char sep, bool first_only) {
    std::vector<std::string> found;
    for (const auto& entry : table) {
        const auto mac = interface_mac(entry, sep);
        if (!mac) continue;
        for (const auto& m : macs) {
            if (m == *mac) {
                found.push_back(entry.name);
                break;
            }
        }
        if (first_only && !found.empty()) break;
    }
    return found;
}

// Only the exact text "Link detected: yes" counts, so empty output from a failed command reads as
// no link.
bool link_detected(std::string_view ethtool_output) {
    return ethtool_output.find("Link detected: yes") != std::string_view::npos;
}

// Each item is quoted with ' unless it holds a ' and no ", so it's becomes "it's", while a'b"c
// becomes 'a\'b"c'. Backslash, the chosen quote and control characters are escaped; bytes from
// 0x80 up pass through unchanged.
std::string list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& s = items[k];
        if (k) out += ", ";
        const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
        out.push_back(q);
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (ch == '\\' || ch == q) { out.push_back('\\'); out.push_back(ch); }
            else if (ch == '\n') out += "\\n";
            else if (ch == '\r') out += "\\r";
            else if (ch == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
            else out.push_back(ch);
        }
        out.push_back(q);
    }
    out += "]";
    return out;
}

// Valid UTF-8 is returned as it is. Otherwise GBK is tried before GB2312, and ValueError is thrown
// when neither converts the whole text.
std::string decode_getmac(const std::string& raw) {
    if (validUtf8(raw)) return raw;
    for (const char* enc : {"GBK", "GB2312"})
        if (auto text = convert(raw, enc)) return *text;
    throw ValueError("getmac output is neither utf-8, gbk nor gb2312 text");
}

}  // namespace netif_detail

// Returns none when netif is absent or no interface has that name. The separator is looked up per
// address, so an unknown system throws SystemError only once an address of the named interface is
// reached.
std::optional<std::string> QueryMAC(const std::optional<std::string>& netif) {
    if (!netif) return std::nullopt;
    for (const auto& entry : interface_table()) {
        if (entry.name != *netif) continue;
        for (const auto& a : entry.addresses) {
            const char sep = netif_detail::mac_separator(platform_system());
            if (a.size() == 17 && a.find(sep) != std::string::npos) return a;
        }
    }
    return std::nullopt;
}

// ':' wins when present, else '-'. Every separator is removed and the rest is hex-decoded, so
// "AA-BB-CC-DD-EE-FF" becomes "AABBCCDDEEFF" and then six bytes. Text with neither separator, or
// decoding to any other length, throws ValueError.
MacBytes Mac2Byte(std::string_view mac) {
    char sep;
    if (mac.find(':') != std::string_view::npos) sep = ':';
    else if (mac.find('-') != std::string_view::npos) sep = '-';
    else throw ValueError(kMacFormatError);
    std::string joined;
    joined.reserve(mac.size());
    for (char c : mac)
        if (c != sep) joined.push_back(c);
    const Bytes raw = fromHex(joined);
    if (raw.size() != 6) throw ValueError(kMacFormatError);
    MacBytes out;
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

std::optional<std::string> get_device_name(std::string_view mac) {
    // Calls run_capture directly rather than commandOutput, so a start failure propagates and a
    // non-zero exit throws SystemError with its status.
    auto result = support::run_capture({"getmac"});
    if (result.returncode != 0)
        throw SystemError(fmt::format("Command 'getmac' returned non-zero exit status {}.", result.returncode));
    return netif_detail::device_name_from_getmac(netif_detail::decode_getmac(result.output), mac);
}

std::vector<std::string> search_linux_devices() {
    std::vector<std::string> names;
    // One name per interface, in getifaddrs order; addresses are discarded.
    for (auto& entry : interface_table()) names.push_back(std::move(entry.name));
    return names;
}

std::vector<std::string> search_windows_devices(std::ostream& out) {
    auto devices = netif_detail::devices_from_getmac(commandOutput({"getmac"}));
    // Prints the list in quoted form before returning it; the overload without a stream prints to
    // std::cout.
    out << netif_detail::list_repr(devices) << "\n";
    return devices;
}
std::vector<std::string> search_windows_devices() { return search_windows_devices(std::cout); }

std::vector<std::string> search_all_devices(std::ostream& out) {
    // Any system other than windows or linux, darwin included, throws SystemError.
    const auto os = platform_system();
    if (os == "windows") return search_windows_devices(out);
    if (os == "linux") return search_linux_devices();
    throw SystemError(kUnknownSystem);
}
std::vector<std::string> search_all_devices() { return search_all_devices(std::cout); }

namespace {
// Interfaces other than "lo" whose ethtool output reports a link; the name
// reaches ethtool as one argument, whatever characters it holds.
std::vector<std::string> linuxLinked(bool first_only) {
    std::vector<std::string> found;
    for (const auto& name : search_linux_devices()) {
        if (name == "lo") continue;
        // With sudo -n there is no password prompt. Where a password is needed, the command fails,
        // the output is empty and the interface counts as unlinked.
        if (netif_detail::link_detected(commandOutput({"sudo", "-n", "ethtool", name}))) {
            found.push_back(name);
            if (first_only) break;
        }
    }
    return found;
}

std::vector<std::string> win32Linked(bool first_only) {
    const auto macs = netif_detail::macs_from_getmac(commandOutput({"getmac"}));
    const auto table = interface_table();
    // Returns early before platform_system is consulted, so an empty table never reaches the
    // SystemError of mac_separator.
    if (table.empty()) return {};
    return netif_detail::interfaces_with_macs(table, macs, netif_detail::mac_separator(platform_system()), first_only);
}
}  // namespace

std::optional<std::string> get_available_device_linux() {
    auto found = linuxLinked(true);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<std::string> get_all_available_devices_linux() { return linuxLinked(false); }

std::optional<std::string> get_available_device_win32() {
    auto found = win32Linked(true);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<std::string> get_all_available_devices_win32() { return win32Linked(false); }

// Unlike search_all_devices, a system other than windows or linux gives none instead of throwing.
std::optional<std::string> get_available_device() {
    const auto os = platform_system();
    if (os == "windows") return get_available_device_win32();
    if (os == "linux") return get_available_device_linux();
    return std::nullopt;
}

// Here none marks an unsupported system, while a supported one with no linked interface gives an
// empty list.
std::optional<std::vector<std::string>> get_all_available_devices() {
    const auto os = platform_system();
    if (os == "windows") return get_all_available_devices_win32();
    if (os == "linux") return get_all_available_devices_linux();
    return std::nullopt;
}

}  // namespace selka::infrastructure
