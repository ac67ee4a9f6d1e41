"""URI and User-Agent patterns searched by the linear-time engine inside a
real server: the costly requests that used to buy seconds of CPU or refuse
ordinary visitors, the same answers as PCRE gives, the patterns left to
PCRE, and a host without the engine."""

import http.client
import json
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BROWSERS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
]
OLD_IE = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"

# The patterns an operator plausibly writes that PCRE's backtracking made
# costly, or that its match limit turned against ordinary requests: each
# site carries the ones its requests attack.
ATTACK_SITES = {
    "union.test": {"uri_blacklist": [r"(?i)union.+select.+from", r"(?i)select.+from.+where"]},
    "chain.test": {"uri_blacklist": [r"a.*b.*c.*d"]},
    "eu.test": {"uri_blacklist": [r"(?i)union.*select"]},
    "sel.test": {"uri_blacklist": [r"select.*from|select.*where"]},
    "ua.test": {"ua_blacklist": [r"(?i)mozilla.*(msie|trident)"]},
}
ATTACK_URI = [p for w in ATTACK_SITES.values() for p in w.get("uri_blacklist", [])]
ATTACK_UA = ATTACK_SITES["ua.test"]["ua_blacklist"]

# Each spelling of the request that the URI patterns meet, with a pattern
# only that spelling shows.
SPELLINGS = [
    ("raw URI only", r"%2e%2e", "/a/%2e%2e/b", 403),
    ("routed path", r"^/admin$", "/%61dmin", 403),
    ("routed path, query after it", r"\.php$", "/x.php?a=1", 403),
    ("path with decoded query", r"union select", "/x?q=union+select", 403),
    ("line break in the decoded query", r"select.from", "/x?q=select%0afrom", 403),
    ("no spelling matches", r"^/admin$", "/admin/x", 200),
]

# Patterns the engine refuses: searched by PCRE, named in the log.
SLOW = [r"(a)\1", r"(?=x)y", r"a++b", r"\Gq", r"(?>ab)c", r"a\Rb", "z(?=z)\n\x1bX",
        # takes the engine seconds to compile
        r"/long.{0,5000}q"]

DIFF_PORT = 18094
DIFF_CONF = r"""
server {
    listen 127.0.0.1:%d;
    access_log off;
    # Every pattern alone, against every text: the engine's answer from the
    # file the agent compiled, and PCRE's as the scripts compile it.
    location = /diff {
        content_by_lua_block {
            local cjson = require("cjson")
            local hyperscan = require("pavix.hyperscan")
            local patterns = require("pavix.patterns")
            ngx.req.read_body()
            local t = cjson.decode(ngx.req.get_body_data())
            local out = { compared = 0, gave_up = 0, refused = {}, differ = {} }
            for _, p in ipairs(t.patterns) do
                local db, err = hyperscan.load(t.dir, { p })
                assert(db, err)
                local re = patterns.compile_list({ p }, "uri", {})[1]
                if not db.db then
                    out.refused[#out.refused + 1] = { p, db.refused[1] }
                elseif re then
                    for _, s in ipairs(t.subjects) do
                        local want = re:search(s)
                        if want == nil then
                            out.gave_up = out.gave_up + 1
                        else
                            local got = db:search(s)
                            out.compared = out.compared + 1
                            if got ~= want then
                                out.differ[#out.differ + 1] = { p, s, got, want }
                            end
                        end
                    end
                end
            end
            ngx.print(cjson.encode(out))
        }
    }
}
""" % DIFF_PORT

# Patterns of today's tests and of the kinds operators write, and the
# constructs where two engines could part: anchors, flags, alternations,
# classes, escapes, empty patterns, leading repeats.
DIFF_PATTERNS = [
    "select", "Admin", "(?i)ADMIN", "Select", "(?x) w x y z", "curl/[0-9]", "^$", "", "(?i)", "\\]",
    r"/\.env", r"(?i)select.+from", r"(?i)sqlmap|nikto", r"\.\./", r"(?i)union\s+select", r"\.php$",
    r"/etc/passwd", r"<script", r"eval\(", r"\$\{jndi:", r"cmd=", r"(?i)curl/", r"(a|aa)+$", r"(a|b)*c",
    r"(?:a|b)*c", r"select.*(from|where)", r"a.*b.*c.*d",
    "^/admin", "^admin", "admin$", r"admin\z", r"admin\Z", r"\badmin\b", r"\Badmin", "^$", "^", "$",
    r"(?m)^b", r"(?m)a$", r"(?s)a.b", r"(?-s)a.b", r"(?i)a(?-i)B", r"a(?i)b", r"(?i:a)b", r"(?im)^x",
    "foo|bar", "^(foo|bar)$", "(?:a|)b", "a|", "[a-c]x", "[^a-z]", "[[:digit:]]+z", r"\d{3}", r"\w+@\w+",
    r"\s", r"\S{4}", r"[\]\-]", r"\x41", r"\x{41}", r"\101", r"\t", r"\n", r"\.", r"\/", r"\Qa.b\E",
    r"a{2,3}", r"a{,3}", r"a{2}", r"x?", "a*", ".*", ".+", "^.*$", r"(?i).*(bot|spider)", r"^.*(curl|wget).*$",
    r".+admin", r".*?admin", r"(?-s)^.*x", r"(?i)^.*(msie|trident)", r"%0a", r"\h", r"[\d-z]",
    r"(?m)^$", r"(?m)^\z", r"(a(?i)b)c", r"(?i)[^a]", r"\v", r"\V", r"\bcaf",
    r"caf\b", r"\xe9\b", r"\b\xe9", r"(?i)\xc9", r"(?i)é", "é+", r"\w", r"[[:alpha:]]", r"\pL", r"\p{L}",
    r"a\x00b", r"a.b", r"\0", r"\cA", r"\e", r"\o{101}", r"(?#c)ab", r"(?s:.)x", r"(?-s:.)x", r"\Qa.b",
    r"a{1000}", r"\Aab", r"(?i)sS", r"[[:^alpha:]]x", r"\W", r"(?i)k",
]

DIFF_SUBJECTS = [
    "", "a", "b", "x", "admin", "/admin", "/Admin/x", "xadmin", "admin\n", "admin\nx", "ADMIN", "b\nadmin",
    "a\nb", "ab", "aB", "Ab", "AB", "aab", "aaaaaac", "abababc", "/.env", "/x.php", "/x.php?y", "/x.php\n",
    "union select 1 from t", "UNION\tSELECT", "select\nfrom", "select x where", "selected=12&x",
    "curl/7.88", "Mozilla/5.0 (compatible; MSIE 6.0)", "Mozilla/4.0 Trident/7.0", "Googlebot", "spider",
    "wget", "/etc/passwd", "<script>", "eval(x)", "${jndi:ldap}", "cmd=ls", "foo", "bar", "foobar", "xfoo",
    "123", "12z", "a@b", " ", "\t", "\x0b", "]", "-", "A", "a.b", "a\tb", "a\r\nb", "aaa", "%0a", "x\ny",
    "café", "\xff\xfe", "/a/b/c/d", "a" * 300 + "b",
    "a\n", "\n", "a\n\n", "a\nb", "aBC", "aBc", "\x85", "\xa0", "\xe9", "caf\xe9", "\xc9", "\xe9\xe9",
    "CAFÉ", "\xe9x", "a\x00b", "\x00", "\x01", "\x1b", "\x1bx", "A", "a" * 1000, "ſ", "K", "\xe2\x84\xaa",
]


def raw_request(host, target, ua):
    """The status of one request whose target is sent exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    try:
        conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host)
        conn.putheader("User-Agent", ua)
        conn.putheader("X-Test-Client", "1.0.1.1")
        conn.endheaders()
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


def attack_requests():
    """(label, site, target, User-Agent, expected status) of the issue's
    costly requests, and matching ones beside them."""
    union = "/" + "union" * 726 + "select" * 90 + "x" * 3630
    chain = "/" + "a" * 2700 + "b" * 2700 + "c" * 2600
    european = "/news?q=" + ("european+union+" + "s" * 20 + "+") * 100
    selected = "/list?selected=12&" + "x" * 4096
    return [
        ("union x726 select x90 path", "union.test", union, "x", 200),
        ("the same, raw and decoded", "union.test", "/%75" + union[2:] + "?q=" + "select" * 50, "x", 200),
        ("a.*b.*c.*d over 8 KB", "chain.test", chain, "x", 200),
        ("european union query", "eu.test", european, "x", 200),
        ("selected=12& and 4 KB", "sel.test", selected, "x", 200),
        ("union select from", "union.test", "/?id=1+UNION+SELECT+pw+FROM+users", "x", 403),
        ("select from where, split by %0a", "union.test", "/?q=select%0a*%0afrom%0ausers%0awhere", "x", 403),
        ("a..b..c..d", "chain.test", "/a/b/c/d", "x", 403),
        ("union then select", "eu.test", european + "+select", "x", 403),
        ("selected=12& then from", "sel.test", selected + "&from=1", "x", 403),
    ] + [("browser %d" % i, "ua.test", "/", ua, 200) for i, ua in enumerate(BROWSERS)] + [
        ("old MSIE", "ua.test", "/", OLD_IE, 403),
        ("8 KB browser-like User-Agent", "ua.test", "/", "Mozilla/5.0 " + "x" * 8000, 200),
    ]


def sites():
    out = [
        h.site(2, ["slow.test"], waf={"uri_blacklist": SLOW + ["evil"], "ua_blacklist": [r"(b)\1"]}),
        h.site(3, ["plain.test"]),
    ]
    out += [h.site(10 + i, [host], waf=waf) for i, (host, waf) in enumerate(ATTACK_SITES.items())]
    out += [h.site(20 + i, ["s%d.test" % i], waf={"uri_blacklist": [p]}) for i, (_, p, _, _) in enumerate(SPELLINGS)]
    # One list per pattern, so the agent compiles each alone; sites without
    # names get no server block, only their lists.
    for i, p in enumerate(DIFF_PATTERNS):
        out.append({"id": 100 + i, "domains": [], "origin": {"scheme": "http", "host": "127.0.0.1",
                    "port": h.ORIGIN_PORT}, "waf": {"uri_blacklist": [p]}})
    return out


class Hyperscan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = h.Edge(h.document(sites()), extra_conf=DIFF_CONF)
        cls.edge.start()

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        cls.edge.cleanup()

    def test_costly_requests_answer_quickly_and_ordinary_ones_pass(self):
        plain = raw_request("plain.test", "/" + "x" * 8000, "x" * 8000)
        self.assertEqual(plain, 200)
        for label, host, target, ua, want in attack_requests():
            with self.subTest(label):
                before = h.worker_cpu(self.edge)
                status = raw_request(host, target, ua)
                used = h.worker_cpu(self.edge) - before
                self.assertEqual(status, want)
                # PCRE took 0.3 to 3.3 s for these; the engine well under
                # a millisecond, so 50 ms leaves room for a busy machine.
                self.assertLess(used, 0.05, "%.3f s of worker CPU" % used)
        self.assertNotIn("放弃搜索", self.edge.error_log())

    def test_engine_answers_as_pcre_does(self):
        body = json.dumps({"dir": self.edge.path("conf", "hs") + "/", "patterns": DIFF_PATTERNS,
                           "subjects": DIFF_SUBJECTS}).encode("utf-8", "surrogateescape")
        status, _, out = self.edge._get(("127.0.0.1", DIFF_PORT), "/diff", method="POST", body=body)
        self.assertEqual(status, 200, out[:500])
        result = json.loads(out)
        self.assertFalse(result["differ"])
        # Hyperscan takes all of these.
        self.assertFalse(result["refused"])
        self.assertGreater(result["compared"], len(DIFF_PATTERNS) * len(DIFF_SUBJECTS) * 0.95, result["gave_up"])

    def test_three_spellings_reach_the_engine(self):
        for i, (label, _, target, want) in enumerate(SPELLINGS):
            with self.subTest(label):
                self.assertEqual(raw_request("s%d.test" % i, target, "x"), want)

    def test_refused_patterns_fall_back_to_pcre_and_are_named_once_per_load(self):
        for target, ua, want in [("/aa", "x", 403), ("/aab", "x", 403), ("/abc", "x", 403), ("/evil", "x", 403),
                                 ("/ok?x=y", "x", 200), ("/ok", "bb", 403), ("/ok", "b", 200),
                                 ("/long-" + "x" * 3000 + "q", "x", 403), ("/long-" + "x" * 6000 + "q", "x", 200)]:
            with self.subTest(target=target, ua=ua):
                self.assertEqual(raw_request("slow.test", target, ua), want)
        log = self.edge.error_log()
        # Once per load: the master's, and each worker's first.
        lines = [line for line in log.splitlines() if "不能用 Hyperscan 搜索" in line]
        loads = len(lines) // (len(SLOW) + 1)
        self.assertEqual(len(lines), (len(SLOW) + 1) * loads, "\n".join(lines))
        self.assertTrue(1 <= loads <= 1 + self.edge.workers(), loads)
        self.assertIn('站点 #2 的URI 黑名单规则 "(a)\\1" 不能用 Hyperscan 搜索（Back-references are unsupported.）'
                      '，改用 PCRE：长请求仍可能耗费大量 CPU，超出匹配上限时按命中拒绝', log)
        self.assertIn('站点 #2 的UA 黑名单规则 "(b)\\1" 不能用 Hyperscan 搜索', log)
        self.assertIn('"/long.{0,5000}q" 不能用 Hyperscan 搜索（Counted repeats unroll to 5000 characters, '
                      'more than the 1000 this engine compiles in good time.）', log)
        # The pattern with a line break and an escape sequence in it cannot
        # forge a line of its own.
        self.assertIn('"z(?=z)\\x0a\\x1bX" 不能用 Hyperscan 搜索', log)
        self.assertNotIn("没有可用的 Hyperscan 编译文件", log)
        self.assertNotIn("无法加载 Hyperscan", log)


class WithoutEngine(unittest.TestCase):
    def test_host_without_the_engine_searches_everything_with_pcre(self):
        doc = h.document([h.site(1, ["attack.test"], waf={"uri_blacklist": ATTACK_URI + [r"(a)\1"],
                                                          "ua_blacklist": ATTACK_UA})])
        edge = h.Edge(doc)
        try:
            edge.without_pattern_engine()
            edge.start()
            self.assertEqual(raw_request("attack.test", "/?q=union+select+a+from+b", "x"), 403)
            self.assertEqual(raw_request("attack.test", "/aa", "x"), 403)
            self.assertEqual(raw_request("attack.test", "/ok", OLD_IE), 403)
            # The old path's match limit still refuses every browser under
            # this pattern: what the engine mends.
            self.assertEqual(raw_request("attack.test", "/ok", BROWSERS[0]), 403)
            warning = "无法加载 Hyperscan（"
            log = edge.error_log()
            # Once per load: the master's, and each worker's first.
            self.assertTrue(1 <= log.count(warning) <= 1 + edge.workers(), log)
            self.assertIn("libpavix-no-such-engine.so.5", log)
            self.assertNotIn("不能用 Hyperscan 搜索", log)

            # Each worker's load of a new document says it once more.
            before = log.count(warning)
            doc["version"] = 2
            edge.write_document(doc)
            edge.wait_loaded(2)
            self.assertEqual(edge.error_log().count(warning), before + edge.workers())
        finally:
            edge.stop()
            edge.cleanup()

    def test_list_without_its_compiled_file_falls_back_alone(self):
        doc = h.document([h.site(1, ["one.test"], waf={"uri_blacklist": ["select.+from"]}),
                          h.site(2, ["two.test"], waf={"uri_blacklist": ["evil"]})])
        with h.Edge(doc) as edge:
            # A document the agent did not render: its new list has no file.
            doc["sites"][0]["waf"]["uri_blacklist"] = ["select.+from", "drop"]
            doc["version"] = 2
            edge.write_document(doc)
            edge.wait_loaded(2)
            self.assertEqual(edge.request("one.test", "/drop").status, 403)
            self.assertEqual(edge.request("two.test", "/evil").status, 403)
            log = edge.error_log()
            self.assertEqual(log.count("没有可用的 Hyperscan 编译文件"), edge.workers(), log)
            self.assertIn("站点 #1 的URI 黑名单规则没有可用的 Hyperscan 编译文件", log)


class ForeignFile(unittest.TestCase):
    def test_a_list_never_takes_another_lists_compiled_file(self):
        """A file under a list's name that holds another list (left by hand,
        or by a fault) is not searched for it: that list falls back to PCRE
        alone and still answers as its own patterns say."""
        first, second = "first-pattern", "second-pattern"
        doc = h.document([h.site(1, ["first.test"], waf={"uri_blacklist": [first]}),
                          h.site(2, ["second.test"], waf={"uri_blacklist": [second]})])
        edge = h.Edge(doc)
        hs = edge.path("conf", "hs")
        files = {}
        for name in os.listdir(hs):
            with open(os.path.join(hs, name), "rb") as f:
                files[first if first.encode() in f.read() else second] = os.path.join(hs, name)
        self.assertEqual(len(files), 2)
        shutil.copyfile(files[first], files[second])
        with edge:
            for host, target, want in [("first.test", first, 403), ("first.test", second, 200),
                                       ("second.test", second, 403), ("second.test", first, 200)]:
                with self.subTest(host=host, target=target):
                    self.assertEqual(edge.request(host, "/" + target).status, want)
            self.assertIn("站点 #2 的URI 黑名单规则没有可用的 Hyperscan 编译文件", edge.error_log())
            self.assertNotIn("站点 #1 的URI 黑名单规则没有可用", edge.error_log())


if __name__ == "__main__":
    unittest.main()
