"""The region lookup inside a real server: the edges of the search on a small
database, the files it refuses, and agreement with pavix-xdb on the shipped
database."""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

# Ranges that put boundaries where the search can go wrong: the first and last
# slot, single addresses, 2^31, and a slot with many entries.
SOURCE = """\
0.0.0.0|0.0.0.255|First|P0|C0|I0|F0
0.0.1.0|127.255.255.255|Low|0|0|0|LO
128.0.0.0|128.0.0.0|Half|P|0|0|HA
128.0.0.1|200.1.1.255|High|0|0|0|HI
""" + "".join("200.1.2.%d|200.1.2.%d|Many|M%d|0|0|MA\n" % (i, i, i) for i in range(256)) + """\
200.1.3.0|255.255.255.254|Top|0|0|0|TP
255.255.255.255|255.255.255.255|Last|L|0|0|LA
"""


def region(name):
    return {
        "first": "First|P0|C0|I0|F0", "low": "Low|0|0|0|LO", "half": "Half|P|0|0|HA",
        "high": "High|0|0|0|HI", "top": "Top|0|0|0|TP", "last": "Last|L|0|0|LA",
    }[name]


# One module loads the files named in turn and searches the posted
# addresses twice after each load: the answers a worker keeps by address
# must be those of the file in force, before and after the kept answers
# move to the older generation.
TURNS_PORT = 18094
TURNS_CONF = r"""
server {
    listen 127.0.0.1:%d;
    location = /turns {
        content_by_lua_block {
            package.loaded["pavix.geo"] = nil
            local geo = require("pavix.geo")
            ngx.req.read_body()
            local ips = {}
            for line in ((ngx.req.get_body_data() or "") .. "\n"):gmatch("(.-)\n") do ips[#ips + 1] = line end
            local out = {}
            for path in ngx.unescape_uri(ngx.var.arg_dbs):gmatch("[^,]+") do
                assert(geo.load(path))
                local regions = {}
                for _ = 1, 2 do
                    for i = 1, #ips do regions[#regions + 1] = geo.search(ips[i]) or "-" end
                end
                out[#out + 1] = regions
            end
            package.loaded["pavix.geo"] = nil
            ngx.print(require("cjson.safe").encode(out))
        }
    }
}
""" % TURNS_PORT


class Lookup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pavix-geo-")
        os.chmod(cls.tmp, 0o755)
        src = os.path.join(cls.tmp, "source.txt")
        with open(src, "w") as f:
            f.write(SOURCE)
        cls.db = os.path.join(cls.tmp, "small.xdb")
        subprocess.run([h.XDB, "make", src, cls.db], check=True, capture_output=True)
        os.chmod(cls.db, 0o644)
        cls.edge = h.Edge(h.document([h.site(1, ["one.test"])]), extra_conf=TURNS_CONF)
        cls.edge.start()

    @classmethod
    def tearDownClass(cls):
        cls.edge.cleanup()
        subprocess.run(["rm", "-rf", cls.tmp])

    def lookup(self, db, ips):
        return json.loads(self.edge.probe("/geo_lookup", body="\n".join(ips), db=db))

    def variant(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def test_search(self):
        cases = [
            ("0.0.0.0", region("first")),
            ("0.0.0.255", region("first")),
            ("0.0.1.0", region("low")),
            ("127.255.255.255", region("low")),
            ("128.0.0.0", region("half")),
            ("127.255.255.254", region("low")),
            ("128.0.0.1", region("high")),
            ("200.1.1.255", region("high")),
            ("200.1.2.0", "Many|M0|0|0|MA"),
            ("200.1.2.77", "Many|M77|0|0|MA"),
            ("200.1.2.255", "Many|M255|0|0|MA"),
            ("200.1.3.0", region("top")),
            ("255.255.255.254", region("top")),
            ("255.255.255.255", region("last")),
            ("000.000.001.000", region("low")),
            ("200.001.002.0077", "Many|M77|0|0|MA"),
            ("0200.1.2.7", "Many|M7|0|0|MA"), ("200.1.2.0255", "Many|M255|0|0|MA"),
            ("00000000000000000000000000128.0.0.0", region("half")),
            # Refused texts.
            ("256.1.1.1", "-"), ("1.2.3.256", "-"), ("1.2.3", "-"), ("1.2.3.4.5", "-"),
            ("1.2.3.4 ", "-"), (" 1.2.3.4", "-"), ("1..2.3", "-"), ("1.2.3.", "-"),
            (".1.2.3", "-"), ("::1", "-"), ("::ffff:1.2.3.4", "-"), ("a.b.c.d", "-"),
            ("1.2.3.-4", "-"), ("+1.2.3.4", "-"), ("", "-"),
            ("1.2.300.4", "-"), ("999.1.1.1", "-"), ("1.2.3.1000", "-"), ("1.2.3.0256", "-"),
            ("1.2.3.4.", "-"), ("1.2.3.4a", "-"), ("1.2.3.4\0", "-"), ("1.2\0.3.4", "-"),
            ("1.2.3.4\t", "-"), ("1,2.3.4", "-"), ("1.2.3.4/32", "-"),
            ("1" * 400 + ".1.1.1", "-"),
        ]
        got = self.lookup(self.db, [ip for ip, _ in cases])
        self.assertEqual((got["loaded_before"], got["nil_before"], got["load"], got["loaded"]),
                         (False, True, True, True))
        for (ip, want), have in zip(cases, got["regions"]):
            with self.subTest(ip=ip):
                self.assertEqual(have, want)

    def test_files_refused_and_accepted(self):
        with open(self.db, "rb") as f:
            data = f.read()

        def version(v):
            return bytes([v, 0]) + data[2:]

        cases = [
            ("missing", os.path.join(self.tmp, "nonexistent.xdb"), False),
            ("empty", self.variant("empty.xdb", b""), False),
            ("1023 bytes", self.variant("short.xdb", data[:1023]), False),
            ("version 1", self.variant("v1.xdb", version(1)), False),
            ("version 4", self.variant("v4.xdb", version(4)), False),
            ("version 2", self.variant("v2.xdb", version(2)), True),
            ("1024 bytes", self.variant("head.xdb", data[:1024]), True),
        ]
        # Cut inside the last slot's segments: what the file still holds is
        # found, the rest gives no region.
        got = self.lookup(self.variant("cut.xdb", data[:-7]),
                          ["200.1.2.3", "255.255.0.1", "255.255.255.254", "255.255.255.255"])
        self.assertEqual((got["load"], got["regions"]),
                         (True, ["Many|M3|0|0|MA", region("top"), region("top"), "-"]))
        for name, path, accepted in cases:
            with self.subTest(name):
                got = self.lookup(path, ["200.1.2.3", "0.0.0.1"])
                self.assertEqual((got["load"], got["loaded"]), (accepted, accepted))
                if name == "version 2":
                    self.assertEqual(got["regions"], ["Many|M3|0|0|MA", region("first")])
                elif name == "1024 bytes":
                    # Accepted, but its slots point past its end: no region
                    # rather than an error in the middle of a request.
                    self.assertEqual(got["regions"], ["-", "-"])
                else:
                    self.assertEqual(got["regions"], ["-", "-"])
        self.assertEqual(self.edge.log_problems(), [])

    def test_region_length_past_the_limit_in_a_damaged_file(self):
        with open(self.db, "rb") as f:
            data = bytearray(f.read())

        def segment(ip):
            a, b, c, d = map(int, ip.split("."))
            start, end = struct.unpack_from("<II", data, 256 + a * 2048 + b * 8)
            addr = a << 24 | b << 16 | c << 8 | d
            for at in range(start, end, 14):
                low, high = struct.unpack_from("<II", data, at)
                if low <= addr <= high:
                    return at
            raise AssertionError("no segment holds " + ip)

        # The "Half" segment's region, damaged: one byte before "High"'s
        # region and 8192 bytes longer than it. Looked up after "High", it
        # must still give no region.
        length, offset = struct.unpack_from("<HI", data, segment("150.0.0.0") + 8)
        struct.pack_into("<HI", data, segment("128.0.0.0") + 8, length + 8192, offset - 1)
        got = self.lookup(self.variant("long.xdb", bytes(data)), ["150.0.0.0", "128.0.0.0", "128.0.0.1"])
        self.assertEqual(got["regions"], [region("high"), "-", region("high")])

    def test_kept_answers_follow_the_file_in_force(self):
        rng = random.Random(20261218)
        # more addresses than one generation holds, some asked twice in a row
        ips = ["%d.%d.%d.%d" % tuple(rng.getrandbits(32).to_bytes(4, "big")) for _ in range(6000)]
        ips += ["200.1.2.7", "200.1.2.7", "128.0.0.0", "not an address", ""]
        small = self.lookup(self.db, ips)["regions"]
        shipped = self.lookup(h.SHIPPED_DB, ips)["regions"]
        self.assertNotEqual(small, shipped)
        status, _, body = self.edge._get(("127.0.0.1", TURNS_PORT), "/turns?dbs=%s,%s,%s"
                                         % (self.db, h.SHIPPED_DB, self.db), method="POST",
                                         body="\n".join(ips).encode())
        self.assertEqual(status, 200, body)
        turns = json.loads(body)
        for got, want in zip(turns, [small, shipped, small]):
            self.assertEqual(got, want + want)

    def test_agrees_with_pavix_xdb_on_shipped_database(self):
        rng = random.Random(20261215)
        ips = ["%d.%d.%d.%d" % tuple(rng.getrandbits(32).to_bytes(4, "big")) for _ in range(100000)]
        ips += ["0.0.0.0", "255.255.255.255", "127.0.0.1", "1.0.1.1", "128.0.0.0", "127.255.255.255"]
        listing = os.path.join(self.tmp, "addresses.txt")
        with open(listing, "w") as f:
            f.write("\n".join(ips) + "\n")
        os.chmod(listing, 0o644)

        ours = self.edge.probe("/geo_lookup", db=h.SHIPPED_DB, list=listing).split("\n")[:-1]
        run = subprocess.run([h.XDB, "search", h.SHIPPED_DB], input="\n".join(ips) + "\n",
                             capture_output=True, text=True, check=True)
        theirs = [line.split("\t", 1)[1] for line in run.stdout.split("\n")[:-1]]
        self.assertEqual(len(ours), len(ips))
        self.assertEqual(len(theirs), len(ips))
        mismatches = [(ip, a, b) for ip, a, b in zip(ips, ours, theirs) if a != b]
        self.assertEqual(mismatches[:10], [])
        self.assertNotIn("-", ours)
        self.assertEqual(ours[ips.index("127.0.0.1")], "Reserved|Reserved|Reserved|0|0")
        self.assertEqual(ours[ips.index("1.0.1.1")].split("|")[:2], ["中国", "福建省"])


if __name__ == "__main__":
    unittest.main()
