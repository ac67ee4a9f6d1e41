-- pavix.hotlink: refusal of requests referred from other sites: the site's
-- hotlink part prepared when the document loads, checked on every request.
local memo = require("pavix.memo")
local respond = require("pavix.respond")
local values = require("pavix.values")

local ngx = ngx
local ngx_var = ngx.var
local ngx_redirect = ngx.redirect
local type = type
local tostring = tostring
local str_byte = string.byte
local str_find = string.find
local str_lower = string.lower
local str_match = string.match
local str_sub = string.sub
local deny = respond.deny
local FORBIDDEN = respond.FORBIDDEN
local list_of = values.list
local absent = values.absent

local _M = {}

local function trim(s)
    return (str_match(s, "^[ \t\n\v\f\r]*(.-)[ \t\n\v\f\r]*$"))
end

local function clean_whitelist(list)
    local out, seen = {}, {}
    for i = 1, #list do
        local w = trim(str_lower(tostring(list[i])))
        if str_sub(w, 1, 2) == "*." then
            w = str_sub(w, 3)
        end
        if w ~= "" and not seen[w] then
            seen[w] = true
            out[#out + 1] = w
        end
    end
    return out
end

-- The settings with their defaults filled in, and the whitelist as host
-- names in lower case, trimmed, without a leading "*." and without
-- duplicates or empty entries (site._hl_wl).
function _M.prepare(site)
    local hl = site.hotlink
    if type(hl) == "table" then
        hl.enabled = hl.enabled == true
        hl.allow_empty = hl.allow_empty ~= false
        hl.action = absent(hl.action) and "403" or tostring(hl.action)
        hl.redirect_url = absent(hl.redirect_url) and "" or tostring(hl.redirect_url)
        site._hl_wl = clean_whitelist(list_of(hl.whitelist))
    else
        site.hotlink = nil
        site._hl_wl = {}
    end
end

local function refuse(hl)
    local url = hl.redirect_url
    -- A control byte cannot travel in a Location header; such a target is
    -- refused like any other hotlink rather than failing the request.
    if hl.action == "redirect" and url ~= "" and not str_find(url, "%c") then
        return ngx_redirect(url, 302)
    end
    return deny(403, FORBIDDEN)
end

-- The byte at i of s as str_lower would make it.
local function lower_byte(s, i)
    local b = str_byte(s, i)
    if b and b >= 65 and b <= 90 then
        return b + 32
    end
    return b
end

-- Where the host of an "http://" or "https://" URL in any case begins, or nil.
local function host_start(url)
    if lower_byte(url, 1) ~= 104 or lower_byte(url, 2) ~= 116 or lower_byte(url, 3) ~= 116
       or lower_byte(url, 4) ~= 112 then
        return nil
    end
    local colon = lower_byte(url, 5) == 115 and 6 or 5
    if str_byte(url, colon) ~= 58 or str_byte(url, colon + 1) ~= 47 or str_byte(url, colon + 2) ~= 47 then
        return nil
    end
    return colon + 3
end

-- The host of an http or https referer, in lower case: what lies between
-- "//" and the first "/" or ":" after it, at least one byte; nil for any
-- other referer. Plain searches and byte reads only: a regular expression's
-- loop would keep the JIT from compiling the request's path whole, and
-- only the host, not the whole referer, is made a string of its own.
local function referer_host(referer)
    if not referer or referer == "" then
        return nil
    end
    local start = host_start(referer)
    if not start then
        return nil
    end
    local stop = str_find(referer, "/", start, true)
    local colon = str_find(referer, ":", start, true)
    if colon and (not stop or colon < stop) then
        stop = colon
    end
    local last = stop and stop - 1 or #referer
    if last < start then
        return nil
    end
    for i = start, last do
        local b = str_byte(referer, i)
        if b >= 65 and b <= 90 then
            return str_lower(str_sub(referer, start, last))
        end
    end
    return str_sub(referer, start, last)
end

-- Whether a request with this referer (nil when it sent none) passes: one
-- without a referer when the site allows that, and one referred from a
-- whitelisted host or a name below one.
local function passes(site, hl, referer)
    local host = referer_host(referer)
    if not host then
        return hl.allow_empty
    end
    local hlen = #host
    local wl = site._hl_wl
    for i = 1, #wl do
        local w = wl[i]
        if host == w then
            return true
        end
        local wlen = #w
        if hlen > wlen and str_byte(host, hlen - wlen) == 46
           and str_sub(host, hlen - wlen + 1) == w then
            return true
        end
    end
    return false
end

-- The answers by site and referer. A site that a load changes is prepared
-- anew, so its answers are never those of its old rule.
local answers = memo.new(4096, 512)

function _M.check(site)
    local hl = site.hotlink
    if not hl or hl.enabled ~= true then
        return
    end
    local referer = ngx_var.http_referer
    -- a missing referer and an empty one are answered alike
    local text = referer or ""
    local ok = answers:get(site, text)
    if ok == nil then
        ok = passes(site, hl, referer)
        answers:put(site, text, ok)
    end
    if ok then
        return
    end
    return refuse(hl)
end

return _M
