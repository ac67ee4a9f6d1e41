#include "agent/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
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

ProcessResult runProcess(const std::vector<std::string>& argv, Output output) {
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
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(sink, STDOUT_FILENO);
        ::dup2(sink, STDERR_FILENO);
        // The agent ignores SIGPIPE for its sockets; the child starts clean.
        ::signal(SIGPIPE, SIG_DFL);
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

    int wstatus = 0;
    bool exited = false;
    if (outPipe[0] >= 0) {
        bool open = true;
        while (open) {
            if (!exited) {
                pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
                exited = w == pid;
            }
            pollfd p{outPipe[0], POLLIN, 0};
            int ready = ::poll(&p, 1, exited ? kDrainAfterExitMs : 50);
            if (ready > 0) {
                readInto(outPipe[0], result.output, open);
            } else if (ready == 0 && exited) {
                break;
            }
        }
        ::close(outPipe[0]);
    }
    while (!exited) {
        pid_t w = ::waitpid(pid, &wstatus, 0);
        if (w == pid)
            exited = true;
        else if (w < 0 && errno != EINTR)
            break;
    }

    if (got == static_cast<ssize_t>(sizeof execErr)) {
        result.status = fail("fork/exec " + *path + ": " + std::strerror(execErr));
    } else if (!exited) {
        result.status = fail("wait: " + std::string(std::strerror(errno)));
    } else if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
        result.status = fail(describeWait(wstatus));
    }
    return result;
}

}  // namespace pavix::agent
