#pragma once

#include <string>

#include "common/error.hpp"

namespace pavix {

// The whole content of a file. Failures are values ("open PATH: reason",
// "read PATH: reason"), never exceptions: a stream's read error would throw.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace pavix
