#!/usr/bin/env python3
"""Idle connections from one address against a real server.

Prints how many connections that send nothing one client address can open
before new visitors wait, with the workers' descriptors as the agent leaves
them (or another limit), and when the server's own time-outs close idle,
slow and kept-alive connections.

    python3 bench/edge/idle_bench.py [--server-limit N] [--steps 2600,10000,...]
                                     [--partial] [--skip-timeouts]

--server-limit N starts the server with soft and hard limit N and without
worker_rlimit_nofile, as an unconfigured service would run it (N=1024).
Needs a build (build/pavix-render) and root; runs itself in a private
network namespace; the idle connections come from chosen source ports
10000 to 65535 of 127.0.0.1 (so up to 55,000 of them).
"""

import argparse
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "edge"))
import harness as h  # noqa: E402

PER_HOLDER = 15000  # connections one holder process opens (its own descriptor limit)


def holder(count, first_port, ready_w):
    """A child that opens `count` idle connections to port 80 from the source
    ports from `first_port` on, reports how many were established, and keeps
    them until it is killed. Chosen ports spare the kernel its search of a
    free one, which grows slow at tens of thousands."""
    socks, pending = [], []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind(("127.0.0.1", first_port + i))
            s.connect(("127.0.0.1", 80))
        except BlockingIOError:
            pass
        except OSError:
            s.close()  # a port the harness's own servers listen on
            continue
        pending.append(s)
    import select
    poller = select.epoll()
    for s in pending:
        poller.register(s.fileno(), select.EPOLLOUT)
    established, deadline = 0, time.monotonic() + 20
    left = {s.fileno(): s for s in pending}
    while left and time.monotonic() < deadline:
        for fd, _ in poller.poll(0.2):
            s = left.pop(fd, None)
            if s is None:
                continue
            poller.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                established += 1
                socks.append(s)
                if PARTIAL[0]:
                    try:
                        s.send(b"GET / HTTP/1.1\r\nHost: one.test\r\n")
                    except OSError:
                        pass
    os.write(ready_w, b"%d\n" % established)
    signal.pause()


NEXT_PORT = [10000]
PARTIAL = [False]  # send a request line and no end of header


def open_idle(count):
    """Starts holders for `count` connections, side by side; returns (pids,
    established)."""
    pids, pipes = [], []
    while count > 0:
        n = min(count, PER_HOLDER)
        first_port = NEXT_PORT[0]
        NEXT_PORT[0] += n
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                holder(n, first_port, w)
            finally:
                os._exit(0)
        os.close(w)
        pids.append(pid)
        pipes.append(r)
        count -= n
    total = 0
    for r in pipes:
        total += int(os.read(r, 64) or b"0")
        os.close(r)
    return pids, total


def visitors(n=5, timeout=3.0):
    """n new visitors to the site; returns (answered, slowest seconds)."""
    answered, slowest = 0, 0.0
    for i in range(n):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
                s.settimeout(timeout)
                s.sendall(b"GET /v%d HTTP/1.1\r\nHost: one.test\r\nConnection: close\r\n\r\n" % i)
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    answered += 1
        except OSError:
            pass
        slowest = max(slowest, time.monotonic() - start)
    return answered, slowest


def worker_fds(edge):
    master = int(h._read(edge.path("run", "openresty.pid")).strip())
    out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True)
    counts = []
    for pid in out.stdout.split():
        if "worker process" in h._read("/proc/%s/cmdline" % pid):
            try:
                counts.append(len(os.listdir("/proc/%s/fd" % pid)))
            except FileNotFoundError:
                pass
    return counts


def worker_limit(edge):
    master = int(h._read(edge.path("run", "openresty.pid")).strip())
    out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True)
    for pid in out.stdout.split():
        for line in h._read("/proc/%s/limits" % pid).splitlines():
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def capacity(edge, steps):
    print("idle connections from 127.0.0.1 (target / established, seconds since the first): new visitors "
          "answered of 5, slowest; descriptors per worker")
    held, requested, established = [], 0, 0
    start = time.monotonic()
    try:
        for target in steps:
            pids, got = open_idle(target - requested)
            requested = target
            held += pids
            established += got
            time.sleep(0.5)
            answered, slowest = visitors()
            print("  %6d / %6d (%4.1f s): %d of 5, %.2f s; %s" % (target, established, time.monotonic() - start,
                                                                   answered, slowest, worker_fds(edge)))
            sys.stdout.flush()
            if answered == 0:
                break
    finally:
        for pid in held:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def closed_after(socks, limit):
    """Seconds after which the server closed each socket (None: still open)."""
    import select
    start = time.monotonic()
    poller = select.epoll()
    for s in socks:
        poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
    by_fd = {s.fileno(): s for s in socks}
    when = {}
    while len(when) < len(socks) and time.monotonic() - start < limit:
        for fd, _ in poller.poll(0.5):
            if fd in when:
                continue
            try:
                data = by_fd[fd].recv(65536)
            except OSError:
                data = b""
            if not data:
                when[fd] = time.monotonic() - start
                poller.unregister(fd)
    return [when.get(s.fileno()) for s in socks]


def timeouts(n=200, limit=80):
    print("server time-outs, %d connections each (seconds until the server closed them: median, max; "
          "still open after %d s)" % (n, limit))

    def connect():
        return socket.create_connection(("127.0.0.1", 80))

    idle = [connect() for _ in range(n)]
    partial = [connect() for _ in range(n)]
    for s in partial:
        s.sendall(b"GET / HTTP/1.1\r\nHost: one.test\r\n")
    kept = []
    for _ in range(n):
        s = connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: one.test\r\n\r\n")
        s.settimeout(5)
        s.recv(65536)
        kept.append(s)
    # One poll over all three groups, so they are timed together.
    results = closed_after(idle + partial + kept, limit)
    for i, name in enumerate(("sent nothing", "request line, no end of header", "kept alive after one request")):
        group = results[i * n:(i + 1) * n]
        closed = [t for t in group if t is not None]
        print("  %-32s %s" % (name + ":", "%.1f, %.1f; %d open" % (statistics.median(closed), max(closed),
                                                                   len(group) - len(closed))
                              if closed else "none closed; %d open" % len(group)))
    for s in idle + partial + kept:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server-limit", type=int, default=0)
    p.add_argument("--steps", default="2600,30000,36000,38000,39000,40000,42000,46000")
    p.add_argument("--skip-timeouts", action="store_true")
    p.add_argument("--partial", action="store_true",
                   help="the connections send a request line and never end the header")
    args = p.parse_args()
    PARTIAL[0] = args.partial
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("1024 9999")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("load average %.1f %.1f %.1f; hard limit of this host %d" % (os.getloadavg() + (hard,)))

    edge = h.Edge(h.document([h.site(1, ["one.test"])]))
    if args.server_limit:
        conf = edge.path("conf", "nginx.conf")
        text = "".join(line for line in open(conf) if not line.startswith("worker_rlimit_nofile"))
        open(conf, "w").write(text)
    try:
        if args.server_limit:
            limit = args.server_limit
            run = subprocess.run([h.LAUNCHER, "-c", edge.path("conf", "nginx.conf")], capture_output=True, text=True,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
            if run.returncode != 0:
                raise SystemExit(run.stderr)
            edge.pid = int(h._read(edge.path("run", "openresty.pid")).strip())
            time.sleep(2)
        else:
            edge.start()
        print("worker limit on open files: %s" % worker_limit(edge))
        capacity(edge, [int(x) for x in args.steps.split(",")])
        if not args.skip_timeouts:
            time.sleep(2)
            timeouts()
        log = edge.error_log().splitlines()
        print("error log: %d 'Too many open files', %d 'reusing connections'"
              % (sum("Too many open files" in l for l in log), sum("reusing connections" in l for l in log)))
    finally:
        edge.cleanup()


if __name__ == "__main__":
    if os.environ.get("PAVIX_IDLE_BENCH_NETNS") != "1":
        os.environ["PAVIX_IDLE_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    main()
