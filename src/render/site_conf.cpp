#include <string>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

// Headers a visitor could send that origins commonly read as the host,
// scheme, port or path of the request and build links or routes from. The
// node never passes them on: a page built from them would reach every later
// visitor from the cache. X-Forwarded-Host and X-Forwarded-Proto are set to
// the request's own values instead.
constexpr std::string_view kStrippedHeaders[] = {
    "Forwarded",       "X-Forwarded-Scheme", "X-Forwarded-Ssl",  "Front-End-Https",
    "X-Url-Scheme",    "X-Forwarded-Port",   "X-Forwarded-Server", "X-Host",
    "X-Original-Host", "X-Forwarded-Prefix", "X-Original-URL",   "X-Rewrite-URL",
};

// An answer is kept for later visitors only when it is the same for all of
// them: not one that sets a cookie, not one the origin marks private or
// no-store, not one that varies by anything but the encoding (which the key
// holds). The header filter sees every header of a name, where
// $upstream_http_* holds only the first, and it runs before the answer is
// judged for storing; proxy_ignore_headers does not hide the headers from
// it, so the ttl rules still override max-age and Expires.
constexpr std::string_view kNoStoreFilter = R"lua(        set $pavix_no_store "";
        header_filter_by_lua_block {
            local h = ngx.header
            local vary, cc = h["Vary"], h["Cache-Control"]
            if type(vary) == "table" then vary = table.concat(vary, ",") end
            if type(cc) == "table" then cc = table.concat(cc, ",") end
            if h["Set-Cookie"]
                or vary and ngx.re.find(vary, "(?:^|,)\\s*+(?!accept-encoding\\s*(?:,|$))[^\\s,]", "ijo")
                or cc and ngx.re.find(cc, "(?:^|,)\\s*(?:private|no-store)\\s*(?:[,=]|$)", "ijo") then
                ngx.var.pavix_no_store = 1
            end
        }
)lua";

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
           "        proxy_set_header X-Forwarded-Host $host;\n";
    for (std::string_view name : kStrippedHeaders) {
        out += "        proxy_set_header ";
        out += name;
        out += " \"\";\n";
    }
    out += "        proxy_http_version 1.1;\n"
           "        proxy_set_header Upgrade $pavix_upgrade;\n"
           "        proxy_set_header Connection $connection_upgrade;\n"
           "        proxy_read_timeout 120s;\n"
           "        proxy_buffering on;\n";
    if (loc.ttl != 0) {
        out += "        proxy_cache pavix_cache;\n";
        // What the origin sees of the visitor's encodings is part of the key,
        // so an answer only reaches visitors who accept its encoding. Sites
        // sharing one origin differ only in the Host they send it, so the key
        // carries that Host or one site's pages reach the other; the scheme
        // keeps a redirect to HTTPS away from HTTPS visitors.
        out += "        proxy_set_header Accept-Encoding $pavix_accept_encoding;\n";
        out += "        proxy_cache_key \"$scheme|$proxy_host|";
        out += v.hostHeader;
        out += "|$pavix_accept_encoding|$request_uri\";\n";
        out += "        proxy_cache_valid 200 301 302 ";
        appendInt(out, loc.ttl);
        out += "s;\n";
        out += "        proxy_ignore_headers Set-Cookie Vary Cache-Control Expires;\n";
        out += "        proxy_cache_bypass $pavix_uncached_request;\n";
        out += kNoStoreFilter;
        out += "        proxy_no_cache $pavix_uncached_request $pavix_no_store;\n";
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
