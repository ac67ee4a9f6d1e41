#!/usr/bin/env python3
"""One address floods a captcha site; every other visitor's state must
come through.

Before the flood, on other sites of the node: one visitor's counter stands
over its limit, another has a captcha pending, a third carries a pass
cookie, a fourth is blacklisted. Then wrk (2 threads, 50 connections) sends
825,000 requests from 127.0.0.1 to the captcha site, every one over the
limit, so every one gets a new picture. Afterwards the bench prints the
flood's rate, the keys each dictionary holds, the eviction warnings in
error.log, and whether each visitor's state survived: the counter's value,
the pending captcha answered right, the cookie passing, the blacklist
refusing.

usage: flood_bench.py [--requests N]   (as root: it binds port 80 in a
private network namespace of its own)
Ends with "RESULT: PASS" (status 0) or "RESULT: FAIL".
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from wrkrun import SALT_CONF, cc_site, enter_private_network, h, pass_token  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cc"))
from cc_test import CC_PROBE, CC_PROBE_PORT, spelled  # noqa: E402

WRK_QUOTA = """\
local quota, host = %d, "%s"
local request_text
function init(args)
    answered = 0
    request_text = wrk.format("GET", "/", { Host = host })
end
function request()
    return request_text
end
function response(status, headers, body)
    answered = answered + 1
    if answered >= quota then wrk.thread:stop() end
end
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("WRK %%d %%.3f %%d\\n", summary.requests, summary.duration / 1e6,
        e.connect + e.read + e.write + e.status + e.timeout))
end
"""

VISITOR = {"counted": "10.0.0.2", "pending": "10.0.0.3", "verified": "127.0.0.1", "banned": "10.0.0.5"}


def flood(host, requests, threads=2, connections=50):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(WRK_QUOTA % (requests // threads + (requests % threads > 0), host))
        path = f.name
    try:
        out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", "900s", "-s", path,
                              "http://127.0.0.1:80/"], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    _, count, seconds, errors = next(l for l in out.splitlines() if l.startswith("WRK ")).split()
    return int(count), float(seconds), int(errors)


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
        get("pending.test", VISITOR["pending"])
        page = get("pending.test", VISITOR["pending"]).body.decode()
        pending_id = page.split('name="cc_id" value="', 1)[1][:32]
        cookie = pass_token(edge, 4)
        get("banned.test", VISITOR["banned"])
        get("banned.test", VISITOR["banned"])
        before = keys(edge, "pavix_cc")[counter_key][0]

        get("flood.test", "127.0.0.1")  # the flooder's one request under the limit
        count, seconds, errors = flood("flood.test", args.requests)

        counter_after = keys(edge, "pavix_cc").get(counter_key, (None,))[0]
        captchas = keys(edge, "pavix_captcha")
        answer = captchas.get(f"cap:3:{VISITOR['pending']}", (None,))[0]
        answered = answer is not None and get(
            "pending.test", VISITOR["pending"],
            f"/?cc_id={pending_id}&cc_code={spelled(int(answer) % 29 ** 4)}").status == 302
        results = {
            f"counter of {VISITOR['counted']} ({before} of a limit of 3)": counter_after == before,
            "its next request refused": get("counted.test", VISITOR["counted"]).status == 403,
            f"pending captcha of {VISITOR['pending']} answered": answered,
            "pass cookie passes": get("verified.test", VISITOR["verified"], cookie=cookie).headers.get("x-origin")
            == "yes",
            f"blacklisted {VISITOR['banned']} refused": get("banned.test", VISITOR["banned"]).status == 403,
        }
        log = edge.error_log()
        warnings = [line for line in log.splitlines() if "已满" in line]
        sizes = {name: len(keys(edge, name)) for name in ("pavix_cc", "pavix_captcha", "pavix_cfg")}
        problems = edge.log_problems()

    print(f"flood: {count:,} captcha requests from one address in {seconds:.1f} s "
          f"({count / seconds:,.0f} rps), socket errors {errors}")
    print("keys afterwards: " + ", ".join(f"{name} {n}" for name, n in sizes.items()))
    print(f"dictionary-full warnings in error.log: {len(warnings)}")
    for line in warnings:
        print("  " + line)
    for what, ok in results.items():
        print(f"  {'kept' if ok else 'LOST'}: {what}")
    print(f"load average: {os.getloadavg()[0]:.1f}")
    failures = [what for what, ok in results.items() if not ok]
    if count < args.requests or errors:
        failures.append(f"the flood made {count} requests with {errors} socket errors")
    if problems:
        failures.append("errors in error.log: " + "; ".join(problems[:3]))
    print("RESULT: " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
