#pragma once

// The node agent: keeps the OpenResty work directory in step with the control
// plane, reports the node's health and relays challenges and statistics.
// One Agent per process. The run loop hands a sync to a thread of its own;
// while it runs, the loop touches none of the sync's fields (see syncBusy).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// How long each OpenResty step may take before it is killed. The test and a
// start parse the whole configuration; a reload only signals the master.
struct ChildLimits {
    std::chrono::milliseconds test{std::chrono::seconds(60)};
    std::chrono::milliseconds reload{std::chrono::seconds(30)};
    std::chrono::milliseconds start{std::chrono::seconds(60)};
};

struct Agent {
    std::string MasterURL;
    std::string Name;
    std::string Token;
    std::string Workdir;
    std::string Openresty;
    bool DryRun = false;
    std::chrono::milliseconds Interval{0};
    HttpClient client{std::chrono::seconds(15)};

    // The sync's own client: a fetch runs beside the loop's exchanges.
    HttpClient fetchClient{std::chrono::seconds(15)};

    int64_t lastVersion = 0;
    CpuSample lastCPU;
    // The last applied document (dry run: rendered): the challenge relay
    // rewrites the scripts' copy from it, so a refused document never
    // reaches the scripts.
    std::optional<edgeconf::Config> lastCfg;
    std::string lastChal;
    // A failed write of the challenge was logged; cleared by the next write
    // that succeeds.
    bool chalWriteFailed = false;
    int64_t lastBlacklisted = 0;

    // The health probe must not wait behind the control plane's time-out.
    // The loop and a running sync both probe; the lock keeps them apart.
    HttpClient probeClient{std::chrono::seconds(2)};
    std::unique_ptr<std::mutex> probeLock = std::make_unique<std::mutex>();
    ChildLimits limits;
    // Set by the run loop while a sync runs on its thread: the loop then
    // neither relays challenges nor starts the server.
    bool syncBusy = false;
    // A live master that does not answer was logged once.
    bool slowReported = false;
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
    Result<HttpResponse> authedReq(HttpClient& via, std::string_view method, std::string url,
                                   std::optional<std::string_view> body = std::nullopt);
    Status syncOnce();
    Status saveState(int64_t version);
    // Tests the configuration, then reloads or starts the server.
    Status reloadEdge(bool allowStart);
    Status testEdge();
    Status reloadOrStart(bool allowStart);
    bool edgeAlive();
    // The pid of a live server master named by the pid file, or 0.
    int serverMaster() const;
    // Starts the server when nothing answers and no master of ours lives.
    void keepEdgeRunning();
    // Asks the processes of this work directory's server that lost their
    // master to go; false when there were none.
    bool retireOrphans();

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
    std::string pidPath() const;
    // Where the server's logs are, as its processes' open files name it.
    std::string absoluteLogDir() const;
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
