/*
 * Prepares the agent, tries one sync, then serves two timers from a single endless poll loop. The
 * heartbeat tick gets a version and syncs when it differs from lastVersion; the stats tick reports
 * statistics and tries to start the edge server when it is not alive. Both ticks run on one
 * thread, so a slow one delays the other. Failed syncs, heartbeats and reports are logged and
 * leave the loop running; Run returns only when the set-up before the loop fails.
 */
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/agent.hpp"
#include "agent/text.hpp"
#include "common/log.hpp"
#include "render/render.hpp"

namespace pavix::agent {

namespace {

// Creates dir and its missing parents with mode 0755; an existing directory
// is fine.
Status mkdirAll(const std::string& dir) {
    std::filesystem::path full(dir);
    std::filesystem::path prefix;
    for (const auto& part : full) {
        prefix /= part;
        // The root needs no mkdir, and a trailing slash yields an empty last part: "/a/b/" splits
        // into "/", "a", "b" and "".
        if (part == prefix.root_path() || part.empty()) continue;
        const std::string p = prefix.string();
        if (::mkdir(p.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st {};
        // Whatever errno mkdir gave, a directory that is there is good enough; stat follows links,
        // so a link to a directory passes too.
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        return fail(cat("mkdir ", p, ": ", std::strerror(err)));
    }
    return {};
}

// A periodic timer whose pending ticks collapse into one: reading it consumes
// every expiry since the last read, so a busy loop serves at most one late
// tick, never a burst.
class Ticker {
public:
    explicit Ticker(std::chrono::milliseconds period) : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
        if (fd_ < 0) return;
        // The kernel rejects a tv_nsec of a full second or more, so the period is split: 1500 ms
        // becomes 1 s and 500,000,000 ns.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(period - secs);
        itimerspec timing{};
        timing.it_interval.tv_sec = static_cast<time_t>(secs.count());
        timing.it_interval.tv_nsec = static_cast<long>(nanos.count());
        timing.it_value = timing.it_interval;  // the first tick comes one period after start
        if (::timerfd_settime(fd_, 0, &timing, nullptr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Ticker() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // The descriptor is blocking: call this only after poll has reported it readable, or it waits
    // for the next expiry.
    void consume() const {
        uint64_t expirations;
        (void)!::read(fd_, &expirations, sizeof expirations);
    }

private:
    int fd_;
};

}  // namespace

Status Agent::Run() {
    // A timer cannot run with such a period; refusing beats spinning or
    // silently choosing another one.
    if (Interval <= std::chrono::milliseconds::zero())
        return fail(cat("心跳间隔必须大于 0 秒（-interval=",
                        std::chrono::duration_cast<std::chrono::seconds>(Interval).count(), "）"));
    if (statsPeriod <= std::chrono::milliseconds::zero()) return fail("统计周期必须大于 0");

    if (auto st = render::loadTemplates(); !st) return fail(Error::wrap("加载内嵌模板失败: ", st.error()));
    if (!DryRun) {
        // mkdirAll creates missing parents, so the work directory itself comes into being here as
        // well.
        for (const char* sub : {"logs", "run", "cache"}) {
            if (auto st = mkdirAll((std::filesystem::path(Workdir) / sub).string()); !st) return st;
        }
    }
    logLine(cat("[agent] 启动: master=", redactURL(MasterURL), " node=", Name, " workdir=", Workdir,
                " dryrun=", DryRun));
    if (auto st = syncOnce(); !st) logLine("[agent] 初始同步失败(将继续重试): " + st.error().message);

    Ticker heartbeatTicker(Interval);
    Ticker statsTicker(statsPeriod);
    if (!heartbeatTicker.ok() || !statsTicker.ok()) return fail(cat("timerfd: ", std::strerror(errno)));

    for (;;) {
        pollfd fds[2] = {{heartbeatTicker.fd(), POLLIN, 0}, {statsTicker.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR

        if (fds[0].revents & POLLIN) {
            heartbeatTicker.consume();
            auto version = heartbeat();
            if (!version) {
                logLine("[agent] 心跳失败: " + version.error().message);
            } else if (*version != lastVersion) {
                logLine(cat("[agent] 检测到配置版本变化 ", lastVersion, " -> ", *version, "，开始同步"));
                if (auto st = syncOnce(); !st) logLine("[agent] 配置同步失败: " + st.error().message);
            }
        }
        if (fds[1].revents & POLLIN) {
            // Read before the dry-run check, because an unread timer stays readable and poll would
            // return at once, over and over.
            statsTicker.consume();
            if (DryRun) continue;
            if (auto st = reportStats(); !st) logLine("[agent] 统计上报失败: " + st.error().message);
            if (!edgeAlive()) {
                logLine("[agent] 检测到 OpenResty 未运行，尝试拉起");
                (void)reloadEdge(true);
            }
        }
    }
}

}  // namespace pavix::agent
