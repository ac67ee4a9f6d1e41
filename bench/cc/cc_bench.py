#!/usr/bin/env python3
"""Requests per second on a CC-protected site against the same site without CC.

Three visitors, each measured with wrk (2 threads, 50 connections) in
interleaved rounds, the median reported: any visitor on a site without CC,
an unverified visitor under its limits on a site with per-address and
site-wide counting, and a verified visitor (pass cookie) on that site.

usage (inside `unshare -n`): cc_bench.py BUILD_DIR [SECONDS] [ROUNDS]
"""
import statistics
import subprocess
import sys

from benchnode import BenchNode, site, wrk

HIGH = 10 ** 9  # limits no benchmark reaches


def main():
    build_dir = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    node = BenchNode(build_dir, [
        site(1, "plain.test"),
        site(2, "cc.test", {"limit": HIGH, "window": 60, "global_limit": HIGH, "global_window": 60,
                            "black_times": 5, "action": "js"}),
        site(3, "token.test", {"limit": 1, "window": 3600, "action": "js"}),
    ])
    try:
        cookie = node.token("token.test")
        visitors = {
            "no CC": ("plain.test", ""),
            "CC, unverified under its limit": ("cc.test", ""),
            "CC, verified (pass cookie)": ("cc.test", cookie),
        }
        rps = {name: [] for name in visitors}
        wrk("plain.test", 2)  # warm-up: worker caches, keepalive to the origin
        for _ in range(rounds):
            for name, (host, with_cookie) in visitors.items():
                run = wrk(host, seconds, cookie=with_cookie, mixed=False)
                if set(run["statuses"]) != {"200"} or run["errors"]:
                    raise RuntimeError(f"{name}: unexpected statuses {run['statuses']} or errors {run['errors']}")
                rps[name].append(run["completed"] / run["seconds"])
        errors = node.errors()
    finally:
        node.stop()

    base = statistics.median(rps["no CC"])
    print(f"wrk -t2 -c50 -d{seconds}s, {rounds} interleaved rounds, median requests per second")
    for name, values in rps.items():
        median = statistics.median(values)
        runs = ", ".join(f"{v:.0f}" for v in values)
        print(f"{name:34s} {median:9.0f} rps  ratio {median / base:.3f}  (runs: {runs})")
    if errors:
        print(f"error.log: {len(errors)} lines at error level or above")
    return 0


if __name__ == "__main__":
    sys.exit(main())
