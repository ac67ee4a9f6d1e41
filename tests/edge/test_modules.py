"""The scripts' pure modules inside a real server, where a fault would pass
the end-to-end tests unseen: key prefixes that overlap, routing of ids the
renderer never writes, reads across the loader's chunk boundaries, slices
that never yield, random bytes that repeat."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PORT = 18094

# Each handler loads a fresh copy of the module it tries, so the copy that
# serves the running server keeps its state.
PROBE = r"""
server {
    listen 127.0.0.1:%d reuseport;
    access_log off;
    default_type application/json;

    location = /keys {
        content_by_lua_block {
            local dicts, prefixes = {}, {}
            for name, value in pairs(require("pavix.keys")) do
                if name:sub(-5) == "_DICT" then dicts[#dicts + 1] = value else prefixes[name] = value end
            end
            ngx.print(require("cjson").encode({ dicts = dicts, prefixes = prefixes }))
        }
    }

    location = /router {
        content_by_lua_block {
            local cjson = require("cjson.safe")
            package.loaded["pavix.router"] = nil
            local router = require("pavix.router")
            package.loaded["pavix.router"] = nil
            ngx.req.read_body()
            local t = cjson.decode(ngx.req.get_body_data())
            local routes = router.build(t.doc)
            router.use(routes)
            local by_id, hosts = {}, {}
            for _, id in ipairs(t.ids) do
                local site = routes.by_id[id]
                by_id[#by_id + 1] = site and site.id or cjson.null
            end
            for _, host in ipairs(t.hosts) do
                local site = router.match_site(host)
                hosts[#hosts + 1] = site and site.id or cjson.null
            end
            ngx.print(cjson.encode({ by_id = by_id, hosts = hosts }))
        }
    }

    location = /memo {
        content_by_lua_block {
            package.loaded["pavix.memo"] = nil
            local memo = require("pavix.memo")
            package.loaded["pavix.memo"] = nil
            local m = memo.new(100, 8)
            local a, b = {}, {}
            local out = {}
            m:put(a, "x", true)
            m:put(b, "x", false)
            out.owners = { m:get(a, "x"), m:get(b, "x"), m:get(a, "y") == nil }
            m:put(a, "12345678", false)
            m:put(a, "123456789", true)
            out.lengths = { m:get(a, "12345678"), m:get(a, "123456789") == nil }
            -- a flood of new texts, while one answer stays in use
            local in_use = true
            for i = 1, 10000 do
                m:put(b, tostring(i), true)
                if i %% 50 == 0 and m:get(a, "x") ~= true then
                    in_use = false
                end
            end
            local kept = 0
            for _, generation in ipairs({ m.recent, m.older }) do
                for _, answers in pairs(generation) do
                    for _ in pairs(answers) do
                        kept = kept + 1
                    end
                end
            end
            out.kept, out.in_use = kept, in_use
            out.newest, out.oldest = m:get(b, "10000"), m:get(b, "1") == nil
            -- a flood of long texts of one length that differ only where
            -- the string hash does not look: few are kept; short texts of
            -- one length, hashed whole, and other texts still are
            local wide = memo.new(100000, 512)
            local front, back = string.rep("a", 20), string.rep("a", 372)
            for i = 1, 5000 do
                wide:put(a, front .. string.format("%%08d", i) .. back, false)
                wide:put(b, string.format("/img/%%08d.jpg", i), false)
            end
            wide:put(a, "/other", true)
            local long, short = 0, 0
            for _, generation in ipairs({ wide.recent, wide.older }) do
                for _, answers in pairs(generation) do
                    for text in pairs(answers) do
                        if #text == 400 then
                            long = long + 1
                        elseif #text == 17 then
                            short = short + 1
                        end
                    end
                end
            end
            out.same_length, out.short, out.other = long, short, wide:get(a, "/other")
            -- a list that no document holds goes with its answers
            local weak = memo.new(100, 8)
            weak:put({}, "x", true)
            collectgarbage()
            collectgarbage()
            out.collected = next(weak.recent) == nil
            ngx.print(require("cjson").encode(out))
        }
    }

    location = /docfile_read {
        content_by_lua_block {
            local ffi = require("ffi")
            local docfile = require("pavix.docfile")
            local path = ngx.var.arg_path
            local out = {}
            -- Smaller after larger: every read reuses the memory of the last.
            for _, size in ipairs({ 0, 1, 262143, 262144, 262145, 524289, 1048579, 5, 0, 524289 }) do
                local text = string.rep("0123456789abcdefghijklmnopqrstu\n", size / 32 + 1):sub(1, size)
                local f = assert(io.open(path, "wb"))
                f:write(text)
                f:close()
                local buf, n, fp = docfile.read(path)
                local same = n == size and ffi.string(buf, n) == text
                -- the same text read again, and one byte of it changed
                f = assert(io.open(path, "wb"))
                f:write(text)
                f:close()
                local _, _, again = docfile.read(path)
                local changed
                if size > 0 then
                    f = assert(io.open(path, "wb"))
                    f:write(text:sub(1, -2) .. "!")
                    f:close()
                    local _, _, other = docfile.read(path)
                    changed = other ~= fp
                end
                out[#out + 1] = {
                    size = size, n = n, same = same,
                    digest = (size == 0 and fp == nil)
                        or (type(fp) == "string" and #fp == 32 and again == fp and changed),
                }
                docfile.release()
            end
            os.remove(path)
            local buf, _, _, err = docfile.read(path)
            out[#out + 1] = { missing = buf == nil, err = err }
            ngx.print(require("cjson").encode(out))
        }
    }

    location = /docfile_stamp {
        content_by_lua_block {
            local docfile = require("pavix.docfile")
            local path = ngx.var.arg_path
            local function write(text)
                local f = assert(io.open(path, "wb"))
                f:write(text)
                f:close()
            end
            local out = { missing = docfile.stamp(path) == nil }
            write("one")
            ngx.update_time()
            local first, settled = docfile.stamp(path)
            out.fresh_unsettled = first ~= nil and not settled
            -- same size, same content, within the same tick of most clocks
            write("one")
            out.rewrite_seen = docfile.stamp(path) ~= first
            local again = docfile.stamp(path)
            ngx.sleep(0.15)
            ngx.update_time()
            local later, settled_later = docfile.stamp(path)
            out.unchanged_same = later == again
            out.settled_later = settled_later
            os.remove(path)
            ngx.print(require("cjson").encode(out))
        }
    }

    location = /docfile_slices {
        content_by_lua_block {
            package.loaded["pavix.docfile"] = nil
            local docfile = require("pavix.docfile")
            package.loaded["pavix.docfile"] = nil
            local function busy(ms)
                local ran = false
                ngx.timer.at(0, function() ran = true end)
                ngx.update_time()
                local stop = ngx.now() + ms / 1000
                repeat
                    for _ = 1, 1000 do local _ = math.sqrt(2) end
                    docfile.pace()
                    ngx.update_time()
                until ngx.now() >= stop
                return ran
            end
            local out = { outside_yielded = busy(30) }
            docfile.start_slices()
            out.inside_yielded = busy(60)
            out.longest_ms = docfile.longest_slice(docfile.cpu_now()) * 1000
            docfile.stop_slices()
            ngx.print(require("cjson").encode(out))
        }
    }

    location = /random {
        content_by_lua_block {
            local random = require("pavix.random")
            local hex = {}
            for i = 1, 500 do hex[i] = random.hex16() end
            local lengths = {}
            for _, n in ipairs({ 1, 16, 100 }) do lengths[#lengths + 1] = #random.bytes(n) end
            ngx.print(require("cjson").encode({ hex = hex, lengths = lengths }))
        }
    }
}
""" % PORT


class Modules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = h.Edge(h.document([h.site(1, ["one.test"])]), extra_conf=PROBE)
        cls.edge.start()
        # The workers' user writes the files the docfile cases read.
        cls.scratch = cls.edge.path("scratch")
        os.makedirs(cls.scratch)
        os.chmod(cls.scratch, 0o777)

    @classmethod
    def tearDownClass(cls):
        cls.edge.cleanup(check_log=True)

    def get(self, path, body=None):
        status, _, data = self.edge._get(("127.0.0.1", PORT), path, method="POST" if body else "GET",
                                         body=body)
        self.assertEqual(status, 200, data[:500])
        return json.loads(data)

    def test_keys_name_declared_dictionaries_and_prefixes_that_never_overlap(self):
        keys = self.get("/keys")
        with open(self.edge.path("conf", "nginx.conf")) as f:
            declared = re.findall(r"lua_shared_dict (\S+) ", f.read())
        self.assertEqual(sorted(keys["dicts"]), sorted(declared))
        # A prefix that begins another would let one kind of key be read as
        # the other (the statistics count blacklist entries by theirs).
        prefixes = keys["prefixes"]
        for a, pa in prefixes.items():
            for b, pb in prefixes.items():
                if a != b:
                    self.assertFalse(pb.startswith(pa), "%s %r begins %s %r" % (a, pa, b, pb))

    def test_router_ids_and_hosts(self):
        doc = {"sites": [
            {"id": 1, "domains": ["a.test", "*.a.test"]},
            {"id": 2 ** 53, "domains": ["big.test"]},
            {"id": 1.5, "domains": ["half.test"]},
            {"id": "7", "domains": ["text.test"]},
            {"id": -3, "domains": ["*.Neg.Test"]},
            {"id": 4, "domains": ["*.A.Test", "*.neg.test"]},
            {"id": 5, "domains": ["A.test"]},
            "not a site",
            {"id": 6, "domains": "not a list"},
        ]}
        ids = [("1", 1), ("-3", -3), ("4", 4), ("5", 5),
               (str(2 ** 53), None),        # beyond the integers a double holds exactly
               ("1.5", None), ("2", None),
               ("7", None)]                 # an id that is no number names no server block
        hosts = [("a.test", 5),             # a later exact name replaces an earlier one
                 ("x.a.test", 1),           # the first wildcard of a suffix stands
                 ("X.NEG.test:8080", -3),
                 ("half.test", 1.5), ("text.test", "7"),
                 ("a.test:", None), ("neg.test", None), ("", None)]
        body = json.dumps({"doc": doc, "ids": [i for i, _ in ids], "hosts": [x for x, _ in hosts]})
        got = self.get("/router", body)
        self.assertEqual(list(zip([i for i, _ in ids], got["by_id"])), ids)
        self.assertEqual(list(zip([x for x, _ in hosts], got["hosts"])), hosts)

    def test_memo_keeps_answers_apart_and_bounded(self):
        got = self.get("/memo")
        # two generations of 100 at most, whatever a flood sends
        self.assertLessEqual(got.pop("kept"), 200)
        # a few of one length, not thousands: each one alive lengthens the
        # chain that every new string of its hash is compared along
        self.assertLessEqual(got.pop("same_length"), 128)
        self.assertEqual(got, {
            "owners": [True, False, True],        # one text, two lists: two answers
            "lengths": [False, True],             # a text longer than the limit is not kept
            "in_use": True,                       # an answer in use outlives the flood
            "newest": True, "oldest": True,
            "short": 5000, "other": True,
            "collected": True,
        })

    def test_docfile_reads_whole_across_chunks(self):
        path = os.path.join(self.scratch, "read-probe.json")
        got = self.get("/docfile_read?path=" + path)
        for case in got[:-1]:
            with self.subTest(size=case["size"]):
                self.assertTrue(case["same"] and case["digest"], case)
        self.assertTrue(got[-1]["missing"])
        self.assertIn(path + ": No such file", got[-1]["err"])

    def test_docfile_stamp(self):
        got = self.get("/docfile_stamp?path=" + os.path.join(self.scratch, "stamp-probe.json"))
        self.assertEqual(got, {"missing": True, "fresh_unsettled": True, "rewrite_seen": True,
                               "unchanged_same": True, "settled_later": True})

    def test_docfile_slices_yield_only_when_on(self):
        got = self.get("/docfile_slices")
        self.assertFalse(got["outside_yielded"])
        self.assertTrue(got["inside_yielded"])
        # Processor time between two yields: a slice is 5 ms of wall time.
        self.assertLess(got["longest_ms"], 15)

    def test_random_never_repeats(self):
        seen = set()
        for _ in range(8):
            got = self.get("/random")
            self.assertEqual(got["lengths"], [1, 16, 100])
            for value in got["hex"]:
                self.assertRegex(value, r"^[0-9a-f]{32}$")
                self.assertNotIn(value, seen)
                seen.add(value)


if __name__ == "__main__":
    unittest.main()
