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
    return cat("{\"cpu_percent\":", formatJSONNumber(p.cpuPercent), ",\"mem_total\":", p.memTotal,
               ",\"mem_used\":", p.memUsed, ",\"disk_total\":", p.diskTotal, ",\"disk_used\":", p.diskUsed,
               ",\"edge_status\":\"", p.edgeStatus, "\",\"agent_version\":\"", p.agentVersion,
               "\",\"blacklisted\":", p.blacklisted, "}");
}

Heartbeat::Heartbeat(ControlPlane& controlPlane, std::string workdir, MetricSources sources)
    : controlPlane_(controlPlane), workdir_(std::move(workdir)), sources_(std::move(sources)) {}

Result<edgeconf::HeartbeatResponse> Heartbeat::send(std::string_view edgeStatus, int64_t blacklisted) {
    HeartbeatPayload p;
    p.cpuPercent = cpuPercent(lastCpu_, sources_.procStat);
    p.blacklisted = blacklisted;
    p.edgeStatus = std::string(edgeStatus);
    MemInfo mem = memInfo(sources_.procMeminfo);
    p.memTotal = mem.total;
    p.memUsed = mem.used;
    DiskInfo disk = diskInfo(workdir_);
    p.diskTotal = disk.total;
    p.diskUsed = disk.used;

    std::string body = encodeHeartbeat(p);
    auto resp = controlPlane_.send("POST", "/api/node/heartbeat", body);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(cat("心跳 HTTP ", resp->status, ": ", errorExcerpt(resp->body)));
    return edgeconf::decodeHeartbeatResponse(resp->body);
}

}  // namespace pavix::agent
