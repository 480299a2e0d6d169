"""The routes, the framework's answers and the connection handling, against the binary."""

import http.client
import json
import re
import socket
import time
import unittest

import server_support as ss
import tvtest

VARY = "origin, access-control-request-method, access-control-request-headers"


def refusal(status):
    """The whole answer to a request refused before it was framed: empty, with the headers
    of every other answer, and the connection closed."""
    return (b"HTTP/1.1 " + status + b"\r\ncontent-length: 0\r\n"
            b"access-control-allow-origin: *\r\nvary: " + VARY.encode() + b"\r\n"
            b"Connection: close\r\n\r\n")


class Routes(ss.ServiceTestCase):

    def get_json(self, path):
        status, headers, body = self.api.request("GET", path)
        self.assertEqual(ss.header(headers, "content-type"), ["application/json"])
        return status, body.decode("utf-8")

    def test_start_lines(self):
        url = f"http://127.0.0.1:{self.api.port}"
        first = self.api.wait_for("[server] Driver MCF démarré")
        want = [
            f"[server] Driver MCF démarré → {url}",
            "[server] Endpoints :",
            f"  GET  {url}/health",
            f"  GET  {url}/check          — connectivité MCF",
            f"  GET  {url}/info           — infos device + contribuable",
            f"  GET  {url}/ports          — liste ports série",
            f"  POST {url}/bill           — créer une facture",
        ]
        lines = self.api.lines[first:first + 7]
        self.assertEqual([tvtest.message_of(line) for line in lines], want)
        for line in lines:
            self.assertIn(" INFO tarvelo_driver::server: ", line)

    def test_health(self):
        status, text = self.get_json("/health")
        self.assertEqual(status, 200)
        body = json.loads(text)
        self.assertEqual(list(body), ["device", "mock", "status", "timestamp", "version"])
        self.assertEqual(body["device"], {"pid": "6119", "vid": "03EB"})
        self.assertTrue(text.startswith('{"device":{"pid":"6119","vid":"03EB"},"mock":true,'))
        self.assertEqual((body["status"], body["version"]), ("ok", "1.0.0"))
        self.assertRegex(body["timestamp"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")

    def test_check_info_ports(self):
        self.assertEqual(self.get_json("/check"), (200, '{"status":"Ready"}'))

        status, text = self.get_json("/info")
        self.assertEqual(status, 200)
        keys = list(json.loads(text))
        self.assertEqual(len(keys), 35)
        self.assertEqual(keys, sorted(keys))
        self.assertEqual((keys[0], keys[-1]), ("address_line1", "tax_p"))

        status, text = self.get_json("/ports")
        self.assertEqual(status, 200)
        body = json.loads(text)
        self.assertEqual(list(body), ["available", "configured", "detected", "target_pid",
                                      "target_vid"])
        self.assertIsNone(body["configured"])
        self.assertEqual((body["target_pid"], body["target_vid"]), ("6119", "03EB"))
        for entry in body["available"]:
            self.assertEqual(list(entry), ["path", "usb"])

    def test_bill_on_simulated_device(self):
        status, headers, body = self.api.request(
            "POST", "/bill", json.dumps(ss.bill()), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertEqual(ss.header(headers, "content-type"), ["application/json"])
        result = json.loads(body)
        self.assertEqual(list(result), ["bill_counter", "bill_type", "datetime", "ifu",
                                        "invoice_number", "mcf_reference", "nim", "qr_code",
                                        "security_code", "total_counter"])
        self.assertTrue(all(isinstance(v, str) for v in result.values()))
        self.assertTrue(result["qr_code"].startswith("BFSECEF01;"))

    def test_framework_answers(self):
        cases = [
            # method, path, status, allow
            ("GET", "/nowhere", 404, []),
            ("GET", "/health/", 404, []),
            ("GET", "/Health", 404, []),
            ("DELETE", "/bill", 405, ["POST"]),
            ("GET", "/bill", 405, ["POST"]),
            ("POST", "/health", 405, ["GET,HEAD"]),
            ("PUT", "/info", 405, ["GET,HEAD"]),
            ("OPTIONS", "/bill", 200, ["POST"]),
            ("OPTIONS", "/health", 200, ["GET,HEAD"]),
            ("OPTIONS", "/nowhere", 200, []),
        ]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                got, headers, body = self.api.request(method, path)
                self.assertEqual(got, status)
                self.assertEqual(body, b"")
                self.assertEqual(ss.header(headers, "allow"), allow)
                self.assertEqual(ss.header(headers, "access-control-allow-origin"), ["*"])
                self.assertEqual(ss.header(headers, "vary"), [VARY])
                preflight = method == "OPTIONS"
                self.assertEqual(ss.header(headers, "access-control-allow-methods"),
                                 ["*"] if preflight else [])
                self.assertEqual(ss.header(headers, "access-control-allow-headers"),
                                 ["*"] if preflight else [])
                self.api.wait_for(f"[http] {method} {path} → {status} (")

    def test_exact_bytes_of_a_404(self):
        answer = self.api.raw(b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertEqual(answer, b"HTTP/1.1 404 Not Found\r\n"
                                 b"content-length: 0\r\n"
                                 b"access-control-allow-origin: *\r\n"
                                 b"vary: " + VARY.encode() + b"\r\n"
                                 b"Connection: close\r\n\r\n")

    def test_head_runs_get_without_body(self):
        for path in ["/health", "/check"]:
            with self.subTest(path=path):
                status, headers, body = self.api.request("HEAD", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"")
                self.assertEqual(ss.header(headers, "content-type"), ["application/json"])
                self.assertNotEqual(ss.header(headers, "content-length"), ["0"])
        # On the wire: the header announces the GET body's length and no body follows.
        answer = self.api.raw(b"HEAD /check HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        head, _, rest = answer.partition(b"\r\n\r\n")
        self.assertIn(b"content-length: 18", head)
        self.assertEqual(rest, b"")

    def test_query_plays_no_part(self):
        start = len(self.api.lines)
        status, _, _ = self.api.request("GET", "/health?verbose=1&x=%20")
        self.assertEqual(status, 200)
        self.api.wait_for("[http] GET /health → 200 (", start=start)

    def test_request_log_line(self):
        start = len(self.api.lines)
        self.api.request("GET", "/health")
        line = self.api.lines[self.api.wait_for("[http] GET /health", start=start)]
        self.assertRegex(line, r" INFO tarvelo_driver::server: \[http\] GET /health → 200 \(\d+ms\)$")

    def test_outside_text_keeps_its_line(self):
        forged = "1999-01-01T00:00:00.000000Z  INFO tarvelo_driver::server: forged"
        start = len(self.api.lines)
        status, _, body = self.api.request(
            "POST", "/bill", json.dumps(ss.bill(invoice_number="F-1\n" + forged)),
            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertTrue(json.loads(body)["invoice_number"].startswith("KRVMOCK001/"), body)
        # A path with a C1 line break (NEL) in it, as bytes the HTTP parser lets through.
        answer = self.api.raw(b"GET /a\xc2\x85b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 404 "), answer)
        self.api.wait_for("[http] GET /a\\u{85}b → 404 (", start=start)
        # Only this test's requests: the line of an earlier test's request may come late.
        ours = [m.split(" → ")[0] for m in ss.request_log_lines(self.api, start)
                if m.startswith(("[http] POST /bill", "[http] GET /a"))]
        self.assertEqual(ours, ["[http] POST /bill", "[http] GET /a\\u{85}b"])
        self.assertFalse(any(line.startswith("1999-") for line in self.api.lines[start:]))

    def test_keep_alive_on_one_connection(self):
        conn = self.api.connection()
        try:
            socks = []
            for path in ["/health", "/check", "/nowhere", "/health"]:
                conn.request("GET", path)
                resp = conn.getresponse()
                resp.read()
                self.assertIn(resp.status, (200, 404))
                self.assertFalse(resp.will_close)
                socks.append(conn.sock)
            self.assertTrue(all(s is socks[0] for s in socks))
        finally:
            conn.close()

    def test_pipelined_requests_are_answered_in_order(self):
        answer = self.api.raw(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                              b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)
        self.assertEqual(statuses, [b"200", b"404"])

    def test_bytes_that_come_while_the_connection_is_busy_are_not_missed(self):
        # The next request arrives while the last one is still on the device, or the
        # request itself comes in pieces: either way it is answered at once, not after the
        # idle deadline.
        body = json.dumps(ss.bill()).encode()
        post = (b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        health = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
        last = b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        cases = {  # the pieces sent apart, and the requests they make
            "during a bill": ([post, health, last], 3),
            "a head in two pieces": ([health[:10], health[10:], last], 2),
            "a body in two pieces": ([post[:-5], post[-5:], last], 2),
        }
        for name, (pieces, requests) in cases.items():
            with self.subTest(name), socket.create_connection(
                    ("127.0.0.1", self.api.port), timeout=5) as sock:
                for piece in pieces:
                    sock.sendall(piece)
                    time.sleep(0.03)
                answer = b""
                while chunk := sock.recv(65536):
                    answer += chunk
                statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)
                self.assertEqual(statuses, [b"200"] * requests, answer)

    def test_http_1_0(self):
        answer = self.api.raw(b"GET /health HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(b'"version":"1.0.0"}'))

        # With keep-alive asked for, the connection stays open for a second request.
        with socket.create_connection(("127.0.0.1", self.api.port), timeout=10) as sock:
            for _ in range(2):
                sock.sendall(b"GET /check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                resp = http.client.HTTPResponse(sock)
                resp.begin()
                self.assertEqual(resp.version, 10)
                self.assertEqual(resp.getheader("connection").lower(), "keep-alive")
                self.assertEqual(resp.read(), b'{"status":"Ready"}')

    def test_http2_preface_is_closed(self):
        answer = self.api.raw(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.assertEqual(answer, b"")
        # The service goes on serving.
        self.assertEqual(self.api.request("GET", "/health")[0], 200)

    def test_malformed_requests_never_stop_the_service(self):
        cases = [
            (b"\x00\x01\x02\r\n\r\n", refusal(b"400 Bad Request")),
            (b"GET\r\n\r\n", refusal(b"400 Bad Request")),
            (b"GET / HTTP/9.9\r\n\r\n", refusal(b"400 Bad Request")),
            (b"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", refusal(b"400 Bad Request")),
            (b"GET / HTTP/1.1\r\n" + b"X-A: " + b"a" * 100000 + b"\r\n\r\n",
             refusal(b"431 Request Header Fields Too Large")),
            # A head that never ends is not answered.
            (b"GET /health HTTP/1.1\r\nHost: localhost", b""),
        ]
        for data, want in cases:
            for half_close in (True, False):
                with self.subTest(data=data[:30], half_close=half_close):
                    if not want and not half_close:
                        continue  # the service waits for the rest of that head
                    self.assertEqual(self.api.raw(data, half_close=half_close), want)
        self.assertEqual(self.api.request("GET", "/health")[0], 200)

    def test_transfer_encoding(self):
        # The body of POST /health carries a bill: read as a body, it is ignored (405); taken
        # for no body, it would be read as a second request and certified.
        bill = json.dumps(ss.bill()).encode()
        smuggled = (b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (len(bill), bill))
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
        not_allowed = b"HTTP/1.1 405 Method Not Allowed\r\n"
        bad = refusal(b"400 Bad Request")
        not_implemented = refusal(b"501 Not Implemented")
        cases = [
            # fields, body, the whole answer or (for 405) its first line
            ([b"chunked"], chunked, not_allowed),
            ([b"Chunked"], chunked, not_allowed),
            ([b" chunked "], chunked, not_allowed),
            ([b"identity"], smuggled, bad),
            ([b"gzip"], smuggled, bad),
            ([b"xchunked"], smuggled, bad),
            ([b"chunked;x=1"], chunked, bad),
            ([b""], smuggled, bad),
            ([b"chunked, identity"], smuggled, bad),
            ([b"chunked, chunked"], chunked, bad),
            ([b"chunked", b"chunked"], chunked, bad),
            ([b"gzip, chunked"], chunked, not_implemented),
            ([b"gzip", b"chunked"], chunked, not_implemented),
            ([b"deflate,,chunked"], chunked, not_implemented),
        ]
        for fields, body, want in cases:
            with self.subTest(fields=fields):
                head = b"POST /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                head += b"".join(b"Transfer-Encoding: " + f + b"\r\n" for f in fields)
                answer = self.api.raw(head + b"\r\n" + body)
                if want == not_allowed:
                    self.assertTrue(answer.startswith(want), answer)
                else:
                    self.assertEqual(answer, want)
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)
        # HTTP/1.0 knows no transfer coding: a body framed by one cannot be trusted.
        answer = self.api.raw(b"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                              + chunked)
        self.assertEqual(answer, bad)
        self.assertEqual(self.api.request("GET", "/health")[0], 200)

    def test_431_reaches_a_client_still_sending_its_header(self):
        # The service refuses after 64 KiB, while the client has more to send: the answer
        # arrives whole and the connection ends with a close, not a reset that could
        # discard the answer before the client reads it.
        head = b"GET /health HTTP/1.1\r\nHost: localhost\r\nX-A: " + b"a" * 100_000 + b"\r\n\r\n"
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", self.api.port), timeout=10) as sock:
                sock.sendall(head)
                answer = b""
                while chunk := sock.recv(65536):  # a reset raises here
                    answer += chunk
                self.assertEqual(answer, refusal(b"431 Request Header Fields Too Large"))


class Monitoring(unittest.TestCase):
    def test_debug_span_and_events(self):
        with tvtest.Scratch() as home:
            api = ss.Api(home, TARVELO_LOG="info,http::trace=debug")
            try:
                start = len(api.lines)
                api.request("GET", "/health?q=1")
                finished = api.wait_for("finished processing request", start=start)
                started = api.wait_for("started processing request", start=start)
                self.assertLess(started, finished)
                line = api.lines[finished]
                self.assertIn("DEBUG request{method=GET uri=/health?q=1 version=HTTP/1.1}:", line)
                self.assertRegex(line, r"latency=\d+ ms status=200$")
            finally:
                api.close()

    def test_request_span_alone_keeps_the_request_lines(self):
        # A filter that admits only what happens inside the request span: no start lines.
        with tvtest.Scratch() as home:
            api = ss.Api(home, wait=False, TARVELO_LOG="[request]=debug")
            try:
                self.assertTrue(ss.wait_until(lambda: listening(api.port)))
                self.assertEqual(api.request("GET", "/check")[2], b'{"status":"Ready"}')
                api.wait_for("finished processing request")
                span = "request{method=GET uri=/check version=HTTP/1.1}: "
                want = [
                    f"DEBUG {span}http::trace: started processing request",
                    f" INFO {span}tarvelo_driver::driver::serial: "
                    "[mock] Appel MCF simulé (MCF_MOCK=true)",
                    f" INFO {span}tarvelo_driver::server: [http] GET /check → 200 (N)",
                    f"DEBUG {span}http::trace: finished processing request "
                    "latency=N status=200",
                ]
                got = [re.sub(r"\d+ ?ms\b", "N", line.split(" ", 1)[1]) for line in api.lines]
                self.assertEqual(got, want)
            finally:
                api.close()


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
