#!/usr/bin/env python3
"""Requests per second on a CC-protected site against the same site without CC.

Three visitors, each measured with wrk (2 threads, 50 connections) in
interleaved rounds, the median reported: any visitor on a site without CC,
an unverified visitor under its limits on a site with per-address and
site-wide counting and blacklisting on, and a verified visitor (pass cookie)
on that site.

usage (inside `unshare -n`): cc_bench.py [SECONDS] [ROUNDS]
"""
import statistics
import subprocess
import sys

from wrkrun import cc_site, h, pass_token, wrk

HIGH = 10 ** 9  # limits no run reaches


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    edge = h.Edge(h.document([
        cc_site(1, "plain.test"),
        cc_site(2, "cc.test", {"limit": HIGH, "window": 60, "global_limit": HIGH, "global_window": 60,
                               "black_times": 5}),
        cc_site(3, "token.test", {"limit": 1, "window": 3600}),
    ]))
    with edge:
        cookie = pass_token(edge, "token.test")
        visitors = {
            "no CC": ("plain.test", ""),
            "CC, unverified under its limit": ("cc.test", ""),
            "CC, verified (pass cookie)": ("cc.test", cookie),
        }
        rps = {name: [] for name in visitors}
        wrk("plain.test", 2)  # warm-up: worker caches, connections to the origin
        for _ in range(rounds):
            for name, (host, with_cookie) in visitors.items():
                run = wrk(host, seconds, cookie=with_cookie)
                if set(run["statuses"]) != {"200"} or run["errors"]:
                    raise RuntimeError(f"{name}: statuses {run['statuses']}, socket errors {run['errors']}")
                rps[name].append(run["completed"] / run["seconds"])
        problems = edge.log_problems()

    base = statistics.median(rps["no CC"])
    print(f"wrk -t2 -c50 -d{seconds}s, {rounds} interleaved rounds, median requests per second")
    for name, values in rps.items():
        median = statistics.median(values)
        runs = ", ".join(f"{v:.0f}" for v in values)
        print(f"{name:32s} {median:9.0f} rps  ratio {median / base:.3f}  (runs: {runs})")
    if problems:
        print(f"error.log: {len(problems)} lines at error level or above")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
