#pragma once

// What /proc tells of another process.

#include <optional>
#include <string>

namespace pavix::agent {

struct ProcessStatus {
    char state = 0;  // 'Z' for a zombie
    int parent = 0;
};

// Nothing once the process has gone.
std::optional<ProcessStatus> processStatus(int pid);

// The command line, arguments separated by NUL bytes; a server's title is
// the first of them. Empty once the process has gone.
std::string processTitle(int pid);

}  // namespace pavix::agent
