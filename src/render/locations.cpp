#include <algorithm>
#include <string>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

void appendRegexEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
}

}  // namespace

std::vector<LocView> buildLocs(const edgeconf::Site& site, std::vector<std::string>* skipped) {
    std::vector<LocView> locs;
    // nginx refuses two prefix locations of one path, and "^~ /" is the same
    // path as the catch-all: either would fail the test of the whole node.
    // "/" gives its ttl to the catch-all; a later rule of a path already
    // taken is left out.
    std::int64_t catchAllTTL = 0;
    bool catchAllTaken = false;
    std::vector<std::string> prefixes;
    for (const auto& rule : renderedCacheRules(site)) {
        const CacheRuleKind kind = cacheRuleKind(rule.Type);
        if (kind == CacheRuleKind::Ext) {
            std::string m = "~* \\.(?:";
            bool first = true;
            for (std::string_view ext : ruleExtensions(rule.Value)) {
                if (!first) m += '|';
                first = false;
                appendRegexEscaped(m, ext);
            }
            m += ")$";
            locs.push_back({std::move(m), rule.TTL});
        } else if (kind == CacheRuleKind::Prefix) {
            std::string path = rule.Value.starts_with('/') ? rule.Value : "/" + rule.Value;
            bool taken = path == "/" ? catchAllTaken : std::ranges::find(prefixes, path) != prefixes.end();
            if (taken) {
                if (skipped) skipped->push_back(path);
                continue;
            }
            if (path == "/") {
                catchAllTaken = true;
                catchAllTTL = rule.TTL;
                continue;
            }
            prefixes.push_back(path);
            locs.push_back({"^~ " + path, rule.TTL});
        }
    }
    locs.push_back({"", catchAllTTL});
    return locs;
}

}  // namespace pavix::render
