/*
 * Makes arbitrary bytes fit for JSON, either as a cleaned copy or appended as a quoted string.
 * Both functions walk the input by utf8SequenceLength and treat a result of 0 as one bad byte,
 * skipping just that byte so that valid text right after it is kept.
 */
#include "edgeconf/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace pavix::edgeconf {

namespace {

// True when no byte of s has its high bit set; eight bytes at a time because
// certificates and keys make up most of a large document.
bool allAscii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    // Every word is ORed into one accumulator and tested once at the end, so the loop has no early
    // exit; the mask picks the top bit of each of the eight bytes.
    uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
    }
    for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
    return (acc & 0x8080808080808080ULL) == 0;
}

constexpr char hexDigits[] = "0123456789abcdef";

enum ByteClass : unsigned char { plain, escaped, multibyte };

constexpr auto byteClasses = [] {
    std::array<ByteClass, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x80)
            t[c] = multibyte;
        else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
            t[c] = escaped;
    }
    return t;
}();

}  // namespace

// s must not view dst's own bytes, because the slow path clears dst before it reads s.
bool assignSanitized(std::string& dst, std::string_view s) {
    if (allAscii(s)) {
        dst.assign(s);
        return true;
    }
    dst.clear();
    dst.reserve(s.size());
    bool clean = true;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8SequenceLength(s.substr(i));
        if (n == 0) {
            // These three bytes are U+FFFD in UTF-8, so the result can outgrow the reserved size.
            dst += "\xEF\xBF\xBD";
            clean = false;
            ++i;
        } else {
            dst.append(s.data() + i, n);
            i += n;
        }
    }
    return clean;
}

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    size_t run = 0;  // start of the bytes not yet copied
    // Copies the pending bytes from run up to i. Each branch that writes a replacement calls it
    // first and then moves run past the replaced input; otherwise bytes would be lost or written
    // twice.
    auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        ByteClass k = byteClasses[c];
        if (k == plain) {
            ++i;
            continue;
        }
        if (k == escaped) {
            flush();
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += hexDigits[c >> 4];
                    out += hexDigits[c & 0xF];
            }
            run = ++i;
            continue;
        }
        size_t n = utf8SequenceLength(s.substr(i));
        if (n == 0) {
            flush();
            out += "\\ufffd";
            run = ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in JavaScript.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            flush();
            // The sequences are E2 80 A8 and E2 80 A9; the 0xFE mask accepts both, so the last
            // byte decides which escape is written.
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            run = i += 3;
            continue;
        }
        i += n;
    }
    flush();
    out += '"';
}

}  // namespace pavix::edgeconf
