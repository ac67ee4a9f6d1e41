#!/usr/bin/env python3
"""Region lookups from dotted address text inside one worker of a real server,
on the shipped database.

Prints, best of a few rounds, lookups per second from text for a pool of
distinct random addresses as large as a busy node meets (each text met once
per pass, like the clients of a flood) and for a small pool that stays in
the processor's caches, and parses per second of the same texts alone.

    python3 bench/geo/lookup_bench.py [--rounds N] [--pool N]

Needs a build (build/pavix-render); runs itself in a private network
namespace. PAVIX_SOURCE_DIR=<tree> measures the scripts of another tree.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
import harness as h  # noqa: E402

PORT = 18092

CONF = r"""
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /lookups {
        content_by_lua_block {
            local geo = require("pavix.geo")
            local path = require("pavix.region").database()
            local pool = tonumber(ngx.var.arg_pool)
            local rounds = tonumber(ngx.var.arg_rounds)
            -- Uniform over the whole address space, as in the cross-check.
            local ips = {}
            for i = 1, pool do
                local v = math.random(0, 4294967295)
                ips[i] = string.format("%%d.%%d.%%d.%%d", math.floor(v / 16777216),
                    math.floor(v / 65536) %% 256, math.floor(v / 256) %% 256, v %% 256)
            end
            local n = math.max(pool, 2000000)

            -- The worker's processor time: on a shared machine the wall
            -- clock also counts the time other processes hold the core.
            local ffi = require("ffi")
            pcall(ffi.cdef, [[
                typedef struct { long sec; long nsec; } pavix_timespec_t;
                int clock_gettime(int clock, pavix_timespec_t *ts);
            ]])
            local ts = ffi.new("pavix_timespec_t")
            local function cpu()
                ffi.C.clock_gettime(3, ts)
                return tonumber(ts.sec) + tonumber(ts.nsec) * 1e-9
            end

            -- A first load in the worker, as the first request of a site
            -- with a region rule makes it.
            collectgarbage()
            local kb0 = collectgarbage("count")
            local t = cpu()
            assert(geo.load(path))
            local load_ms = (cpu() - t) * 1000
            collectgarbage()
            local load_mb = (collectgarbage("count") - kb0) / 1024

            local function best(f, size)
                local top, found = 0, 0
                for _ = 1, rounds do
                    local t0 = cpu()
                    found = f(size)
                    local rate = n / (cpu() - t0)
                    if rate > top then top = rate end
                end
                return top, found
            end

            -- How many texts of the first size in ips f answers, n times.
            local function over(f, size)
                local hits = 0
                for i = 1, n do
                    if f(ips[(i - 1) %% size + 1]) then hits = hits + 1 end
                end
                return hits
            end
            -- The search itself, not the answers a worker keeps by address.
            local search = geo.lookup or geo.search
            local function lookups(size) return over(search, size) end
            -- Older trees had no parser of their own to call.
            local parse = geo.parse_ip4
            local function parses(size) return over(parse, size) end

            lookups(pool)
            local cold, found = best(lookups, pool)
            local hot = best(lookups, 4096)
            local parsed = parse and best(parses, pool) or 0
            ngx.print(string.format("%%.0f %%.0f %%.0f %%d %%d %%.1f %%.1f",
                                    cold, hot, parsed, found, n, load_ms, load_mb))
        }
    }
}
""" % PORT


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pool", type=int, default=1000000)
    args = parser.parse_args()

    h.enter_private_network()

    edge = h.Edge(h.document([h.site(1, ["one.test"])]), extra_conf=CONF)
    with edge:
        status, _, body = edge._get(("127.0.0.1", PORT), "/lookups?pool=%d&rounds=%d"
                                    % (args.pool, args.rounds))
        if status != 200:
            raise SystemExit("lookup benchmark failed: %s" % body[:300])
        cold, hot, parsed, found, n, load_ms, load_mb = (float(x) for x in body.decode().split())
        problems = edge.log_problems()

    print("region lookups from dotted text in one worker, per second of its processor time"
          " (best of %d rounds of %d lookups)" % (args.rounds, n))
    print("  %-38s %10.0f /s  (target >= 2,500,000; %d found)"
          % ("%s distinct random addresses:" % format(args.pool, ","), cold, found))
    print("  %-38s %10.0f /s" % ("4,096 distinct addresses:", hot))
    if parsed:
        print("  %-38s %10.0f /s" % ("parse alone, the large pool:", parsed))
    print("  the database loaded in %.0f ms of processor time, holding %.1f MB of the worker's Lua memory"
          % (load_ms, load_mb))
    if problems:
        print("error.log:\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
