#!/usr/bin/env python3
"""Worst-case CPU of one request against costly blacklist patterns, and
what four clients sending it do to other sites' visitors.

A site carries backtracking patterns (`(a|aa)+b`, `(?:a|b)*c`) and those
that operators plausibly write and PCRE's backtracking makes costly
(`(?i)union.+select.+from`, `a.*b.*c.*d`, ...) as URI and as user-agent
patterns. Requests of the largest size the server reads (an 8 KB request
line, an 8 KB User-Agent) are built to cost the most: runs of the repeated
letters, a percent escape so that the routed path is searched besides the
raw URI, and a query so that the path with its decoded query is searched
too. The worker processes' CPU time over many such requests, less that of a
plain request of the same size, is the patterns' cost per request.

Then four connections send the costliest request over and over while one
client sends plain requests, one after the other, to another site: their
latency against the same client's with the server idle.

--engine pcre makes the scripts find no linear-time engine, so every pattern
takes the PCRE path with its match limit (what the scripts did before).

    python3 bench/edge/regex_bench.py [--requests N] [--limit L] [--engine pcre]
    cmake --build build --target regex_bench

Needs a build (build/pavix-render); runs itself in a private network
namespace.
"""

import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402

PATTERNS = [r"(a|aa)+b", r"(?:a|b)*c", r"(?i)union.+select.+from", r"(?i)select.+from.+where", r"a.*b.*c.*d",
            r"(?i)union.*select", r"select.*from|select.*where", r"(?i)mozilla.*(msie|trident)"]
HOST = "regex.test"
OTHER = "other.test"
LINE = 8100     # request target; with the method and version within 8 KB
HEADER = 8150   # User-Agent value; with its name within 8 KB
GOAL_MS = 0.5
WAIT_GOAL_MS = 5.0


def runs(unit, length, size, tail):
    """Runs of `unit` `length` long, each ended by "/", filling `size`,
    with `tail` at the end so the pattern's last letter is present."""
    run = (unit * length)[:length] + "/"
    body = run * ((size - len(tail)) // len(run))
    return body + tail


def shapes():
    """(label, URI, User-Agent) of the costly requests."""
    out = []
    for unit, tail in (("a", "b"), ("ab", "c")):
        for length in (4, 5, 6, 7, 8, 9, 10, 12, 16, 32, 48, 64, 80, 90, 98):
            half = runs(unit, length, LINE // 2 - 8, tail)
            whole = runs(unit, length, LINE - 8, tail)
            ua = runs(unit, length, HEADER, tail)
            tag = "%s runs of %d" % (unit, length)
            out.append(("URI path, " + tag, "/%61" + whole[3:], "x"))
            out.append(("URI path and query, " + tag, "/%61" + half[3:] + "?q=+" + half[4:], "x"))
            out.append(("User-Agent, " + tag, "/", ua))
            out.append(("URI and User-Agent, " + tag, "/%61" + half[3:] + "?q=+" + half[4:], ua))
    union = "union" * 726 + "select" * 90
    union = union + "x" * (LINE - 8 - len(union))
    chain = "a" * 2700 + "b" * 2700 + "c" * 2600
    half_union = "union" * 360 + "select" * 45 + "x" * 1700
    for label, body in (("union x726 select x90", union), ("a.*b.*c.*d", chain)):
        out.append(("URI path, " + label, "/%61" + body[3:], "x"))
        out.append(("URI path and query, " + label, "/%61" + body[3:LINE // 2] + "?q=+" + body[LINE // 2 + 4:], "x"))
        out.append(("User-Agent, " + label, "/", "Mozilla/5.0 " + body[:HEADER - 12]))
    out.append(("URI and User-Agent, union", "/%61" + half_union[3:] + "?q=+" + half_union[4:],
                "Mozilla/5.0 " + union[:HEADER - 12]))
    out.append(("european union query", "/n?q=" + ("european+union+" + "s" * 20 + "+") * 200, "x"))
    out.append(("selected=12& and 8 KB", "/l?selected=12&" + "x" * (LINE - 24), "x"))
    return out


def worker_cpu(edge):
    """CPU seconds used so far by the server's worker processes, to the
    nanosecond (the scheduler's account, not the 10 ms ticks of stat)."""
    out = subprocess.run(["pgrep", "-P", str(edge.pid)], capture_output=True, text=True).stdout
    ns = 0
    for pid in out.split():
        try:
            with open("/proc/%s/schedstat" % pid) as f:
                ns += int(f.read().split()[0])
        except FileNotFoundError:
            continue
    return ns / 1e9


def send(conn, host, uri, ua):
    conn.putrequest("GET", uri, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    conn.putheader("User-Agent", ua)
    conn.putheader("X-Test-Client", "1.0.1.1")
    conn.endheaders()
    resp = conn.getresponse()
    resp.read()
    return resp.status


def plain_latency(seconds):
    """Latencies in ms of plain requests to the other site, one after the
    other on one connection, for `seconds`."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    out = []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            t0 = time.monotonic()
            send(conn, OTHER, "/page?x=1", "Mozilla/5.0 (X11; Linux x86_64) bench")
            out.append((time.monotonic() - t0) * 1e3)
    finally:
        conn.close()
    return out


def under_attack(uri, ua, seconds, attackers=4):
    """Plain requests' latencies while `attackers` connections send uri/ua
    as fast as they are answered; and how many attacks were answered."""
    stop = threading.Event()
    sent = [0] * attackers

    def attack(i):
        conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=120)
        try:
            while not stop.is_set():
                send(conn, HOST, uri, ua)
                sent[i] += 1
        finally:
            conn.close()

    threads = [threading.Thread(target=attack, args=(i,)) for i in range(attackers)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    try:
        return plain_latency(seconds), sum(sent)
    finally:
        stop.set()
        for t in threads:
            t.join()


def cost(edge, uri, ua, count):
    """(worker CPU per request in ms, status) over `count` requests on one
    keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    status = None
    try:
        before = worker_cpu(edge)
        for _ in range(count):
            status = send(conn, HOST, uri, ua)
        used = worker_cpu(edge) - before
    finally:
        conn.close()
    return used / count * 1e3, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--limit", type=int, help="another lua_regex_match_limit, for comparison")
    parser.add_argument("--engine", choices=["hyperscan", "pcre"], default="hyperscan")
    parser.add_argument("--seconds", type=float, default=5, help="of plain requests, idle and under attack")
    args = parser.parse_args()

    h.enter_private_network()

    doc = h.document([h.site(1, [HOST], waf={"uri_blacklist": PATTERNS, "ua_blacklist": PATTERNS}),
                      h.site(2, [OTHER])])
    edge = h.Edge(doc)
    if args.engine == "pcre":
        module = edge.path("conf", "lua", "pavix", "hyperscan.lua")
        with open(module) as f:
            text = f.read()
        with open(module, "w") as f:
            f.write(re.sub(r"LIBRARIES = \{[^}]*\}", 'LIBRARIES = { "libpavix-no-engine.so" }', text))
    with open(edge.path("conf", "nginx.conf")) as f:
        conf = f.read()
    if args.limit is not None:
        conf = re.sub(r"lua_regex_match_limit \d+;", "lua_regex_match_limit %d;" % args.limit, conf)
        with open(edge.path("conf", "nginx.conf"), "w") as f:
            f.write(conf)
    found = re.search(r"lua_regex_match_limit (\d+);", conf)
    limit = found.group(1) if found else "none"
    with edge:
        plain_uri = "/" + "x" * (LINE - 1)
        plain_ua = "x" * HEADER
        cost(edge, plain_uri, plain_ua, 20)
        base, status = cost(edge, plain_uri, plain_ua, args.requests)
        if status != 200:
            raise SystemExit("the plain request was refused (%s)" % status)
        results = []
        for label, uri, ua in shapes():
            count = args.requests if args.engine == "hyperscan" else max(1, args.requests // 20)
            ms, status = cost(edge, uri, ua, count)
            results.append((ms - base, label, status, uri, ua))
        results.sort(key=lambda r: r[0], reverse=True)
        worst = results[0]
        idle = plain_latency(args.seconds)
        attacked, attacks = under_attack(worst[3], worst[4], args.seconds)
        problems = edge.log_problems()

    print("regex benchmark (%s): patterns %s as URI and User-Agent patterns; lua_regex_match_limit %s;"
          " load average %.1f" % (args.engine, ", ".join(PATTERNS), limit, os.getloadavg()[0]))
    print("worker CPU per request above a plain request of the same size (%.3f ms)" % base)
    for ms, label, status, _, _ in results[:8]:
        print("  %9.3f ms  %-44s -> %d" % (ms, label, status))
    print("worst case: %.3f ms per request (%s)  (goal <= %.1f ms)" % (worst[0], worst[1], GOAL_MS))
    refused = [(label, status) for _, label, status, _, _ in results if status != 200]
    print("refused: %s" % (", ".join("%s (%d)" % r for r in refused) or "none"))

    def summary(ms):
        return "median %.2f ms, 99th %.2f ms, max %.2f ms (%d requests)" % (
            statistics.median(ms), sorted(ms)[int(len(ms) * 0.99) - 1 if len(ms) > 1 else 0], max(ms), len(ms))
    print("plain requests to another site, one client:")
    print("  idle:                     " + summary(idle))
    print("  4 connections attacking:  " + summary(attacked) + "; %d attacks answered" % attacks)
    print("  median wait added: %.2f ms  (goal <= %.1f ms)"
          % (statistics.median(attacked) - statistics.median(idle), WAIT_GOAL_MS))
    if problems:
        print("error.log:\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
