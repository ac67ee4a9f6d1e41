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

// Writes the entries of lists of one type in place of the writer, e.g. from
// text kept from an earlier write of the same value.
struct EntryHook {
    explicit EntryHook(const schema::Type* element) : element(element) {}
    const schema::Type* element;  // lists of entries of this type
    // Appends the entry exactly as writeIndentedValue would at `depth`.
    virtual void append(std::string& out, const void* entry, int depth) = 0;

protected:
    ~EntryHook() = default;
};

// Appends the record as indented JSON (two blanks per level, no final newline).
void writeIndented(std::string& out, const schema::Type& type, const void* record, EntryHook* hook = nullptr);
// Appends one value as it stands at `depth` levels inside such a document.
void writeIndentedValue(std::string& out, const schema::Type& type, const void* value, int depth);

}  // namespace pavix::edgeconf
