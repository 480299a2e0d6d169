"""The cloud platform's messages and the service's replies, on the simulated MCF."""

import contextlib
import json
import unittest
import warnings

from cloud_support import BILL_PAYLOAD, messages, peer, recv_json, service_in_cloud_mode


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

    def test_outside_text_keeps_its_line(self):
        forged = "1999-01-01T00:00:00.000000Z  INFO tarvelo_driver::ws_client: [wss] forged"
        start = len(self.service.lines)
        msg = json.dumps({"type": "BILL", "invoiceId": "inv-8\n" + forged,
                          "payload": BILL_PAYLOAD})
        reply = json.loads(self.ask(msg))
        self.assertEqual((reply["invoiceId"], reply["status"]), ("inv-8\n" + forged, "success"))
        self.conn.send("hello\r\n" + forged)
        self.assertIn("CHECK_RESULT", self.ask('{"type":"CHECK"}'))
        escaped = "inv-8\\n" + forged
        self.service.wait_for("[wss] CHECK reçu", start=start)
        self.assertEqual(messages(self.service, escaped), [
            f"[wss] BILL reçu — invoiceId: {escaped}",
            f'[wss] CERTIFIED {escaped} — DGI# {reply["data"]["invoice_number"]}',
        ])
        self.assertIn("[wss] Message non reconnu : expected value at line 1 column 1"
                      " — payload: hello\\r\\n" + forged, messages(self.service, "hello\\r"))
        self.assertFalse(any(line.startswith("1999-") for line in self.service.lines[start:]))

    def test_unreadable_text_and_pong_get_no_reply(self):
        start = len(self.service.lines)
        long_text = "x" * 199 + "é" + "tail"
        for text in ['{"type":"PONG"}', "hello", '{"type":"PING"}', long_text]:
            self.conn.send(text)
        # The next reply is the CHECK's: nothing was answered before it.
        self.assertIn("CHECK_RESULT", self.ask('{"type":"CHECK"}'))
        # The log travels through a pipe of its own and may trail the reply.
        self.service.wait_for("— payload: " + "x" * 199, start=start)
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


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
