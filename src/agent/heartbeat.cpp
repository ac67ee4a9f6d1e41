#include "agent/heartbeat.hpp"

#include <charconv>
#include <cmath>

#include "agent/text.hpp"

namespace pavix::agent {

std::string formatJSONNumber(double v) {
    // JSON has no text for these; a measurement that produced one could not
    // be measured.
    if (!std::isfinite(v)) v = 0;
    double a = std::fabs(v);
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (exponent) {
        // "1e-07" -> "1e-7": the exponent without padding zeros.
        size_t n = out.size();
        if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    }
    return out;
}

std::string encodeHeartbeat(const HeartbeatPayload& p) {
    // The two texts come from a fixed set of plain ASCII words; nothing to escape.
    return cat("{\"cpu_percent\":", formatJSONNumber(p.CPUPercent), ",\"mem_total\":", p.MemTotal,
               ",\"mem_used\":", p.MemUsed, ",\"disk_total\":", p.DiskTotal, ",\"disk_used\":", p.DiskUsed,
               ",\"edge_status\":\"", p.EdgeStatus, "\",\"agent_version\":\"", p.AgentVersion,
               "\",\"blacklisted\":", p.Blacklisted, "}");
}

Heartbeat::Heartbeat(ControlPlane& controlPlane, std::string workdir, MetricSources sources)
    : controlPlane_(controlPlane), workdir_(std::move(workdir)), sources_(std::move(sources)) {}

Result<edgeconf::HeartbeatResponse> Heartbeat::send(std::string_view edgeStatus, int64_t blacklisted) {
    HeartbeatPayload p;
    p.CPUPercent = cpuPercent(lastCPU, sources_.procStat);
    p.Blacklisted = blacklisted;
    p.EdgeStatus = std::string(edgeStatus);
    MemInfo mem = memInfo(sources_.procMeminfo);
    p.MemTotal = mem.total;
    p.MemUsed = mem.used;
    DiskInfo disk = diskInfo(workdir_);
    p.DiskTotal = disk.total;
    p.DiskUsed = disk.used;

    std::string body = encodeHeartbeat(p);
    auto resp = controlPlane_.authedReq("POST", "/api/node/heartbeat", body);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(cat("心跳 HTTP ", resp->status, ": ", readAll(resp->body)));
    return edgeconf::decodeHeartbeatResponse(resp->body);
}

}  // namespace pavix::agent
