// Host interface queries and interface discovery.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/errors.hpp"

#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "support/subprocess.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::support::run_input;
using selka::testing::NetnsScope;
using selka::testing::VethPair;

namespace {


// Letter case of the hex digits does not matter, and ':' and '-' both split the groups into the
// same six bytes.
TEST(Mac2Byte, ConvertsSixGroupsWithEitherSeparator) {
    const MacBytes want = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(Mac2Byte("00:1a:2B:3c:4D:5e"), want);
    EXPECT_EQ(Mac2Byte("00-1A-2B-3C-4D-5E"), want);
}

TEST(Mac2Byte, RefusesEverythingButSixBytes) {
    // Mac2Byte's own format message, used to tell its refusals apart from the errors the hex
    // conversion raises.
    const std::string format = "无法识别的MAC地址格式";
    struct Case {
        const char* mac;
        bool formatError;  // else the hexadecimal conversion's own error
    } cases[] = {
        {"001a2b3c4d5e", true},          // no separator
        {"aa:bb", true},                 // 2 bytes: never padded
        {"0:1:2:3:4:5", true},           // digits join to 3 bytes
        {"00:1a:2b:3c:4d:5e:6f", true},  // 7 bytes: never cut
        {"", true},
        {"0:1:2:3:4", false},            // odd number of digits
        {"aa:bb-cc:dd:ee:ff:00", false}, // split at ':' only, '-' stays a bad digit
        {"zz:bb:cc:dd:ee:ff", false},
    };
    // Mac2Byte joins the digits of all groups before converting them. So "0:1:2:3:4:5" gives the
    // six digits "012345", converts to three bytes and fails the six-byte check. "0:1:2:3:4" gives
    // five digits, so the conversion fails first and raises its own ValueError.
    for (const auto& c : cases) {
        // errorOf runs the call and returns the text of the ValueError it raised.
        const auto msg = selka::testing::errorOf<ValueError>([&] { Mac2Byte(c.mac); });
        if (c.formatError) EXPECT_EQ(msg, format) << c.mac;
        else {
            // A conversion error must carry its own text: neither the format message nor the
            // fixture's marker.
            EXPECT_NE(msg, format) << c.mac;
            EXPECT_FALSE(selka::testing::isMarker(msg)) << c.mac;
        }
    }
}

// An empty optional and an unknown name both give nullopt instead of raising.
TEST(QueryMAC, AbsentInterfaceGivesNone) {
    EXPECT_EQ(QueryMAC(std::nullopt), std::nullopt);
    EXPECT_EQ(QueryMAC("no-such-interface"), std::nullopt);
}

// Each interface's address is checked against the kernel's own text in sysfs.
TEST(QueryMAC, MatchesTheKernelsAddressOfEveryInterface) {
    int checked = 0;
    for (const auto& name : search_linux_devices()) {
        std::ifstream in("/sys/class/net/" + name + "/address");
        std::string sysfs;
        // Seventeen characters is six two-digit groups plus five separators. Interfaces whose
        // address file is missing or has another length are skipped.
        if (!(in >> sysfs) || sysfs.size() != 17) continue;
        EXPECT_EQ(QueryMAC(name), sysfs) << name;
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no interface with a MAC address (lo should have one)";
    // The loopback address is all zeros, so QueryMAC must return it rather than treat it as no
    // address.
    EXPECT_EQ(QueryMAC("lo"), "00:00:00:00:00:00");
}

TEST(Discovery, LinuxListsEveryInterfaceInTableOrder) {
    std::vector<std::string> fromTable;
    for (const auto& e : interface_table()) fromTable.push_back(e.name);
    // The discovered names must equal interface_table's names in that table's order, with nothing
    // dropped or sorted.
    EXPECT_EQ(search_linux_devices(), fromTable);
    std::ostringstream out;
    EXPECT_EQ(search_all_devices(out), fromTable);
    EXPECT_EQ(out.str(), "") << "the Linux listing prints nothing";
}

// An interface name full of shell characters, beginning with "lo": it must
// reach ethtool as one argument and must not be mistaken for "lo".
TEST(Discovery, LinkedInterfacesInANamespace) {
    SELKA_REQUIRE_ROOT();
    // The odd name starts with "lo", so a prefix test for loopback would wrongly match it. Its
    // '$(', ')' and ';' would split or run commands if the name passed through a shell.
    const std::string odd = "lo$(id);x";
    VethPair pair(odd);
    {
        NetnsScope in(pair.ns_a);
        // Inside this namespace only lo and the odd interface exist, so the full list is exactly
        // these two.
        EXPECT_EQ(search_linux_devices(), (std::vector<std::string>{"lo", odd}));
        EXPECT_EQ(QueryMAC(odd), pair.mac_of(pair.ns_a, odd));
        // lo is left out of the available devices even though the odd name begins with the same
        // letters.
        EXPECT_EQ(get_all_available_devices_linux(), std::vector<std::string>{odd});
        EXPECT_EQ(get_all_available_devices(), std::vector<std::string>{odd});
        EXPECT_EQ(get_available_device(), odd);
    }
    // Taking the peer end down in the other namespace removes the carrier from the odd interface.
    selka::testing::run_checked({"ip", "-n", pair.ns_b, "link", "set", pair.if_b, "down"});
    {
        NetnsScope in(pair.ns_a);
        EXPECT_EQ(get_available_device_linux(), std::nullopt) << "no carrier once the peer is down";
        EXPECT_TRUE(get_all_available_devices_linux().empty());
    }
}

// The namespace fixture reads an interface's address in that namespace alone:
// a half-made namespace of another run (a name under /run/netns that is no
// namespace yet) neither disturbs it nor makes it print complaints.
TEST(VethPairFixture, MacOfLooksAtItsOwnNamespaceOnly) {
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    struct HalfMade {
        std::string path;
        // The empty file stands under /run/netns like a namespace name. The destructor removes it
        // even when an assertion fails.
        explicit HalfMade(std::string p) : path(std::move(p)) { std::ofstream{path}; }
        ~HalfMade() { std::remove(path.c_str()); }
    } half("/run/netns/" + pair.ns_a + "half");
    // What the fixture writes on the error stream meanwhile.
    std::FILE* caught = std::tmpfile();
    ASSERT_NE(caught, nullptr);
    // Flushing before the redirect keeps earlier buffered output out of the captured file.
    std::fflush(stderr);
    // The original stderr descriptor is kept so that it can be restored after the calls.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(caught), STDERR_FILENO);
    std::string macs[2];
    std::string failure;
    // Exceptions are caught so that stderr is restored before any assertion reports.
    try {
        macs[0] = pair.mac_of(pair.ns_a, pair.if_a);
        macs[1] = pair.mac_of(pair.ns_b, pair.if_b);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A second flush pushes anything the fixture buffered into the file before the descriptor is
    // swapped back.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string printed;
    std::rewind(caught);
    // The file is rewound and read whole, because anything printed must show as text here.
    for (int c; (c = std::fgetc(caught)) != EOF;) printed.push_back(static_cast<char>(c));
    std::fclose(caught);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(printed, "");
    // Each end pairs its namespace with its interface name, so the loop reads each address only
    // inside its own namespace.
    const std::pair<const std::string*, const std::string*> ends[] = {{&pair.ns_a, &pair.if_a}, {&pair.ns_b, &pair.if_b}};
    for (int i = 0; i < 2; ++i) {
        const auto& [ns, ifname] = ends[i];
        std::string sysfs = selka::testing::run_checked({"ip", "netns", "exec", *ns, "cat", "/sys/class/net/" + *ifname + "/address"});
        while (!sysfs.empty() && sysfs.back() == '\n') sysfs.pop_back();
        EXPECT_EQ(macs[i], sysfs) << *ns;
    }
}

TEST(Discovery, WindowsBackEndsFindNothingWithoutGetmac) {
    std::ostringstream out;
    EXPECT_TRUE(search_windows_devices(out).empty());
    // Without getmac the search finds no devices, but it still prints the empty list.
    EXPECT_EQ(out.str(), "[]\n");
    EXPECT_EQ(get_available_device_win32(), std::nullopt);
    EXPECT_TRUE(get_all_available_devices_win32().empty());
    // A search path of system folders only: an unreadable folder on PATH would
    // make the lookup fail with a permission error instead.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // With getmac absent from these folders, the name lookup raises FileNotFoundError.
    EXPECT_THROW(get_device_name("00-1A-2B-3C-4D-5E"), FileNotFoundError);
    ::setenv("PATH", saved.c_str(), 1);
}

// The sample getmac output uses CRLF line ends. 00-1A-2B-3C-4D-5E appears twice, and the 5F line
// has no transport name.
constexpr const char* kGetmac =
    "\r\n"
    "Physical Address    Transport Name\r\n"
    "=================== ==========================================================\r\n"
    "00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{11111111-2222-3333-4444-555555555555}\r\n"
    "00-1A-2B-3C-4D-5F   Media disconnected\r\n"
    "0A-0B-0C-0D-0E-0F   \\Device\\Tcpip_{AAAAAAAA-BBBB}\r\n"
    "00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{second}\r\n";

TEST(GetmacOutput, DeviceNames) {
    using namespace netif_detail;
    // Only the first matching line counts, and "Tcpip" in its transport name becomes "NPF".
    EXPECT_EQ(device_name_from_getmac(kGetmac, "00-1A-2B-3C-4D-5E"),
              "\\Device\\NPF_{11111111-2222-3333-4444-555555555555}")
        << "first matching line, Tcpip replaced";
    // A line without a transport name yields its last word as it stands.
    EXPECT_EQ(device_name_from_getmac(kGetmac, "00-1A-2B-3C-4D-5F"), "disconnected") << "last word kept as is";
    EXPECT_EQ(device_name_from_getmac(kGetmac, "00-1a-2b-3c-4d-5e"), std::nullopt) << "case-sensitive";
    EXPECT_EQ(device_name_from_getmac(kGetmac, "00:1A:2B:3C:4D:5E"), std::nullopt);
    // The disconnected line gives neither a device nor a MAC, while the duplicate MAC is kept in
    // both lists.
    EXPECT_EQ(devices_from_getmac(kGetmac),
              (std::vector<std::string>{"\\Device\\NPF_{11111111-2222-3333-4444-555555555555}",
                                        "\\Device\\NPF_{AAAAAAAA-BBBB}", "\\Device\\NPF_{second}"}));
    EXPECT_EQ(macs_from_getmac(kGetmac),
              (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "0A-0B-0C-0D-0E-0F", "00-1A-2B-3C-4D-5E"}));
}

TEST(GetmacOutput, AvailableInterfacesMatchTheFirstMacOfEachInterface) {
    using namespace netif_detail;
    const InterfaceTable table = {
        {"以太网 1", {"0a-0b-0c-0d-0e-0f", "10.0.0.1"}},       // other case: not available
        {"WLAN", {"192.168.1.2", "00-1A-2B-3C-4D-5E"}},        // MAC after an IPv4 address
        {"以太网 2", {"11-11-11-11-11-11", "0A-0B-0C-0D-0E-0F"}},  // only the first MAC counts
        {"Tunnel", {"10.1.1.1"}},
        {"以太网 3", {"0A-0B-0C-0D-0E-0F"}},
    };
    const auto macs = macs_from_getmac(kGetmac);
    // Only the first MAC of each interface is compared, case-sensitively. WLAN and 以太网 3 match,
    // 以太网 2's first MAC is absent, and 以太网 1's lowercase MAC differs. Setting the last argument
    // leaves WLAN alone.
    EXPECT_EQ(interfaces_with_macs(table, macs, '-', false), (std::vector<std::string>{"WLAN", "以太网 3"}));
    EXPECT_EQ(interfaces_with_macs(table, macs, '-', true), std::vector<std::string>{"WLAN"});
    EXPECT_TRUE(interfaces_with_macs(table, {}, '-', false).empty());
    // An unknown platform string has no separator and raises SystemError.
    EXPECT_THROW(mac_separator("darwin2"), SystemError);
}

TEST(GetmacOutput, TextHandling) {
    using namespace netif_detail;
    // Each separator ends a line, whether it is one byte or a multi-byte UTF-8 sequence, and
    // "\r\n" counts as a single break.
    EXPECT_EQ(split_lines("a\r\nb\rc\nd\x1c" "e\xc2\x85" "f\xe2\x80\xa8g\vh"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    EXPECT_EQ(list_repr({}), "[]");
    // Items are quoted as in a Python list repr: backslashes are doubled, and an item holding only
    // single quotes takes double quotes. An item with both kinds takes single quotes with its
    // inner ' escaped.
    EXPECT_EQ(list_repr({"\\Device\\NPF_{X}", "it's", "a\"b'"}), "['\\\\Device\\\\NPF_{X}', \"it's\", 'a\"b\\'']");
    // "以太网" in GBK decodes to the same text in UTF-8.
    EXPECT_EQ(decode_getmac(std::string("\xd2\xd4\xcc\xab\xcd\xf8")), "以太网");
    EXPECT_EQ(decode_getmac("plain"), "plain");
    // Bytes that do not decode raise ValueError instead of being replaced.
    EXPECT_THROW(decode_getmac(std::string("\xff\xff")), ValueError);
}

#ifdef SELKA_SHOW_HOST
// The interface lister reports a configuration it cannot read and exits 1.
TEST(ShowHostProgram, ReportsAnUnreadableConfiguration) {
    selka::testing::TempDir dir;
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {{"not JSON", dir.write("bad.json", "{not json").string()},
                 {"missing", (dir / "absent.json").string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SELKA_CONFIG points the program at the case's file, and the host argument is never
        // reached.
        const auto r = run_input({"env", "SELKA_CONFIG=" + c.file, SELKA_SHOW_HOST, "any-host"}, "", true);
        EXPECT_EQ(r.returncode, 1);
        // rfind from position 0 checks that the error text starts with the program's prefix.
        EXPECT_EQ(r.error.rfind("show_host: ", 0), 0u) << r.error;
        // The message must name the offending file.
        EXPECT_NE(r.error.find(c.file), std::string::npos) << r.error;
    }
}
#endif

}  // namespace
