#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/challenge_relay.hpp"
#include "agent/config_sync.hpp"
#include "agent/control_plane.hpp"
#include "agent/edge_server.hpp"
#include "agent/heartbeat.hpp"
#include "agent/stats_relay.hpp"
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
// statistics. It composes the parts and runs their timers. A sync runs on a
// thread of its own; while it runs, the loop relays no challenge and starts
// no server, as both would touch what the sync is changing.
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
    // the reply's challenge and returns its configuration version.
    Result<int64_t> heartbeat();
    Status reportStats() { return stats_.report(); }

    const ConfigSync& sync() const { return sync_; }
    const ChallengeRelay& challengeRelay() const { return challenges_; }

private:
    // logs, run and cache: the server's test opens the pid file and the logs.
    Status makeServerDirectories() const;

    AgentSettings settings_;
    EdgeServer server_;
    // The loop's exchanges: heartbeats and statistics uploads.
    ControlPlane client_;
    ConfigSync sync_;
    ChallengeRelay challenges_;
    Heartbeat heartbeat_;
    StatsRelay stats_;
    // Set by the run loop while a sync runs on its thread.
    bool syncBusy_ = false;
};

}  // namespace pavix::agent
