"""A real browser on another origin posts a bill: the preflight and the CORS headers must
let it read the certification data."""

import functools
import http.server
import json
import os
import shutil
import subprocess
import threading
import unittest

import server_support as ss
import tvtest

PAGE = """<!doctype html>
<html><body><pre id="result">pending</pre>
<script>
fetch("http://127.0.0.1:%(port)d/bill", {
  method: "POST",
  headers: {"Content-Type": "application/json", "X-Pos-Terminal": "7"},
  body: JSON.stringify(%(bill)s),
})
  .then(r => r.json().then(body => ({status: r.status, body})))
  .then(got => { document.getElementById("result").textContent = "DONE " + JSON.stringify(got); })
  .catch(e => { document.getElementById("result").textContent = "FAILED " + e; });
</script></body></html>
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
class Browser(unittest.TestCase):
    def run_page(self, home, api):
        site = os.path.join(home, "site")
        os.mkdir(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(PAGE % {"port": api.port, "bill": json.dumps(ss.bill())})
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", self.page_port), functools.partial(Quiet, directory=site))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            profile = os.path.join(home, "profile")
            os.mkdir(profile)
            done = subprocess.run(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--virtual-time-budget=20000",
                 "--dump-dom", f"http://127.0.0.1:{self.page_port}/index.html"],
                capture_output=True, text=True, timeout=120, env={**os.environ, "HOME": home})
            return done.stdout
        finally:
            server.shutdown()
            server.server_close()

    def certify_from_page(self, origins):
        with tvtest.Scratch() as home:
            self.page_port = tvtest.free_port()
            env = {} if origins is None else {
                "DRIVER_CORS_ORIGINS": origins % {"page": f"http://127.0.0.1:{self.page_port}"}}
            api = ss.Api(home, **env)
            try:
                dom = self.run_page(home, api)
                start = dom.find("DONE ")
                self.assertNotEqual(start, -1, dom)
                got = json.loads(dom[start + 5:dom.index("</pre>", start)])
                self.assertEqual(got["status"], 200)
                self.assertEqual(list(got["body"])[0], "bill_counter")
                self.assertTrue(got["body"]["qr_code"].startswith("BFSECEF01;"))
                # The browser asked first, then posted.
                preflight = api.wait_for("[http] OPTIONS /bill → 200 (")
                post = api.wait_for("[http] POST /bill → 200 (")
                self.assertLess(preflight, post)
            finally:
                api.close()

    def test_unlisted_origin_cannot_read(self):
        with tvtest.Scratch() as home:
            self.page_port = tvtest.free_port()
            api = ss.Api(home, DRIVER_CORS_ORIGINS="http://elsewhere.test")
            try:
                dom = self.run_page(home, api)
                self.assertIn("FAILED ", dom)
                # The preflight was answered, without the header, so the post never came.
                api.wait_for("[http] OPTIONS /bill → 200 (")
                self.assertEqual([m for m in ss.request_log_lines(api) if "POST" in m], [])
            finally:
                api.close()

    def test_any_origin(self):
        self.certify_from_page(None)

    def test_listed_origin(self):
        self.certify_from_page("http://elsewhere.test,%(page)s")


if __name__ == "__main__":
    unittest.main()
