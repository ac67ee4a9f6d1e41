"""The JavaScript challenge as a proof of work, inside a real server: a
real browser passes it by running the page's script; a client that only
reads the page, and every cookie made for another address, site or day or
with too little work, gets the page again.
"""
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "edge"))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import pass_cookie as pc  # noqa: E402
from chromium import CHROMIUM, Chromium  # noqa: E402
from cc_test import CC_PROBE, JS_PAGE, LONG, ORIGIN, ServerTest, cc_site  # noqa: E402

BROWSER = "127.0.0.1"  # the address Chromium's requests come from
# Two ids that differ only past the 14th digit, which "%.14g" drops.
BIG_ID, BIG_ID_NEXT = 123456789012340, 123456789012341

class ProofOfWorkTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        if not os.access(CHROMIUM, os.X_OK):
            raise AssertionError(f"{CHROMIUM} is missing: apt-get install chromium (scripts/install-deps.sh)")
        cls.edge = h.Edge(h.document([
            cc_site(3, limit=1, window=LONG, action="js"),
            cc_site(4, limit=1, window=LONG, action="js"),
            cc_site(5, limit=1, window=LONG, action="captcha"),
            cc_site(BIG_ID, limit=1, window=LONG, action="js"),
            cc_site(BIG_ID_NEXT, limit=1, window=LONG, action="js"),
        ]), extra_conf=CC_PROBE)
        cls.edge.start()

    def challenge_page(self, site, client):
        """The page the client gets once over the limit, checked whole."""
        self.get(site, "/", client=client)
        response = self.get(site, "/", client=client)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["cache-control"], "no-store")
        self.assertEqual(response.headers["content-type"], "text/html; charset=utf-8")
        page = JS_PAGE.match(response.body)
        self.assertIsNotNone(page, response.body[:300])
        self.assertEqual(int(page["bits"]), pc.BITS)
        return page["challenge"]

    def test_browser_runs_the_script_and_reaches_the_origin(self):
        self.align(LONG)
        challenge = self.challenge_page(3, BROWSER)
        self.assertEqual(challenge, pc.challenge(self.salt(), 3, BROWSER), "bound to address, site and day")
        with Chromium(resolve_to="127.0.0.1") as browser:
            page = browser.new_page()
            # the origin answers "origin <URI>", typed by the URI's extension
            page.navigate("http://s3.test/shop.html?id=1")
            took = page.wait_for("document.body && document.body.innerText === 'origin /shop.html?id=1'", 30)
            cookie = page.evaluate("document.cookie")
            page.navigate("http://s3.test/next.html")
            page.wait_for("document.body && document.body.innerText === 'origin /next.html'", 10)
        print(f"\nChromium passed the challenge in {took:.2f} s", file=sys.stderr)
        found = re.fullmatch(r"pavix_t=(\d+\.[0-9a-f]{32}\.\d+)", cookie)
        self.assertIsNotNone(found, cookie)
        solved = found[1]
        self.assertTrue(solved.startswith(challenge))
        self.assertGreaterEqual(pc.leading_zeros(solved), pc.BITS)
        self.assertPasses(self.get(3, client=BROWSER, cookie=solved))
        self.get(4, client=BROWSER)
        self.expect(self.get(4, client=BROWSER, cookie=solved), "js", "another site")
        self.get(3, client="127.0.0.99")
        self.expect(self.get(3, client="127.0.0.99", cookie=solved), "js", "another address")

    def test_reading_the_page_is_not_enough(self):
        self.align(LONG)
        ip = "127.0.10.1"
        challenge = self.challenge_page(3, ip)
        for cookie in (challenge, challenge + "0", pc.failing_nonce(challenge), challenge[:-1]):
            with self.subTest(cookie=cookie):
                self.expect(self.get(3, client=ip, cookie=cookie), "js")
        self.assertPasses(self.get(3, client=ip, cookie=pc.solve(challenge)))

    def test_refused_cookies(self):
        self.align(LONG)
        ip, other = "127.0.10.2", "127.0.10.3"
        salt = self.salt()
        day = pc.today()
        mine = pc.challenge(salt, 3, ip)
        solved = pc.solve(mine)
        nonce = solved[len(mine):]
        cases = [  # what, cookie, passes
            ("solved for this address, site and day", solved, True),
            ("a solved captcha of this site", pc.captcha_pass(salt, 3, ip), True),
            ("solved for another address", pc.solve(pc.challenge(salt, 3, other)), False),
            ("solved for another site", pc.solve(pc.challenge(salt, 4, ip)), False),
            ("solved yesterday", pc.solve(pc.challenge(salt, 3, ip, day - 1)), False),
            ("solved for tomorrow", pc.solve(pc.challenge(salt, 3, ip, day + 1)), False),
            ("a number that does not meet the bits", pc.failing_nonce(mine), False),
            ("made with another salt", pc.solve(pc.challenge("0" * 32, 3, ip)), False),
            ("the challenge alone", mine, False),
            ("the challenge's code changed", mine[:-2] + ("0" if mine[-2] != "0" else "1") + "." + nonce, False),
            ("a captcha's pass of another site", pc.captcha_pass(salt, 4, ip), False),
            ("a captcha's pass for another address", pc.captcha_pass(salt, 3, other), False),
            ("a captcha's pass with a number", pc.solve(pc.captcha_pass(salt, 3, ip) + "."), False),
            ("the number padded with zeros", mine + "0" * 16 + nonce, False),
            ("the number with a sign", mine + "+" + nonce, False),
            ("the pass token of before", "0123456789abcdef01234567", False),
            ("empty", "", False),
        ]
        for what, cookie, passes in cases:
            with self.subTest(what):
                self.get(3, client=ip, cookie=cookie)  # over the limit from here on
                self.expect(self.get(3, client=ip, cookie=cookie), ORIGIN if passes else "js")

    def test_sites_with_long_ids_keep_apart(self):
        self.align(LONG)
        ip = "127.0.10.4"
        challenge = self.challenge_page(BIG_ID, ip)
        self.assertEqual(challenge, pc.challenge(self.salt(), BIG_ID, ip), "bound to the id's every digit")
        solved = pc.solve(challenge)
        self.assertPasses(self.get(BIG_ID, client=ip, cookie=solved))
        self.get(BIG_ID_NEXT, client=ip)
        self.expect(self.get(BIG_ID_NEXT, client=ip, cookie=solved), "js", "another site")


if __name__ == "__main__":
    unittest.main(verbosity=2)
