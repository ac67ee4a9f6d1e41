#pragma once

// The node agent: keeps the OpenResty work directory in step with the control
// plane, reports the node's health and relays challenges and statistics.
// One Agent per process, used from one control flow only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http_client.hpp"
#include "agent/metrics.hpp"
#include "agent/stats_spool.hpp"
#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::agent {

inline constexpr std::string_view kAgentVersion = "1.0.0";
inline constexpr std::string_view kHealthURL = "http://127.0.0.1:9502/health";
inline constexpr std::string_view kLocalStatsURL = "http://127.0.0.1:9502/stats";
inline constexpr std::chrono::seconds kDefaultStatsPeriod{60};

struct Agent {
    std::string MasterURL;
    std::string Name;
    std::string Token;
    std::string Workdir;
    std::string Openresty;
    bool DryRun = false;
    std::chrono::milliseconds Interval{0};
    HttpClient client{std::chrono::seconds(15)};

    int64_t lastVersion = 0;
    CpuSample lastCPU;
    std::optional<edgeconf::Config> lastCfg;
    std::string lastChal;
    int64_t lastBlacklisted = 0;

    // The health probe must not wait behind the control plane's time-out.
    HttpClient probeClient{std::chrono::seconds(2)};
    // Period of the statistics timer; only tests shorten it.
    std::chrono::milliseconds statsPeriod = kDefaultStatsPeriod;
    // Metric sources, replaceable by fixtures in tests.
    std::string procStatPath = "/proc/stat";
    std::string procMeminfoPath = "/proc/meminfo";

    static Agent New(std::string_view masterURL, std::string name, std::string token, std::string workdir,
                     std::string openresty, bool dryRun, std::chrono::milliseconds interval);

    Status RunOnce();
    // Does not return once its loop has started.
    Status Run();

    Result<HttpResponse> authedReq(std::string_view method, std::string url,
                                   std::optional<std::string_view> body = std::nullopt);
    Status syncOnce();
    Status saveState(int64_t version);
    Status reloadEdge(bool allowStart);
    bool edgeAlive();

    Result<int64_t> heartbeat();
    void applyChallenge(const std::optional<edgeconf::Challenge>& challenge);
    // Reads the completed minutes from the local endpoint and uploads them
    // with whatever earlier uploads left in the spool, oldest first.
    Status reportStats();
    Result<std::vector<edgeconf::StatRecord>> readLocalStats();
    // Loaded from the work directory at its first use.
    std::optional<StatsSpool> statsSpool;
    StatsSpool& spool();

    // The main configuration file every OpenResty invocation names.
    std::string confPath() const;
};

// At most the first 512 bytes of an error reply, white space trimmed at both
// ends. The cut may fall inside a multi-byte character; it is kept as is.
std::string readAll(std::string_view body);

// The heartbeat request body; keys in the order the control plane expects.
struct HeartbeatPayload {
    double CPUPercent = 0;
    uint64_t MemTotal = 0;
    uint64_t MemUsed = 0;
    uint64_t DiskTotal = 0;
    uint64_t DiskUsed = 0;
    std::string EdgeStatus;
    std::string AgentVersion{kAgentVersion};
    int64_t Blacklisted = 0;
};
std::string encodeHeartbeat(const HeartbeatPayload& p);

// Shortest text that reads back as the same double: fixed notation, or
// exponent notation below 1e-6 and from 1e21 on.
std::string formatJSONNumber(double v);

}  // namespace pavix::agent
