"""The host a request names, on a loopback listener, and the refusals of requests that
cannot be framed: each answered with the headers of every answer and logged."""

import json
import re
import unittest

import server_support as ss
import tvtest

VARY = "origin, access-control-request-method, access-control-request-headers"
POS = "https://pos.example.com"
DEVICE_JOB = "[mock] Appel MCF simulé"


def request_bytes(method, path, hosts, origin=POS, body=b"", version=b"HTTP/1.1"):
    head = method + b" " + path + b" " + version + b"\r\n"
    head += b"".join(b"Host: " + h + b"\r\n" for h in hosts)
    head += b"Origin: " + origin.encode() + b"\r\nConnection: close\r\n"
    if body:
        head += b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


def parse(answer):
    """(status, headers as a list of (lower-case name, value), body) of one raw answer."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [(k.lower(), v) for k, _, v in (line.partition(": ") for line in lines[1:])]
    return status, headers, body


class LoopbackListener(ss.ServiceTestCase):
    """The default listener (127.0.0.1) with a list of origins: a page whose name was rebound
    to this machine sends its own name in Host, and must get nothing done."""

    @classmethod
    def settings(cls):
        return {"DRIVER_CORS_ORIGINS": POS}

    def test_foreign_host_is_refused_and_nothing_runs(self):
        port = str(self.api.port).encode()
        bill = json.dumps(ss.bill()).encode()
        cases = [
            # method, path, Host fields, body, status
            (b"POST", b"/bill", [b"evil.example:" + port], bill, 421),
            (b"POST", b"/bill", [b"evil.example"], bill, 421),
            (b"GET", b"/info", [b"evil.example:" + port], b"", 421),
            (b"GET", b"/check", [b"EVIL.example."], b"", 421),
            (b"OPTIONS", b"/bill", [b"evil.example:" + port], b"", 421),
            (b"GET", b"/health", [b"localhost.evil.example"], b"", 421),
            (b"GET", b"/info", [b"127.0.0.1.evil.example"], b"", 421),
            (b"GET", b"/info", [b"192.168.1.10:" + port], b"", 421),
            (b"GET", b"/info", [b"[::ffff:127.0.0.1]"], b"", 421),
            (b"GET", b"http://evil.example/info", [b"localhost"], b"", 421),
            (b"GET", b"/info", [b"localhost:65536"], b"", 400),
            (b"GET", b"/info", [b"user@localhost"], b"", 400),
            (b"GET", b"/info", [b""], b"", 400),
            (b"GET", b"/info", [], b"", 400),
            (b"POST", b"/bill", [b"localhost", b"evil.example"], bill, 400),
            (b"POST", b"/bill", [b"localhost", b"localhost"], bill, 400),
        ]
        start = len(self.api.lines)
        for method, path, hosts, body, status in cases:
            with self.subTest(method=method, path=path, hosts=hosts):
                answer = self.api.raw(request_bytes(method, path, hosts, body=body))
                got, headers, rest = parse(answer)
                self.assertEqual(got, status, answer)
                self.assertEqual(rest, b"")
                self.assertEqual(ss.header(headers, "content-length"), ["0"])
                self.assertEqual(ss.header(headers, "vary"), [VARY])
                self.assertEqual(ss.header(headers, "access-control-allow-origin"), [POS])
                self.assertEqual(ss.header(headers, "access-control-allow-methods"), [])
                want_path = re.sub(r"^http://[^/]*", "", path.decode())
                self.api.wait_for(f"[http] {method.decode()} {want_path} → {status} (",
                                  start=start)
        # A bill now is the only one that the device sees: none of the above reached it.
        status, _, body = self.api.request("POST", "/bill", json.dumps(ss.bill()),
                                           {"Content-Type": "application/json",
                                            "Host": "localhost"})
        self.assertEqual(status, 200, body)
        self.assertTrue(json.loads(body)["security_code"].startswith("MOCKSIG"), body)
        self.api.wait_for("[http] POST /bill → 200 (", start=start)
        jobs = [m for m in self.api.messages(start) if m.startswith(DEVICE_JOB)]
        self.assertEqual(len(jobs), 1, self.api.messages(start))

    def test_loopback_names_are_served(self):
        port = str(self.api.port).encode()
        hosts = [b"localhost", b"localhost:" + port, b"LOCALHOST.:" + port, b"127.0.0.1",
                 b"127.0.0.1:" + port, b"127.1.2.3:" + port, b"[::1]", b"[::1]:" + port,
                 b"pos.localhost:" + port]
        for host in hosts:
            for method, path, status in ((b"GET", b"/health", 200), (b"GET", b"/info", 200),
                                         (b"OPTIONS", b"/bill", 200)):
                with self.subTest(host=host, method=method, path=path):
                    got, headers, body = parse(self.api.raw(request_bytes(method, path, [host])))
                    self.assertEqual(got, status)
                    self.assertEqual(ss.header(headers, "access-control-allow-origin"), [POS])
                    if method == b"GET":
                        self.assertTrue(body.startswith(b"{") and body.endswith(b"}"), body)
        # HTTP/1.0 may name no host.
        got, _, body = parse(self.api.raw(b"GET /health HTTP/1.0\r\n\r\n"))
        self.assertEqual(got, 200)
        self.assertIn(b'"status":"ok"', body)
        got, _, _ = parse(self.api.raw(b"GET /health HTTP/1.0\r\nHost: evil.example\r\n\r\n"))
        self.assertEqual(got, 421)

    def test_refusals_are_logged_with_the_headers_of_every_answer(self):
        big = b"X-A: " + b"a" * 70_000 + b"\r\n"
        cases = [
            # request, status, its [http] line's method and path, origin echoed
            (b"\x00\x01\x02\r\n\r\n", 400, "- -", False),
            (b"GET\r\n\r\n", 400, "- -", False),
            (b"GET /health HTTP/9.9\r\nOrigin: " + POS.encode() + b"\r\n\r\n", 400,
             "GET /health", False),
            (b"GET /a\xc2\x85b?q=1 HTTP/1.1\r\nBad Field: 1\r\n\r\n", 400, "GET /a\\u{85}b",
             False),
            (b"GET /health?x=1 HTTP/1.1\r\nHost: localhost\r\n" + big + b"\r\n", 431,
             "GET /health", False),
            (b"GET /" + b"a" * 70_000, 431, "- -", False),
            (b"POST /health HTTP/1.1\r\nHost: localhost\r\nOrigin: " + POS.encode() +
             b"\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "POST /health", True),
            (b"POST /health HTTP/1.1\r\nHost: localhost\r\nOrigin: " + POS.encode() +
             b"\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "POST /health", True),
            (b"OPTIONS /bill HTTP/1.1\r\nOrigin: " + POS.encode() + b"\r\n\r\n", 400,
             "OPTIONS /bill", True),
            (request_bytes(b"GET", b"/info", [b"evil.example"]), 421, "GET /info", True),
        ]
        for data, status, logged, echoed in cases:
            with self.subTest(data=data[:40]):
                start = len(self.api.lines)
                got, headers, body = parse(self.api.raw(data, half_close=True))
                self.assertEqual((got, body), (status, b""))
                self.assertEqual(ss.header(headers, "vary"), [VARY])
                self.assertEqual(ss.header(headers, "access-control-allow-origin"),
                                 [POS] if echoed else [])
                line = self.api.wait_for(f"[http] {logged} → {status} (", start=start)
                self.assertRegex(tvtest.message_of(self.api.lines[line]),
                                 r"^\[http\] \S+ \S+ → \d{3} \(\d+ms\)$")
                if status >= 500:
                    self.api.wait_for("response failed classification=Status code: 501 ",
                                      start=line)
        self.assertEqual(self.api.request("GET", "/health")[0], 200)


class ExposedListener(unittest.TestCase):
    def test_any_host_is_served(self):
        with tvtest.Scratch() as home:
            api = ss.Api(home, DRIVER_HOST="0.0.0.0")
            try:
                for host in (b"till.example:8080", b"192.168.1.10", b"evil.example"):
                    with self.subTest(host=host):
                        got, headers, body = parse(
                            api.raw(request_bytes(b"GET", b"/health", [host])))
                        self.assertEqual(got, 200)
                        self.assertIn(b'"status":"ok"', body)
                        self.assertEqual(ss.header(headers, "access-control-allow-origin"),
                                         ["*"])
                # The number of Host fields is not the listener's choice.
                for hosts in ([], [b"a", b"b"]):
                    with self.subTest(hosts=hosts):
                        got, _, _ = parse(api.raw(request_bytes(b"GET", b"/health", hosts)))
                        self.assertEqual(got, 400)
            finally:
                api.close()


if __name__ == "__main__":
    unittest.main()
