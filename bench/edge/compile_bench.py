#!/usr/bin/env python3
"""What one costly pattern costs the agent's compile.

For each pattern of a table (bounded repeats as operators write them, and
larger), prints the linear-time engine's own compile time for it alone,
with the flags the agent gives it (processor time of this process, through
Debian's libhs), and the CPU of build/pavix-render on a one-site document
whose URI list is that pattern: the agent's compile as it runs, which
leaves to PCRE a pattern whose counted repeats unroll too far.

    python3 bench/edge/compile_bench.py [--rounds 3]

Needs a build (build/pavix-render) and libhs.so.5; the figures are medians
of the rounds, and the load average is printed beside them.
"""

import argparse
import ctypes
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("PAVIX_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
RENDER = os.path.join(BUILD_DIR, "pavix-render")

# The agent's flags: "." matches a line break, one match is enough, an
# empty match counts.
HS_FLAG_DOTALL, HS_FLAG_SINGLEMATCH, HS_FLAG_ALLOWEMPTY = 2, 8, 16
HS_MODE_BLOCK = 1

PATTERNS = [
    r"(?i)union.+select.+from",
    r"[a-f0-9]{32}",
    r"x.{0,250}y",
    r"x.{0,1000}y",
    r"a.{1000}b",
    r"(a|b){1000}x",
    r"a.{0,333}b.{0,333}c.{0,333}d",
    r"x.{0,2000}y",
    r"x.{0,5000}y",
    r"a.{0,3000}b.{0,3000}c",
    r"x.{0,10000}y",
    r"x[^y]{0,10000}y",
]


class CompileError(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char_p), ("expression", ctypes.c_int)]


def engine():
    hs = ctypes.CDLL("libhs.so.5")
    hs.hs_compile.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p,
                              ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.POINTER(CompileError))]
    hs.hs_free_database.argtypes = [ctypes.c_void_p]
    hs.hs_free_compile_error.argtypes = [ctypes.POINTER(CompileError)]
    return hs


def engine_compile(hs, pattern):
    """CPU seconds of the engine's compile, and its refusal or None."""
    db, err = ctypes.c_void_p(), ctypes.POINTER(CompileError)()
    flags = HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY
    t0 = time.process_time()
    rc = hs.hs_compile(pattern.encode(), flags, HS_MODE_BLOCK, None, ctypes.byref(db), ctypes.byref(err))
    cpu = time.process_time() - t0
    if rc != 0:
        reason = err.contents.message.decode()
        hs.hs_free_compile_error(err)
        return cpu, reason
    hs.hs_free_database(db)
    return cpu, None


def render_cpu(pattern, root):
    """CPU seconds of pavix-render on a fresh work directory for a one-site
    document with the pattern, and whether the compiled file names a
    reason (the pattern left to PCRE)."""
    work = tempfile.mkdtemp(dir=root)
    doc = {"version": 1, "node": {"id": 1, "name": "bench"},
           "global": {"client_max_body_size": "10m", "cache_path": "", "cache_max_size": "1g"},
           "sites": [{"id": 1, "domains": ["s.example.com"],
                      "origin": {"scheme": "http", "host": "127.0.0.1", "port": 8080},
                      "waf": {"uri_blacklist": [pattern]}}]}
    path = os.path.join(work, "doc.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([RENDER, path, os.path.join(work, "w")], check=True, capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    hs_dir = os.path.join(work, "w", "conf", "hs")
    data = b"".join(open(os.path.join(hs_dir, n), "rb").read() for n in os.listdir(hs_dir))
    shutil.rmtree(work)
    # The reason's length follows the pattern's field: "0" when it is in
    # the database.
    field = ("%d\n%s\n" % (len(pattern.encode()), pattern)).encode()
    refused = not data.split(field, 1)[1].startswith(b"0\n")
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime), refused


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.access(RENDER, os.X_OK):
        raise SystemExit("no %s: build first" % RENDER)
    hs = engine()
    root = tempfile.mkdtemp(prefix="pavix-compile-bench-")
    median = lambda xs: sorted(xs)[len(xs) // 2]
    try:
        print("%-34s %12s %14s  %s" % ("pattern", "engine CPU", "render CPU", "the agent's choice"))
        for pattern in PATTERNS:
            engine_runs, render_runs, reason, refused = [], [], None, False
            for _ in range(args.rounds):
                cpu, reason = engine_compile(hs, pattern)
                engine_runs.append(cpu)
                cpu, refused = render_cpu(pattern, root)
                render_runs.append(cpu)
            print("%-34s %10.3f s %12.3f s  %s" % (pattern, median(engine_runs), median(render_runs),
                                                    "PCRE" if refused else "the engine"
                                                    + (" (it refuses: %s)" % reason if reason else "")),
                  flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("medians of %d rounds; load average %.1f %.1f %.1f" % (args.rounds, *os.getloadavg()))


if __name__ == "__main__":
    main()
