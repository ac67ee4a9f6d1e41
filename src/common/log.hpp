#pragma once

#include <string_view>

namespace pavix {

// Writes one line to standard error: the local time as
// "YYYY/MM/DD HH:MM:SS ", the message and a newline, in one write so lines
// of concurrent writers never interleave.
void logLine(std::string_view message);

}  // namespace pavix
