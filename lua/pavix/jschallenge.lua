-- pavix.jschallenge: the JavaScript challenge: a page whose script works out
-- the proof of work of the pass cookie, sets the cookie and loads the
-- request again.
local pass = require("pavix.pass")
local respond = require("pavix.respond")
local SCRIPT = require("pavix.pow_script")

local make_challenge = pass.challenge
local deny = respond.deny

local _M = {}

local PAGE_BEFORE_CHALLENGE = respond.PAGE_HEAD .. '安全检查</title></head><body>'
    .. '<p style="font-family:sans-serif">正在进行的浏览器安全检查…</p>'
    .. '<script>' .. SCRIPT .. '("'
local PAGE_AFTER_CHALLENGE = '",' .. pass.BITS .. ')</script>'
    .. '<noscript>请启用 JavaScript 后刷新页面。</noscript></body></html>'

-- Answers a visitor over the limit with the page; passes the request when
-- no challenge can be made (no salt, no digest), as every check fails open.
function _M.challenge(ip, site)
    local challenge = make_challenge(ip, site)
    if not challenge then
        return true
    end
    return deny(200, PAGE_BEFORE_CHALLENGE .. challenge .. PAGE_AFTER_CHALLENGE)
end

return _M
