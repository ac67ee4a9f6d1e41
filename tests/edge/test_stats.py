"""Minute statistics inside a real server: what one request counts, and what
/stats hands out (completed minutes only, once, whole whatever the number of
sites)."""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RECORD_KEYS = {"ts", "site_id", "requests", "bytes_out", "s2xx", "s3xx", "s4xx", "s5xx", "cache_hit"}


def minute():
    return int(time.time()) // 60


def settle_in_minute(margin=8):
    """Wait until at least `margin` seconds of the current minute remain, so
    that a short sequence of requests stays in one minute."""
    while 60 - time.time() % 60 < margin:
        time.sleep(0.2)
    return minute()


def raw_request(port, host, path):
    """Sends one request and returns every byte the server sent: the server's
    bytes_sent for that request."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: t\r\nConnection: close\r\n\r\n"
                   % (path, host)).encode())
        data = b""
        s.settimeout(2)
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


def counters(edge, m, site_id):
    prefix = "st:%d:%d:" % (m, site_id)
    keys = json.loads(edge.probe("/stats_keys")) or {}
    return {k[len(prefix):]: v for k, v in keys.items() if k.startswith(prefix)}


def counts(edge):
    """Every counter and list in pavix_stats, without the marks of minutes
    whose counts a worker still holds."""
    keys = json.loads(edge.probe("/stats_keys")) or {}
    return {k: v for k, v in keys.items() if not k.startswith("sp:")}


def counted_after(edge, m, site_id, before):
    """The counters once the log phase of the last request has run: it runs
    after the client has its answer."""
    deadline = time.monotonic() + 3
    while True:
        now = counters(edge, m, site_id)
        if now.get("req", 0) > before.get("req", 0) or time.monotonic() > deadline:
            time.sleep(0.05)
            return counters(edge, m, site_id)
        time.sleep(0.02)


def delta(before, after):
    return {k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k, 0)}


class Counting(unittest.TestCase):
    def test_counting_then_collection(self):
        doc = h.document([
            h.site(5, ["stats.test"], waf={"uri_blacklist": ["^/refuse"]},
                   cache={"enabled": True, "rules": [{"type": "prefix", "value": "/cached/", "ttl": 60}]}),
            h.site(6, ["other.test"]),
        ])
        with h.Edge(doc) as edge:
            m = settle_in_minute(margin=25)

            # One 404 through the site server: its bytes are exactly what
            # reached the client.
            sent = raw_request(80, "stats.test", "/status/404")
            self.assertTrue(sent.startswith(b"HTTP/1.1 404"), sent[:40])
            self.assertEqual(counted_after(edge, m, 5, {}), {"req": 1, "bytes": len(sent), "s4": 1})

            def site(path, host="stats.test"):
                return lambda: edge.request(host, path, client="1.2.3.4", headers={"User-Agent": "t"})

            def counted(status):
                return lambda: raw_request(h.PROBE_PORT, "stats.test", "/counted/%d" % status)

            cases = [
                ("200", site("/"), {"req", "bytes", "s2"}),
                ("302", site("/status/302"), {"req", "bytes", "s3"}),
                ("503", site("/status/503"), {"req", "bytes", "s5"}),
                ("refused 403", site("/refuse"), {"req", "bytes", "s4"}),
                ("cache MISS", site("/cached/a"), {"req", "bytes", "s2"}),
                ("cache HIT", site("/cached/a"), {"req", "bytes", "s2", "hit"}),
                ("101", counted(101), {"req", "bytes"}),
                ("444, nothing sent", counted(444), {"req", "s4"}),
                ("499, nothing sent", counted(499), {"req", "s4"}),
            ]
            for name, action, fields in cases:
                with self.subTest(name):
                    before = counters(edge, m, 5)
                    action()
                    changed = delta(before, counted_after(edge, m, 5, before))
                    self.assertEqual(set(changed), fields)
                    self.assertEqual({k: v for k, v in changed.items() if k != "bytes"},
                                     {k: 1 for k in fields if k != "bytes"})

            # A host that no site lists ends at the default server, which has
            # no log phase: nothing is counted at all.
            before = counts(edge)
            self.assertIsNone(edge.request("nosuch.test", client="1.2.3.4").status)
            time.sleep(0.5)
            self.assertEqual(counts(edge), before)

            # A request that reaches a site server while the scripts' document
            # holds neither that site nor its host is counted under site 0.
            doc["version"] = 2
            del doc["sites"][1]
            edge.write_document(doc)
            edge.wait_loaded(2)
            self.assertTrue(edge.request("other.test", client="1.2.3.4").from_origin)
            self.assertEqual(set(counted_after(edge, m, 0, {})), {"req", "bytes", "s2"})

            totals = counters(edge, m, 5)
            self.assertEqual(minute(), m, "the requests took too long")

            # The minute is handed out only once it has ended, then only once.
            self.assertEqual(edge.stats()[0]["records"], [])
            while minute() == m:
                time.sleep(0.2)
            time.sleep(0.5)
            records = edge.stats()[0]["records"]
            by_site = {r["site_id"]: r for r in records}
            self.assertEqual(set(by_site), {0, 5})
            self.assertEqual(by_site[5], {
                "ts": m * 60, "site_id": 5, "requests": totals["req"], "bytes_out": totals["bytes"],
                "s2xx": totals["s2"], "s3xx": totals["s3"], "s4xx": totals["s4"],
                "s5xx": totals["s5"], "cache_hit": totals["hit"]})
            self.assertEqual(by_site[0]["requests"], 1)
            self.assertEqual(edge.stats()[1], b'{"records":[],"blacklisted":0}\n')
            self.assertEqual(edge.log_problems(), [])


def self_signed(directory, name):
    """PEM texts of a certificate for name and its key."""
    cert, key = os.path.join(directory, "c.pem"), os.path.join(directory, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(cert) as c, open(key) as k:
        return c.read(), k.read()


def h2_request(host, path, max_time=5):
    """GET over HTTP/2 on port 443; the protocol curl used ("" when the
    answer never came)."""
    run = subprocess.run(["curl", "--http2", "-sk", "--max-time", str(max_time),
                          "--resolve", "%s:443:127.0.0.1" % host, "-o", os.devnull,
                          "-w", "%{http_version}", "https://%s%s" % (host, path)],
                         capture_output=True, text=True)
    return run.stdout


def abandoned_http1(host, path):
    """A request whose client leaves before the answer comes."""
    s = socket.create_connection(("127.0.0.1", 80), timeout=5)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode())
    time.sleep(0.3)
    s.close()
    return ""


class StatusesAsNginxEnds(unittest.TestCase):
    """The status counted is the one nginx ends the request with, also where
    nginx ends it itself (a client gone, an origin down) and on HTTP/2
    streams."""

    def test_each_ending_counts_its_status(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = self_signed(tmp, "h2.test")
        ssl = {"cert": cert, "key": key, "force_https": False}
        down = {"scheme": "http", "host": "", "port": 0, "host_header": ""}
        doc = h.document([
            h.site(9, ["h2.test"], ssl=ssl, waf={"uri_blacklist": ["^/refuse"]}),
            h.site(10, ["down.test"], ssl=ssl, origin=down,
                   origins=[{"host": "127.0.0.1", "port": 1, "weight": 1, "backup": False}]),
        ])
        with h.Edge(doc) as edge:
            m = settle_in_minute(margin=25)
            cases = [
                ("h2 200", 9, lambda: h2_request("h2.test", "/"), "s2"),
                ("h2 404 from the origin", 9, lambda: h2_request("h2.test", "/status/404"), "s4"),
                ("h2 403 refused", 9, lambda: h2_request("h2.test", "/refuse"), "s4"),
                ("h2 503 from the origin", 9, lambda: h2_request("h2.test", "/status/503"), "s5"),
                ("h2 502 origin down", 10, lambda: h2_request("down.test", "/"), "s5"),
                ("h2 499 client gone", 9, lambda: h2_request("h2.test", "/slow", max_time=0.3), "s4"),
                ("http/1.1 499 client gone", 9, lambda: abandoned_http1("h2.test", "/slow"), "s4"),
            ]
            for name, site_id, action, field in cases:
                with self.subTest(name):
                    before = counters(edge, m, site_id)
                    protocol = action()
                    if name.startswith("h2") and "499" not in name:
                        self.assertEqual(protocol, "2")
                    changed = delta(before, counted_after(edge, m, site_id, before))
                    changed.pop("bytes", None)
                    self.assertEqual(changed, {"req": 1, field: 1})
            self.assertEqual(minute(), m, "the requests took too long")
            self.assertEqual(edge.log_problems(allowed=[r"connect\(\) failed"]), [])


class Collection(unittest.TestCase):
    def test_serve_seeded_counters(self):
        with h.Edge(h.document([h.site(1, ["one.test"])])) as edge:
            doc, body, headers = edge.stats()
            self.assertEqual(body, b'{"records":[],"blacklisted":0}\n')
            self.assertEqual(headers["content-type"], "application/json")

            m = settle_in_minute()
            seeded = {
                "st:%d:70:req" % (m - 1): 3,
                "st:%d:70:bytes" % (m - 1): 100,
                "st:%d:70:s2" % (m - 1): 2,
                "st:%d:70:s4" % (m - 1): 1,
                "st:%d:70:hit" % (m - 1): 1,
                "st:%d:70:req" % (m - 2): 1,
                "st:%d:70:s5" % (m - 3): 2,
                "st:%d:-2:req" % (m - 1): 4,
            }
            left_alone = {
                "st:%d:70:other" % (m - 1): 5,   # not a counter field
                "st:x:70:req": 1,                # not a counter key
                "st:%d:70:req" % m: 9,           # the minute still counts
            }
            for key, value in {**seeded, **left_alone}.items():
                edge.probe("/stats_set", key=key, value=value)
            # the blacklist lives in pavix_cfg; a "bl:" key elsewhere is no entry
            for key in ["bl:70:1.2.3.4", "bl:70:2001:db8::1", "__salt", "xbl:1"]:
                edge.probe("/cc_set", key=key, dict="pavix_cfg")
            for key in ["bl:70:5.6.7.8", "blk:70:1.2.3.4", "cc:70:1.2.3.4:100"]:
                edge.probe("/cc_set", key=key)

            def record(ts_minute, site_id, **counts):
                r = dict.fromkeys(RECORD_KEYS - {"ts", "site_id"}, 0)
                r.update(ts=ts_minute * 60, site_id=site_id, **counts)
                return r

            got, _, _ = edge.stats()
            self.assertEqual(got["blacklisted"], 2)
            for r in got["records"]:
                self.assertEqual(set(r), RECORD_KEYS)
            key = lambda r: (r["site_id"], r["ts"])  # noqa: E731
            self.assertEqual(sorted(got["records"], key=key), sorted([
                record(m - 1, 70, requests=3, bytes_out=100, s2xx=2, s4xx=1, cache_hit=1),
                record(m - 2, 70, requests=1),
                record(m - 3, 70, s5xx=2),
                record(m - 1, -2, requests=4),
            ], key=key))

            self.assertEqual(json.loads(edge.probe("/stats_keys")), left_alone)
            self.assertEqual(edge.stats()[1], b'{"records":[],"blacklisted":2}\n')
            self.assertEqual(edge.log_problems(), [])


class ManySites(unittest.TestCase):
    SITES = 2000

    def count_round(self, sites, round_no):
        """Requests for every site within one minute, through the real log
        phase: site i gets 1 + (i + round_no) % 3 of them. Returns the
        minute and the requests per site."""
        m = settle_in_minute(margin=30)
        sent = {}
        conn = http.client.HTTPConnection("127.0.0.1", h.PROBE_PORT, timeout=10)
        try:
            for i in sites:
                n = 1 + (i + round_no) % 3
                for _ in range(n):
                    conn.request("GET", "/counted/200", headers={"Host": "s%d.test" % i})
                    resp = conn.getresponse()
                    resp.read()
                    self.assertEqual(resp.status, 200)
                sent[i] = n
        finally:
            conn.close()
        self.assertEqual(minute(), m, "the round took too long")
        return m, sent

    def test_every_completed_minute_arrives_whole(self):
        # Three counters a site and minute: one minute of all sites alone
        # holds more keys than one listing of the dictionary returns.
        sites = range(1, self.SITES + 1)
        doc = h.document([h.site(i, ["s%d.test" % i]) for i in sites])
        with h.Edge(doc) as edge:
            m, sent = self.count_round(sites, 0)
            for round_no in (1, 2):
                while minute() == m:
                    time.sleep(0.2)
                next_m, next_sent = self.count_round(sites, round_no)
                self.assertEqual(next_m, m + 1)

                got = edge.stats()[0]["records"]
                self.assertEqual(minute(), next_m)
                self.assertEqual(len(got), self.SITES)
                self.assertEqual({r["ts"] for r in got}, {m * 60})
                self.assertEqual({r["site_id"]: r["requests"] for r in got}, sent)
                self.assertEqual({r["site_id"]: r["s2xx"] for r in got}, sent)
                self.assertEqual(edge.stats()[0]["records"], [])
                m, sent = next_m, next_sent
            self.assertEqual(edge.log_problems(), [])


class HeldCounts(unittest.TestCase):
    """A worker holds its counts for a moment before it writes them: neither
    a read just after a minute ends nor a reload may split or lose them."""

    def test_a_stream_across_a_minute_end_and_a_reload(self):
        doc = h.document([h.site(1, ["one.test"]), h.site(2, ["two.test"])])
        with h.Edge(doc) as edge:
            while not 3 < 60 - time.time() % 60 < 5:
                time.sleep(0.1)
            m = minute()
            sent = {1: 0, 2: 0}
            lock = threading.Lock()
            stop = threading.Event()
            failures = []

            def stream(site_id):
                conn = None
                while not stop.is_set():
                    try:
                        conn = conn or http.client.HTTPConnection("127.0.0.1", h.PROBE_PORT, timeout=10)
                        conn.request("GET", "/counted/200", headers={"Host": "%s.test" % ("one", "two")[site_id - 1]})
                        resp = conn.getresponse()
                        resp.read()
                    except (http.client.HTTPException, ConnectionError):
                        # an old worker closed the kept-alive connection at the
                        # reload, before it read this request
                        conn.close()
                        conn = None
                        continue
                    if resp.status != 200:
                        failures.append(resp.status)
                    with lock:
                        sent[site_id] += 1
                if conn:
                    conn.close()

            threads = [threading.Thread(target=stream, args=(i % 2 + 1,)) for i in range(4)]
            for t in threads:
                t.start()
            try:
                time.sleep(1)
                edge.reload()
                while minute() == m:
                    time.sleep(0.01)
                first = edge.stats()[0]["records"]
                time.sleep(1)
            finally:
                stop.set()
                for t in threads:
                    t.join()
            self.assertEqual(failures, [])
            time.sleep(1)

            # The minute that ended came whole with the read: nothing of it is
            # left over to be handed out a second time. Every request is either
            # in it or in the minute still counting.
            self.assertEqual(minute(), m + 1, "the stream took too long")
            left = counts(edge)
            self.assertEqual([k for k in left if k.startswith("st:%d:" % m)], [])
            self.assertEqual({r["ts"] for r in first}, {m * 60})
            for site_id in (1, 2):
                with self.subTest(site=site_id):
                    mine = [r for r in first if r["site_id"] == site_id]
                    self.assertEqual(len(mine), 1)
                    later = "st:%d:%d:" % (m + 1, site_id)
                    self.assertGreater(mine[0]["requests"], 0)
                    self.assertEqual(mine[0]["requests"] + left.get(later + "req", 0), sent[site_id])
                    self.assertEqual(mine[0]["s2xx"] + left.get(later + "s2", 0), sent[site_id])
            self.assertEqual(edge.log_problems(), [])


class FullDictionary(unittest.TestCase):
    def test_a_site_that_cannot_be_listed_is_warned_of(self):
        # An agent that stopped collecting leaves the dictionary full of
        # live counters; lists cannot push them out, so the counts of sites
        # that start counting then are lost, and the log has to say so.
        sites = range(1, 601)
        doc = h.document([h.site(i, ["s%d.test" % i]) for i in sites])
        edge = h.Edge(doc)
        conf = edge.path("conf", "nginx.conf")
        with open(conf) as f:
            text = f.read()
        small = re.sub(r"lua_shared_dict pavix_stats \S+;", "lua_shared_dict pavix_stats 128k;", text)
        self.assertNotEqual(small, text)
        with open(conf, "w") as f:
            f.write(small)
        with edge:
            settle_in_minute(margin=20)
            conn = http.client.HTTPConnection("127.0.0.1", h.PROBE_PORT, timeout=10)
            try:
                for i in sites:
                    conn.request("GET", "/counted/200", headers={"Host": "s%d.test" % i})
                    resp = conn.getresponse()
                    resp.read()
            finally:
                conn.close()
            time.sleep(0.5)
            warnings = [line for line in edge.error_log().splitlines()
                        if "pavix: 共享内存 pavix_stats 无法登记站点 #" in line]
            self.assertTrue(warnings, "no warning of unlisted counts")
            # At most once a minute in each worker; the round spans two.
            self.assertLessEqual(len(warnings), 2 * (os.cpu_count() or 1))


if __name__ == "__main__":
    unittest.main()
