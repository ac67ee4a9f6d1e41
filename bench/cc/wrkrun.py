"""wrk runs against a node, and the node for them: the edge test harness's
real server, rendered from a document, with its built-in origin.

The CC load run and benchmark put themselves in a private network namespace
(the node binds port 80); wrk connects from 127.0.0.1, which is then the
client address of every request.
"""
import json
import os
import subprocess
import sys
import tempfile

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "edge"))
sys.path.insert(0, os.path.join(TESTS, "cc"))
import harness as h  # noqa: E402,F401  (re-exported for the scripts)
import pass_cookie  # noqa: E402


enter_private_network = h.enter_private_network


def worker_cpu_seconds(edge):
    """CPU time the server's worker processes have used so far. Per request
    it measures the node's own cost, which other load on the machine
    disturbs far less than requests per second."""
    children = subprocess.run(["pgrep", "-P", str(edge.pid)], capture_output=True, text=True).stdout.split()
    ticks = 0
    for pid in children:
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def cc_site(site_id, domain, cc=None):
    if cc is None:
        return h.site(site_id, [domain])
    return h.site(site_id, [domain], cc=dict({"enabled": True, "action": "js"}, **cc))


SALT_PORT = 18095

# The node's salt, made when the node has none yet; an Edge that needs pass
# cookies takes this as (part of) its extra_conf.
SALT_CONF = """
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /salt {
        content_by_lua_block { ngx.print(require("pavix.pass").salt() or "") }
    }
}
""" % SALT_PORT


def salt(edge):
    status, _, body = edge._get(("127.0.0.1", SALT_PORT), "/salt")
    if status != 200 or len(body) != 32:
        raise RuntimeError(f"the node gave no salt: {status} {body!r}")
    return body.decode()


def pass_token(edge, site_id):
    """The pass cookie of 127.0.0.1 on a site: its challenge solved, as the
    page's script does it."""
    return pass_cookie.solve(pass_cookie.challenge(salt(edge), site_id, "127.0.0.1"))


WRK_SCRIPT = """\
-- Sends visitors with or without the pass cookie (alternating when asked),
-- counts every status, and prints one JSON line at the end. With a quiet
-- time it sends nothing after the first `active` seconds, so every request
-- is answered before wrk stops and wrk's count is exact.
local threads = {}
local host, cookie, mixed, active = "%(host)s", "%(cookie)s", %(mixed)s, %(active)s

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    statuses, turn, challenged = {}, 0, 0
    stop_at = active and os.time() + active
    local plain = wrk.format("GET", "/", { Host = host })
    local with_cookie = cookie ~= "" and wrk.format("GET", "/", { Host = host, Cookie = "pavix_t=" .. cookie })
    first, second = with_cookie or plain, mixed and plain or with_cookie or plain
end

function request()
    turn = 1 - turn
    return turn == 1 and first or second
end

if active then
    function delay()
        return os.time() < stop_at and 0 or 3600000
    end
end

-- Answers of the script itself (challenges, refusals) carry no-store; the
-- origin's do not.
function response(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
    if headers["Cache-Control"] == "no-store" then challenged = challenged + 1 end
end

function done(summary, latency, requests)
    local by_status, challenged = {}, 0
    for _, t in ipairs(threads) do
        challenged = challenged + t:get("challenged")
        for status, n in pairs(t:get("statuses")) do
            by_status[tostring(status)] = (by_status[tostring(status)] or 0) + n
        end
    end
    local parts = {}
    for status, n in pairs(by_status) do table.insert(parts, string.format('"%%s":%%d', status, n)) end
    local e = summary.errors
    io.write(string.format('WRK {"completed":%%d,"challenged":%%d,"seconds":%%.3f,"errors":%%d,"statuses":{%%s}}\\n',
        summary.requests, challenged, summary.duration / 1e6, e.connect + e.read + e.write + e.status + e.timeout,
        table.concat(parts, ",")))
end
"""


def wrk(host, seconds, connections=50, threads=2, cookie="", mixed=False, quiet=0):
    """Runs wrk against the node and returns its summary as a dict.

    Every request carries `cookie` when it is not empty; with `mixed` only
    every other one does. With `quiet` seconds, wrk runs that much longer
    but sends nothing after `seconds`, so no request is left unanswered.
    """
    script = WRK_SCRIPT % {"host": host, "cookie": cookie, "mixed": "true" if mixed else "false",
                           "active": seconds if quiet else "nil"}
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(script)
        path = f.name
    try:
        out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds + quiet}s",
                              "-s", path, "http://127.0.0.1:80/"],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    line = next(l for l in out.splitlines() if l.startswith("WRK "))
    summary = json.loads(line[4:])
    summary["active_seconds"] = seconds if quiet else summary["seconds"]
    return summary
