#include "edgeconf/codec.hpp"

namespace pavix::edgeconf {

Result<Config> decodeConfig(std::string_view) { return fail("decodeConfig: not built yet"); }
Result<std::string> marshalCleanConfig(const Config&) { return fail("marshalCleanConfig: not built yet"); }
Result<HeartbeatResponse> decodeHeartbeatResponse(std::string_view) {
    return fail("decodeHeartbeatResponse: not built yet");
}

}  // namespace pavix::edgeconf
