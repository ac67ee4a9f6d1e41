#include <string>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

void appendLocation(std::string& out, const SiteView& v, const LocView& loc) {
    out += "    location ";
    out += loc.matcher.empty() ? std::string_view("/") : std::string_view(loc.matcher);
    out += " {\n";
    out += "        proxy_pass ";
    out += v.upstream;
    out += ";\n";
    out += "        proxy_ssl_server_name on;\n";
    // The origin picks its certificate by this name, so it must be the site
    // it is asked for, not the upstream's name or a bare address.
    out += "        proxy_ssl_name ";
    out += v.hostHeader;
    out += ";\n";
    out += "        proxy_set_header Host ";
    out += v.hostHeader;
    out += ";\n";
    out += "        proxy_set_header X-Real-IP $remote_addr;\n"
           "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
           "        proxy_set_header X-Forwarded-Proto $scheme;\n"
           "        proxy_http_version 1.1;\n"
           "        proxy_set_header Upgrade $http_upgrade;\n"
           "        proxy_set_header Connection $connection_upgrade;\n"
           "        proxy_read_timeout 120s;\n"
           "        proxy_buffering on;\n";
    if (loc.ttl != 0) {
        out += "        proxy_cache pavix_cache;\n";
        // Sites sharing one origin differ only in the Host they send it, so
        // the key carries that Host or one site's pages reach the other.
        out += "        proxy_cache_key \"$proxy_host|";
        out += v.hostHeader;
        out += "|$request_uri\";\n";
        out += "        proxy_cache_valid 200 301 302 ";
        appendInt(out, loc.ttl);
        out += "s;\n";
        out += "        proxy_ignore_headers Set-Cookie Vary Cache-Control Expires;\n";
        // An answer that sets a cookie belongs to the visitor who asked: it
        // reaches that visitor whole and is not stored, so no cached answer
        // hands one visitor's cookie to the next (logins keep working under
        // a rule for "/"). The variable holds only the first Set-Cookie, and
        // an empty one or "0" reads as none, which would store a cookie sent
        // in a later header; the header filter sees them all, and runs
        // before the answer is judged for storing.
        out += "        set $pavix_sets_cookie \"\";\n";
        out += "        header_filter_by_lua_block { if ngx.header[\"Set-Cookie\"] then ngx.var.pavix_sets_cookie = 1 end }\n";
        out += "        proxy_no_cache $upstream_http_set_cookie $pavix_sets_cookie;\n";
        out += "        add_header X-Cache $upstream_cache_status;\n";
    }
    out += "    }\n";
}

// The scripts take the rules and counters of the site whose server block
// nginx chose, which by host name alone they cannot tell: nginx prefers the
// first of two servers with one exact name and the longest wildcard. A
// server-level set runs before any location is chosen, so the access and
// log phases of every request this server takes see it.
void appendSiteId(std::string& out, const SiteView& v) {
    out += "    set $pavix_site_id ";
    appendInt(out, v.id);
    out += ";\n";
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
    appendSiteId(out, v);
    appendScriptsAndLocations(out, v);
    out += "}\n";
}

void appendHttpsServer(std::string& out, const SiteView& v) {
    out += "server {\n    listen 443 ssl http2;\n    server_name ";
    out += v.domains;
    out += ";\n";
    appendSiteId(out, v);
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
    if (v.forceRedirect)
        appendRedirectServer(out, v);
    else
        appendHttpServer(out, v);
    out += '\n';
    appendHttpsServer(out, v);
}

}  // namespace pavix::render
