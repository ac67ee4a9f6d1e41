-- pavix_init: loads the scripts' copy of the configuration document at
-- server start and polls it, so that a new document takes effect without a
-- server reload.
--
-- Every worker holds its own copy of the document. A load builds a complete
-- new document and makes it current at one moment that nothing interrupts,
-- so a request never sees a half-built one.
local docfile = require("pavix.docfile")
local document = require("pavix.document")
local router = require("pavix.router")
local waf = require("pavix.waf")
local acme = require("pavix.acme")
local region = require("pavix.region")
local values = require("pavix.values")
local handover = require("pavix.handover")
local ffi = require("ffi")
local process_type = require("ngx.process").type

local ngx = ngx
local ngx_log = ngx.log
local ERR = ngx.ERR
local NOTICE = ngx.NOTICE
local ngx_now = ngx.now
local update_time = ngx.update_time
local timer_at = ngx.timer.at
local worker_exiting = ngx.worker.exiting
local type = type
local tostring = tostring
local pcall = pcall
local error = error
local collectgarbage = collectgarbage
local str_match = string.match
local list_of = values.list
local pace = docfile.pace
local cpu_now = docfile.cpu_now

pcall(ffi.cdef, "void _exit(int status);")

local _M = {
    -- the document in force, nil before the first
    cfg = nil,
    cfg_path = "",
    -- documents loaded in this Lua state so far
    loads = 0,
    -- What the last load in this worker took: its wall time, processor
    -- time, and the longest processor time between two yields. Nothing
    -- reads it but benchmarks.
    last_load = { wall = 0, cpu = 0, longest_slice = 0 },
}

local POLL_INTERVAL = 0.25
-- While a retired worker waits for its successors to accept.
local HANDOVER_INTERVAL = 0.05

-- The fingerprint of the content in force.
local fingerprint = ""

-- Makes the document of the n bytes at p the one in force, or logs why it
-- is not and leaves the one in force.
local function load_document(p, n)
    local doc = document.decode(p, n)
    if type(doc) ~= "table" then
        ngx_log(ERR, "pavix: 配置 JSON 解析失败")
        return
    end
    local routes = router.build(doc)
    -- In force from here on; nothing below yields.
    waf.loaded(list_of(doc.sites))
    document.commit()
    router.use(routes)
    acme.use(doc.challenge)
    _M.cfg = doc
    _M.loads = _M.loads + 1

    ngx_log(NOTICE, "pavix: 配置已加载 version=", tostring(doc.version),
            " sites=", #list_of(doc.sites))
end

-- load_document on a buffer of docfile.read, which is released even when
-- the load fails (all of its memory when `last`).
local function load_buffer(buf, n, last)
    local ok, err = pcall(load_document, buf, n)
    docfile.release(last)
    if not ok then
        error(err, 0)
    end
end

function _M.init(path)
    handover.init()
    _M.cfg_path = path
    fingerprint = ""
    local dir = str_match(path, "^(.*/)") or ""
    region.set_database(dir .. "geo/ip2region.xdb")
    waf.set_pattern_directory(dir .. "hs/")
    local buf, n, fp, err = docfile.read(path)
    if not buf then
        ngx_log(ERR, "pavix: 无法打开配置文件 ", path, ": ", err)
        return
    end
    -- Loaded here, in the master, every worker starts with the document
    -- and its first poll finds the content in force: a worker that loaded
    -- it again would spend its first seconds on that instead of its
    -- requests, and would give up the memory it shares with the others.
    fingerprint = fp or ""
    load_buffer(buf, n, true)
end

-- A load leaves the previous document behind as garbage. Collecting it
-- right away, in slices, gives its memory back now and leaves the collector
-- at rest until the heap grows again; otherwise every later small
-- allocation, the poll's own included, carries a step of a collection that
-- walks the whole large heap.
--
-- A load that reuses nearly every site leaves little garbage, while a
-- collection walks every live site: at 10,000 sites that is some 100 ms
-- of processor time per load, for a few megabytes. So a load collects once
-- the heap has grown by a quarter since the last collection (long before
-- the collector itself would start, at twice that size), and a load that
-- replaced most of the document does so at once.
local GROWTH = 1.25
local collected_kb = 0

local function collect()
    if collectgarbage("count") < collected_kb * GROWTH then
        return
    end
    while not collectgarbage("step", 256) do
        pace()
    end
    collected_kb = collectgarbage("count")
end

-- The stamp of the file whose content the poll last acted on, kept only
-- once it is settled.
local last_stamp

local function check()
    local path = _M.cfg_path
    local stamp, settled = docfile.stamp(path)
    if stamp and stamp == last_stamp then
        return
    end
    local stats = { wall = ngx_now(), cpu = cpu_now(), longest_slice = 0 }
    local buf, n, fp = docfile.read(path)
    last_stamp = settled and stamp or nil
    if not buf then
        return
    end
    if not fp or fp == fingerprint then
        docfile.release()
        return
    end
    fingerprint = fp
    load_buffer(buf, n)
    collect()
    local now_cpu = cpu_now()
    stats.longest_slice = docfile.longest_slice(now_cpu)
    update_time()
    stats.wall = ngx_now() - stats.wall
    stats.cpu = now_cpu - stats.cpu
    _M.last_load = stats
end

local poll

poll = function(premature)
    if premature then
        return
    end
    if handover.step() then
        return
    end
    local interval = POLL_INTERVAL
    -- A worker that is to leave serves only until its successors accept:
    -- a document it loaded now would never serve, and its load would take
    -- the processor from them.
    if handover.leaving() then
        interval = HANDOVER_INTERVAL
    else
        docfile.start_slices()
        local ok, err = pcall(check)
        docfile.stop_slices()
        if not ok then
            ngx_log(ERR, "pavix: ", err)
        end
    end
    local ok = timer_at(interval, poll)
    -- A worker that a reload or stop retires refuses new timers; its
    -- successor polls, so that is no failure worth an error line.
    if not ok and not worker_exiting() then
        ngx_log(ERR, "pavix: 配置检查定时器创建失败")
    end
end

function _M.init_worker()
    handover.hold()
    math.randomseed(ngx.now() * 1000 + ngx.worker.pid())
    timer_at(0, poll)
end

-- When this runs, nginx has written out the buffered access log, and at a
-- graceful exit the statistics' timers have run and every connection has
-- ended. What a normal exit still does after this is give back, piece by
-- piece, the memory of the configuration and of this Lua state. Most of it
-- is shared with the master until written, so each free first copies a
-- page: at 10,000 sites a retired worker spent 7 s of processor time and
-- 13 s on that, beside the workers taking over. The kernel takes the memory
-- back at once.
function _M.exit_worker()
    -- A server without a master removes its pid file on the way out.
    if process_type() == "worker" then
        ffi.C._exit(0)
    end
end

return _M
