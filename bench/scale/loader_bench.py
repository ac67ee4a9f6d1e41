#!/usr/bin/env python3
"""loader_bench.py [SITES ...] [--lua DIR] [--idle SECONDS]

What the scripts' document loader costs a worker with a large document:
starts a real server (the edge test harness, one site server), writes a
generated scripts' copy of SITES sites (1,000 and 10,000 by default; half
HTTPS, three origins and four cache rules each, as the agent writes them)
and prints, for each size:

  load      time until every worker runs the new document
  idle      CPU per worker while nothing changes (from /proc/PID/schedstat)
  stall     the longest a steady stream of requests waited while an ACME
            challenge was written into the copy, against the same stream's
            longest wait before it (three writes; the worst is printed)

--lua DIR installs the request scripts from DIR instead (for instance the
lua/ of an older checkout, to compare). Run it inside a network namespace of
its own, as the edge tests do:

  unshare -n sh -c 'ip link set lo up && exec python3 bench/scale/loader_bench.py'
"""

import argparse
import json
import os
import random
import shutil
import socket
import string
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "edge"))
import harness as h  # noqa: E402


def pem(label, size, rng):
    body = "".join(rng.choice(string.ascii_letters + string.digits + "+/") for _ in range(size * 4 // 3))
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)


def generate(sites, version):
    rng = random.Random(42)
    certs = [(pem("CERTIFICATE", 1300, rng) + pem("CERTIFICATE", 1300, rng), pem("PRIVATE KEY", 1200, rng))
             for _ in range(16)]
    out = [h.site(1, ["bench.test"])]
    for i in range(1, sites):
        sid = 1000 + i
        name = "s%d.example.com" % sid
        site = h.site(sid, [name, "www." + name, "*.cdn." + name])
        site["origins"] = [{"host": "127.0.%d.%d" % (i % 250, o + 1), "port": 8080, "weight": o + 1,
                            "backup": o == 2} for o in range(3)]
        site["cache"] = {"enabled": True, "rules": [
            {"type": "ext", "value": "jpg,jpeg,png,gif,webp,svg", "ttl": 86400},
            {"type": "ext", "value": "css,js", "ttl": 3600},
            {"type": "prefix", "value": "/static/", "ttl": 600},
            {"type": "prefix", "value": "/downloads", "ttl": 0}]}
        site["waf"] = {"uri_blacklist": ["\\.env$", "/wp-admin"], "ua_blacklist": ["sqlmap"],
                       "ip_blacklist": ["10.%d.0.0/16" % (i % 250)], "ip_whitelist": []}
        site["cc"] = {"enabled": i % 4 == 0, "limit": 100, "window": 10, "action": "js"}
        if i % 2 == 0:
            cert, key = certs[i % len(certs)]
            site["ssl"] = {"cert": cert, "key": key, "force_https": i % 4 == 0}
        out.append(site)
    return h.document(out, version=version)


def write_copy(edge, doc):
    edge.write_document(json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode())


def worker_pids(edge):
    master = h._read(edge.path("run", "openresty.pid")).strip()
    out = os.popen("pgrep -P %s" % master).read().split()
    return [p for p in out if "worker process" in h._read("/proc/%s/cmdline" % p)]


def cpu_ns(pid):
    return int(h._read("/proc/%s/schedstat" % pid).split()[0])


def idle_cpu(edge, seconds):
    pids = worker_pids(edge)
    before = {p: cpu_ns(p) for p in pids}
    time.sleep(seconds)
    return {p: (cpu_ns(p) - before[p]) / (seconds * 1e9) * 100 for p in pids}


class Stream(threading.Thread):
    """Requests one after another, each on a new connection (the probe
    server's reuseport spreads them over the workers); keeps the longest
    wait per window."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = False
        self.longest = 0.0

    def run(self):
        req = b"GET /loaded HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n"
        while not self.stop:
            t0 = time.monotonic()
            s = socket.create_connection(("127.0.0.1", h.PROBE_PORT), timeout=30)
            s.sendall(req)
            while s.recv(65536):
                pass
            s.close()
            self.longest = max(self.longest, time.monotonic() - t0)

    def window(self, seconds):
        """The longest wait of the requests that ended in the next `seconds`."""
        self.longest = 0.0
        time.sleep(seconds)
        return self.longest


# What the last load took inside each worker (wall time, processor time, the
# longest processor time between two yields): on a busy machine the wall
# figures include the time other processes had the processor.
STATS_PORT = 18095
STATS_CONF = r"""
server {
    listen 127.0.0.1:%d reuseport;
    access_log off;
    # Every worker's event loop lag: a timer due every 2 ms notes how late
    # it runs, which is how long the worker served nothing.
    location = /lag {
        content_by_lua_block {
            local m = package.loaded.loader_bench_lag
            if not m then
                m = { lag = 0, till = 0 }
                package.loaded.loader_bench_lag = m
            end
            local lag = m.lag
            if ngx.var.arg_watch then
                -- watches for that many seconds, so that it does not
                -- count in the idle figure
                m.lag = 0
                local running = ngx.now() < m.till
                m.till = ngx.now() + tonumber(ngx.var.arg_watch)
                if not running then
                    local last = ngx.now()
                    local function tick(premature)
                        ngx.update_time()
                        local now = ngx.now()
                        if now - last > m.lag then m.lag = now - last end
                        last = now
                        if not premature and now < m.till then ngx.timer.at(0.002, tick) end
                    end
                    ngx.timer.at(0.002, tick)
                end
            end
            ngx.print(require("cjson.safe").encode({ pid = ngx.worker.pid(), lag = lag }))
        }
    }
    location = /last_load {
        content_by_lua_block {
            local s = require("pavix_init").last_load or {}
            ngx.print(require("cjson.safe").encode({ pid = ngx.worker.pid(), wall = s.wall,
                                                     cpu = s.cpu, longest_slice = s.longest_slice }))
        }
    }
}
""" % STATS_PORT


def per_worker(path):
    seen = {}
    for _ in range(40):
        s = socket.create_connection(("127.0.0.1", STATS_PORT), timeout=10)
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        info = json.loads(data.split(b"\r\n\r\n", 1)[1])
        seen[info["pid"]] = info
    return list(seen.values())


def answers(edge, token):
    """Whether 20 requests in a row, on new connections (so on either
    worker), get the challenge's answer."""
    for _ in range(20):
        r = edge.request("bench.test", "/.well-known/acme-challenge/" + token)
        if r.status != 200:
            return False
    return True


def measure(edge, sites, idle_seconds):
    doc = generate(sites, version=sites)
    size = len(json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode())
    t0 = time.monotonic()
    write_copy(edge, doc)
    edge.wait_loaded(sites, timeout=600)
    load = time.monotonic() - t0
    time.sleep(2)
    idle = idle_cpu(edge, idle_seconds)

    stream = Stream()
    stream.start()
    worst = (0.0, 0.0, 0.0)
    slices = 0.0
    load_cpu = []
    lag = 0.0
    for n in range(3):
        doc["challenge"] = {"domain": "bench.test", "token": "tok%d" % n, "key_auth": "tok%d.key" % n}
        # Encoded before the window: encoding holds the interpreter lock
        # for long enough to show as a stall of the stream.
        data = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()
        time.sleep(0.3)
        base = stream.window(1.5)
        per_worker("/lag?watch=8")
        stream.longest = 0.0
        t0 = time.monotonic()
        edge.write_document(data)
        while not answers(edge, "tok%d" % n) and time.monotonic() - t0 < 120:
            time.sleep(0.02)
        applied = time.monotonic() - t0
        time.sleep(0.5)
        during = stream.longest
        inside = per_worker("/last_load")
        lag = max([lag] + [w["lag"] for w in per_worker("/lag")])
        if during > worst[0]:
            worst = (during, base, applied)
        slices = max([slices] + [w.get("longest_slice") or 0 for w in inside])
        load_cpu.append("/".join("%.0f" % ((w.get("cpu") or 0) * 1000) for w in inside))
    stream.stop = True
    stream.join()

    print("%6d sites  %5.1f MB  first load %6.2f s  idle CPU per worker %s\n"
          "              challenge: stall %6.1f ms (the stream's longest wait before the write %5.1f ms); "
          "every worker answers it after %5.2f s;\n              a load in each worker (three writes): %s ms of CPU, "
          "at most %4.1f ms of it between two yields; longest a worker served nothing %5.1f ms"
          % (sites, size / 1e6, load,
             " ".join("%.3f%%" % v for v in idle.values()),
             worst[0] * 1000, worst[1] * 1000, worst[2], " ".join(load_cpu), slices * 1000, lag * 1000),
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sites", nargs="*", type=int, default=[1000, 10000])
    ap.add_argument("--lua", help="install the request scripts from this directory")
    ap.add_argument("--idle", type=float, default=30.0, help="seconds of idle CPU sampling")
    args = ap.parse_args()

    edge = h.Edge(h.document([h.site(1, ["bench.test"])]), extra_conf=STATS_CONF)
    if args.lua:
        shutil.copytree(args.lua, edge.path("conf", "lua"), dirs_exist_ok=True)
    with edge:
        print("workers: %d (figures are noisy on a shared machine)" % edge.workers(), flush=True)
        for n in args.sites:
            measure(edge, n, args.idle)
        problems = edge.log_problems()
        if problems:
            print("error log:", *problems[:5], sep="\n  ")


if __name__ == "__main__":
    main()
