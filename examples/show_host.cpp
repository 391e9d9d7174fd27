// Prints the settings the configuration gives for one host key.
#include <iostream>
#include <string>

#include "infrastructure/config.hpp"

using namespace selka::infrastructure;

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "";
    auto show = [](const char* what, const auto& v) {
        std::cout << what << ": ";
        if (v) std::cout << *v; else std::cout << "None";
        std::cout << "\n";
    };
    std::cout << "version: " << QuerySelkaVersion() << "\n";
    std::cout << "max jump-table index: " << QuerySelkaMaxJTIndex() << "\n";
    show("default interface", GetNetif());
    show("default interface ip", GetNetifIP());
    if (host.empty()) return 0;
    std::cout << "host " << host << "\n";
    show("  mac", QueryHostMac(host));
    show("  ip", QueryHostIp(host));
    show("  port", QueryHostPort(host));
    std::cout << "  link type: " << QueryHostSocketType(host) << "\n";
    show("  channels", QueryHostChannels(host));
    show("  sample rate", QueryHostSamplerate(host));
    show("  interface", QueryHostNetIface(host));
    show("  interface ip", QueryHostNetIfaceIP(host));
    if (auto mac = QueryHostMac(host)) show("  relay node", QueryTransparent(*mac));
    return 0;
}
