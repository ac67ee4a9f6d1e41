#!/usr/bin/env python3
"""How soon a rule-only version reaches visitors at scale.

Runs the real agent (build/pavix-agent, heartbeat every second) against a
scripted control plane serving a document as scale_bench.py generates it,
inside a private network namespace; once the agent has started the server,
announces --changes versions one after the other, each adding one URI
pattern to one plain site (no server file changes), and prints per change:

  from the agent's line that it noticed the version until requests for the
  new pattern's path are refused by every worker (the first of 20 refusals
  in a row, each on a new connection), and until the agent's applied line; whether the agent said it applied the
  version without a reload, and whether the master and its workers are the
  same processes afterwards (no reload, no -t of the server)

then the median over the changes.

    python3 bench/scale/rule_bench.py [--sites 1000] [--changes 5]

Needs a build (build/pavix-agent) and root.
"""

import argparse
import http.client
import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("scale_bench", os.path.join(HERE, "scale_bench.py"))
scale = importlib.util.module_from_spec(spec)
spec.loader.exec_module(scale)

AGENT = os.path.join(scale.BUILD_DIR, "pavix-agent")
TOKEN = "bench-token"
NOTICED = "[agent] 检测到配置版本变化 "
WITHOUT_RELOAD = "[agent] OpenResty 配置文件未变，无需重载（规则由脚本自行加载）"
APPLIED = "[agent] 配置已生效: version="


class ControlPlane:
    """Serves the current document; heartbeat replies name its version."""

    def __init__(self, document):
        self.lock = threading.Lock()
        self.body = json.dumps(document).encode()
        self.version = document["version"]
        plane = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with plane.lock:
                    body = plane.body
                self.reply(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with plane.lock:
                    version = plane.version
                self.reply(json.dumps({"config_version": version, "challenge": None}).encode())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def publish(self, document):
        body = json.dumps(document).encode()
        with self.lock:
            self.body, self.version = body, document["version"]


class AgentLog:
    """The agent's log lines, each with the time it was read."""

    def __init__(self, pipe):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for raw in pipe:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def first(self, text, after=0.0):
        with self.lock:
            return next((t for t, line in self.lines if t >= after and text in line), None)


def refused(site, path):
    try:
        return scale.get(("127.0.0.1", 80), path, site, timeout=5)[0] == 403
    except (OSError, http.client.HTTPException):
        return False


def master_and_workers(workdir):
    master = int(open(os.path.join(workdir, "run", "openresty.pid")).read())
    return master, tuple(scale.workers(master))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--changes", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()

    scale.enter_namespace()
    if not os.access(AGENT, os.X_OK):
        raise SystemExit("no %s: build first" % AGENT)

    root = tempfile.mkdtemp(prefix="pavix-bench-rule-")
    os.chmod(root, 0o755)
    workdir = os.path.join(root, "work")
    os.makedirs(workdir)
    os.chmod(workdir, 0o755)
    origin = scale.start_origin(root)
    agent = None
    try:
        chain, key = scale.make_certificates(root)
        doc = scale.document(args.sites, chain, key, os.path.join(workdir, "cache"))
        plane = ControlPlane(doc)
        agent = subprocess.Popen([AGENT, "-master", plane.url, "-name", "bench", "-token", TOKEN,
                                  "-workdir", workdir, "-openresty", scale.LAUNCHER, "-interval", "1"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log = AgentLog(agent.stderr)
        scale.wait_for(lambda: log.first(APPLIED), scale.LONG, "the first version applied")
        scale.wait_for(lambda: scale.get(scale.HEALTH, "/health")[0] == 200, scale.LONG, "/health")
        site_index = scale.STREAM_SITE - 1000
        site = doc["sites"][site_index]["domains"][0]
        scale.wait_for(lambda: scale.get(("127.0.0.1", 80), "/", site)[0] == 200, scale.LONG, "the site")
        time.sleep(3)

        results = []
        for n in range(args.changes):
            path = "/bench-rule-%d" % n
            if refused(site, path):
                raise SystemExit("%s is refused before its version" % path)
            before = master_and_workers(workdir)
            doc["version"] += 1
            doc["sites"][site_index]["waf"]["uri_blacklist"].append("^" + path)
            t_publish = time.monotonic()
            plane.publish(doc)
            in_a_row, t_refused = 0, None
            deadline = t_publish + 120
            while in_a_row < 20:
                if time.monotonic() > deadline:
                    raise SystemExit("%s was not refused within 120 s" % path)
                t = time.monotonic()
                if refused(site, path):
                    in_a_row, t_refused = in_a_row + 1, t_refused if in_a_row else t
                else:
                    in_a_row = 0
            t_applied = scale.wait_for(lambda: log.first(APPLIED + str(doc["version"]), t_publish),
                                       120, "the applied line")
            time.sleep(0.5)
            t_noticed = log.first(NOTICED, t_publish)
            t_applied = log.first(APPLIED + str(doc["version"]), t_publish)
            results.append({"refused": t_refused - t_noticed, "applied": t_applied - t_noticed,
                            "heard": t_noticed - t_publish,
                            "without reload": log.first(WITHOUT_RELOAD, t_publish) is not None,
                            "same processes": master_and_workers(workdir) == before})
            r = results[-1]
            print("change %d: refused by every worker %.2f s after the agent noticed it (applied line %.2f s; "
                  "noticed %.2f s after publishing); without-reload line %s; master and workers "
                  "unchanged %s" % (n + 1, r["refused"], r["applied"], r["heard"],
                                    "yes" if r["without reload"] else "NO",
                                    "yes" if r["same processes"] else "NO"), file=sys.stderr, flush=True)
            time.sleep(2)

        median = lambda xs: sorted(xs)[len(xs) // 2]
        load = os.getloadavg()
        print("%d sites, %d rule-only changes: refused by every worker a median %.2f s after the agent noticed the "
              "version (%.2f-%.2f s), its applied line a median %.2f s; %d of %d without a reload "
              "and with the same master and workers; load average %.1f %.1f %.1f"
              % (args.sites, len(results), median([r["refused"] for r in results]),
                 min(r["refused"] for r in results), max(r["refused"] for r in results),
                 median([r["applied"] for r in results]),
                 sum(r["without reload"] and r["same processes"] for r in results), len(results), *load))
    finally:
        if agent:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(30)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
            pidfile = os.path.join(workdir, "run", "openresty.pid")
            if os.path.exists(pidfile):
                master = int(open(pidfile).read())
                if scale.alive(master):
                    scale.stop_server(master)
        scale.leave(origin, root, args.keep)


if __name__ == "__main__":
    main()
