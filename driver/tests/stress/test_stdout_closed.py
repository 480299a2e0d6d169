"""Standard output going away under a serving process: the log's writes fail from then on
(a reader that left a pipe, or no descriptor 1 at all), and the service must neither die
of it nor let a log line reach a client in place of an answer."""

import http.client
import json
import os
import subprocess
import unittest

import server_support as ss
import tvtest

JSON = {"Content-Type": "application/json"}
BILL = json.dumps(ss.bill())



class StdoutGone(unittest.TestCase):
    def serve_a_round(self, port):
        """Every kind of answer, each of which writes a request log line (some also a
        monitoring line or a simulated-MCF notice), over one keep-alive connection."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        try:
            for _ in range(20):
                for method, path, body, want in [("GET", "/health", None, 200),
                                                 ("GET", "/check", None, 200),
                                                 ("GET", "/nowhere", None, 404),
                                                 ("POST", "/bill", "{", 400),
                                                 ("DELETE", "/bill", None, 405)]:
                    conn.request(method, path, body=body, headers=JSON if body else {})
                    resp = conn.getresponse()
                    data = resp.read()
                    self.assertEqual(resp.status, want, data)
                    if path == "/health":
                        self.assertEqual(json.loads(data)["status"], "ok")
            conn.request("POST", "/bill", body=BILL, headers=JSON)
            resp = conn.getresponse()
            data = resp.read()
            self.assertEqual(resp.status, 200, data)
            self.assertTrue(json.loads(data)["security_code"].startswith("MOCKSIG"), data)
        finally:
            conn.close()

    def start(self, home, port, **popen):
        env = tvtest.clean_env(home, MCF_MOCK="1", DRIVER_PORT=str(port), TARVELO_LOG="trace")
        return subprocess.Popen([tvtest.BIN], env=env, cwd=home, stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, **popen)

    def test_reader_of_the_pipe_leaves(self):
        with tvtest.Scratch() as home:
            port = tvtest.free_port()
            proc = self.start(home, port, stdout=subprocess.PIPE)
            try:
                for line in proc.stdout:
                    if b"  POST " in line:
                        break
                proc.stdout.close()  # every later write of the log meets a broken pipe
                self.serve_a_round(port)
                self.serve_a_round(port)
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                _, err = proc.communicate(timeout=10)
            self.assertEqual(err, b"")

    def test_no_descriptor_1_from_the_start(self):
        # Started with descriptor 1 closed: whatever the service opens first may take the
        # number 1, and the log must not write into it.
        with tvtest.Scratch() as home:
            port = tvtest.free_port()
            proc = self.start(home, port, preexec_fn=lambda: os.close(1))
            try:
                ss.wait_for_port(port, proc)
                self.serve_a_round(port)
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                _, err = proc.communicate(timeout=10)
            self.assertEqual(err, b"")


if __name__ == "__main__":
    unittest.main()
