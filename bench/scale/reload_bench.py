#!/usr/bin/env python3
"""What reloads cost the requests that arrive meanwhile.

Renders a document (as scale_bench.py generates it), runs it in the real
server inside a private network namespace and keeps two steady streams of
requests going, each a new connection per request: one to a plain site,
one to the node-local /health. First a quiet spell with no reload, then
--reloads reloads one after the other (the server's test, then SIGHUP to
the master, as the agent does it, then a wait until the previous workers
have left), then prints per stream:

  requests, failed requests (with the error and when, against the signal)
  the longest wait in the quiet spell and during the reloads

    python3 bench/scale/reload_bench.py [--sites 1000] [--reloads 20]
                                        [--quiet S] [--keepalive] [--sample S]

--keepalive makes the clients keep their connections open between
requests, as browsers do. --sample 0.05 samples every server process every
50 ms and prints, around the two slowest requests, which process was
running, sleeping, told to leave or not yet named (still initialising), with
its CPU and page faults, and how long each new child took to settle. Needs a build (build/pavix-render) and root.
"""

import argparse
import http.client
import importlib.util
import os
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("scale_bench", os.path.join(HERE, "scale_bench.py"))
scale = importlib.util.module_from_spec(spec)
spec.loader.exec_module(scale)


class Stream(scale.Stream):
    """Clients sending one request after the other; each request's start,
    end and outcome (a status, or the error's name) are kept."""

    def __init__(self, addr, host, path, clients, keepalive):
        super().__init__(host, clients)
        self.addr, self.path, self.keepalive = addr, path, keepalive

    def _run(self):
        conn = None
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(*self.addr, timeout=10)
                conn.request("GET", self.path, headers={"Host": self.host})
                resp = conn.getresponse()
                resp.read()
                outcome = resp.status
                if not self.keepalive or resp.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                outcome = type(e).__name__
                if conn is not None:
                    conn.close()
                conn = None
            self.done.append((t0, time.monotonic(), outcome))

    def spell(self, t_from, t_to):
        chosen = [d for d in self.done if t_from <= d[0] < t_to]
        return {"requests": len(chosen),
                "failed": [(s, o) for s, _, o in chosen if o != 200],
                "worst": max((e - s for s, e, _ in chosen), default=0.0)}


class ProcessSampler:
    """Every --sample seconds, the state of the master and of each of its
    children: (time, pid, state, CPU ticks, minor faults), from /proc."""

    def __init__(self, master, period):
        self.master, self.period = master, period
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _pids(self):
        pids = [self.master]
        try:
            with open("/proc/%d/task/%d/children" % (self.master, self.master)) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def _run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            for pid in self._pids():
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        title = f.read()
                except OSError:
                    continue
                leaving = b"shutting down" in title
                role = ("M" if pid == self.master else "W" if b"worker" in title
                        else "C" if b"cache" in title else "F")
                # state, minflt, utime, stime (fields 3, 10, 14, 15); the role
                # (M master, W worker, C cache process, F a child that has not
                # yet named itself: still initialising) before the state, and
                # "Q" after it once the process was told to leave
                self.samples.append((t, pid, role + fields[0] + ("Q" if leaving else ""),
                                     int(fields[11]) + int(fields[12]), int(fields[7])))
            self.stop.wait(self.period)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def births(self, t_from, t_to):
        """For each worker first seen in [t_from, t_to): when it was first
        seen, when it was first seen sleeping, and the CPU seconds and minor
        faults it had used by then."""
        first, asleep, seen = {}, {}, set()
        for t, pid, state, ticks, minflt in self.samples:
            if pid not in seen:
                seen.add(pid)
                if t_from <= t < t_to and state[0] in "WF":
                    first[pid] = t
            elif pid in first and pid not in asleep and state[1] == "S" and state[0] == "W":
                asleep[pid] = (t, ticks / os.sysconf("SC_CLK_TCK"), minflt)
        return [(pid, first[pid]) + asleep.get(pid, (None, 0, 0)) for pid in sorted(first)]

    def timeline(self, t_from, t_to, t_zero):
        """One line per sample time in [t_from, t_to]: for each process, its
        state, the CPU ticks and minor faults since its previous sample."""
        previous, lines = {}, []
        by_time = {}
        for t, pid, state, ticks, minflt in self.samples:
            if t > t_to:
                break
            delta = (ticks - previous[pid][0], minflt - previous[pid][1]) if pid in previous else None
            previous[pid] = (ticks, minflt)
            if t >= t_from:
                cell = "%d:%s" % (pid, state)
                if delta:
                    cell += " %dt %dk" % (delta[0], delta[1] // 1000) if delta[1] >= 1000 else \
                        " %dt %df" % delta
                by_time.setdefault(t, []).append(cell)
        for t in sorted(by_time):
            lines.append("%+7.3f  %s" % (t - t_zero, " | ".join(by_time[t])))
        return lines


def reload_once(workdir, master):
    """Test, SIGHUP, wait until the previous workers are gone; returns the
    signal's time and the seconds until then."""
    scale.launcher(workdir, "-t", niceness=scale.AGENT_TEST_NICENESS)
    old = scale.workers(master)
    t_signal = time.monotonic()
    os.kill(master, signal.SIGHUP)
    scale.wait_for(lambda: set(scale.workers(master)) - set(old), scale.LONG, "a new worker")
    scale.wait_for(lambda: not any(scale.alive(w) for w in old), scale.LONG, "the old workers to leave")
    return t_signal, time.monotonic() - t_signal


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--reloads", type=int, default=20)
    parser.add_argument("--quiet", type=float, default=0,
                        help="seconds of the spell without reloads (default: as long as the reloads took)")
    parser.add_argument("--keepalive", action="store_true", help="clients keep their connections open")
    parser.add_argument("--clients", type=int, default=2, help="clients per stream")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--sample", type=float, default=0,
                        help="seconds between samples of every server process's state; prints, "
                             "for the slowest request, the processes around it")
    args = parser.parse_args()

    scale.enter_namespace()

    root = tempfile.mkdtemp(prefix="pavix-bench-reload-")
    os.chmod(root, 0o755)
    origin = scale.start_origin(root)
    master = None
    try:
        chain, key = scale.make_certificates(root)
        ns = argparse.Namespace(workdir_only=True, keep=True)
        with open(os.devnull, "w") as quiet_out:
            saved, sys.stdout = sys.stdout, quiet_out
            try:
                scale.run_size(args.sites, chain, key, root, ns)
            finally:
                sys.stdout = saved
        workdir = os.path.join(root, "n%d" % args.sites, "work")
        scale.launcher(workdir)
        scale.wait_for(lambda: scale.get(scale.HEALTH, "/health")[0] == 200, scale.LONG, "/health")
        master = int(open(os.path.join(workdir, "run", "openresty.pid")).read())
        site = "s%d.example.com" % scale.STREAM_SITE
        scale.wait_for(lambda: scale.get(("127.0.0.1", 80), "/", site)[0] == 200, scale.LONG, "the site")
        scale.wait_for(lambda: len(scale.workers(master)) >= len(os.sched_getaffinity(0)), scale.LONG,
                       "every worker")
        time.sleep(2)

        streams = {"site": Stream(("127.0.0.1", 80), site, "/", args.clients, args.keepalive),
                   "/health": Stream(scale.HEALTH, "localhost", "/health", args.clients, args.keepalive)}
        for s in streams.values():
            s.__enter__()
        sampler = ProcessSampler(master, args.sample) if args.sample else None
        if sampler:
            sampler.__enter__()
        try:
            time.sleep(1)
            t_reloads = time.monotonic()
            signals = []
            for i in range(args.reloads):
                t_signal, took = reload_once(workdir, master)
                signals.append((t_signal, took))
                print("reload %d: %.1f s" % (i + 1, took), file=sys.stderr, flush=True)
                time.sleep(1)
            t_quiet = time.monotonic()
            time.sleep(args.quiet or (t_quiet - t_reloads))
            t_end = time.monotonic()
        finally:
            for s in streams.values():
                s.__exit__()
            if sampler:
                sampler.__exit__()
        load = os.getloadavg()
        print("%d sites, %d reloads (signal until the old workers left: median %.1f s), "
              "load average %.1f %.1f %.1f%s" % (
                  args.sites, len(signals), sorted(t for _, t in signals)[len(signals) // 2],
                  *load, ", keep-alive clients" if args.keepalive else ""))
        for name, s in streams.items():
            during, quiet = s.spell(t_reloads, t_quiet), s.spell(t_quiet, t_end)
            print("  %-8s during reloads: %6d requests, %d failed, longest wait %.3f s; "
                  "quiet spell: %6d requests, %d failed, longest wait %.3f s"
                  % (name, during["requests"], len(during["failed"]), during["worst"],
                     quiet["requests"], len(quiet["failed"]), quiet["worst"]))
            for t, outcome in during["failed"][:10]:
                nearest = min(signals, key=lambda sg: abs(t - sg[0]))[0]
                print("      failed: %s, %+.3f s from a signal" % (outcome, t - nearest))
            slow = sorted((e - st, st) for st, e, _ in s.done if t_reloads <= st < t_quiet)[-3:]
            for wait, st in reversed(slow):
                nearest = min(signals, key=lambda sg: abs(st - sg[0]))[0]
                print("      slow: %.3f s, started %+.3f s from a signal" % (wait, st - nearest))
        if sampler:
            slow = sorted((e - st, st, e, name) for name, s in streams.items()
                          for st, e, _ in s.done if t_reloads <= st < t_quiet)
            for wait, st, e, name in slow[-2:]:
                nearest = min(signals, key=lambda sg: abs(st - sg[0]))[0]
                print("\n  processes around the %.3f s wait of a %s request (%+.3f..%+.3f s from its signal);"
                      " pid:state, CPU ticks (1/%d s) and minor faults since the previous sample:"
                      % (wait, name, st - nearest, e - nearest, os.sysconf("SC_CLK_TCK")))
                for line in sampler.timeline(st - 0.3, e + 0.2, nearest):
                    print("    " + line)
            print("\n  new children (first seen, first seen asleep as a named worker, from the signal; CPU and minor faults by then):")
            for t_signal, took in signals:
                for pid, born, t_sleep, cpu, faults in sampler.births(t_signal, t_signal + took):
                    print("    %d: %+.2f s, %s, %.2f s CPU, %d faults" % (
                        pid, born - t_signal, "%+.2f s" % (t_sleep - t_signal) if t_sleep else "never",
                        cpu, faults))
        sys.stdout.flush()
    finally:
        if master:
            scale.stop_server(master)
        scale.leave(origin, root, args.keep)


if __name__ == "__main__":
    main()
