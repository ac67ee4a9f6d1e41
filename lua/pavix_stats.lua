-- pavix_stats: per-minute, per-site request counters in the shared
-- dictionary pavix_stats, and the node-local endpoint that hands completed
-- minutes to the agent exactly once.

local cjson = require("cjson.safe")
local init = require("pavix_init")

local ngx = ngx
local ngx_var = ngx.var
local ngx_time = ngx.time
local ngx_print = ngx.print
local ngx_header = ngx.header
local tonumber = tonumber
local floor = math.floor
local str_match = string.match
local str_sub = string.sub
local str_format = string.format
local request_site = init.request_site
local encode = cjson.encode

local stats = ngx.shared.pavix_stats
-- The CC protection keeps its blacklist where no flood of counters can
-- push it out.
local cfg = ngx.shared.pavix_cfg

-- The agent's decoder needs an empty record list as [] rather than {}.
-- Not every build of lua-cjson has the switch, so serve() writes the empty
-- list itself as well.
if cjson.encode_empty_table_as_object then
    cjson.encode_empty_table_as_object(false)
end

local _M = {}

-- Uncollected counts expire on their own, so a node whose agent is gone does
-- not fill the dictionary.
local TTL = 1800
local LIST_LIMIT = 4096

local FIELD_OF = {
    req = "requests",
    bytes = "bytes_out",
    s2 = "s2xx",
    s3 = "s3xx",
    s4 = "s4xx",
    s5 = "s5xx",
    hit = "cache_hit",
}

local function bucket_of(status)
    if status >= 500 then
        return "s5"
    elseif status >= 400 then
        return "s4"
    elseif status >= 300 then
        return "s3"
    elseif status >= 200 then
        return "s2"
    end
    return nil
end

function _M.log()
    local site = request_site()
    local id = site and tonumber(site.id) or 0
    -- "%d" keeps large ids out of exponent notation.
    local prefix = "st:" .. floor(ngx_time() / 60) .. ":" .. str_format("%d", id) .. ":"

    stats:incr(prefix .. "req", 1, 0, TTL)

    local bytes = tonumber(ngx_var.bytes_sent) or 0
    if bytes > 0 then
        stats:incr(prefix .. "bytes", bytes, 0, TTL)
    end

    local bucket = bucket_of(tonumber(ngx_var.status) or 0)
    if bucket then
        stats:incr(prefix .. bucket, 1, 0, TTL)
    end

    if ngx_var.upstream_cache_status == "HIT" then
        stats:incr(prefix .. "hit", 1, 0, TTL)
    end
end

local function count_blacklisted()
    local n = 0
    local keys = cfg:get_keys(LIST_LIMIT)
    for i = 1, #keys do
        if str_sub(keys[i], 1, 3) == "bl:" then
            n = n + 1
        end
    end
    return n
end

function _M.serve()
    local now_minute = floor(ngx_time() / 60)
    local groups = {}
    local records = {}

    local keys = stats:get_keys(LIST_LIMIT)
    for i = 1, #keys do
        local key = keys[i]
        local minute, site_id, field = str_match(key, "^st:(%d+):(%-?%d+):(.+)$")
        local record_field = field and FIELD_OF[field]
        if record_field and tonumber(minute) < now_minute then
            local value = stats:get(key)
            stats:delete(key)
            if value then
                local gkey = minute .. ":" .. site_id
                local rec = groups[gkey]
                if not rec then
                    rec = {
                        ts = tonumber(minute) * 60,
                        site_id = tonumber(site_id),
                        requests = 0, bytes_out = 0,
                        s2xx = 0, s3xx = 0, s4xx = 0, s5xx = 0,
                        cache_hit = 0,
                    }
                    groups[gkey] = rec
                    records[#records + 1] = rec
                end
                rec[record_field] = rec[record_field] + value
            end
        end
    end

    local body = '{"records":' .. (records[1] and encode(records) or "[]")
        .. ',"blacklisted":' .. count_blacklisted() .. "}"
    ngx.status = 200
    ngx_header["Content-Type"] = "application/json"
    ngx_print(body, "\n")
end

return _M
