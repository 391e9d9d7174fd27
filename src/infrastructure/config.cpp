#include "infrastructure/config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "infrastructure/errors.hpp"
#include "infrastructure/pyfmt.hpp"

namespace selka::infrastructure {

namespace {
using json = nlohmann::json;

std::mutex g_mu;
std::shared_ptr<const json> g_doc;

json readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path));
    try {
        json doc = json::parse(in);
        if (!doc.is_object()) throw ValueError(fmt::format("configuration {} is not a JSON object", path));
        return doc;
    } catch (const json::exception& e) {
        throw ValueError(fmt::format("configuration {}: {}", path, e.what()));
    }
}

std::shared_ptr<const json> doc() {
    std::lock_guard lock(g_mu);
    if (!g_doc) {
        const char* env = std::getenv("SELKA_CONFIG");
        const std::string path = (env && *env) ? env : "selka.json";
        std::ifstream probe(path);
        g_doc = std::make_shared<const json>(probe ? readFile(path) : json::object());
    }
    return g_doc;
}

const json* hostEntry(const json& d, std::string_view host) {
    auto hosts = d.find("hosts");
    if (hosts == d.end() || !hosts->is_object()) return nullptr;
    auto it = hosts->find(std::string(host));
    return it == hosts->end() ? nullptr : &*it;
}

const json* field(const json* obj, const char* key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> text(const json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    auto s = v->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<double> number(const json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// A whole number that fits an int, or a ValueError naming the key.
int wholeInt(double v, const char* key) {
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v))
        throw ValueError(fmt::format("configuration value '{}' is not an integer: {}", key, v));
    return static_cast<int>(v);
}

std::optional<std::string> hostText(std::string_view host, const char* key) {
    auto d = doc();
    return text(field(hostEntry(*d, host), key));
}

std::optional<double> hostNumber(std::string_view host, const char* key) {
    auto d = doc();
    return number(field(hostEntry(*d, host), key));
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
    return text(field(d.get(), "version")).value_or("v7");
}

std::optional<int> QueryHostChannels(std::string_view host) {
    auto v = hostNumber(host, "channels");
    if (!v || *v == 0) return std::nullopt;
    return wholeInt(*v, "channels");
}

std::optional<double> QueryHostSamplerate(std::string_view host) {
    auto v = hostNumber(host, "samplerate");
    if (!v || *v == 0) return std::nullopt;
    return v;
}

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
        const std::int64_t port = parseIntText(v->get<std::string>(), 10);
        return wholeInt(static_cast<double>(port), "port");
    }
    return std::nullopt;
}

std::optional<std::string> QueryHostNetIface(std::string_view host) { return hostText(host, "netif"); }
std::optional<std::string> QueryHostNetIfaceIP(std::string_view host) { return hostText(host, "netif_ip"); }

std::optional<std::string> GetNetif() {
    auto d = doc();
    return text(field(d.get(), "netif"));
}

std::optional<std::string> GetNetifIP() {
    auto d = doc();
    return text(field(d.get(), "netif_ip"));
}

int QuerySelkaMaxJTIndex() {
    auto d = doc();
    auto v = number(field(d.get(), "max_jt_index"));
    return v ? wholeInt(*v, "max_jt_index") : 2047;
}

std::optional<std::string> QueryTransparent(std::string_view mac) {
    auto d = doc();
    const json* table = field(d.get(), "transparent");
    if (!table || !table->is_object()) return std::nullopt;
    const std::string want = normaliseMac(mac);
    for (auto it = table->begin(); it != table->end(); ++it) {
        if (normaliseMac(it.key()) == want) return text(&it.value());
    }
    return std::nullopt;
}

void setConfig(nlohmann::json d) {
    std::lock_guard lock(g_mu);
    g_doc = std::make_shared<const json>(std::move(d));
}

void loadConfigFile(const std::string& path) {
    auto d = readFile(path);
    setConfig(std::move(d));
}

void resetConfig() {
    std::lock_guard lock(g_mu);
    g_doc.reset();
}

}  // namespace selka::infrastructure
