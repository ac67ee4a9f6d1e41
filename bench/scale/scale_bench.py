#!/usr/bin/env python3
"""What a node of many sites costs the server.

For each size, generates a document (half the sites HTTPS with a certificate
chain and key, three origins and four cache rules each, origins on loopback
addresses), renders it with build/pavix-render and runs it with the launcher
(scripts/openresty), then prints:

  render      pavix-render, document to work directory
  -t          the server's configuration test
  start       from the launch until /health answers
  reload      as the agent reloads: the server's test, then SIGHUP to the
              master, until the old workers are gone, and how much of that
              the test took
  RSS         master and each worker after start and after the reload
              (resident, proportional share and address space)
  idle CPU    per worker, over a quiet spell, in % of one core
  stall       the longest time a request waited while an ACME challenge was
              written into conf/pavix_config.json, against the longest wait
              over as long a spell before it, from a steady stream of
              requests (4 clients, a new connection each) to one site

    python3 bench/scale/scale_bench.py [--sites 1000,3000,10000] [--idle S]
                                       [--keep] [--workdir-only]

Needs a build (build/pavix-render) and root; runs itself in a private
network namespace. 10,000 sites take minutes and several GB of memory.
"""

import argparse
import http.client
import json
import os
import resource
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("PAVIX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
RENDER = os.path.join(BUILD_DIR, "pavix-render")
LAUNCHER = os.path.join(SOURCE_DIR, "scripts", "openresty")

ORIGIN_PORT = 18081
HEALTH = ("127.0.0.1", 9502)
STREAM_SITE = 1001          # plain HTTP, CC off: every request reaches the origin
STREAM_CLIENTS = 4
CHALLENGE = {"domain": "s1001.example.com", "token": "bench-token-1",
             "key_auth": "bench-token-1.bench-thumbprint"}
LONG = 3600                 # seconds; nothing here should take that long


# -- the document ------------------------------------------------------------

def make_certificates(directory):
    """One chain (leaf and its issuer) and key, RSA 2048 as most sites have,
    used by every HTTPS site: each site still has files of its own that the
    server reads and checks."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=Bench Issuing CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
            "-subj", "/CN=bench.example.com")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "leaf.crt", "-days", "30")
    read = lambda name: open(os.path.join(directory, name)).read()
    return read("leaf.crt") + read("ca.crt"), read("leaf.key")


def site_record(i, chain, key):
    sid = 1000 + i
    name = "s%d.example.com" % sid
    site = {
        "id": sid,
        "domains": [name, "www." + name, "*.cdn." + name],
        "origin": {"scheme": "http", "host": "", "port": 0,
                   "host_header": "origin." + name if i % 3 == 0 else ""},
        "origins": [{"host": "127.%d.%d.%d" % (i % 250, o, 1 + i % 200), "port": ORIGIN_PORT,
                     "weight": o + 1, "backup": o == 2} for o in range(3)],
        "lb_strategy": "",
        "cache": {"enabled": True, "rules": [
            {"type": "ext", "value": "jpg,jpeg,png,gif,webp,svg", "ttl": 86400},
            {"type": "ext", "value": "css,js", "ttl": 3600},
            {"type": "prefix", "value": "/static/", "ttl": 600},
            {"type": "prefix", "value": "/downloads", "ttl": 0}]},
        "cc": {"enabled": sid != STREAM_SITE, "limit": 60, "window": 10, "action": "captcha",
               "black_times": 5},
        "waf": {"ip_blacklist": ["192.0.2.0/24", "198.51.100.7"], "ip_whitelist": [],
                "uri_blacklist": ["/wp-admin"], "ua_blacklist": ["sqlmap"]},
        "hotlink": {"enabled": False, "whitelist": [], "allow_empty": True, "action": "403"},
        "websocket": True,
        "status": 1,
    }
    if i % 2 == 0:
        site["ssl"] = {"cert": chain, "key": key, "force_https": i % 4 == 0}
    return site


def document(sites, chain, key, cache_path):
    return {
        "version": 77,
        "generated_at": 1765800000,
        "node": {"id": 3, "name": "edge-bench"},
        "global": {"client_max_body_size": "100m", "cache_path": cache_path, "cache_max_size": "20g",
                   "cc": {"enabled": True, "limit": 100, "window": 10, "action": "js"},
                   "waf": {"ip_blacklist": ["10.0.0.0/8"], "ip_whitelist": [],
                           "uri_blacklist": ["\\.php$"], "ua_blacklist": []}},
        "sites": [site_record(i, chain, key) for i in range(sites)],
    }


# -- the server ----------------------------------------------------------------

def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


# What the agent lowers its configuration test by.
AGENT_TEST_NICENESS = 10


def launcher(workdir, *args, niceness=0):
    """(wall seconds, CPU seconds, standard error) of one launcher run; on a
    busy machine the CPU time is the steadier figure."""
    t0, cpu0 = time.monotonic(), children_cpu()
    lowered = ["nice", "-n", str(niceness)] if niceness else []
    run = subprocess.run([*lowered, "sh", LAUNCHER, *args, "-c", os.path.join(workdir, "conf", "nginx.conf")],
                         capture_output=True, text=True)
    elapsed, cpu = time.monotonic() - t0, children_cpu() - cpu0
    if run.returncode != 0:
        raise SystemExit("launcher %s failed: %s" % (" ".join(args) or "start", run.stderr.strip()))
    return elapsed, cpu, run.stderr


def get(addr, path, host=None, timeout=30):
    conn = http.client.HTTPConnection(addr[0], addr[1], timeout=timeout)
    try:
        conn.request("GET", path, headers={"Host": host} if host else {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if predicate():
                return time.monotonic()
        except OSError:
            pass
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def workers(master):
    out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout
    found = []
    for pid in out.split():
        try:
            with open("/proc/%s/cmdline" % pid) as f:
                if "worker process" in f.read() and alive(int(pid)):
                    found.append(int(pid))
        except FileNotFoundError:
            pass
    return sorted(found)


def memory(pid):
    """(RSS, PSS, VSZ) in MB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value
    pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    kb = lambda k: int(fields[k].split()[0])
    return kb("VmRSS") / 1024, pss / 1024, kb("VmSize") / 1024


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def enter_namespace():
    """Runs this script again inside a private network namespace, unless it
    already runs in one."""
    if os.environ.get("PAVIX_BENCH_NETNS") != "1":
        os.environ["PAVIX_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, *sys.argv])


def start_origin(root):
    """The origin every site's requests reach: a static server on
    ORIGIN_PORT of every loopback address, serving a small page at /."""
    origin_dir = os.path.join(root, "origin")
    os.makedirs(origin_dir)
    with open(os.path.join(origin_dir, "index.html"), "w") as f:
        f.write("origin\n")
    origin = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "0.0.0.0",
                               "--directory", origin_dir, str(ORIGIN_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: get(("127.0.0.1", ORIGIN_PORT), "/")[0] == 200, 10, "the origin")
    return origin


def stop_server(master):
    os.kill(master, signal.SIGTERM)
    wait_for(lambda: not alive(master), 600, "the server to stop")


def leave(origin, root, keep):
    """Stops the origin and removes the benchmark's directory, or says where
    it was kept."""
    origin.terminate()
    origin.wait()
    if keep:
        print("kept", root)
    else:
        shutil.rmtree(root, ignore_errors=True)


# -- the stall -------------------------------------------------------------------

class Stream:
    """Clients that each send one request after the other, a new connection
    each, so that the requests spread over the workers; every request's start
    and end are kept."""

    def __init__(self, host, clients):
        self.host = host
        self.done = []           # (start, end, status)
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]

    def _run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                status, _ = get(("127.0.0.1", 80), "/", self.host)
            except OSError:
                status = None
            self.done.append((t0, time.monotonic(), status))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()

    def worst(self, t_from, t_to):
        """(longest wait, requests, failures) of the requests started in
        [t_from, t_to), and the longest time in which no request ended."""
        chosen = [d for d in self.done if t_from <= d[0] < t_to]
        ends = sorted(d[1] for d in self.done if t_from <= d[1] < t_to)
        gap = max((b - a for a, b in zip(ends, ends[1:])), default=0.0)
        return (max((e - s for s, e, _ in chosen), default=0.0), len(chosen),
                sum(st != 200 for _, _, st in chosen), gap)


def challenge_answered():
    status, body = get(("127.0.0.1", 80), "/.well-known/acme-challenge/" + CHALLENGE["token"],
                       CHALLENGE["domain"])
    return status == 200 and body.decode().strip() == CHALLENGE["key_auth"]


def measure_stall(workdir, quiet):
    """Writes the challenge as the agent does (the whole copy, through a
    temporary file and a rename) while the stream runs."""
    copy = os.path.join(workdir, "conf", "pavix_config.json")
    with open(copy, encoding="utf-8") as f:
        doc = json.load(f)
    doc["challenge"] = CHALLENGE
    data = json.dumps(doc, indent=2, ensure_ascii=False).encode()

    with Stream("s%d.example.com" % STREAM_SITE, STREAM_CLIENTS) as stream:
        time.sleep(1)  # let every client get going
        t_before = time.monotonic()
        time.sleep(quiet)
        t_write = time.monotonic()
        with open(copy + ".tmp", "wb") as f:
            f.write(data)
        os.rename(copy + ".tmp", copy)
        # Every worker has the challenge when many answers in a row have it.
        in_a_row = 0
        deadline = t_write + 120
        while in_a_row < 20:
            if time.monotonic() > deadline:
                raise SystemExit("the challenge was not answered within 120 s of its write")
            in_a_row = in_a_row + 1 if challenge_answered() else 0
        t_seen = time.monotonic()
        time.sleep(max(0.0, t_write + quiet - time.monotonic()) + 1)
        t_end = time.monotonic()
    before = stream.worst(t_before, t_write)
    during = stream.worst(t_write, t_end)
    return before, during, t_seen - t_write


# -- one size ----------------------------------------------------------------------

def run_size(n, chain, key, root, args):
    figures = {"sites": n}
    base = os.path.join(root, "n%d" % n)
    workdir = os.path.join(base, "work")
    os.makedirs(base)
    doc_file = os.path.join(base, "document.json")
    with open(doc_file, "w", encoding="utf-8") as f:
        json.dump(document(n, chain, key, os.path.join(workdir, "cache")), f)
    figures["document MB"] = os.path.getsize(doc_file) / 1e6

    t0 = time.monotonic()
    run = subprocess.run([RENDER, doc_file, workdir], capture_output=True, text=True)
    figures["render s"] = time.monotonic() - t0
    if run.returncode != 0:
        raise SystemExit("pavix-render failed: " + run.stderr.strip())
    os.chmod(base, 0o755)
    os.chmod(workdir, 0o755)
    # The scripts as they stand in the source tree, as the edge tests run them.
    shutil.copytree(os.path.join(SOURCE_DIR, "lua"), os.path.join(workdir, "conf", "lua"), dirs_exist_ok=True)
    for d in ("logs", "run", "cache"):
        os.makedirs(os.path.join(workdir, d), exist_ok=True)
    if args.workdir_only:
        print("work directory of %d sites: %s" % (n, workdir))
        return figures

    figures["-t s"], figures["-t cpu"], test_err = launcher(workdir, "-t")
    figures["warnings"] = sorted({re.sub(r"^\d+#\d+: ", "", line.split("] ", 1)[-1]).split(" in /")[0]
                                  for line in test_err.splitlines() if "[warn]" in line})

    t0 = time.monotonic()
    _, figures["start cpu"], _ = launcher(workdir)
    t_health = wait_for(lambda: get(HEALTH, "/health")[0] == 200, LONG, "/health")
    figures["start s"] = t_health - t0
    master = int(open(os.path.join(workdir, "run", "openresty.pid")).read())
    expected_workers = len(os.sched_getaffinity(0))
    try:
        wait_for(lambda: len(workers(master)) >= expected_workers, LONG, "every worker")
        # Requests reach the origin once the workers hold the document.
        wait_for(lambda: get(("127.0.0.1", 80), "/", "s%d.example.com" % STREAM_SITE)[0] == 200,
                 LONG, "the first site's answer")
        time.sleep(2)
        figures["memory after start"] = [memory(master)] + [memory(w) for w in workers(master)]

        ws = workers(master)
        used = {w: cpu_seconds(w) for w in ws}
        time.sleep(args.idle)
        figures["idle CPU %"] = [(cpu_seconds(w) - used[w]) / args.idle * 100 for w in ws]

        before, during, seen = measure_stall(workdir, args.quiet)
        figures["stall"] = {"before": before, "during": during, "challenge seen s": seen}

        old = workers(master)
        t0 = time.monotonic()
        master_cpu = cpu_seconds(master)
        figures["reload signal s"], figures["reload signal cpu"], _ = launcher(workdir, "-t",
                                                                             niceness=AGENT_TEST_NICENESS)
        os.kill(master, signal.SIGHUP)
        t_new = wait_for(lambda: set(workers(master)) - set(old), LONG, "a new worker")
        figures["reload new worker s"] = t_new - t0
        t_gone = wait_for(lambda: not any(alive(w) for w in old), LONG, "the old workers to leave")
        figures["reload s"] = t_gone - t0
        figures["reload master cpu"] = cpu_seconds(master) - master_cpu
        wait_for(lambda: len(workers(master)) >= expected_workers, LONG, "the new workers")
        time.sleep(2)
        figures["memory after reload"] = [memory(master)] + [memory(w) for w in workers(master)]
        figures["errors"] = [line for line in open(os.path.join(workdir, "logs", "error.log"),
                                                   errors="replace")
                             if "[error]" in line or "[crit]" in line or "[alert]" in line
                             or "[emerg]" in line][:5]
    finally:
        os.kill(master, signal.SIGTERM)
        wait_for(lambda: not alive(master), 600, "the server to stop")
    if not args.keep:
        shutil.rmtree(base, ignore_errors=True)
    return figures


# -- the report -----------------------------------------------------------------------

def report(f):
    print("\n== %d sites (document %.1f MB) ==" % (f["sites"], f["document MB"]))
    print("  render               %7.1f s" % f["render s"])
    if "-t s" not in f:
        return
    print("  -t                   %7.1f s (%.1f s CPU)" % (f["-t s"], f["-t cpu"]))
    for w in f["warnings"]:
        print("    warning: " + w)
    print("  start until /health  %7.1f s (reading the configuration before the server"
          " detaches: %.1f s CPU)" % (f["start s"], f["start cpu"]))
    print("  reload until the old workers are gone %7.1f s (the first new worker after %.1f s);"
          " the test before the signal %.1f s (%.1f s CPU), the master %.1f s CPU"
          % (f["reload s"], f["reload new worker s"], f["reload signal s"], f["reload signal cpu"],
             f["reload master cpu"]))
    for label in ("memory after start", "memory after reload"):
        mem = f[label]
        print("  %s (MB): master RSS %.0f PSS %.0f VSZ %.0f" % ((label,) + mem[0]))
        for rss, pss, vsz in mem[1:]:
            print("      worker RSS %.0f PSS %.0f VSZ %.0f" % (rss, pss, vsz))
    print("  idle CPU per worker  %s %% of a core"
          % " ".join("%.2f" % c for c in f["idle CPU %"]))
    s = f["stall"]
    print("  longest wait of a request: %.0f ms while the challenge was written"
          " (%d requests, %d not 200; longest time without an answer %.0f ms);"
          % (s["during"][0] * 1e3, s["during"][1], s["during"][2], s["during"][3] * 1e3))
    print("    %.0f ms in as long a spell before it (%d requests); every worker answered"
          " the challenge %.2f s after the write"
          % (s["before"][0] * 1e3, s["before"][1], s["challenge seen s"]))
    for line in f["errors"]:
        print("    error.log: " + line.rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sites", default="1000,3000,10000",
                        help="comma-separated sizes (default 1000,3000,10000)")
    parser.add_argument("--idle", type=float, default=10, help="seconds of the idle CPU sample")
    parser.add_argument("--quiet", type=float, default=4,
                        help="seconds of the stream before the write, and at least after it")
    parser.add_argument("--keep", action="store_true", help="keep the work directories")
    parser.add_argument("--workdir-only", action="store_true",
                        help="generate and render only, print where, run nothing")
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    args = parser.parse_args()
    sizes = [int(s.replace("_", "")) for s in args.sites.split(",") if s]

    if os.environ.get("PAVIX_BENCH_NETNS") != "1" and not args.workdir_only:
        os.environ["PAVIX_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, *sys.argv])
    if not os.access(RENDER, os.X_OK):
        raise SystemExit("no %s: build first" % RENDER)

    root = tempfile.mkdtemp(prefix="pavix-bench-scale-", dir=args.scratch)
    os.chmod(root, 0o755)
    origin_dir = os.path.join(root, "origin")
    os.makedirs(origin_dir)
    with open(os.path.join(origin_dir, "index.html"), "w") as f:
        f.write("origin\n")
    origin = None
    try:
        chain, key = make_certificates(root)
        if not args.workdir_only:
            # Every 127.x.y.z is this host's inside the namespace.
            origin = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "0.0.0.0",
                                       "--directory", origin_dir, str(ORIGIN_PORT)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: get(("127.0.0.1", ORIGIN_PORT), "/")[0] == 200, 10, "the origin")
        for n in sizes:
            figures = run_size(n, chain, key, root, args)
            report(figures)
            sys.stdout.flush()
    finally:
        if origin:
            origin.terminate()
            origin.wait()
        if not args.keep and not args.workdir_only:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
