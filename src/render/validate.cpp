#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "common/workdir_layout.hpp"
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

// nginx reads ".a.com", "a.*" and "~regex" as patterns and sends matching
// requests to the site, but the scripts route only exact names and leading
// "*." wildcards, so those requests would pass no protection at all. A bare
// "*." names nothing and fails the server's test for the whole node.
Status checkDomain(std::string_view where, const std::string& field, std::string_view domain) {
    if (auto st = checkToken(where, field, domain); !st) return st;
    const bool wildcard = domain.starts_with("*.");
    std::string_view rest = wildcard ? domain.substr(2) : domain;
    if ((wildcard && rest.empty()) || rest.starts_with('.') || rest.starts_with('~') ||
        rest.find('*') != std::string_view::npos)
        return fail(std::string(where) + field + " 值 " + quoted(domain) +
                    " 不能写入配置：只能是完整域名或以 *. 开头的通配域名");
    return {};
}

// Whether nginx, connecting to this origin host, could reach the node
// itself. nginx hands a host that is not a plain dotted quad to the system
// resolver, which also reads "127.1", "0x7f.0.0.1" and "2130706433" as
// addresses, so the numeric forms are read the resolver's way. Names are
// judged without a lookup: only those that name this host by convention.
bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string name(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    in_addr v4{};
    if (inet_aton(name.c_str(), &v4) != 0) {
        uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 127 || a == 0;  // 0.0.0.0 connects to this host too
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            const uint8_t* b = v6.s6_addr;
            return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
        }
        return false;
    }
    return name == "localhost" || name.ends_with(".localhost") || name == "localhost.localdomain" ||
           name == "ip6-localhost" || name == "ip6-loopback";
}

// A site proxied to the node's own endpoint would hand any visitor the
// node's statistics, and take them from the agent.
Status checkNotLocalEndpoint(std::string_view where, std::string_view field, std::string_view host, int64_t port) {
    if (port != layout::kLocalEndpointPort || !isLoopbackHost(host)) return {};
    return fail(std::string(where) + std::string(field) + " " + quoted(hostPort(host, port)) +
                " 不能作为源站：回环地址的 " + std::to_string(layout::kLocalEndpointPort) + " 端口是本节点的内部接口");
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
        if (auto st = checkNotLocalEndpoint(where, "origin", site.Origin.Host, site.Origin.Port); !st) return st;
    } else {
        for (size_t i = 0; i < site.Origins->size(); ++i) {
            const auto& o = (*site.Origins)[i];
            const std::string field = "origins[" + std::to_string(i) + "]";
            if (auto st = checkToken(where, field + ".host", o.Host); !st) return st;
            if (auto st = checkNotLocalEndpoint(where, field, o.Host, o.Port); !st) return st;
        }
    }

    // Only what reaches a location is checked: the blanks around each
    // extension are trimmed away before it does.
    const auto rules = renderedCacheRules(site);
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        const std::string field = "cache.rules[" + std::to_string(i) + "].value";
        switch (cacheRuleKind(rule.Type)) {
            case CacheRuleKind::Ext:
                for (std::string_view ext : ruleExtensions(rule.Value))
                    if (!isConfigToken(ext)) return checkToken(where, field, rule.Value);
                break;
            case CacheRuleKind::Prefix:
                if (auto st = checkToken(where, field, rule.Value); !st) return st;
                break;
            case CacheRuleKind::Ignored: break;
        }
    }
    return {};
}

}  // namespace

Status validateConfig(const edgeconf::Config& cfg) {
    const auto& g = cfg.Global;
    if (auto st = checkToken("", "global.client_max_body_size", g.ClientMaxBodySize); !st) return st;
    if (auto st = checkToken("", "global.cache_path", g.CachePath); !st) return st;
    if (auto st = checkToken("", "global.cache_max_size", g.CacheMaxSize); !st) return st;
    // A site that renders nothing cannot break a file, and refusing it would
    // hold back the whole document for a draft; the scripts' copy keeps it.
    if (!cfg.Sites) return {};
    for (const auto& site : *cfg.Sites) {
        if (!rendersServer(site)) continue;
        if (auto st = checkSite(site); !st) return st;
    }
    return {};
}

}  // namespace pavix::render
