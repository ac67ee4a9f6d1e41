/*
 * Decides whether a region text may be stored, and renders untrusted text for error messages.
 * regionProblem returns the first broken rule as a message, or nothing when the region is
 * acceptable, and quotes the region through quotedExcerpt so that long or unprintable input cannot
 * garble the message.
 */
#include "geo/region.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"
#include "geo/format.hpp"

namespace pavix::geo {

std::string quotedExcerpt(std::string_view text) {
    constexpr std::size_t kMaxShown = 80;
    std::size_t shown = text.size();
    if (shown > kMaxShown) {
        // The cut lands at 80 bytes or, if byte 80 continues a character, at that character's
        // first byte.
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
    // Searches treat longer entries as not found, so storing one would make its addresses
    // unanswerable.
    if (region.size() > kMaxRegionLen)
        return "the region is " + std::to_string(region.size()) + " bytes long, more than " +
               std::to_string(kMaxRegionLen);
    // Checked before any message quotes the region, so the excerpts below hold valid text.
    if (!isValidUtf8(region)) return "the region is not valid UTF-8";
    // A line break inside a region would not survive a dump and rebuild.
    for (char c : region)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the region " + quotedExcerpt(region) + " contains a control character";
    // Bars separate fields, so "a|b|c" has two bars and three fields, and empty fields count too.
    auto fields = std::count(region.begin(), region.end(), '|') + 1;
    if (fields != kRegionFields)
        return "the region " + quotedExcerpt(region) + " has " + std::to_string(fields) + " fields instead of " +
               std::to_string(kRegionFields);
    auto country = region.substr(0, region.find('|'));
    if (country.empty() || country == "0") return "the region " + quotedExcerpt(region) + " has no country";
    return std::nullopt;
}

}  // namespace pavix::geo
