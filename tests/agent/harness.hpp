#pragma once

// Stand-ins for everything the agent talks to: a scripted control plane, the
// node-local endpoint on 127.0.0.1:9502, a fake OpenResty executable, and the
// agent binary run as a child process.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace agenttest {

namespace fs = std::filesystem;

using pavix::testsupport::readFile;
using pavix::testsupport::TempDir;
using pavix::testsupport::writeFile;

// Large files (the geolocation database) by size and hash, so that a
// difference reads as a line, not megabytes.
inline std::string digest(std::string content) {
    if (content.size() <= 4096) return content;
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

struct Recorded {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string body;
    std::chrono::steady_clock::time_point at;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<absent>") : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // for redirects

    Reply(int s = 200, std::string b = "", std::string loc = "")
        : status(s), body(std::move(b)), location(std::move(loc)) {}
};

// An HTTP server on a loopback port that records every request and answers
// through a handler the test sets.
class ScriptedServer {
public:
    using Handler = std::function<Reply(const Recorded&)>;

    // port 0: any free port.
    explicit ScriptedServer(int port = 0) {
        auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            Recorded r{req.method, req.path, {}, req.body, std::chrono::steady_clock::now()};
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            Handler h;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(r);
                h = handler_;
            }
            Reply reply = h ? h(r) : Reply{404, ""};
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
            if (!reply.location.empty()) res.set_header("Location", reply.location);
        };
        server_.Get(".*", serve);
        server_.Post(".*", serve);
        if (port == 0) {
            port_ = server_.bind_to_any_port("127.0.0.1");
        } else {
            port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would be lost and leave the
        // thread blocked in accept for ever.
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void handle(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }
    // Replies to one path; other paths get 404.
    void route(std::map<std::string, Handler> routes) {
        handle([routes = std::move(routes)](const Recorded& r) {
            auto it = routes.find(r.path);
            return it == routes.end() ? Reply{404, ""} : it->second(r);
        });
    }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<Recorded> requestsTo(const std::string& path) const {
        std::vector<Recorded> out;
        for (auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<Recorded> requests_;
};

// Answers every connection with the same raw bytes and closes it: for replies
// no well-behaved server library would send, such as a body cut short.
class RawReplyServer {
public:
    explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string request;
                char buf[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<size_t>(n));
                }
                (void)!::write(c, reply_.data(), reply_.size());
                ::close(c);
            }
        });
    }
    ~RawReplyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string reply_;
    int fd_ = -1;
    int port_ = -1;
    std::thread thread_;
};

inline ScriptedServer::Handler fixed(int status, std::string body = "") {
    return [status, body](const Recorded&) { return Reply{status, body}; };
}

// A stand-in for OpenResty: records each invocation's arguments, one line per
// call, and answers each step with the exit status and output it was given.
// The agent reloads by signalling the master itself (see fakeMaster).
struct FakeOpenresty {
    int testStatus = 0;
    int startStatus = 0;
    std::string startOutput = {};
    std::string testOutput = {};

    std::string install(const fs::path& dir) const {
        fs::path script = dir / "fake-openresty";
        fs::path log = dir / "fake-openresty.calls";
        std::string text = "#!/bin/sh\n"
                           "echo \"$*\" >> '" + log.string() + "'\n"
                           "echo \"$1 $(nice)\" >> '" + log.string() + ".nice'\n"
                           "case \"$1\" in\n"
                           "  -t) printf '%s' '" + testOutput + "' >&2; exit " + std::to_string(testStatus) + " ;;\n"
                           "  *) printf '%s' '" + startOutput + "' >&2; exit " + std::to_string(startStatus) + " ;;\n"
                           "esac\n";
        writeFile(script, text);
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return script.string();
    }

    // "<first argument> <niceness>" of each call.
    static std::vector<std::string> niceness(const fs::path& dir) {
        std::vector<std::string> out;
        std::ifstream in(dir / "fake-openresty.calls.nice");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    static std::vector<std::string> calls(const fs::path& dir) {
        std::vector<std::string> out;
        std::ifstream in(dir / "fake-openresty.calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// A process with the given title, as a server's master shows one; it ends
// with the test on every path. Given `hupLog`, it stands for a master of
// ours: it takes the reload signal and notes it there as a line "SIGHUP"
// (FakeOpenresty's record of calls, say); otherwise the signal ends it, as
// it ends most programs.
struct TitledProcess {
    pid_t pid = -1;
    explicit TitledProcess(const std::string& title, const fs::path& hupLog = {}) {
        std::string script;
        if (!hupLog.empty()) {
            script = hupLog.string() + ".master.sh";
            writeFile(script, "trap 'echo SIGHUP >> \"$1\"' HUP\nwhile :; do sleep 0.05; done\n");
        }
        pid = ::fork();
        if (pid == 0) {
            if (script.empty())
                ::execl("/bin/bash", "bash", "-c", ("exec -a '" + title + "' sleep 1000").c_str(),
                        static_cast<char*>(nullptr));
            else
                ::execl("/bin/bash", "bash", "-c", "exec -a \"$0\" bash \"$1\" \"$2\"", title.c_str(), script.c_str(),
                        hupLog.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto titled = [&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return cmdline.starts_with(title);
        };
        for (int i = 0; i < 250 && !titled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The trap is set once the shell has read its script.
        if (!script.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~TitledProcess() { end(); }
    TitledProcess(const TitledProcess&) = delete;
    TitledProcess& operator=(const TitledProcess&) = delete;
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A fake master of the work directory's server, named by its pid file; it
// notes each reload signal among FakeOpenresty's calls in `dir`.
inline std::unique_ptr<TitledProcess> fakeMaster(const std::string& work, const fs::path& dir) {
    fs::create_directories(work + "/run");
    auto master = std::make_unique<TitledProcess>("nginx: master process /usr/sbin/nginx -c " + work + "/conf/nginx.conf",
                                                  dir / "fake-openresty.calls");
    writeFile(work + "/run/openresty.pid", std::to_string(master->pid) + "\n");
    return master;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The agent executable run as a child; its standard error goes to a file the
// test can watch.
class AgentProcess {
public:
    AgentProcess(const std::vector<std::string>& args, const fs::path& logFile,
                 const std::vector<std::string>& env = {})
        : log_(logFile) {
        std::string outFile = logFile.string() + ".stdout";
        pid_ = ::fork();
        if (pid_ == 0) {
            FILE* f = std::fopen(logFile.c_str(), "w");
            if (f) ::dup2(fileno(f), STDERR_FILENO);
            FILE* o = std::fopen(outFile.c_str(), "w");
            if (o) ::dup2(fileno(o), STDOUT_FILENO);
            for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
            std::vector<char*> argv;
            std::string bin = PAVIX_AGENT_BIN;
            argv.push_back(bin.data());
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(126);
        }
    }
    ~AgentProcess() { stop(); }

    std::string log() const { return readFile(log_); }
    std::string out() const { return readFile(log_.string() + ".stdout"); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // Exit status, or -1 when it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        int status = 0;
        bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!done) {
            stop();
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

// Lines of a log holding `text`.
inline size_t countLines(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + text.size())) ++n;
    return n;
}

}  // namespace agenttest
