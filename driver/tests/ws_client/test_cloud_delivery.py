"""Certified replies that the platform never acknowledged are logged; the link never hangs."""

import json
import socket
import struct
import unittest
import warnings

import cloud_support
from cloud_support import frame, raw_peer, service_in_cloud_mode, text_frame
import device_support

CHECK = '{"type":"CHECK"}'
OP_TEXT, OP_CLOSE = 0x1, 0x8
CONNECTED = "[wss] Connecté au cloud KRV ✓"


def bill(invoice_id):
    return json.dumps({"type": "BILL", "invoiceId": invoice_id,
                       "payload": device_support.PAIN_BILL})



def lost_line(service, invoice_id):
    """The line of a lost reply; a long id is looked for by its start."""
    i = service.wait_for(f"[MCF] Facture certifiée non remise {invoice_id}", timeout=15)
    return service.lines[i]


class PlatformLeaves(unittest.TestCase):
    def test_each_way_of_leaving_during_a_bill_logs_it_and_reconnects(self):
        def close_frame(code):
            return frame(OP_CLOSE, struct.pack("!H", code))

        def half_close(conn):
            conn.sock.shutdown(socket.SHUT_WR)

        def reset(conn):
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.sock.close()

        # Each row: what the platform sends while the MCF works, then how TCP ends. A
        # half-closed platform still reads, and its kernel acknowledges the reply.
        cases = [
            ("close 1001 + FIN, still reading", close_frame(1001), half_close),
            ("close 1000 + FIN, socket closed", close_frame(1000), lambda c: c.sock.close()),
            ("a queued CHECK + FIN", text_frame(CHECK), half_close),
            ("reset", b"", reset),
        ]
        held = device_support.HeldMcf()
        try:
            with raw_peer() as p, service_in_cloud_mode(
                    p.url(), MCF_MOCK="0",
                    DEVICE_PORT=held.mcf.path, TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
                for n, (name, sent, end_tcp) in enumerate(cases):
                    with self.subTest(name):
                        invoice_id = f"inv-leave-{n}"
                        held.release.clear()
                        conn = p.accept()
                        conn.send(text_frame(bill(invoice_id)))
                        held.wait_for_closing(n + 1)
                        if sent:
                            conn.send(sent)
                        end_tcp(conn)
                        held.release.set()
                        line = lost_line(service, invoice_id)
                        self.assertIn(" WARN tarvelo_driver::ws_client: ", line)
                        self.assertIn(" security_code=SEC1 ", line)
                # The link came back after every one of them.
                conn = p.accept()
                conn.send(text_frame(CHECK))
                self.assertEqual(json.loads(conn.recv_frame()[3])["type"], "CHECK_RESULT")
        finally:
            held.close()

    def test_a_platform_that_stops_reading_is_left_at_the_write_deadline(self):
        # A reply of 6 MiB: more than the service's send buffer and the platform's small
        # receive buffer hold, so it is never acknowledged and its write blocks. The BILL
        # queued behind it is never read, so never certified.
        invoice_id = "a" * (6 << 20)
        held = device_support.HeldMcf()
        held.release.set()
        try:
            with raw_peer() as p:
                p.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                with service_in_cloud_mode(
                        p.url(), MCF_MOCK="0",
                        DEVICE_PORT=held.mcf.path, TARVELO_TEST_RECONNECT_UNIT_MS="20",
                        TARVELO_TEST_CLOUD_WRITE_DEADLINE_MS="500") as service:
                    conn = p.accept()
                    conn.send(text_frame(bill(invoice_id)) + text_frame(bill("inv-queued")))
                    service.wait_for("[wss] Connexion perdue : Erreur envoi réponse : IO "
                                     "error: Connection timed out. Reconnexion dans 1s…",
                                     timeout=20)
                    self.assertIn(" security_code=SEC1 ", lost_line(service, invoice_id[:64]))
                    self.assertEqual(held.mcf.commands().count(0x38), 1)
                    # A ThreadSanitizer build takes seconds to let go of the 6 MiB.
                    again = p.accept(timeout=30)
                    again.send(text_frame(CHECK))
                    self.assertEqual(json.loads(again.recv_frame()[3])["type"], "CHECK_RESULT")
        finally:
            held.close()

    def test_a_reply_the_platform_read_is_not_logged(self):
        # It reads the reply and a CHECK's (whose frame carries its acknowledgement of the
        # reply), then closes: with a frame and FIN, or by a reset.
        held = device_support.HeldMcf()
        held.release.set()
        try:
            with raw_peer() as p, service_in_cloud_mode(
                    p.url(), MCF_MOCK="0",
                    DEVICE_PORT=held.mcf.path, TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
                for n, ending in enumerate(["close", "reset"]):
                    conn = p.accept()
                    conn.send(text_frame(bill(f"inv-read-{n}")))
                    self.assertEqual(json.loads(conn.recv_frame()[3])["status"], "success")
                    conn.send(text_frame(CHECK))
                    self.assertEqual(json.loads(conn.recv_frame()[3])["type"], "CHECK_RESULT")
                    start = len(service.lines)
                    if ending == "close":
                        conn.send(frame(OP_CLOSE, struct.pack("!H", 1000)))
                        conn.sock.shutdown(socket.SHUT_WR)
                    else:
                        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                             struct.pack("ii", 1, 0))
                        conn.sock.close()
                    service.wait_for("Reconnexion dans 1s…", start=start)
                p.accept()
                self.assertFalse([line for line in service.lines if "non remise" in line])
        finally:
            held.close()


class ProtocolFault(unittest.TestCase):
    def test_a_broken_frame_after_the_bill_loses_only_a_reply_never_acknowledged(self):
        # CHECK, BILL, CHECK and a masked frame in one write: the link ends on the fault. A
        # platform that read the three replies has the bill's; one whose TCP was reset
        # before the reply was written has not.
        held = device_support.HeldMcf()
        try:
            with raw_peer() as p, service_in_cloud_mode(
                    p.url(), MCF_MOCK="0",
                    DEVICE_PORT=held.mcf.path, TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
                for n, read_replies in enumerate([True, False]):
                    invoice_id = f"inv-masked-{n}"
                    with self.subTest(read_replies=read_replies):
                        start = len(service.lines)
                        conn = p.accept()
                        service.wait_for(CONNECTED, start=start)
                        if read_replies:
                            held.release.set()
                        else:
                            held.release.clear()
                        conn.send(text_frame(CHECK) + text_frame(bill(invoice_id)) +
                                  text_frame(CHECK) +
                                  frame(OP_TEXT, CHECK, mask=b"\x01\x02\x03\x04"))
                        self.assertEqual(json.loads(conn.recv_frame()[3])["type"],
                                         "CHECK_RESULT")
                        if read_replies:
                            reply = json.loads(conn.recv_frame()[3])
                            self.assertEqual((reply["invoiceId"], reply["status"]),
                                             (invoice_id, "success"))
                            self.assertEqual(json.loads(conn.recv_frame()[3])["type"],
                                             "CHECK_RESULT")
                            # A lost reply is logged before the link's end is.
                            service.wait_for("frame was masked. Reconnexion dans", start=start)
                            self.assertFalse([line for line in service.lines[start:]
                                              if "non remise" in line])
                        else:
                            held.wait_for_closing(n + 1)
                            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                 struct.pack("ii", 1, 0))
                            conn.sock.close()
                            held.release.set()
                            self.assertIn(" security_code=SEC1 ", lost_line(service, invoice_id))
        finally:
            held.close()


class Opening(unittest.TestCase):
    def test_a_silent_handshake_is_given_up_and_retried_with_the_back_off(self):
        with raw_peer() as p, service_in_cloud_mode(
                p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="20",
                TARVELO_TEST_CLOUD_OPENING_DEADLINE_MS="300") as service:
            silent = [p.accept_request(), p.accept_request()]  # never answered
            self.assertTrue(all(c.request.startswith(b"GET /mcf/ws ") for c in silent))
            service.wait_for("Reconnexion dans 2s…")
            self.assertEqual(cloud_support.messages(service, "Connexion perdue")[:2], [
                "[wss] Connexion perdue : Erreur connexion WebSocket : IO error: Connection "
                f"timed out. Reconnexion dans {delay}s…" for delay in (1, 2)])
            p.accept()
            service.wait_for(CONNECTED)


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
