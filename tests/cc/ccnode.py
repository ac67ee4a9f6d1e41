"""A real server running the request scripts for one document.

The main configuration mirrors the node's own (shared dictionaries, script
path, start hooks, the local statistics server), with site servers that answer
"origin" themselves so that no origin process is needed. A probe server on
127.0.0.1:9599 lets tests read and seed the pavix_cc dictionary.
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "scripts", "openresty")
LUA_DIR = os.path.join(ROOT, "lua")

CONF = """\
worker_processes 2;
pid {dir}/run/openresty.pid;
error_log {dir}/logs/error.log notice;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    lua_shared_dict pavix_cc 16m;
    lua_shared_dict pavix_stats 16m;
    lua_shared_dict pavix_cfg 1m;
    lua_package_path '{lua}/?.lua;;';
    init_by_lua_block {{ require("pavix_init").init("{dir}/conf/pavix_config.json") }}
    init_worker_by_lua_block {{ require("pavix_init").init_worker() }}
    server {{
        listen 127.0.0.1:9502;
        location = /stats {{ content_by_lua_block {{ require("pavix_stats").serve() }} }}
        location = /health {{ return 200 "ok"; }}
    }}
    server {{
        listen 127.0.0.1:9599;
        location = /keys {{ content_by_lua_block {{
            local d = ngx.shared.pavix_cc
            local out = {{}}
            for _, k in ipairs(d:get_keys(0)) do out[k] = {{ d:get(k), d:ttl(k) }} end
            ngx.print(require("cjson").encode(out))
        }} }}
        location = /set {{ content_by_lua_block {{
            local a = ngx.req.get_uri_args()
            ngx.shared.pavix_cc:set(a.key, tonumber(a.value) or a.value, tonumber(a.ttl) or 0)
        }} }}
    }}
    server {{
        listen 127.0.0.1:80;
        server_name {hosts};
        access_by_lua_block {{ require("pavix_access").access() }}
        log_by_lua_block {{ require("pavix_stats").log() }}
        location / {{ content_by_lua_block {{ ngx.say("origin") }} }}
    }}
}}
"""


class Response:
    def __init__(self, raw):
        self.status = raw.status
        self.headers = raw.headers
        self.body = raw.read().decode("utf-8", "replace")


class Node:
    def __init__(self, document):
        self.dir = tempfile.mkdtemp(prefix="pavix-cc-")
        for sub in ("conf", "logs", "run"):
            os.makedirs(os.path.join(self.dir, sub))
        hosts = " ".join(d for site in document["sites"] for d in site.get("domains", []))
        self.conf = os.path.join(self.dir, "conf", "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(CONF.format(dir=self.dir, lua=LUA_DIR, hosts=hosts))
        with open(os.path.join(self.dir, "conf", "pavix_config.json"), "w") as f:
            json.dump(document, f, ensure_ascii=False)
        self.pid = None
        self.start()

    def start(self):
        subprocess.run([LAUNCHER, "-c", self.conf], check=True)
        with open(os.path.join(self.dir, "run", "openresty.pid")) as f:
            self.pid = int(f.read())
        deadline = time.time() + 10
        while True:
            try:
                if self.request("127.0.0.1", 9502, "/health").status == 200:
                    return
            except OSError:
                pass
            if time.time() > deadline:
                raise RuntimeError("the server did not answer /health within 10 s")
            time.sleep(0.05)

    def halt(self):
        if self.pid is None:
            return
        os.kill(self.pid, signal.SIGTERM)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        self.pid = None

    def restart(self):
        self.halt()
        self.start()

    def stop(self):
        self.halt()
        errors = self.lua_errors()
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise AssertionError("Lua errors in error.log:\n" + "\n".join(errors))

    def lua_errors(self):
        path = os.path.join(self.dir, "logs", "error.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip() for line in f if "[error]" in line or "[alert]" in line]

    @staticmethod
    def request(addr, port, path, host=None, src=None, cookie=None):
        conn = http.client.HTTPConnection(addr, port, timeout=10,
                                          source_address=(src, 0) if src else None)
        headers = {"Host": host or addr}
        if cookie is not None:
            headers["Cookie"] = "pavix_t=" + cookie
        try:
            conn.request("GET", path, headers=headers)
            return Response(conn.getresponse())
        finally:
            conn.close()

    def get(self, host, path="/", src="127.0.0.1", cookie=None):
        return self.request("127.0.0.1", 80, path, host=host, src=src, cookie=cookie)

    def keys(self):
        """Every key of pavix_cc as {key: (value, seconds left)}; 0 means no expiry."""
        return {k: tuple(v) for k, v in json.loads(self.request("127.0.0.1", 9599, "/keys").body).items()}

    def set_key(self, key, value, ttl=0):
        self.request("127.0.0.1", 9599, f"/set?key={key}&value={value}&ttl={ttl}")

    def salt(self):
        """The server's salt; seeds one first when the server has not made one yet."""
        salt = self.keys().get("__salt")
        if salt is None:
            self.set_key("__salt", os.urandom(16).hex())
            salt = self.keys()["__salt"]
        return salt[0]

    def stats_blacklisted(self):
        return json.loads(self.request("127.0.0.1", 9502, "/stats").body)["blacklisted"]

    @staticmethod
    def align(window, need=20):
        """Waits for a fresh window of `window` seconds when fewer than `need` seconds are left."""
        left = window - time.time() % window
        if left < need:
            time.sleep(left + 0.05)
