#!/usr/bin/env python3
"""Worst-case CPU of one request against costly blacklist patterns, and
what four clients sending it do to other sites' visitors.

Each site carries one pattern, as its URI and its user-agent pattern:
backtracking patterns (`(a|aa)+b`, `(?:a|b)*c`) and those
that operators plausibly write and PCRE's backtracking makes costly
(`(?i)union.+select.+from`, `a.*b.*c.*d`, ...). Requests of the largest size the server reads (an 8 KB request
line, an 8 KB User-Agent) are built to cost the most: runs of the repeated
letters, a percent escape so that the routed path is searched besides the
raw URI, and a query so that the path with its decoded query is searched
too. Every request goes to every site. The worker processes' CPU time over
many such requests, less that of a plain request of the same size, is the
pattern's cost per request.

Then four connections (each its own process) send the costliest request
over and over while one client sends plain requests, one after the other,
to another site: their latency against the same client's with the server
idle.

--engine pcre makes the scripts find no linear-time engine, so every pattern
takes the PCRE path with its match limit (what the scripts did before).

    python3 bench/edge/regex_bench.py [--requests N] [--limit L] [--engine pcre]
    cmake --build build --target regex_bench

Needs a build (build/pavix-render); runs itself in a private network
namespace.
"""

import argparse
import http.client
import multiprocessing
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402

PATTERNS = [r"(a|aa)+b", r"(?:a|b)*c", r"(?i)union.+select.+from", r"(?i)select.+from.+where", r"a.*b.*c.*d",
            r"(?i)union.*select", r"select.*from|select.*where", r"(?i)mozilla.*(msie|trident)"]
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
        for length in (4, 8, 16, 48, 98):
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


def attack(host, uri, ua, stop, sent):
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=120)
    try:
        while not stop.is_set():
            send(conn, host, uri, ua)
            with sent.get_lock():
                sent.value += 1
    finally:
        conn.close()


def under_attack(host, uri, ua, seconds, attackers=4):
    """Plain requests' latencies while `attackers` connections send uri/ua
    as fast as they are answered; and how many attacks were answered."""
    stop = multiprocessing.Event()
    sent = multiprocessing.Value("l", 0)
    procs = [multiprocessing.Process(target=attack, args=(host, uri, ua, stop, sent)) for _ in range(attackers)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    try:
        return plain_latency(seconds), sent.value
    finally:
        stop.set()
        for p in procs:
            p.join()


def cost(edge, host, uri, ua, count):
    """(worker CPU per request in ms, status) over `count` requests on one
    keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    status = None
    try:
        before = h.worker_cpu(edge)
        for _ in range(count):
            status = send(conn, host, uri, ua)
        used = h.worker_cpu(edge) - before
    finally:
        conn.close()
    return used / count * 1e3, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=50, help="per request shape and site")
    parser.add_argument("--limit", type=int, help="another lua_regex_match_limit, for comparison")
    parser.add_argument("--engine", choices=["hyperscan", "pcre"], default="hyperscan")
    parser.add_argument("--seconds", type=float, default=5, help="of plain requests, idle and under attack")
    args = parser.parse_args()

    h.enter_private_network()

    hosts = ["p%d.test" % i for i in range(len(PATTERNS))]
    doc = h.document([h.site(1 + i, [host], waf={"uri_blacklist": [p], "ua_blacklist": [p]})
                      for i, (host, p) in enumerate(zip(hosts, PATTERNS))] + [h.site(99, [OTHER])])
    edge = h.Edge(doc)
    if args.engine == "pcre":
        edge.without_pattern_engine()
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
        cost(edge, hosts[0], plain_uri, plain_ua, 20)
        base, status = cost(edge, hosts[0], plain_uri, plain_ua, 4 * args.requests)
        if status != 200:
            raise SystemExit("the plain request was refused (%s)" % status)
        results = []
        for host, pattern in zip(hosts, PATTERNS):
            for label, uri, ua in shapes():
                ms, status = cost(edge, host, uri, ua, args.requests)
                results.append((ms - base, "%s: %s" % (pattern, label), status, host, uri, ua))
        # The costliest shapes once more, with more requests, beside the
        # plain request again: the maximum of many noisy figures is high.
        results.sort(key=lambda r: r[0], reverse=True)
        again = []
        for _, label, _, host, uri, ua in results[:8]:
            plain, _ = cost(edge, hosts[0], plain_uri, plain_ua, 4 * args.requests)
            ms, status = cost(edge, host, uri, ua, 4 * args.requests)
            again.append((ms - plain, label, status, host, uri, ua))
        results = sorted(again, key=lambda r: r[0], reverse=True) + results[8:]
        worst = results[0]
        idle = plain_latency(args.seconds)
        # The control: as many connections sending a plain request of the
        # same size to a site without patterns.
        control, controls = under_attack(OTHER, plain_uri, plain_ua, args.seconds)
        attacked, attacks = under_attack(*worst[3:], args.seconds)
        gave_up = edge.error_log().count("放弃搜索")
        problems = edge.log_problems()

    print("regex benchmark (%s): each of %s as a site's URI and User-Agent pattern; lua_regex_match_limit %s;"
          " load average %.1f" % (args.engine, ", ".join(PATTERNS), limit, os.getloadavg()[0]))
    print("worker CPU per request above a plain request of the same size (%.3f ms), %d requests each"
          % (base, args.requests))
    print("the costliest shapes, measured again with %d requests each:" % (4 * args.requests))
    for ms, label, status, *_ in results[:8]:
        print("  %9.3f ms  %-60s -> %d" % (ms, label, status))
    print("worst case: %.3f ms per request (%s)  (goal <= %.1f ms)" % (worst[0], worst[1], GOAL_MS))
    refused = sum(1 for r in results if r[2] != 200)
    print("%d of %d request shapes refused (a match, or a search that gave up); searches that gave up: %s"
          % (refused, len(results), "warned in the log %d times" % gave_up if gave_up else "none"))

    def summary(ms):
        return "median %.2f ms, 99th %.2f ms, max %.2f ms (%d requests)" % (
            statistics.median(ms), sorted(ms)[int(len(ms) * 0.99) - 1 if len(ms) > 1 else 0], max(ms), len(ms))
    print("plain requests to another site, one client:")
    print("  idle:                     " + summary(idle))
    print("  4 connections sending a plain request of the same size (control):  " + summary(control)
          + "; %d answered" % controls)
    print("  4 connections sending the costliest request:  " + summary(attacked) + "; %d answered" % attacks)
    print("  median wait added: %.2f ms over idle, %.2f ms over the control  (goal <= %.1f ms)"
          % (statistics.median(attacked) - statistics.median(idle),
             statistics.median(attacked) - statistics.median(control), WAIT_GOAL_MS))
    if problems:
        print("error.log:\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
