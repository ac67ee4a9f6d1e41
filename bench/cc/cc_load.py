#!/usr/bin/env python3
"""CC protection under load, with statistics counting.

wrk runs for 30 s at 50 connections against a site whose per-address limit
the unverified half of the requests keeps exceeding (the other half carries a
pass cookie); wrk then stays connected, quiet, until every request is
answered. Afterwards the node's /stats must account for exactly the requests
wrk made, with no 5xx status and no error in error.log.

usage: cc_load.py [--seconds N]
Prints its figures and ends with "RESULT: PASS" (status 0) or "RESULT: FAIL".
"""
import argparse
import sys
import time

from wrkrun import SALT_CONF, cc_site, enter_private_network, h, pass_token, wrk

SITE = 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=30)
    seconds = parser.parse_args().seconds
    enter_private_network()
    edge = h.Edge(h.document([
        cc_site(SITE, "cc.test", {"limit": 2000, "window": 1, "action": "js"}),
    ]), extra_conf=SALT_CONF)
    with edge:
        cookie = pass_token(edge, SITE)
        run = wrk("cc.test", seconds, connections=50, cookie=cookie, mixed=True, quiet=3)
        ended = time.time()
        # /stats hands out completed minutes only: wait for the minute of the
        # last request to end, and a little more for the workers' cached clocks.
        time.sleep((int(ended) // 60 + 1) * 60 - ended + 2)
        records = [r for r in edge.stats()[0]["records"] if r["site_id"] == SITE]
        counted = {k: sum(r[k] for r in records) for k in ("requests", "s2xx", "s3xx", "s4xx", "s5xx")}
        problems = edge.log_problems()

    print(f"wrk: {run['completed']} requests answered in about {run['active_seconds']} s "
          f"({run['completed'] / run['active_seconds']:.0f} rps), socket errors {run['errors']}")
    print(f"wrk statuses: {run['statuses']}, answered by the challenge page: {run['challenged']}")
    print(f"/stats for site {SITE} over {len(records)} minute records: {counted}")
    print(f"error.log lines at error level or above: {len(problems)}")
    for line in problems[:10]:
        print("  " + line)

    failures = []
    if run["statuses"].get("500", 0) or counted["s5xx"]:
        failures.append("responses with a 5xx status")
    if problems:
        failures.append("errors in error.log")
    if counted["requests"] != run["completed"] or run["errors"]:
        failures.append(f"/stats counted {counted['requests']} requests, wrk made {run['completed']}")
    if not run["challenged"] or run["challenged"] == run["completed"]:
        failures.append("the limit was not exceeded by some requests only")
    print("RESULT: " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
