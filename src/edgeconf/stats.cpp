/*
 * Turns a JSON reply into traffic records, and traffic records into a JSON upload body. Reading is
 * left to a schema-driven decoder, while writing joins text by hand, which needs no escaping
 * because each value is an integer.
 */
#include "edgeconf/stats.hpp"

#include "edgeconf/json_io.hpp"
#include "edgeconf/schema.hpp"

namespace pavix::edgeconf {

Result<StatsBatch> decodeStatsBatch(std::string_view body) {
    StatsBatch batch;
    if (Status s = decodeRecord(body, schema::TypeOf<StatsBatch>::value, &batch); !s) return fail(s.error());
    return batch;
}

void appendStatRecord(std::string& out, const StatRecord& r) {
    out += "{\"ts\":" + std::to_string(r.TS);
    out += ",\"site_id\":" + std::to_string(r.SiteID);
    out += ",\"requests\":" + std::to_string(r.Requests);
    out += ",\"bytes_out\":" + std::to_string(r.BytesOut);
    out += ",\"s2xx\":" + std::to_string(r.S2xx);
    out += ",\"s3xx\":" + std::to_string(r.S3xx);
    out += ",\"s4xx\":" + std::to_string(r.S4xx);
    out += ",\"s5xx\":" + std::to_string(r.S5xx);
    out += ",\"cache_hit\":" + std::to_string(r.CacheHit);
    out += '}';
}

std::string encodeStatsUpload(const std::vector<StatRecord>& records) {
    std::string out = "{\"records\":[";
    // Keys and punctuation take 88 bytes per record, so 160 leaves 72 for nine numbers and the
    // comma; longer numbers only cost a reallocation.
    out.reserve(out.size() + records.size() * 160);
    bool first = true;
    for (const StatRecord& r : records) {
        if (!first) out += ',';
        first = false;
        appendStatRecord(out, r);
    }
    out += "]}";
    return out;
}

}  // namespace pavix::edgeconf
