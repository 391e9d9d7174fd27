/*
 * Reads one process-wide JSON configuration, lazily on first use, and answers typed queries from
 * it. doc() loads the document under g_mu and hands out a shared pointer to an immutable copy, so
 * a query keeps its snapshot even if setConfig or resetConfig replaces it meanwhile. Each query
 * goes doc(), then table or hostEntry, then field, then text, number or wholeInt: absent or null
 * values come back as none, and a value of the wrong JSON type raises ValueError. setConfig and
 * loadConfigFile install a document directly; resetConfig drops it so that the next query reads
 * the file again.
 */
#include "infrastructure/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/errors.hpp"
#include "support/jsonread.hpp"
#include "support/oserror.hpp"
#include "support/pyfmt.hpp"

namespace selka::infrastructure {

namespace {
using json = nlohmann::json;

// Guards g_doc only; readers copy the pointer under it and then read without the lock, which works
// because the document is const.
std::mutex g_mu;
std::shared_ptr<const json> g_doc;

json readFile(const std::string& path) {
    const std::string text = readFileText(path);
    json doc;
    try {
        doc = support::readJson<json>(text);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("configuration {}: {}", path, e.what()));
    }
    // Every query looks up keys, so a top-level array or scalar is refused here rather than
    // failing later.
    if (!doc.is_object()) throw ValueError(fmt::format("configuration {} is not a JSON object", path));
    return doc;
}

std::shared_ptr<const json> doc() {
    std::lock_guard lock(g_mu);
    if (!g_doc) {
        const char* env = std::getenv("SELKA_CONFIG");
        const bool named = env && *env;
        const std::string path = named ? env : "selka.json";
        // Only a missing default file is an empty configuration; a file named
        // on purpose must exist, and one that cannot be read is an error, not
        // "no boards".
        struct ::stat st {};
        // A stat failure other than ENOENT (for example EACCES) falls through to readFile, which
        // reports it.
        const bool missing = !named && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
        // readFile runs while g_mu is held, so concurrent first queries wait for the single read
        // instead of each reading the file.
        g_doc = std::make_shared<const json>(missing ? json::object() : readFile(path));
    }
    return g_doc;
}

// A value of another JSON type than its key takes is refused rather than read
// as absent: a mistyped "max_jt_index" or "version" must not fall back quietly.
[[noreturn]] void wrongType(std::string_view key, const char* want, const json& v) {
    throw ValueError(fmt::format("configuration value '{}' is not {}: {}", key, want, support::describeJson(v)));
}

const json* field(const json* obj, const char* key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    // An explicit null counts as absent, just as a missing key does.
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
}

// The "hosts" or "transparent" table, or null when the configuration has none.
const json* table(const json& d, const char* key) {
    const json* t = field(&d, key);
    if (t && !t->is_object()) wrongType(key, "an object", *t);
    return t;
}

const json* hostEntry(const json& d, std::string_view host) {
    const json* hosts = table(d, "hosts");
    if (!hosts) return nullptr;
    auto it = hosts->find(std::string(host));
    if (it == hosts->end() || it->is_null()) return nullptr;
    if (!it->is_object()) wrongType(host, "an object", *it);
    return &*it;
}

std::optional<std::string> text(const json* v, std::string_view key) {
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrongType(key, "a text", *v);
    auto s = v->get<std::string>();
    // An empty text is absent as well: "mac": "" gives none.
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<double> number(const json* v, std::string_view key) {
    if (!v) return std::nullopt;
    if (!v->is_number()) wrongType(key, "a number", *v);
    return v->get<double>();
}

// A whole number that fits an int, or a ValueError naming the key.
int wholeInt(double v, const char* key) {
    // The negated range test also refuses NaN. For example, 4.0 gives 4, while 4.5 or 3e9 raises.
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v))
        throw ValueError(fmt::format("configuration value '{}' is not an integer: {}", key, v));
    return static_cast<int>(v);
}

std::optional<std::string> hostText(std::string_view host, const char* key) {
    auto d = doc();
    return text(field(hostEntry(*d, host), key), key);
}

std::optional<double> hostNumber(std::string_view host, const char* key) {
    auto d = doc();
    return number(field(hostEntry(*d, host), key), key);
}

// Lower-case, ':'-separated form so that both spellings of a MAC match.
std::string normaliseMac(std::string_view mac) {
    std::string s;
    for (char c : mac) s.push_back(c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return s;
}
}  // namespace

std::string QuerySelkaVersion() {
    auto d = doc();
    return text(field(d.get(), "version"), "version").value_or("v7");
}

std::optional<int> QueryHostChannels(std::string_view host) {
    auto v = hostNumber(host, "channels");
    // A value of 0 means the default, like an absent value, and is checked before any integer
    // conversion.
    if (!v || *v == 0) return std::nullopt;
    return wholeInt(*v, "channels");
}

std::optional<double> QueryHostSamplerate(std::string_view host) {
    auto v = hostNumber(host, "samplerate");
    if (!v || *v == 0) return std::nullopt;
    return v;
}

// Unlike channels and samplerate, period and delay keep 0 as a real value.
std::optional<double> QueryHostPeriod(std::string_view host) { return hostNumber(host, "period"); }
std::optional<double> QueryHostDelay(std::string_view host) { return hostNumber(host, "delay"); }

std::string QueryHostSocketType(std::string_view host) { return hostText(host, "socket_type").value_or(""); }
std::optional<std::string> QueryHostMac(std::string_view host) { return hostText(host, "mac"); }
std::optional<std::string> QueryHostIp(std::string_view host) { return hostText(host, "ip"); }

std::optional<int> QueryHostPort(std::string_view host) {
    auto d = doc();
    const json* v = field(hostEntry(*d, host), "port");
    if (!v) return std::nullopt;
    if (v->is_number()) return wholeInt(v->get<double>(), "port");
    if (v->is_string()) {
        // Text such as "10001" is parsed as decimal; the result is then range-checked by wholeInt,
        // so a port beyond int range still raises.
        const std::int64_t port = parseIntText(v->get<std::string>(), 10);
        return wholeInt(static_cast<double>(port), "port");
    }
    // wrongType never returns, so no return statement follows it.
    wrongType("port", "an integer or its decimal text", *v);
}

std::optional<std::string> QueryHostNetIface(std::string_view host) { return hostText(host, "netif"); }
std::optional<std::string> QueryHostNetIfaceIP(std::string_view host) { return hostText(host, "netif_ip"); }

std::optional<std::string> GetNetif() {
    auto d = doc();
    return text(field(d.get(), "netif"), "netif");
}

std::optional<std::string> GetNetifIP() {
    auto d = doc();
    return text(field(d.get(), "netif_ip"), "netif_ip");
}

int QuerySelkaMaxJTIndex() {
    auto d = doc();
    auto v = number(field(d.get(), "max_jt_index"), "max_jt_index");
    // An absent key gives 2047; a present one must be a whole number within int range.
    return v ? wholeInt(*v, "max_jt_index") : 2047;
}

std::string QueryStreamdmaLibrary() {
    auto d = doc();
    return text(field(d.get(), "streamdma_library"), "streamdma_library").value_or("./libstreamdma.so");
}

std::optional<std::string> QueryTransparent(std::string_view mac) {
    auto d = doc();
    const json* relays = table(*d, "transparent");
    if (!relays) return std::nullopt;
    // Both the wanted MAC and each table key are normalised, so "AA-BB-.." and "aa:bb:.." match
    // each other.
    const std::string want = normaliseMac(mac);
    for (auto it = relays->begin(); it != relays->end(); ++it) {
        // The first matching key decides the result; an empty or null value yields none, which
        // means the board is reached directly.
        if (normaliseMac(it.key()) == want) return text(&it.value(), it.key());
    }
    return std::nullopt;
}

std::string QueryRPCAuthKey() {
    auto d = doc();
    const json* v = field(d.get(), "rpclink_authkey");
    // A wrong type is reported without the value: the key is a secret.
    if (v && !v->is_string()) throw ValueError("configuration value 'rpclink_authkey' is not a text");
    // An absent or empty value falls back to the built-in default.
    return text(v, "rpclink_authkey").value_or("lemonsquash");
}

void setConfig(nlohmann::json d) {
    std::lock_guard lock(g_mu);
    // Documents already handed out stay alive for the callers that hold them.
    g_doc = std::make_shared<const json>(std::move(d));
}

void loadConfigFile(const std::string& path) {
    // The file is read before any lock is taken or anything is installed, so a failing read leaves
    // the current configuration in place.
    auto d = readFile(path);
    setConfig(std::move(d));
}

void resetConfig() {
    std::lock_guard lock(g_mu);
    // The next doc() looks at SELKA_CONFIG again and rereads the file.
    g_doc.reset();
}

}  // namespace selka::infrastructure
