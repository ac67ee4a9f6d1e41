-- pavix.respond: the answers a check ends a request with.
local ngx = ngx
local ngx_header = ngx.header
local ngx_print = ngx.print
local ngx_exit = ngx.exit

local _M = {
    FORBIDDEN = "403 Forbidden",
    UNAVAILABLE = "503 Service Temporarily Unavailable",
    -- The start of every page the scripts write, up to the title's text.
    PAGE_HEAD = '<!DOCTYPE html><html><head><meta charset="utf-8">'
        .. '<meta name="robots" content="noindex"><title>',
}

-- Ends the request with a page of the scripts' own.
function _M.deny(status, body)
    ngx.status = status
    ngx_header["Content-Type"] = "text/html; charset=utf-8"
    ngx_header["Cache-Control"] = "no-store"
    ngx_print(body)
    return ngx_exit(status)
end

return _M
