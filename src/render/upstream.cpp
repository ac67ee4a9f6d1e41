#include <algorithm>
#include <string>

#include "render/internal.hpp"

namespace pavix::render {

std::string hostPort(std::string_view host, int64_t port) {
    std::string out;
    out.reserve(host.size() + 24);
    bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (ipv6) out += '[';
    out += host;
    if (ipv6) out += ']';
    out += ':';
    appendInt(out, port);
    return out;
}

Upstream buildUpstream(const edgeconf::Site& site) {
    Upstream up;
    const auto& origins = site.Origins ? *site.Origins : std::vector<edgeconf::OriginConfig>{};
    if (origins.size() < 2) {
        // Without entries the single-origin form of the record stands in.
        std::string_view host = origins.empty() ? std::string_view(site.Origin.Host) : origins[0].Host;
        int64_t port = origins.empty() ? site.Origin.Port : origins[0].Port;
        up.target = site.Origin.Scheme + "://" + hostPort(host, port);
        return up;
    }

    // nginx finds the upstream of every proxy_pass by comparing its name
    // with each upstream defined before it, so a node's parse grows with the
    // square of its sites. With the id first, two names differ at their
    // first characters, and the comparison ends there instead of after a
    // shared prefix: a third of the test's processor time at 10,000 sites.
    std::string name = std::to_string(site.ID) + "_pavix_site";
    bool ipHash = site.LBStrategy == "ip_hash";
    std::string& b = up.block;
    b += "# pavix 多源站负载均衡（站点 #";
    appendInt(b, site.ID);
    b += "）\nupstream ";
    b += name;
    b += " {\n";
    if (ipHash) b += "    ip_hash;\n";
    // An upstream of backups alone has no server nginx will use, and its test
    // fails for the whole node: then the backups serve as the primaries.
    bool anyPrimary = std::ranges::any_of(origins, [](const auto& o) { return !o.Backup; });
    up.backupsPromoted = !anyPrimary;
    for (const auto& o : origins) {
        bool backup = o.Backup && anyPrimary;
        // nginx refuses "backup" under ip_hash; the hash already moves a
        // visitor to another primary when its own is down.
        if (ipHash && backup) {
            up.backupsDropped = true;
            continue;
        }
        b += "    server ";
        b += hostPort(o.Host, o.Port);
        if (o.Weight >= 2) {
            b += " weight=";
            appendInt(b, o.Weight);
        }
        b += " max_fails=2 fail_timeout=15s";
        if (backup) b += " backup";
        b += ";\n";
    }
    b += "}\n";
    up.target = site.Origin.Scheme + "://" + name;
    return up;
}

}  // namespace pavix::render
