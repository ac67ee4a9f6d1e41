-- pavix.router: which site a request is for, by the id its server block
-- names or by its host name, in the document in force.
local docfile = require("pavix.docfile")
local values = require("pavix.values")

local ngx = ngx
local ngx_var = ngx.var
local type = type
local tostring = tostring
local str_byte = string.byte
local str_find = string.find
local str_lower = string.lower
local str_sub = string.sub
local pace = docfile.pace
local list_of = values.list
local integer_text = values.integer_text

local _M = {}

-- Routing tables. Exact names in a map (a later site replaces an earlier
-- one). Wildcards in document order, and by suffix the position of the
-- first entry with that suffix: a host is looked up once per "." in it, and
-- the lowest position found is the first matching wildcard in document
-- order. Sites by id, for requests whose server block names its site.
function _M.build(doc)
    local exact, wildcard, suffixes, by_id = {}, {}, {}, {}
    local sites = list_of(doc.sites)
    for i = 1, #sites do
        local site = sites[i]
        if type(site) == "table" then
            local domains = list_of(site.domains)
            for j = 1, #domains do
                local d = str_lower(tostring(domains[j]))
                if str_sub(d, 1, 2) == "*." then
                    local suffix = str_sub(d, 2)
                    wildcard[#wildcard + 1] = { suffix = suffix, site = site }
                    if not suffixes[suffix] then
                        suffixes[suffix] = #wildcard
                    end
                else
                    exact[d] = site
                end
            end
            local id = integer_text(site.id)
            if id then
                by_id[id] = site
            end
        end
        pace()
    end
    return { exact = exact, wildcard = wildcard, suffixes = suffixes, by_id = by_id }
end

-- The tables in force, nil before the first document.
local exact, wildcard, suffixes, by_id

-- Called when a document comes into force, with the tables build made of it.
function _M.use(routes)
    exact, wildcard, suffixes, by_id = routes.exact, routes.wildcard, routes.suffixes, routes.by_id
end

-- The site whose domains cover host (a Host header's text), or nil.
local function match_site(host)
    if not exact then
        return nil
    end
    host = str_lower(host or "")
    -- Only a name that ends in a digit can carry a port; the common case
    -- skips the pattern search.
    local last = str_byte(host, -1)
    if last and last >= 48 and last <= 57 then
        local colon = str_find(host, ":%d+$")
        if colon then
            host = str_sub(host, 1, colon - 1)
        end
    end
    local site = exact[host]
    if site then
        return site
    end
    local best
    local dot = str_find(host, ".", 1, true)
    while dot do
        local pos = suffixes[str_sub(host, dot)]
        if pos and (not best or pos < best) then
            best = pos
        end
        dot = str_find(host, ".", dot + 1, true)
    end
    if best then
        return wildcard[best].site
    end
    return nil
end
_M.match_site = match_site

-- The site whose server block nginx chose for the request: the generated
-- server blocks name it in $pavix_site_id. Requests that reach the scripts
-- without it are routed by their host name.
function _M.request_site()
    if not exact then
        return nil
    end
    local id = ngx_var.pavix_site_id
    if id then
        local site = by_id[id]
        if site then
            return site
        end
    end
    return match_site(ngx_var.host)
end

return _M
