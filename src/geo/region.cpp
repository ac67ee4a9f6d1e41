#include "geo/region.hpp"

#include <algorithm>
#include <cstdint>

#include "geo/format.hpp"

namespace pavix::geo {
namespace {

bool isUtf8(std::string_view s) {
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 0; i < s.size();) {
        unsigned c = u(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t least;
        if ((c & 0xe0) == 0xc0) extra = 1, least = 0x80;
        else if ((c & 0xf0) == 0xe0) extra = 2, least = 0x800;
        else if ((c & 0xf8) == 0xf0) extra = 3, least = 0x10000;
        else return false;
        if (i + extra >= s.size()) return false;
        std::uint32_t cp = c & (0x3fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((u(i + k) & 0xc0) != 0x80) return false;
            cp = cp << 6 | (u(i + k) & 0x3f);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string quotedExcerpt(std::string_view text) {
    constexpr std::size_t kMaxShown = 80;
    std::size_t shown = text.size();
    if (shown > kMaxShown) {
        shown = kMaxShown;
        // Never split a UTF-8 sequence.
        while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80) --shown;
    }
    std::string out = "\"";
    for (char c : text.substr(0, shown)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    if (shown < text.size()) out += " (" + std::to_string(text.size()) + " bytes, cut)";
    return out;
}

std::optional<std::string> regionProblem(std::string_view region) {
    if (region.empty()) return "the region is empty";
    if (region.size() > kMaxRegionLen)
        return "the region is " + std::to_string(region.size()) + " bytes long, more than " +
               std::to_string(kMaxRegionLen);
    if (!isUtf8(region)) return "the region is not valid UTF-8";
    // A line break inside a region would not survive a dump and rebuild.
    for (char c : region)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the region " + quotedExcerpt(region) + " contains a control character";
    auto fields = std::count(region.begin(), region.end(), '|') + 1;
    if (fields != kRegionFields)
        return "the region " + quotedExcerpt(region) + " has " + std::to_string(fields) + " fields instead of " +
               std::to_string(kRegionFields);
    auto country = region.substr(0, region.find('|'));
    if (country.empty() || country == "0") return "the region " + quotedExcerpt(region) + " has no country";
    return std::nullopt;
}

}  // namespace pavix::geo
