"""A rendered work directory served by the real launcher, with a small origin.

Shared by the CC load run and the CC benchmark. Runs inside a private network
namespace (the node binds port 80). The origin is a separate nginx answering
"ok" on 127.0.0.1:8081, cheap enough that the node's own work dominates.
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "scripts", "openresty")
ORIGIN_PORT = 8081

ORIGIN_CONF = """\
worker_processes 1;
pid {dir}/origin.pid;
error_log {dir}/origin-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    server {{
        listen 127.0.0.1:{port} reuseport;
        keepalive_requests 100000;
        location / {{ return 200 "ok\\n"; }}
    }}
}}
"""


def site(site_id, domain, cc=None):
    record = {
        "id": site_id,
        "domains": [domain],
        "origin": {"scheme": "http", "host": "", "port": 0, "host_header": ""},
        "origins": [{"host": "127.0.0.1", "port": ORIGIN_PORT, "weight": 1, "backup": False}],
        "cache": {"enabled": False, "rules": []},
        "websocket": False,
        "status": 1,
    }
    if cc is not None:
        record["cc"] = dict({"enabled": True, "action": "js"}, **cc)
    return record


def wait_for(what, probe, seconds=10):
    deadline = time.time() + seconds
    while True:
        try:
            if probe():
                return
        except OSError:
            pass
        if time.time() > deadline:
            raise RuntimeError(f"{what} did not come up within {seconds} s")
        time.sleep(0.05)


def get(port, path, host="127.0.0.1", cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    headers = {"Host": host}
    if cookie:
        headers["Cookie"] = "pavix_t=" + cookie
    try:
        conn.request("GET", path, headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        conn.close()


def stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


class BenchNode:
    def __init__(self, build_dir, sites):
        self.dir = tempfile.mkdtemp(prefix="pavix-cc-bench-")
        self.workdir = os.path.join(self.dir, "work")
        for sub in ("logs", "run", "cache"):
            os.makedirs(os.path.join(self.workdir, sub))
        document = {
            "version": 1, "generated_at": 0, "node": {"id": 1, "name": "bench"},
            "global": {"client_max_body_size": "1m", "cache_path": os.path.join(self.workdir, "cache"),
                       "cache_max_size": "100m"},
            "sites": sites,
        }
        doc_path = os.path.join(self.dir, "document.json")
        with open(doc_path, "w") as f:
            json.dump(document, f)
        subprocess.run([os.path.join(build_dir, "pavix-render"), doc_path, self.workdir], check=True)

        origin_conf = os.path.join(self.dir, "origin.conf")
        with open(origin_conf, "w") as f:
            f.write(ORIGIN_CONF.format(dir=self.dir, port=ORIGIN_PORT))
        self.pids = []
        subprocess.run([LAUNCHER, "-c", origin_conf], check=True)
        self.pids.append(self.read_pid(os.path.join(self.dir, "origin.pid")))
        conf = os.path.join(self.workdir, "conf", "nginx.conf")
        subprocess.run([LAUNCHER, "-c", conf], check=True)
        self.pids.append(self.read_pid(os.path.join(self.workdir, "run", "openresty.pid")))
        wait_for("the origin", lambda: get(ORIGIN_PORT, "/")[0] == 200)
        wait_for("the node", lambda: get(9502, "/health")[0] == 200)

    @staticmethod
    def read_pid(path):
        with open(path) as f:
            return int(f.read())

    def token(self, host):
        """A pass cookie for 127.0.0.1: asks a site whose limit is 1 until it hands out the page."""
        for _ in range(3):
            status, body = get(80, "/", host=host)
            found = re.search(r'pavix_t=([0-9a-f]{24});', body)
            if found:
                return found.group(1)
        raise RuntimeError(f"{host} handed out no JavaScript challenge")

    def stats(self):
        return json.loads(get(9502, "/stats")[1])

    def errors(self):
        path = os.path.join(self.workdir, "logs", "error.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip() for line in f if re.search(r"\[(error|crit|alert|emerg)\]", line)]

    def stop(self):
        for pid in reversed(self.pids):
            stop_pid(pid)
        shutil.rmtree(self.dir, ignore_errors=True)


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
    statuses, turn = {}, 0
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

function response(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
    local by_status = {}
    for _, t in ipairs(threads) do
        for status, n in pairs(t:get("statuses")) do
            by_status[tostring(status)] = (by_status[tostring(status)] or 0) + n
        end
    end
    local parts = {}
    for status, n in pairs(by_status) do table.insert(parts, string.format('"%%s":%%d', status, n)) end
    local e = summary.errors
    io.write(string.format('WRK {"completed":%%d,"seconds":%%.3f,"errors":%%d,"statuses":{%%s}}\\n',
        summary.requests, summary.duration / 1e6, e.connect + e.read + e.write + e.status + e.timeout,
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
