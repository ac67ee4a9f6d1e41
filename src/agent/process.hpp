#pragma once

// Runs a child process without a shell and waits for it.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace pavix::agent {

enum class Output { Discard, Capture };

struct ProcessResult {
    // Success when the child ran and exited with status 0; otherwise why not:
    // "exit status 1", "signal: killed", or why it could not be started.
    Status status;
    // Standard output and standard error together, in the order written
    // (empty when discarded).
    std::string output;
};

// argv[0] is a path, or a bare name looked up in PATH.
ProcessResult runProcess(const std::vector<std::string>& argv, Output output);

}  // namespace pavix::agent
