-- pavix_stats: per-minute, per-site request counters in the shared
-- dictionary pavix_stats, and the node-local endpoint that hands completed
-- minutes to the agent exactly once.
--
-- A request's counts are added up in the worker and written to the
-- dictionary in batches, a fraction of a second later: the dictionary's
-- lock is then taken a few times per site and batch rather than four times
-- per request. A minute whose counts a worker still holds is marked in the
-- dictionary until they are written, and /stats hands a minute out only
-- once no worker holds any of it.

local cjson = require("cjson.safe")
local keys = require("pavix.keys")
local router = require("pavix.router")

local ngx = ngx
local ngx_var = ngx.var
local ngx_time = ngx.time
local ngx_now = ngx.now
local ngx_sleep = ngx.sleep
local ngx_update_time = ngx.update_time
local ngx_print = ngx.print
local ngx_header = ngx.header
local timer_at = ngx.timer.at
local pairs = pairs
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
-- The number of workers holding counts of a minute: "sp:" .. minute.
local PENDING = keys.STATS_PENDING

local COUNTER = keys.STATS_COUNTER
-- The counters of a site in a minute: counter_prefix(..) .. field, where a
-- field is a key of FIELD_OF.
local function counter_prefix(minute, sid)
    return COUNTER .. minute .. ":" .. sid .. ":"
end
-- Minutes older than this have expired, counters and lists alike.
local MINUTES_KEPT = TTL / 60 + 1

-- How long a worker holds counts before it writes them.
local WRITE_DELAY = 0.25
-- A worker's clock is read once per turn of its event loop, so a request
-- finishing just after a minute ends may still count into it: /stats leaves
-- a minute alone for this long after its end.
local SETTLE = 1
-- How long /stats waits for a minute to settle before it leaves the minute
-- for the next call.
local SETTLE_WAIT = 3
-- A minute that ended this long ago is handed out whatever workers still
-- say they hold: such a worker has died with its counts.
local SETTLE_GIVE_UP = 30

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
-- A site's counts in the worker: an array in FIELDS' order.
local REQ, BYTES, S2, S3, S4, S5, HIT = 1, 2, 3, 4, 5, 6, 7

-- The last minute in which this worker warned of a site it could not list,
-- and of counts it could not write.
local unlisted_warned, unwritten_warned

local function warn_unwritten(minute, sid, err)
    if minute == unwritten_warned then
        return
    end
    unwritten_warned = minute
    ngx_log(WARN, "pavix: 共享内存 pavix_stats 无法记下站点 #", sid, " 本分钟的统计（", err,
            "），这些计数不会被上报")
end

-- The first counts of a site in a minute list the site under that minute,
-- so the collection finds every site it has to read without walking the
-- dictionary.
local function list_site(minute, sid)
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

local function write_site(minute, id, counts)
    -- "%d" keeps large ids out of exponent notation.
    local sid = str_format("%d", id)
    local prefix = counter_prefix(minute, sid)
    local requests = counts[REQ]
    local total, err = stats:incr(prefix .. "req", requests, 0, TTL)
    if total == requests then
        list_site(minute, sid)
    elseif not total then
        warn_unwritten(minute, sid, err)
    end
    for i = BYTES, HIT do
        local n = counts[i]
        if n > 0 then
            local ok
            ok, err = stats:incr(prefix .. FIELDS[i], n, 0, TTL)
            if not ok then
                warn_unwritten(minute, sid, err)
            end
        end
    end
end

-- The counts this worker holds: minute -> site id -> counts; the minutes
-- whose mark in the dictionary this worker raised; the minute of the last
-- request and its table.
local held, marked = {}, {}
local last_minute, last_sites
local write_pending = false

local function write_held()
    local minutes, marks = held, marked
    held, marked = {}, {}
    last_minute, last_sites = nil, nil
    for minute, sites in pairs(minutes) do
        for id, counts in pairs(sites) do
            write_site(minute, id, counts)
        end
        if marks[minute] then
            stats:incr(PENDING .. minute, -1)
        end
    end
end

-- Also run early when the worker leaves at a reload or a stop, so nothing
-- held is lost then.
local function on_timer()
    write_pending = false
    write_held()
end

local function sites_of(minute, id)
    local sites = held[minute]
    if not sites then
        sites = {}
        held[minute] = sites
        local ok, err = stats:incr(PENDING .. minute, 1, 0, TTL)
        if ok then
            marked[minute] = true
        else
            -- a read may then take the minute before these counts are in
            warn_unwritten(minute, str_format("%d", id), err)
        end
        if not write_pending then
            -- A worker that is leaving gets no timer; log() then writes at once.
            write_pending = timer_at(WRITE_DELAY, on_timer) and true or false
        end
    end
    last_minute, last_sites = minute, sites
    return sites
end

function _M.log()
    local site = request_site()
    local id = site and tonumber(site.id) or 0
    local minute = floor(ngx_time() / 60)
    local sites = minute == last_minute and last_sites or sites_of(minute, id)
    local counts = sites[id]
    if not counts then
        counts = { 0, 0, 0, 0, 0, 0, 0 }
        sites[id] = counts
    end
    counts[REQ] = counts[REQ] + 1

    local bytes = tonumber(ngx_var.bytes_sent)
    if bytes and bytes > 0 then
        counts[BYTES] = counts[BYTES] + bytes
    end

    -- The status as $status gives it, without the text nginx would format
    -- for the variable.
    local status = ngx.status
    if status >= 200 then
        local slot = status >= 500 and S5 or status >= 400 and S4 or status >= 300 and S3 or S2
        counts[slot] = counts[slot] + 1
    end

    if ngx_var.upstream_cache_status == "HIT" then
        counts[HIT] = counts[HIT] + 1
    end

    if not write_pending then
        write_held()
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

-- Whether a worker may still add to minute, at now.
local function unsettled(minute, now)
    local age = now - (minute + 1) * 60
    if age >= SETTLE_GIVE_UP then
        return false
    end
    if age < SETTLE then
        return true
    end
    local holders = stats:get(PENDING .. minute)
    return holders ~= nil and holders > 0
end

-- Every completed minute that can still hold counters, oldest first. Each
-- dictionary call holds the lock for one key only, so requests counting
-- meanwhile never wait behind a walk of the whole dictionary.
function _M.serve()
    ngx_update_time()
    local now = ngx_now()
    local last = floor(now / 60) - 1
    local deadline = now + SETTLE_WAIT
    while unsettled(last, now) and now < deadline do
        ngx_sleep(0.05)
        now = ngx_now()
    end
    if unsettled(last, now) then
        -- handed out whole by a later call
        last = last - 1
    end

    local records = {}
    local n = 0
    for minute = last + 1 - MINUTES_KEPT, last do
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
