-- pavix_access: the access chain, run for every request to a site server.
local _M = {}

-- ==== CC protection begins ====
-- Rate limiting and visitor challenges. Until built, every request passes.
local function cc_check(site, ip)
    return true
end
-- ==== CC protection ends ====

function _M.access()
end

return _M
