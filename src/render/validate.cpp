#include <cctype>
#include <cstdio>
#include <string>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

// Texts from the network go into the configuration unquoted. Each must stay
// one token: nothing that ends a directive, opens or closes a block, starts
// a comment or a quoted string, or escapes the next character.
bool isConfigToken(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f) return false;
        if (std::string_view(";{}\"'#\\").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

// Shows the refused value so that what cannot be printed can still be read.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string siteLabel(int64_t id) { return "站点 #" + std::to_string(id) + " 的 "; }

Status checkToken(std::string_view where, std::string_view field, std::string_view value) {
    if (isConfigToken(value)) return {};
    return fail(std::string(where) + std::string(field) + " 值 " + quoted(value) +
                " 不能写入配置：不得含空白、控制字符或 ; { } \" ' # \\");
}

bool equalsLower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
    return true;
}

// nginx reads ".a.com", "a.*" and "~regex" as patterns and sends matching
// requests to the site, but the scripts route only exact names and leading
// "*." wildcards, so those requests would pass no protection at all.
Status checkDomain(std::string_view where, const std::string& field, std::string_view domain) {
    if (auto st = checkToken(where, field, domain); !st) return st;
    std::string_view rest = domain.starts_with("*.") ? domain.substr(2) : domain;
    if (rest.starts_with('.') || rest.starts_with('~') || rest.find('*') != std::string_view::npos)
        return fail(std::string(where) + field + " 值 " + quoted(domain) +
                    " 不能写入配置：只能是完整域名或以 *. 开头的通配域名");
    return {};
}

Status checkSite(const edgeconf::Site& site) {
    const std::string where = siteLabel(site.ID);
    if (site.Domains) {
        for (size_t i = 0; i < site.Domains->size(); ++i)
            if (auto st = checkDomain(where, "domains[" + std::to_string(i) + "]", (*site.Domains)[i]); !st) return st;
    }
    if (auto st = checkToken(where, "origin.scheme", site.Origin.Scheme); !st) return st;
    if (auto st = checkToken(where, "origin.host_header", site.Origin.HostHeader); !st) return st;

    if (!site.Origins || site.Origins->empty()) {
        if (site.Origin.Host.empty())
            return fail("站点 #" + std::to_string(site.ID) + " 没有源站：origins 为空且 origin.host 未设置");
        if (auto st = checkToken(where, "origin.host", site.Origin.Host); !st) return st;
    } else {
        for (size_t i = 0; i < site.Origins->size(); ++i)
            if (auto st = checkToken(where, "origins[" + std::to_string(i) + "].host", (*site.Origins)[i].Host); !st)
                return st;
    }

    // Rules reach the configuration only when caching is on and the type is known.
    if (!site.Cache.Enabled || !site.Cache.Rules) return {};
    for (size_t i = 0; i < site.Cache.Rules->size(); ++i) {
        const auto& rule = (*site.Cache.Rules)[i];
        std::string field = "cache.rules[" + std::to_string(i) + "].value";
        if (equalsLower(rule.Type, "ext")) {
            std::string_view rest = rule.Value;
            for (;;) {
                size_t comma = rest.find(',');
                if (!isConfigToken(trimSpace(rest.substr(0, comma)))) return checkToken(where, field, rule.Value);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (equalsLower(rule.Type, "prefix")) {
            if (auto st = checkToken(where, field, rule.Value); !st) return st;
        }
    }
    return {};
}

}  // namespace

Status validateConfig(const edgeconf::Config& cfg) {
    const auto& g = cfg.Global;
    // An empty path would leave "levels=1:2" in its place, which nginx takes
    // as a directory name and reports success.
    if (g.CachePath.empty()) return fail("global.cache_path 为空：缓存目录必须设置");
    if (auto st = checkToken("", "global.client_max_body_size", g.ClientMaxBodySize); !st) return st;
    if (auto st = checkToken("", "global.cache_path", g.CachePath); !st) return st;
    if (auto st = checkToken("", "global.cache_max_size", g.CacheMaxSize); !st) return st;
    if (cfg.Sites)
        for (const auto& site : *cfg.Sites)
            if (auto st = checkSite(site); !st) return st;
    return {};
}

}  // namespace pavix::render
