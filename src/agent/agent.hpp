#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/challenge_relay.hpp"
#include "agent/config_sync.hpp"
#include "agent/control_plane.hpp"
#include "agent/edge_server.hpp"
#include "agent/heartbeat.hpp"
#include "agent/stats_relay.hpp"
#include "agent/workdir_lock.hpp"
#include "common/error.hpp"

namespace pavix::agent {

inline constexpr std::chrono::seconds kDefaultStatsPeriod{60};

// The command line's values (-master, -name, -token, -workdir, -openresty,
// -dry-run, -interval) and what only tests change.
struct AgentSettings {
    // The control plane's base URL.
    std::string MasterURL;
    std::string Name;
    std::string Token;
    std::string Workdir;
    // The server's executable, a path or a name looked up in PATH.
    std::string Openresty;
    bool DryRun = false;
    // The heartbeat period.
    std::chrono::milliseconds Interval{0};
    ChildLimits limits;
    // Period of the statistics timer; only tests shorten it.
    std::chrono::milliseconds statsPeriod = kDefaultStatsPeriod;
    MetricSources metrics;
};

// The node agent: keeps the OpenResty work directory in step with the
// control plane, reports the node's health and relays challenges and
// statistics. It composes the parts; Run's loop serves their timers. The
// loop itself only heartbeats and relays challenges, so both keep their
// period: work on the server (a sync, a start) and the statistics relay run
// on threads of their own.
class Agent {
public:
    explicit Agent(AgentSettings settings);
    // An agent of the command line's values; only tests shorten the child
    // limits and the statistics period.
    static std::unique_ptr<Agent> New(std::string masterURL, std::string name, std::string token,
                                      std::string workdir, std::string openresty, bool dryRun,
                                      std::chrono::milliseconds interval, ChildLimits limits = {},
                                      std::chrono::milliseconds statsPeriod = kDefaultStatsPeriod);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // One sync, for -once: the result is the process's exit status. Outside
    // a dry run it makes the server's directories first, as Run does, so a
    // new node comes up with one command.
    Status RunOnce();
    // Does not return once its loop has started.
    Status Run();

    // One heartbeat with the server's state and the blacklist size; relays
    // the reply's challenge and returns its configuration version. Safe
    // while a sync runs.
    Result<int64_t> heartbeat();
    Status reportStats() { return stats_.report(); }

    // Locks the work directory for the life of the process, so that a second
    // agent on it ends instead; Run and RunOnce take it before they change
    // anything. Without `create` a directory that does not exist is left
    // to them.
    Status holdWorkdir(bool create = true);

    const ConfigSync& sync() const { return sync_; }
    const ChallengeRelay& challengeRelay() const { return challenges_; }

private:

    // logs, run and cache: the server's test opens the pid file and the logs.
    Status makeServerDirectories() const;

    AgentSettings settings_;
    std::optional<WorkdirLock> workdirLock_;
    EdgeServer server_;
    // The heartbeats' connection; the sync and the statistics relay run
    // beside them with their own.
    ControlPlane client_;
    ControlPlane statsPlane_;
    ConfigSync sync_;
    ChallengeRelay challenges_;
    Heartbeat heartbeat_;
    StatsRelay stats_;
};

}  // namespace pavix::agent
