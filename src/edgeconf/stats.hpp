#pragma once

// The per-minute traffic records that the node-local endpoint hands out and
// the agent uploads to the control plane.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pavix::edgeconf {

struct StatRecord {
    int64_t TS = 0;
    int64_t SiteID = 0;
    int64_t Requests = 0;
    int64_t BytesOut = 0;
    int64_t S2xx = 0;
    int64_t S3xx = 0;
    int64_t S4xx = 0;
    int64_t S5xx = 0;
    int64_t CacheHit = 0;
};

struct StatsBatch {
    std::vector<StatRecord> Records;
    int64_t Blacklisted = 0;
};

// Reads the local endpoint's reply: keys matched without regard to case,
// missing counts 0, a count that is not a 64-bit integer fails the read.
Result<StatsBatch> decodeStatsBatch(std::string_view body);

// One record of the upload body, its nine keys in order.
void appendStatRecord(std::string& out, const StatRecord& r);

// The upload body: {"records":[...]} with the nine keys of each record in order.
std::string encodeStatsUpload(const std::vector<StatRecord>& records);

}  // namespace pavix::edgeconf
