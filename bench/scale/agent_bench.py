#!/usr/bin/env python3
"""What versions cost a node of many sites, through the real agent.

Runs the real agent (build/pavix-agent, heartbeat every second) against a
scripted control plane serving a document as scale_bench.py generates it,
inside a private network namespace. Once the agent has started the server
it announces, one after the other:

  --rule-changes N    versions that each add one URI pattern to one plain
                      site (no server file changes): from the agent's line
                      that it noticed the version until every worker refuses
                      the new pattern's path (the first of 20 refusals in a
                      row, each on a new connection) and until the agent's
                      applied line; whether the agent said it applied the
                      version without a reload and whether the master and
                      its workers are the same processes afterwards
  --server-changes N  versions that each add a domain to one site (a server
                      file changes): from the noticed line until the applied
                      line, until the new domain answers, and until the
                      workers that ran before the version are gone; the
                      master's CPU over it and its memory afterwards
  --challenges N      an ACME challenge handed out by heartbeats while a
                      sync of a server-file version runs (set as soon as the
                      agent notices the version): from the first heartbeat
                      reply that carries it until the node answers it, and
                      until 20 answers in a row do (every worker has it),
                      against when the sync's applied line came

then the median of each.

  --against DIR       after those, rule-only versions through this build's
                      agent and the agent of another build (DIR/pavix-agent)
                      in turn on the same server, --rounds times each: each
                      turn stops the agent that ran and starts the other,
                      which applies the current version without a reload,
                      then announces --rule-changes versions; the first
                      version after each start is reported apart

    python3 bench/scale/agent_bench.py [--sites 1000] [--rule-changes 5]
                                       [--server-changes 0] [--challenges 0]
                                       [--against DIR [--rounds 2]]

Needs a build (build/pavix-agent) and root. At 10,000 sites the agent's
start takes minutes, and each server-file version as long as a reload.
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
RELOADED = "[agent] OpenResty 已优雅重载"
ROUNDS_LIMIT = 900          # seconds one version may take before the run gives up


class ControlPlane:
    """Serves the current document; heartbeat replies name its version and
    the challenge, if one is set. Keeps when a heartbeat reply first carried
    each challenge."""

    def __init__(self, document):
        self.lock = threading.Lock()
        self.body = json.dumps(document).encode()
        self.version = document["version"]
        self.challenge = None
        self.carried = {}        # token -> monotonic time of the first reply with it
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
                heartbeat = self.path.startswith("/api/node/heartbeat")
                with plane.lock:
                    version, challenge = plane.version, plane.challenge
                    if heartbeat and challenge and challenge["token"] not in plane.carried:
                        plane.carried[challenge["token"]] = time.monotonic()
                self.reply(json.dumps({"config_version": version,
                                       "challenge": challenge if heartbeat else None}).encode())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def publish(self, document):
        body = json.dumps(document).encode()
        with self.lock:
            self.body, self.version = body, document["version"]

    def hand_out(self, challenge):
        with self.lock:
            self.challenge = challenge

    def first_carried(self, token):
        with self.lock:
            return self.carried.get(token)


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

    def since(self, after):
        with self.lock:
            return [line for t, line in self.lines if t >= after]


def status_of(host, path):
    try:
        return scale.get(("127.0.0.1", 80), path, host, timeout=5)
    except (OSError, http.client.HTTPException):
        return None, b""


def master_and_workers(workdir):
    master = int(open(os.path.join(workdir, "run", "openresty.pid")).read())
    return master, tuple(scale.workers(master))


def in_a_row(predicate, t_from, what, times=20):
    """When predicate first held in the run of `times` successes in a row
    that ended the wait (each a new request)."""
    run, t_first = 0, None
    while run < times:
        if time.monotonic() > t_from + ROUNDS_LIMIT:
            raise SystemExit("%s: not within %d s" % (what, ROUNDS_LIMIT))
        t = time.monotonic()
        if predicate():
            run, t_first = run + 1, t_first if run else t
        else:
            run = 0
    return t_first


def children_cpu(pid):
    """CPU seconds of the children the process has waited for: the agent's
    runs of the server's test."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


class Run:
    """One agent on one work directory, and the document it serves."""

    def __init__(self, doc, workdir, plane, log, agent):
        self.doc, self.workdir, self.plane, self.log, self.agent = doc, workdir, plane, log, agent
        self.site_index = scale.STREAM_SITE - 1000
        self.site = doc["sites"][self.site_index]

    def publish(self, change):
        self.doc["version"] += 1
        change(self.site)
        t = time.monotonic()
        self.plane.publish(self.doc)
        return t

    def applied(self, t_publish):
        text = APPLIED + str(self.doc["version"])
        scale.wait_for(lambda: self.log.first(text, t_publish), ROUNDS_LIMIT, "the applied line")
        return self.log.first(text, t_publish)

    def fail_if_refused(self, t_publish):
        refused = [line for line in self.log.since(t_publish) if "未生效" in line]
        if refused:
            raise SystemExit("the agent did not apply version %d: %s" % (self.doc["version"], refused[0]))

    def rule_change(self, n):
        # The pattern is a prefix: no path may begin with an earlier one.
        host, path = self.site["domains"][0], "/bench-rule-%d/" % n
        if status_of(host, path)[0] == 403:
            raise SystemExit("%s is refused before its version" % path)
        before = master_and_workers(self.workdir)
        t_publish = self.publish(lambda s: s["waf"]["uri_blacklist"].append("^" + path))
        t_refused = in_a_row(lambda: status_of(host, path)[0] == 403, t_publish, "refusal of " + path)
        t_applied = self.applied(t_publish)
        time.sleep(0.5)
        t_noticed = self.log.first(NOTICED, t_publish)
        return {"refused": t_refused - t_noticed, "applied": t_applied - t_noticed,
                "heard": t_noticed - t_publish,
                "without reload": self.log.first(WITHOUT_RELOAD, t_publish) is not None,
                "same processes": master_and_workers(self.workdir) == before}

    def server_change(self, n):
        host = "bench-server-%d.s%d.example.com" % (n, self.site["id"])
        master, old = master_and_workers(self.workdir)
        cpu0, test_cpu0 = scale.cpu_seconds(master), children_cpu(self.agent)
        t_publish = self.publish(lambda s: s["domains"].append(host))
        t_answered = in_a_row(lambda: status_of(host, "/")[0] == 200, t_publish, "the new domain", times=1)
        t_gone = scale.wait_for(lambda: not any(scale.alive(w) for w in old) or self.log.first("未生效", t_publish),
                                ROUNDS_LIMIT, "the old workers to leave")
        self.fail_if_refused(t_publish)
        t_applied = self.applied(t_publish)
        master_cpu = scale.cpu_seconds(master) - cpu0
        test_cpu = children_cpu(self.agent) - test_cpu0
        t_noticed = self.log.first(NOTICED, t_publish)
        scale.wait_for(lambda: len(scale.workers(master)) >= len(old), scale.LONG, "the new workers")
        time.sleep(2)
        return {"applied": t_applied - t_noticed, "answered": t_answered - t_noticed, "gone": t_gone - t_noticed,
                "heard": t_noticed - t_publish, "master cpu": master_cpu, "test cpu": test_cpu,
                "reloaded": self.log.first(RELOADED, t_publish) is not None,
                "same master": master_and_workers(self.workdir)[0] == master,
                "master memory": scale.memory(master)}

    def challenge_during_sync(self, n):
        host = self.site["domains"][0]
        challenge = {"domain": host, "token": "bench-sync-token-%d" % n,
                     "key_auth": "bench-sync-token-%d.bench-thumbprint" % n}
        path = "/.well-known/acme-challenge/" + challenge["token"]
        def answered():
            status, body = status_of(host, path)
            return status == 200 and body.strip() == challenge["key_auth"].encode()
        if answered():
            raise SystemExit("the challenge is answered before it was handed out")
        t_publish = self.publish(lambda s: s["domains"].append("bench-challenge-%d.s%d.example.com" % (n, s["id"])))
        scale.wait_for(lambda: self.log.first(NOTICED, t_publish), ROUNDS_LIMIT, "the agent to notice the version")
        self.plane.hand_out(challenge)
        t_first = in_a_row(answered, t_publish, "the challenge", times=1)
        t_every = in_a_row(answered, t_publish, "the challenge in every worker")
        t_carried = self.plane.first_carried(challenge["token"])
        t_applied = self.applied(t_publish)
        self.fail_if_refused(t_publish)
        # The sync's reload starts new workers: they must answer it too.
        in_a_row(answered, t_applied, "the challenge after the sync")
        self.plane.hand_out(None)
        return {"first": t_first - t_carried, "every": t_every - t_carried,
                "applied": t_applied - t_carried}


def start_agent(path, plane, workdir):
    agent = subprocess.Popen([path, "-master", plane.url, "-name", "bench", "-token", TOKEN,
                              "-workdir", workdir, "-openresty", scale.LAUNCHER, "-interval", "1"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return agent, AgentLog(agent.stderr)


def stop_agent(agent):
    agent.send_signal(signal.SIGTERM)
    try:
        agent.wait(30)
    except subprocess.TimeoutExpired:
        agent.kill()
        agent.wait()


def spread(xs):
    xs = sorted(xs)
    return "median %.2f s (%.2f-%.2f s)" % (xs[len(xs) // 2], xs[0], xs[-1])


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--rule-changes", type=int, default=5)
    parser.add_argument("--server-changes", type=int, default=0)
    parser.add_argument("--challenges", type=int, default=0)
    parser.add_argument("--against", metavar="DIR", help="another build directory whose agent takes turns")
    parser.add_argument("--rounds", type=int, default=2, help="turns of each agent with --against")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()

    scale.enter_namespace()
    if not os.access(AGENT, os.X_OK):
        raise SystemExit("no %s: build first" % AGENT)

    root = tempfile.mkdtemp(prefix="pavix-bench-agent-")
    os.chmod(root, 0o755)
    workdir = os.path.join(root, "work")
    os.makedirs(workdir)
    os.chmod(workdir, 0o755)
    origin = scale.start_origin(root)
    agent = None
    say = lambda text: print(text, file=sys.stderr, flush=True)
    try:
        chain, key = scale.make_certificates(root)
        doc = scale.document(args.sites, chain, key, os.path.join(workdir, "cache"))
        plane = ControlPlane(doc)
        t_start = time.monotonic()
        agent, log = start_agent(AGENT, plane, workdir)
        scale.wait_for(lambda: log.first(APPLIED) or log.first("未生效"), scale.LONG, "the first version applied")
        if not log.first(APPLIED):
            raise SystemExit("the agent did not apply the first version:\n" + "\n".join(log.since(0)))
        run = Run(doc, workdir, plane, log, agent.pid)
        site = run.site["domains"][0]
        scale.wait_for(lambda: scale.get(scale.HEALTH, "/health")[0] == 200, scale.LONG, "/health")
        scale.wait_for(lambda: scale.get(("127.0.0.1", 80), "/", site)[0] == 200, scale.LONG, "the site")
        say("%d sites: the agent's first version applied %.1f s after its start, the site answered after %.1f s; %s"
            % (args.sites, log.first(APPLIED) - t_start, time.monotonic() - t_start, load()))
        with log.lock:
            for t, line in log.lines:
                say("  %6.1f s  %s" % (t - t_start, line))
        master = master_and_workers(workdir)[0]
        scale.wait_for(lambda: len(scale.workers(master)) >= len(os.sched_getaffinity(0)), scale.LONG, "the workers")
        time.sleep(3)
        say("  master after the start: RSS %.0f MB, PSS %.0f MB, address space %.0f MB" % scale.memory(master))

        def rounds(count, measure, describe):
            results = []
            for n in range(count):
                results.append(measure(n))
                say(describe(n + 1, results[-1]) + "; " + load())
                time.sleep(2)
            return results

        yes = lambda flag: "yes" if flag else "NO"
        rules = rounds(args.rule_changes, run.rule_change, lambda n, r: (
            "rule change %d: refused by every worker %.2f s after the agent noticed it (applied line %.2f s; "
            "noticed %.2f s after publishing); without-reload line %s; master and workers unchanged %s"
            % (n, r["refused"], r["applied"], r["heard"], yes(r["without reload"]), yes(r["same processes"]))))
        servers = rounds(args.server_changes, run.server_change, lambda n, r: (
            "server change %d: applied %.1f s after the agent noticed it, the new domain answered after %.1f s, "
            "the old workers gone after %.1f s (noticed %.2f s after publishing); the test %.1f s CPU, master %.1f s "
            "CPU, reloaded %s, same master %s; master afterwards RSS %.0f MB, PSS %.0f MB, address space %.0f MB"
            % (n, r["applied"], r["answered"], r["gone"], r["heard"], r["test cpu"], r["master cpu"],
               yes(r["reloaded"]), yes(r["same master"]), *r["master memory"])))
        challenges = rounds(args.challenges, run.challenge_during_sync, lambda n, r: (
            "challenge %d during a server-file sync: answered %.2f s after the first heartbeat that carried it, "
            "by every worker after %.2f s; the sync's applied line %.1f s after that heartbeat"
            % (n, r["first"], r["every"], r["applied"])))

        # Turns of two builds' agents on the one server.
        turns = {}
        if args.against:
            other = os.path.join(os.path.abspath(args.against), "pavix-agent")
            builds = [("this build", AGENT), ("the other build", other)]
            for n in range(2 * args.rounds):
                name, path = builds[(n + 1) % 2]
                stop_agent(agent)
                t_start = time.monotonic()
                agent, log = start_agent(path, plane, workdir)
                applied = APPLIED + str(doc["version"])
                scale.wait_for(lambda: log.first(applied) or log.first("未生效"), scale.LONG, "the agent's first sync")
                if not log.first(WITHOUT_RELOAD):
                    raise SystemExit("%s's agent did not take over without a reload:\n%s"
                                     % (name, "\n".join(log.since(0))))
                say("%s: its agent took over %.1f s after its start; %s" % (name, log.first(applied) - t_start, load()))
                time.sleep(2)
                run = Run(doc, workdir, plane, log, agent.pid)
                results = rounds(args.rule_changes, lambda i: run.rule_change(100 * (n + 1) + i), lambda i, r: (
                    "  %s, rule change %d: refused by every worker %.2f s after noticed (applied line %.2f s); "
                    "without reload %s, same processes %s" % (name, i, r["refused"], r["applied"],
                                                              yes(r["without reload"]), yes(r["same processes"]))))
                turns.setdefault(name, []).append(results)

        print("%d sites (%s at the end)" % (args.sites, load()))
        for name, runs in turns.items():
            firsts = [results[0] for results in runs]
            rest = [r for results in runs for r in results[1:]]
            print("  %s's agent, %d turns: the first version after its start refused by every worker %s after "
                  "noticed (applied line %s); the other %d versions %s (applied line %s); %d of %d without a "
                  "reload and with the same master and workers"
                  % (name, len(runs), spread([r["refused"] for r in firsts]), spread([r["applied"] for r in firsts]),
                     len(rest), spread([r["refused"] for r in rest]) if rest else "-",
                     spread([r["applied"] for r in rest]) if rest else "-",
                     sum(r["without reload"] and r["same processes"] for results in runs for r in results),
                     sum(len(results) for results in runs)))
        if rules:
            print("  %d rule-only changes: refused by every worker %s after the agent noticed the version, "
                  "its applied line %s; %d of %d without a reload and with the same master and workers"
                  % (len(rules), spread([r["refused"] for r in rules]), spread([r["applied"] for r in rules]),
                     sum(r["without reload"] and r["same processes"] for r in rules), len(rules)))
        if servers:
            print("  %d server-file changes: from the agent noticing the version until the old workers were gone %s, "
                  "until applied %s; master RSS after each: %s MB"
                  % (len(servers), spread([r["gone"] for r in servers]), spread([r["applied"] for r in servers]),
                     ", ".join("%.0f" % r["master memory"][0] for r in servers)))
        if challenges:
            print("  %d challenges during a sync: answered %s after the first heartbeat that carried them, "
                  "by every worker %s" % (len(challenges), spread([r["first"] for r in challenges]),
                                          spread([r["every"] for r in challenges])))
    finally:
        if agent:
            stop_agent(agent)
            pidfile = os.path.join(workdir, "run", "openresty.pid")
            if os.path.exists(pidfile):
                master = int(open(pidfile).read())
                if scale.alive(master):
                    scale.stop_server(master)
        scale.leave(origin, root, args.keep)


if __name__ == "__main__":
    main()
