/*
 * Decoding, validation and trimming all advance by the length utf8SequenceLength reports, and a
 * length of 0 stops each of them.
 */
#include "common/text.hpp"

namespace pavix {

std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
    std::size_t len = utf8SequenceLength(s);
    if (len == 0) return 0;
    auto lead = static_cast<unsigned char>(s[0]);
    // The mask strips the length marker from the lead byte. For E3 80 80 it is 0xFF >> 4 = 0x0F,
    // leaving 3; two shifts by six then give 0x3000.
    char32_t value = len == 1 ? lead : lead & (0xFFu >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) value = value << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    cp = value;
    return len;
}

bool isValidUtf8(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = utf8SequenceLength(s);
        if (len == 0) return false;
        s.remove_prefix(len);
    }
    return true;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    char32_t cp;
    while (std::size_t n = decodeUtf8(s, cp)) {
        if (!isUnicodeSpace(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // A valid last character begins at the lead byte before the run of
        // continuation bytes that ends s.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::string_view last = s.substr(start);
        // The sequence must fill the whole tail. With 61 20 80 the tail is 20 80, but the space
        // decodes to length 1 of 2, so the stray byte stays and trimming ends.
        if (decodeUtf8(last, cp) != last.size() || !isUnicodeSpace(cp)) break;
        s.remove_suffix(last.size());
    }
    return s;
}

}  // namespace pavix
