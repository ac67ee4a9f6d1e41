#include "edgeconf/config.hpp"

namespace pavix::edgeconf {

// The site's record replaces the node-wide one whole: a zero field of the
// site's never takes the global value.
CCConfig Site::MergeCC(edgeconf::Global global) const { return CC ? *CC : global.CC; }

namespace {

std::vector<std::string> concat(const List<std::string>& first, const List<std::string>& second) {
    std::vector<std::string> out;
    out.reserve((first ? first->size() : 0) + (second ? second->size() : 0));
    if (first) out.insert(out.end(), first->begin(), first->end());
    if (second) out.insert(out.end(), second->begin(), second->end());
    return out;
}

}  // namespace

// Lists add up, global entries first; an entry in both stands twice.
WAFConfig Site::MergeWAF(edgeconf::Global global) const {
    if (!WAF) return global.WAF;
    return WAFConfig{
        .IPBlacklist = concat(global.WAF.IPBlacklist, WAF->IPBlacklist),
        .IPWhitelist = concat(global.WAF.IPWhitelist, WAF->IPWhitelist),
        .URIBlacklist = concat(global.WAF.URIBlacklist, WAF->URIBlacklist),
        .UABlacklist = concat(global.WAF.UABlacklist, WAF->UABlacklist),
    };
}

}  // namespace pavix::edgeconf
