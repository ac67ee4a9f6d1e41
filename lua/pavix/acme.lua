-- pavix.acme: the answer to a pending HTTP-01 challenge of the document.
local ngx = ngx
local ngx_var = ngx.var
local ngx_header = ngx.header
local ngx_print = ngx.print
local ngx_exit = ngx.exit
local type = type
local str_find = string.find
local str_lower = string.lower
local str_sub = string.sub

local _M = {}

local PREFIX = "/.well-known/acme-challenge/"
local PREFIX_LEN = #PREFIX

-- The challenge in force: nil token when there is none to answer.
local token, key_auth, domain

-- Called when a document comes into force, with its challenge.
function _M.use(ch)
    token, key_auth, domain = nil, nil, nil
    if type(ch) ~= "table" then
        return
    end
    if type(ch.token) ~= "string" or type(ch.key_auth) ~= "string" then
        return
    end
    token, key_auth = ch.token, ch.key_auth
    domain = str_lower(type(ch.domain) == "string" and ch.domain or "")
end

-- Answers the request when it is the pending challenge (and never returns
-- then); returns otherwise.
function _M.answer()
    if not token then
        return
    end
    local uri = ngx_var.request_uri or ""
    if str_sub(uri, 1, PREFIX_LEN) ~= PREFIX then
        return
    end
    local stop = str_find(uri, "?", PREFIX_LEN + 1, true)
    local requested = str_sub(uri, PREFIX_LEN + 1, stop and stop - 1 or -1)
    if requested == "" or requested ~= token then
        return
    end
    if str_lower(ngx_var.host or "") ~= domain then
        return
    end
    ngx.status = 200
    ngx_header["Content-Type"] = "text/plain"
    ngx_print(key_auth, "\n")
    return ngx_exit(200)
end

return _M
