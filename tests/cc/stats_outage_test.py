"""Minute statistics through a control-plane outage: the agent in continuous
mode relays a real server's counts while the control plane refuses
connections, answers 500, lets an upload time out, and the agent itself is
killed and started again. Afterwards every request the node served is
counted exactly once at the control plane.

Runs inside a private network namespace; the statistics timer is shortened
through the agent's test-only PAVIX_TEST_STATS_PERIOD_MS, so each kind of
failure meets the upload of a completed minute within seconds.
"""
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
TOKEN = "outage-token"
UPLOAD_TIMEOUT = 15  # the agent's time-out for control-plane exchanges


class FlakyControlPlane:
    """Serves one document and heartbeats; the statistics upload succeeds,
    answers 500, or never answers (mode), and refuse() closes the port."""

    def __init__(self, document):
        self.lock = threading.Lock()
        self.document = document
        self.mode = "ok"
        self.accepted = []  # records of every upload answered 200
        self.failed = 0
        self.port = 0
        self.server = None
        self.open()

    def open(self):
        plane = self

        class Handler(h.JSONHandler):
            def do_GET(self):
                self.reply(200, plane.document)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                if self.path == "/api/node/heartbeat":
                    return self.reply(200, {"config_version": plane.document["version"]})
                with plane.lock:
                    mode = plane.mode
                    if mode != "ok":
                        plane.failed += 1
                if mode == "500":
                    return self.reply(500, {"error": "down"})
                if mode == "timeout":
                    # Not taken: the agent gives up before any answer.
                    time.sleep(UPLOAD_TIMEOUT + 2)
                    self.close_connection = True
                    return
                with plane.lock:
                    plane.accepted.extend(body["records"])
                self.reply(200, {})

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def refuse(self):
        self.server.shutdown()
        self.server.server_close()
        self.server = None

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode
        if self.server is None:
            self.open()

    def totals(self):
        with self.lock:
            records = list(self.accepted)
        out = {}
        for r in records:
            counts = out.setdefault(r["site_id"], {"requests": 0, "s2xx": 0, "s4xx": 0})
            for key in counts:
                counts[key] += r[key]
        return out

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()


class Traffic(threading.Thread):
    """Requests to two sites until stopped, tallied as the node should count
    them."""

    def __init__(self, edge):
        super().__init__(daemon=True)
        self.edge = edge
        self.sent = {}
        self.stopping = threading.Event()

    def run(self):
        n = 0
        while not self.stopping.is_set():
            site_id, host = (1, "one.test") if n % 3 else (2, "two.test")
            path = "/status/404" if n % 5 == 0 else "/p/%d" % n
            status = self.edge.request(host, path).status
            if status is not None:
                counts = self.sent.setdefault(site_id, {"requests": 0, "s2xx": 0, "s4xx": 0})
                counts["requests"] += 1
                counts["s%dxx" % (status // 100)] += 1
            n += 1
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.sent


def wait_until(what, predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def sleep_until(t):
    time.sleep(max(0.0, t - time.time()))


class StatisticsOutage(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="pavix-outage-")
        os.chmod(self.workdir, 0o755)  # workers started by root run as nobody
        doc = h.document([h.site(1, ["one.test"]), h.site(2, ["two.test"])])
        doc["global"]["cache_path"] = os.path.join(self.workdir, "cache")
        self.plane = FlakyControlPlane(doc)
        h.install_test_conf(self.workdir)
        self.edge = h.Edge.attach(self.workdir)
        self.log_path = os.path.join(self.workdir, "agent.log")
        self.agent = None
        self.start_agent()

    def start_agent(self):
        env = dict(os.environ, PAVIX_TEST_STATS_PERIOD_MS="1000")
        with open(self.log_path, "a") as log:
            self.agent = subprocess.Popen(
                [AGENT, "-master", "http://127.0.0.1:%d" % self.plane.port, "-token", TOKEN,
                 "-workdir", self.workdir, "-openresty", h.LAUNCHER, "-interval", "1"],
                stdout=log, stderr=subprocess.STDOUT, env=env)

    def tearDown(self):
        self.agent.kill()
        self.agent.wait()
        h.stop_server_of(self.workdir)
        self.plane.close()
        if os.environ.get("PAVIX_KEEP_WORKDIR") != "1":
            subprocess.run(["rm", "-rf", self.workdir])

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_every_request_is_counted_once_after_the_outage(self):
        def healthy():
            try:
                return self.edge._get(h.INTERNAL, "/health")[0] == 200
            except OSError:
                return False

        wait_until("the server to answer /health", healthy, 30)
        traffic = Traffic(self.edge)
        traffic.start()

        # The outage spans a minute's end, so the minute that ends is read
        # from the node while no upload can succeed.
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 5:
            boundary += 60
        sleep_until(boundary - 3)
        self.plane.refuse()
        sleep_until(boundary + 4)
        self.plane.set_mode("500")
        sleep_until(boundary + 8)
        self.agent.kill()  # the spool on disk is all the next agent has
        self.agent.wait()
        self.start_agent()
        sleep_until(boundary + 14)
        self.plane.set_mode("timeout")
        sleep_until(boundary + 17)
        self.plane.set_mode("ok")
        sleep_until(boundary + 25)
        sent = traffic.stop()

        sleep_until((int(time.time()) // 60 + 1) * 60)
        try:
            wait_until("every request at the control plane", lambda: self.plane.totals() == sent, 30)
        except AssertionError:
            pass
        self.assertEqual(self.plane.totals(), sent, "every request the node served, counted once")
        time.sleep(3)
        self.assertEqual(self.plane.totals(), sent, "nothing is counted twice")

        log = self.log()
        self.assertIn("[agent] 统计上报失败: 统计上报 HTTP 500（", log)
        self.assertIn("条分钟统计留待重发）", log)
        self.assertIn("[agent] 统计暂存中有 ", log)  # the restarted agent found them
        self.assertGreater(self.plane.failed, 1)
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "stats_spool.json")))
        self.assertEqual(self.edge.log_problems(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
