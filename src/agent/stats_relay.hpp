#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control_plane.hpp"
#include "agent/local_endpoint.hpp"
#include "agent/stats_spool.hpp"
#include "common/error.hpp"
#include "edgeconf/stats.hpp"

namespace pavix::agent {

// Carries the node's per-minute statistics from the local endpoint to the
// control plane. The local endpoint forgets what it hands out, so the
// records go to the spool on disk before any upload, and leave it only once
// the control plane has answered 200. The local reply also tells the
// blacklist size, which the heartbeat reports.
class StatsRelay {
public:
    StatsRelay(ControlPlane& controlPlane, std::string workdir);

    // Reads the completed minutes from the local endpoint and uploads them
    // with whatever earlier uploads left in the spool, oldest first.
    Status report();

    // As of the last read that succeeded; 0 before one. Safe to read while
    // a report runs on another thread.
    int64_t lastBlacklisted() const { return lastBlacklisted_.load(); }

private:
    Result<std::vector<edgeconf::StatRecord>> readLocal();
    // Loaded from the work directory at its first use.
    StatsSpool& spool();

    ControlPlane& controlPlane_;
    LocalEndpoint local_{kControlPlaneTimeout};
    std::string workdir_;
    std::optional<StatsSpool> spool_;
    std::atomic<int64_t> lastBlacklisted_ = 0;
};

// Held while statistics read from the server exist only in the agent's
// memory (the server has forgotten them, the spool does not hold them yet).
// A stop that the run loop takes through its signal descriptor waits for it.
std::mutex& unsavedRecordsLock();

}  // namespace pavix::agent
