#pragma once

// The heartbeat exchange: the node's report and the control plane's reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::edgeconf {

// The heartbeat request body.
struct HeartbeatPayload {
    double CPUPercent = 0;
    uint64_t MemTotal = 0;
    uint64_t MemUsed = 0;
    uint64_t DiskTotal = 0;
    uint64_t DiskUsed = 0;
    std::string EdgeStatus;    // "running" or "stopped"
    std::string AgentVersion;
    int64_t Blacklisted = 0;  // addresses on the scripts' blacklists
};
// Compact JSON, keys in the order the control plane expects.
std::string encodeHeartbeat(const HeartbeatPayload& p);

// Shortest text that reads back as the same double: fixed notation, or
// exponent notation below 1e-6 and from 1e21 on.
std::string formatJSONNumber(double v);

// The control plane's reply, decoded by the rules of the configuration
// document (keys without regard to letter case, unknown keys ignored).
struct HeartbeatResponse {
    int64_t ConfigVersion = 0;
    std::optional<edgeconf::Challenge> Challenge;
};
Result<HeartbeatResponse> decodeHeartbeatResponse(std::string_view body);

}  // namespace pavix::edgeconf
