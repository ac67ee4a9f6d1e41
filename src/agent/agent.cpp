#include "agent/agent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
#include "render/update.hpp"

namespace pavix::agent {

namespace {

// A periodic timer whose pending ticks collapse into one: reading it consumes
// every expiry since the last read, so a busy loop serves at most one late
// tick, never a burst.
class Ticker {
public:
    explicit Ticker(std::chrono::milliseconds period) : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
        if (fd_ < 0) return;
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
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void consume() const {
        uint64_t expirations;
        (void)!::read(fd_, &expirations, sizeof expirations);
    }

private:
    int fd_;
};

// Runs one sync at a time on a thread of its own, so the loop keeps its
// heartbeats while a document is fetched, rendered and tested. Its end is
// signalled on an eventfd the loop polls.
class SyncRunner {
public:
    SyncRunner() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SyncRunner() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    SyncRunner(const SyncRunner&) = delete;
    SyncRunner& operator=(const SyncRunner&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void start(ConfigSync& sync) {
        thread_ = std::thread([this, &sync] {
            result_ = sync.syncOnce();
            uint64_t one = 1;
            (void)!::write(fd_, &one, sizeof one);
        });
    }
    Status finish() {
        uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
        thread_.join();
        return std::move(result_);
    }

private:
    int fd_;
    std::thread thread_;
    Status result_;
};

}  // namespace

Agent::Agent(AgentSettings settings)
    : settings_(std::move(settings)),
      server_(settings_.Openresty, settings_.Workdir, settings_.limits),
      client_(settings_.MasterURL, settings_.Token),
      sync_(ControlPlane(settings_.MasterURL, settings_.Token), server_, settings_.Workdir, settings_.DryRun),
      challenges_(settings_.Workdir),
      heartbeat_(client_, settings_.Workdir, settings_.metrics),
      stats_(client_, settings_.Workdir) {}

std::unique_ptr<Agent> Agent::New(std::string masterURL, std::string name, std::string token, std::string workdir,
                                  std::string openresty, bool dryRun, std::chrono::milliseconds interval,
                                  ChildLimits limits, std::chrono::milliseconds statsPeriod) {
    AgentSettings settings;
    settings.MasterURL = std::move(masterURL);
    settings.Name = std::move(name);
    settings.Token = std::move(token);
    settings.Workdir = std::move(workdir);
    settings.Openresty = std::move(openresty);
    settings.DryRun = dryRun;
    settings.Interval = interval;
    settings.limits = limits;
    settings.statsPeriod = statsPeriod;
    return std::make_unique<Agent>(std::move(settings));
}

Status Agent::makeServerDirectories() const {
    for (std::string_view sub : layout::kServerDirs)
        if (auto st = makeDirectories((std::filesystem::path(settings_.Workdir) / sub).string()); !st) return st;
    return {};
}

Status Agent::RunOnce() {
    if (!settings_.DryRun)
        if (auto st = makeServerDirectories(); !st) return st;
    return sync_.syncOnce();
}

Result<int64_t> Agent::heartbeat() {
    const bool running = !settings_.DryRun && server_.edgeAlive();
    auto reply = heartbeat_.send(running ? "running" : "stopped", stats_.lastBlacklisted());
    if (!reply) return fail(reply.error());
    // A sync on its way owns the scripts' copy; the challenge is relayed by
    // the first heartbeat after it, since the relayed token stays as it is.
    if (!syncBusy_) challenges_.applyChallenge(reply->Challenge, sync_.lastCfg());
    return reply->ConfigVersion;
}

Status Agent::Run() {
    // A timer cannot run with such a period; refusing beats spinning or
    // silently choosing another one.
    if (settings_.Interval <= std::chrono::milliseconds::zero())
        return fail(cat("心跳间隔必须大于 0 秒（-interval=",
                        std::chrono::duration_cast<std::chrono::seconds>(settings_.Interval).count(), "）"));
    if (settings_.statsPeriod <= std::chrono::milliseconds::zero()) return fail("统计周期必须大于 0");

    if (!settings_.DryRun)
        if (auto st = makeServerDirectories(); !st) return st;
    logLine(cat("[agent] 启动: master=", redactURL(client_.baseURL()), " node=", settings_.Name,
                " workdir=", settings_.Workdir, " dryrun=", settings_.DryRun));
    // An agent killed mid-sync left a half-installed set; the server may be
    // started by a heartbeat long before a sync gets through.
    render::Update::recover(settings_.Workdir);
    SyncRunner syncRunner;
    if (!syncRunner.ok()) return fail(cat("eventfd: ", std::strerror(errno)));
    bool initialSync = true;
    syncBusy_ = true;
    syncRunner.start(sync_);

    Ticker heartbeatTicker(settings_.Interval);
    Ticker statsTicker(settings_.statsPeriod);
    if (!heartbeatTicker.ok() || !statsTicker.ok()) return fail(cat("timerfd: ", std::strerror(errno)));

    for (;;) {
        pollfd fds[3] = {
            {heartbeatTicker.fd(), POLLIN, 0}, {statsTicker.fd(), POLLIN, 0}, {syncRunner.fd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;  // EINTR

        if (fds[2].revents & POLLIN) {
            Status st = syncRunner.finish();
            syncBusy_ = false;
            if (!st)
                logLine((initialSync ? "[agent] 初始同步失败(将继续重试): " : "[agent] 配置同步失败: ") +
                        oneLine(st.error().message));
            initialSync = false;
        }
        if (fds[0].revents & POLLIN) {
            heartbeatTicker.consume();
            // The server is brought back first, so a dead node waits for no
            // control-plane exchange.
            if (!settings_.DryRun && !syncBusy_) server_.keepRunning();
            auto version = heartbeat();
            if (!version) {
                logLine("[agent] 心跳失败: " + oneLine(version.error().message));
            } else if (!syncBusy_ && *version != sync_.lastVersion()) {
                logLine(
                    cat("[agent] 检测到配置版本变化 ", sync_.lastVersion(), " -> ", *version, "，开始同步"));
                syncBusy_ = true;
                syncRunner.start(sync_);
            }
        }
        if (fds[1].revents & POLLIN) {
            statsTicker.consume();
            if (settings_.DryRun) continue;
            if (auto st = stats_.report(); !st) logLine("[agent] 统计上报失败: " + oneLine(st.error().message));
            if (!syncBusy_) server_.keepRunning();
        }
    }
}

}  // namespace pavix::agent
