-- pavix.cc: request-rate protection: per-visitor and site-wide limits,
-- visitor challenges and the automatic blacklist. The site's cc part is
-- prepared when the document loads and checked on every request.
--
-- All state lives in shared dictionaries so that every worker sees the same
-- counts; each counter is created by the atomic increment together with its
-- expiry, so concurrent workers never lose a count and past windows vanish
-- without a clean-up task. Counters live in pavix_cc and pending captchas,
-- one per address and site, in pavix_captcha: one address, however many
-- requests it sends, holds a few keys, and only a flood of addresses can
-- push out others' keys, each dictionary its own kind. The salt and the
-- blacklist live in pavix_cfg, which is only ever written without
-- evicting, so no flood can free a blacklisted address or void the pass
-- cookies; the passes themselves are kept by the visitors (pavix.pass).
local keys = require("pavix.keys")
local values = require("pavix.values")
local pass = require("pavix.pass")
local respond = require("pavix.respond")
local dictwarn = require("pavix.dictwarn")
local jschallenge = require("pavix.jschallenge")
local captcha = require("pavix.captcha")

local ngx = ngx
local ngx_var = ngx.var
local ngx_time = ngx.time
local type = type
local tonumber = tonumber
local tostring = tostring
local floor = math.floor
local huge = math.huge
local str_sub = string.sub
local salt = pass.salt
local verified = pass.verified
local deny = respond.deny
local integer_text = values.integer_text
local FORBIDDEN = respond.FORBIDDEN
local UNAVAILABLE = respond.UNAVAILABLE
local cc_evicting = dictwarn.cc_evicting
local blacklist_full = dictwarn.blacklist_full
local js_challenge = jschallenge.challenge
local captcha_check = captcha.check

local cc_dict = ngx.shared[keys.CC_DICT]
local cfg_dict = ngx.shared[keys.CFG_DICT]

local _M = {}

-- Settings may come as numbers or as texts holding numbers. Anything else,
-- and values no counter or expiry can use (NaN, infinities), count as 0.
local function as_number(v)
    local n = tonumber(v)
    if not n or n ~= n or n == huge or n == -huge then
        return 0
    end
    return n
end

local ACTIONS = { captcha = "captcha", ["403"] = "403", ["503"] = "503" }

-- A site's id as the text its keys and passes are bound to: all its digits,
-- or sites whose ids differ past the 14th would share counters and passes.
local function id_text(id)
    return integer_text(id) or tostring(id)
end

-- What an enabled cc part says, as numbers, and its site's key prefixes
-- (site._cc); nil when the protection is off.
function _M.prepare(site)
    local cc = site.cc
    if type(cc) ~= "table" or cc.enabled ~= true then
        site._cc = nil
        return
    end
    local sid = id_text(site.id)
    local prefix = cc.url_prefix
    site._cc = {
        limit = as_number(cc.limit),
        window = as_number(cc.window),
        black_times = as_number(cc.black_times),
        global_limit = as_number(cc.global_limit),
        global_window = as_number(cc.global_window),
        action = ACTIONS[cc.action] or "js",
        site = sid,
        url_prefix = (type(prefix) == "string" and prefix ~= "") and prefix or nil,
        count_prefix = keys.CC_COUNT .. sid .. ":",
        site_count_prefix = keys.CC_SITE_COUNT .. sid .. ":",
        offences_prefix = keys.CC_OFFENCES .. sid .. ":",
        blacklist_prefix = keys.BLACKLIST .. sid .. ":",
    }
end

local function apply_action(action, ip, site)
    if action == "403" then
        return deny(403, FORBIDDEN)
    elseif action == "503" then
        return deny(503, UNAVAILABLE)
    elseif action == "captcha" then
        return captcha_check(ip, site)
    end
    return js_challenge(ip, site)
end

-- The increments that create keys in pavix_cc, saying when making room
-- pushed out keys that had not yet lapsed.
local function count(key, ttl)
    local n, _, evicted = cc_dict:incr(key, 1, 0, ttl)
    if evicted then
        cc_evicting()
    end
    return n
end

-- The salt is made before the first blacklist entry, so pavix_cfg filled
-- with entries never leaves the node without one. A full pavix_cfg keeps the
-- entries it holds and refuses the new one: that address is not blacklisted,
-- but its requests over the limit still get the action.
local function blacklist(key)
    salt()
    local ok, err = cfg_dict:safe_set(key, 1, 600)
    if not ok and err == "no memory" then
        blacklist_full()
    end
end

function _M.check(site, ip)
    local s = site._cc
    if not s or not cc_dict or not cfg_dict then
        return
    end
    local black_times = s.black_times

    if black_times > 0 and cfg_dict:get(s.blacklist_prefix .. ip) then
        return deny(403, FORBIDDEN)
    end

    local action = s.action
    local is_verified = verified(ip, s.site)
    local now = ngx_time()

    local global_limit, global_window = s.global_limit, s.global_window
    if not is_verified and global_limit > 0 and global_window > 0 then
        local n = count(s.site_count_prefix .. floor(now / global_window), 2 * global_window)
        if n and n > global_limit then
            apply_action(action, ip, s.site)
        end
    end

    if is_verified then
        return
    end

    -- The path nginx routes by: "//api", "/%61pi" and "/./api" are "/api".
    local prefix = s.url_prefix
    if prefix and str_sub(ngx_var.uri or "", 1, #prefix) ~= prefix then
        return
    end

    local limit, window = s.limit, s.window
    if limit <= 0 or window <= 0 then
        return
    end
    -- A window's key outlives it by one window length, so no clean-up is needed
    -- and the expiry never cuts a window short whatever moment created it.
    local n = count(s.count_prefix .. ip .. ":" .. floor(now / window), 2 * window)
    if not n or n <= limit then
        return
    end

    if black_times > 0 then
        local offences = count(s.offences_prefix .. ip, 3600)
        if offences and offences >= black_times then
            blacklist(s.blacklist_prefix .. ip)
        end
    end
    return apply_action(action, ip, s.site)
end

return _M
