-- pavix_access: the access chain, run for every request to a site server.
local _M = {}

-- The chain reads the worker's current document at the moment of use, so a
-- document that the loader replaces takes effect with the next request. It
-- writes nothing to the log: a refusal is an answer, not an error.

local init = require("pavix_init")

local geo_ok, geo = pcall(require, "pavix_geo")

local ngx = ngx
local ngx_var = ngx.var
local ngx_header = ngx.header
local ngx_print = ngx.print
local ngx_exit = ngx.exit
local ngx_redirect = ngx.redirect
local re_match = ngx.re.match
local type = type
local floor = math.floor
local str_byte = string.byte
local str_sub = string.sub
local str_find = string.find
local str_lower = string.lower

local match_site = init.match_site
local ip4_to_num = init.ip4_to_num

-- State of the CC protection, shared by all workers.
local cc_dict = ngx.shared.pavix_cc

local ACME_PREFIX = "/.well-known/acme-challenge/"
local ACME_PREFIX_LEN = #ACME_PREFIX
local FORBIDDEN = "403 Forbidden"
local REFERER_HOST = [[^https?://([^/:]+)]]

local function client_ip()
    return ngx_var.remote_addr or ""
end

-- The lists arrive as matchers that the loader built from waf.ip_whitelist
-- and waf.ip_blacklist; the answer is that of scanning the list.
local function in_list(m, ip)
    if not m then
        return false
    end
    if m.exact[ip] then
        return true
    end
    local lens = m.lens
    local nlens = #lens
    if nlens == 0 and not m.any_v4 then
        return false
    end
    local num = ip4_to_num(ip)
    if not num then
        return false
    end
    if m.any_v4 then
        return true
    end
    local nets, divisors = m.nets, m.divisors
    for i = 1, nlens do
        if nets[lens[i]][floor(num / divisors[i])] then
            return true
        end
    end
    return false
end

local function deny(status, body)
    ngx.status = status
    ngx_header["Content-Type"] = "text/html; charset=utf-8"
    ngx_header["Cache-Control"] = "no-store"
    ngx_print(body)
    return ngx_exit(status)
end

-- ==== CC protection begins ====
-- Rate limiting and visitor challenges. Until built, every request passes.
local function cc_check(site, ip)
    return true
end
-- ==== CC protection ends ====

-- Answers a pending HTTP-01 challenge; returns only when the request is not
-- that challenge.
local function acme_answer(ch)
    local token, key_auth = ch.token, ch.key_auth
    if type(token) ~= "string" or type(key_auth) ~= "string" then
        return
    end
    local uri = ngx_var.request_uri or ""
    if str_sub(uri, 1, ACME_PREFIX_LEN) ~= ACME_PREFIX then
        return
    end
    local stop = str_find(uri, "?", ACME_PREFIX_LEN + 1, true)
    local requested = str_sub(uri, ACME_PREFIX_LEN + 1, stop and stop - 1 or -1)
    if requested == "" or requested ~= token then
        return
    end
    local domain = ch.domain
    if type(domain) ~= "string" then
        domain = ""
    end
    if str_lower(ngx_var.host or "") ~= str_lower(domain) then
        return
    end
    ngx.status = 200
    ngx_header["Content-Type"] = "text/plain"
    ngx_print(key_auth, "\n")
    return ngx_exit(200)
end

local function geo_check(site)
    local g = site.geo
    if not g or g.enabled ~= true or not geo_ok then
        return
    end
    if not geo.loaded() then
        local path = init.geo_db_path
        if not path or path == "" or not geo.load(path) then
            return
        end
    end
    local region = geo.search(client_ip())
    if not region or region == "" then
        return
    end

    local allow = g.mode == "allow"
    local bar1 = str_find(region, "|", 1, true)
    if bar1 then
        local country = str_sub(region, 1, bar1 - 1)
        local bar2 = str_find(region, "|", bar1 + 1, true)
        local province = str_sub(region, bar1 + 1, bar2 and bar2 - 1 or -1)

        local countries = site._geo_countries
        for i = 1, #countries do
            if countries[i] == country then
                if allow then
                    return
                end
                return deny(403, FORBIDDEN)
            end
        end
        local provinces = site._geo_provinces
        for i = 1, #provinces do
            if provinces[i] == province then
                if allow then
                    return
                end
                return deny(403, FORBIDDEN)
            end
        end
    end

    if allow then
        return deny(403, FORBIDDEN)
    end
end

local function hotlink_deny(hl)
    local url = hl.redirect_url
    if hl.action == "redirect" and url ~= "" then
        return ngx_redirect(url, 302)
    end
    return deny(403, FORBIDDEN)
end

local referer_caps = {}

local function referer_host(referer)
    if not referer or referer == "" then
        return nil
    end
    local m = re_match(str_lower(referer), REFERER_HOST, "jo", nil, referer_caps)
    return m and m[1] or nil
end

local function hotlink_check(site)
    local hl = site.hotlink
    if not hl or hl.enabled ~= true then
        return
    end
    local host = referer_host(ngx_var.http_referer)
    if not host then
        if hl.allow_empty then
            return
        end
        return hotlink_deny(hl)
    end

    local hlen = #host
    local wl = site._hl_wl
    for i = 1, #wl do
        local w = wl[i]
        if host == w then
            return
        end
        local wlen = #w
        if hlen > wlen and str_byte(host, hlen - wlen) == 46
           and str_sub(host, hlen - wlen + 1) == w then
            return
        end
    end
    return hotlink_deny(hl)
end

-- joined: the patterns as one alternation, when the loader could build one.
local function any_match(joined, patterns, subject)
    if joined then
        return joined:match(subject)
    end
    for i = 1, #patterns do
        if patterns[i]:match(subject) then
            return true
        end
    end
    return false
end

function _M.access()
    local cfg = init.cfg
    if not cfg then
        return
    end
    local ch = cfg.challenge
    if type(ch) == "table" then
        acme_answer(ch)
    end

    local site = match_site(ngx_var.host)
    if not site then
        return
    end

    local ip = client_ip()
    if in_list(site._ip_wl, ip) then
        return
    end
    if in_list(site._ip_bl, ip) then
        return deny(403, FORBIDDEN)
    end

    local uri_re = site._uri_re
    if uri_re[1] and any_match(site._uri_any, uri_re, ngx_var.request_uri or "") then
        return deny(403, FORBIDDEN)
    end
    local ua_re = site._ua_re
    if ua_re[1] and any_match(site._ua_any, ua_re, ngx_var.http_user_agent or "") then
        return deny(403, FORBIDDEN)
    end

    geo_check(site)
    hotlink_check(site)
    cc_check(site, site.id)
end

return _M
