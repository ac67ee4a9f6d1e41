-- pavix.dictwarn: the warnings that a shared dictionary of the CC
-- protection is full, written at most once a minute for the node.
local keys = require("pavix.keys")

local ngx = ngx
local ngx_log = ngx.log
local ngx_time = ngx.time
local WARN = ngx.WARN

local cc_dict = ngx.shared[keys.CC_DICT]
local cfg_dict = ngx.shared[keys.CFG_DICT]

local CC_EVICTING = "pavix: 共享内存 pavix_cc 已满，正在淘汰未到期的访问计数"
local CAPTCHA_EVICTING = "pavix: 共享内存 pavix_captcha 已满，正在淘汰未到期的验证码"
local BLACKLIST_FULL = "pavix: 共享内存 pavix_cfg 已满，新的黑名单条目无法保存，直到旧条目到期"
-- the marks that each line was written, one per dictionary
local CC_EVICTING_MARK = keys.WARNED .. keys.CC_DICT
local CAPTCHA_EVICTING_MARK = keys.WARNED .. keys.CAPTCHA_DICT
local BLACKLIST_FULL_MARK = keys.WARNED .. keys.CFG_DICT

local _M = {}

-- A full dictionary is a state that lasts, and during a flood every request
-- would report it: one line a minute for the node says as much. The mark
-- that the line was written lives in a dictionary that has room for it:
-- pavix_cfg never evicts it, and for pavix_cfg's own line pavix_cc evicts
-- to make room. The worker's own clock keeps the mark from being asked on
-- every request; when the mark cannot be stored either, each worker still
-- writes the line once a minute.
local quiet_until = {}

local function warn_each_minute(marks, mark, text)
    local now = ngx_time()
    if (quiet_until[mark] or 0) > now then
        return
    end
    quiet_until[mark] = now + 60
    local add = marks == cfg_dict and marks.safe_add or marks.add
    local ok, err = add(marks, mark, true, 60)
    if ok or err ~= "exists" then
        ngx_log(WARN, text)
    end
end

-- pavix_cc pushed out keys that had not yet lapsed to make room.
function _M.cc_evicting()
    warn_each_minute(cfg_dict, CC_EVICTING_MARK, CC_EVICTING)
end

-- pavix_captcha pushed out pending captchas that had not yet lapsed.
function _M.captcha_evicting()
    warn_each_minute(cfg_dict, CAPTCHA_EVICTING_MARK, CAPTCHA_EVICTING)
end

-- pavix_cfg had no room for a new blacklist entry.
function _M.blacklist_full()
    warn_each_minute(cc_dict, BLACKLIST_FULL_MARK, BLACKLIST_FULL)
end

return _M
