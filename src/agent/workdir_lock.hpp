#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pavix::agent {

inline constexpr std::string_view kAgentLockFile = "agent.lock";

// The one agent of a work directory. Two would each take the other's
// half-placed set for an interrupted sync and put it back, leaving files
// of neither version. The lock is held on <workdir>/agent.lock until the
// process ends, and the file names the holder's pid for operators; the
// kernel drops the lock with the process, so a killed agent leaves none
// behind.
class WorkdirLock {
public:
    // Fails with a sentence naming the holder's pid when another process
    // holds it; nothing in the work directory is changed then.
    static Result<WorkdirLock> acquire(std::string_view workdir);

    WorkdirLock(WorkdirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WorkdirLock& operator=(WorkdirLock&&) = delete;
    ~WorkdirLock();

private:
    explicit WorkdirLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace pavix::agent
