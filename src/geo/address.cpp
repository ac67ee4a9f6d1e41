/*
 * Converts between dotted text and a 32-bit address whose first octet is the highest byte, so
 * comparing numbers compares addresses in order.
 */
#include "geo/address.hpp"

namespace pavix::geo {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::uint32_t ip = 0;
    std::size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Saturate instead of overflowing on absurdly long runs of digits.
            if (value <= 255) value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        // An empty run, as in "1..2.3", fails here, and so does 256 or more.
        if (digits == 0 || value > 255) return std::nullopt;
        ip = ip << 8 | value;
    }
    // Leftover text, such as a fifth octet or a trailing space, rejects the address.
    if (pos != text.size()) return std::nullopt;
    return ip;
}

std::string formatIPv4(std::uint32_t ip) {
    return std::to_string(ip >> 24) + '.' + std::to_string(ip >> 16 & 0xff) + '.' +
           std::to_string(ip >> 8 & 0xff) + '.' + std::to_string(ip & 0xff);
}

}  // namespace pavix::geo
