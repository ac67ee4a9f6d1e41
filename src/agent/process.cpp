#include "agent/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pavix::agent {

namespace {

// How long a captured pipe is still drained after the child exited. A server
// that daemonizes may leave a descendant holding the pipe open; waiting for its
// end of file would block the agent for ever.
constexpr int kDrainAfterExitMs = 200;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolves a bare name through PATH; a name with a slash is used as given.
// Only absolute directories count: an empty or relative entry (or no PATH at
// all) would run whatever file of that name the current directory holds.
Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string dir(path.substr(start, end - start));
        start = end + 1;
        if (!dir.starts_with('/')) continue;
        std::string candidate = dir + "/" + name;
        if (!name.empty() && isExecutableFile(candidate)) return candidate;
    }
    return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

std::string describeWait(int wstatus) {
    if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
    if (WIFSIGNALED(wstatus)) {
        std::string desc = strsignal(WTERMSIG(wstatus));
        for (auto& c : desc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "signal: " + desc;
    }
    return "wait status " + std::to_string(wstatus);
}

void readInto(int fd, std::string& out, bool& open) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

}  // namespace

std::string describeLimit(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string out = std::to_string(ms / 1000);
    if (ms % 1000) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "s";
}

ProcessResult runProcess(const std::vector<std::string>& argv, Output output, std::chrono::milliseconds limit,
                         int niceness) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    ProcessResult result;
    if (argv.empty()) {
        result.status = fail("exec: no command");
        return result;
    }
    auto path = lookPath(argv[0]);
    if (!path) {
        result.status = fail(path.error());
        return result;
    }

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int execPipe[2] = {-1, -1};  // carries errno when exec fails
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0 || ::pipe2(execPipe, O_CLOEXEC) != 0 ||
        (output == Output::Capture && ::pipe2(outPipe, O_CLOEXEC) != 0)) {
        int err = errno;
        for (int fd : {devnull, execPipe[0], execPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0) ::close(fd);
        result.status = fail("fork/exec " + *path + ": " + std::strerror(err));
        return result;
    }
    int sink = output == Output::Capture ? outPipe[1] : devnull;

    pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so a time-out ends whatever it started too.
        ::setpgid(0, 0);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(sink, STDOUT_FILENO);
        ::dup2(sink, STDERR_FILENO);
        // The agent ignores SIGPIPE for its sockets and takes its stop
        // signals from a descriptor; the child starts clean.
        ::signal(SIGPIPE, SIG_DFL);
        // Relative to the agent, so a child never runs above it.
        if (niceness > 0) (void)!::nice(niceness);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // No descriptor of the agent (control-plane connections) may live on
        // in a server that outlives this call.
        for (int fd : {devnull, outPipe[0], outPipe[1]})
            if (fd > STDERR_FILENO) ::close(fd);
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        ::execv(path->c_str(), args.data());
        int err = errno;
        (void)!::write(execPipe[1], &err, sizeof err);
        ::_exit(127);
    }
    int forkErr = errno;
    ::close(execPipe[1]);
    ::close(devnull);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (pid < 0) {
        ::close(execPipe[0]);
        if (outPipe[0] >= 0) ::close(outPipe[0]);
        result.status = fail("fork/exec " + *path + ": " + std::strerror(forkErr));
        return result;
    }

    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(execPipe[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);

    // The parent sets the group too: a kill right after fork must not miss it.
    ::setpgid(pid, pid);

    auto remainingMs = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left < 0 ? 0 : left;
    };
    // Its exit wakes the wait below at once; without pidfds, a short poll.
    int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int wstatus = 0;
    bool exited = false;
    bool timedOut = false;
    bool open = outPipe[0] >= 0;
    while (!exited) {
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (w < 0 && errno != EINTR) break;
        long long left = remainingMs();
        if (left == 0) {
            timedOut = true;
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            exited = true;
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (exitFd >= 0) fds[n++] = {exitFd, POLLIN, 0};
        if (open) fds[n++] = {outPipe[0], POLLIN, 0};
        int wait = static_cast<int>(exitFd >= 0 ? std::min<long long>(left, 1000) : std::min<long long>(left, 50));
        if (::poll(fds, n, wait) > 0 && open && (fds[n - 1].revents & (POLLIN | POLLHUP)))
            readInto(outPipe[0], result.output, open);
    }
    if (exitFd >= 0) ::close(exitFd);
    if (outPipe[0] >= 0) {
        // What is still buffered, but no longer than a short while: a server
        // that daemonizes may leave a descendant holding the pipe open.
        while (open) {
            pollfd p{outPipe[0], POLLIN, 0};
            if (::poll(&p, 1, kDrainAfterExitMs) <= 0) break;
            readInto(outPipe[0], result.output, open);
        }
        ::close(outPipe[0]);
    }

    if (got == static_cast<ssize_t>(sizeof execErr)) {
        result.status = fail("fork/exec " + *path + ": " + std::strerror(execErr));
    } else if (timedOut) {
        result.status = fail("no exit within " + describeLimit(limit) + "; killed");
    } else if (!exited) {
        result.status = fail("wait: " + std::string(std::strerror(errno)));
    } else if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
        result.status = fail(describeWait(wstatus));
    }
    return result;
}

}  // namespace pavix::agent
