#pragma once

// UTF-8 and white space as the control plane sees them. Invalid UTF-8 is
// never guessed at: a byte that does not begin a valid sequence is a
// sequence of length 0, and it is never trimmed.

#include <cstddef>
#include <string_view>

namespace pavix {

// Length of the valid UTF-8 sequence at the front of s, or 0 when s is
// empty or its first byte does not begin one. Overlong forms, surrogates
// and code points above U+10FFFF are invalid. Inline because the JSON coder
// calls it for every non-ASCII character.
inline std::size_t utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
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

// Decodes the sequence at the front of s into cp; returns its length as
// utf8SequenceLength does, leaving cp alone when that is 0.
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

bool isValidUtf8(std::string_view s);

// Unicode's White_Space: ASCII's six, U+0085, U+00A0 and the separators
// up to U+3000.
bool isUnicodeSpace(char32_t c);

// s without the white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace pavix
