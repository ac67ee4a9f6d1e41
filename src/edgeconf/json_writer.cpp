/*
 * Turns a record into indented JSON by walking its schema table, so one piece of code serves
 * records of different types. Without a hook, writeIndented first sizes the buffer from estimate;
 * a Writer then descends from the root, where value chooses by kind, and record and entries call
 * back into it one level deeper. With a hook, the entries of one list type are left to it, and
 * writeIndentedValue can supply the text of a single entry. Output is appended, so text already in
 * the string stays.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "edgeconf/json_io.hpp"
#include "edgeconf/utf8.hpp"

namespace pavix::edgeconf {

using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

void newline(std::string& out, int depth) {
    // Documents nest seven levels; one copy from a ready line start is
    // cheaper than filling blanks at every line.
    static constexpr std::string_view lineStart = "\n                                ";
    // The line break plus two blanks a level: depth 2 gives 5 characters.
    size_t width = 1 + static_cast<size_t>(depth) * 2;
    if (width <= lineStart.size()) {
        out.append(lineStart.data(), width);
        return;
    }
    out += '\n';
    out.append(width - 1, ' ');
}

// Decides what omitEmpty drops. An Optional counts by presence alone, so a present record full of
// zeros is still written, while a List is empty both when absent and when it holds nothing. A
// Record never is, so the flag has no effect on one.
bool isEmpty(const Type& type, const void* at) {
    switch (type.kind) {
        case Kind::Integer: return *static_cast<const int64_t*>(at) == 0;
        case Kind::Text: return static_cast<const std::string*>(at)->empty();
        case Kind::Boolean: return !*static_cast<const bool*>(at);
        case Kind::Optional: return !type.present(at);
        case Kind::List:
            return !type.present(at) || type.size(type.content(at)) == 0;
        case Kind::Vector: return type.size(at) == 0;
        case Kind::Record: return false;
    }
    return false;
}

// A generous guess of the written size, so that a large document is written
// into one allocation instead of being copied at every doubling.
size_t estimate(const Type& type, const void* at, int depth);

// For an entry, the 2 covers comma and line break and the rest its indentation; the 4 and depth *
// 2 cover the brackets and the closing line.
size_t estimateEntries(const Type& type, const void* content, int depth) {
    size_t total = 4 + depth * 2;
    for (size_t i = 0, n = type.size(content); i < n; ++i)
        total += 2 + (depth + 1) * 2 + estimate(*type.element, type.entryAt(content, i), depth + 1);
    return total;
}

size_t estimate(const Type& type, const void* at, int depth) {
    switch (type.kind) {
        // 20 is the length of the longest 64-bit value, -9223372036854775808.
        case Kind::Integer:
        case Kind::Boolean: return 20;
        // Adds only the quotes; escapes can make the written text longer.
        case Kind::Text: return static_cast<const std::string*>(at)->size() + 2;
        case Kind::Optional: return type.present(at) ? estimate(*type.element, type.content(at), depth) : 4;
        case Kind::List: return type.present(at) ? estimateEntries(type, type.content(at), depth) : 4;
        case Kind::Vector: return estimateEntries(type, at, depth);
        case Kind::Record: {
            size_t total = 4 + depth * 2;
            void* record = const_cast<void*>(at);
            // The 6 is two quotes, colon, blank, comma and line break. Fields that will be omitted
            // are counted too, which errs on the high side.
            for (const Field& f : type.fields)
                total += f.key.size() + 6 + (depth + 1) * 2 + estimate(*f.type, f.at(record), depth + 1);
            return total;
        }
    }
    return 20;
}

// Writes one value with its nested ones; entries of the hook's lists go
// through the hook.
class Writer {
public:
    Writer(std::string& out, EntryHook* hook) : out_(out), hook_(hook) {}

    void value(const Type& type, const void* at, int depth) {
        switch (type.kind) {
            case Kind::Integer: out_ += std::to_string(*static_cast<const int64_t*>(at)); return;
            case Kind::Text: appendQuoted(out_, *static_cast<const std::string*>(at)); return;
            case Kind::Boolean: out_ += *static_cast<const bool*>(at) ? "true" : "false"; return;
            case Kind::Record: record(type, at, depth); return;
            case Kind::Optional:
                if (!type.present(at))
                    out_ += "null";
                else
                    record(*type.element, type.content(at), depth);
                return;
            case Kind::List:
                if (!type.present(at))
                    out_ += "null";
                else
                    entries(type, type.content(at), depth);
                return;
            case Kind::Vector: entries(type, at, depth); return;
        }
    }

private:
    void entries(const Type& type, const void* content, int depth) {
        size_t n = type.size(content);
        if (n == 0) {
            out_ += "[]";
            return;
        }
        // Compares addresses: a type has a single TypeOf value, so the same pointer means the same
        // entry type.
        const bool hooked = hook_ && hook_->element == type.element;
        out_ += '[';
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) out_ += ',';
            // Separator and indentation go out before the hook is called, so a hook adds only the
            // entry's own text.
            newline(out_, depth + 1);
            if (hooked)
                hook_->entry(out_, type.entryAt(content, i), depth + 1);
            else
                value(*type.element, type.entryAt(content, i), depth + 1);
        }
        newline(out_, depth);
        out_ += ']';
    }

    void record(const Type& type, const void* at, int depth) {
        // The tables hand out mutable addresses; nothing is written through them.
        void* rec = const_cast<void*>(at);
        // Tracked apart from the loop, since leading fields may be omitted and the first one
        // written must have no comma.
        bool first = true;
        out_ += '{';
        for (const Field& f : type.fields) {
            const void* v = f.at(rec);
            if (f.omitEmpty && isEmpty(*f.type, v)) continue;
            if (!first) out_ += ',';
            first = false;
            newline(out_, depth + 1);
            out_ += '"';
            out_ += f.key;
            out_ += "\": ";
            if (f.writtenEmpty)
                out_ += "\"\"";
            else
                value(*f.type, v, depth + 1);
        }
        if (first) {
            out_ += '}';
            return;
        }
        newline(out_, depth);
        out_ += '}';
    }

    std::string& out_;
    EntryHook* hook_;
};

}  // namespace

void writeIndented(std::string& out, const Type& type, const void* record, EntryHook* hook) {
    // With a hook, the entries it takes over are most of a large document.
    if (!hook) {
        size_t guess = estimate(type, record, 0);
        // A sixteenth on top leaves some room for escapes: a guess of 1600 reserves 1700. Falling
        // short only costs another allocation.
        out.reserve(out.size() + guess + guess / 16);
    }
    Writer(out, hook).value(type, record, 0);
}

// Puts no line break or indentation ahead of the value; depth only shapes the lines inside it.
void writeIndentedValue(std::string& out, const Type& type, const void* value, int depth) {
    Writer(out, nullptr).value(type, value, depth);
}

}  // namespace pavix::edgeconf
