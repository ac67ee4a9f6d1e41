"""The access chain inside a real server: ACME answers, address lists,
patterns, region blocking and hotlink protection."""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

UA = {"User-Agent": "tester"}
BROWSERS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 13; SM-S918B Build/TP1A.220624.014; wv) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Version/4.0 Chrome/119.0.6045.163 Mobile Safari/537.36 XWEB/1160043 MMWEBSDK/20231105 "
    "MMWEBID/2307 MicroMessenger/8.0.44.2502(0x28002C51) WeChat/arm64 Weixin NetType/WIFI Language/zh_CN ABI/arm64",
]
FORBIDDEN = (403, b"403 Forbidden")

# Every protection of this site refuses everything, so only the ACME answer
# can get through.
LOCKED = dict(
    waf={"ip_blacklist": ["0.0.0.0/0", "2001:db8::1"], "ua_blacklist": [""]},
    geo={"enabled": True, "mode": "allow", "countries": ["Nowhere"]},
    hotlink={"enabled": True, "allow_empty": False, "whitelist": ["nowhere.test"]},
)


def sites():
    return [
        h.site(1, ["acme.test"], **LOCKED),
        h.site(2, ["open.test"]),
        h.site(3, ["ip.test"], waf={
            "ip_whitelist": ["192.0.2.7", "10.9.9.9"],
            "ip_blacklist": [
                "10.0.0.0/8", "192.168.1.0/24", "1.2.3.4/32", "172.16.0.0/33",
                "100.1.2.3/8", "192.000.002.010/32",
                "300.0.0.0/8", "1.2.3.256/24", "abc/8", "10.0.0.0/", "/8",
                "2001:db8::1", "fe80::/10",
            ],
            "uri_blacklist": ["select"], "ua_blacklist": ["^$"],
        }, geo={"enabled": True, "mode": "allow", "countries": ["Nowhere"]},
            hotlink={"enabled": True, "allow_empty": False, "whitelist": []}),
        h.site(4, ["all.test"], waf={"ip_blacklist": ["0.0.0.0/0"]}),
        h.site(5, ["pat.test"], waf={
            "uri_blacklist": ["select", "(unclosed", "Admin"],
            "ua_blacklist": ["curl/[0-9]", "^$"],
        }),
        h.site(6, ["geo-deny.test"], geo={"enabled": True, "mode": "deny", "countries": ["中国"]}),
        h.site(7, ["geo-allow.test"], geo={"enabled": True, "mode": "allow", "countries": ["中国"]}),
        h.site(8, ["geo-prov.test"], geo={"enabled": True, "mode": "deny", "provinces": ["福建省"]}),
        h.site(9, ["geo-allow-prov.test"], geo={
            "enabled": True, "mode": "allow", "countries": ["Nowhere"], "provinces": ["福建省"]}),
        h.site(10, ["geo-reserved.test"], geo={"enabled": True, "mode": "allow", "countries": ["Reserved"]}),
        h.site(11, ["hl.test"], hotlink={"enabled": True, "allow_empty": True, "whitelist": ["example.com"]}),
        h.site(12, ["hl-strict.test"], hotlink={
            "enabled": True, "allow_empty": False, "action": "redirect",
            "redirect_url": "https://img.test/no-hotlink.png?a=1&b=2", "whitelist": ["example.com"]}),
        h.site(13, ["hl-nourl.test"], hotlink={
            "enabled": True, "allow_empty": False, "action": "redirect", "whitelist": ["example.com"]}),
        h.site(14, ["hl-off.test"], hotlink={"enabled": False, "allow_empty": False}),
        h.site(15, ["rand.test"], waf={"ip_blacklist": RANDOM_LIST}),
        # Pattern lists whose meaning would change if they were searched as
        # one alternation.
        h.site(16, ["backref.test"], waf={"uri_blacklist": [r"(a)\1", r"(b)\1"]}),
        h.site(17, ["commit.test"], waf={"uri_blacklist": [r"a(*COMMIT)b", r"ac"]}),
        h.site(18, ["flags.test"], waf={"uri_blacklist": [r"(?i)ADMIN", r"Select", r"(?x) w x y z"]}),
        # A visitor can drive one pattern into the engine's backtracking
        # limit; the others must still be asked.
        h.site(19, ["limit.test"], waf={"uri_blacklist": [r"(a|aa)+$", r"select"]}),
        # Long subjects exhaust the JIT's stack for these; the search must
        # still find them.
        h.site(21, ["long.test"], waf={"uri_blacklist": [r"(a|b)*c", r"select"],
                                       "ua_blacklist": [r"(x|y)*z"]}),
        # Patterns that visitors try to step around by spelling the request
        # another way.
        h.site(22, ["norm.test"], waf={"uri_blacklist": [
            r"/\.env", r"^/admin", r"\.php$", r"(?i)select.+from", r"^/peek(?!\?)", r"^/\?s="]}),
        # A search that gives up refuses the request. Only patterns that the
        # linear-time engine refuses still take the path that can give up:
        # the empty lookahead, which changes nothing else, keeps these there.
        h.site(23, ["giveup.test"], waf={"uri_blacklist": [r"(a|aa)+b(?=)|evil"],
                                         "ua_blacklist": [r"(?:x|y)*z(?=)"]}),
        h.site(24, ["jitstack.test"], waf={"uri_blacklist": [r"(a|aa)+b(?=)"]}),
        # Patterns as operators write them, which ordinary visitors must pass.
        h.site(25, ["usual.test"], waf={
            "uri_blacklist": [r"(?i)(union|select|insert|drop)", r"\.(php|asp|jsp)$", r"/wp-admin",
                              r".+(\.git|\.svn)/"],
            "ua_blacklist": [r"(?i).*(bot|spider|crawl)", r"(?i)^.*(?:wget|curl).*$"]}),
        h.site(20, ["hl-ctl.test"], hotlink={
            "enabled": True, "allow_empty": False, "action": "redirect",
            "redirect_url": "https://img.test/x\r\nX-Injected: 1", "whitelist": []}),
    ]


def random_list_and_clients(seed=7, entries=300, clients=1500):
    """Range entries of every prefix length (some with a group above 255 or
    leading zeros), exact entries, and clients near and far from them."""
    rng = random.Random(seed)
    bases = [rng.getrandbits(32) for _ in range(entries)]
    out = []
    for b in bases:
        octets = list(b.to_bytes(4, "big"))
        if rng.random() < 0.05:
            octets[rng.randrange(4)] += 256
        text = ".".join(("0" + str(o)) if rng.random() < 0.05 else str(o) for o in octets)
        kind = rng.random()
        if kind < 0.15:
            out.append(text)
        else:
            n = rng.randint(4, 11) if rng.random() < 0.02 else rng.randint(12, 34)
            out.append("%s/%d" % (text, n))
    near = [b ^ rng.getrandbits(rng.randint(0, 22)) for b in bases]
    pool = near + [rng.getrandbits(32) for _ in range(clients)]
    ips = [".".join(str(o) for o in rng.choice(pool).to_bytes(4, "big")) for _ in range(clients)]
    return out, ips


def ip4(text):
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)\.(\d+)", text)
    if not m or any(int(g) > 255 for g in m.groups()):
        return None
    a, b, c, d = (int(g) for g in m.groups())
    return a << 24 | b << 16 | c << 8 | d


def listed(entries, ip):
    """The list scanned entry by entry."""
    for entry in entries:
        if entry == ip:
            return True
        m = re.fullmatch(r"(.*)/(\d+)", entry, re.S)
        if not m:
            continue
        base, n, addr = ip4(m.group(1)), int(m.group(2)), ip4(ip)
        if n > 32 or base is None or addr is None:
            continue
        if n == 0 or base >> (32 - n) == addr >> (32 - n):
            return True
    return False


RANDOM_LIST, RANDOM_CLIENTS = random_list_and_clients()

SEARCH_PROBE_PORT = 18093

# Test only: one URI pattern of a site searched in string.rep(unit, n) .. tail,
# with what search and match say and whether it ever needed the interpreter.
SEARCH_PROBE = """
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /search {
        content_by_lua_block {
            local a = ngx.req.get_uri_args()
            local p = require("pavix.router").match_site(a.host)._uri_re[1]
            local subject = string.rep(a.unit, tonumber(a.n)) .. a.tail
            local found, code = p:search(subject)
            ngx.print(require("cjson").encode({
                found = found == nil and "gave up" or found, code = code, interpreter = p.slow ~= nil,
                match = p:match(subject) or false }))
        }
    }
}
""" % SEARCH_PROBE_PORT

CHALLENGE = {"domain": "Acme.Test", "token": "TokEN1", "key_auth": "TokEN1.thumbprint"}


class AccessChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = h.Edge(h.document(sites(), challenge=CHALLENGE), geo_db=h.SHIPPED_DB,
                          extra_conf=SEARCH_PROBE)
        cls.edge.start()

    @classmethod
    def tearDownClass(cls):
        cls.edge.cleanup(check_log=True)

    def check(self, cases):
        """cases: (host, path, client, headers, expected) with expected
        "origin", None (connection closed), a (status, body) pair or an int.

        The table is asked three times, the second time backwards: the
        workers keep answers by site and request text, and an answer kept
        for one case must never be given for another (another site, another
        spelling of the path) or differ from the one worked out."""
        cases = list(cases)
        for turn, table in enumerate((cases, cases[::-1], cases)):
            self._check(turn, table)

    def _check(self, turn, cases):
        for host, path, client, headers, expected in cases:
            with self.subTest(turn=turn, host=host, path=path, client=client, headers=headers):
                r = self.edge.request(host, path, client=client, headers=headers)
                if expected == "origin":
                    self.assertTrue(r.from_origin, r)
                elif isinstance(expected, tuple):
                    self.assertEqual((r.status, r.body), expected)
                    if expected[0] == 403:
                        self.assertEqual(r.headers.get("content-type"), "text/html; charset=utf-8")
                        self.assertEqual(r.headers.get("cache-control"), "no-store")
                else:
                    self.assertEqual(r.status, expected, r)

    def test_acme_answer(self):
        acme = "/.well-known/acme-challenge/"
        answer = (200, b"TokEN1.thumbprint\n")
        self.check([
            # Ahead of the blacklist, region and hotlink rules, for v4 and v6.
            ("acme.test", acme + "TokEN1", "1.2.3.4", {}, answer),
            ("acme.test", acme + "TokEN1", "2001:db8::1", {}, answer),
            ("ACME.TEST", acme + "TokEN1", "1.2.3.4", {}, answer),
            ("acme.test", acme + "TokEN1?x=1", "1.2.3.4", {}, answer),
            # Otherwise it is a request like any other.
            ("acme.test", acme + "token1", "1.2.3.4", UA, FORBIDDEN),
            ("acme.test", acme + "TokEN1x", "1.2.3.4", UA, FORBIDDEN),
            ("acme.test", acme + "TokEN1/x", "1.2.3.4", UA, FORBIDDEN),
            ("acme.test", acme, "1.2.3.4", UA, FORBIDDEN),
            ("acme.test", acme + "?TokEN1", "1.2.3.4", UA, FORBIDDEN),
            ("acme.test", "/x" + acme + "TokEN1", "1.2.3.4", UA, FORBIDDEN),
            ("open.test", acme + "TokEN1", "1.2.3.4", UA, "origin"),
        ])
        r = self.edge.request("acme.test", acme + "TokEN1", client="1.2.3.4")
        self.assertEqual(r.headers.get("content-type"), "text/plain")

    def test_address_lists(self):
        self.check([
            # Whitelisted: passes although blacklisted and every later rule
            # would refuse (pattern in the URI, no User-Agent, region, hotlink).
            ("ip.test", "/?select", "10.9.9.9", {}, "origin"),
            ("ip.test", "/?select", "192.0.2.7", {}, "origin"),
            # Not whitelisted: the later rules refuse.
            ("ip.test", "/", "192.0.2.8", UA, FORBIDDEN),
            # Ranges.
            ("ip.test", "/", "10.255.255.255", UA, FORBIDDEN),
            ("ip.test", "/", "10.0.0.0", UA, FORBIDDEN),
            ("ip.test", "/", "192.168.1.77", UA, FORBIDDEN),
            ("ip.test", "/", "1.2.3.4", UA, FORBIDDEN),
            ("ip.test", "/", "100.200.0.1", UA, FORBIDDEN),    # bits below /8 ignored
            ("ip.test", "/", "192.0.2.10", UA, FORBIDDEN),     # leading zeros in the base
            ("ip.test", "/", "2001:db8::1", UA, FORBIDDEN),    # exact v6 entry
        ])
        # Not covered: these reach the region rule, which refuses everything
        # on this site, so take them to a twin of it without later rules.
        doc_sites = sites()
        twin = doc_sites[2]
        twin.pop("geo")
        twin.pop("hotlink")
        twin["waf"]["uri_blacklist"] = []
        twin["waf"]["ua_blacklist"] = []
        # And the ACME answer does not need a site for the host.
        doc_sites[0]["domains"] = ["renamed.test"]
        self.edge.write_document(h.document(doc_sites, version=2, challenge=CHALLENGE))
        self.edge.wait_loaded(2)
        try:
            self.check([
                ("acme.test", "/.well-known/acme-challenge/TokEN1", "1.2.3.4", {},
                 (200, b"TokEN1.thumbprint\n")),
                ("ip.test", "/", "11.0.0.0", {}, "origin"),
                ("ip.test", "/", "9.255.255.255", {}, "origin"),
                ("ip.test", "/", "192.168.2.1", {}, "origin"),
                ("ip.test", "/", "1.2.3.5", {}, "origin"),
                ("ip.test", "/", "172.16.0.0", {}, "origin"),      # /33 covers nothing
                ("ip.test", "/", "44.0.0.1", {}, "origin"),        # 300.0.0.0/8 covers nothing
                ("ip.test", "/", "1.2.4.1", {}, "origin"),         # 1.2.3.256/24 covers nothing
                ("ip.test", "/", "1.2.3.1", {}, "origin"),
                ("ip.test", "/", "2001:db8::2", {}, "origin"),
                ("ip.test", "/", "fe80::1", {}, "origin"),         # no range covers v6
                ("all.test", "/", "0.0.0.0", {}, FORBIDDEN),
                ("all.test", "/", "255.255.255.255", {}, FORBIDDEN),
                ("all.test", "/", "123.45.67.89", {}, FORBIDDEN),
                ("all.test", "/", "::1", {}, "origin"),
            ])
        finally:
            self.edge.write_document(h.document(sites(), version=3, challenge=CHALLENGE))
            self.edge.wait_loaded(3)

    def test_kept_answers_follow_the_document(self):
        """A load that changes a site's lists or rule gives the same request
        texts the new answers at once, in every worker."""
        curl, evil = {"User-Agent": "curl/8.1"}, {"User-Agent": "tester", "Referer": "http://evil.test/"}
        before = [
            ("pat.test", "/selection", "1.2.3.4", UA, FORBIDDEN),
            ("pat.test", "/wget", "1.2.3.4", UA, "origin"),
            ("pat.test", "/", "1.2.3.4", curl, FORBIDDEN),
            ("hl.test", "/img.png", "1.2.3.4", evil, FORBIDDEN),
            ("rand.test", "/", "11.1.1.1", UA, "origin"),
        ]
        after = [
            ("pat.test", "/selection", "1.2.3.4", UA, "origin"),
            ("pat.test", "/wget", "1.2.3.4", UA, FORBIDDEN),
            ("pat.test", "/", "1.2.3.4", curl, "origin"),
            ("hl.test", "/img.png", "1.2.3.4", evil, "origin"),
            ("rand.test", "/", "11.1.1.1", UA, FORBIDDEN),
        ]
        changed = sites()
        by_id = {s["id"]: s for s in changed}
        by_id[5]["waf"] = {"uri_blacklist": ["wget"], "ua_blacklist": ["^$"]}
        by_id[11]["hotlink"]["whitelist"] = ["example.com", "evil.test"]
        by_id[15]["waf"]["ip_blacklist"] = RANDOM_LIST + ["11.0.0.0/8"]
        self.check(before)
        self.edge.write_document(h.document(changed, version=4, challenge=CHALLENGE))
        self.edge.wait_loaded(4)
        try:
            self.check(after)
        finally:
            self.edge.write_document(h.document(sites(), version=5, challenge=CHALLENGE))
            self.edge.wait_loaded(5)
        self.check(before)

    def test_address_list_as_scanned(self):
        refused = 0
        for ip in RANDOM_CLIENTS:
            want = 403 if listed(RANDOM_LIST, ip) else 200
            refused += want == 403
            with self.subTest(ip=ip):
                self.assertEqual(self.edge.request("rand.test", client=ip).status, want)
        # Both answers are well represented.
        self.assertTrue(len(RANDOM_CLIENTS) // 10 < refused < len(RANDOM_CLIENTS) * 9 // 10, refused)

    def test_patterns(self):
        self.check([
            ("pat.test", "/a?q=select", "1.2.3.4", UA, FORBIDDEN),   # in the query
            ("pat.test", "/selection", "1.2.3.4", UA, FORBIDDEN),    # unanchored
            ("pat.test", "/a?q=SELECT", "1.2.3.4", UA, "origin"),    # case counts
            ("pat.test", "/Admin", "1.2.3.4", UA, FORBIDDEN),
            ("pat.test", "/admin", "1.2.3.4", UA, "origin"),
            ("pat.test", "/(unclosed", "1.2.3.4", UA, "origin"),     # broken pattern left out
            ("pat.test", "/", "1.2.3.4", {"User-Agent": "curl/8.1"}, FORBIDDEN),
            ("pat.test", "/", "1.2.3.4", {"User-Agent": "Curl/8.1"}, "origin"),
            ("pat.test", "/", "1.2.3.4", {}, FORBIDDEN),             # no User-Agent: "^$"
            ("pat.test", "/", "1.2.3.4", {"User-Agent": ""}, FORBIDDEN),
            ("backref.test", "/bb", "1.2.3.4", UA, FORBIDDEN),
            ("backref.test", "/ab", "1.2.3.4", UA, "origin"),
            ("commit.test", "/ac", "1.2.3.4", UA, FORBIDDEN),
            ("commit.test", "/ad", "1.2.3.4", UA, "origin"),
            ("flags.test", "/aDmIn", "1.2.3.4", UA, FORBIDDEN),
            ("flags.test", "/select", "1.2.3.4", UA, "origin"),   # (?i) stays in its pattern
            ("flags.test", "/Select", "1.2.3.4", UA, FORBIDDEN),
            ("flags.test", "/wxyz", "1.2.3.4", UA, FORBIDDEN),
            ("flags.test", "/w%20x%20y%20z", "1.2.3.4", UA, "origin"),
            ("limit.test", "/" + "a" * 40 + "b/select", "1.2.3.4", UA, FORBIDDEN),
            ("limit.test", "/a/select", "1.2.3.4", UA, FORBIDDEN),
            ("limit.test", "/a/other", "1.2.3.4", UA, "origin"),
            ("long.test", "/" + "ab" * 3000 + "c", "1.2.3.4", UA, FORBIDDEN),
            ("long.test", "/abab/x", "1.2.3.4", UA, "origin"),
            ("long.test", "/", "1.2.3.4", {"User-Agent": "xy" * 3000 + "z"}, FORBIDDEN),
            ("long.test", "/", "1.2.3.4", {"User-Agent": "xyxy"}, "origin"),
        ])

    def test_patterns_meet_every_spelling_of_the_path(self):
        self.check([("norm.test", path, "1.2.3.4", UA, want) for path, want in [
            ("/.env", FORBIDDEN), ("/admin", FORBIDDEN), ("/x.php", FORBIDDEN),
            ("/?q=select+a+from", FORBIDDEN),
            # other spellings of the same request, as nginx routes it
            ("/%2eenv", FORBIDDEN), ("/.%65nv", FORBIDDEN), ("/%2E%65NV", "origin"),
            ("//admin", FORBIDDEN), ("/./admin", FORBIDDEN), ("/x/../admin", FORBIDDEN),
            ("/%61dmin", FORBIDDEN), ("/%2fadmin", FORBIDDEN), ("/%2Fadmin/x?y", FORBIDDEN),
            ("/x.ph%70", FORBIDDEN), ("/x.php?a=1", FORBIDDEN), ("/x.php#frag", FORBIDDEN),
            ("/peek?x=1", FORBIDDEN),   # what follows the path can hide a match in it
            ("/sel%65ct?from", FORBIDDEN),   # a match across the decoded path and the query
            ("/?id=1+union+sel%65ct+a+fr%6fm+b", FORBIDDEN),
            ("/?id=1%20union%20SELECT%20a%20FROM", FORBIDDEN),
            ("/?id=1+union+sel%65ct%0a1%0afr%6fm+b", FORBIDDEN),   # a line break between
            # a request line without a path is routed, and proxied, as "/"
            ("/?s=spam", FORBIDDEN), ("http://norm.test?s=spam", FORBIDDEN),
            ("http://norm.test:80?s=spam", FORBIDDEN), ("http://norm.test/admin", FORBIDDEN),
            # one decoding only, as the origin reads it; other paths pass
            ("/%252eenv", "origin"), ("/%2561dmin", "origin"), ("/x.php5", "origin"),
            ("/x.php5?a=1", "origin"), ("/x.php5?u=//a/./b#", "origin"),
            ("/public/admin", "origin"), ("/x.php/y", "origin"), ("/?q=%2Bselect", "origin"),
            ("/a%2Bb?c+d", "origin"), ("/%E4%B8%AD%E6%96%87?q=%E4%B8%AD", "origin"),
            ("http://norm.test?q=s", "origin"), ("/?q=1&s=x", "origin"),
        ]])

    def test_usual_patterns_pass_ordinary_visitors(self):
        long_query = "/list?" + "&".join("f%d=%s" % (i, "v" * 40) for i in range(40))
        self.check([("usual.test", path, "1.2.3.4", {"User-Agent": ua}, want) for path, ua, want in [
            ("/", BROWSERS[0], "origin"),
            ("/", BROWSERS[1], "origin"),
            ("/", BROWSERS[2], "origin"),
            ("/" + "a/" * 300 + "index.html", BROWSERS[0], "origin"),
            (long_query, BROWSERS[0], "origin"),
            ("/", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", FORBIDDEN),
            ("/", BROWSERS[0] + " " + "x" * 4000 + " Spider", FORBIDDEN),
            ("/", "curl/8.5.0", FORBIDDEN),
            ("/", "Wget/1.21.3", FORBIDDEN),
            ("/x.php", BROWSERS[0], FORBIDDEN),
            ("/wp-admin/", BROWSERS[0], FORBIDDEN),
            ("/" + "a/" * 300 + ".git/config", BROWSERS[0], FORBIDDEN),
            (long_query + "&q=SELECT", BROWSERS[0], FORBIDDEN),
        ]])

    def test_a_search_that_gives_up_refuses(self):
        pad = "/" + "a" * 40
        self.check([
            ("giveup.test", pad + "/evil", "1.2.3.4", UA, FORBIDDEN),   # padding hides the match
            ("giveup.test", pad, "1.2.3.4", UA, FORBIDDEN),
            ("giveup.test", "/evil", "1.2.3.4", UA, FORBIDDEN),
            ("giveup.test", "/aab", "1.2.3.4", UA, FORBIDDEN),
            ("giveup.test", "/a/hello", "1.2.3.4", UA, "origin"),
            ("giveup.test", "/", "1.2.3.4", {"User-Agent": "xy" * 4000}, FORBIDDEN),
            ("giveup.test", "/", "1.2.3.4", {"User-Agent": "xyxyz"}, FORBIDDEN),
            ("giveup.test", "/", "1.2.3.4", {"User-Agent": "xyxy"}, "origin"),
        ])
        for _ in range(10):
            self.edge.request("giveup.test", pad, client="1.2.3.4", headers={"User-Agent": "xy" * 4000})
        # At most once per pattern, load and worker.
        log = self.edge.error_log()
        for kind, pattern in (("URI", "(a|aa)+b(?=)|evil"), ("UA", "(?:x|y)*z(?=)")):
            line = (r'\[warn\] .*pavix: 站点 #23 的%s 黑名单规则 "%s" 超出正则引擎的限制而放弃搜索'
                    '（错误码 -8），按命中拒绝请求；本次加载内不再提示' % (kind, re.escape(pattern)))
            count = len(re.findall(line, log))
            self.assertTrue(1 <= count <= self.edge.workers(), (kind, count))

    def test_only_an_exhausted_jit_stack_is_asked_again(self):
        def search(host, unit, count, tail):
            query = urllib.parse.urlencode({"host": host, "unit": unit, "n": count, "tail": tail})
            status, _, body = self.edge._get(("127.0.0.1", SEARCH_PROBE_PORT), "/search?" + query)
            self.assertEqual(status, 200, body)
            return json.loads(body)
        # The match limit: given up at once, and the interpreter is never asked.
        self.assertEqual(search("giveup.test", "a", 40, "/evil"),
                         {"found": "gave up", "code": -8, "interpreter": False, "match": True})
        # A subject too long for the JIT's stack: the interpreter answers.
        self.assertEqual(search("jitstack.test", "a", 400000, "b"),
                         {"found": "gave up", "code": -8, "interpreter": True, "match": True})
        found = search("jitstack.test", "a", 3, "b")
        self.assertEqual((found["found"], found["match"]), (True, True))
        found = search("jitstack.test", "a", 3, "c")
        self.assertEqual((found["found"], found["match"]), (False, False))

    def test_region_blocking(self):
        china, reserved, v6 = "1.0.1.1", "127.0.0.1", "2001:db8::5"
        self.check([
            ("geo-deny.test", "/", china, UA, FORBIDDEN),
            ("geo-deny.test", "/", reserved, UA, "origin"),
            ("geo-deny.test", "/", v6, UA, "origin"),
            ("geo-allow.test", "/", china, UA, "origin"),
            ("geo-allow.test", "/", reserved, UA, FORBIDDEN),
            ("geo-allow.test", "/", v6, UA, "origin"),           # no region passes
            ("geo-prov.test", "/", china, UA, FORBIDDEN),
            ("geo-prov.test", "/", reserved, UA, "origin"),
            ("geo-allow-prov.test", "/", china, UA, "origin"),   # province alone is enough
            ("geo-allow-prov.test", "/", reserved, UA, FORBIDDEN),
            ("geo-reserved.test", "/", reserved, UA, "origin"),
            ("geo-reserved.test", "/", china, UA, FORBIDDEN),
        ])

    def test_hotlink(self):
        redirect = "https://img.test/no-hotlink.png?a=1&b=2"

        def ref(value):
            return {"Referer": value} if value is not None else {}

        cases = [
            ("hl.test", None, "origin"),
            ("hl.test", "", "origin"),
            ("hl.test", "ftp://evil.test/x", "origin"),          # not http: counts as empty
            ("hl.test", "http://", "origin"),
            ("hl.test", "http://example.com/a", "origin"),
            ("hl.test", "https://img.example.com/", "origin"),
            ("hl.test", "http://a.b.example.com:8080/x", "origin"),
            ("hl.test", "HTTP://IMG.EXAMPLE.COM/x", "origin"),
            ("hl.test", "hTTpS://Img.Example.COM:443/x", "origin"),
            ("hl.test", "http://example.com:81", "origin"),
            ("hl.test", "http://:8080/x", "origin"),              # no host: counts as empty
            ("hl.test", "http://evil.test/a:b@example.com", FORBIDDEN),
            ("hl.test", "http://badexample.com/", FORBIDDEN),
            ("hl.test", "http://example.com.other.example/", FORBIDDEN),
            ("hl.test", "http://evil.test/?u=http://example.com", FORBIDDEN),
            ("hl.test", "http://hl.test/page", FORBIDDEN),       # own domain not listed
            ("hl-strict.test", None, 302),
            ("hl-strict.test", "ftp://evil.test/", 302),
            ("hl-strict.test", "http://evil.test/", 302),
            ("hl-strict.test", "https://www.example.com/", "origin"),
            ("hl-strict.test", "https:/www.example.com/", 302),     # no "//": no host
            ("hl-strict.test", "httpss://www.example.com/", 302),
            ("hl-nourl.test", None, FORBIDDEN),
            ("hl-nourl.test", "http://evil.test/", FORBIDDEN),
            ("hl-off.test", None, "origin"),
            ("hl-ctl.test", None, FORBIDDEN),    # no header can carry the target
        ]
        self.check([(host, "/img.png", "1.2.3.4", ref(r), want) for host, r, want in cases])
        r = self.edge.request("hl-strict.test", "/img.png", client="1.2.3.4")
        self.assertEqual(r.headers.get("location"), redirect)


class RegionDatabaseLater(unittest.TestCase):
    """Without a database every request passes; placing the file makes the
    check work from the next request on, in every worker."""

    def test_database_placed_later(self):
        doc = h.document([h.site(1, ["geo.test"], geo={
            "enabled": True, "mode": "deny", "countries": ["中国"]})])
        with h.Edge(doc, geo_db=None) as edge:
            for _ in range(6):
                self.assertTrue(edge.request("geo.test", client="1.0.1.1").from_origin)
            shutil.copyfile(h.SHIPPED_DB, edge.path("conf", "geo", "ip2region.xdb"))
            for _ in range(6):
                self.assertEqual(edge.request("geo.test", client="1.0.1.1").status, 403)
            self.assertEqual(edge.log_problems(), [])

    def test_unreadable_database_is_read_again_only_once_changed(self):
        """A file at the database's place that is no database (damaged, or of
        another format) is not read whole again for every request."""
        doc = h.document([h.site(1, ["geo.test"], geo={
            "enabled": True, "mode": "deny", "countries": ["中国"]})])
        size = 4 << 20
        with h.Edge(doc, geo_db=None) as edge:
            target = edge.path("conf", "geo", "ip2region.xdb")
            with open(target, "wb") as f:
                f.write(b"\x09\x00" + bytes(size - 2))   # a format version no reader knows
            time.sleep(0.2)   # its stamp settled
            before = read_bytes(edge)
            for _ in range(30):
                self.assertTrue(edge.request("geo.test", client="1.0.1.1").from_origin)
            self.assertLess(read_bytes(edge) - before, (edge.workers() + 1) * size)
            shutil.copyfile(h.SHIPPED_DB, target)
            for _ in range(6):
                self.assertEqual(edge.request("geo.test", client="1.0.1.1").status, 403)
            self.assertEqual(edge.log_problems(), [])


def read_bytes(edge):
    """Bytes the server's workers read so far, from files and sockets alike."""
    total = 0
    for pid in subprocess.run(["pgrep", "-P", str(edge.pid)], capture_output=True, text=True).stdout.split():
        try:
            with open("/proc/%s/io" % pid) as f:
                total += int(re.search(r"^rchar: (\d+)", f.read(), re.M)[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


if __name__ == "__main__":
    unittest.main()
