#pragma once
// Runs external programs from an argument vector (posix_spawnp), never through
// a shell, so that no argument is ever parsed as a command line.
#include <string>
#include <vector>

namespace selka::infrastructure {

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

}  // namespace selka::infrastructure
