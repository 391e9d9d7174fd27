/*
 * Starts child programs with posix_spawnp and talks to them through close-on-exec pipes.
 * run_capture only collects standard output, while run_input also feeds a byte string into
 * standard input and collects standard error. Each pipe end lives in an Fd, and the parent closes
 * its copies of the child's ends right after the spawn, so end-of-file arrives once the child
 * exits. Both functions read until their pipes close, then reap the child with waitpid (retrying
 * on EINTR), turning a death by signal into a negative returncode.
 */
#include "support/subprocess.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "support/errors.hpp"

// Passed to each spawn so the child inherits the caller's environment.
extern char** environ;

namespace selka::support {

namespace {
// Owns one descriptor; reset closes it at most once and leaves -1, so the destructor after a
// manual reset does nothing.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Ties the spawn file-action list's destroy to scope exit, including exits by exception.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
}  // namespace

CompletedProcess run_capture(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ValueError("run_capture needs a program name");
    int fds[2];
    // Close-on-exec on both ends: children spawned by other threads must not keep the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    Fd rd{fds[0]}, wr{fds[1]};

    FileActions actions;
    // dup2 in the child leaves the new descriptor without close-on-exec, so standard output
    // survives the exec while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions.fa, wr.fd, STDOUT_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawnp takes non-const pointers; they point into argv's strings, which outlive the
    // call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions.fa, nullptr, args.data(), environ);
    // Closed whether or not the spawn worked: while the parent holds a write end, read would never
    // see end-of-file.
    wr.reset();
    // ENOENT from the path search becomes the host-style FileNotFoundError text.
    if (rc == ENOENT) throw FileNotFoundError(fmt::format("[Errno 2] No such file or directory: '{}'", argv[0]));
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);

    CompletedProcess result;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(rd.fd, buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // A child killed by signal 9 reports -9; any other status leaves returncode at 0.
    if (WIFEXITED(status)) result.returncode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.returncode = -WTERMSIG(status);
    return result;
}

FedProcess run_input(const std::vector<std::string>& argv, std::string_view input, bool capture_output) {
    if (argv.empty()) throw ValueError("run_input needs a program name");
    auto makePipe = [](Fd& rd, Fd& wr) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        rd.fd = fds[0];
        wr.fd = fds[1];
    };
    // When output is not captured, outRd and outWr stay at -1, so the loop never polls them and
    // resetting them does nothing.
    Fd inRd, inWr, outRd, outWr, errRd, errWr;
    makePipe(inRd, inWr);
    makePipe(errRd, errWr);
    if (capture_output) makePipe(outRd, outWr);

    FileActions actions;
    posix_spawn_file_actions_adddup2(&actions.fa, inRd.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.fa, errWr.fd, STDERR_FILENO);
    if (capture_output) posix_spawn_file_actions_adddup2(&actions.fa, outWr.fd, STDOUT_FILENO);

    // Writing to a child that has gone must give EPIPE, not kill this
    // process: SIGPIPE is blocked on this thread while feeding and any
    // pending one is taken before the mask is restored. The child starts
    // with the caller's own mask.
    sigset_t pipeSet, oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    // Its destructor runs on every exit from this function, exceptions included.
    struct RestoreMask {
        sigset_t pipeSet, oldMask;
        ~RestoreMask() {
            sigset_t pending;
            sigpending(&pending);
            // A pending SIGPIPE is consumed with a zero-timeout sigtimedwait only when the
            // caller's own mask did not block it, so restoring the mask cannot deliver it.
            if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&oldMask, SIGPIPE) != 1) {
                const timespec zero{0, 0};
                sigtimedwait(&pipeSet, nullptr, &zero);
            }
            pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        }
    } restore{pipeSet, oldMask};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &oldMask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions.fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // The parent drops the child's pipe ends so that the read ends report end-of-file once the
    // child exits.
    inRd.reset();
    errWr.reset();
    outWr.reset();
    if (rc == ENOENT) throw FileNotFoundError(fmt::format("[Errno 2] No such file or directory: '{}'", argv[0]));
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);

    FedProcess result;
    std::size_t written = 0;
    // Empty input closes stdin at once; otherwise the write end becomes non-blocking so a full
    // pipe cannot stall the loop while the child's output waits to be drained.
    if (input.empty()) inWr.reset();
    else ::fcntl(inWr.fd, F_SETFL, ::fcntl(inWr.fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    // Runs until stdin has been closed and each captured pipe has reached end-of-file or an error.
    while (inWr.fd >= 0 || errRd.fd >= 0 || outRd.fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (inWr.fd >= 0) fds[n++] = {inWr.fd, POLLOUT, 0};
        if (errRd.fd >= 0) fds[n++] = {errRd.fd, POLLIN, 0};
        if (outRd.fd >= 0) fds[n++] = {outRd.fd, POLLIN, 0};
        // A timeout of -1 waits without limit.
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            // Any event on the input end, POLLERR or POLLHUP included, leads to a write attempt.
            if (fds[i].fd == inWr.fd) {
                const ssize_t w = ::write(inWr.fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A real error such as EPIPE closes stdin and drops the unwritten rest, as does
                // finishing the input.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWr.reset();
                continue;
            }
            Fd& from = fds[i].fd == errRd.fd ? errRd : outRd;
            std::string& into = fds[i].fd == errRd.fd ? result.error : result.output;
            const ssize_t r = ::read(from.fd, buf, sizeof buf);
            if (r > 0) into.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR) from.reset();
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (WIFEXITED(status)) result.returncode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.returncode = -WTERMSIG(status);
    return result;
}

}  // namespace selka::support
