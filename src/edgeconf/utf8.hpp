#pragma once

// Text rules shared by the reader and the writer. The control plane's own
// JSON coder replaces every byte that is not part of valid UTF-8 with U+FFFD
// and escapes a fixed set of characters; matching it byte for byte keeps the
// scripts' copy identical to what the control plane would have written.

#include <cstddef>
#include <string>
#include <string_view>

namespace pavix::edgeconf {

// Stores s in dst with each byte that is not part of valid UTF-8 replaced by
// U+FFFD. Returns false when a byte was replaced.
bool assignSanitized(std::string& dst, std::string_view s);

// Appends s as a quoted JSON string: <, >, & and U+2028, U+2029 escaped as
// \uXXXX, control characters as \n, \r, \t or \u00XX, each invalid byte as
// \ufffd, everything else (including "/" and non-ASCII) as it is.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace pavix::edgeconf
