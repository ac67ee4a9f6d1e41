#!/usr/bin/env python3
"""The development control plane as a node and an operator meet it.

Runs inside a private network namespace, so it may take a fixed port."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import urllib.error

DEVMASTER = sys.argv.pop(1) if len(sys.argv) > 1 else "build/pavix-devmaster"
PORT = 18080
BASE = f"http://127.0.0.1:{PORT}"
TOKEN = "node-token-123"


def request(method, path, body=None, token=TOKEN, content_type="application/json", auth=None):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(BASE + path, data=data, method=method)
    if auth is not None:
        req.add_header("Authorization", auth)
    elif token is not None:
        req.add_header("Authorization", "Bearer " + token)
    if content_type is not None:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=5) as res:
            return res.status, dict(res.headers), res.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, dict(err.headers), err.read().decode()


def wait_listening(proc):
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("devmaster ended at start: " + proc.stderr.read().decode())
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("devmaster did not start listening")


class Devmaster(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.doc = os.path.join(self.dir.name, "doc.json")
        self.log = os.path.join(self.dir.name, "devmaster.log")
        self.challenge = os.path.join(self.dir.name, "challenge.json")
        token_file = os.path.join(self.dir.name, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        # A stale version of another letter case must not survive beside ours.
        self.write_doc({"Version": 99, "generated_at": 1, "sites": [{"id": 1, "domains": ["a.example"]}]})
        self.proc = subprocess.Popen(
            [DEVMASTER, "-doc", self.doc, "-token-file", token_file, "-listen", f"127.0.0.1:{PORT}"],
            stderr=subprocess.PIPE)
        wait_listening(self.proc)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.assertEqual(self.proc.wait(timeout=10), 0)
        self.proc.stderr.close()
        self.dir.cleanup()

    def write_doc(self, doc):
        text = doc if isinstance(doc, str) else json.dumps(doc, indent=2)
        tmp = self.doc + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.doc)

    def config(self):
        status, headers, body = request("GET", "/api/node/config")
        self.assertEqual(status, 200, body)
        self.assertTrue(headers["Content-Type"].startswith("application/json"))
        return json.loads(body)

    def heartbeat(self, payload=None):
        payload = payload or {"cpu_percent": 1.5, "edge_status": "running", "agent_version": "1.0.0"}
        status, _, body = request("POST", "/api/node/heartbeat", json.dumps(payload))
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def reports(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def test_document_is_served_with_one_version_key(self):
        doc = self.config()
        self.assertEqual(doc["sites"], [{"id": 1, "domains": ["a.example"]}])
        self.assertEqual(doc["generated_at"], 1)
        self.assertNotIn("Version", doc)
        self.assertIsInstance(doc["version"], int)
        self.assertGreater(doc["version"], 0)

    def test_version_rises_with_each_change_of_content_only(self):
        first = self.config()["version"]
        self.assertEqual(self.heartbeat()["config_version"], first)

        with open(self.doc) as f:
            self.write_doc(f.read())  # rewritten, same content
        self.assertEqual(self.config()["version"], first)

        self.write_doc({"sites": []})
        second = self.config()["version"]
        self.assertGreater(second, first)
        self.assertEqual(self.heartbeat()["config_version"], second)

        # A broken edit keeps the last good document in force.
        self.write_doc('{"sites": [')
        self.assertEqual(self.config(), {"sites": [], "version": second})
        self.assertEqual(self.heartbeat()["config_version"], second)
        self.write_doc("[1, 2]")
        self.assertEqual(self.config()["version"], second)

        self.write_doc({"sites": [], "global": {}})
        self.assertGreater(self.config()["version"], second)

    def test_challenge_follows_the_commands(self):
        self.assertNotIn("challenge", self.heartbeat())

        subprocess.run([DEVMASTER, "set-challenge", self.challenge, "a.example", "tok-1", "tok-1.thumb"],
                       check=True)
        self.assertEqual(self.heartbeat()["challenge"],
                         {"domain": "a.example", "token": "tok-1", "key_auth": "tok-1.thumb"})

        subprocess.run([DEVMASTER, "clear-challenge", self.challenge], check=True)
        self.assertNotIn("challenge", self.heartbeat())

        with open(self.challenge, "w") as f:
            f.write('{"domain": "a.example", "token": 5}')
        self.assertNotIn("challenge", self.heartbeat())

        bad = subprocess.run([DEVMASTER, "set-challenge", self.challenge, "a.example", "", "x"],
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 2)

    def test_every_report_is_one_log_line(self):
        pretty = json.dumps({"cpu_percent": 0, "edge_status": "stopped", "blacklisted": 3}, indent=4)
        status, _, _ = request("POST", "/api/node/heartbeat", pretty)
        self.assertEqual(status, 200)
        records = {"records": [{"ts": 1800000000, "site_id": 1, "requests": 7}]}
        status, _, _ = request("POST", "/api/node/stats", json.dumps(records))
        self.assertEqual(status, 200)
        request("POST", "/api/node/stats", "{}")            # refused: not logged
        request("POST", "/api/node/heartbeat", "{}", token="wrong")  # refused: not logged

        heartbeat, stats = self.reports()
        self.assertEqual(heartbeat["kind"], "heartbeat")
        self.assertEqual(heartbeat["body"]["blacklisted"], 3)
        self.assertEqual(heartbeat["peer"], "127.0.0.1")
        self.assertEqual(heartbeat["answer"]["config_version"], self.config()["version"])
        self.assertEqual(stats["kind"], "stats")
        self.assertEqual(stats["body"], records)
        self.assertRegex(stats["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_token_is_checked(self):
        cases = [
            ("no header", None, 401),
            ("other scheme", "Basic " + TOKEN, 401),
            ("wrong token", "Bearer nope", 401),
            ("token with more", "Bearer " + TOKEN + "x", 401),
            ("prefix of token", "Bearer " + TOKEN[:-1], 401),
            ("empty token", "Bearer ", 401),
            ("right token", "Bearer " + TOKEN, 200),
            ("scheme in lower case", "bearer " + TOKEN, 200),
        ]
        for name, auth, want in cases:
            with self.subTest(name):
                status, headers, body = request("GET", "/api/node/config", token=None, auth=auth)
                self.assertEqual(status, want, body)
                if want == 401:
                    self.assertIn("WWW-Authenticate", headers)
                    self.assertIn("token", body)

    def test_bad_requests_get_a_sentence(self):
        cases = [
            ("unknown path", "GET", "/api/node/other", None, "application/json", 404, "/api/node/config"),
            ("config by POST", "POST", "/api/node/config", "{}", "application/json", 405, "takes GET"),
            ("heartbeat by GET", "GET", "/api/node/heartbeat", None, "application/json", 405, "takes POST"),
            ("heartbeat not JSON", "POST", "/api/node/heartbeat", "cpu=1", "application/json", 400, "not valid JSON"),
            ("heartbeat an array", "POST", "/api/node/heartbeat", "[]", "application/json", 400, "JSON object"),
            ("heartbeat as a form", "POST", "/api/node/heartbeat", "{}", "application/x-www-form-urlencoded", 400, "Content-Type"),
            ("stats without records", "POST", "/api/node/stats", "{}", "application/json", 400, "records"),
            ("stats records not a list", "POST", "/api/node/stats", '{"records": {}}', "application/json", 400, "records"),
            ("stats record not an object", "POST", "/api/node/stats", '{"records": [1]}', "application/json", 400, "object"),
        ]
        for name, method, path, body, ctype, want, phrase in cases:
            with self.subTest(name):
                status, headers, text = request(method, path, body, content_type=ctype)
                self.assertEqual(status, want, text)
                self.assertIn(phrase, text)
                self.assertTrue(text.strip().endswith("."), text)
                if want == 405:
                    self.assertIn("Allow", headers)
        self.assertFalse(os.path.exists(self.log) and self.reports())


class StartUp(unittest.TestCase):
    def run_devmaster(self, *args):
        return subprocess.run([DEVMASTER, *args], capture_output=True, text=True, timeout=10)

    def test_refusals_at_start(self):
        with tempfile.TemporaryDirectory() as d:
            good = os.path.join(d, "doc.json")
            with open(good, "w") as f:
                f.write('{"sites": []}')
            array = os.path.join(d, "array.json")
            with open(array, "w") as f:
                f.write("[]")
            cases = [
                ("missing document", ["-doc", os.path.join(d, "none.json"), "-token", "t"], 1, "cannot read"),
                ("document not an object", ["-doc", array, "-token", "t"], 1, "JSON object"),
                ("no token", ["-doc", good], 2, "token"),
                ("two tokens", ["-doc", good, "-token", "t", "-token-file", good], 2, "token"),
                ("empty token", ["-doc", good, "-token="], 2, "token"),
                ("unknown option", ["-doc", good, "-token", "t", "-port", "1"], 2, "unknown option -port"),
                ("bad listen", ["-doc", good, "-token", "t", "-listen", "8080"], 2, "ADDR:PORT"),
            ]
            for name, args, want, phrase in cases:
                with self.subTest(name):
                    res = self.run_devmaster(*args)
                    self.assertEqual(res.returncode, want, res.stderr)
                    self.assertIn(phrase, res.stderr)

    def test_busy_port_is_named(self):
        with tempfile.TemporaryDirectory() as d, socket.socket() as busy:
            busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            busy.bind(("127.0.0.1", PORT + 1))
            busy.listen()
            doc = os.path.join(d, "doc.json")
            with open(doc, "w") as f:
                f.write("{}")
            res = self.run_devmaster("-doc", doc, "-token", "t", "-listen", f"127.0.0.1:{PORT + 1}")
            self.assertEqual(res.returncode, 1)
            self.assertIn(f"cannot listen on 127.0.0.1:{PORT + 1}", res.stderr)


if __name__ == "__main__":
    unittest.main()
