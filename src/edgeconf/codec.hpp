#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::edgeconf {

// Decodes the first JSON value of a configuration reply. Keys match without
// regard to letter case (an exact match preferred), unknown keys are ignored,
// and a value of the wrong type rejects the whole document with an error that
// names the field's path, e.g. "sites[3].origins[0].port".
Result<Config> decodeConfig(std::string_view body);

// The scripts' copy of the document: indented by two blanks, private keys
// emptied, no newline at the end.
Result<std::string> marshalCleanConfig(const Config& cfg);

}  // namespace pavix::edgeconf
