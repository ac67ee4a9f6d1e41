"""The whole node end to end: the agent in continuous mode against a scripted
control plane, keeping a real server configured and relaying its statistics.

Runs inside a private network namespace. The control plane is an HTTP server
inside this test, the origin that of the edge test harness. The agent renders
its work directory, starts the server through the real launcher, applies a
new version announced in a heartbeat reply, relays a challenge without a
reload, and uploads the minute statistics of every request this test made.
The statistics timer is shortened through the agent's test-only
PAVIX_TEST_STATS_PERIOD_MS.
"""
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "edge"))
import harness as h  # noqa: E402

AGENT = os.path.join(h.BUILD_DIR, "pavix-agent")
TOKEN = "e2e-secret-token"
STATS_PERIOD_MS = 1000
CHALLENGE = {"domain": "e2e.test", "token": "tok-e2e-1", "key_auth": "tok-e2e-1.thumbprint"}


def documents(workdir):
    """Version 1 serves one open site; version 2 adds a URI rule to it and a
    second site with CC protection that blacklists after two offences."""
    v1 = h.document([h.site(1, ["e2e.test"])], version=1)
    v2 = h.document([
        h.site(1, ["e2e.test"], waf={"uri_blacklist": ["^/blocked"]}),
        h.site(2, ["cc.test"], cc={"enabled": True, "limit": 1, "window": 3600, "action": "js",
                                   "black_times": 2}),
    ], version=2)
    for doc in (v1, v2):
        doc["global"]["cache_path"] = os.path.join(workdir, "cache")
    return v1, v2


class ControlPlane:
    """Serves the document and heartbeat replies the test sets, records what
    the agent sends."""

    def __init__(self, document):
        self.lock = threading.Lock()
        self.document = document
        self.challenge = None
        self.fetches = 0
        self.heartbeats = []
        self.uploads = []
        self.unauthorised = []
        plane = self

        class Handler(h.JSONHandler):
            def authorised(self):
                if self.headers.get("Authorization") == "Bearer " + TOKEN:
                    return True
                with plane.lock:
                    plane.unauthorised.append(self.path)
                self.reply(401, {"error": "unauthorised"})
                return False

            def do_GET(self):
                if not self.authorised():
                    return
                if self.path != "/api/node/config":
                    return self.reply(404, {})
                with plane.lock:
                    plane.fetches += 1
                    document = plane.document
                self.reply(200, document)

            def do_POST(self):
                if not self.authorised():
                    return
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                with plane.lock:
                    if self.path == "/api/node/heartbeat":
                        plane.heartbeats.append(body)
                        answer = {"config_version": plane.document["version"], "challenge": plane.challenge}
                    elif self.path == "/api/node/stats":
                        plane.uploads.append(body)
                        answer = {"ok": True}
                    else:
                        answer = None
                self.reply(200, answer) if answer is not None else self.reply(404, {})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def set(self, **fields):
        with self.lock:
            for name, value in fields.items():
                setattr(self, name, value)

    def snapshot(self, name):
        with self.lock:
            value = getattr(self, name)
            return list(value) if isinstance(value, list) else value

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_until(what, predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = predicate()
            if result:
                return result
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def status_class(status):
    return {2: "s2xx", 3: "s3xx", 4: "s4xx", 5: "s5xx"}.get(status // 100)


class AgentEndToEnd(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="pavix-e2e-")
        os.chmod(self.workdir, 0o755)  # workers started by root run as nobody
        self.v1, self.v2 = documents(self.workdir)
        self.plane = ControlPlane(self.v1)
        # The harness's origin and probe server live in test-only files that
        # the agent's renderer leaves alone.
        h.install_test_conf(self.workdir)
        self.edge = h.Edge.attach(self.workdir)
        self.sent = {}  # site id -> counts of every request this test made
        self.agent_log = open(os.path.join(self.workdir, "agent.log"), "w+", encoding="utf-8")
        env = dict(os.environ, PAVIX_TEST_STATS_PERIOD_MS=str(STATS_PERIOD_MS))
        self.agent = subprocess.Popen(
            [AGENT, "-master", self.plane.url + "/", "-name", "e2e", "-token", TOKEN,
             "-workdir", self.workdir, "-openresty", h.LAUNCHER, "-interval", "1"],
            stdout=self.agent_log, stderr=subprocess.STDOUT, env=env)

    def tearDown(self):
        # The agent first, or it would start the server again.
        self.agent.send_signal(signal.SIGTERM)
        try:
            self.agent.wait(10)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            self.agent.wait()
        h.stop_server_of(self.workdir)
        self.plane.close()
        self.agent_log.close()
        if os.environ.get("PAVIX_KEEP_WORKDIR") != "1":
            subprocess.run(["rm", "-rf", self.workdir])

    def server_workers(self):
        with open(os.path.join(self.workdir, "run", "openresty.pid")) as f:
            master = f.read().strip()
        children = subprocess.run(["pgrep", "-P", master], capture_output=True, text=True).stdout.split()
        workers = []
        for pid in children:
            try:
                with open("/proc/%s/cmdline" % pid) as f:
                    if "worker process" in f.read():
                        workers.append(int(pid))
            except FileNotFoundError:
                pass
        return workers

    def log(self):
        self.agent_log.flush()
        with open(self.agent_log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, site_id, host, path):
        """One request to a site server, counted as the node should count it.
        A host that no server block lists yet is closed by the default server
        (status None), which counts nothing."""
        response = self.edge.request(host, path)
        if response.status is None:
            return None, ""
        counts = self.sent.setdefault(site_id, {"requests": 0, "s2xx": 0, "s3xx": 0, "s4xx": 0, "s5xx": 0})
        counts["requests"] += 1
        counts[status_class(response.status)] += 1
        return response.status, response.body.decode("utf-8", "replace")

    def health(self):
        conn = http.client.HTTPConnection("127.0.0.1", 9502, timeout=2)
        try:
            conn.request("GET", "/health")
            return conn.getresponse().status == 200
        finally:
            conn.close()

    def test_agent_keeps_the_node_configured_and_reporting(self):
        # The agent starts the server with version 1.
        wait_until("the server to answer /health", self.health, 20)
        wait_until("the version 1 log line", lambda: "[agent] 配置已生效: version=1 sites=1" in self.log(), 10)
        self.assertIn("[agent] OpenResty 已启动", self.log())
        for n in range(20):
            self.assertEqual(self.request(1, "e2e.test", "/page/%d" % n), (200, "origin /page/%d" % n))
        self.assertEqual(self.request(1, "e2e.test", "/blocked")[0], 200)

        # A new version in a heartbeat reply: the next requests meet its rule.
        left = 3600 - time.time() % 3600
        if left < 60:  # keep the CC window of version 2 from turning over mid-test
            time.sleep(left + 0.1)
        old_workers = self.server_workers()
        # Requests to the site that both versions serve go on, one after the
        # other, until version 1's workers have left: every one is answered
        # and counted, whichever worker takes it.
        across = []
        stop = threading.Event()

        def stream():
            while not stop.is_set():
                started = time.monotonic()
                response = self.edge.request("e2e.test", "/across/%d" % len(across))
                across.append((response.status, time.monotonic() - started))

        streamer = threading.Thread(target=stream)
        streamer.start()
        try:
            self.plane.set(document=self.v2)
            wait_until("version 2's URI rule",
                       lambda: self.request(1, "e2e.test", "/blocked") == (403, "403 Forbidden"), 15, step=0.1)
            self.assertIn("[agent] 检测到配置版本变化 1 -> 2，开始同步", self.log())
            self.assertEqual(self.request(1, "e2e.test", "/open")[0], 200)
            # The scripts meet version 2 before the reload has started workers
            # that serve the new site; until then its host is closed unanswered.
            wait_until("the reload", lambda: "[agent] 配置已生效: version=2 sites=2" in self.log(), 15)
            wait_until("version 1's workers to leave",
                       lambda: not any(os.path.exists("/proc/%d" % pid) for pid in old_workers), 15)
        finally:
            stop.set()
            streamer.join()
        self.assertGreater(len(across), 10)
        self.assertEqual([status for status, _ in across if status != 200], [])
        self.assertLess(max(took for _, took in across), 2)
        counts = self.sent[1]
        counts["requests"] += len(across)
        counts["s2xx"] += len(across)
        # CC on the new site: one pass, two challenges (two offences), then the blacklist.
        first = wait_until("a server for the new site", lambda: self.request(2, "cc.test", "/")[0], 10)
        self.assertEqual(first, 200)
        for _ in range(2):
            status, body = self.request(2, "cc.test", "/")
            self.assertEqual(status, 200)
            self.assertIn("<title>安全检查</title>", body)
        self.assertEqual(self.request(2, "cc.test", "/"), (403, "403 Forbidden"))

        # A challenge in a heartbeat reply is answered within about a second, without a reload.
        reloads = self.log().count("OpenResty 已优雅重载")
        fetches = self.plane.snapshot("fetches")
        acme = "/.well-known/acme-challenge/" + CHALLENGE["token"]
        self.plane.set(challenge=CHALLENGE)
        relayed = time.monotonic()
        wait_until("the challenge answer",
                   lambda: self.request(1, "e2e.test", acme) == (200, CHALLENGE["key_auth"] + "\n"), 10, step=0.05)
        # one heartbeat period, one poll period of the scripts, and slack for a loaded machine
        self.assertLess(time.monotonic() - relayed, 4)
        self.assertEqual(self.log().count("OpenResty 已优雅重载"), reloads)
        self.assertEqual(self.plane.snapshot("fetches"), fetches)

        # The blacklist count reaches the control plane through the heartbeat.
        wait_until("a heartbeat reporting the blacklist entry",
                   lambda: any(b.get("blacklisted") == 1 for b in self.plane.snapshot("heartbeats")), 15)

        # Minute statistics: every request above, once, after its minute has ended.
        last = time.time()
        time.sleep((int(last) // 60 + 1) * 60 - last + 2 * STATS_PERIOD_MS / 1000 + 1)

        def uploaded():
            totals = {}
            for upload in self.plane.snapshot("uploads"):
                self.assertEqual(list(upload), ["records"])
                for record in upload["records"]:
                    self.assertEqual(record["ts"] % 60, 0)
                    counts = totals.setdefault(record["site_id"], dict.fromkeys(self.sent[1], 0))
                    for key in counts:
                        counts[key] += record[key]
            return totals

        wait_until("statistics of every request", lambda: uploaded() == self.sent, 10, step=0.2)
        time.sleep(2 * STATS_PERIOD_MS / 1000)
        self.assertEqual(uploaded(), self.sent, "nothing is counted twice")
        self.assertEqual(self.plane.snapshot("unauthorised"), [])
        self.assertEqual(self.edge.log_problems(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
