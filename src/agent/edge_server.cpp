#include "agent/edge_server.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/orphans.hpp"
#include "agent/process.hpp"
#include "agent/procfs.hpp"
#include "agent/text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/workdir_layout.hpp"

namespace pavix::agent {

EdgeServer::EdgeServer(std::string executable, std::string workdir, ChildLimits limits)
    : executable_(std::move(executable)), workdir_(std::move(workdir)), limits_(limits) {}

std::string EdgeServer::confPath() const {
    return (std::filesystem::path(workdir_) / layout::kMainConf).string();
}

std::string EdgeServer::pidPath() const {
    return (std::filesystem::path(workdir_) / layout::kPidFile).string();
}

std::string EdgeServer::absoluteLogDir() const {
    std::error_code ec;
    const auto logs = std::filesystem::path(workdir_) / layout::kLogsDir;
    auto dir = std::filesystem::weakly_canonical(logs, ec);
    return (ec ? logs : dir).lexically_normal().string() + "/";
}

Status EdgeServer::test() {
    // The test reads the whole configuration, tens of seconds of a core on a
    // node of many sites, while the running server answers visitors: it
    // takes the processor only when they leave some.
    auto test = runProcess({executable_, "-t", "-c", confPath()}, Output::Capture, limits_.test, kTestNiceness);
    if (test.status) return {};
    // The server's message names the file, the line and the reason: on a
    // node of many sites, the site that broke the version.
    Error err = Error::wrap("openresty -t 配置校验失败: ", test.status.error());
    if (std::string said = oneLine(test.output, kServerOutputLimit); !said.empty()) err.message += ": " + said;
    return fail(std::move(err));
}

Status EdgeServer::reloadOrStart() {
    std::string conf = confPath();
    // No master of ours is named by the pid file (it is empty after a start
    // on a full disk, or names a master killed outright): a reload could
    // only fail, now and for every later version. Its leftover processes
    // make way for a server started anew.
    const bool haveMaster = master() != 0;
    if (!haveMaster) retireOrphans();
    // A master that is alive but too busy to answer takes the reload; a
    // second server would only fail on every port.
    if (haveMaster || edgeAlive()) {
        auto reload = signalReload();
        if (reload) {
            logLine("[agent] OpenResty 已优雅重载");
            return {};
        }
        // The master may have gone since it was looked up; its workers then
        // still answer, and only a new server takes the version.
        if (master() != 0 || !retireOrphans()) return fail(cat("reload 失败: ", reload.error().message));
    }
    auto start = runProcess({executable_, "-c", conf}, Output::Capture, limits_.start);
    if (!start.status)
        return fail(cat("启动失败: ", start.status.error().message, ": ", oneLine(start.output, kServerOutputLimit)));
    logLine("[agent] OpenResty 已启动");
    return {};
}

// What "-s reload" does once it has read the pid file, less its parse of
// the whole configuration.
Status EdgeServer::signalReload() {
    const int pid = master();
    if (pid == 0) {
        auto text = readWholeFile(pidPath());
        return fail(cat("no server master of this work directory named by ", pidPath(),
                        text ? cat(" (it holds \"", oneLine(std::string(trimSpace(*text))), "\")") : std::string()));
    }
    if (::kill(pid, SIGHUP) != 0) return fail(cat("kill(", pid, ", SIGHUP) failed (", std::strerror(errno), ")"));
    return {};
}

Status EdgeServer::reloadEdge() {
    if (auto st = test(); !st) return st;
    return reloadOrStart();
}

bool EdgeServer::retireOrphans() {
    // Processes of a server whose master was killed: workers answer, but no
    // reload reaches them and a new server cannot bind their ports. They are
    // asked to finish their requests and go.
    const std::vector<int> orphans = orphanedServerProcesses(absoluteLogDir());
    if (orphans.empty()) return false;
    std::string list;
    for (int pid : orphans) {
        list += cat(list.empty() ? "" : " ", pid);
        ::kill(pid, SIGQUIT);
    }
    logLine(cat("[agent] OpenResty 主进程已不在，遗留进程 ", list, " 已令其退出"));
    // They close their listening sockets at once on that signal and end
    // once their open requests are done; found again while still ending,
    // they would be reported twice.
    auto gone = [](int pid) {
        auto status = processStatus(pid);
        return !status || status->state == 'Z';
    };
    for (int i = 0; i < 30 && !std::ranges::all_of(orphans, gone); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

bool EdgeServer::edgeAlive() {
    std::lock_guard lock(probeLock_);
    return probe_.healthy();
}

int EdgeServer::master() const {
    auto text = readWholeFile(pidPath());
    if (!text) return 0;
    int pid = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
    if (ec != std::errc() || pid <= 1) return 0;
    // A zombie is no server, and a pid the kernel gave to another program
    // since does not name one.
    auto status = processStatus(pid);
    if (!status || status->state == 'Z') return 0;
    // The master's title keeps the arguments it was started with: ours names
    // this work directory's configuration. Started from a small environment
    // it has no room for all of them and the path is cut short; it then
    // still holds our logs open. Another server on the host (a stale pid
    // file after a reboot may name it) is not ours to reload, and a program
    // that merely names our configuration is no server to signal.
    const std::string title = processTitle(pid);
    if (!title.starts_with("nginx: master process ")) return 0;
    if (title.find(confPath()) == std::string::npos && !holdsFileUnder(pid, absoluteLogDir())) return 0;
    return pid;
}

void EdgeServer::keepRunning() {
    // A live master that does not answer is busy (a worker loading a large
    // document, say); a second server would only fail on every port.
    if (int pid = master()) {
        if (edgeAlive()) {
            slowReported_ = false;
        } else if (!slowReported_) {
            slowReported_ = true;
            logLine(cat("[agent] OpenResty 主进程 ", pid, " 仍在运行但健康检查无应答，不重复启动"));
        }
        return;
    }
    slowReported_ = false;
    if (!retireOrphans() && edgeAlive()) return;
    logLine("[agent] 检测到 OpenResty 未运行，尝试拉起");
    if (Status st = reloadEdge(); !st) logLine("[agent] 拉起 OpenResty 失败: " + oneLine(st.error().message));
}

}  // namespace pavix::agent
