/*
 * Collects CPU, memory and disk figures, posts them with the caller's edge status and blacklist
 * size, and decodes the control plane's reply.
 */
#include "agent/heartbeat.hpp"

#include "agent/text.hpp"

namespace pavix::agent {

Heartbeat::Heartbeat(ControlPlane& controlPlane, std::string workdir, MetricSources sources)
    : controlPlane_(controlPlane), workdir_(std::move(workdir)), sources_(std::move(sources)) {}

Result<edgeconf::HeartbeatResponse> Heartbeat::send(std::string_view edgeStatus, int64_t blacklisted) {
    edgeconf::HeartbeatPayload p;
    // This call also replaces lastCPU_, so the next percentage covers the time since this reading
    // even if the post below fails.
    p.CPUPercent = cpuPercent(lastCPU_, sources_.procStat);
    p.Blacklisted = blacklisted;
    p.EdgeStatus = std::string(edgeStatus);
    p.AgentVersion = std::string(kAgentVersion);
    MemInfo mem = memInfo(sources_.procMeminfo);
    p.MemTotal = mem.total;
    p.MemUsed = mem.used;
    DiskInfo disk = diskInfo(workdir_);
    p.DiskTotal = disk.total;
    p.DiskUsed = disk.used;

    std::string body = edgeconf::encodeHeartbeat(p);
    auto resp = controlPlane_.authedReq("POST", "/api/node/heartbeat", body);
    if (!resp) return fail(resp.error());
    // A reply with another status is an error carrying its body text; only a 200 body reaches the
    // decoder.
    if (resp->status != 200) return fail(cat("心跳 HTTP ", resp->status, ": ", readAll(resp->body)));
    return edgeconf::decodeHeartbeatResponse(resp->body);
}

}  // namespace pavix::agent
