#include <charconv>
#include <cmath>
#include <filesystem>

#include "agent/agent.hpp"
#include "agent/text.hpp"
#include "common/log.hpp"
#include "edgeconf/codec.hpp"
#include "render/render.hpp"
#include "render/update.hpp"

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

Result<int64_t> Agent::heartbeat() {
    HeartbeatPayload p;
    p.CPUPercent = cpuPercent(lastCPU, procStatPath);
    p.Blacklisted = lastBlacklisted;
    p.EdgeStatus = !DryRun && edgeAlive() ? "running" : "stopped";
    MemInfo mem = memInfo(procMeminfoPath);
    p.MemTotal = mem.total;
    p.MemUsed = mem.used;
    DiskInfo disk = diskInfo(Workdir);
    p.DiskTotal = disk.total;
    p.DiskUsed = disk.used;

    std::string body = encodeHeartbeat(p);
    auto resp = authedReq("POST", MasterURL + "/api/node/heartbeat", body);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(cat("心跳 HTTP ", resp->status, ": ", readAll(resp->body)));
    auto reply = edgeconf::decodeHeartbeatResponse(resp->body);
    if (!reply) return fail(reply.error());
    applyChallenge(reply->Challenge);
    return reply->ConfigVersion;
}

void Agent::applyChallenge(const std::optional<edgeconf::Challenge>& challenge) {
    // A sync on its way owns the scripts' copy; the challenge is relayed by
    // the first heartbeat after it, since lastChal stays as it is.
    if (syncBusy) return;
    std::string token = challenge ? challenge->Token : std::string();
    if (token == lastChal) return;
    // Without an applied document there is nothing to write the challenge
    // into; the document that the next sync brings carries its own.
    if (!lastCfg) {
        lastChal = std::move(token);
        return;
    }
    lastCfg->Challenge = challenge;
    auto bytes = edgeconf::marshalCleanConfig(*lastCfg);
    if (!bytes) {
        // The same document would fail the same way on every retry.
        lastChal = std::move(token);
        return;
    }
    // Relayed only once written: a full disk is retried by every heartbeat
    // until the certificate can be issued, and reported once.
    if (auto st = render::atomicWrite((std::filesystem::path(Workdir) / render::kScriptsCopy).string(), *bytes);
        !st) {
        if (!chalWriteFailed)
            logLine(cat("[agent] ACME 挑战写入失败，将在下次心跳重试: ", oneLine(st.error().message)));
        chalWriteFailed = true;
        return;
    }
    chalWriteFailed = false;
    lastChal = std::move(token);
}

}  // namespace pavix::agent
