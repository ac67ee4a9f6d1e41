-- pavix.jschallenge: the JavaScript challenge: a page that sets the pass
-- cookie and loads the request again.
local pass = require("pavix.pass")
local respond = require("pavix.respond")

local ngx = ngx
local ngx_var = ngx.var
local token_of = pass.token
local deny = respond.deny

local _M = {}

local PAGE_BEFORE_TOKEN = respond.PAGE_HEAD .. '安全检查</title></head><body>'
    .. '<p style="font-family:sans-serif">正在进行的浏览器安全检查…</p>'
    .. '<script>document.cookie="pavix_t='
local PAGE_AFTER_TOKEN = ';path=/;max-age=86400";location.reload(true);</script>'
    .. '<noscript>请启用 JavaScript 后刷新页面。</noscript></body></html>'

-- Passes a request that carries the pass cookie (or when no token can be
-- made); answers the others with the page.
function _M.challenge(ip)
    local token = token_of(ip)
    if not token or ngx_var.cookie_pavix_t == token then
        return true
    end
    return deny(200, PAGE_BEFORE_TOKEN .. token .. PAGE_AFTER_TOKEN)
end

return _M
