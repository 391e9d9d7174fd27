#pragma once
// Runs external programs from an argument vector (posix_spawnp), never through
// a shell, so that no argument is ever parsed as a command line.
#include <string>
#include <string_view>
#include <vector>

namespace selka::support {

/// Result of a finished child process.
struct CompletedProcess {
    /// Exit status; minus the signal number when a signal ended the child.
    int returncode = 0;
    /// Everything the child wrote to its standard output, as raw bytes.
    std::string output;
};

/// Runs `argv[0]` (searched on PATH) with `argv` as its arguments and captures
/// its standard output; standard input and standard error stay the caller's.
/// A program that cannot be found raises FileNotFoundError; other start
/// failures raise std::system_error. A non-zero exit status is not an error here.
CompletedProcess run_capture(const std::vector<std::string>& argv);

/// Result of a child fed through its standard input.
struct FedProcess {
    /// Exit status; minus the signal number when a signal ended the child.
    int returncode = 0;
    /// Its standard output, when captured.
    std::string output;
    /// Its standard error, always captured.
    std::string error;
};

/// Runs `argv[0]` (searched on PATH) with its standard input a pipe that
/// receives `input` and is then closed; standard error is captured, standard
/// output captured when `capture_output`, else left the caller's. A child that
/// stops reading early is not an error here (the rest of the input is dropped),
/// nor is a non-zero exit status. A program that cannot be found raises
/// FileNotFoundError; other start failures raise std::system_error.
FedProcess run_input(const std::vector<std::string>& argv, std::string_view input, bool capture_output = false);

}  // namespace selka::support
