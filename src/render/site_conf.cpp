#include <string>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

// An answer is kept for later visitors only when it is the same for all of
// them: the header filter (pavix.store) marks the others, which the main
// configuration's proxy_no_cache then leaves out.
constexpr std::string_view kNoStoreFilter =
    "        header_filter_by_lua_block { require(\"pavix.store\").header_filter() }\n";

// Everything a location shares with the others stands once in the main
// configuration (headers, key, cache rules), where nginx keeps one copy for
// all; a location names only its origin and how long it keeps answers.
void appendLocation(std::string& out, const SiteView& v, const LocView& loc) {
    out += "    location ";
    out += loc.matcher.empty() ? std::string_view("/") : std::string_view(loc.matcher);
    out += " {\n";
    out += "        proxy_pass ";
    out += v.upstream;
    out += ";\n";
    if (loc.ttl == 0) {
        out += "        proxy_cache off;\n";
    } else {
        out += "        proxy_cache_valid 200 301 302 ";
        appendInt(out, loc.ttl);
        out += "s;\n";
        out += kNoStoreFilter;
    }
    out += "    }\n";
}

// The scripts take the rules and counters of the site whose server block
// nginx chose, which by host name alone they cannot tell: nginx prefers the
// first of two servers with one exact name and the longest wildcard. A
// server-level set runs before any location is chosen, so the access and
// log phases of every request this server takes see it.
//
// The Host the origin is asked for, its TLS name and the cache key's Host
// come from $pavix_origin_host, which is the request's host unless the site
// names another.
void appendSiteVariables(std::string& out, const SiteView& v) {
    out += "    set $pavix_site_id ";
    appendInt(out, v.id);
    out += ";\n";
    if (v.hostHeader != "$host") {
        out += "    set $pavix_origin_host ";
        out += v.hostHeader;
        out += ";\n";
    }
}

void appendScriptsAndLocations(std::string& out, const SiteView& v) {
    out += "\n    access_by_lua_file ";
    out += v.accessLuaMain;
    out += ";\n    log_by_lua_file ";
    out += v.logLuaMain;
    out += ";\n";
    for (const LocView& loc : v.locations) {
        out += '\n';
        appendLocation(out, v, loc);
    }
}

void appendHttpServer(std::string& out, const SiteView& v) {
    out += "server {\n    listen 80;\n    server_name ";
    out += v.domains;
    out += ";\n";
    appendSiteVariables(out, v);
    appendScriptsAndLocations(out, v);
    out += "}\n";
}

// A site that serves both schemes has one server for both ports: the
// certificate applies to the TLS port alone, and its locations, their
// settings and the site's variables are held once instead of twice.
void appendHttpsServer(std::string& out, const SiteView& v, bool plainToo) {
    out += plainToo ? "server {\n    listen 80;\n    listen 443 ssl http2;\n    server_name "
                    : "server {\n    listen 443 ssl http2;\n    server_name ";
    out += v.domains;
    out += ";\n";
    appendSiteVariables(out, v);
    out += "\n    ssl_certificate ";
    out += v.certPath;
    out += ";\n    ssl_certificate_key ";
    out += v.keyPath;
    out += ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
    appendScriptsAndLocations(out, v);
    out += "}\n";
}

void appendRedirectServer(std::string& out, const SiteView& v) {
    out += "# HTTP -> HTTPS 强制跳转\nserver {\n    listen 80;\n    server_name ";
    out += v.domains;
    out += ";\n    access_log off;\n    return 301 https://$host$request_uri;\n}\n";
}

}  // namespace

void appendSiteConf(std::string& out, const SiteView& v) {
    out += "# pavix 站点 #";
    appendInt(out, v.id);
    out += " 配置 — 由 agent 自动生成，请勿手工编辑\n\n";
    if (!v.upstreamBlock.empty()) {
        out += v.upstreamBlock;
        out += '\n';
    }
    if (!v.sslEnabled) {
        appendHttpServer(out, v);
        return;
    }
    if (v.forceRedirect) {
        appendRedirectServer(out, v);
        out += '\n';
    }
    appendHttpsServer(out, v, !v.forceRedirect);
}

}  // namespace pavix::render
