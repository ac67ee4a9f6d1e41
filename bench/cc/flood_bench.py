#!/usr/bin/env python3
"""One address floods a captcha site; every other visitor's state must
come through.

Before the flood, on other sites of the node: one visitor's counter stands
over its limit, another has a captcha pending (answered and replaced by a
new one whenever it is 240 s old, as captchas live 300 s), a third carries
a pass cookie, a fourth is blacklisted. Then wrk (2 threads, 50 connections) sends
825,000 requests from 127.0.0.1 to the captcha site, every one over the
limit, so every one gets a new picture (wrk runs of 5 s until that many
are answered). Afterwards the bench prints the flood's rate, the keys each
dictionary holds, the eviction warnings in error.log, and whether each
visitor's state survived: the counter's value, the pending captcha answered
right, the cookie passing, the blacklist refusing.

usage: flood_bench.py [--requests N]   (as root: it binds port 80 in a
private network namespace of its own)
Ends with "RESULT: PASS" (status 0) or "RESULT: FAIL".
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from wrkrun import SALT_CONF, cc_site, enter_private_network, h, pass_token, wrk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cc"))
from cc_test import CC_PROBE, CC_PROBE_PORT, spelled  # noqa: E402

VISITOR = {"counted": "10.0.0.2", "pending": "10.0.0.3", "verified": "127.0.0.1", "banned": "10.0.0.5"}


def flood(host, requests, between):
    """wrk runs of a few seconds until `requests` are answered, calling
    between() after each: (answered, seconds, socket errors, statuses other
    than 200)."""
    count = errors = others = 0
    seconds = 0.0
    while count < requests:
        run = wrk(host, 5)
        count += run["completed"]
        seconds += run["seconds"]
        errors += run["errors"]
        others += sum(n for status, n in run["statuses"].items() if status != "200")
        between()
    return count, seconds, errors, others


def keys(edge, dict_name):
    status, _, body = edge._get(("127.0.0.1", CC_PROBE_PORT), "/cc_keys?dict=" + dict_name)
    assert status == 200, body
    return {k: tuple(v) for k, v in json.loads(body).items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=825000)
    args = parser.parse_args()
    enter_private_network()
    edge = h.Edge(h.document([
        cc_site(1, "flood.test", {"limit": 1, "window": 3600, "action": "captcha"}),
        cc_site(2, "counted.test", {"limit": 3, "window": 3600, "action": "403"}),
        cc_site(3, "pending.test", {"limit": 1, "window": 3600, "action": "captcha"}),
        cc_site(4, "verified.test", {"limit": 1, "window": 3600, "action": "js"}),
        cc_site(5, "banned.test", {"limit": 1, "window": 3600, "action": "503", "black_times": 1}),
    ]), extra_conf=CC_PROBE + SALT_CONF)
    with edge:
        def get(host, client, path="/", cookie=None):
            return edge.request(host, path, client=client,
                                headers={"Cookie": "pavix_t=" + cookie} if cookie else None)

        for _ in range(4):
            get("counted.test", VISITOR["counted"])
        window = int(time.time()) // 3600
        counter_key = f"cc:2:{VISITOR['counted']}:{window}"
        # A captcha lives 300 s, and on a busy machine the flood takes
        # longer: the visitor answers its picture once it is 240 s old,
        # takes a new one, and every answer must pass.
        pending = {"answered": 0, "failed": 0}

        def new_picture():
            page = get("pending.test", VISITOR["pending"]).body.decode()
            pending["id"] = page.split('name="cc_id" value="', 1)[1][:32]
            pending["since"] = time.monotonic()

        def answer_picture():
            value = keys(edge, "pavix_captcha").get(f"cap:3:{VISITOR['pending']}", (None,))[0]
            ok = value is not None and get(
                "pending.test", VISITOR["pending"],
                f"/?cc_id={pending['id']}&cc_code={spelled(int(value) % 29 ** 4)}").status == 302
            pending["answered" if ok else "failed"] += 1

        def between():
            if time.monotonic() - pending["since"] > 240:
                answer_picture()
                new_picture()

        get("pending.test", VISITOR["pending"])
        new_picture()
        cookie = pass_token(edge, 4)
        get("banned.test", VISITOR["banned"])
        get("banned.test", VISITOR["banned"])
        before = keys(edge, "pavix_cc")[counter_key][0]

        get("flood.test", "127.0.0.1")  # the flooder's one request under the limit
        count, seconds, errors, others = flood("flood.test", args.requests, between)
        answer_picture()

        counter_after = keys(edge, "pavix_cc").get(counter_key, (None,))[0]
        results = {
            f"counter of {VISITOR['counted']} ({before} of a limit of 3)": counter_after == before,
            "its next request refused": get("counted.test", VISITOR["counted"]).status == 403,
            f"pending captchas of {VISITOR['pending']} answered ({pending['answered']}, each when 240 s old "
            "or at the end)": pending["failed"] == 0,
            "pass cookie passes": get("verified.test", VISITOR["verified"], cookie=cookie).headers.get("x-origin")
            == "yes",
            f"blacklisted {VISITOR['banned']} refused": get("banned.test", VISITOR["banned"]).status == 403,
        }
        log = edge.error_log()
        warnings = [line for line in log.splitlines() if "已满" in line]
        sizes = {name: len(keys(edge, name)) for name in ("pavix_cc", "pavix_captcha", "pavix_cfg")}
        problems = edge.log_problems()

    print(f"flood: {count:,} captcha requests from one address in {seconds:.1f} s "
          f"({count / seconds:,.0f} rps), socket errors {errors}, statuses other than 200: {others}")
    print("keys afterwards: " + ", ".join(f"{name} {n}" for name, n in sizes.items()))
    print(f"dictionary-full warnings in error.log: {len(warnings)}")
    for line in warnings:
        print("  " + line)
    for what, ok in results.items():
        print(f"  {'kept' if ok else 'LOST'}: {what}")
    print(f"load average: {os.getloadavg()[0]:.1f}")
    failures = [what for what, ok in results.items() if not ok]
    if errors or others:
        failures.append(f"the flood met {errors} socket errors and {others} statuses other than 200")
    if problems:
        failures.append("errors in error.log: " + "; ".join(problems[:3]))
    print("RESULT: " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
