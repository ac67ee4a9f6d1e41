"""A real edge server for tests: render a document, start OpenResty on it,
send requests, read the logs, stop it.

Run tests that use it inside a private network namespace (the site servers
bind port 80 and the node's internal server 127.0.0.1:9502):

    unshare -n sh -c 'ip link set lo up && exec python3 test_x.py'

API
---
Edge(doc, geo_db=DEFAULT, extra_conf="")
    A work directory rendered from `doc` (a dict, the configuration document)
    by build/pavix-render. The scripts in conf/lua/ are replaced by the
    source tree's lua/ (subfolders included), so a test always runs the
    scripts as they stand.
    geo_db: path of an xdb file to install as conf/geo/ip2region.xdb, None to
    leave none there, DEFAULT for what the renderer installed.
    extra_conf: more http-level configuration, written to
    conf/sites/test_extra.conf.
    Besides, conf/sites/test_harness.conf (names that do not start with
    "site_" are left alone by the renderer) holds:
      * set_real_ip_from 127.0.0.1 + real_ip_header X-Test-Client: a request
        chooses its client address with the header (see request(client=)).
      * the origin, 127.0.0.1:ORIGIN_PORT, which answers 200 with the body
        "origin " + request URI and the header X-Origin: yes; /status/302,
        /status/404 and /status/503 answer with that status instead;
        /slow answers after 2 s.
      * the probe server, 127.0.0.1:PROBE_PORT (reuseport, so repeated
        connections reach every worker), with Lua handlers:
          /match?host=H        the site the router gives for host H, as
                               JSON {id, uri_re (the URI patterns that
                               compiled)}, "null" if none
          /loaded              {"version", "pid", "loads"} of the worker
          /geo_lookup?db=D     a fresh pavix.geo: POST body = addresses,
                               one per line -> JSON {loaded_before,
                               nil_before, load, loaded, regions ("-" for
                               nil)}; with &list=P the addresses come from
                               file P and the answer is one region a line
          /counted/N           ends with status N (101, 444, 499 or any
                               other) and runs the statistics log phase
          /cc_set?key=K[&dict=D]  sets K in pavix_cc (or the shared
                               dictionary D); /stats_keys lists
                               pavix_stats as JSON {key: value}
          /stats_set?key=K&value=V  sets a counter key in pavix_stats and
                               lists its site under its minute, as the
                               log phase does for a minute's first count

enter_private_network()          a benchmark's first step: run again in a
                                 fresh network namespace (once)
Edge.attach(workdir)             an Edge for a work directory that the agent
                                 renders and runs (request, probe, stats,
                                 logs work; start/stop are the agent's)
install_test_conf(workdir, extra_conf="")  the test-only files above, plus
                                 logs/ run/ cache/; call before the start
edge.start() / edge.stop()       start through scripts/openresty, stop by the
                                 pid in run/openresty.pid; `with Edge(...)`
                                 does both and removes the work directory.
edge.cleanup(check_log=False)    stop and remove the work directory; with
                                 check_log, then fail with the lines that
                                 log_problems() finds
edge.reload()                    "-s reload"
edge.request(host, path="/", client=None, headers=None, port=80,
             method="GET")       -> Response(status, headers, body); status
                                 is None when the server closed the
                                 connection without an answer (444).
edge.probe(path, body=None, **query)  GET (POST with a body) on the probe
                                 server -> body text; fails unless 200
edge.stats()                     GET http://127.0.0.1:9502/stats ->
                                 (decoded JSON, raw body, headers)
edge.write_document(doc)         rewrite conf/pavix_config.json atomically
                                 (bytes if doc is bytes, else JSON)
edge.wait_loaded(version)        until every worker runs document `version`
edge.log_problems(allowed=())    lines of logs/error.log at error level or
                                 above, "lua entry thread aborted" or a
                                 script writing a global variable, that
                                 match none of the regular expressions in
                                 `allowed`
edge.workers()                   number of worker processes
edge.without_pattern_engine()    before the start: the scripts find no
                                 linear-time pattern engine, as on a host
                                 without its library
edge.workdir, edge.path(*parts)  the work directory, a path inside it
SOURCE_DIR, BUILD_DIR, SHIPPED_DB, XDB (build/pavix-xdb), ORIGIN_PORT,
PROBE_PORT, INTERNAL (127.0.0.1, 9502)
script_modules()                 the module name of every script under lua/
site(id, domains, **fields)      a minimal site record whose origin is
                                 the harness's origin
document(sites, version=1, **top) a minimal document

Environment: PAVIX_SOURCE_DIR, PAVIX_BUILD_DIR (default: this repository
and its build/), PAVIX_GEO_DB (default: data/geo/ip2region.xdb, the shipped
database), PAVIX_KEEP_WORKDIR=1 keeps the work directory.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

SOURCE_DIR = os.environ.get(
    "PAVIX_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("PAVIX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
LAUNCHER = os.path.join(SOURCE_DIR, "scripts", "openresty")
RENDER = os.path.join(BUILD_DIR, "pavix-render")
XDB = os.path.join(BUILD_DIR, "pavix-xdb")
SHIPPED_DB = os.environ.get("PAVIX_GEO_DB", os.path.join(SOURCE_DIR, "data", "geo", "ip2region.xdb"))

ORIGIN_PORT = 18081
PROBE_PORT = 18090
INTERNAL = ("127.0.0.1", 9502)
DEFAULT = object()

HARNESS_CONF = r"""
# Test only: each request names its client address in X-Test-Client.
set_real_ip_from 127.0.0.1;
real_ip_header X-Test-Client;

server {
    listen 127.0.0.1:%(origin)d;
    access_log off;
    location / {
        add_header X-Origin yes;
        return 200 "origin $request_uri";
    }
    location = /status/302 { return 302 /elsewhere; }
    location = /status/404 { return 404 "missing"; }
    location = /status/503 { return 503 "unavailable"; }
    location = /slow {
        content_by_lua_block { ngx.sleep(2) ngx.print("late") }
    }
}

# reuseport spreads the probe's connections over all workers, so every
# worker's state can be reached.
server {
    listen 127.0.0.1:%(probe)d reuseport;
    access_log off;
    default_type text/plain;

    location = /match {
        content_by_lua_block {
            local cjson = require("cjson.safe")
            local site = require("pavix.router").match_site(ngx.unescape_uri(ngx.var.arg_host or ""))
            if not site then
                ngx.print("null")
                return
            end
            local uri_re = {}
            for i, p in ipairs(site._uri_re) do uri_re[i] = p.src end
            ngx.print(cjson.encode({ id = site.id, uri_re = uri_re }))
        }
    }

    location = /loaded {
        content_by_lua_block {
            local cfg = require("pavix_init").cfg
            ngx.print(require("cjson.safe").encode({
                version = cfg and cfg.version or nil,
                pid = ngx.worker.pid(),
                loads = require("pavix_init").loads,
            }))
        }
    }

    # A fresh copy of pavix.geo for every call, so that the state before the
    # first load can be looked at too.
    location = /geo_lookup {
        content_by_lua_block {
            local cjson = require("cjson.safe")
            package.loaded["pavix.geo"] = nil
            local geo = require("pavix.geo")
            local ips = {}
            local list = ngx.var.arg_list and ngx.unescape_uri(ngx.var.arg_list)
            if list then
                for line in io.lines(list) do ips[#ips + 1] = line end
            else
                ngx.req.read_body()
                local body = ngx.req.get_body_data() or ""
                for line in (body .. "\n"):gmatch("(.-)\n") do ips[#ips + 1] = line end
            end
            local out = {
                loaded_before = geo.loaded(),
                nil_before = geo.search(ips[1] or "1.2.3.4") == nil,
            }
            out.load = geo.load(ngx.unescape_uri(ngx.var.arg_db or ""))
            out.loaded = geo.loaded()
            local regions = {}
            for i = 1, #ips do regions[i] = geo.search(ips[i]) or "-" end
            package.loaded["pavix.geo"] = nil
            if list then
                regions[#regions + 1] = ""
                ngx.print(table.concat(regions, "\n"))
                return
            end
            out.regions = regions
            ngx.print(cjson.encode(out))
        }
    }

    # Requests that end with a given status, counted by the statistics
    # script as a site server would count them (Host names the site).
    location ~ ^/counted/(\d+)$ {
        set $want $1;
        content_by_lua_block {
            local want = tonumber(ngx.var.want)
            if want == 444 or want == 499 then
                return ngx.exit(want)
            end
            ngx.status = want
            if want == 101 then
                ngx.header["Upgrade"] = "websocket"
                ngx.header["Connection"] = "upgrade"
                ngx.send_headers()
                return ngx.exit(ngx.HTTP_OK)
            end
            ngx.print("x")
        }
        log_by_lua_block { require("pavix_stats").log() }
    }

    location = /cc_set {
        content_by_lua_block {
            local dict = ngx.shared[ngx.var.arg_dict or "pavix_cc"]
            dict:set(ngx.unescape_uri(ngx.var.arg_key or ""), 1, 600)
            ngx.print("ok")
        }
    }

    location = /stats_set {
        content_by_lua_block {
            local dict = ngx.shared.pavix_stats
            local key = ngx.unescape_uri(ngx.var.arg_key or "")
            dict:set(key, tonumber(ngx.var.arg_value), 1800)
            -- listed under its minute as the log phase lists a site
            local minute, site = key:match("^st:(%%d+):(%%-?%%d+):")
            if minute then dict:rpush("sl:" .. minute, site) end
            ngx.print("ok")
        }
    }

    location = /stats_keys {
        content_by_lua_block {
            local dict = ngx.shared.pavix_stats
            local out = {}
            for _, k in ipairs(dict:get_keys(0)) do out[k] = dict:get(k) end
            ngx.print(require("cjson.safe").encode(out))
        }
    }
}
"""


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def from_origin(self):
        return self.status == 200 and self.headers.get("x-origin") == "yes"

    def __repr__(self):
        return "Response(%r, %r, %r)" % (self.status, self.headers, self.body[:200])


class JSONHandler(http.server.BaseHTTPRequestHandler):
    """A quiet handler for scripted control planes: replies carry JSON."""

    def log_message(self, *args):
        pass

    def reply(self, status, payload):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def stop_server_of(workdir):
    """Stops the server whose pid file lies in workdir, if one runs."""
    try:
        with open(os.path.join(workdir, "run", "openresty.pid")) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        _wait(lambda: not os.path.exists("/proc/%d" % pid), 10, "the server to stop")
    except (FileNotFoundError, ValueError, ProcessLookupError):
        pass


def enter_private_network():
    """Runs the calling script again inside a fresh network namespace, once:
    for benchmarks, which are started by hand rather than by ctest."""
    if os.environ.get("PAVIX_BENCH_NETNS") != "1":
        os.environ["PAVIX_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, *sys.argv])


def script_modules():
    """The module name of every script under lua/: "pavix_init", "pavix.waf", ..."""
    root = os.path.join(SOURCE_DIR, "lua")
    names = []
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".lua"):
                rel = os.path.relpath(os.path.join(folder, name), root)
                names.append(rel[:-len(".lua")].replace(os.sep, "."))
    return sorted(names)


def site(site_id, domains, **fields):
    record = {
        "id": site_id,
        "domains": list(domains),
        "origin": {"scheme": "http", "host": "", "port": 0, "host_header": ""},
        "origins": [{"host": "127.0.0.1", "port": ORIGIN_PORT, "weight": 1, "backup": False}],
        "cache": {"enabled": False, "rules": []},
        "websocket": False,
        "status": 1,
    }
    record.update(fields)
    return record


def document(sites, version=1, **top):
    doc = {
        "version": version,
        "generated_at": 0,
        "node": {"id": 1, "name": "test"},
        "global": {
            "client_max_body_size": "10m",
            "cache_path": "",  # filled in by Edge with a path in the work directory
            "cache_max_size": "100m",
            "cc": {},
            "waf": {},
        },
        "sites": sites,
    }
    doc.update(top)
    return doc


def install_test_conf(workdir, extra_conf=""):
    """Writes the test-only server configuration (client address header,
    origin, probe server) into a work directory, and creates logs/, run/
    and cache/. For a work directory that the agent renders, call it before
    the server starts: the renderer leaves these files alone."""
    for name in ("logs", "run", "cache", "conf/sites"):
        os.makedirs(os.path.join(workdir, name), exist_ok=True)
    with open(os.path.join(workdir, "conf", "sites", "test_harness.conf"), "w") as f:
        f.write(HARNESS_CONF % {"origin": ORIGIN_PORT, "probe": PROBE_PORT})
    if extra_conf:
        with open(os.path.join(workdir, "conf", "sites", "test_extra.conf"), "w") as f:
            f.write(extra_conf)


def _wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if predicate():
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Edge:
    def __init__(self, doc, geo_db=DEFAULT, extra_conf=""):
        self.workdir = tempfile.mkdtemp(prefix="pavix-edge-")
        # Workers of a server started as root run as nobody.
        os.chmod(self.workdir, 0o755)
        self.doc = doc
        self.pid = None
        self._owned = True
        # A stop that arrives while the master loads a configuration takes
        # effect once that load is done.
        self.stop_timeout = 10
        if not doc["global"].get("cache_path"):
            doc["global"]["cache_path"] = os.path.join(self.workdir, "cache")
        self._render(doc)
        self._install_scripts()
        self._install_geo(geo_db)
        install_test_conf(self.workdir, extra_conf)

    @classmethod
    def attach(cls, workdir):
        """An Edge for a work directory that something else (the agent)
        renders and runs: nothing is rendered or installed; stop() and
        cleanup() leave the server and the directory alone."""
        edge = cls.__new__(cls)
        edge.workdir = workdir
        edge.doc = None
        edge.pid = None
        edge._owned = False
        return edge

    # -- setting up --------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.workdir, *parts)

    def _write(self, rel, text):
        with open(self.path(rel), "w", encoding="utf-8") as f:
            f.write(text)

    def _render(self, doc):
        doc_file = self.path("document.json")
        with open(doc_file, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        run = subprocess.run([RENDER, doc_file, self.workdir],
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError("pavix-render failed: " + run.stderr.strip())

    def _install_scripts(self):
        shutil.copytree(os.path.join(SOURCE_DIR, "lua"), self.path("conf", "lua"), dirs_exist_ok=True)

    def _install_geo(self, geo_db):
        target = self.path("conf", "geo", "ip2region.xdb")
        if geo_db is DEFAULT:
            return
        if os.path.exists(target):
            os.remove(target)
        if geo_db is not None:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(geo_db, target)

    def write_document(self, doc):
        data = doc if isinstance(doc, bytes) else json.dumps(doc, ensure_ascii=False).encode()
        target = self.path("conf", "pavix_config.json")
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        os.rename(target + ".tmp", target)

    # -- the server ----------------------------------------------------------

    def _launcher(self, *args):
        return subprocess.run([LAUNCHER, *args, "-c", self.path("conf", "nginx.conf")],
                              capture_output=True, text=True)

    def start(self):
        run = self._launcher()
        if run.returncode != 0:
            raise AssertionError("server did not start: " + run.stderr.strip()
                                 + "\n" + self._log_tail())
        pid_file = self.path("run", "openresty.pid")
        _wait(lambda: _read(pid_file).strip(), 10, "pid file")
        self.pid = int(_read(pid_file))
        _wait(lambda: self._get(INTERNAL, "/health")[0] == 200, 10, "/health")
        _wait(lambda: self._get(("127.0.0.1", PROBE_PORT), "/loaded")[0] == 200, 10, "probe server")
        # /health answers as soon as one worker runs; tests that count per
        # worker need all of them ("auto" starts one per usable CPU).
        _wait(lambda: self.workers() >= len(os.sched_getaffinity(0)), 10, "every worker process")
        return self

    def reload(self):
        run = self._launcher("-s", "reload")
        if run.returncode != 0:
            raise AssertionError("reload failed: " + run.stderr.strip())

    def stop(self):
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        _wait(lambda: not os.path.exists("/proc/%d" % pid) or _is_zombie(pid), self.stop_timeout, "server stop")

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self, check_log=False):
        problems = self.log_problems() if check_log else []
        self.stop()
        if self._owned and os.environ.get("PAVIX_KEEP_WORKDIR") != "1":
            shutil.rmtree(self.workdir, ignore_errors=True)
        if problems:
            raise AssertionError("unexpected lines in error.log:\n" + "\n".join(problems))

    # -- talking to it -------------------------------------------------------

    def _get(self, addr, path, headers=None, method="GET", body=None):
        conn = http.client.HTTPConnection(addr[0], addr[1], timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            body = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
        finally:
            conn.close()

    def request(self, host, path="/", client=None, headers=None, port=80, method="GET"):
        hdrs = {"Host": host}
        if client is not None:
            hdrs["X-Test-Client"] = client
        hdrs.update(headers or {})
        try:
            status, resp_headers, body = self._get(("127.0.0.1", port), path, hdrs, method)
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return Response(None, {}, b"")
        return Response(status, resp_headers, body)

    def probe(self, path, body=None, **params):
        if params:
            path += "?" + urllib.parse.urlencode(params)
        status, _, body = self._get(("127.0.0.1", PROBE_PORT), path,
                                    method="GET" if body is None else "POST", body=body)
        if status != 200:
            raise AssertionError("probe %s: %d %s" % (path, status, body[:300]))
        return body.decode()

    def stats(self):
        status, headers, body = self._get(INTERNAL, "/stats")
        if status != 200:
            raise AssertionError("/stats answered %d" % status)
        return json.loads(body), body, headers

    def wait_loaded(self, version, timeout=10):
        """Until every worker answers with document `version`. Requests land on
        workers at random, so ask often enough to have met each of them."""
        def all_loaded():
            seen = {}
            for _ in range(40):
                info = json.loads(self.probe("/loaded"))
                seen[info["pid"]] = info.get("version")
            return len(seen) >= self.workers() and all(v == version for v in seen.values())
        _wait(all_loaded, timeout, "document version %r in every worker" % (version,))

    def without_pattern_engine(self):
        module = self.path("conf", "lua", "pavix", "hyperscan.lua")
        with open(module) as f:
            text = f.read()
        text, n = re.subn(r"LIBRARIES = \{[^}]*\}", 'LIBRARIES = { "libpavix-no-such-engine.so.5" }', text)
        assert n == 1, "no library list in " + module
        with open(module, "w") as f:
            f.write(text)

    def workers(self):
        master = self.pid or _read(self.path("run", "openresty.pid")).strip()
        out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True)
        return sum("worker process" in _read("/proc/%s/cmdline" % child)
                   for child in out.stdout.split())

    # -- logs ----------------------------------------------------------------

    def error_log(self):
        try:
            with open(self.path("logs", "error.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_problems(self, allowed=()):
        bad = re.compile(r"\[(error|crit|alert|emerg)\]|lua entry thread aborted"
                         r"|writing a global Lua variable")
        allowed = [re.compile(a) for a in allowed]
        return [line for line in self.error_log().splitlines()
                if bad.search(line) and not any(a.search(line) for a in allowed)]

    def _log_tail(self):
        return "\n".join(self.error_log().splitlines()[-20:])


def worker_cpu(edge):
    """CPU seconds the server's workers used so far, to the nanosecond (the
    scheduler's account, not the 10 ms ticks of /proc/PID/stat)."""
    out = subprocess.run(["pgrep", "-P", str(edge.pid)], capture_output=True, text=True).stdout
    ns = 0
    for pid in out.split():
        try:
            with open("/proc/%s/schedstat" % pid) as f:
                ns += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return ns / 1e9


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def _is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True

