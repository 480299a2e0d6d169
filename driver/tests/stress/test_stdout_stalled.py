"""Standard output that nobody reads (a stalled journal, a terminal paused with Ctrl-S): the
service goes on answering, drops lines it cannot hold, and once the output is read again
writes whole lines and one line with the count of those it dropped."""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import server_support as ss
import tvtest

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
WHOLE_LINE = re.compile(r"^" + TIME + r" (TRACE|DEBUG| INFO| WARN|ERROR) \S.*$")
DROPPED = re.compile(r"^" + TIME + r"  WARN tarvelo_driver: \[log\] Sortie du journal saturée — "
                     r"lignes perdues : (\d+)$")
# Enough log for the queue many times over, even if every line were short.
ROUNDS, BATCH = 40, 200



class Drain:
    """Reads the pipe to its end in the background."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while chunk := os.read(self.fd, 65536):
            with self.lock:
                self.data += chunk

    def lines(self):
        with self.lock:
            text = bytes(self.data)
        # Whole lines only: a read can end inside a character of the line still coming.
        return text[:text.rfind(b"\n") + 1].decode("utf-8").split("\n")[:-1]

    def wait_for(self, predicate, timeout=10.0):
        return ss.wait_until(lambda: predicate(self.lines()), timeout)


class StalledOutput(unittest.TestCase):
    def test_nobody_reads_standard_output(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        with tvtest.Scratch() as home:
            port = tvtest.free_port()
            env = tvtest.clean_env(home, MCF_MOCK="1", DRIVER_PORT=str(port), TARVELO_LOG="trace")
            proc = subprocess.Popen([tvtest.BIN], env=env, cwd=home, stdin=subprocess.DEVNULL,
                                    stdout=write_end, stderr=subprocess.PIPE)
            os.close(write_end)
            try:
                ss.wait_for_port(port, proc)
                self.flood(port)
                health, bill = self.answered_while_stalled(port)
                print(f"while stalled: /health {health * 1000:.1f} ms, bill {bill * 1000:.1f} ms",
                      file=sys.stderr)
                self.assertIsNone(proc.poll())

                drain = Drain(read_end)
                self.assertTrue(drain.wait_for(lambda ls: any(DROPPED.match(l) for l in ls)),
                                drain.lines()[-5:])
                lines = drain.lines()
                for line in lines:
                    self.assertRegex(line, WHOLE_LINE)
                notices = [int(m.group(1)) for m in map(DROPPED.match, lines) if m]
                self.assertEqual(len(notices), 1, notices)
                self.assertGreater(notices[0], 0)
                # The output flows again: a new request's line comes after the count.
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/health?after")
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
                self.assertTrue(drain.wait_for(lambda ls: any("[http] GET /health" in l for l in
                                                              ls[len(lines):])))
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                _, err = proc.communicate(timeout=10)
            self.assertEqual(err, b"")

    def flood(self, port):
        """Far more log than the queue holds, as pipelined requests on a few connections."""
        request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        def one(failures):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                    for _ in range(ROUNDS):
                        sock.sendall(request * BATCH)
                        data = b""
                        while data.count(b"HTTP/1.1 200 ") < BATCH:
                            chunk = sock.recv(65536)
                            if not chunk:
                                raise AssertionError("connection closed")
                            data += chunk
            except (OSError, AssertionError) as error:
                failures.append(error)

        failures = []
        threads = [threading.Thread(target=one, args=(failures,)) for _ in range(4)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        print(f"{4 * ROUNDS * BATCH} requests in {time.monotonic() - started:.2f} s",
              file=sys.stderr)

    def answered_while_stalled(self, port):
        """/health and a bill on new connections: how long each took."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        started = time.monotonic()
        conn.request("GET", "/health")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(json.loads(resp.read())["status"], "ok")
        health = time.monotonic() - started
        conn.close()

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        started = time.monotonic()
        conn.request("POST", "/bill", body=json.dumps(ss.bill()),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        bill = time.monotonic() - started
        self.assertEqual(resp.status, 200, data)
        self.assertTrue(json.loads(data)["security_code"].startswith("MOCKSIG"), data)
        conn.close()
        self.assertLess(health, 1.0)
        self.assertLess(bill, 2.0)
        return health, bill


if __name__ == "__main__":
    unittest.main()
