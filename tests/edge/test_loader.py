"""The configuration loader inside a real server: routing, normalisation,
live reload and what survives a broken or missing document."""

import json
import os
import random
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PARSE_FAILED = "pavix: 配置 JSON 解析失败"


def routing_sites():
    return [
        h.site(1, ["example.com", "*.example.com"]),
        h.site(2, ["dup.test", "*.a.example.com"]),
        h.site(3, ["dup.test"]),
        h.site(4, ["*.only.test"]),
        h.site(7, ["Mixed.Case.TEST"]),
        h.site(11, ["*.b.rev.test"]),
        h.site(12, ["*.rev.test", "*.c.b.rev.test"]),
    ]


def _read_pid(edge):
    with open(edge.path("run", "openresty.pid")) as f:
        return f.read().strip()


class Loader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The renderer accepts only well-typed documents; the scripts' copy is
        # then replaced by one that has every kind of oddity.
        cls.edge = h.Edge(h.document(routing_sites()))
        cls.edge.start()
        doc = h.document(routing_sites(), version=2)
        doc["sites"].append(h.site(8, ["norm.test"],
            waf={"uri_blacklist": ["(broken", "ok[0-9]"], "ua_blacklist": "not a list",
                 "ip_blacklist": None},
            hotlink={"enabled": 1, "whitelist": ["  *.Example.com\t", "example.com", "", "Img.Test"]},
            geo={"enabled": 1, "mode": "ALLOW", "countries": ["中国"], "provinces": None}))
        doc["sites"].append(h.site(9, ["bare.test"]))
        doc["sites"].append(h.site(5, []))
        doc["sites"].append("not a site")
        doc["sites"].append({"id": 10, "domains": None, "waf": "none", "hotlink": [], "geo": 5})
        cls.edge.write_document(doc)
        cls.edge.wait_loaded(2)

    @classmethod
    def tearDownClass(cls):
        cls.edge.cleanup()

    def match(self, host):
        return json.loads(self.edge.probe("/match", host=host))

    def test_routing(self):
        cases = [
            ("example.com", 1),
            ("Example.COM:8080", 1),
            ("x.example.com", 1),
            ("x.a.example.com", 1),     # first wildcard in document order
            ("dup.test", 3),            # later exact duplicate wins
            ("dup.test:80", 3),
            ("only.test", None),        # a wildcard does not cover its base
            ("a.b.only.test", 4),
            ("mixed.case.test", 7),
            ("x.b.rev.test", 11),       # the more specific one is listed first
            ("x.c.b.rev.test", 11),     # ... and still beats a later, longer one
            ("b.rev.test", 12),
            ("x.y.rev.test", 12),
            ("rev.test", None),
            ("example.com:", None),     # no digits: not a port
            ("example.com:80x", None),
            ("nosuch.test", None),
            ("", None),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                got = self.match(host)
                self.assertEqual(got and got["id"], want)

FORBIDDEN = (403, "403 Forbidden")
CHINA, ELSEWHERE = "1.0.1.1", "127.0.0.1"


class OddValues(unittest.TestCase):
    """A scripts' copy written by hand may hold what the renderer refuses:
    values of the wrong type, null, spellings in another case. The chain then
    acts as the loader's defaults say."""

    def test_odd_values_act_as_their_defaults(self):
        sites = [h.site(8, ["norm.test"]), h.site(10, ["strict.norm.test"]), h.site(9, ["bare.test"])]
        with h.Edge(h.document(sites), geo_db=h.SHIPPED_DB) as edge:
            doc = h.document(sites, version=2)
            doc["sites"][0].update(
                waf={"uri_blacklist": ["(broken", "ok[0-9]"], "ua_blacklist": "not a list", "ip_blacklist": None},
                hotlink={"enabled": 1, "allow_empty": False, "whitelist": []},
                geo={"enabled": 1, "countries": ["中国"]})
            doc["sites"][1].update(
                hotlink={"enabled": True, "action": None, "redirect_url": None,
                         "whitelist": ["  *.Example.com\t", "example.com", "", "Img.Test", 7]},
                geo={"enabled": True, "mode": "ALLOW", "countries": ["中国"], "provinces": None})
            doc["sites"][2].update(waf="none", hotlink=[], geo=5)
            edge.write_document(doc)
            edge.wait_loaded(2)
            evil = {"Referer": "http://evil.test/"}
            cases = [
                # a pattern that does not compile is left out, the others apply
                ("norm.test", "/ok1", ELSEWHERE, None, FORBIDDEN),
                ("norm.test", "/(broken", ELSEWHERE, None, "origin"),
                ("norm.test", "/", ELSEWHERE, {"User-Agent": "not a list"}, "origin"),
                # enabled only when true
                ("norm.test", "/", CHINA, evil, "origin"),
                # no referer passes unless the site says otherwise; no action
                # or target is a refusal; the list is trimmed, lower case,
                # without "*."
                ("strict.norm.test", "/", ELSEWHERE, None, "origin"),
                ("strict.norm.test", "/", ELSEWHERE, evil, FORBIDDEN),
                ("strict.norm.test", "/", ELSEWHERE, {"Referer": "http://a.EXAMPLE.com/"}, "origin"),
                ("strict.norm.test", "/", ELSEWHERE, {"Referer": "http://img.test/"}, "origin"),
                ("strict.norm.test", "/", ELSEWHERE, {"Referer": "http://7/"}, "origin"),
                # a mode other than "allow" denies the listed regions
                ("strict.norm.test", "/", CHINA, None, FORBIDDEN),
                ("bare.test", "/ok1", CHINA, evil, "origin"),
            ]
            for host, path, client, headers, want in cases:
                with self.subTest(host=host, path=path, client=client, headers=headers):
                    r = edge.request(host, path, client=client, headers=headers)
                    if want == "origin":
                        self.assertEqual((r.status, r.body), (200, b"origin " + path.encode()))
                    else:
                        self.assertEqual((r.status, r.body.decode()), want)
            self.assertEqual(edge.log_problems(), [])


class BrokenPatterns(unittest.TestCase):
    def test_every_load_names_the_patterns_it_leaves_out(self):
        def doc(version, note, uri, ua):
            return h.document([h.site(1, ["one.test"], waf={"uri_blacklist": [note]}),
                               h.site(8, ["eight.test"], waf={"uri_blacklist": uri, "ua_blacklist": ua})],
                              version=version)
        broken_uri, broken_ua = ["(broken", "ok[0-9]"], ["[z-a]", "bot"]
        # The engine's own message, in the parentheses, is its library's to word.
        uri_line = r'pavix: 站点 #8 的URI 黑名单规则 "\(broken" 无法编译（[^（）\n]+），已忽略该规则$'
        ua_line = r'pavix: 站点 #8 的UA 黑名单规则 "\[z-a\]" 无法编译（[^（）\n]+），已忽略该规则$'
        with h.Edge(doc(1, "", ["ok[0-9]"], ["bot"])) as edge:
            workers = edge.workers()
            for version, note, uri, ua, loads in [
                (2, "a", broken_uri, broken_ua, 1),   # the site is new
                (3, "b", broken_uri, broken_ua, 2),   # unchanged and kept, named again
                (4, "c", ["ok[0-9]"], ["bot"], 2),    # mended: nothing more
            ]:
                edge.write_document(doc(version, note, uri, ua))
                edge.wait_loaded(version)
                warned = re.findall(r"\[warn\] .*?(pavix: 站点 .*无法编译.*?)(?:, context: .*)?$",
                                    edge.error_log(), re.M)
                with self.subTest(version=version):
                    self.assertEqual(len(warned), 2 * loads * workers, warned)
                    self.assertEqual(sum(bool(re.match(uri_line, w)) for w in warned), loads * workers)
                    self.assertEqual(sum(bool(re.match(ua_line, w)) for w in warned), loads * workers)
            # What compiles still refuses.
            self.assertEqual(edge.request("eight.test", "/ok1").status, 403)
            self.assertEqual(edge.request("eight.test", "/", headers={"User-Agent": "bot"}).status, 403)
            self.assertEqual(edge.log_problems(), [])


    def test_document_texts_forge_no_log_lines(self):
        forged = "\n2026/01/01 00:00:00 [error] 1#1: forged"
        # The empty lookahead keeps the second on the PCRE path, where a
        # search can give up.
        doc = h.document([h.site(9, ["nine.test"], waf={"uri_blacklist": ["(x" + forged,
                                                                          "(a|aa)+b(?=)|evil" + forged]})])
        with h.Edge(doc) as edge:
            edge.request("nine.test", "/" + "a" * 40)
            log = edge.error_log()
            self.assertNotIn("\n2026/01/01", log)
            self.assertRegex(log, r'站点 #9 的URI 黑名单规则 "\(x\\x0a2026/01/01 .*forged" 无法编译')
            self.assertRegex(log, r'站点 #9 的URI 黑名单规则 "\(a\|aa\)\+b\(\?=\)\|evil\\x0a2026/01/01 .*forged" 超出')


class LiveReload(unittest.TestCase):
    def test_reload_broken_and_deleted(self):
        with h.Edge(h.document([h.site(1, ["one.test"])])) as edge:
            workers = edge.workers()

            # A change reaches every worker within about a second.
            start = time.monotonic()
            edge.write_document(h.document([h.site(1, ["one.test", "two.test"])], version=2))
            edge.wait_loaded(2)
            self.assertLess(time.monotonic() - start, 3.5)
            self.assertEqual(json.loads(edge.probe("/match", host="two.test"))["id"], 1)

            # Broken documents are logged once per worker and change nothing;
            # the same broken bytes again are not read again.
            for n, broken in enumerate([b"{broken", b"42", b'"text"'], start=1):
                edge.write_document(broken)
                deadline = time.monotonic() + 6
                while edge.error_log().count(PARSE_FAILED) < n * workers and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(1.2)
                edge.write_document(broken)
                time.sleep(1.2)
                self.assertEqual(edge.error_log().count(PARSE_FAILED), n * workers, broken)
                edge.wait_loaded(2)
            self.assertEqual(json.loads(edge.probe("/match", host="two.test"))["id"], 1)

            # A document without sites (a JSON array) is accepted.
            edge.write_document(b"[]")
            edge.wait_loaded(None)
            self.assertIsNone(json.loads(edge.probe("/match", host="one.test")))

            # A good document after that loads at the next poll.
            edge.write_document(h.document([h.site(1, ["three.test"])], version=3))
            edge.wait_loaded(3)

            # A deleted or emptied document keeps the one in force.
            os.remove(edge.path("conf", "pavix_config.json"))
            time.sleep(2.2)
            edge.wait_loaded(3, timeout=3)
            with open(edge.path("conf", "pavix_config.json"), "w"):
                pass
            time.sleep(2.2)
            edge.wait_loaded(3, timeout=3)
            self.assertEqual(json.loads(edge.probe("/match", host="three.test"))["id"], 1)
            self.assertEqual(edge.log_problems(allowed=[PARSE_FAILED]), [])


    def test_reload_during_a_long_load(self):
        # A worker that a reload retires in the middle of a sliced load can
        # no longer schedule its next poll; its successor polls, so that must
        # not read as an error.
        def big(version):
            return h.document([h.site(i, ["s%d-%d.big.test" % (i, version)],
                                      waf={"uri_blacklist": ["^/a%d" % i, "evil%d" % i]})
                               for i in range(1, 12001)], version=version)
        with h.Edge(h.document([h.site(1, ["one.test"])])) as edge:
            # Retired workers answer until their successors accept, so the
            # last version shows while the master may still be loading the
            # last reload's 12,000 sites, which the stop then waits for.
            edge.stop_timeout = 60
            for version in range(2, 6):
                edge.write_document(big(version))
                time.sleep(1.3)
                edge.reload()
            edge.wait_loaded(5, timeout=60)
            self.assertEqual(json.loads(edge.probe("/match", host="s7-5.big.test"))["id"], 7)
            self.assertEqual(edge.log_problems(), [])

    def test_in_place_rewrites(self):
        # Rewrites that keep the file, its size and (nearly) its time stamp
        # are still noticed.
        with h.Edge(h.document([h.site(1, ["one.test"])])) as edge:
            path = edge.path("conf", "pavix_config.json")
            for version in (2, 3, 4):
                data = json.dumps(h.document([h.site(1, ["one.test"])], version=version)).encode()
                with open(path, "r+b") as f:
                    f.write(data)
                    f.truncate()
                edge.wait_loaded(version, timeout=4)
            self.assertEqual(edge.log_problems(), [])

    def test_rewrites_that_hide_in_the_stamp(self):
        # Same size with the modification time put back, and a file rewritten
        # in place many times a second while the workers read it: the last
        # content is in force once the writing stops.
        with h.Edge(h.document([h.site(1, ["one.test"])], version=10)) as edge:
            path = edge.path("conf", "pavix_config.json")

            def rewrite(version, keep_times=False):
                before = os.stat(path)
                data = json.dumps(h.document([h.site(1, ["one.test"])], version=version)).encode()
                self.assertEqual(len(data), before.st_size)
                with open(path, "r+b") as f:
                    f.write(data)
                if keep_times:
                    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

            edge.write_document(h.document([h.site(1, ["one.test"])], version=10))
            edge.wait_loaded(10)
            time.sleep(0.5)
            rewrite(11, keep_times=True)
            edge.wait_loaded(11, timeout=4)

            deadline = time.monotonic() + 2.5
            version = 12
            while time.monotonic() < deadline:
                rewrite(version)
                version = version + 1 if version < 99 else 12
            edge.wait_loaded(version - 1 if version > 12 else 99, timeout=4)

    def test_idle_poll_reads_nothing(self):
        # A file that is not changing is not read, whatever its modification
        # time says: one set ahead of the clock (a copy that kept it, a clock
        # stepped back) must not make every poll read the whole document.
        sites = [h.site(i, ["s%d.test" % i]) for i in range(1, 300)]
        with h.Edge(h.document(sites)) as edge:
            edge.write_document(h.document(sites, version=2))
            edge.wait_loaded(2)
            path = edge.path("conf", "pavix_config.json")
            size = os.path.getsize(path)
            for mtime_ahead in (0, 86400):
                with self.subTest(mtime_ahead=mtime_ahead):
                    now = time.time_ns()
                    os.utime(path, ns=(now, now + mtime_ahead * 10**9))
                    time.sleep(1.5)
                    before = self.bytes_read(edge)
                    time.sleep(3)
                    self.assertLess(self.bytes_read(edge) - before, size)

    @staticmethod
    def bytes_read(edge):
        master = _read_pid(edge)
        out = subprocess.run(["pgrep", "-P", master], capture_output=True, text=True).stdout.split()
        total = 0
        for pid in out:
            with open("/proc/%s/io" % pid) as f:
                total += int(next(l for l in f if l.startswith("rchar:")).split()[1])
        return total

    def test_wildcards_by_suffix_as_by_scan(self):
        # Random tables over a small alphabet, so that names overlap a lot:
        # the router gives what the written rule gives (an exact name, the
        # last site holding it; else the first wildcard in document order
        # whose suffix ends the host).
        rng = random.Random(15)

        def name(lo, hi):
            return ".".join([rng.choice("ab") for _ in range(rng.randint(lo, hi))] + ["t"])

        with h.Edge(h.document([h.site(1, ["one.test"])])) as edge:
            for version in (2, 3, 4):
                sites = []
                for site_id in range(1, 40):
                    domains = [("*." + name(0, 2)) if rng.random() < 0.6 else name(1, 3)
                               for _ in range(rng.randint(1, 3))]
                    sites.append(h.site(site_id, domains))
                edge.write_document(h.document(sites, version=version))
                edge.wait_loaded(version)
                exact = {}
                wild = []
                for site in sites:
                    for d in site["domains"]:
                        if d.startswith("*."):
                            wild.append((d[1:], site["id"]))
                        else:
                            exact[d] = site["id"]
                for _ in range(150):
                    host = rng.choice([name(1, 4), "." + name(0, 2)])
                    want = exact.get(host)
                    if want is None:
                        want = next((sid for suffix, sid in wild if host.endswith(suffix)), None)
                    got = json.loads(edge.probe("/match", host=host))
                    self.assertEqual(got and got["id"], want, host)

    def test_site_texts_cut_from_the_document(self):
        # Sites are cut out of the text and decoded one by one; whatever the
        # spelling, the result is what decoding the whole would give.
        tricky = json.dumps(h.site(2, ["tricky.test"], waf={"uri_blacklist": ['"]},{"sites":[', "\\]"]}))
        good = [
            ('{"version":2,"sites":[%s]}' % tricky, {"tricky.test": 2}),
            ('\n {\n "sites" : [ %s ,\n%s\t] , "version" : 3 }\n'
             % (json.dumps(h.site(1, ["one.test"])), tricky), {"one.test": 1, "tricky.test": 2}),
            # the last of two "sites" keys is the one in force
            ('{"sites":[%s],"version":4,"sites":[]}' % tricky, {"tricky.test": None}),
            ('{"sites":[],"version":5,"\\u0073ites":[%s]}' % tricky, {"tricky.test": 2}),
            ('{"sites":"none","version":6}', {"tricky.test": None}),
            ('{"version":7,"sites":[%s,"not a site",null,7]}' % tricky, {"tricky.test": 2}),
            # a later "sites" that holds the text the scanner used to put in
            # the place of the array it cut out
            ('{"sites":[%s],"version":8,"sites":"\\u0000pavix: the sites, cut out"}' % tricky,
             {"tricky.test": None}),
            # "sites" inside a nested object and spelled by escapes in a
            # string that ends in an escaped backslash
            ('{"global":{"sites":[{"id":9,"domains":["nested.test"]}],"note":"\\u0022sites\\u0022:[\\\\"},'
             '"version":9,"sites":[%s]}' % tricky, {"tricky.test": 2, "nested.test": None}),
        ]
        broken = [
            '{"version":99,"sites":[%s %s]}' % (tricky, tricky),
            '{"version":99,"sites":[%s,]}' % tricky,
            '{"version":99,"sites":[%s,{"id":3,}]}' % tricky,
            '{"version":99,"sites":[%s]' % tricky,
            # read where the one before ended with "]" one byte further on
            '{"version":99,"sites":[%s' % tricky,
            '{"version":99,"sites":[%s]}x' % tricky,
            '{"version":99 "sites":[%s]}' % tricky,
        ]
        with h.Edge(h.document([h.site(1, ["one.test"])])) as edge:
            for text, routes in good:
                with self.subTest(text=text):
                    edge.write_document(text.encode())
                    edge.wait_loaded(json.loads(text)["version"])
                    for host, want in routes.items():
                        got = json.loads(edge.probe("/match", host=host))
                        self.assertEqual(got and got["id"], want)
                    if routes.get("tricky.test"):
                        got = json.loads(edge.probe("/match", host="tricky.test"))
                        self.assertEqual(got["uri_re"], ["\\]"])
            failed = edge.error_log().count(PARSE_FAILED)
            for n, text in enumerate(broken, start=1):
                with self.subTest(text=text):
                    edge.write_document(text.encode())
                    h._wait(lambda: edge.error_log().count(PARSE_FAILED) >= failed + n * edge.workers(),
                            5, "the parse failure in every worker")
                    edge.wait_loaded(9)


class ServerBlockNamesSite(unittest.TestCase):
    """nginx chooses the server block by its own rules (the longest wildcard,
    the first of two servers with one name); the rules and the counters that
    apply are those of the site it chose, not the one the host router would
    pick."""

    def test_rules_and_counts_of_the_chosen_server(self):
        strict = {"uri_blacklist": ["^/secret"]}
        sites = [
            h.site(31, ["*.wild.test"]),                    # lax, listed first
            h.site(32, ["*.deep.wild.test"], waf=strict),
            h.site(21, ["same.test"], waf=strict),          # site_21.conf loads first
            h.site(22, ["same.test"]),                      # lax, the later duplicate
        ]
        with h.Edge(h.document(sites)) as edge:
            cases = [
                ("x.deep.wild.test", 403, 32),
                ("x.wild.test", 200, 31),
                ("same.test", 403, 21),
            ]
            for host, status, _ in cases:
                with self.subTest(host=host):
                    self.assertEqual(edge.request(host, "/secret", client="1.2.3.4").status, status)

            # The log phase runs after the response: wait for the last count.
            def requests_by_site():
                keys = json.loads(edge.probe("/stats_keys")) or {}
                out = {}
                for key, value in keys.items():
                    if not key.startswith("st:"):
                        continue
                    _, _, site_id, field = key.split(":")
                    if field == "req":
                        out[int(site_id)] = out.get(int(site_id), 0) + value
                return out
            h._wait(lambda: sum(requests_by_site().values()) >= len(cases), 5, "every request counted")
            got = requests_by_site()
            self.assertEqual(got, {site_id: 1 for _, _, site_id in cases})

            # A request refused before its server's rewrite phase (a broken
            # header after Host) has no site id: counted by host, no log line.
            s = socket.create_connection(("127.0.0.1", 80), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x.deep.wild.test\r\nBroken Header\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"))
            s.close()
            h._wait(lambda: requests_by_site().get(31) == 2, 5, "the broken request counted by host")
            self.assertNotIn("pavix_site_id", edge.error_log())
            self.assertEqual(edge.log_problems(), [])


GLOBALS_PORT = 9611
GLOBALS_CONF = """
server {
    listen 127.0.0.1:%d;
    location = /globals {
        content_by_lua_block {
            package.path = "/usr/share/luajit-2.1.0-beta3/?.lua;" .. package.path
            local ok, bc = pcall(require, "jit.bc")
            if not ok then
                ngx.print("no jit.bc")
                return
            end
            local lines = {}
            local sink = { write = function(_, s) lines[#lines + 1] = s end, flush = function() end }
            for _, name in ipairs({ %s }) do
                bc.dump(assert(loadfile(assert(package.searchpath(name, package.path)))), sink, true)
            end
            local bad = {}
            for line in table.concat(lines):gmatch("[^\\n]+") do
                local op, global = line:match("(G[GS]ET).-; \\"([^\\"]+)\\"")
                if op == "GSET" or (op and rawget(_G, global) == nil) then
                    bad[#bad + 1] = op .. " " .. global
                end
            end
            ngx.print(table.concat(bad, ", "))
        }
    }
}
""" % (GLOBALS_PORT, ", ".join('"%s"' % m for m in h.script_modules()))


class ScriptsUseNoGlobals(unittest.TestCase):
    def test_every_global_read_is_a_standard_one(self):
        # A name used before its local is declared reads a global: nil, and
        # nothing says so until the one path that uses it runs.
        with h.Edge(h.document([h.site(1, ["one.test"])]), extra_conf=GLOBALS_CONF) as edge:
            status, _, body = edge._get(("127.0.0.1", GLOBALS_PORT), "/globals")
            self.assertEqual(status, 200, edge.error_log()[-2000:])
            if body == b"no jit.bc":
                self.skipTest("the server's LuaJIT has no jit.bc")
            self.assertEqual(body.decode(), "")


class WorkersStartWithTheMastersDocument(unittest.TestCase):
    def test_no_worker_loads_what_the_master_loaded(self):
        # The master loads the document before it starts the workers, at a
        # start and at every reload. A worker that loaded it once more would
        # spend its first seconds on that instead of on its requests.
        with h.Edge(h.document([h.site(1, ["one.test"])], version=3)) as edge:
            for moment in ("start", "reload"):
                with self.subTest(moment=moment):
                    if moment == "reload":
                        before = set(json.loads(edge.probe("/loaded"))["pid"] for _ in range(20))
                        edge.reload()
                        h._wait(lambda: not before & {json.loads(edge.probe("/loaded"))["pid"]
                                                      for _ in range(20)}, 30, "the new workers")
                    time.sleep(2.5)  # two polls of each worker
                    seen = {}
                    for _ in range(40):
                        info = json.loads(edge.probe("/loaded"))
                        seen[info["pid"]] = (info["version"], info["loads"])
                    self.assertEqual(len(seen), edge.workers())
                    self.assertEqual(set(seen.values()), {(3, 1)})
            edge.write_document(h.document([h.site(1, ["one.test"])], version=4))
            edge.wait_loaded(4)
            self.assertEqual(edge.log_problems(), [])


class BrokenAtStart(unittest.TestCase):
    def test_no_document_passes_everything(self):
        edge = h.Edge(h.document([h.site(1, ["one.test"], waf={"ip_blacklist": ["0.0.0.0/0"]})]))
        edge.write_document(b"{not json")
        with edge:
            self.assertIsNone(json.loads(edge.probe("/match", host="one.test")))
            self.assertTrue(edge.request("one.test", client="1.2.3.4").from_origin)
            # The master tried; its workers know that content and wait for
            # the next.
            h._wait(lambda: PARSE_FAILED in edge.error_log(), 5, "the parse failure logged by the master")
            time.sleep(2.5)
            self.assertEqual(edge.error_log().count(PARSE_FAILED), 1)
            self.assertEqual(edge.log_problems(allowed=[PARSE_FAILED]), [])

    def test_missing_document_at_start(self):
        edge = h.Edge(h.document([h.site(1, ["one.test"], waf={"ip_blacklist": ["0.0.0.0/0"]})]))
        path = edge.path("conf", "pavix_config.json")
        os.remove(path)
        with edge:
            self.assertIsNone(json.loads(edge.probe("/match", host="one.test")))
            self.assertTrue(edge.request("one.test", client="1.2.3.4").from_origin)
            cannot_open = "pavix: 无法打开配置文件 " + path + ": "
            self.assertIn(cannot_open, edge.error_log())
            self.assertEqual(edge.log_problems(allowed=[re.escape(cannot_open)]), [])


if __name__ == "__main__":
    unittest.main()
