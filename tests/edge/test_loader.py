"""The configuration loader inside a real server: routing, normalisation,
live reload and what survives a broken or missing document."""

import json
import os
import re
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
    ]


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
            ("example.com:", None),     # no digits: not a port
            ("example.com:80x", None),
            ("nosuch.test", None),
            ("", None),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                got = self.match(host)
                self.assertEqual(got and got["id"], want)

    def test_normalised_site(self):
        site = self.match("norm.test")
        self.assertEqual(site["uri_re"], ["ok[0-9]"])
        self.assertFalse(site["ua_re"])
        self.assertFalse(site["ip_blacklist"])
        self.assertEqual(site["hl_wl"], ["example.com", "img.test"])
        self.assertEqual(site["hotlink"]["enabled"], False)
        self.assertEqual(site["hotlink"]["allow_empty"], True)
        self.assertEqual(site["hotlink"]["action"], "403")
        self.assertEqual(site["hotlink"]["redirect_url"], "")
        self.assertEqual(site["geo"]["enabled"], False)
        self.assertEqual(site["geo"]["mode"], "deny")
        self.assertEqual(site["geo_countries"], ["中国"])
        self.assertFalse(site["geo_provinces"])

        bare = self.match("bare.test")
        self.assertIsNone(bare["hotlink"])
        self.assertIsNone(bare["geo"])
        self.assertFalse(bare["hl_wl"] or bare["geo_countries"] or bare["uri_re"])
        # A broken pattern is left out without a word.
        self.assertNotIn("pattern", self.edge.error_log())
        self.assertEqual(self.edge.log_problems(), [])

    def test_database_path(self):
        info = json.loads(self.edge.probe("/loaded"))
        self.assertEqual(info["geo_db_path"], self.edge.path("conf", "geo", "ip2region.xdb"))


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


class BrokenAtStart(unittest.TestCase):
    def test_no_document_passes_everything(self):
        edge = h.Edge(h.document([h.site(1, ["one.test"], waf={"ip_blacklist": ["0.0.0.0/0"]})]))
        edge.write_document(b"{not json")
        with edge:
            self.assertIsNone(json.loads(edge.probe("/match", host="one.test")))
            self.assertTrue(edge.request("one.test", client="1.2.3.4").from_origin)
            # The master and every worker tried; a worker's first load runs
            # from a timer just after it starts.
            expected = 1 + edge.workers()
            h._wait(lambda: edge.error_log().count(PARSE_FAILED) >= expected, 5,
                    "the parse failure logged by the master and each worker")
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
