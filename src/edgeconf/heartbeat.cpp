#include "edgeconf/heartbeat.hpp"

#include <charconv>
#include <cmath>

#include "edgeconf/json_io.hpp"
#include "edgeconf/schema.hpp"

namespace pavix::edgeconf {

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
    std::string out = "{\"cpu_percent\":" + formatJSONNumber(p.CPUPercent);
    out += ",\"mem_total\":" + std::to_string(p.MemTotal);
    out += ",\"mem_used\":" + std::to_string(p.MemUsed);
    out += ",\"disk_total\":" + std::to_string(p.DiskTotal);
    out += ",\"disk_used\":" + std::to_string(p.DiskUsed);
    out += ",\"edge_status\":\"" + p.EdgeStatus;
    out += "\",\"agent_version\":\"" + p.AgentVersion;
    out += "\",\"blacklisted\":" + std::to_string(p.Blacklisted);
    out += '}';
    return out;
}

Result<HeartbeatResponse> decodeHeartbeatResponse(std::string_view body) {
    HeartbeatResponse resp;
    if (Status s = decodeRecord(body, schema::TypeOf<HeartbeatResponse>::value, &resp); !s) return fail(s.error());
    return resp;
}

}  // namespace pavix::edgeconf
