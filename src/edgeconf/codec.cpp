/*
 * Decoding and writing are both driven by one type description, schema::TypeOf<Config>, applied to
 * the Config through its address.
 */
#include "edgeconf/codec.hpp"

#include "edgeconf/json_io.hpp"
#include "edgeconf/schema.hpp"

namespace pavix::edgeconf {

Result<Config> decodeConfig(std::string_view body) {
    Config cfg;
    // A failure discards cfg, however much was filled in.
    if (Status s = decodeRecord(body, schema::TypeOf<Config>::value, &cfg); !s) return fail(s.error());
    return cfg;
}

Result<std::string> marshalCleanConfig(const Config& cfg) {
    std::string out;
    writeIndented(out, schema::TypeOf<Config>::value, &cfg);
    return out;
}

}  // namespace pavix::edgeconf
