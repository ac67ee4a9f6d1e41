-- pavix.store: whether an answer of a caching location may be kept for
-- later visitors. It runs as the location's header filter: that sees every
-- header line of a name, where $upstream_http_* holds only the first, and
-- runs before nginx judges the answer for storing, also where the ttl rules
-- have nginx ignore the origin's Cache-Control.
local ngx = ngx
local ngx_var = ngx.var
local ngx_header = ngx.header
local re_find = ngx.re.find
local concat = table.concat
local type = type

local _M = {}

-- A Vary that names anything but Accept-Encoding (which the key holds), or
-- "*"; a Cache-Control with private (also private="field") or no-store.
local VARIES_BY_MORE = [=[(?:^|,)\s*+(?!accept-encoding\s*(?:,|$))[^\s,]]=]
local PRIVATE = [=[(?:^|,)\s*(?:private|no-store)\s*(?:[,=]|$)]=]

-- A search the engine gives up on (a header built to exhaust it) counts as
-- a match: such an answer is not stored.
local function names(value, pattern)
    if type(value) == "table" then
        value = concat(value, ",")
    end
    local from, _, err = re_find(value, pattern, "ijo")
    return from ~= nil or err ~= nil
end

-- Answers that set a cookie, are the visitor's own or differ by more than
-- the encoding are passed on and not stored.
function _M.header_filter()
    local vary, cache_control = ngx_header["Vary"], ngx_header["Cache-Control"]
    if ngx_header["Set-Cookie"]
        or vary and names(vary, VARIES_BY_MORE)
        or cache_control and names(cache_control, PRIVATE) then
        ngx_var.pavix_no_store = 1
    end
end

return _M
