#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/control_plane.hpp"
#include "agent/metrics.hpp"
#include "common/error.hpp"
#include "edgeconf/heartbeat.hpp"

namespace pavix::agent {

inline constexpr std::string_view kAgentVersion = "1.0.0";

// Where the host metrics are read; tests point them at fixtures.
struct MetricSources {
    std::string procStat = "/proc/stat";
    std::string procMeminfo = "/proc/meminfo";
};

// The node's report to the control plane every interval: host metrics, the
// server's state and the blacklist size. The reply names the current
// configuration version and any ACME challenge to relay.
class Heartbeat {
public:
    // The disk figures are those of the file system holding the work
    // directory.
    Heartbeat(ControlPlane& controlPlane, std::string workdir, MetricSources sources = {});

    Result<edgeconf::HeartbeatResponse> send(std::string_view edgeStatus, int64_t blacklisted);

private:
    ControlPlane& controlPlane_;
    std::string workdir_;
    MetricSources sources_;
    // The previous CPU counters; the first heartbeat has none and reports 0.
    CpuSample lastCPU_;
};

}  // namespace pavix::agent
