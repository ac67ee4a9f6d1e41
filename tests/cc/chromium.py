"""Headless Chromium driven over its DevTools pipe, for tests and
benchmarks that need a real browser to run a page's script.

    with Chromium(resolve_to="127.0.0.1") as browser:
        page = browser.new_page()
        page.navigate("http://s3.test/")
        page.wait_for("document.body.innerText.startsWith('origin')", timeout=10)

The browser talks over file descriptors 3 and 4 (messages ending in a NUL
byte), so nothing listens on a port and no client library is needed. Each
instance has its own fresh profile, removed when it is closed.
"""
import json
import select
import os
import shutil
import subprocess
import tempfile
import time

CHROMIUM = os.environ.get("PAVIX_CHROMIUM", "/usr/bin/chromium")

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe",
]


class BrowserError(Exception):
    pass


class Chromium:
    def __init__(self, resolve_to=None):
        """resolve_to: an address every host name resolves to (no DNS needed)."""
        self.profile = tempfile.mkdtemp(prefix="pavix-chromium.")
        flags = FLAGS + ["--user-data-dir=" + self.profile]
        if resolve_to:
            flags.append(f"--host-resolver-rules=MAP * {resolve_to}, EXCLUDE localhost")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # the browser reads commands from descriptor 3 and writes to 4
        self.process = subprocess.Popen(
            [CHROMIUM] + flags + ["about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=lambda: (os.dup2(to_browser_r, 3), os.dup2(from_browser_w, 4)))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 0
        self._pending = b""
        self.events = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("Browser.close", timeout=5)
            except (BrowserError, OSError):
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("Chromium sent nothing in time")

            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 16)
                if not chunk:
                    raise BrowserError("Chromium closed its pipe (exit status %s)" % self.process.poll())
                self._pending += chunk
        message, self._pending = self._pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        """Sends one command and returns its result; events that arrive
        meanwhile are kept in self.events."""
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self._to_browser, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def new_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, session)


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def call(self, method, params=None, timeout=30):
        return self.browser.call(method, params, session=self.session, timeout=timeout)

    def navigate(self, url):
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError(f"{url}: {result['errorText']}")

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page, None while the
        page is between documents."""
        try:
            result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        except BrowserError:
            return None
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    def wait_for(self, expression, timeout, interval=0.01):
        """Seconds until the expression is true in the page."""
        start = time.monotonic()
        while True:
            if self.evaluate(expression):
                return time.monotonic() - start
            if time.monotonic() - start > timeout:
                raise BrowserError(f"not true within {timeout} s: {expression}")
            time.sleep(interval)

    def cookies(self):
        return {c["name"]: c["value"] for c in self.call("Network.getAllCookies").get("cookies", [])}
