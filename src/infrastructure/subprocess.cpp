/*
 * Starts a program through posix_spawnp with the write end of a close-on-exec pipe copied onto its
 * standard output. It reads that pipe until end-of-file, then reaps the child and turns its wait
 * status into a return code. Fd and FileActions are scope guards, so each throw after they are
 * built still closes the pipe ends and destroys the spawn actions.
 */
#include "infrastructure/subprocess.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "infrastructure/errors.hpp"

extern char** environ;

namespace selka::infrastructure {

namespace {
// Owns one descriptor and closes it when destroyed; reset() lets the parent drop an end early, and
// the later destructor call then does nothing because fd is -1.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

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
    // The copy made at descriptor 1 in the child does not carry close-on-exec, so the child keeps
    // its standard output while both original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions.fa, wr.fd, STDOUT_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions.fa, nullptr, args.data(), environ);
    // The parent drops its write end before reading; while it held one, read would never see
    // end-of-file.
    wr.reset();
    if (rc == ENOENT) throw FileNotFoundError(fmt::format("[Errno 2] No such file or directory: '{}'", argv[0]));
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);

    CompletedProcess result;
    char buf[4096];
    for (;;) {
        // Reads until end-of-file, which comes once every holder of the child's standard output
        // has closed it; an EINTR read is retried.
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
    // Retried on EINTR so that a signal does not leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // A child killed by signal 9 gives returncode -9.
    if (WIFEXITED(status)) result.returncode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.returncode = -WTERMSIG(status);
    return result;
}

}  // namespace selka::infrastructure
