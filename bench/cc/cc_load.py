#!/usr/bin/env python3
"""CC protection under load, with statistics counting.

wrk runs for 30 s at 50 connections against a site whose per-address limit
the unverified half of the requests keeps exceeding (the other half carries a
pass cookie); wrk then stays connected, quiet, until every request is
answered. Afterwards the node's /stats must account for exactly the requests
wrk made, with no 5xx status and no error in error.log.

usage (inside `unshare -n`): cc_load.py BUILD_DIR [SECONDS]
"""
import subprocess
import sys
import time

from benchnode import BenchNode, site, wrk

SITE = 1


def main():
    build_dir = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    node = BenchNode(build_dir, [
        site(SITE, "cc.test", {"limit": 2000, "window": 1, "action": "js"}),
        site(2, "token.test", {"limit": 1, "window": 3600, "action": "js"}),
    ])
    try:
        cookie = node.token("token.test")
        run = wrk("cc.test", seconds, connections=50, cookie=cookie, mixed=True, quiet=3)
        ended = time.time()
        # /stats hands out completed minutes only: wait for the minute of the
        # last request to end, then a little for the workers' cached clocks.
        time.sleep((int(ended) // 60 + 1) * 60 - ended + 2)
        records = [r for r in node.stats()["records"] if r["site_id"] == SITE]
        counted = {k: sum(r[k] for r in records) for k in ("requests", "s2xx", "s3xx", "s4xx", "s5xx")}
        errors = node.errors()
    finally:
        node.stop()

    print(f"wrk: {run['completed']} requests answered in {run['active_seconds']} s "
          f"({run['completed'] / run['active_seconds']:.0f} rps), socket errors {run['errors']}")
    print(f"wrk statuses: {run['statuses']}")
    print(f"/stats for site {SITE} over {len(records)} minute records: {counted}")
    print(f"error.log lines at error level or above: {len(errors)}")
    for line in errors[:10]:
        print("  " + line)

    failures = []
    if run["statuses"].get("500", 0) or counted["s5xx"]:
        failures.append("responses with a 5xx status")
    if errors:
        failures.append("errors in error.log")
    if counted["requests"] != run["completed"] or run["errors"]:
        failures.append(f"/stats counted {counted['requests']} requests, wrk made {run['completed']}")
    if "200" not in run["statuses"] or len(records) == 0:
        failures.append("no traffic measured")
    print("RESULT: " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
