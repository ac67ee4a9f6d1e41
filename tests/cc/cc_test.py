"""Request-rate protection and visitor challenges, inside a real server.

Every site of the document has its own host name and every test its own
client addresses, so the shared counters of one test never reach another.
Windows are an hour long and each test starts well inside one (`align`),
except where the passing of a window is the point.
"""
import collections
import hashlib
import hmac
import html.parser
import http.client
import json
import os
import re
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "edge"))
import harness as h  # noqa: E402
import pass_cookie as pc  # noqa: E402

LONG = 3600  # windows that no test outlives once aligned

FORBIDDEN = (403, "403 Forbidden")
UNAVAILABLE = (503, "503 Service Temporarily Unavailable")
ORIGIN = "origin"
WRONG_ANSWER = "验证码错误，请重试"
ALPHABET = "ACDEFGHJKLMNPQRSTUVWXY3456789"
CC_PROBE_PORT = 18092
CC_EVICTING = "pavix: 共享内存 pavix_cc 已满，正在淘汰未到期的访问计数"
CAPTCHA_EVICTING = "pavix: 共享内存 pavix_captcha 已满，正在淘汰未到期的验证码"
ANSWERS = len(ALPHABET) ** 4
BLACKLIST_FULL = "pavix: 共享内存 pavix_cfg 已满，新的黑名单条目无法保存，直到旧条目到期"

# Test only: reads and writes a shared dictionary (pavix_cc unless `dict`
# names another) with values and expiries.
CC_PROBE = """
server {
    listen 127.0.0.1:%d;
    access_log off;
    location = /cc_keys {
        content_by_lua_block {
            local dict = ngx.shared[ngx.var.arg_dict or "pavix_cc"]
            local out = {}
            for _, k in ipairs(dict:get_keys(0)) do
                local v = dict:get(k)
                -- JSON numbers keep 14 digits; a captcha's number has 16
                if type(v) == "number" and v > 1e14 then v = string.format("%%.0f", v) end
                out[k] = { v, dict:ttl(k) }
            end
            ngx.print(require("cjson").encode(out))
        }
    }
    location = /cc_put {
        content_by_lua_block {
            local a = ngx.req.get_uri_args()
            ngx.shared[a.dict or "pavix_cc"]:set(a.key, tonumber(a.value) or a.value, tonumber(a.ttl) or 0)
        }
    }
}
""" % CC_PROBE_PORT


def cc_site(site_id, **cc):
    cc.setdefault("enabled", True)
    return h.site(site_id, [f"s{site_id}.test"], cc=cc)


def sites(as_written):
    """The sites; `as_written` gives the variants that only a hand-written
    document can hold (numbers as text, a missing action, a text for true)."""
    def pick(plain, written):
        return written if as_written else plain
    return [
        # one site per over-limit action, limit 3 per long window
        cc_site(1, limit=3, window=LONG, action="403"),
        cc_site(2, limit=3, window=LONG, action="503"),
        cc_site(3, limit=3, window=LONG, action="js"),
        cc_site(4, limit=3, window=LONG, **pick({"action": "js"}, {})),
        cc_site(5, limit=3, window=LONG, action=""),
        cc_site(6, limit=3, window=LONG, action="Captcha"),
        cc_site(7, limit=3, window=LONG, action="captcha"),
        cc_site(8, limit=pick(3, "3"), window=pick(LONG, str(LONG)), action="403"),
        cc_site(10, limit=2, window=2, action="403"),
        cc_site(20, limit=1, window=LONG, action="js", black_times=2),
        cc_site(21, limit=1, window=LONG, action="403", black_times=0),
        cc_site(30, limit=1, window=LONG, action="403", url_prefix="/api",
                global_limit=1000, global_window=LONG),
        cc_site(40, limit=0, window=LONG, action="403", global_limit=3, global_window=LONG),
        cc_site(41, limit=3, window=LONG, action="403", global_limit=3, global_window=LONG),
        cc_site(50, limit=1, window=LONG, action="captcha"),
        cc_site(60, enabled=False, limit=1, window=LONG, action="403"),
        h.site(61, ["s61.test"]),
        cc_site(62, enabled=pick(False, "true"), limit=1, window=LONG, action="403"),
    ]


JS_PAGE = re.compile(
    re.escape('<!DOCTYPE html><html><head><meta charset="utf-8"><meta name="robots" content="noindex">'
              '<title>安全检查</title></head><body>'
              '<p style="font-family:sans-serif">正在进行的浏览器安全检查…</p><script>')
    + r'\n?\(function \(challenge, bits\) \{.*\}\)\("(?P<challenge>\d+\.[0-9a-f]{32}\.)",(?P<bits>\d+)\)'
    + re.escape('</script><noscript>请启用 JavaScript 后刷新页面。</noscript></body></html>') + r"\Z", re.S)


CAPTCHA_PAGE = re.compile(
    re.escape('<!DOCTYPE html><html><head><meta charset="utf-8"><meta name="robots" content="noindex">'
              '<title>访问验证</title></head>'
              '<body style="font-family:sans-serif;text-align:center;padding-top:40px;background:#f5f7fa">'
              '<h3>访问验证</h3><p style="color:')
    + r'(?P<colour>#[0-9a-f]+)">(?P<notice>[^<]*)</p>'
    + re.escape('<div style="display:inline-block;border:1px solid #ddd;padding:8px;background:#fff;'
                'border-radius:4px">')
    + r'(?P<svg><svg .*?</svg>)'
    + re.escape('</div><form method="get" style="margin-top:14px"><input type="hidden" name="cc_id" value="')
    + r'(?P<id>[0-9a-f]{32})'
    + re.escape('"><input type="hidden" name="cc_back" value="')
    + r'(?P<back>[^"]*)'
    + re.escape('"><input type="text" name="cc_code" placeholder="输入验证码" required '
                'style="padding:7px;width:130px"> <button type="submit" style="padding:7px 18px;'
                'background:#2d8cf0;color:#fff;border:0;border-radius:4px;cursor:pointer">提交</button>'
                '</form></body></html>')
    + r'\Z', re.S)

# The whole picture: three noise lines, then one path per character whose
# outline is nothing but coordinates after "M" (a move, then lines), so no
# character of the answer can stand in it.
SVG = re.compile(
    re.escape('<svg xmlns="http://www.w3.org/2000/svg" width="130" height="46" viewBox="0 0 130 46">')
    + r'((?:<line [^>]*/>){3})((?:<path [^>]*/>){4})</svg>\Z')
LINE = re.compile(r'<line x1="(-?\d+)" y1="(-?\d+)" x2="(-?\d+)" y2="(-?\d+)" '
                  r'stroke="#9db8d8" stroke-width="1"/>')
NUMBER = r'-?\d+(?:\.\d)?'
GLYPH = re.compile(r'<path d="((?:M%s %s(?: %s %s)+)+)" fill="none" stroke="#([0-9a-f]{2})5f([0-9a-f]{2})" '
                   r'stroke-width="(\d\.\d)" stroke-linecap="round" stroke-linejoin="round"/>'
                   % ((NUMBER,) * 4))


class PageText(html.parser.HTMLParser):
    """The text of a page as a reader sees it, without the markup."""

    def __init__(self, page):
        super().__init__()
        self.text = ""
        self.feed(page)

    def handle_data(self, data):
        self.text += data


class HiddenFields(html.parser.HTMLParser):
    """Reads the form's hidden fields the way a browser does, references decoded."""

    def __init__(self, page):
        super().__init__()
        self.fields = {}
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "input" and attrs.get("type") == "hidden":
            self.fields[attrs["name"]] = attrs["value"]


def spelled(number):
    """The answer that the server keeps as a number."""
    chars = ""
    for _ in range(4):
        number, place = divmod(number, len(ALPHABET))
        chars = ALPHABET[place] + chars
    return chars


def captcha_id(salt, site, ip, serial):
    """The identifier the node gives picture `serial` of ip on the site."""
    message = f"captcha-id|{site}|{serial}|{ip}".encode()
    return hmac.new(salt.encode(), message, hashlib.sha256).hexdigest()[:32]


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.body = response.body.decode("utf-8", "replace")
        self.from_origin = response.from_origin


class ServerTest(unittest.TestCase):
    """Requests to a server of CC-protected sites and a look at its state."""

    @classmethod
    def tearDownClass(cls):
        cls.edge.cleanup(check_log=True)

    def get(self, site, path="/", client="192.0.2.1", cookie=None):
        headers = {"Cookie": "pavix_t=" + cookie} if cookie is not None else None
        return Reply(self.edge.request(f"s{site}.test", path, client=client, headers=headers))

    def keys(self, dict="pavix_cc"):
        """Every key of a shared dictionary as {key: (value, seconds left)}; 0 means no expiry."""
        status, _, body = self.edge._get(("127.0.0.1", CC_PROBE_PORT), "/cc_keys?dict=" + dict)
        self.assertEqual(status, 200)
        return {k: tuple(v) for k, v in json.loads(body).items()}

    def put_key(self, key, value, ttl=0, dict="pavix_cc"):
        query = urllib.parse.urlencode({"key": key, "value": value, "ttl": ttl, "dict": dict})
        self.assertEqual(self.edge._get(("127.0.0.1", CC_PROBE_PORT), "/cc_put?" + query)[0], 200)

    def salt(self):
        """The server's salt; seeds one when the server has not made one yet."""
        salt = self.keys("pavix_cfg").get("__salt")
        if salt is None:
            self.put_key("__salt", os.urandom(16).hex(), dict="pavix_cfg")
            salt = self.keys("pavix_cfg")["__salt"]
        return salt[0]

    @staticmethod
    def align(window, need=20):
        """Waits for a fresh window of `window` seconds when fewer than `need` seconds are left."""
        left = window - time.time() % window
        if left < need:
            time.sleep(left + 0.05)

    def assertPasses(self, response, msg=None):
        self.assertTrue(response.from_origin, msg or (response.status, response.body[:200]))

    def captcha(self, response):
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["content-type"], "text/html; charset=utf-8")
        page = CAPTCHA_PAGE.match(response.body)
        self.assertIsNotNone(page, response.body)
        return page

    def answer_of(self, page, ip, site=50):
        """The answer pending for the address on the site, checking the
        picture and that the page's identifier names it on the way."""
        svg = SVG.match(page["svg"])
        self.assertIsNotNone(svg, page["svg"])
        for x1, y1, x2, y2 in LINE.findall(svg[1]):
            self.assertTrue(0 <= int(x1) <= 120 and 4 <= int(y1) <= 42, svg[1])
            self.assertTrue(10 <= int(x2) <= 130 and 4 <= int(y2) <= 42, svg[1])
        glyphs = list(GLYPH.finditer(svg[2]))
        self.assertEqual("".join(g[0] for g in glyphs), svg[2])
        self.assertEqual(len(glyphs), 4)
        for i, glyph in enumerate(glyphs):
            points = [float(n) for n in re.findall(NUMBER, glyph[1])]
            xs, ys = points[0::2], points[1::2]
            self.assertTrue(0 <= min(xs) and max(xs) <= 130 and 0 <= min(ys) and max(ys) <= 46, glyph[1])
            middle = (min(xs) + max(xs)) / 2
            self.assertLess(abs(middle - (23 + 28 * i)), 14, "characters are drawn left to right")
            self.assertTrue(20 <= int(glyph[2], 16) <= 90 and 60 <= int(glyph[3], 16) <= 200)
            self.assertTrue(2 <= float(glyph[4]) <= 2.8)
        value, ttl = self.keys("pavix_captcha")[f"cap:{site}:{ip}"]
        self.assertTrue(0 < ttl <= 300)
        serial, answer = divmod(int(value), ANSWERS)
        self.assertEqual(page["id"], captcha_id(self.salt(), site, ip, serial))
        return spelled(answer)

    def expect(self, response, expected, msg=None):
        if expected == ORIGIN:
            self.assertPasses(response, msg)
        elif expected == "js":
            self.assertEqual(response.status, 200, msg)
            self.assertIsNotNone(JS_PAGE.match(response.body), msg or response.body[:200])
        elif expected == "captcha":
            self.captcha(response)
        else:
            self.assertEqual((response.status, response.body), expected, msg)
            self.assertEqual(response.headers["content-type"], "text/html; charset=utf-8")
            self.assertEqual(response.headers["cache-control"], "no-store")


class CCTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        cls.edge = h.Edge(h.document(sites(as_written=False)), extra_conf=CC_PROBE)
        cls.edge.start()
        cls.edge.write_document(h.document(sites(as_written=True), version=2))
        cls.edge.wait_loaded(2)

    def test_first_limit_requests_pass_then_the_action(self):
        self.align(LONG)
        cases = [  # site, client, what every request above the limit gets
            (1, "127.0.0.2", FORBIDDEN), (1, "2001:db8::2", FORBIDDEN), (2, "127.0.0.2", UNAVAILABLE),
            (3, "127.0.0.2", "js"), (4, "127.0.0.2", "js"), (5, "127.0.0.2", "js"),
            (6, "127.0.0.2", "js"), (7, "127.0.0.2", "captcha"), (8, "127.0.0.2", FORBIDDEN),
        ]
        for site, client, over in cases:
            with self.subTest(site=site, client=client):
                for n in range(3):
                    self.assertPasses(self.get(site, f"/p{n}", client=client), f"request {n + 1}")
                for n in range(2):
                    self.expect(self.get(site, "/p", client=client), over, f"request {4 + n}")
                self.assertPasses(self.get(site, client="127.0.0.3"), "another address has its own count")
        keys = self.keys()
        window = int(time.time()) // LONG
        for key in (f"cc:1:127.0.0.2:{window}", f"cc:1:2001:db8::2:{window}"):
            value, ttl = keys[key]
            self.assertEqual(value, 5)
            self.assertTrue(2 * LONG - 30 < ttl <= 2 * LONG, ttl)

    def test_next_window_starts_from_zero(self):
        # align(2, need=2) always waits for the start of the next 2-second window
        self.align(2, need=2)
        for expected in (ORIGIN, ORIGIN, FORBIDDEN):
            self.expect(self.get(10, client="127.0.0.4"), expected)
        self.align(2, need=2)
        self.assertPasses(self.get(10, client="127.0.0.4"))

    def test_verified_visitor_is_never_counted(self):
        self.align(LONG)
        ip = "127.0.0.7"
        token = pc.captcha_pass(self.salt(), 41, ip)
        for _ in range(10):
            self.assertPasses(self.get(41, client=ip, cookie=token))
        self.assertEqual([k for k in self.keys() if ip in k or k.startswith("ccg:41:")], [])

    def test_blacklist_after_black_times_offences(self):
        self.align(LONG)
        ip = "127.0.0.8"
        token = pc.solve(pc.challenge(self.salt(), 20, ip))
        # limit 1, black_times 2: one pass, two offences, then refused even with a pass cookie
        for expected in (ORIGIN, "js", "js", FORBIDDEN, FORBIDDEN):
            self.expect(self.get(20, client=ip), expected)
        self.expect(self.get(20, client=ip, cookie=token), FORBIDDEN)
        keys, kept = self.keys(), self.keys("pavix_cfg")
        self.assertEqual(keys[f"blk:20:{ip}"][0], 2, "refused requests add no offences")
        self.assertTrue(3570 < keys[f"blk:20:{ip}"][1] <= 3600)
        self.assertEqual(kept[f"bl:20:{ip}"][0], 1)
        self.assertTrue(570 < kept[f"bl:20:{ip}"][1] <= 600)
        self.assertEqual(self.edge.stats()[0]["blacklisted"], sum(k.startswith("bl:") for k in kept))
        self.assertPasses(self.get(20, client="127.0.0.9"), "the blacklist is per address")

    def test_black_times_zero_ignores_old_blacklist_entries(self):
        self.align(LONG)
        ip = "127.0.0.10"
        self.put_key(f"bl:21:{ip}", 1, 600, dict="pavix_cfg")
        self.assertPasses(self.get(21, client=ip))
        self.expect(self.get(21, client=ip), FORBIDDEN)
        self.assertNotIn(f"blk:21:{ip}", self.keys())

    def test_url_prefix_is_a_prefix_of_the_routed_path(self):
        self.align(LONG)
        cases = [  # request URI, counted per address
            ("/api", True), ("/apiary", True), ("/api?x", True), ("/api/v1/x", True),
            ("/other", False), ("/API", False), ("/x/api", False), ("/?/api", False),
            # other spellings of the path nginx routes by
            ("//api/x", True), ("/%61pi/x", True), ("/./api/x", True), ("/x/../api", True),
            ("/%2fapi", True), ("/%2561pi", False),
        ]
        for n, (uri, counted) in enumerate(cases):
            with self.subTest(uri=uri):
                ip = f"127.0.1.{n + 1}"
                self.assertPasses(self.get(30, uri, client=ip))
                self.expect(self.get(30, uri, client=ip), FORBIDDEN if counted else ORIGIN)
        window = int(time.time()) // LONG
        self.assertEqual(self.keys()[f"ccg:30:{window}"][0], 2 * len(cases),
                         "the site-wide count takes every URI")

    def test_emergency_mode_counts_every_unverified_request(self):
        self.align(LONG)
        for n in range(3):
            self.assertPasses(self.get(40, client=f"127.0.2.{n + 1}"))
        for n in range(3, 5):
            self.expect(self.get(40, client=f"127.0.2.{n + 1}"), FORBIDDEN, "fresh addresses under their own limit")
        ip = "127.0.2.9"
        token = pc.captcha_pass(self.salt(), 40, ip)
        self.assertPasses(self.get(40, client=ip, cookie=token), "a verified visitor passes")
        window = int(time.time()) // LONG
        value, ttl = self.keys()[f"ccg:40:{window}"]
        self.assertEqual(value, 5)
        self.assertTrue(2 * LONG - 30 < ttl <= 2 * LONG)

    def test_captcha_end_to_end(self):
        self.align(LONG)
        ip = "127.0.3.1"
        self.assertPasses(self.get(50, "/shop?id=1", client=ip))
        response = self.get(50, "/shop?id=1", client=ip)
        page = self.captcha(response)
        self.assertEqual((page["colour"], page["notice"]), ("#888", "请输入图中字符继续访问"))
        self.assertEqual(page["back"], "/shop?id=1")
        self.assertEqual(PageText(response.body).text, "访问验证访问验证请输入图中字符继续访问 提交",
                         "the page's text holds no character of the answer")
        answer = self.answer_of(page, ip)
        self.assertTrue(290 < self.keys("pavix_captcha")[f"cap:50:{ip}"][1] <= 300)

        mixed = "".join(c.lower() if i % 2 else c for i, c in enumerate(answer))
        submission = "/shop?" + urllib.parse.urlencode(
            {"cc_id": page["id"], "cc_back": page["back"], "cc_code": mixed})
        solved = self.get(50, submission, client=ip)
        token = pc.captcha_pass(self.salt(), 50, ip)
        self.assertEqual(solved.status, 302)
        self.assertEqual(solved.headers["location"], "/shop?id=1")
        self.assertEqual(solved.headers["set-cookie"], f"pavix_t={token}; path=/; max-age=86400")
        self.assertPasses(self.get(50, "/shop?id=1", client=ip, cookie=token))
        for _ in range(3):  # site 7's limit
            self.get(7, client=ip)
        self.expect(self.get(7, client=ip, cookie=token), "captcha", "the pass is the site's own")

        again = self.captcha(self.get(50, submission, client=ip))
        self.assertEqual((again["colour"], again["notice"]), ("#d9534f", WRONG_ANSWER))
        self.assertNotEqual(again["id"], page["id"])

    def test_captcha_identifier_takes_one_answer_from_its_own_address(self):
        self.align(LONG)
        ip, other, mapped = "127.0.3.3", "127.0.3.4", "::ffff:127.0.3.4"
        for client in (ip, other, mapped):
            self.get(50, client=client)  # over the limit from here on
        for _ in range(3):
            self.get(7, client=ip)
        cases = [  # submission that must fail, issued to, sent from, sent to site, whether the picture then takes the right answer
            ("cc_id={id}&cc_code={wrong}", ip, ip, 50, False),
            ("cc_id={id}&cc_code=ZZZZ", ip, ip, 50, False),
            ("cc_id={id}&cc_code=%20{answer}", ip, ip, 50, False),
            ("cc_id={id}&cc_code", ip, ip, 50, False),
            ("cc_id={id}&cc_id={id}&cc_code={answer}", ip, ip, 50, False),
            ("cc_id=" + "0" * 32 + "&cc_code={answer}", ip, ip, 50, False),
            ("cc_id={id}&cc_code={answer}", ip, other, 50, True),
            ("cc_id={id}&cc_code={answer}", ip, ip, 7, True),
            # the identifier stretched over the start of the address it was issued to
            ("cc_id={id}%3A%3A%3Affff&cc_code={answer}", mapped, other, 50, True),
        ]
        for query, owner, sender, site, survives in cases:
            with self.subTest(query=query, owner=owner, sender=sender, site=site):
                page = self.captcha(self.get(50, client=owner))
                answer = self.answer_of(page, owner)
                wrong = ALPHABET[(ALPHABET.index(answer[0]) + 1) % len(ALPHABET)] + answer[1:]
                bad = query.format(id=page["id"], answer=answer, wrong=wrong)
                retry = self.captcha(self.get(site, "/?" + bad, client=sender))
                self.assertEqual(retry["notice"], WRONG_ANSWER)
                self.assertNotEqual(retry["id"], page["id"])
                right = self.get(50, f"/?cc_id={page['id']}&cc_code={answer}", client=owner)
                if survives:
                    self.assertEqual(right.status, 302)
                else:
                    self.assertEqual(self.captcha(right)["notice"], WRONG_ANSWER,
                                     "the picture took its one answer")

    def test_a_new_picture_replaces_the_previous_one(self):
        self.align(LONG)
        ip = "127.0.3.5"
        self.get(50, client=ip)
        first = self.captcha(self.get(50, client=ip))
        first_answer = self.answer_of(first, ip)
        second = self.captcha(self.get(50, client=ip))
        second_answer = self.answer_of(second, ip)
        self.assertEqual([k for k in self.keys("pavix_captcha") if ip in k], [f"cap:50:{ip}"])
        for page, answer in ((first, first_answer), (second, second_answer)):
            # the first was replaced by the second, the second by the new picture of the wrong answer
            retry = self.captcha(self.get(50, f"/?cc_id={page['id']}&cc_code={answer}", client=ip))
            self.assertEqual(retry["notice"], WRONG_ANSWER)
        solved = self.get(50, f"/?cc_id={retry['id']}&cc_code={self.answer_of(retry, ip)}", client=ip)
        self.assertEqual(solved.status, 302)

    def test_the_shape_of_a_path_does_not_name_its_character(self):
        # A client that learns which run of point counts stands for which
        # character from a few solved pictures, then reads new pictures by
        # counting points alone. With the font's own points it read about a
        # quarter of the pictures whole and three characters in four.
        self.align(LONG)
        ip = "127.0.8.1"
        self.get(50, client=ip)

        def sample():
            page = self.captcha(self.get(50, client=ip))
            answer = self.answer_of(page, ip)
            shapes = [tuple(len(re.findall(NUMBER, stroke)) // 2 for stroke in glyph[1].split("M")[1:])
                      for glyph in GLYPH.finditer(SVG.match(page["svg"])[2])]
            return shapes, answer

        seen = {}
        for _ in range(60):
            shapes, answer = sample()
            for shape, char in zip(shapes, answer):
                seen.setdefault(shape, collections.Counter())[char] += 1
        learnt = {shape: chars.most_common(1)[0][0] for shape, chars in seen.items()}
        whole = chars = 0
        for _ in range(60):
            shapes, answer = sample()
            read = "".join(learnt.get(shape, "?") for shape in shapes)
            whole += read == answer
            chars += sum(a == b for a, b in zip(read, answer))
        self.assertLessEqual(whole, 3)
        self.assertLess(chars, 240 * 0.4)

    def solve(self, site, ip, back_query):
        """Gets a captcha and submits its answer with the given cc_back part."""
        page = self.captcha(self.get(site, "/", client=ip))
        query = f"cc_id={page['id']}&cc_code={self.answer_of(page, ip)}" + back_query
        return self.get(site, "/?" + query, client=ip)

    def test_back_address_stays_on_the_site(self):
        self.align(LONG)
        cases = [  # cc_back part of the query, Location
            ("&cc_back=%2F%2Fx", "/"),
            ("&cc_back=%2F%5Cx", "/"),
            ("&cc_back=x", "/"),
            ("", "/"),
            ("&cc_back=", "/"),
            ("&cc_back=%2F%09%2Fx", "/"),
            ("&cc_back=%2Fshop%3Fid%3D1", "/shop?id=1"),
            ("&cc_back=%2Fa&cc_back=%2Fb", "/"),
        ]
        for n, (back, location) in enumerate(cases):
            with self.subTest(back=back):
                ip = f"127.0.4.{n + 1}"
                self.get(50, client=ip)
                solved = self.solve(50, ip, back)
                self.assertEqual((solved.status, solved.headers["location"]), (302, location))

    def test_back_address_round_trips_through_the_page(self):
        self.align(LONG)
        ip = "127.0.5.1"
        uri = "/q?a=\"x\"&b=<y>&c='z'"
        self.get(50, uri, client=ip)
        response = self.get(50, uri, client=ip)
        page = self.captcha(response)
        self.assertEqual(page["back"], "/q?a=&quot;x&quot;&amp;b=&lt;y&gt;&amp;c=&#39;z&#39;")
        fields = HiddenFields(response.body).fields
        self.assertEqual(fields["cc_back"], uri)
        fields["cc_code"] = self.answer_of(page, ip)
        solved = self.get(50, "/?" + urllib.parse.urlencode(fields), client=ip)
        self.assertEqual((solved.status, solved.headers["location"]), (302, uri))

    def test_submission_under_the_limit_goes_to_the_origin(self):
        self.align(LONG)
        ip = "127.0.6.1"
        self.get(50, client=ip)
        page = self.captcha(self.get(50, client=ip))
        query = urllib.parse.urlencode({"cc_id": page["id"], "cc_code": self.answer_of(page, ip)})
        solved = self.get(50, "/?" + query, client="127.0.6.2")
        self.assertPasses(solved)
        self.assertNotIn("set-cookie", solved.headers)
        self.assertIn(f"cap:50:{ip}", self.keys("pavix_captcha"))

    def test_zz_restart_makes_a_new_salt(self):
        ip = "127.0.7.1"
        old_salt = self.salt()
        token = pc.captcha_pass(old_salt, 3, ip)
        self.edge.stop()
        self.edge.start()
        # a disabled protection leaves the dictionary alone, salt included
        for site in (60, 61, 62):
            for _ in range(3):
                self.assertPasses(self.get(site, client=ip))
        # The reload handover's own marks are the master's, not CC state.
        cfg = {k: v for k, v in self.keys("pavix_cfg").items()
               if k not in ("__generation", "__blocking_socket") and not k.startswith("__ready:")}
        self.assertEqual((self.keys(), self.keys("pavix_captcha"), cfg), ({}, {}, {}))
        self.align(LONG)
        for expected in (ORIGIN, ORIGIN, ORIGIN, "js"):
            self.expect(self.get(3, client=ip, cookie=token), expected)
        self.assertNotEqual(self.salt(), old_salt)
        self.assertRegex(self.salt(), r"\A[0-9a-f]{32}\Z")


def small_dictionary_server(doc, **sizes):
    """A server whose shared dictionaries named in `sizes` hold only that much."""
    edge = h.Edge(doc, extra_conf=CC_PROBE)
    conf = edge.path("conf", "nginx.conf")
    with open(conf) as f:
        text = f.read()
    for name, size in sizes.items():
        text, found = re.subn(r"lua_shared_dict %s \S+;" % name, f"lua_shared_dict {name} {size};", text)
        assert found == 1, (conf, name)
    with open(conf, "w") as f:
        f.write(text)
    return edge.start()


FLOOD_SITES = [
    cc_site(70, limit=1, window=LONG, action="captcha"),
    cc_site(71, limit=1, window=LONG, action="503", black_times=1),
    cc_site(72, limit=1, window=LONG, action="js"),
    cc_site(73, limit=3, window=LONG, action="403"),
    cc_site(74, limit=1, window=LONG, action="captcha"),
]


class FloodServer(ServerTest):
    """Floods against small dictionaries, so that they take seconds."""

    def flood(self, site, client, count):
        """`count` requests on one connection, as fast as the server answers."""
        conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=30)
        try:
            for _ in range(count):
                conn.request("GET", "/", headers={"Host": f"s{site}.test", "X-Test-Client": client})
                response = conn.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
        finally:
            conn.close()

    def others(self, prefix):
        """Visitors of other sites, each with state a flood could push out."""
        banned, trusted, counted, pending = (f"{prefix}.{n}" for n in range(1, 5))
        for expected in (ORIGIN, UNAVAILABLE, FORBIDDEN):
            self.expect(self.get(71, client=banned), expected)
        token = pc.solve(pc.challenge(self.salt(), 72, trusted))
        for expected in (ORIGIN, ORIGIN, ORIGIN, FORBIDDEN):
            self.expect(self.get(73, client=counted), expected)
        self.get(74, client=pending)
        page = self.captcha(self.get(74, client=pending))
        return {"banned": banned, "trusted": trusted, "token": token, "counted": counted, "pending": pending,
                "page": page, "answer": self.answer_of(page, pending, site=74)}

    def assertIntact(self, v):
        """Every state that others() made is still there."""
        window = int(time.time()) // LONG
        self.assertEqual(self.keys()[f"cc:73:{v['counted']}:{window}"][0], 4, "the counter keeps its count")
        self.expect(self.get(73, client=v["counted"]), FORBIDDEN)
        self.expect(self.get(71, client=v["banned"]), FORBIDDEN, "the address stays blacklisted")
        self.get(72, client=v["trusted"])  # over the limit, should its count have been pushed out
        self.assertPasses(self.get(72, client=v["trusted"], cookie=v["token"]), "the pass cookie still holds")
        solved = self.get(74, f"/?cc_id={v['page']['id']}&cc_code={v['answer']}", client=v["pending"])
        self.assertEqual(solved.status, 302, "the pending captcha takes its answer")

    def warnings(self, text):
        return [line for line in self.edge.error_log().splitlines() if text in line]


class FloodTest(FloodServer):
    @classmethod
    def setUpClass(cls):
        cls.edge = small_dictionary_server(h.document(FLOOD_SITES), pavix_cc="128k", pavix_captcha="128k")

    def test_one_address_pushes_nothing_out(self):
        # 3000 captchas filled the 128k pavix_cc twice over when every
        # picture had a key of its own.
        self.align(LONG)
        others = self.others("127.0.8")
        flooder = "127.0.8.9"
        self.flood(70, flooder, 3000)
        self.flood(72, flooder, 3000)
        self.assertEqual([k for k in self.keys("pavix_captcha") if flooder in k], [f"cap:70:{flooder}"])
        self.assertEqual(sorted(k for k in self.keys() if flooder in k),
                         sorted(f"cc:{site}:{flooder}:{int(time.time()) // LONG}" for site in (70, 72)))
        self.assertIntact(others)
        self.assertEqual(self.edge.stats()[0]["blacklisted"], 1)
        self.assertEqual(self.warnings(CC_EVICTING) + self.warnings(CAPTCHA_EVICTING), [])
        page = self.captcha(self.get(70, client=flooder))
        solved = self.get(70, f"/?cc_id={page['id']}&cc_code={self.answer_of(page, flooder, site=70)}",
                          client=flooder)
        self.assertEqual(solved.status, 302, "the flooder's own next picture works")

    def test_zz_many_addresses_push_out_counters(self):
        self.align(LONG)
        others = self.others("127.0.9")
        for n in range(2000):
            self.get(73, client=f"2001:db8:4::{n:x}")
        self.assertLess(sum(k.startswith("cc:73:") for k in self.keys()), 2000, "pavix_cc filled up")
        warnings = self.warnings(CC_EVICTING)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("[warn]", warnings[0])
        self.expect(self.get(71, client=others["banned"]), FORBIDDEN, "the blacklist is kept elsewhere")
        self.assertPasses(self.get(72, client=others["trusted"], cookie=others["token"]))


class CaptchaFloodTest(FloodServer):
    """Captchas of many addresses fill a small pavix_captcha and push out
    captchas only."""

    @classmethod
    def setUpClass(cls):
        cls.edge = small_dictionary_server(h.document(FLOOD_SITES), pavix_captcha="128k")

    def test_many_addresses_push_out_captchas_only(self):
        self.align(LONG)
        others = self.others("127.0.10")
        for n in range(2000):
            ip = f"2001:db8:3::{n:x}"
            self.get(70, client=ip)
            self.captcha(self.get(70, client=ip))
        self.assertLess(sum(k.startswith("cap:70:") for k in self.keys("pavix_captcha")), 2000,
                        "pavix_captcha filled up")
        window = int(time.time()) // LONG
        self.assertEqual(self.keys()[f"cc:73:{others['counted']}:{window}"][0], 4, "no counter pushed out")
        self.assertEqual(self.warnings(CC_EVICTING), [])
        warnings = self.warnings(CAPTCHA_EVICTING)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("[warn]", warnings[0])


class BlacklistFloodTest(ServerTest):
    """Many addresses blacklisted at once (one visitor with a block of IPv6
    addresses can do it) fill pavix_cfg (a small one here): the entries it
    holds and the salt stay, a new address over the limit gets the action
    without being blacklisted."""

    @classmethod
    def setUpClass(cls):
        cls.edge = small_dictionary_server(h.document([
            cc_site(80, limit=1, window=LONG, action="503", black_times=1),
            cc_site(81, limit=1, window=LONG, action="js"),
        ]), pavix_cfg="64k")

    def test_full_blacklist(self):
        self.align(LONG)
        trusted = "2001:db8:1::1"
        salt = self.salt()
        token = pc.captcha_pass(salt, 81, trusted)
        addresses = [f"2001:db8:2::{n:x}" for n in range(1, 1001)]
        for ip in addresses:
            self.get(80, client=ip)
            self.expect(self.get(80, client=ip), UNAVAILABLE)

        kept = self.keys("pavix_cfg")
        listed = sum(k.startswith("bl:") for k in kept)
        self.assertLess(listed, len(addresses), "pavix_cfg filled up")
        self.assertEqual(kept["__salt"][0], salt)
        self.assertEqual(self.edge.stats()[0]["blacklisted"], listed)
        self.expect(self.get(80, client=addresses[0]), FORBIDDEN, "entries already kept stay")
        self.expect(self.get(80, client=addresses[-1]), UNAVAILABLE, "no room: the action, not the blacklist")
        for _ in range(2):
            self.assertPasses(self.get(81, client=trusted, cookie=token))
        warnings = [line for line in self.edge.error_log().splitlines() if BLACKLIST_FULL in line]
        self.assertEqual(len(warnings), 1, warnings)


if __name__ == "__main__":
    unittest.main(verbosity=2)
