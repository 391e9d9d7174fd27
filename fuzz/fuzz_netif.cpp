// The text parsers of interface discovery: "getmac" output (raw bytes and
// decoded text), "ethtool" output, and the interface table's addresses.
// Input lines are also read as an interface table: a name, then addresses.
#include "harness.hpp"
#include "infrastructure/netif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::infrastructure;
    using namespace selka::infrastructure::netif_detail;
    const std::string_view input = fuzz::text(data, size);

    std::string text(input);
    fuzz::expectErrors([&] { text = decode_getmac(std::string(input)); });
    const std::vector<std::string> lines = split_lines(text);
    (void)list_repr(lines);
    (void)link_detected(text);
    fuzz::expectErrors([&] { (void)devices_from_getmac(text); });
    std::vector<std::string> macs;
    fuzz::expectErrors([&] { macs = macs_from_getmac(text); });
    for (const std::string& mac : macs) {
        fuzz::expectErrors([&] { (void)device_name_from_getmac(text, mac); });
    }
    fuzz::expectErrors([&] { (void)device_name_from_getmac(text, lines.empty() ? std::string() : lines.front()); });

    InterfaceTable table;
    for (const std::string& line : lines) {
        InterfaceEntry entry;
        std::string_view rest = line;
        entry.name = std::string(fuzz::takeUntil(rest, ' '));
        while (!rest.empty()) entry.addresses.emplace_back(fuzz::takeUntil(rest, ' '));
        table.push_back(std::move(entry));
    }
    for (const char sep : {':', '-'}) {
        for (const InterfaceEntry& entry : table) (void)interface_mac(entry, sep);
        for (bool first : {false, true}) (void)interfaces_with_macs(table, macs, sep, first);
    }
    for (const char* os : {"linux", "windows"}) fuzz::expectErrors([&] { (void)mac_separator(os); });
    return 0;
}
