#!/usr/bin/env python3
"""Worst-case CPU of one request against backtracking blacklist patterns.

A site carries `(a|aa)+b` and `(?:a|b)*c` as URI and as user-agent patterns.
Requests of the largest size the server reads (an 8 KB request line, an 8 KB
User-Agent) are built to cost the most that the match limit allows: runs of
the repeated letters just short of the limit at every start position, a
percent escape so that the routed path is searched besides the raw URI, and
a query so that the path with its decoded query is searched too. The worker
processes' CPU time over many such requests, less that of a plain request
of the same size, is the patterns' cost per request.

    python3 bench/edge/regex_bench.py [--requests N] [--limit L]
    cmake --build build --target regex_bench

Needs a build (build/pavix-render); runs itself in a private network
namespace.
"""

import argparse
import http.client
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402

PATTERNS = [r"(a|aa)+b", r"(?:a|b)*c"]
HOST = "regex.test"
LINE = 8100     # request target; with the method and version within 8 KB
HEADER = 8150   # User-Agent value; with its name within 8 KB
GOAL_MS = 5.0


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


def cost(edge, uri, ua, count):
    """(worker CPU per request in ms, status) over `count` requests on one
    keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    headers = {"Host": HOST, "User-Agent": ua, "X-Test-Client": "1.0.1.1"}
    status = None
    try:
        before = worker_cpu(edge)
        for _ in range(count):
            conn.request("GET", uri, headers=headers)
            resp = conn.getresponse()
            resp.read()
            status = resp.status
        used = worker_cpu(edge) - before
    finally:
        conn.close()
    return used / count * 1e3, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--limit", type=int, help="another lua_regex_match_limit, for comparison")
    args = parser.parse_args()

    h.enter_private_network()

    doc = h.document([h.site(1, [HOST], waf={"uri_blacklist": PATTERNS, "ua_blacklist": PATTERNS})])
    edge = h.Edge(doc)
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
            ms, status = cost(edge, uri, ua, args.requests)
            results.append((ms - base, label, status))
        problems = edge.log_problems()

    results.sort(reverse=True)
    print("regex benchmark: patterns %s as URI and User-Agent patterns; lua_regex_match_limit %s"
          % (", ".join(PATTERNS), limit))
    print("worker CPU per request above a plain request of the same size (%.3f ms), %d requests each"
          % (base, args.requests))
    for ms, label, status in results[:8]:
        print("  %7.3f ms  %-40s -> %d" % (ms, label, status))
    worst = results[0]
    print("worst case: %.3f ms per request (%s)  (goal <= %.1f ms)" % (worst[0], worst[1], GOAL_MS))
    if problems:
        print("error.log:\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
