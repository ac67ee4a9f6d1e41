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

// Takes over the entries of lists of one type from the writer, e.g. to use
// text kept from an earlier write of the same value, or to keep them apart.
struct EntryHook {
    explicit EntryHook(const schema::Type* element) : element(element) {}
    const schema::Type* element;  // lists of entries of this type
    // Called at each such entry's place in `out`: appends the entry's text
    // (writeIndentedValue's at `depth`), or notes the place to put it there
    // later and appends nothing.
    virtual void entry(std::string& out, const void* entry, int depth) = 0;

protected:
    ~EntryHook() = default;
};

// Appends the record as indented JSON (two blanks per level, no final newline).
void writeIndented(std::string& out, const schema::Type& type, const void* record, EntryHook* hook = nullptr);
// Appends one value as it stands at `depth` levels inside such a document.
void writeIndentedValue(std::string& out, const schema::Type& type, const void* value, int depth);

}  // namespace pavix::edgeconf
