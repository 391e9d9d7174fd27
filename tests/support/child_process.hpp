#pragma once
// A helper program that a test runs beside itself and talks to line by line
// (a peer service written in Python, for example). Started from an argument
// vector, never through a shell; ended by its own process id when the object
// goes.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace selka::testing {

class ChildProcess {
public:
    /// Starts `argv[0]` (searched on PATH) with pipes on its standard input
    /// and output; standard error stays the test's.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Closes its input, gives it a moment to leave, then kills it.
    ~ChildProcess();

    /// Writes one line (a newline is added).
    void writeLine(const std::string& line);
    /// The next line of its output, without the newline; std::runtime_error
    /// when none comes within `timeout` or the output ends.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace selka::testing
