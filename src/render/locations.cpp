#include <algorithm>
#include <cctype>
#include <string>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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
    if (site.Cache.Enabled && site.Cache.Rules) {
        for (const auto& rule : *site.Cache.Rules) {
            std::string type = lower(rule.Type);
            if (type == "ext") {
                std::string m = "~* \\.(?:";
                std::string_view rest = rule.Value;
                // Empty pieces stay as empty alternatives.
                for (bool first = true;; first = false) {
                    size_t comma = rest.find(',');
                    if (!first) m += '|';
                    appendRegexEscaped(m, trimSpace(rest.substr(0, comma)));
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
                m += ")$";
                locs.push_back({std::move(m), rule.TTL});
            } else if (type == "prefix") {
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
    }
    locs.push_back({"", catchAllTTL});
    return locs;
}

}  // namespace pavix::render
