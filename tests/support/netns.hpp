#pragma once
// Network namespaces for tests of frame links and interface discovery: a veth
// pair between two namespaces made for the test and removed in the destructor.
// Names carry the process id, so test programs can run in parallel.
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selka::testing {

/// True when the process may create network namespaces.
bool is_root();

/// Skips the current test unless it runs as root.
#define SELKA_REQUIRE_ROOT()                                                                   \
    do {                                                                                       \
        if (!::selka::testing::is_root())                                                      \
            GTEST_SKIP() << "needs root to create network namespaces and veth pairs (CI runs as root)"; \
    } while (0)

/// Runs a program from an argument vector (no shell); throws std::runtime_error
/// with its output when it exits non-zero.
std::string run_checked(const std::vector<std::string>& argv);

/// Moves the calling thread into a network namespace until destruction.
/// Sockets made meanwhile stay in that namespace.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& netns);
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    ~NetnsScope();

private:
    int previous_ = -1;
};

/// Two namespaces `ns_a`, `ns_b` joined by a veth pair `if_a` <-> `if_b`, both up
/// (and "lo" up in both).
class VethPair {
public:
    /// `if_a`: name of the interface in ns_a; empty gives a generated one.
    explicit VethPair(std::string if_a = "");
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;
    ~VethPair();

    /// Adds an IPv4 address with prefix ("10.9.0.1/24") to an interface of a namespace.
    void add_address(const std::string& netns, const std::string& ifname, const std::string& cidr) const;
    /// The MAC text of an interface in a namespace.
    std::string mac_of(const std::string& netns, const std::string& ifname) const;

    std::string ns_a, ns_b, if_a, if_b;
};

}  // namespace selka::testing
