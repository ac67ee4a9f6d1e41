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
        self.count = 0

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
            self.count += 1

    def window(self, seconds):
        self.longest = 0.0
        self.count = 0
        time.sleep(seconds)
        return self.longest, self.count


def loads_logged(edge):
    return edge.error_log().count("pavix: 配置已加载")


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
    for n in range(3):
        base, _ = stream.window(1.5)
        doc["challenge"] = {"domain": "bench.test", "token": "tok%d" % n, "key_auth": "tok%d.key" % n}
        before = loads_logged(edge)
        t0 = time.monotonic()
        write_copy(edge, doc)
        while loads_logged(edge) < before + edge.workers() and time.monotonic() - t0 < 120:
            time.sleep(0.02)
        applied = time.monotonic() - t0
        during, _ = stream.window(0.5)
        during = max(during, stream.longest)
        if during > worst[0]:
            worst = (during, base, applied)
    stream.stop = True
    stream.join()

    print("%6d sites  %5.1f MB  load %6.2f s  idle CPU per worker %s  "
          "stall %6.1f ms (before the write %5.1f ms; all workers loaded after %5.2f s)"
          % (sites, size / 1e6, load,
             " ".join("%.3f%%" % v for v in idle.values()),
             worst[0] * 1000, worst[1] * 1000, worst[2]), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sites", nargs="*", type=int, default=[1000, 10000])
    ap.add_argument("--lua", help="install the request scripts from this directory")
    ap.add_argument("--idle", type=float, default=30.0, help="seconds of idle CPU sampling")
    args = ap.parse_args()

    edge = h.Edge(h.document([h.site(1, ["bench.test"])]))
    if args.lua:
        for name in os.listdir(args.lua):
            if name.endswith(".lua"):
                shutil.copyfile(os.path.join(args.lua, name), edge.path("conf", "lua", name))
    with edge:
        print("workers: %d (figures are noisy on a shared machine)" % edge.workers(), flush=True)
        for n in args.sites:
            measure(edge, n, args.idle)
        problems = edge.log_problems()
        if problems:
            print("error log:", *problems[:5], sep="\n  ")


if __name__ == "__main__":
    main()
