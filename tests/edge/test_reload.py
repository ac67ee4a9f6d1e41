"""Requests across reloads: the workers a reload retires keep accepting
until a worker of the new configuration accepts, and still leave on every
other way a server ends."""

import http.client
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

SITE = "one.test"
# How long the fixture keeps a reload's new processes from starting: far
# beyond the tenth of a second after which the master asks the old workers
# to leave, and beyond any wait a loaded machine adds to a request.
FROZEN = 1.5
LONGEST_WAIT = 0.6


class Stream:
    """One client sending one request after the other, a new connection
    each; keeps (start, end, outcome) per request."""

    def __init__(self, addr, path, host):
        self.addr, self.path, self.host = addr, path, host
        self.done = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            conn = http.client.HTTPConnection(*self.addr, timeout=10)
            try:
                conn.request("GET", self.path, headers={"Host": self.host})
                resp = conn.getresponse()
                resp.read()
                outcome = resp.status
            except (OSError, http.client.HTTPException) as e:
                outcome = type(e).__name__
            finally:
                conn.close()
            self.done.append((t0, time.monotonic(), outcome))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return {int(p) for p in f.read().split()}
    except (FileNotFoundError, ProcessLookupError):
        return set()


def title(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode()
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return ""


def workers(master):
    return {p for p in children(master) if title(p) == "nginx: worker process"}


def alive(pid):
    return os.path.exists("/proc/%d" % pid) and not h._is_zombie(pid)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.02)


def reload_with_slow_start(master):
    """SIGHUP to the master; every process it forks for the new
    configuration is stopped before it has named itself (still starting)
    and let go FROZEN seconds later. Returns the workers it had before, and
    whether every new process was stopped while still starting."""
    before = children(master)
    old = workers(master)
    os.kill(master, signal.SIGHUP)
    frozen, late = [], False
    deadline = time.monotonic() + 10
    # Two workers (one per core) and the two cache processes.
    while len(frozen) < 4 and time.monotonic() < deadline:
        for pid in children(master) - before - set(frozen):
            os.kill(pid, signal.SIGSTOP)
            frozen.append(pid)
            late = late or not title(pid).startswith("nginx: master process")
    time.sleep(FROZEN)
    for pid in frozen:
        os.kill(pid, signal.SIGCONT)
    return old, not late


class Reload(unittest.TestCase):
    def setUp(self):
        self.edge = h.Edge(h.document([h.site(1, [SITE])]))
        self.edge.start()

    def tearDown(self):
        self.edge.cleanup()

    def streams(self):
        return (Stream(("127.0.0.1", 80), "/", SITE),
                Stream(h.INTERNAL, "/health", "localhost"))

    def test_requests_across_reloads_with_slow_new_workers(self):
        master = self.edge.pid
        site, health = self.streams()
        with site, health:
            time.sleep(0.3)
            for _ in range(5):
                retired, caught = reload_with_slow_start(master)
                # Once the new workers accept, the retired ones leave.
                wait_until(lambda: not any(alive(p) for p in retired), 30, "the retired workers to leave")
                if caught:
                    break
            self.assertTrue(caught, "no reload's new processes could be stopped while starting")
            for _ in range(2):
                old = workers(master)
                os.kill(master, signal.SIGHUP)
                wait_until(lambda: not any(alive(p) for p in old), 30, "a plain reload's retired workers to leave")
            time.sleep(0.3)
        for name, stream in (("site", site), ("/health", health)):
            self.assertGreater(len(stream.done), 20, name)
            failed = [(round(s, 3), o) for s, _, o in stream.done if o != 200]
            self.assertEqual(failed, [], name)
            waits = sorted(e - s for s, e, _ in stream.done)
            self.assertLess(waits[-1], LONGEST_WAIT, "%s: longest wait %.3f s" % (name, waits[-1]))
        self.assertEqual(self.edge.log_problems(), [])

    def test_every_other_end_still_ends_the_workers(self):
        cases = [
            # a graceful stop after a reload: the reloaded workers were not
            # held back and leave at once
            ("graceful stop", signal.SIGQUIT, False),
            # a fast stop
            ("fast stop", signal.SIGTERM, False),
            # the master killed outright: its workers, told to leave one by
            # one as the agent does, have no successor to wait for
            ("orphans", signal.SIGKILL, True),
        ]
        for name, sig, orphans in cases:
            with self.subTest(name):
                if self.edge.pid is None:
                    self.edge.start()
                master = self.edge.pid
                old = workers(master)
                os.kill(master, signal.SIGHUP)
                wait_until(lambda: not any(alive(p) for p in old) and len(workers(master)) == 2,
                           30, "the reload")
                processes = children(master)
                os.kill(master, sig)
                t0 = time.monotonic()
                if orphans:
                    wait_until(lambda: not alive(master), 5, "the master to die")
                    for pid in processes:
                        os.kill(pid, signal.SIGQUIT)
                wait_until(lambda: not any(alive(p) for p in processes), 5, "every process to end")
                self.assertLess(time.monotonic() - t0, 3, name)
                self.edge.pid = None
                self.assertEqual(self.edge.log_problems(), [], name)

    def test_a_leaving_worker_writes_out_its_access_log(self):
        # The access log is buffered and written every few seconds, so the
        # lines of these requests are still in the workers' buffers when
        # they are told to leave; a worker ends without freeing its memory,
        # and nothing it holds may go with it.
        cases = [
            ("retired by a reload", signal.SIGHUP),
            ("graceful stop", signal.SIGQUIT),
            ("fast stop", signal.SIGTERM),
        ]
        access_log = self.edge.path("logs", "access.log")
        for name, sig in cases:
            with self.subTest(name):
                if self.edge.pid is None:
                    self.edge.start()
                master = self.edge.pid
                mark = "/leaving-%d/" % sig
                for i in range(40):
                    self.assertEqual(self.edge.request(SITE, mark + str(i)).status, 200)
                old = workers(master)
                os.kill(master, sig)
                wait_until(lambda: not any(alive(p) for p in old), 10, "the workers to leave")
                with open(access_log, encoding="utf-8", errors="replace") as f:
                    logged = {line.split(mark, 1)[1].split()[0] for line in f if mark in line}
                self.assertEqual(logged, {str(i) for i in range(40)})
                if sig != signal.SIGHUP:
                    wait_until(lambda: not alive(master), 10, "the master to end")
                    self.edge.pid = None
                self.assertEqual(self.edge.log_problems(), [])


if __name__ == "__main__":
    unittest.main()
