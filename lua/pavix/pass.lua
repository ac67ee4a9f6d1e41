-- pavix.pass: the pass cookie `pavix_t` that a solved challenge gives a
-- visitor, and the salt that guards it. The node keeps nothing per visitor
-- or per challenge: a cookie carries all that its check needs.
--
-- The JavaScript challenge's page carries
--     challenge = day "." mac "."
-- where day is the UTC day's number since the epoch in decimal and mac the
-- first 16 bytes, in hexadecimal, of HMAC-SHA256 under the salt of
-- "js|" site id "|" day "|" address. The page's script finds a number n
-- such that SHA-256(challenge .. n), n in decimal, starts with BITS zero
-- bits and sends challenge .. n as the cookie: one digest of the cookie and
-- one HMAC check it. A solved captcha passes with
--     day "." mac
-- where mac is made the same way of "captcha|" site id "|" day "|" address;
-- the node hands that one out itself, so it asks for no work. Either pass
-- holds until the end of the UTC day, for one address on one site, and a
-- new salt (a restart of the server) voids them all.
local keys = require("pavix.keys")
local random = require("pavix.random")
local sha256 = require("pavix.sha256")

local ngx = ngx
local ngx_var = ngx.var
local ngx_time = ngx.time
local floor = math.floor
local tostring = tostring
local str_byte = string.byte
local str_find = string.find
local str_sub = string.sub
local random_hex16 = random.hex16
local hmac_hex = sha256.hmac_hex
local leading_zeros = sha256.leading_zeros

local cfg_dict = ngx.shared[keys.CFG_DICT]
local SALT_KEY = keys.SALT

local _M = {}

-- Leading zero bits of a solution's digest: a client tries 2^18, about
-- 262,000 numbers on average (the median 182,000), to pass on one site from
-- one address for a day. The page's script takes about half a second for
-- that in Chromium on a core of the shared server it was measured on; a
-- phone's browser several times as long. Each bit more doubles the work.
-- At most 32, the script's limit.
local BITS = 18
_M.BITS = BITS

local MAC_BYTES = 16
local MAC_LEN = 2 * MAC_BYTES
-- Digits of the number; with the rest of the cookie they fill at most one
-- block of the digest (55 bytes) while the day's number has 5 digits.
local MAX_NUMBER_LEN = 16
local DOT = str_byte(".")

-- The first salt stored stands: a worker that loses the race to store one
-- takes the winner's, so no pass made in that moment goes stale. nil only
-- when the secure generator cannot be read or pavix_cfg has no room; the
-- checks that need the salt then let the request pass rather than fail it.
local function salt()
    local s = cfg_dict:get(SALT_KEY)
    if s then
        return s
    end
    s = random_hex16()
    if not s then
        return nil
    end
    local ok, err = cfg_dict:safe_add(SALT_KEY, s)
    if ok then
        return s
    end
    return err == "exists" and cfg_dict:get(SALT_KEY) or nil
end
_M.salt = salt

-- The day's number and "day." change once a day; make them only then.
local current_day, day_text, day_dot

local function today()
    local day = floor(ngx_time() / 86400)
    if day ~= current_day then
        current_day, day_text = day, tostring(day)
        day_dot = day_text .. "."
    end
    return day_text
end

local function mac(key, kind, site, day, ip)
    return hmac_hex(key, kind .. site .. "|" .. day .. "|" .. ip, MAC_BYTES)
end

-- day "." mac of the kind for ip on the site (its id as text), or nil
-- without a salt or a digest.
local function signed(kind, ip, site)
    local key = sha256.available and salt()
    if not key then
        return nil
    end
    local day = today()
    return day_dot .. mac(key, kind, site, day, ip)
end

-- The challenge of the page for ip on the site, or nil.
function _M.challenge(ip, site)
    local signed_day = signed("js|", ip, site)
    return signed_day and signed_day .. "."
end

-- The cookie's value that a solved captcha gives ip on the site, or nil.
function _M.captcha_pass(ip, site)
    return signed("captcha|", ip, site)
end

-- Whether the request carries today's pass of ip on the site.
function _M.verified(ip, site)
    local cookie = ngx_var.cookie_pavix_t
    -- Without a cookie there is nothing to check: skip the salt and the digests.
    if cookie == nil or not sha256.available then
        return false
    end
    local day = today()
    local head = #day_dot
    local len = #cookie
    if len < head + MAC_LEN or str_sub(cookie, 1, head) ~= day_dot then
        return false
    end
    local key = salt()
    if not key then
        return false
    end
    local given = str_sub(cookie, head + 1, head + MAC_LEN)
    if len == head + MAC_LEN then
        return given == mac(key, "captcha|", site, day, ip)
    end
    if len > head + MAC_LEN + 1 + MAX_NUMBER_LEN or str_byte(cookie, head + MAC_LEN + 1) ~= DOT
        or not str_find(cookie, "^%d+$", head + MAC_LEN + 2) then
        return false
    end
    return leading_zeros(cookie, BITS) and given == mac(key, "js|", site, day, ip)
end

return _M
