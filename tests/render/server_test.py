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
- a TLS session is resumed from the server's session cache.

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

    def log_message(self, *args):
        pass


def start_origin(port, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Origin)
    server.tls = context is not None
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def request(host, path, port=80):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", path, headers={"Host": host})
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
