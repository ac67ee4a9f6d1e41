-- pavix.hotlink: refusal of requests referred from other sites: the site's
-- hotlink part prepared when the document loads, checked on every request.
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

-- The host of an http or https referer, in lower case: what lies between
-- "//" and the first "/" or ":" after it, at least one byte; nil for any
-- other referer. Plain searches only: a regular expression's loop would
-- keep the JIT from compiling the request's path whole.
local function referer_host(referer)
    if not referer or referer == "" then
        return nil
    end
    local r = str_lower(referer)
    local start
    if str_sub(r, 1, 7) == "http://" then
        start = 8
    elseif str_sub(r, 1, 8) == "https://" then
        start = 9
    else
        return nil
    end
    local stop = str_find(r, "/", start, true)
    local colon = str_find(r, ":", start, true)
    if colon and (not stop or colon < stop) then
        stop = colon
    end
    local host = str_sub(r, start, stop and stop - 1 or -1)
    if host == "" then
        return nil
    end
    return host
end

-- Passes a request without a referer when the site allows that, and one
-- referred from a whitelisted host or a name below one.
function _M.check(site)
    local hl = site.hotlink
    if not hl or hl.enabled ~= true then
        return
    end
    local host = referer_host(ngx_var.http_referer)
    if not host then
        if hl.allow_empty then
            return
        end
        return refuse(hl)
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
    return refuse(hl)
end

return _M
