// Lists the host's network interfaces (MAC, IPv4 addresses, live link), then
// prints the settings the configuration gives for one host key (argv[1]).
#include <iostream>
#include <string>

#include "infrastructure/config.hpp"
#include "infrastructure/netif.hpp"
#include "support/texttable.hpp"

using namespace selka::infrastructure;

namespace {

bool isIPv4(const std::string& a) { return a.find('.') != std::string::npos && a.find(':') == std::string::npos; }

void listInterfaces() {
    const auto names = search_all_devices();
    // When the link query returns an empty optional, the list of linked names is empty, so every
    // row shows "-" under link and the listing still prints.
    const auto linked = get_all_available_devices().value_or(std::vector<std::string>{});
    const auto table = interface_table();
    selka::TextTable out({"interface", "mac", "ipv4", "link"});
    out.setAlign("interface", 'l');
    for (const auto& name : names) {
        std::string ipv4;
        for (const auto& entry : table)
            if (entry.name == name)
                for (const auto& a : entry.addresses)
                    if (isIPv4(a)) ipv4 += (ipv4.empty() ? "" : " ") + a;
        bool up = false;
        // The interface counts as up when its name occurs anywhere in the linked list.
        for (const auto& l : linked) up = up || l == name;
        out.addRow({name, QueryMAC(name).value_or("-"), ipv4.empty() ? "-" : ipv4, up ? "yes" : "-"});
    }
    std::cout << "interfaces:\n" << out.str() << "\n";
    const auto first = get_available_device();
    std::cout << "first interface with a link: " << first.value_or("None") << "\n";
}

}  // namespace

int main(int argc, char** argv) try {
    // With no host key, main prints only the interfaces and the global settings and returns 0 at
    // the check below.
    const std::string host = argc > 1 ? argv[1] : "";
    listInterfaces();
    // Any optional-like value prints its content, or "None" when it is empty.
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
    // The relay lookup is keyed by the host's MAC, so it runs only when the configuration gives
    // one.
    if (auto mac = QueryHostMac(host)) show("  relay node", QueryTransparent(*mac));
    return 0;
} catch (const std::exception& e) {
    std::cerr << "show_host: " << e.what() << "\n";
    return 1;
}
