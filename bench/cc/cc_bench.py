#!/usr/bin/env python3
"""Requests per second on a CC-protected site against the same site without CC.

Three visitors, each measured with wrk (2 threads, 50 connections) in
interleaved rounds, the median reported: any visitor on a site without CC,
an unverified visitor under its limits on a site with per-address and
site-wide counting and blacklisting on, and a verified visitor (pass cookie)
on that site. Besides requests per second it prints the server workers' CPU
time per request, the steadier figure when other work shares the machine.

usage: cc_bench.py [--seconds N] [--rounds N]
"""
import argparse
import statistics
import sys

from wrkrun import SALT_CONF, cc_site, enter_private_network, h, pass_token, worker_cpu_seconds, wrk

HIGH = 10 ** 9  # limits no run reaches


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    seconds, rounds = args.seconds, args.rounds
    enter_private_network()
    edge = h.Edge(h.document([
        cc_site(1, "plain.test"),
        cc_site(2, "cc.test", {"limit": HIGH, "window": 60, "global_limit": HIGH, "global_window": 60,
                               "black_times": 5}),
    ]), extra_conf=SALT_CONF)
    with edge:
        cookie = pass_token(edge, 2)
        visitors = {
            "no CC": ("plain.test", ""),
            "CC, unverified under its limit": ("cc.test", ""),
            "CC, verified (pass cookie)": ("cc.test", cookie),
        }
        rps = {name: [] for name in visitors}
        cpu = {name: [0.0, 0] for name in visitors}  # worker CPU seconds, requests
        wrk("plain.test", 2)  # warm-up: worker caches, connections to the origin
        names = list(visitors)
        for r in range(rounds):
            # each round starts with another visitor, so none always runs first
            for name in names[r % len(names):] + names[:r % len(names)]:
                host, with_cookie = visitors[name]
                used = worker_cpu_seconds(edge)
                run = wrk(host, seconds, cookie=with_cookie)
                cpu[name][0] += worker_cpu_seconds(edge) - used
                cpu[name][1] += run["completed"]
                if set(run["statuses"]) != {"200"} or run["errors"]:
                    raise RuntimeError(f"{name}: statuses {run['statuses']}, socket errors {run['errors']}")
                rps[name].append(run["completed"] / run["seconds"])
        problems = edge.log_problems()

    base = statistics.median(rps["no CC"])
    base_cpu = cpu["no CC"][0] / cpu["no CC"][1]
    print(f"wrk -t2 -c50 -d{seconds}s, {rounds} interleaved rounds")
    print(f"{'':32s} {'median rps':>10s}  {'ratio':>5s}  {'worker CPU/request':>18s}  {'ratio':>5s}")
    for name, values in rps.items():
        median = statistics.median(values)
        per_request = cpu[name][0] / cpu[name][1]
        runs = ", ".join(f"{v:.0f}" for v in values)
        print(f"{name:32s} {median:10.0f}  {median / base:5.3f}  {per_request * 1e6:15.1f} us  "
              f"{base_cpu / per_request:5.3f}  (runs: {runs})")
    print("ratio = the visitor's throughput relative to no CC; the CPU ratio is the same")
    print("comparison made from the workers' CPU time per request, steadier on a shared machine")
    if problems:
        print(f"error.log: {len(problems)} lines at error level or above")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
