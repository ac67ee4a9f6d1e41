"""Runs a rendered work directory in the real server, inside a private
network namespace, against local origins:

- the internal server answers /health with "ok";
- two sites sharing one origin never get each other's cached answers;
- an answer that sets a cookie reaches its visitor with the cookie and is
  never served from cache to the next one, in a caching location as in the
  catch-all; an answer without a cookie is cached;
- an HTTPS origin is offered the Host the location sends as its TLS name,
  behind an upstream block and without one;
- a site certificate and key written by the renderer serve HTTPS;
- the table of host names is built without a warning, and holds a name
  longer than the server's default table allows;
- a TLS session is resumed from the server's session cache;
- no visitor decides what a later one gets from the cache, or reaches the
  origin past the node: each attack of the table below is made by one
  visitor and checked on the next one's answer (encodings, Vary, private
  answers, credentials, forwarding headers, a GET's body, the site's other
  name, scheme), and only a WebSocket
  upgrade opens a tunnel to the origin.

usage: unshare -n python3 server_test.py RENDER_FIXTURE LAUNCHER
"""

import http.client
import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PLAIN_PORT = 18080
LONG_NAME = "a-rather-long-host-name-for-a-shop.customer-example-company.com"  # fixtures::kLongName
TLS_PORT = 18443


class Origin(http.server.BaseHTTPRequestHandler):
    """Answers with what it was asked; paths with "cookie" in them also set a
    cookie, as a login page would."""

    counter = 0
    sni = []

    def do_GET(self):
        Origin.counter += 1
        if self.headers.get("Upgrade"):
            return self.tunnel()
        if self.path.startswith("/v/"):
            return self.echo()
        names = ",".join(Origin.sni) if self.server.tls else ""
        body = f"host={self.headers.get('Host')} path={self.path} n={Origin.counter} sni={names}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if "cookie" in self.path:
            # A cookie may follow an empty Set-Cookie or one of "0".
            for first in ("empty-first", "zero-first"):
                if first in self.path:
                    self.send_header("Set-Cookie", "0" if first == "zero-first" else "")
            self.send_header("Set-Cookie", f"sid=visitor{Origin.counter}")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def echo(self):
        """Answers as origins commonly do: with the request's headers in the
        page, an encoding taken from Accept-Encoding (the first coding it
        names, echoed even when unknown), and the Vary and Cache-Control
        headers the query asks for, each as a header line of its own.
        `redirect-http` sends plain-HTTP requests to HTTPS, as a site that
        trusts X-Forwarded-Proto does."""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "redirect-http" in query and self.headers.get("X-Forwarded-Proto") == "http":
            self.send_response(301)
            self.send_header("Location", "https://v.test" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        echoed = " ".join(f"{k.lower()}={v}" for k, v in self.headers.items())
        # Frameworks read form fields from the body of a GET as well.
        sent = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode(errors="replace")
        body = f"n={Origin.counter} {echoed} body={sent}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        coding = (self.headers.get("Accept-Encoding") or "").split(",")[0].split(";")[0].strip()
        if coding:
            self.send_header("Content-Encoding", coding)
        for name in ("Vary", "Cache-Control"):
            for value in query.get(name.lower(), []):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def tunnel(self):
        """Switches to whatever protocol is asked for and echoes each line it
        then receives, marked, as a raw tunnel would carry it."""
        self.wfile.write(f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: {self.headers['Upgrade']}\r\n"
                         "Connection: Upgrade\r\n\r\n".encode())
        self.wfile.flush()
        for line in self.rfile:
            self.wfile.write(b"tunnel:" + line)
            self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


def start_origin(port, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Origin)
    server.tls = context is not None
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def request(host, path, port=80, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", path, headers={"Host": host, **(headers or {})})
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp, body


class TlsAnswer:
    def __init__(self, status, body, session, reused):
        self.status, self.body, self.session, self.reused = status, body, session, reused


def tls_get(context, name, session=None):
    with socket.create_connection(("127.0.0.1", 443), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname=name, session=session) as tls:
            tls.sendall(f"GET /tls-session HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode())
            resp = http.client.HTTPResponse(tls)
            resp.begin()
            body = resp.read().decode()
            return TlsAnswer(resp.status, body, tls.session, tls.session_reused)


def fetch(scheme, path, headers, body=""):
    """One request to v.test (or the Host in `headers`) over plain HTTP or
    HTTPS, with `body` after the head as it is: (answer, body)."""
    head = "".join(f"{k}: {v}\r\n" for k, v in {"Host": "v.test", **headers}.items())
    raw = socket.create_connection(("127.0.0.1", 443 if scheme == "https" else 80), timeout=5)
    if scheme == "https":
        client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        raw = client.wrap_socket(raw, server_hostname="v.test")
    with raw:
        raw.sendall(f"GET {path} HTTP/1.1\r\n{head}Connection: close\r\n\r\n{body}".encode())
        resp = http.client.HTTPResponse(raw)
        resp.begin()
        return resp, resp.read().decode(errors="replace")


def encoding(resp):
    return resp.getheader("Content-Encoding")


def hit(resp):
    return resp.getheader("X-Cache") == "HIT"


# What one visitor (A) sends, and what the next one (B) must not get: each
# row is an attack that worked when the cache stored what A chose or what
# was A's alone. Each row has a path of its own, so A's answer is the one in
# the cache; the query tells the origin which Vary and Cache-Control to send.
ALICE, EVIL = "sid=alice", "evil.test"
FORWARDING = {"X-Host": EVIL, "X-Forwarded-Server": EVIL, "X-Original-Host": EVIL, "Forwarded": f"host={EVIL}",
              "X-Forwarded-Scheme": "evil-scheme", "X-Url-Scheme": "evil-scheme", "X-Forwarded-Ssl": "evil-on",
              "Front-End-Https": "evil-on", "X-Forwarded-Port": "6666", "X-Forwarded-Prefix": "/evil",
              "X-Scheme": "evil-scheme"}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
CACHE_ATTACKS = [
    # (what A does, path, A's headers (and body), B's headers, B's answer is wrong when, A's scheme, B's scheme)
    ("A asks for br, B accepts no encoding", "/v/enc-br", {"Accept-Encoding": "br"}, {},
     lambda r, b: encoding(r) is not None),
    ("A asks for gzip, B accepts no encoding", "/v/enc-gzip", {"Accept-Encoding": "gzip, deflate"},
     {"Accept-Encoding": "identity"}, lambda r, b: encoding(r) is not None),
    ("A asks for an odd coding the origin echoes, B accepts gzip", "/v/enc-odd", {"Accept-Encoding": "x-evil"},
     {"Accept-Encoding": "gzip"}, lambda r, b: encoding(r) not in (None, "gzip")),
    ("A asks for gzip, B refuses it with q=0", "/v/enc-q0", {"Accept-Encoding": "gzip"},
     {"Accept-Encoding": "gzip;q=0, identity"}, lambda r, b: encoding(r) is not None),
    ("A's German page (Vary: Accept-Language)", "/v/lang?vary=Accept-Language", {"Accept-Language": "de-evil"},
     {"Accept-Language": "en"}, lambda r, b: "de-evil" in b),
    ("A's mobile page (Vary: User-Agent)", "/v/ua?vary=User-Agent", {"User-Agent": "evil-mobile"},
     {"User-Agent": "desktop"}, lambda r, b: "evil-mobile" in b),
    ("A's page with Vary: *", "/v/star?vary=*", {"Cookie": ALICE}, {}, lambda r, b: ALICE in b),
    ("A's German page, Accept-Language in a second Vary header",
     "/v/vary2?vary=Accept-Encoding&vary=Accept-Language", {"Accept-Language": "de-evil"},
     {"Accept-Language": "en"}, lambda r, b: "de-evil" in b),
    ("A's page with Cache-Control: private", "/v/private?cache-control=private", {"Cookie": ALICE}, {},
     lambda r, b: ALICE in b),
    ("A's page with Cache-Control: no-store", "/v/no-store?cache-control=no-cache,%20no-store", {"Cookie": ALICE},
     {}, lambda r, b: ALICE in b),
    ("A's page, private in a second Cache-Control header",
     "/v/private2?cache-control=max-age%3D60&cache-control=private", {"Cookie": ALICE}, {},
     lambda r, b: ALICE in b),
    ("A's answer to a request with Authorization", "/v/auth", {"Authorization": "Basic alice"}, {},
     lambda r, b: "alice" in b),
    ("A's anonymous page, B sends Authorization", "/v/auth-b", {}, {"Authorization": "Basic bob"},
     lambda r, b: hit(r) or "authorization=Basic bob" not in b),
    ("A sends X-Forwarded-Host", "/v/xfh", {"X-Forwarded-Host": EVIL}, {},
     lambda r, b: EVIL in b or "x-forwarded-host=v.test" not in b),
    ("A sends X-Original-URL and X-Rewrite-URL", "/v/rewrite", {"X-Original-URL": "/evil",
     "X-Rewrite-URL": "/evil"}, {}, lambda r, b: "/evil" in b),
    ("A sends other forwarding headers origins read", "/v/forwarding", FORWARDING, {},
     lambda r, b: "evil" in b or "6666" in b),
    ("A's GET carries a form in its body", "/v/fat-get?q=shoes", ({**FORM, "Content-Length": "9"}, "q=evil-q!"),
     {}, lambda r, b: "evil-q" in b),
    ("A's GET carries a chunked form", "/v/fat-chunked?q=shoes", ({**FORM, "Transfer-Encoding": "chunked"},
     "9\r\nq=evil-q!\r\n0\r\n\r\n"), {}, lambda r, b: "evil-q" in b),
    ("A asks for one of a site's names, B for another: the origin sees each as X-Forwarded-Host",
     "/v/alias", {"Host": "www.w.test"}, {"Host": "w.test"}, lambda r, b: "x-forwarded-host=w.test" not in b),
    ("A overrides the method of a GET", "/v/override", {"X-HTTP-Method-Override": "DELETE",
     "X-HTTP-Method": "DELETE", "X-Method-Override": "DELETE"}, {}, lambda r, b: "DELETE" in b),
    ("A's plain-HTTP redirect to HTTPS, B over HTTPS", "/v/scheme?redirect-http=1", {}, {},
     lambda r, b: r.status == 301, "http", "https"),
    # The cache still works for what is the same for everyone.
    ("A's plain page, B alike (must be a HIT)", "/v/plain", {}, {}, lambda r, b: not hit(r)),
    ("A's gzip page with Vary: Accept-Encoding, B accepts gzip (must be a HIT)",
     "/v/shared-gzip?vary=Accept-Encoding", {"Accept-Encoding": "gzip"},
     {"Accept-Encoding": "br, gzip;q=0.8"}, lambda r, b: not hit(r) or encoding(r) != "gzip"),
]


def upgrade(path, headers, then):
    """Asks v.test to upgrade, then sends `then` on the same connection: the
    first answer's status and body, and the raw text that follows."""
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: v.test\r\n{head}\r\n".encode())
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        first = resp.read().decode(errors="replace")
        sock.sendall(then.encode())
        rest = b""
        while b"\n" not in rest.partition(b"\r\n\r\n")[2] and b"tunnel:" not in rest:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return resp.status, first, rest.decode(errors="replace")


def wait_for_health(proc, log):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"server exited with {proc.returncode}:\n{read(log)}")
        try:
            resp, body = request("127.0.0.1", "/health", 9502)
            return resp.status, body
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"server did not answer /health:\n{read(log)}")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError as e:
        return str(e)


failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def main():
    fixture, launcher = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    work = tempfile.mkdtemp(prefix="pavix-render-server-")
    os.chmod(work, 0o755)
    proc = None
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", f"{work}/origin.key", "-out", f"{work}/origin.crt", "-days", "2",
                        "-subj", "/CN=origin"], check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{work}/origin.crt", f"{work}/origin.key")
        context.sni_callback = lambda sock, name, ctx: Origin.sni.append(name or "")
        start_origin(PLAIN_PORT)
        start_origin(TLS_PORT, context)

        subprocess.run([fixture, "server", work, str(PLAIN_PORT), str(TLS_PORT)], check=True)
        for d in ("logs", "run"):
            os.makedirs(f"{work}/{d}", exist_ok=True)
        conf = f"{work}/conf/nginx.conf"
        test = subprocess.run(["sh", launcher, "-t", "-c", conf], capture_output=True, text=True)
        check(test.returncode == 0, "the rendered configuration passes the server's test")
        check("server_names_hash" not in test.stderr,
              "the server builds its table of host names without a warning"
              + "".join("\n     " + line for line in test.stderr.splitlines() if "server_names_hash" in line))
        if test.returncode != 0:
            print(test.stderr)
            return

        proc = subprocess.Popen(["sh", launcher, "-g", "daemon off;", "-c", conf])
        status, body = wait_for_health(proc, f"{work}/logs/error.log")
        check(status == 200 and body == "ok", f"/health answers 200 \"ok\" (got {status} {body!r})")

        # Shared origin, same path, caching on: each site keeps its own answer.
        first_a, body_a = request("a.test", "/x.txt")
        first_b, body_b = request("b.test", "/x.txt")
        again_a, body_a2 = request("a.test", "/x.txt")
        again_b, body_b2 = request("b.test", "/x.txt")
        check(body_a.startswith("host=a.test "), f"a.test gets its own page ({body_a.strip()})")
        check(body_b.startswith("host=b.test "), f"b.test gets its own page, not a.test's ({body_b.strip()})")
        check(again_a.getheader("X-Cache") == "HIT" and body_a2 == body_a, "a.test's page is served from cache")
        check(again_b.getheader("X-Cache") == "HIT" and body_b2 == body_b, "b.test's page is served from cache")

        # An answer that sets a cookie is its visitor's alone: passed on with
        # the cookie, never stored, so the next visitor reaches the origin and
        # gets a cookie of its own.
        for path, label in (("/cookie.txt", "caching location"), ("/cookie-page", "catch-all location"),
                            ("/empty-first-cookie.txt", "cookie after an empty Set-Cookie"),
                            ("/zero-first-cookie.txt", "cookie after a Set-Cookie of \"0\"")):
            answers = [request("a.test", path) for _ in range(2)]
            cookies = [",".join(c for c in resp.headers.get_all("Set-Cookie", []) if c.startswith("sid="))
                       for resp, _ in answers]
            check(all(c.startswith("sid=visitor") for c in cookies) and cookies[0] != cookies[1],
                  f"{label}: each visitor gets the origin's own Set-Cookie ({cookies})")
            check(answers[0][1] != answers[1][1] and all(r.getheader("X-Cache") in (None, "MISS") for r, _ in answers),
                  f"{label}: an answer with Set-Cookie is not served from cache"
                  f" ({[(r.getheader('X-Cache'), b.strip()) for r, b in answers]})")
        check(first_a.getheader("Set-Cookie") is None and first_a.getheader("X-Cache") == "MISS",
              "caching location: an answer without a cookie is stored")

        # One visitor against the next, through a page cache under "/".
        for label, path, a_sends, b_headers, wrong, *schemes in CACHE_ATTACKS:
            a_scheme, b_scheme = schemes or ("http", "http")
            fetch(a_scheme, path, *(a_sends if isinstance(a_sends, tuple) else (a_sends,)))
            resp, body = fetch(b_scheme, path, b_headers)
            check(not wrong(resp, body), f"{label}: B's answer is B's own ({resp.status}"
                  f" X-Cache={resp.getheader('X-Cache')} Content-Encoding={encoding(resp)} {body.strip()[:100]})")

        # Over HTTP/2 a body needs no Content-Length: one is still kept out
        # of the cache, and a GET without one is still cached.
        def h2(path, *args, body=None):
            out = subprocess.run(["curl", "-sk", "--http2", "-D", "-", "--resolve", "v.test:443:127.0.0.1", *args,
                                  f"https://v.test{path}"], input=body, capture_output=True, text=True, timeout=10)
            return out.stdout.lower()
        h2_a = h2("/v/h2-body?q=shoes", "-X", "GET", "-H", "Content-Type: application/x-www-form-urlencoded",
                  "-T", "-", body="q=evil-q!")
        h2_body = h2("/v/h2-body?q=shoes")
        check("evil-q" in h2_a, f"HTTP/2: A's body, streamed without a length, reaches the origin ({h2_a[-60:]})")
        check("evil-q" not in h2_body, f"HTTP/2: a GET's body does not reach the next visitor ({h2_body[-120:]})")
        h2("/v/h2-plain")
        h2_plain = h2("/v/h2-plain")
        check(h2_plain.startswith("http/2 200") and "x-cache: hit" in h2_plain,
              f"HTTP/2: a GET without a body is served from cache ({h2_plain[:60]})")

        # A location that does not cache passes the visitor's own encodings on.
        resp, body = request("a.test", "/v/no-cache", headers={"Accept-Encoding": "br, zstd"})
        check("accept-encoding=br, zstd" in body, f"a location without caching passes Accept-Encoding on ({body[:100]})")

        # An upgrade other than WebSocket goes on as a plain request, and the
        # next request on the connection passes the node, not a tunnel.
        status, first, rest = upgrade("/v/h2c", {"Upgrade": "h2c", "Connection": "Upgrade, HTTP2-Settings",
                                       "HTTP2-Settings": "AAMAAABkAAQAAP__"},
                                      "GET /v/inside HTTP/1.1\r\nHost: v.test\r\nConnection: close\r\n\r\n")
        check(status == 200 and "upgrade=" not in first,
              f"Upgrade: h2c is not passed on: a plain answer ({status} {first.strip()[:120]})")
        check("x-real-ip=127.0.0.1" in rest and "tunnel:" not in rest,
              f"the request after an h2c upgrade passes the node ({rest.strip()[-160:]})")
        # A WebSocket upgrade is never answered from the cache, also where a
        # plain request for its path left a page there.
        fetch("http", "/v/ws", {})
        status, first, rest = upgrade("/v/ws", {"Upgrade": "websocket", "Connection": "Upgrade"}, "ping\n")
        check(status == 101 and rest.startswith("tunnel:ping"),
              f"a WebSocket upgrade reaches the origin past a cached page, and its tunnel carries data"
              f" ({status} {rest.strip()[:80]})")

        # TLS names offered to the HTTPS origin.
        for host, expected in (("c.test", "origin-c.test"), ("d.test", "d.test")):
            del Origin.sni[:]
            resp, body = request(host, "/tls")
            check(resp.status == 200 and Origin.sni[-1:] == [expected],
                  f"{host}: the HTTPS origin is offered the name {expected} (got {Origin.sni}, {resp.status})")

        # The site's certificate and key as the renderer wrote them.
        client = ssl.create_default_context()
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", 443), timeout=5) as raw:
            with client.wrap_socket(raw, server_hostname="e.test") as tls:
                tls.sendall(b"GET /secure HTTP/1.1\r\nHost: e.test\r\nConnection: close\r\n\r\n")
                resp = http.client.HTTPResponse(tls)
                resp.begin()
                body = resp.read().decode()
        check(resp.status == 200 and body.startswith("host=e.test "), f"e.test answers over HTTPS ({body.strip()})")

        # A TLS 1.2 session without a ticket is resumed from the session
        # cache, at the site that made it.
        resumer = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        resumer.check_hostname = False
        resumer.verify_mode = ssl.CERT_NONE
        resumer.maximum_version = ssl.TLSVersion.TLSv1_2
        resumer.options |= ssl.OP_NO_TICKET
        first = tls_get(resumer, "e.test")
        again = tls_get(resumer, "e.test", first.session)
        check(first.status == 200 and again.status == 200 and not first.reused and again.reused,
              f"e.test resumes its TLS session from the cache (first {first.status} reused={first.reused},"
              f" again {again.status} reused={again.reused})")

        # A host name longer than the server's default table allows.
        resp, body = request(LONG_NAME, "/long")
        check(resp.status == 200 and body.startswith(f"host={LONG_NAME} "),
              f"the site of a {len(LONG_NAME)}-character name answers ({resp.status} {body.strip()})")
        other = tls_get(resumer, LONG_NAME, first.session)
        check(other.status == 200 and other.body.startswith(f"host={LONG_NAME} "),
              f"a session of e.test offered to another site gets that site ({other.status} {other.body.strip()})")
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGQUIT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if failures:
            print(read(f"{work}/logs/error.log")[-4000:])
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
