#pragma once

// The reader and writer behind the public codecs: both are driven by the
// record tables in schema.hpp.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "edgeconf/schema.hpp"

namespace pavix::edgeconf {

// Decodes the first JSON value of body, which must be an object, into the
// record at `record` of type `type`. Fields the body does not mention keep
// their value.
Status decodeRecord(std::string_view body, const schema::Type& type, void* record);

// Appends the record as indented JSON (two blanks per level, no final newline).
void writeIndented(std::string& out, const schema::Type& type, const void* record);

}  // namespace pavix::edgeconf
