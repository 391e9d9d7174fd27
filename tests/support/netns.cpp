/*
 * Uses the ip tool and setns to give tests throw-away network namespaces. run_checked turns a
 * non-zero exit into an exception that carries the command and its output. NetnsScope moves only
 * the calling thread into a namespace and moves it back on destruction. VethPair builds two
 * namespaces joined by a veth pair and deletes them on destruction, or at once if set-up fails.
 */
#include "support/netns.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "infrastructure/subprocess.hpp"

namespace selka::testing {

bool is_root() { return ::geteuid() == 0; }

// The arguments are joined with a space after each one, for the message only; the program's output
// follows on a new line.
std::string run_checked(const std::vector<std::string>& argv) {
    auto r = infrastructure::run_capture(argv);
    if (r.returncode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("command failed (" + std::to_string(r.returncode) + "): " + cmd + "\n" + r.output);
    }
    return r.output;
}

NetnsScope::NetnsScope(const std::string& netns) {
    // The thread's own namespace is opened first so the destructor can return to it. The
    // thread-self path is used because setns acts only on the calling thread.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) throw std::system_error(errno, std::system_category(), "open own netns");
    const std::string path = "/var/run/netns/" + netns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ::close(previous_);
        throw std::system_error(errno, std::system_category(), "open " + path);
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    const int err = errno;
    ::close(fd);
    // previous_ is closed before each throw, because no destructor runs when a constructor throws.
    if (rc != 0) {
        ::close(previous_);
        throw std::system_error(err, std::system_category(), "setns " + netns);
    }
}

// Errors are ignored here, since a destructor must not throw.
NetnsScope::~NetnsScope() {
    ::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
}

namespace {
// Process id plus a per-process counter: pid 4321 gives 4321x0, then 4321x1. Names therefore stay
// distinct across threads and across test programs running in parallel.
std::string uniqueTag() {
    static std::atomic<int> counter{0};
    return std::to_string(::getpid()) + "x" + std::to_string(counter++);
}
}  // namespace

VethPair::VethPair(std::string if_a_) {
    const std::string tag = uniqueTag();
    ns_a = "selka" + tag + "a";
    ns_b = "selka" + tag + "b";
    // An empty argument gives sa<tag>; the peer end is always sb<tag>.
    if_a = if_a_.empty() ? "sa" + tag : std::move(if_a_);
    if_b = "sb" + tag;
    run_checked({"ip", "netns", "add", ns_a});
    try {
        run_checked({"ip", "netns", "add", ns_b});
        // The pair is created as vtmp<tag>, and both ends are placed in their namespaces by the
        // same command, so neither end stays in the caller's namespace.
        run_checked({"ip", "link", "add", "vtmp" + tag, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b});
        // Renamed inside the namespace, so a name with unusual characters only
        // has to pass the kernel's own rules.
        run_checked({"ip", "-n", ns_a, "link", "set", "vtmp" + tag, "name", if_a});
        for (const auto& [ns, ifname] : {std::pair{ns_a, if_a}, std::pair{ns_b, if_b}}) {
            run_checked({"ip", "-n", ns, "link", "set", "lo", "up"});
            run_checked({"ip", "-n", ns, "link", "set", ifname, "up"});
        }
    } catch (...) {
        // Deleting both namespaces undoes any partial set-up. The results are ignored because ns_b
        // may not exist yet; then the original error is rethrown.
        infrastructure::run_capture({"ip", "netns", "del", ns_a});
        infrastructure::run_capture({"ip", "netns", "del", ns_b});
        throw;
    }
}

VethPair::~VethPair() {
    try {
        // Deleting a namespace removes its end of the pair, and with it the other end.
        infrastructure::run_capture({"ip", "netns", "del", ns_a});
        infrastructure::run_capture({"ip", "netns", "del", ns_b});
    } catch (...) {
    }
}

void VethPair::add_address(const std::string& netns, const std::string& ifname, const std::string& cidr) const {
    run_checked({"ip", "-n", netns, "addr", "add", cidr, "dev", ifname});
}

std::string VethPair::mac_of(const std::string& netns, const std::string& ifname) const {
    const std::string out = run_checked({"ip", "-n", netns, "-o", "link", "show", "dev", ifname});
    const auto pos = out.find("link/ether ");
    if (pos == std::string::npos) throw std::runtime_error("no MAC in: " + out);
    // Skips the 11 characters of "link/ether " and takes the next 17, the length of a
    // colon-separated MAC such as aa:bb:cc:dd:ee:ff.
    return out.substr(pos + 11, 17);
}

}  // namespace selka::testing
