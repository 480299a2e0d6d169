"""The cloud connection: its opening request, keep-alive, reconnection and back-off."""

import base64
import json
import time
import unittest
import warnings

import cloud_support
from cloud_support import BILL_PAYLOAD, messages, peer, service_in_cloud_mode


class OpeningRequest(unittest.TestCase):
    def test_fields_and_order_as_sent(self):
        with cloud_support.raw_peer() as p:
            port = p.port
            url = p.url("/mcf/ws?site=4")
            # Blanks at either end and inside go out as configured.
            api_key = "  krv_test\tsecret \t"
            with service_in_cloud_mode(url, key=api_key) as service:
                requests = []
                for _ in range(2):
                    conn = p.accept_request()
                    conn.close()
                    requests.append(conn.request)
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
            self.assertEqual(fields["Authorization"], "Bearer " + api_key)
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
                p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="40") as service:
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
                p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
            p.next_connection().cut()
            service.wait_for("[wss] Connexion perdue : Erreur lecture WebSocket : WebSocket "
                             "protocol error: Connection reset without closing handshake. "
                             "Reconnexion dans 1s…")
            p.next_connection(timeout=5)


class KeepAlive(unittest.TestCase):
    def test_pings_caught_up_after_a_long_bill(self):
        # Long enough that a loaded machine's scheduling hiccups stay well under half a
        # period, which is how back-to-back sends are told from scheduled ones.
        period = 0.25
        with peer() as p, service_in_cloud_mode(
                p.url(), TARVELO_TEST_PING_INTERVAL_MS=str(int(period * 1000))):
            conn = p.next_connection()
            at, first = conn.recv()
            self.assertEqual(first, '{"type":"PING"}')
            self.assertGreaterEqual(at - conn.accepted_at, period * 0.8)
            # 120 products at the simulated MCF's 10 ms per command outlast several periods.
            payload = dict(BILL_PAYLOAD, products=[BILL_PAYLOAD["products"][0]] * 120)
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


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
