#!/usr/bin/env python3
"""The proof of work of the JavaScript challenge: what it asks of a client,
how long a real browser takes, and what checking a cookie costs the node.

- the digests a client must compute to pass, per address, site and day;
- headless Chromium (a fresh page per run, each run a site of its own, so
  each solves another challenge): seconds from asking for the page to the
  origin's answer after the script's reload, and the browser's digests per
  second; the median of the runs;
- inside one worker of the real server: the check of a solved cookie as a
  request makes it (the cookie read from the request, the salt from its
  dictionary, one digest and one HMAC), the check of the node's own pass
  after a captcha, and, as a control, the same loop doing nothing but the
  cookie and salt reads; in rounds, the median per check.

usage: pow_bench.py [--runs N] [--rounds N]   (as root: it binds port 80 in
a private network namespace of its own)
"""
import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cc"))
from wrkrun import SALT_CONF, cc_site, enter_private_network, h, salt as read_salt  # noqa: E402
import pass_cookie as pc  # noqa: E402
from chromium import Chromium  # noqa: E402

TIMER_PORT = 18094
CHECKS = 1000000

# Times the checks inside a worker, on the cookie this request carries.
TIMER_CONF = """
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /time {
        content_by_lua_block {
            local pass = require("pavix.pass")
            local cfg = ngx.shared.pavix_cfg
            local a = ngx.req.get_uri_args()
            local n, site, ip = tonumber(a.n), a.site, a.ip
            local function seconds(f)
                ngx.update_time()
                local t0 = ngx.now()
                local ok = f()
                ngx.update_time()
                return ngx.now() - t0, ok
            end
            local check, passed = seconds(function()
                local ok = 0
                for _ = 1, n do
                    if pass.verified(ip, site) then ok = ok + 1 end
                end
                return ok
            end)
            local control = seconds(function()
                local ok = 0
                for _ = 1, n do
                    if ngx.var.cookie_pavix_t and cfg:get("__salt") then ok = ok + 1 end
                end
                return ok
            end)
            ngx.print(require("cjson").encode({ check = check, control = control, passed = passed }))
        }
    }
}
""" % TIMER_PORT


def time_checks(edge, site, ip, cookie):
    status, _, body = edge._get(("127.0.0.1", TIMER_PORT), f"/time?n={CHECKS}&site={site}&ip={ip}",
                                headers={"Cookie": "pavix_t=" + cookie})
    if status != 200:
        raise RuntimeError(f"timer answered {status}: {body[:200]}")
    result = json.loads(body)
    if result["passed"] != CHECKS:
        raise RuntimeError(f"only {result['passed']} of {CHECKS} checks passed the cookie {cookie}")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9, help="Chromium solves")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of cookie checks")
    args = parser.parse_args()
    enter_private_network()
    sites = [cc_site(n, f"s{n}.test", {"limit": 1, "window": 3600}) for n in range(1, args.runs + 1)]
    edge = h.Edge(h.document(sites), extra_conf=TIMER_CONF + SALT_CONF)
    with edge:
        expected = 2 ** pc.BITS
        print(f"leading zero bits D = {pc.BITS}: a client computes on average 2^{pc.BITS} = {expected:,} digests "
              f"(median {round(expected * 0.693):,}) per address, site and UTC day to pass")

        solves = []
        with Chromium(resolve_to="127.0.0.1") as browser:
            for n in range(1, args.runs + 1):
                edge.request(f"s{n}.test", "/")  # the limit of 1 used up: the next request is challenged
                page = browser.new_page()
                # the origin answers "origin <URI>", typed by the URI's extension
                page.navigate(f"http://s{n}.test/run.html")
                seconds = page.wait_for("document.body && document.body.innerText === 'origin /run.html'", 60)
                cookie = page.evaluate("document.cookie").split("=", 1)[1]
                tries = int(cookie.rsplit(".", 1)[1]) + 1
                solves.append((seconds, tries))
        times = [s for s, _ in solves]
        print(f"\nChromium, {args.runs} challenges, page asked for to origin's answer after the reload:")
        print("  runs: " + ", ".join(f"{s:.2f} s ({t:,} digests)" for s, t in solves))
        print(f"  median {statistics.median(times):.2f} s; browser's digests per second, median over the runs: "
              f"{statistics.median(t / s for s, t in solves):,.0f}")

        ip = "127.0.0.1"
        salt = read_salt(edge)
        cookies = {
            "solved challenge": pc.solve(pc.challenge(salt, 1, ip)),
            "pass after a captcha": pc.captcha_pass(salt, 1, ip),
        }
        figures = {name: [] for name in cookies}
        controls = []
        for _ in range(args.rounds):
            for name, cookie in cookies.items():
                result = time_checks(edge, 1, ip, cookie)
                figures[name].append(result["check"] / CHECKS * 1e6)
                controls.append(result["control"] / CHECKS * 1e6)
        print(f"\nchecking a cookie inside one worker, {CHECKS:,} checks a round, {args.rounds} rounds, medians:")
        for name, values in figures.items():
            print(f"  {name:22s} {statistics.median(values):.3f} us  (rounds: "
                  + ", ".join(f"{v:.3f}" for v in values) + ")")
        print(f"  control: reading the cookie and the salt alone {statistics.median(controls):.3f} us")
        print(f"load average: {os.getloadavg()[0]:.1f}")
        problems = edge.log_problems()
    if problems:
        print("error.log:\n" + "\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
