#include "edgeconf/stats.hpp"

namespace pavix::edgeconf {

Result<StatsBatch> decodeStatsBatch(std::string_view) { return fail("decodeStatsBatch: not built yet"); }
std::string encodeStatsUpload(const std::vector<StatRecord>&) { return "{\"records\":[]}"; }

}  // namespace pavix::edgeconf
