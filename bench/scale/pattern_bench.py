#!/usr/bin/env python3
"""What compiling every site's own pattern lists costs a node.

For each size, generates a document whose sites each carry a URI list of
five patterns and a user-agent list of three, all distinct from every other
site's, and the same document without any list. Prints:

  render      pavix-render of a fresh work directory, with the lists and
              without them: the difference is the lists' compile, given as
              its share of the render
  again       a render of the unchanged document over its own work
              directory (nothing is compiled again)
  change      a render after one site's URI list changed (one list is
              compiled), and its compile share against "again"
  files       the compiled lists' files: how many, their total size
  test        the server's -t with and without the lists (it loads them as
              the master does)
  start       from the launch until /health answers, with and without the
              lists (the master reads every compiled list before it forks);
              the compile's share of a node's whole start (render, -t and
              start, in CPU)
  memory      each worker's RSS and PSS with and without the lists (the
              lists the master read are shared by the workers it forks)
  load        one worker's load of the changed document without a reload
              (the worker reads the one changed list itself), and the
              compile's share of the whole change (its render and that load)

    python3 bench/scale/pattern_bench.py [--sites 1000,10000]

Needs a build (build/pavix-render) and root; runs itself in a private
network namespace. 10,000 sites take about half an hour on two cores.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
import harness as h  # noqa: E402
import scale_bench as sb  # noqa: E402

PROBE_PORT = 18095
PROBE_CONF = r"""
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /load {
        content_by_lua_block {
            local init = require("pavix_init")
            local cfg = init.cfg
            ngx.print(require("cjson").encode({ version = cfg and cfg.version, last = init.last_load }))
        }
    }
}
""" % PROBE_PORT


def lists(i):
    return {
        "uri_blacklist": [r"(?i)union.+select.+from.+t%d" % i, r"/admin%d/" % i, r"\.(bak|sql|old%d)$" % i,
                          r"(?i)<script[^>]*>%d" % i, r"a.*b.*c.*d%d" % i],
        "ua_blacklist": [r"(?i)sqlmap|nikto|scanner%d" % i, r"(?i)mozilla.*(msie|trident).*%d" % i, r"^$|^-%d$" % i],
    }


def document(n, with_lists, version=1):
    sites = []
    for i in range(n):
        site = {"id": 1000 + i, "domains": ["s%d.example.com" % (1000 + i)],
                "origin": {"scheme": "http", "host": "127.0.0.1", "port": sb.ORIGIN_PORT}}
        if with_lists:
            site["waf"] = lists(i)
        sites.append(site)
    return {"version": version, "node": {"id": 1, "name": "bench"},
            "global": {"client_max_body_size": "10m", "cache_path": "", "cache_max_size": "1g"},
            "sites": sites}


def render(doc, workdir):
    """(wall, CPU) seconds of one pavix-render."""
    path = os.path.join(os.path.dirname(workdir.rstrip("/")), "doc.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    t0, cpu0 = time.monotonic(), sb.children_cpu()
    run = subprocess.run([sb.RENDER, path, workdir], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit("render failed: " + run.stderr)
    return time.monotonic() - t0, sb.children_cpu() - cpu0


def serve(workdir):
    """Tests the configuration and starts the server on workdir: ((-t wall,
    -t CPU), (start wall, start CPU), master pid). The start's CPU is the
    launcher's, which reads the whole configuration before the server
    detaches, and the master's until /health answers."""
    h.install_test_conf(workdir, PROBE_CONF)
    test_wall, test_cpu, _ = sb.launcher(workdir, "-t")
    t0 = time.monotonic()
    _, launch_cpu, _ = sb.launcher(workdir)
    sb.wait_for(lambda: sb.get(sb.HEALTH, "/health")[0] == 200, sb.LONG, "/health")
    start_wall = time.monotonic() - t0
    with open(os.path.join(workdir, "run", "openresty.pid")) as f:
        master = int(f.read())
    return (test_wall, test_cpu), (start_wall, launch_cpu + sb.cpu_seconds(master)), master


def stop(workdir, master):
    subprocess.run(["sh", sb.LAUNCHER, "-s", "stop", "-c", os.path.join(workdir, "conf", "nginx.conf")],
                   capture_output=True)
    sb.wait_for(lambda: not sb.alive(master), 120, "the server to stop")


def worker_memory(master):
    sb.wait_for(lambda: len(sb.workers(master)) >= len(os.sched_getaffinity(0)), sb.LONG, "every worker")
    ws = sb.workers(master)
    return [sb.memory(w) for w in ws]


def run_size(n, root):
    base = os.path.join(root, "plain-%d" % n, "work")
    work = os.path.join(root, "lists-%d" % n, "work")
    os.makedirs(os.path.dirname(base))
    os.makedirs(os.path.dirname(work))
    plain_wall, plain_cpu = render(document(n, False), base)
    wall, cpu = render(document(n, True), work)
    again_wall, again_cpu = render(document(n, True), work)
    changed = document(n, True, version=2)
    changed["sites"][0]["waf"]["uri_blacklist"][0] = r"(?i)union.+select.+from.+changed"
    change_wall, change_cpu = render(changed, work)
    hs_dir = os.path.join(work, "conf", "hs")
    files = os.listdir(hs_dir)
    size = sum(os.path.getsize(os.path.join(hs_dir, f)) for f in files)

    # Back to version 1, so that the change can be made without a reload.
    render(document(n, True), work)
    plain_test, plain_start, master = serve(base)
    try:
        plain_mem = worker_memory(master)
    finally:
        stop(base, master)
    test, start, master = serve(work)
    try:
        mem, load = worker_memory(master), one_list_load(changed, work)
    finally:
        stop(work, master)
    return {
        "sites": n, "plain": (plain_wall, plain_cpu), "lists": (wall, cpu), "again": (again_wall, again_cpu),
        "change": (change_wall, change_cpu), "files": len(files), "size": size, "plain_start": plain_start,
        "start": start, "plain_test": plain_test, "test": test, "plain_mem": plain_mem, "mem": mem, "load": load,
    }


def one_list_load(changed, work):
    """Renders the changed document over the running server's work
    directory and returns a worker's figures of its load."""
    render(changed, work)
    # The first worker that answers with the changed document and its
    # load's figures: the other may not have loaded it yet, and the figures
    # come once the load's clean-up is done (the workers were forked with
    # the first document, so they had no load of their own before).
    seen = []
    def loaded():
        body = json.loads(sb.get(("127.0.0.1", PROBE_PORT), "/load")[1])
        if body["version"] == 2 and body["last"]["wall"] > 0:
            seen.append(body["last"])
        return bool(seen)
    sb.wait_for(loaded, 120, "the changed document")
    return seen[0]


def report(r):
    print("pattern lists at scale: each site 5 URI + 3 user-agent patterns of its own; load average %.1f %.1f %.1f"
          % os.getloadavg())
    share = lambda t, b: max(0.0, t - b) / t if t > 0 else 0
    print("%d sites (%d lists, %d files, %.1f MB)" % (r["sites"], 2 * r["sites"], r["files"], r["size"] / 1e6))
    print("  render, fresh:      %.1f s wall, %.1f s CPU; without lists %.1f s, %.1f s CPU: compile %.0f %% of the CPU"
          % (*r["lists"], *r["plain"], 100 * share(r["lists"][1], r["plain"][1])))
    print("  render, unchanged:  %.1f s wall, %.1f s CPU" % r["again"])
    print("  render, one list changed: %.1f s wall, %.2f s CPU (compile %.0f %% of the CPU)"
          % (*r["change"], 100 * share(r["change"][1], r["again"][1])))
    print("  -t: %.1f s wall, %.1f s CPU with the lists; %.1f s, %.1f s CPU without"
          % (*r["test"], *r["plain_test"]))
    print("  start until /health: %.1f s wall, %.1f s CPU with the lists; %.1f s, %.1f s CPU without"
          % (*r["start"], *r["plain_start"]))
    whole = r["lists"][1] + r["test"][1] + r["start"][1]
    compile_cpu = r["lists"][1] - r["plain"][1]
    print("  a node's whole start (render, -t, start): %.1f s CPU, the compile %.1f s of it (%.0f %%); "
          "without lists %.1f s CPU" % (whole, compile_cpu, 100 * compile_cpu / whole,
                                         r["plain"][1] + r["plain_test"][1] + r["plain_start"][1]))
    for label, mem in (("with the lists", r["mem"]), ("without", r["plain_mem"])):
        print("  workers %s: %s" % (label, ", ".join("RSS %.0f MB (PSS %.0f MB)" % (rss, pss)
                                                    for rss, pss, _ in mem)))
    median = lambda xs: sorted(xs)[len(xs) // 2]
    print("  the lists' memory per worker: RSS %+.0f MB, PSS %+.0f MB (medians over the workers)"
          % (median([m[0] for m in r["mem"]]) - median([m[0] for m in r["plain_mem"]]),
             median([m[1] for m in r["mem"]]) - median([m[1] for m in r["plain_mem"]])))
    load = r["load"]
    change_compile = max(0.0, r["change"][1] - r["again"][1])
    change_whole = r["change"][1] + load["cpu"]
    print("  one worker's load of the one-list change: %.0f ms wall, %.0f ms CPU; the whole change "
          "(render and a worker's load) %.2f s CPU, the compile %.0f %% of it"
          % (load["wall"] * 1e3, load["cpu"] * 1e3, change_whole, 100 * change_compile / change_whole))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sites", default="1000,10000")
    args = parser.parse_args()
    h.enter_private_network()
    root = tempfile.mkdtemp(prefix="pavix-pattern-bench.")
    # The workers run as another user; they read the work directory.
    os.chmod(root, 0o755)
    try:
        for n in args.sites.split(","):
            report(run_size(int(n), root))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
