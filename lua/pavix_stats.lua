-- pavix_stats: per-minute, per-site request counters in the shared
-- dictionary pavix_stats, and the node-local endpoint that hands completed
-- minutes to the agent exactly once.

local cjson = require("cjson.safe")
local keys = require("pavix.keys")
local router = require("pavix.router")

local ngx = ngx
local ngx_var = ngx.var
local ngx_time = ngx.time
local ngx_print = ngx.print
local ngx_header = ngx.header
local tonumber = tonumber
local floor = math.floor
local str_sub = string.sub
local str_format = string.format
local request_site = router.request_site
local BLACKLIST_KEY = keys.BLACKLIST
local BLACKLIST_KEY_LEN = #BLACKLIST_KEY
local encode = cjson.encode
local ngx_log = ngx.log
local WARN = ngx.WARN

local stats = ngx.shared[keys.STATS_DICT]
-- The CC protection keeps its blacklist where no flood of counters can
-- push it out.
local cfg = ngx.shared[keys.CFG_DICT]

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
-- A minute's list of the sites that counted in it: "sl:" .. minute.
local SITES_OF = keys.STATS_SITES

local COUNTER = keys.STATS_COUNTER
-- The counters of a site in a minute: counter_prefix(..) .. field, where a
-- field is a key of FIELD_OF.
local function counter_prefix(minute, sid)
    return COUNTER .. minute .. ":" .. sid .. ":"
end
-- Minutes older than this have expired, counters and lists alike.
local MINUTES_KEPT = TTL / 60 + 1
-- The last minute in which this worker warned of a site it could not list.
local unlisted_warned

local FIELD_OF = {
    req = "requests",
    bytes = "bytes_out",
    s2 = "s2xx",
    s3 = "s3xx",
    s4 = "s4xx",
    s5 = "s5xx",
    hit = "cache_hit",
}
local FIELDS = { "req", "bytes", "s2", "s3", "s4", "s5", "hit" }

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
    local minute = floor(ngx_time() / 60)
    -- "%d" keeps large ids out of exponent notation.
    local sid = str_format("%d", id)
    local prefix = counter_prefix(minute, sid)

    -- The first request of a site in a minute lists the site under that
    -- minute, so the collection finds every site it has to read without
    -- walking the dictionary.
    if stats:incr(prefix .. "req", 1, 0, TTL) == 1 then
        local list = SITES_OF .. minute
        local len, err = stats:rpush(list, sid)
        if len == 1 then
            stats:expire(list, TTL)
        elseif not len and minute ~= unlisted_warned then
            -- Lists never push counters out, so a dictionary filled by an
            -- absent agent refuses them; say so, once a minute per worker,
            -- rather than lose these counts in silence.
            unlisted_warned = minute
            ngx_log(WARN, "pavix: 共享内存 pavix_stats 无法登记站点 #", sid,
                    " 本分钟的统计（", err, "），这些计数不会被上报；",
                    "代理程序长时间未取统计时会出现")
        end
    end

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
        if str_sub(keys[i], 1, BLACKLIST_KEY_LEN) == BLACKLIST_KEY then
            n = n + 1
        end
    end
    return n
end

-- Reads and deletes the counters of one site in one completed minute; nil
-- when none is left (a site listed twice, or counters that expired).
local function take(minute, sid)
    local prefix = counter_prefix(minute, sid)
    local rec
    for i = 1, #FIELDS do
        local field = FIELDS[i]
        local key = prefix .. field
        local value = stats:get(key)
        if value then
            stats:delete(key)
            if not rec then
                rec = {
                    ts = minute * 60,
                    site_id = tonumber(sid),
                    requests = 0, bytes_out = 0,
                    s2xx = 0, s3xx = 0, s4xx = 0, s5xx = 0,
                    cache_hit = 0,
                }
            end
            local record_field = FIELD_OF[field]
            rec[record_field] = rec[record_field] + value
        end
    end
    return rec
end

-- Every completed minute that can still hold counters, oldest first. Each
-- dictionary call holds the lock for one key only, so requests counting
-- meanwhile never wait behind a walk of the whole dictionary.
function _M.serve()
    local now_minute = floor(ngx_time() / 60)
    local records = {}
    local n = 0

    for minute = now_minute - MINUTES_KEPT, now_minute - 1 do
        local list = SITES_OF .. minute
        local seen = {}
        local sid = stats:lpop(list)
        while sid do
            if not seen[sid] then
                seen[sid] = true
                local rec = take(minute, sid)
                if rec then
                    n = n + 1
                    records[n] = rec
                end
            end
            sid = stats:lpop(list)
        end
    end

    local body = '{"records":' .. (n > 0 and encode(records) or "[]")
        .. ',"blacklisted":' .. count_blacklisted() .. "}"
    ngx.status = 200
    ngx_header["Content-Type"] = "application/json"
    ngx_print(body, "\n")
end

return _M
