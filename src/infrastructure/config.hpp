#pragma once
// The configuration module: board settings by host key and system-wide values.
//
// Backed by one process-wide source. By default it is the JSON file named by
// SELKA_CONFIG, else ./selka.json, read on first use (a missing ./selka.json
// gives an empty configuration; a missing SELKA_CONFIG file or an unreadable
// one is an error); tests install an
// in-memory source with setConfig. null and empty texts are absent values; a
// value of another JSON type than its key takes raises ValueError.
//
// File layout:
//   { "version": "v7", "netif": "eth0", "netif_ip": "10.0.0.1", "max_jt_index": 2047,
//     "hosts": { "<host key>": { "channels": 4, "samplerate": 2e9, "period": 4.0,
//                                "delay": 0, "socket_type": "udplink", "mac": "..",
//                                "ip": "..", "port": 10001, "netif": "eth0",
//                                "netif_ip": ".." } },
//     "transparent": { "<board mac>": "<transit node mac>" },
//     "streamdma_library": "./libstreamdma.so",
//     "rpclink_authkey": "..." }
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace selka::infrastructure {

/// Board version text for the whole system (default "v7").
std::string QuerySelkaVersion();
/// Channel count, or none for the default.
std::optional<int> QueryHostChannels(std::string_view host);
/// Samples per second, or none for the default.
std::optional<double> QueryHostSamplerate(std::string_view host);
/// FPGA clock period in nanoseconds, or none.
std::optional<double> QueryHostPeriod(std::string_view host);
/// Board delay, or none for 0.
std::optional<double> QueryHostDelay(std::string_view host);
/// Link type: "udplink", "rpclink" or anything else for the capture link; empty when unset.
std::string QueryHostSocketType(std::string_view host);
/// Board MAC text, or none when the key names no board.
std::optional<std::string> QueryHostMac(std::string_view host);
/// Board IPv4 address text.
std::optional<std::string> QueryHostIp(std::string_view host);
/// Local UDP port (an integer or its decimal text in the file).
std::optional<int> QueryHostPort(std::string_view host);
/// Host interface that reaches the board, or none.
std::optional<std::string> QueryHostNetIface(std::string_view host);
/// IPv4 address of the local interface for the board, or none.
std::optional<std::string> QueryHostNetIfaceIP(std::string_view host);
/// Default host interface name, or none.
std::optional<std::string> GetNetif();
/// Default local interface IPv4 address, or none.
std::optional<std::string> GetNetifIP();
/// Largest jump-table index (255 or 2047; default 2047).
int QuerySelkaMaxJTIndex();
/// Path of the AXI DMA library (key "streamdma_library", default "./libstreamdma.so").
std::string QueryStreamdmaLibrary();
/// MAC text of the transit node relaying the board with this MAC, or none when
/// the board is reached directly. Either MAC spelling of one board gives the
/// same answer; an empty text means no relay node.
std::optional<std::string> QueryTransparent(std::string_view mac);
/// Key that the RPC link and its local peer service prove to each other
/// ("rpclink_authkey", default "lemonsquash"). A secret: never log it.
std::string QueryRPCAuthKey();

/// Installs an in-memory configuration (tests, embedding programs).
void setConfig(nlohmann::json doc);
/// Reads the configuration from a JSON file now; throws FileNotFoundError / ValueError.
void loadConfigFile(const std::string& path);
/// Forgets the installed configuration; the next query reads the default file again.
void resetConfig();

}  // namespace selka::infrastructure
