/*
 * Runs a helper program with its standard input and output on pipes and exchanges
 * newline-terminated lines with it. The constructor spawns the program and keeps only the parent's
 * ends of the pipes. writeLine pushes whole lines into its input, and readLine hands back complete
 * lines from its output, keeping any partial text in buffer_ between calls. The destructor closes
 * the input first, waits briefly for the program to exit, and kills it only if it has not.
 */
#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace selka::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int toChild[2], fromChild[2];
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on fds 0 and
    // 1. Without that flag the child would also hold the write end of its own input and never see
    // end of file.
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::system_error(errno, std::system_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns its error number instead of setting errno, which is why rc feeds the
    // system_error below. The args pointers point into argv's strings, which outlive the call.
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    // A constructor that throws gets no destructor call, so the parent's ends are closed here by
    // hand.
    if (rc != 0) {
        ::close(in_);
        ::close(out_);
        throw std::system_error(rc, std::system_category(), "posix_spawnp " + argv.front());
    }
}

ChildProcess::~ChildProcess() {
    ::close(in_);
    // Fifty checks 20 ms apart give the child about one second to exit after its input closes.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            ::close(out_);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
}

void ChildProcess::writeLine(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also throws, so the loop cannot spin. Short writes just advance done.
        if (n <= 0) throw std::system_error(errno, std::system_category(), "write to child");
        done += static_cast<std::size_t>(n);
    }
}

// Example: with buffer_ holding "ab\ncd", the call returns "ab" and keeps "cd" for the next call.
std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // The remaining time is recomputed on each pass, so several partial reads together still
        // stay within timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no line from the child process in time");
        pollfd p{out_, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
        // A poll timeout or an interrupted poll loops back, and the deadline check then throws.
        if (rc <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        // A read of zero means every write end of the output pipe is closed.
        if (n == 0) throw std::runtime_error("the child process closed its output");
        if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace selka::testing
