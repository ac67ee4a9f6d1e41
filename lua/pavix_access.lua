-- pavix_access: the access chain, run for every request to a site server.
--
-- Each step is a protection of its own module, prepared when the document
-- loads. The chain reads the worker's document in force at the moment of
-- use, so a document that the loader replaces takes effect with the next
-- request. It writes nothing to the log: a refusal is an answer, not an
-- error. A step that refuses ends the request and never returns.
local acme = require("pavix.acme")
local router = require("pavix.router")
local waf = require("pavix.waf")
local region = require("pavix.region")
local hotlink = require("pavix.hotlink")
local cc = require("pavix.cc")

local ngx_var = ngx.var
local acme_answer = acme.answer
local request_site = router.request_site
local whitelisted = waf.whitelisted
local waf_check = waf.check
local geo_check = region.check
local hotlink_check = hotlink.check
local cc_check = cc.check

local _M = {}

function _M.access()
    acme_answer()
    local site = request_site()
    if not site then
        return
    end
    local ip = ngx_var.remote_addr or ""
    if whitelisted(site, ip) then
        return
    end
    waf_check(site, ip)
    geo_check(site, ip)
    hotlink_check(site)
    cc_check(site, ip)
end

return _M
