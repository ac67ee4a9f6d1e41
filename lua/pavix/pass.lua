-- pavix.pass: the pass cookie that a solved challenge gives a visitor, and
-- the salt that guards it.
local keys = require("pavix.keys")
local random = require("pavix.random")

local ngx = ngx
local ngx_var = ngx.var
local ngx_time = ngx.time
local ngx_md5 = ngx.md5
local floor = math.floor
local str_sub = string.sub
local os_date = os.date
local random_hex16 = random.hex16

local cfg_dict = ngx.shared[keys.CFG_DICT]
local SALT_KEY = keys.SALT

local _M = {}

-- The first salt stored stands: a worker that loses the race to store one
-- takes the winner's, so no pass token made in that moment goes stale. nil
-- only when the secure generator cannot be read or pavix_cfg has no room;
-- the checks that need the salt then let the request pass rather than fail
-- it.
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

-- The date text changes once a day; format it only when the day number does.
local current_day, current_day_key

local function day_key()
    local now = ngx_time()
    local day = floor(now / 86400)
    if day ~= current_day then
        current_day, current_day_key = day, os_date("!%Y%m%d", now)
    end
    return current_day_key
end

-- The cookie's value for ip today, or nil without a salt.
local function token(ip)
    local s = salt()
    return s and str_sub(ngx_md5(ip .. "|" .. s .. "|" .. day_key()), 1, 24)
end
_M.token = token

-- Whether the request carries today's pass cookie for ip.
function _M.verified(ip)
    local cookie = ngx_var.cookie_pavix_t
    -- Without a cookie there is nothing to compare: skip the salt and the digest.
    if cookie == nil then
        return false
    end
    local t = token(ip)
    return t ~= nil and cookie == t
end

return _M
