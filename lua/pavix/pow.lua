-- pavix.pow: the pass cookie `pavix_t` as a proof of work that the node can
-- check without keeping anything per visitor.
--
-- The challenge page carries
--     challenge = day "." mac "."
-- where day is the UTC day's number since the epoch in decimal and mac the
-- first 16 bytes, in hexadecimal, of HMAC-SHA256 under the node's salt of
-- "js|" site id "|" day "|" address. The page's script finds a number n
-- such that SHA-256(challenge .. n), n in decimal, starts with BITS zero
-- bits and sends challenge .. n as the cookie. The node takes such a cookie
-- for today, from that address and for that site only, with one digest of
-- the cookie and one HMAC. A solved captcha passes with
--     day "." mac
-- where mac is made the same way of "captcha|" site id "|" day "|" address:
-- the node gives that one itself, so it asks for no work. Either pass holds
-- until the end of the UTC day, for one address and one site, and a new
-- salt (a restart of the server) voids them all.
local sha256 = require("pavix.sha256")

local ngx = ngx
local ngx_time = ngx.time
local floor = math.floor
local tostring = tostring
local str_byte = string.byte
local str_find = string.find
local str_sub = string.sub
local hmac_hex = sha256.hmac_hex
local leading_zeros = sha256.leading_zeros

local _M = {}

-- Leading zero bits of a solution's digest: a client tries 2^19, about
-- 520,000 numbers on average (the median 360,000) to pass, about half a
-- second for the page's script in Chromium on the machine this was
-- measured on; a phone's browser takes several times as long. Each bit
-- more doubles the work. At most 32, the script's limit.
local BITS = 19
_M.BITS = BITS

local MAC_BYTES = 16
local MAC_LEN = 2 * MAC_BYTES
-- Digits of the number; with the rest of the cookie they stay within one
-- block of the digest (55 bytes) until the day number takes 6 digits.
local MAX_NONCE_LEN = 16
local DOT = str_byte(".")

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

local function mac(salt, kind, site, day, ip)
    return hmac_hex(salt, kind .. site .. "|" .. day .. "|" .. ip, MAC_BYTES)
end

-- The challenge of the page for ip on the site (its id as text).
function _M.challenge(salt, site, ip)
    local day = today()
    return day_dot .. mac(salt, "js|", site, day, ip) .. "."
end

-- The cookie's value that a solved captcha gives ip on the site.
function _M.captcha_pass(salt, site, ip)
    local day = today()
    return day_dot .. mac(salt, "captcha|", site, day, ip)
end

-- Whether cookie is today's pass of ip on the site: a solved challenge or
-- a solved captcha.
function _M.valid(cookie, salt, site, ip)
    local day = today()
    local head = #day_dot
    local len = #cookie
    if len < head + MAC_LEN or str_sub(cookie, 1, head) ~= day_dot then
        return false
    end
    local given = str_sub(cookie, head + 1, head + MAC_LEN)
    if len == head + MAC_LEN then
        return given == mac(salt, "captcha|", site, day, ip)
    end
    if len > head + MAC_LEN + 1 + MAX_NONCE_LEN or str_byte(cookie, head + MAC_LEN + 1) ~= DOT
        or not str_find(cookie, "^%d+$", head + MAC_LEN + 2) then
        return false
    end
    return leading_zeros(cookie, BITS) and given == mac(salt, "js|", site, day, ip)
end

return _M
