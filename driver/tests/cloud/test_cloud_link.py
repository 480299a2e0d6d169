"""The cloud link of the running service against a real WebSocket platform (python3-websockets)."""

import base64
import contextlib
import json
import socket
import time
import unittest
import urllib.request
import warnings

import cloud_support
from cloud_support import CloudPeer, cloud_env, messages
import tvtest

BILL_PAYLOAD = {
    "isf": "ISF-TEST", "invoice_number": "F-0001", "operator_name": "Caisse 1",
    "products": [{"label": "Stylo", "tax": "B", "price": 1180.0, "quantity": 1}],
    "payments": [{"mode": "V", "amount": 1180.0}],
}


@contextlib.contextmanager
def service_in_cloud_mode(url, binary=None, **overrides):
    with tvtest.Scratch() as home:
        env = cloud_env(home, url, **overrides)
        service = tvtest.Service(env, home, binary=binary)
        try:
            yield service
        finally:
            service.stop()


@contextlib.contextmanager
def peer(**options):
    p = CloudPeer(**options)
    try:
        yield p
    finally:
        p.stop()


def recv_json(conn, timeout=10):
    return conn.recv(timeout)[1]


class MessageExchange(unittest.TestCase):
    """One service on the simulated MCF, one connection, the four message kinds."""

    @classmethod
    def setUpClass(cls):
        cls._stack = contextlib.ExitStack()
        cls.peer = cls._stack.enter_context(peer())
        cls.service = cls._stack.enter_context(service_in_cloud_mode(cls.peer.url()))
        cls.conn = cls.peer.next_connection()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def ask(self, text):
        self.conn.send(text)
        return recv_json(self.conn)

    def test_connect_log_lines(self):
        self.service.wait_for("[wss] Connecté au cloud KRV ✓")
        url = self.peer.url()
        self.assertIn(f"[wss] Mode cloud activé — connexion vers {url}",
                      messages(self.service, "Mode cloud"))
        self.assertIn(f"[wss] Connexion à {url}…", messages(self.service, "Connexion à"))
        self.assertEqual(self.conn.path, "/mcf/ws")
        self.assertIn(("Authorization", "Bearer krv_test_0123456789"), self.conn.headers)
        self.assertFalse(any("krv_test_0123456789" in line for line in self.service.lines))

    def test_check(self):
        start = len(self.service.lines)
        self.assertEqual(self.ask('{"type":"CHECK"}'),
                         '{"data":{"status":"Ready"},"status":"success","type":"CHECK_RESULT"}')
        self.service.wait_for("[wss] CHECK reçu", start=start)

    def test_info(self):
        start = len(self.service.lines)
        reply = self.ask('{"type":"INFO"}')
        self.assertTrue(reply.startswith('{"data":{'), reply)
        self.assertTrue(reply.endswith(',"status":"success","type":"INFO_RESULT"}'), reply)
        data = json.loads(reply)["data"]
        self.assertEqual(len(data), 35)
        self.assertEqual(list(data), sorted(data))
        self.assertEqual(data["mid"], "XX01000001-1")
        self.assertEqual(data["tax_b"], "18.00")
        i = self.service.wait_for("[wss] INFO reçu", start=start)
        self.service.wait_for("[mock] Appel MCF simulé (MCF_MOCK=true)", start=i)

    def test_ports(self):
        reply = self.ask('{"type":"PORTS"}')
        self.assertTrue(reply.startswith('{"data":{"available":['), reply)
        self.assertTrue(reply.endswith('"status":"success","type":"PORTS_RESULT"}'), reply)
        data = json.loads(reply)["data"]
        self.assertEqual(list(data), ["available", "configured", "detected", "target_pid",
                                      "target_vid"])
        self.assertIsNone(data["configured"])
        self.assertEqual((data["target_vid"], data["target_pid"]), ("03EB", "6119"))
        self.service.wait_for("[wss] PORTS reçu")

    def test_bill(self):
        start = len(self.service.lines)
        msg = json.dumps({"type": "BILL", "invoiceId": 'inv-"7"', "payload": BILL_PAYLOAD})
        reply = self.ask(msg)
        self.assertTrue(reply.startswith(
            '{"type":"BILL_RESULT","invoiceId":"inv-\\"7\\"","status":"success","data":{'), reply)
        data = json.loads(reply)["data"]
        self.assertEqual(list(data), ["qr_code", "security_code", "nim", "ifu", "invoice_number",
                                      "datetime", "bill_counter", "total_counter", "bill_type",
                                      "mcf_reference"])
        self.assertEqual(data["nim"], "XX01000001-1")
        self.assertTrue(data["invoice_number"].startswith("KRVMOCK001/"), data)
        self.service.wait_for('[wss] BILL reçu — invoiceId: inv-"7"', start=start)
        self.service.wait_for(f'[wss] CERTIFIED inv-"7" — DGI# {data["invoice_number"]}',
                              start=start)

    def test_unreadable_text_and_pong_get_no_reply(self):
        start = len(self.service.lines)
        long_text = "x" * 199 + "é" + "tail"
        for text in ['{"type":"PONG"}', "hello", '{"type":"PING"}', long_text]:
            self.conn.send(text)
        # The next reply is the CHECK's: nothing was answered before it.
        self.assertIn("CHECK_RESULT", self.ask('{"type":"CHECK"}'))
        warns = messages(self.service, "Message non reconnu")
        self.assertIn("[wss] Message non reconnu : expected value at line 1 column 1"
                      " — payload: hello", warns)
        self.assertIn("[wss] Message non reconnu : unknown variant `PING`, expected one of "
                      "`BILL`, `CHECK`, `INFO`, `PORTS`, `PONG` at line 1 column 14 — payload: "
                      '{"type":"PING"}', warns)
        self.assertTrue(any(w.endswith("— payload: " + "x" * 199) for w in warns), warns)
        self.assertFalse(any('payload: {"type":"PONG"}' in line
                             for line in self.service.lines[start:]))

    def test_ping_is_answered_with_the_same_payload(self):
        self.conn.ping(b"tv-ping-42")
        self.conn.ping(b"")


class OpeningRequest(unittest.TestCase):
    def test_fields_and_order_as_sent(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            url = f"ws://127.0.0.1:{port}/mcf/ws?site=4"
            with service_in_cloud_mode(url, key="krv_test\tsecret") as service:
                requests = []
                for _ in range(2):
                    listener.settimeout(10)
                    conn, _ = listener.accept()
                    with conn:
                        data = b""
                        while b"\r\n\r\n" not in data:
                            chunk = conn.recv(4096)
                            if not chunk:
                                break
                            data += chunk
                    requests.append(data)
                self.assertFalse(any("secret" in line for line in service.lines))
        keys = []
        for raw in requests:
            lines = raw.decode("ascii").split("\r\n")
            self.assertEqual(lines[-2:], ["", ""])
            self.assertEqual(lines[0], "GET /mcf/ws?site=4 HTTP/1.1")
            names = [line.split(":", 1)[0] for line in lines[1:-2]]
            self.assertEqual(names, ["Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                     "Sec-WebSocket-Key", "Authorization"])
            fields = dict(line.split(": ", 1) for line in lines[1:-2])
            self.assertEqual(fields["Host"], f"127.0.0.1:{port}")
            self.assertEqual(fields["Connection"], "Upgrade")
            self.assertEqual(fields["Upgrade"], "websocket")
            self.assertEqual(fields["Sec-WebSocket-Version"], "13")
            self.assertEqual(fields["Authorization"], "Bearer krv_test\tsecret")
            key = fields["Sec-WebSocket-Key"]
            self.assertEqual(len(base64.b64decode(key, validate=True)), 16)
            self.assertTrue(key.endswith("=="))
            keys.append(key)
        self.assertNotEqual(keys[0], keys[1])


class Reconnection(unittest.TestCase):
    def test_clean_close_reconnects_after_one_second(self):
        with peer() as p, service_in_cloud_mode(p.url()) as service:
            first = p.next_connection()
            first.close()
            second = p.next_connection(timeout=5)
            gap = second.accepted_at - first.accepted_at
            self.assertGreaterEqual(gap, 0.95)
            self.assertLess(gap, 3)
            service.wait_for("[wss] Connexion fermée. Reconnexion dans 1s…")

    def test_refused_key_backs_off_doubling(self):
        with peer(refuse_status=401) as p, service_in_cloud_mode(
                p.url(), binary=cloud_support.TESTHOOKS_BIN,
                TARVELO_TEST_RECONNECT_UNIT_MS="40") as service:
            wanted = [1, 2, 4, 8, 16, 32, 60, 60]
            service.wait_for("Reconnexion dans 60s…", timeout=30)
            deadline = time.monotonic() + 10
            while len(p.attempts) < len(wanted) + 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            warns = messages(service, "Connexion perdue")
            for delay, line in zip(wanted, warns):
                self.assertEqual(line, "[wss] Connexion perdue : Erreur connexion WebSocket : "
                                       f"HTTP error: 401 Unauthorized. Reconnexion dans {delay}s…")
            gaps = [b - a for a, b in zip(p.attempts, p.attempts[1:])]
            for delay, gap in zip(wanted, gaps):
                self.assertGreaterEqual(gap, delay * 0.040 * 0.9, (delay, gaps))

    def test_cut_connection_is_a_failure(self):
        with peer() as p, service_in_cloud_mode(
                p.url(), binary=cloud_support.TESTHOOKS_BIN,
                TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
            p.next_connection().cut()
            service.wait_for("[wss] Connexion perdue : Erreur lecture WebSocket : WebSocket "
                             "protocol error: Connection reset without closing handshake. "
                             "Reconnexion dans 1s…")
            p.next_connection(timeout=5)


class KeepAlive(unittest.TestCase):
    def test_pings_caught_up_after_a_long_bill(self):
        period = 0.1
        with peer() as p, service_in_cloud_mode(
                p.url(), binary=cloud_support.TESTHOOKS_BIN,
                TARVELO_TEST_PING_INTERVAL_MS=str(int(period * 1000))):
            conn = p.next_connection()
            at, first = conn.recv()
            self.assertEqual(first, '{"type":"PING"}')
            self.assertGreaterEqual(at - conn.accepted_at, period * 0.8)
            # Sixty products at the simulated MCF's 10 ms per command outlast several periods.
            payload = dict(BILL_PAYLOAD, products=[BILL_PAYLOAD["products"][0]] * 60)
            conn.send(json.dumps({"type": "BILL", "invoiceId": "slow", "payload": payload}))
            sent_at = time.monotonic()
            conn.send('{"type":"CHECK"}')
            while True:
                at, text = conn.recv()
                self.assertNotIn("CHECK_RESULT", text, "the CHECK overtook the BILL")
                if "BILL_RESULT" in text:
                    break
                # Only ticks that were already on their way may arrive before the result.
                self.assertLess(at - sent_at, period / 2, "a PING was sent during the BILL")
            handled = at - sent_at
            self.assertGreater(handled, 3 * period, "the BILL was too quick to show anything")
            # The missed ticks follow back to back (the CHECK's answer among them).
            caught_up, check_answered, last = 0, False, at
            while True:
                t, text = conn.recv()
                if t - last > period / 2:
                    break
                last = t
                if "CHECK_RESULT" in text:
                    check_answered = True
                    continue
                self.assertEqual(text, '{"type":"PING"}')
                caught_up += 1
            self.assertGreaterEqual(caught_up, int(handled / period) - 1, (caught_up, handled))
            self.assertTrue(check_answered or "CHECK_RESULT" in text)


class Failures(unittest.TestCase):
    def run_until(self, url, needle, key="krv_test_key", **overrides):
        with service_in_cloud_mode(url, key=key, binary=cloud_support.TESTHOOKS_BIN,
                                   TARVELO_TEST_RECONNECT_UNIT_MS="20", **overrides) as service:
            service.wait_for(needle)
            return service

    def test_connection_failure_texts(self):
        cases = [
            ("ws://127.0.0.1:1/mcf/ws", "krv\n",
             "[wss] Connexion perdue : API key invalide : failed to parse header value. "
             "Reconnexion dans 1s…", False),
            ("/mcf/ws", "krv",
             "[wss] Connexion perdue : URL invalide : URL error: No host name in the URL. "
             "Reconnexion dans 1s…", False),
            ("http://127.0.0.1/mcf/ws", "krv",
             "[wss] Connexion perdue : Erreur connexion WebSocket : URL error: URL scheme not "
             "supported. Reconnexion dans 1s…", True),
        ]
        for url, key, want, tried in cases:
            with self.subTest(url=url):
                service = self.run_until(url, want, key=key)
                self.assertEqual(bool(messages(service, "[wss] Connexion à")), tried)

    def test_key_outside_ascii_fails_the_handshake(self):
        with peer() as p:
            self.run_until(p.url(), "Erreur connexion WebSocket : UTF-8 encoding error",
                           key="krv_clé")

    def test_untrusted_certificate_fails_verification(self):
        with tvtest.Scratch() as folder:
            context = cloud_support.self_signed_context(folder)
            with peer(ssl_context=context) as p:
                service = self.run_until(p.url("wss", "localhost"), "Reconnexion dans 2s…")
                line = messages(service, "Connexion perdue")[0]
                self.assertTrue(line.startswith(
                    "[wss] Connexion perdue : Erreur connexion WebSocket : IO error: "), line)
                self.assertIn("certificate verify failed", line)
                self.assertEqual(p.connections.qsize(), 0)

    def test_oversized_frame_and_message(self):
        mib = 1 << 20
        cases = [
            ("a frame", lambda: "a" * (17 * mib), f"Message too long: {17 * mib} > {16 * mib}"),
            ("a message", lambda: ["a" * (14 * mib)] * 5,
             f"Message too long: {70 * mib} > {64 * mib}"),
        ]
        with peer() as p, service_in_cloud_mode(
                p.url(), binary=cloud_support.TESTHOOKS_BIN,
                TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
            for name, make, text in cases:
                with self.subTest(name):
                    conn = p.next_connection()
                    with contextlib.suppress(Exception):
                        conn._run(conn.ws.send(make()), timeout=30)
                    service.wait_for("[wss] Connexion perdue : Erreur lecture WebSocket : "
                                     f"Space limit exceeded: {text}.", timeout=30)

    def test_http_api_runs_on_while_the_cloud_link_fails(self):
        port = tvtest.free_port()
        with service_in_cloud_mode("ws://127.0.0.1:1/mcf/ws", binary=cloud_support.TESTHOOKS_BIN,
                                   TARVELO_TEST_RECONNECT_UNIT_MS="20",
                                   DRIVER_PORT=str(port)) as service:
            service.wait_for("Reconnexion dans 4s…")
            deadline = time.monotonic() + 10
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health",
                                                timeout=5) as answer:
                        self.assertEqual(answer.status, 200)
                        break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)


class StartChecks(unittest.TestCase):
    def test_missing_settings(self):
        cases = [
            ("", "", ["[wss] DRIVER_WSS_URL non configuré — client cloud désactivé.",
                      "       → Configurez DRIVER_WSS_URL=wss://cloud.example.com/mcf/ws"]),
            ("ws://127.0.0.1:1/", "", [
                "[wss] DRIVER_API_KEY non configuré — client cloud désactivé.",
                "       → Configurez DRIVER_API_KEY=krv_live_xxxxxxxxxxxx"]),
        ]
        for url, key, want in cases:
            with self.subTest(want[0]), service_in_cloud_mode(url, key=key) as service:
                i = service.wait_for(want[0])
                self.assertTrue(service.lines[i].endswith(want[0]))
                self.assertIn(" ERROR ", service.lines[i])
                service.wait_for(want[1], start=i + 1)
                self.assertEqual(service.lines[i + 1], want[1])
                time.sleep(0.3)
                self.assertFalse(messages(service, "Mode cloud activé"))
                self.assertFalse(messages(service, "Connexion à"))


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
