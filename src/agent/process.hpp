#pragma once

// Runs a child process without a shell and waits for it, at most for a
// given time.

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pavix::agent {

enum class Output { Discard, Capture };

struct ProcessResult {
    // Success when the child ran and exited with status 0; otherwise why not:
    // "exit status 1", "signal: killed", "no exit within 60s; killed", or why
    // it could not be started.
    Status status;
    // Standard output and standard error together, in the order written
    // (empty when discarded).
    std::string output;
};

// argv[0] is a path, or a bare name looked up in PATH. The child runs in a
// process group of its own; when it has not exited within `limit`, the whole
// group is killed (a server that daemonized has left it by then). A
// `niceness` above 0 runs the child that much lower in priority than the
// agent.
ProcessResult runProcess(const std::vector<std::string>& argv, Output output, std::chrono::milliseconds limit,
                         int niceness = 0);

// "60s", "1.5s": a limit as the messages show it.
std::string describeLimit(std::chrono::milliseconds limit);

}  // namespace pavix::agent
