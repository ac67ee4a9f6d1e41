/*
 * Picks out a site's cache rules, sorts them by kind and splits extension lists, which buildLocs
 * then turns into locations.
 */
#include <cctype>

#include "render/internal.hpp"

namespace pavix::render {

std::span<const edgeconf::CacheRule> renderedCacheRules(const edgeconf::Site& site) {
    if (!site.Cache.Enabled || !site.Cache.Rules) return {};
    return *site.Cache.Rules;
}

CacheRuleKind cacheRuleKind(std::string_view type) {
    auto typeIs = [type](std::string_view lower) {
        if (type.size() != lower.size()) return false;
        // Only `type` is folded, so `lower` must be given in lower case.
        for (size_t i = 0; i < type.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(type[i])) != lower[i]) return false;
        return true;
    };
    if (typeIs("ext")) return CacheRuleKind::Ext;
    if (typeIs("prefix")) return CacheRuleKind::Prefix;
    return CacheRuleKind::Ignored;
}

std::vector<std::string_view> ruleExtensions(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t comma = value.find(',');
        // Without a comma this takes the whole rest. "js,,css" gives "js", "" and "css"; an empty
        // value gives one empty piece.
        out.push_back(trimSpace(value.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace pavix::render
