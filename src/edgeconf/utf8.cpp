#include "edgeconf/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace pavix::edgeconf {

namespace {

inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when no byte of s has its high bit set; eight bytes at a time because
// certificates and keys make up most of a large document.
bool allAscii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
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

size_t validUtf8Prefix(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;
    if (c < 0xE0) return s.size() >= 2 && continuation(b(1)) ? 2 : 0;
    if (c < 0xF0) {
        if (s.size() < 3) return 0;
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return b(1) >= lo && b(1) <= hi && continuation(b(2)) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (s.size() < 4) return 0;
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return b(1) >= lo && b(1) <= hi && continuation(b(2)) && continuation(b(3)) ? 4 : 0;
    }
    return 0;
}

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
        size_t n = validUtf8Prefix(s.substr(i));
        if (n == 0) {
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
        size_t n = validUtf8Prefix(s.substr(i));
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
