-- pavix.region: region blocking by the client's country or province: the
-- site's region part prepared when the document loads, checked on every
-- request against the geolocation database.
local docfile = require("pavix.docfile")
local geo = require("pavix.geo")
local respond = require("pavix.respond")
local values = require("pavix.values")

local type = type
local str_find = string.find
local str_sub = string.sub
local geo_loaded = geo.loaded
local geo_load = geo.load
local geo_search = geo.search
local file_stamp = docfile.stamp
local deny = respond.deny
local FORBIDDEN = respond.FORBIDDEN
local list_of = values.list

local _M = {}

-- The database file, opened by the first check that needs it.
local database = ""

function _M.set_database(path)
    database = path
end

function _M.database()
    return database
end

-- The stamp of a file at the database's place that would not load. The
-- load reads the whole file, some megabytes, so a damaged file or one of
-- another format is read again only once it changed, not for every request
-- of a region-protected site. Only a settled stamp is kept: a file still
-- being written may change again within one tick of the clock.
local refused_stamp

local function load_database()
    local stamp, settled = file_stamp(database)
    if stamp and stamp == refused_stamp then
        return false
    end
    if geo_load(database) then
        return true
    end
    refused_stamp = settled and stamp or nil
    return false
end

-- A list's entries as a set. Entries are compared as the region texts
-- are, so only texts can be listed.
local function set_of(list)
    local set = {}
    for i = 1, #list do
        if type(list[i]) == "string" then
            set[list[i]] = true
        end
    end
    return set
end

-- The settings with their defaults filled in, the country and province
-- lists (site._geo_countries, site._geo_provinces) always lists, and both
-- as sets (site._geo_country_set, site._geo_province_set).
function _M.prepare(site)
    local g = site.geo
    if type(g) == "table" then
        g.enabled = g.enabled == true
        g.mode = g.mode == "allow" and "allow" or "deny"
        site._geo_countries = list_of(g.countries)
        site._geo_provinces = list_of(g.provinces)
    else
        site.geo = nil
        site._geo_countries = {}
        site._geo_provinces = {}
    end
    site._geo_country_set = set_of(site._geo_countries)
    site._geo_province_set = set_of(site._geo_provinces)
end

-- The country and province of each region text the worker has met, false
-- for a text without them. The database holds a bounded set of texts, so
-- these tables are bounded too, and a request reads its region's parts
-- instead of cutting new strings out of the text.
local country_of, province_of = {}, {}

local function split(region)
    local bar1 = str_find(region, "|", 1, true)
    if not bar1 then
        country_of[region] = false
        return
    end
    local bar2 = str_find(region, "|", bar1 + 1, true)
    country_of[region] = str_sub(region, 1, bar1 - 1)
    province_of[region] = str_sub(region, bar1 + 1, bar2 and bar2 - 1 or -1)
end

-- A client (ip, its address) whose region is unknown passes; one listed
-- passes in "allow" mode and is refused in "deny" mode, and the other way
-- round.
function _M.check(site, ip)
    local g = site.geo
    if not g or g.enabled ~= true then
        return
    end
    if not geo_loaded() then
        if database == "" or not load_database() then
            return
        end
    end
    local region = geo_search(ip)
    if not region or region == "" then
        return
    end

    local allow = g.mode == "allow"
    local country = country_of[region]
    if country == nil then
        split(region)
        country = country_of[region]
    end
    if country then
        if site._geo_country_set[country] or site._geo_province_set[province_of[region]] then
            if allow then
                return
            end
            return deny(403, FORBIDDEN)
        end
    end

    if allow then
        return deny(403, FORBIDDEN)
    end
end

return _M
