#include "agent/agent.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Runs one job at a time on a thread of its own and signals its end on an
// eventfd the loop polls.
class BackgroundJob {
public:
    BackgroundJob() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~BackgroundJob() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool busy() const { return thread_.joinable(); }
    void start(std::function<Status()> job) {
        thread_ = std::thread([this, job = std::move(job)] {
            result_ = job();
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

// The signals that end the agent (a service stop or restart), taken from a
// descriptor so that the loop can let statistics read from the server reach
// the spool first.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        for (int sig : kSignals) sigaddset(&set_, sig);
        // Before any thread starts, so every thread inherits the mask.
        if (::pthread_sigmask(SIG_BLOCK, &set_, nullptr) == 0) fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (fd_ >= 0) ::close(fd_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Ends the process by the signal that arrived, as if it had not been
    // held back.
    [[noreturn]] void takeEffect() {
        signalfd_siginfo info{};
        int sig = SIGTERM;
        if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) sig = static_cast<int>(info.ssi_signo);
        std::lock_guard unsaved(unsavedRecordsLock());
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::raise(sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        std::_Exit(128 + sig);
    }

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    sigset_t set_{};
    int fd_ = -1;
};

}  // namespace

Agent::Agent(AgentSettings settings)
    : settings_(std::move(settings)),
      server_(settings_.Openresty, settings_.Workdir, settings_.limits),
      client_(settings_.MasterURL, settings_.Token),
      statsPlane_(settings_.MasterURL, settings_.Token),
      sync_(ControlPlane(settings_.MasterURL, settings_.Token), server_, settings_.Workdir, settings_.DryRun),
      challenges_(sync_),
      heartbeat_(client_, settings_.Workdir, settings_.metrics),
      stats_(statsPlane_, settings_.Workdir) {}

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

Status Agent::holdWorkdir(bool create) {
    if (workdirLock_) return {};
    if (!create && !std::filesystem::is_directory(settings_.Workdir)) return {};
    auto lock = WorkdirLock::acquire(settings_.Workdir);
    if (!lock) return fail(lock.error());
    workdirLock_.emplace(std::move(*lock));
    return {};
}

Status Agent::makeServerDirectories() const {
    for (std::string_view sub : layout::kServerDirs)
        if (auto st = makeDirectories((std::filesystem::path(settings_.Workdir) / sub).string()); !st) return st;
    return {};
}

Status Agent::RunOnce() {
    if (auto st = holdWorkdir(); !st) return st;
    if (!settings_.DryRun)
        if (auto st = makeServerDirectories(); !st) return st;
    return sync_.syncOnce();
}

Result<int64_t> Agent::heartbeat() {
    const bool running = !settings_.DryRun && server_.edgeAlive();
    auto reply = heartbeat_.send(running ? "running" : "stopped", stats_.lastBlacklisted());
    if (!reply) return fail(reply.error());
    challenges_.applyChallenge(reply->Challenge);
    return reply->ConfigVersion;
}

Status Agent::Run() {
    // A timer cannot run with such a period; refusing beats spinning or
    // silently choosing another one.
    if (settings_.Interval <= std::chrono::milliseconds::zero())
        return fail(cat("心跳间隔必须大于 0 秒（-interval=",
                        std::chrono::duration_cast<std::chrono::seconds>(settings_.Interval).count(), "）"));
    if (settings_.statsPeriod <= std::chrono::milliseconds::zero()) return fail("统计周期必须大于 0");

    if (auto st = holdWorkdir(); !st) return st;
    if (!settings_.DryRun)
        if (auto st = makeServerDirectories(); !st) return st;
    logLine(cat("[agent] 启动: master=", redactURL(client_.baseURL()), " node=", settings_.Name,
                " workdir=", settings_.Workdir, " dryrun=", settings_.DryRun));
    // An agent killed mid-sync left a half-installed set; the server may be
    // started by a heartbeat long before a sync gets through.
    render::Update::recover(settings_.Workdir);

    StopSignals stopSignals;
    BackgroundJob serverJob;
    BackgroundJob statsJob;
    if (!stopSignals.ok()) return fail(cat("signalfd: ", std::strerror(errno)));
    if (!serverJob.ok() || !statsJob.ok()) return fail(cat("eventfd: ", std::strerror(errno)));
    Ticker heartbeatTicker(settings_.Interval);
    Ticker statsTicker(settings_.statsPeriod);
    if (!heartbeatTicker.ok() || !statsTicker.ok()) return fail(cat("timerfd: ", std::strerror(errno)));

    // One job on the server at a time: a sync and a start would both change
    // what the other tests and runs.
    enum class ServerWork { None, InitialSync, Sync, KeepRunning };
    ServerWork serverWork = ServerWork::None;
    // A version change seen while a start was under way; its sync follows it.
    bool syncWanted = false;
    auto startSync = [&](ServerWork kind) {
        serverWork = kind;
        serverJob.start([this] { return sync_.syncOnce(); });
    };
    auto startKeepRunning = [&] {
        if (settings_.DryRun || serverJob.busy()) return;
        serverWork = ServerWork::KeepRunning;
        serverJob.start([this] {
            server_.keepRunning();
            return Status{};
        });
    };
    startSync(ServerWork::InitialSync);

    enum Slot { HeartbeatTick, StatsTick, ServerJobDone, StatsJobDone, StopSignal, SlotCount };
    pollfd slots[SlotCount] = {};
    slots[HeartbeatTick] = {heartbeatTicker.fd(), POLLIN, 0};
    slots[StatsTick] = {statsTicker.fd(), POLLIN, 0};
    slots[ServerJobDone] = {serverJob.fd(), POLLIN, 0};
    slots[StatsJobDone] = {statsJob.fd(), POLLIN, 0};
    slots[StopSignal] = {stopSignals.fd(), POLLIN, 0};
    auto ready = [&](Slot slot) { return (slots[slot].revents & POLLIN) != 0; };

    for (;;) {
        for (pollfd& slot : slots) slot.revents = 0;
        if (::poll(slots, SlotCount, -1) < 0) continue;  // EINTR

        if (ready(StopSignal)) stopSignals.takeEffect();
        if (ready(ServerJobDone)) {
            Status st = serverJob.finish();
            if (!st)
                logLine((serverWork == ServerWork::InitialSync ? "[agent] 初始同步失败(将继续重试): "
                                                               : "[agent] 配置同步失败: ") +
                        oneLine(st.error().message));
            serverWork = ServerWork::None;
            if (syncWanted) {
                syncWanted = false;
                startSync(ServerWork::Sync);
            }
        }
        if (ready(StatsJobDone)) {
            if (Status st = statsJob.finish(); !st)
                logLine("[agent] 统计上报失败: " + oneLine(st.error().message));
        }
        if (ready(HeartbeatTick)) {
            heartbeatTicker.consume();
            // The server is brought back first, so a dead node waits for no
            // control-plane exchange.
            startKeepRunning();
            auto version = heartbeat();
            if (!version) {
                logLine("[agent] 心跳失败: " + oneLine(version.error().message));
            } else if (serverWork != ServerWork::InitialSync && serverWork != ServerWork::Sync &&
                       *version != sync_.lastVersion()) {
                logLine(
                    cat("[agent] 检测到配置版本变化 ", sync_.lastVersion(), " -> ", *version, "，开始同步"));
                if (serverJob.busy()) {
                    syncWanted = true;
                } else {
                    startSync(ServerWork::Sync);
                }
            }
        }
        if (ready(StatsTick)) {
            statsTicker.consume();
            if (settings_.DryRun) continue;
            // An upload that waits for a slow control plane must not hold
            // up the heartbeats; a tick while one runs is dropped.
            if (!statsJob.busy()) statsJob.start([this] { return stats_.report(); });
            // A heartbeat period longer than this one would leave a stopped
            // server down for that long.
            startKeepRunning();
        }
    }
}

}  // namespace pavix::agent
