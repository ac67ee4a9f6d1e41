#!/usr/bin/env python3
"""Throughput of the request scripts in a real server.

Prints requests per second through a site with the whole access chain and
the statistics log phase on, against the same site without the access and
log hooks, for address lists of 200 and of 5,000 entries, and through a
site with the chain of 200 entries that answers from its cache; beside them
the same site whose two hooks run empty scripts, the floor that any script
in those hooks starts from; the scripts' own processor time, in a loop and
call by call with the processor's caches emptied before each; and region
lookups per second inside one worker.

    python3 bench/edge/edge_bench.py [--seconds N] [--rounds N] [--sites bare,aa,empty,chain200]

Needs a build (build/pavix-render) and wrk; runs itself in a private network
namespace.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
import harness as h  # noqa: E402

CLIENT = "1.0.1.1"          # a region that the region rule does not list
REFERER = "http://www.example.com/page"
USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) bench"
ACCEPT_ENCODING = "gzip, deflate, br"   # what browsers send
GEO_PORT = 18091


def address_list(n):
    """n entries that do not cover the client: exact addresses and ranges of
    many prefix lengths, as real lists have."""
    out = []
    for i in range(n):
        a, b, c = 11 + i % 200, (i * 7) % 256, (i * 13) % 256
        kind = i % 4
        if kind == 0:
            out.append("%d.%d.%d.%d" % (a, b, c, i % 250 + 1))
        elif kind == 1:
            out.append("%d.%d.%d.0/24" % (a, b, c))
        elif kind == 2:
            out.append("%d.%d.0.0/%d" % (a, b, 16 + i % 8))
        else:
            out.append("2001:db8::%x" % i)
    return out


def chained_site(site_id, domain, entries):
    half = entries // 2
    lists = address_list(entries)
    return h.site(site_id, [domain],
        waf={
            "ip_whitelist": lists[:half],
            "ip_blacklist": lists[half:],
            "uri_blacklist": [r"\.\./", r"(?i)union\s+select", r"/wp-admin", r"\.php$", r"/etc/passwd",
                              r"<script", r"\.env$", r"/\.git/", r"eval\(", r"base64_decode",
                              r"/cgi-bin/", r"\.bak$", r"\.sql$", r"/phpmyadmin", r"xmlrpc",
                              r"\$\{jndi:", r"/actuator", r"\.asp$", r"/shell", r"cmd="],
            "ua_blacklist": [r"(?i)sqlmap", r"(?i)nikto", r"(?i)masscan", r"(?i)zgrab", r"^$",
                             r"(?i)python-requests", r"(?i)curl/", r"(?i)wget", r"(?i)nmap",
                             r"(?i)dirbuster", r"(?i)scrapy", r"(?i)httpclient", r"(?i)go-http",
                             r"(?i)java/", r"(?i)libwww", r"(?i)okhttp", r"(?i)headless",
                             r"(?i)phantom", r"(?i)semrush", r"(?i)ahrefs"],
        },
        geo={"enabled": True, "mode": "deny", "countries": ["Nowhere", "Elsewhere"],
             "provinces": ["Nowhere"]},
        hotlink={"enabled": True, "allow_empty": False, "whitelist": ["example.com", "example.org"]})


def cached_site(site_id, domain, entries):
    """The chained site with a cache rule for the benchmark's path: every
    request after the first is a hit."""
    site = chained_site(site_id, domain, entries)
    site["cache"] = {"enabled": True, "rules": [{"type": "prefix", "value": "/static/", "ttl": 600}]}
    return site


GEO_CONF = r"""
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /lookups {
        content_by_lua_block {
            local geo = require("pavix.geo")
            assert(geo.load(require("pavix.region").database()))
            local n = tonumber(ngx.var.arg_n)
            local ips = {}
            for i = 1, 4096 do
                ips[i] = math.random(0, 255) .. "." .. math.random(0, 255) .. "."
                      .. math.random(0, 255) .. "." .. math.random(0, 255)
            end
            -- the search itself, not the answers kept by address
            local search = geo.lookup
            for i = 1, 200000 do search(ips[i %% 4096 + 1]) end
            ngx.update_time()
            local t0 = ngx.now()
            local found = 0
            for i = 1, n do
                if search(ips[i %% 4096 + 1]) then found = found + 1 end
            end
            ngx.update_time()
            ngx.print(string.format("%%.0f %%d", n / (ngx.now() - t0), found))
        }
    }

    # The scripts' own cost in processor time: the access chain and the log
    # phase run n times inside one request whose Host, client, Referer and
    # User-Agent are those of the wrk runs.
    location = /scripts {
        content_by_lua_block {
            local access = require("pavix_access").access
            local log = require("pavix_stats").log
            local cpu_now = require("pavix.docfile").cpu_now
            local n = tonumber(ngx.var.arg_n)
            for i = 1, 2000 do access() log() end
            local t0 = cpu_now()
            for i = 1, n do access() end
            local t1 = cpu_now()
            for i = 1, n do log() end
            ngx.print(string.format("%%.3f %%.3f", (t1 - t0) / n * 1e6, (cpu_now() - t1) / n * 1e6))
        }
    }

    # The same calls one at a time with the processor's caches emptied
    # before each (16 MB written over): the most that the network work
    # between two requests can leave them to pay for memory. The median of
    # n calls of each phase.
    location = /scripts-cold {
        content_by_lua_block {
            local ffi = require("ffi")
            local access = require("pavix_access").access
            local log = require("pavix_stats").log
            require("pavix.docfile")   -- declares clock_gettime
            local ts = ffi.new("pavix_timespec_t")
            local C = ffi.C
            local function now_ns()
                C.clock_gettime(1, ts)   -- CLOCK_MONOTONIC
                return tonumber(ts.sec) * 1e9 + tonumber(ts.nsec)
            end
            local size = 16 * 1024 * 1024
            local buf = ffi.new("uint8_t[?]", size)
            local function empty_caches()
                for i = 0, size - 1, 64 do buf[i] = buf[i] + 1 end
            end
            local n = tonumber(ngx.var.arg_n)
            for i = 1, 2000 do access() log() end
            local a, l = {}, {}
            for i = 1, n do
                empty_caches()
                local t0 = now_ns()
                access()
                local t1 = now_ns()
                empty_caches()
                local t2 = now_ns()
                log()
                a[i], l[i] = t1 - t0, now_ns() - t2
            end
            table.sort(a)
            table.sort(l)
            local mid = math.floor((n + 1) / 2)
            ngx.print(string.format("%%.3f %%.3f", a[mid] / 1e3, l[mid] / 1e3))
        }
    }
}
""" % GEO_PORT


def wrk(host, seconds, connections=32):
    """(requests per second, requests) of one wrk run."""
    cmd = ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
           "-H", "Host: " + host, "-H", "X-Test-Client: " + CLIENT,
           "-H", "Referer: " + REFERER, "-H", "User-Agent: " + USER_AGENT,
           "-H", "Accept-Encoding: " + ACCEPT_ENCODING,
           "http://127.0.0.1:80/static/app.js?v=3"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise SystemExit("wrk got %s refusals from %s: the chain refused a request it should pass"
                         % (errors.group(1), host))
    return rps, total


def rewrite_hooks(edge, site_id, keep):
    """Passes each line of the site's server file through keep(line), which
    gives the line to write instead (None drops it)."""
    path = edge.path("conf", "sites", "site_%d.conf" % site_id)
    with open(path) as f:
        lines = f.read().splitlines(True)
    with open(path, "w") as f:
        f.write("".join(line for line in map(keep, lines) if line is not None))


def strip_hooks(edge, site_id):
    rewrite_hooks(edge, site_id, lambda line: None if "_by_lua_file" in line else line)


def empty_hooks(edge, site_id):
    """The site's access and log hooks name files that hold nothing: what
    the server itself spends on running a script in each phase."""
    for name in ("empty_access.lua", "empty_log.lua"):
        open(edge.path("conf", "lua", name), "w").close()
    rewrite_hooks(edge, site_id, lambda line: re.sub(
        r"pavix_(access|stats)_main\.lua",
        lambda m: "empty_%s.lua" % ("access" if m.group(1) == "access" else "log"), line))


# key: (host, label, target ratio). The chained sites' routes hold the
# hook-free sites too, so every site is looked up in tables of one size.
SITES = {
    "bare": ("bare.test", "without access and log hooks", None),
    "aa": ("bare2.test", "the same again (A/A control)", None),
    "empty": ("empty.test", "both hooks, empty scripts", None),
    "chain200": ("chain200.test", "whole chain, 200 list entries", "0.95"),
    "chain200b": ("chain200b.test", "the same on a second site", None),
    "chain5000": ("chain5000.test", "whole chain, 5,000 list entries", "0.85"),
    "cached": ("cached.test", "whole chain, 200, from the cache", None),
}


def measure(edge, hosts, rounds, seconds):
    """Median requests per second of each host and its workers' CPU
    microseconds per request over all rounds. The hosts take turns so that
    a drift of the machine hits all alike; on a shared machine requests per
    second swing with the neighbours' load, so the workers' CPU time per
    request is measured as well: it is what the scripts add. Each round
    starts one host later than the one before, so that no host always runs
    right after the same other one."""
    runs = {host: [] for host in hosts}
    cpu = {host: [0.0, 0] for host in hosts}
    for r in range(rounds):
        for host in hosts[r % len(hosts):] + hosts[:r % len(hosts)]:
            before = h.worker_cpu(edge)
            rps, total = wrk(host, seconds)
            cpu[host][0] += h.worker_cpu(edge) - before
            cpu[host][1] += total
            runs[host].append(rps)
    median = {host: statistics.median(r) for host, r in runs.items()}
    per_req = {host: used / n * 1e6 for host, (used, n) in cpu.items()}
    return median, per_req


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--engine", choices=["hyperscan", "pcre"], default="hyperscan",
                        help="pcre: the scripts find no linear-time pattern engine")
    parser.add_argument("--sites", default=",".join(SITES),
                        help="which of %s to measure (bare always)" % ", ".join(SITES))
    args = parser.parse_args()
    keys = ["bare"] + [k for k in args.sites.split(",") if k != "bare"]
    unknown = [k for k in keys if k not in SITES]
    if unknown:
        parser.error("no site %s; the sites are %s" % (", ".join(unknown), ", ".join(SITES)))
    hosts = [SITES[k][0] for k in keys]

    h.enter_private_network()

    doc = h.document([
        chained_site(1, "chain200.test", 200),
        chained_site(2, "chain5000.test", 5000),
        chained_site(3, "bare.test", 200),
        chained_site(4, "bare2.test", 200),
        cached_site(5, "cached.test", 200),
        chained_site(6, "empty.test", 200),
        chained_site(7, "chain200b.test", 200),
    ])
    edge = h.Edge(doc, extra_conf=GEO_CONF)
    strip_hooks(edge, 3)
    strip_hooks(edge, 4)
    empty_hooks(edge, 6)
    if args.engine == "pcre":
        edge.without_pattern_engine()
    with edge:
        for host in hosts:
            r = edge.request(host, "/static/app.js?v=3", client=CLIENT,
                             headers={"Referer": REFERER, "User-Agent": USER_AGENT,
                                      "Accept-Encoding": ACCEPT_ENCODING})
            if not r.from_origin:
                raise SystemExit("%s does not pass: %r" % (host, r))
            wrk(host, 1)
        if "cached.test" in hosts:
            hit = edge.request("cached.test", "/static/app.js?v=3", client=CLIENT,
                               headers={"Referer": REFERER, "User-Agent": USER_AGENT,
                                        "Accept-Encoding": ACCEPT_ENCODING})
            if hit.headers.get("x-cache") != "HIT":
                raise SystemExit("cached.test does not answer from its cache: %r" % hit)

        load_before = os.getloadavg()[0]
        median, per_req = measure(edge, hosts, args.rounds, args.seconds)
        load_after = os.getloadavg()[0]

        scripts, cold = {}, {}
        for host in ("chain200.test", "chain5000.test"):
            if host not in hosts:
                continue
            for into, path in ((scripts, "/scripts?n=200000"), (cold, "/scripts-cold?n=1000")):
                status, _, body = edge._get(("127.0.0.1", GEO_PORT), path, headers={
                    "Host": host, "X-Test-Client": CLIENT, "Referer": REFERER, "User-Agent": USER_AGENT})
                if status != 200:
                    raise SystemExit("scripts benchmark failed: %s" % body[:300])
                into[host] = [float(x) for x in body.decode().split()]

        status, _, body = edge._get(("127.0.0.1", GEO_PORT), "/lookups?n=5000000")
        if status != 200:
            raise SystemExit("lookup benchmark failed: %s" % body[:300])
        lookups, found = body.decode().split()
        problems = edge.log_problems()
        workers = edge.workers()

    bare = median["bare.test"]
    print("edge benchmark (%s; wrk -t1 -c32, %d rounds of %d s per site, interleaved; %d workers;"
          " load average %.1f before, %.1f after)"
          % (args.engine, args.rounds, args.seconds, workers, load_before, load_after))
    print("req/s: median run; worker CPU/req: over all runs, the steadier figure on a"
          " shared machine; each site 20 URI and 20 user-agent patterns")
    print("                                      req/s   ratio   worker CPU/req   ratio")
    # Sites of one configuration differ by up to a few per cent within a
    # run, as the A/A control shows: the target is met or missed by both
    # chained sites against both hook-free ones, each side's two figures
    # averaged.
    pooled = all(SITES[k][0] in hosts for k in ("aa", "chain200", "chain200b"))
    for key in keys:
        host, label, target = SITES[key]
        if pooled and key == "chain200":
            target = None
        print("  %-32s %9.0f  %6.3f  %9.1f us     %6.3f%s"
              % (label, median[host], median[host] / bare, per_req[host],
                 per_req["bare.test"] / per_req[host],
                 "  (target >= %s)" % target if target else ""))
    if pooled:
        def mean(key_a, key_b, of):
            return (of[SITES[key_a][0]] + of[SITES[key_b][0]]) / 2
        print("  %-32s %9.0f  %6.3f  %9.1f us     %6.3f  (target >= %s)"
              % ("whole chain, 200, both sites", mean("chain200", "chain200b", median),
                 mean("chain200", "chain200b", median) / mean("bare", "aa", median),
                 mean("chain200", "chain200b", per_req),
                 mean("bare", "aa", per_req) / mean("chain200", "chain200b", per_req),
                 SITES["chain200"][2]))
        print("  %-32s   against both hook-free sites (%.0f req/s, %.1f us)"
              % ("", mean("bare", "aa", median), mean("bare", "aa", per_req)))
    if "empty.test" in hosts:
        for key in ("chain200", "chain5000"):
            host = SITES[key][0]
            if host in hosts:
                print("  %-32s beyond the empty hooks: %.1f us of worker CPU per request,"
                      " the empty hooks %.1f us beyond none"
                      % (SITES[key][1], per_req[host] - per_req["empty.test"],
                         per_req["empty.test"] - per_req["bare.test"]))
    for label, host in [("200 list entries", "chain200.test"), ("5,000 list entries", "chain5000.test")]:
        if host not in scripts:
            continue
        chain, log = scripts[host]
        print("  scripts alone, %-18s access %.2f us + log %.2f us per request;"
              " against the hook-free %.1f us: ratio %.3f"
              % (label + ":", chain, log, per_req["bare.test"],
                 per_req["bare.test"] / (per_req["bare.test"] + chain + log)))
        chain, log = cold[host]
        print("  %-34s access %.2f us + log %.2f us per request, the median of single calls"
              % ("  the same with caches emptied:", chain, log))
    print("  region lookups in one worker:     %9.0f /s  (target >= 2,000,000 per core; %s found)"
          % (float(lookups), found))
    if problems:
        print("error.log:\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
