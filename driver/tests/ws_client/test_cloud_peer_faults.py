"""The cloud connection against a platform that misbehaves on purpose, spoken to by hand."""

import json
import socket
import struct
import time
import unittest
import warnings

from cloud_support import BILL_PAYLOAD, frame, raw_peer, service_in_cloud_mode, text_frame
import tvtest

CHECK = '{"type":"CHECK"}'
CHECK_RESULT = b'{"data":{"status":"Ready"},"status":"success","type":"CHECK_RESULT"}'
CLOSED = "[wss] Connexion fermée. Reconnexion dans 1s…"
MIB = 1 << 20
OP_CONTINUATION, OP_TEXT, OP_CLOSE, OP_PING = 0x0, 0x1, 0x8, 0x9


def protocol_error(text):
    return "WebSocket protocol error: The WebSocket " + text


def lost(cause, delay):
    return (f"[wss] Connexion perdue : Erreur lecture WebSocket : {cause}. "
            f"Reconnexion dans {delay}s…")


class EndOfConnection(unittest.TestCase):
    def test_close_and_broken_frames_end_it_at_once_after_the_messages_before(self):
        # Each row: CHECK messages, then the bytes that end the connection, all in one write;
        # the peer keeps TCP open. Cause None: a clean close.
        cases = [
            ("close", 0, frame(OP_CLOSE, struct.pack("!H", 1000)), None),
            ("close after a message", 1, frame(OP_CLOSE, struct.pack("!H", 1001) + b"bye"), None),
            ("close without a code, after two messages", 2, frame(OP_CLOSE), None),
            ("close with a one-byte payload", 1, frame(OP_CLOSE, b"\x03"), None),
            ("masked frame", 1, frame(OP_TEXT, CHECK, mask=b"\x01\x02\x03\x04"),
             protocol_error("frame was masked")),
            ("RSV1", 1, frame(OP_TEXT, CHECK, rsv=4),
             protocol_error("frame contained illegal reserved bits")),
            ("RSV2", 1, frame(OP_TEXT, CHECK, rsv=2),
             protocol_error("frame contained illegal reserved bits")),
            ("RSV3", 1, frame(OP_TEXT, CHECK, rsv=1),
             protocol_error("frame contained illegal reserved bits")),
            ("opcode 3", 1, frame(0x3, CHECK), protocol_error("frame contained an illegal opcode")),
            ("opcode 0xB", 0, frame(0xB), protocol_error("frame contained an illegal opcode")),
            ("fragmented ping", 1, frame(OP_PING, b"p", fin=False),
             protocol_error("control frame was fragmented")),
            ("ping over 125 bytes", 1, frame(OP_PING, b"p" * 126),
             protocol_error("control frame size was invalid")),
            ("continuation without a message", 1, frame(OP_CONTINUATION, CHECK),
             protocol_error("continuation frame was unexpected")),
            ("text inside a fragmented text", 1,
             frame(OP_TEXT, b"{", fin=False) + text_frame(CHECK),
             protocol_error("data frame was unexpected")),
            ("text that is not UTF-8", 1, frame(OP_TEXT, b'{"type":"\xff"}'),
             "UTF-8 encoding error"),
            ("text cut inside a character", 1, frame(OP_TEXT, b"\xe2\x82"), "UTF-8 encoding error"),
            ("frame header over 16 MiB", 1, b"\x81\x7f" + struct.pack("!Q", 16 * MIB + 1),
             "Space limit exceeded: Message too long: 16777217 > 16777216"),
        ]
        with raw_peer() as p, service_in_cloud_mode(
                p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="5") as service:
            delay = 1
            for name, before, ending, cause in cases:
                want = CLOSED if cause is None else lost(cause, delay)
                delay = 1 if cause is None else min(delay * 2, 60)
                with self.subTest(name):
                    start = len(service.lines)
                    conn = p.accept()
                    try:
                        self.check_end(service, start, conn, before, ending, want)
                    finally:
                        conn.close()  # a connection left open would stall the next rows

    def check_end(self, service, start, conn, before, ending, want):
        # Sent once the handshake is over, so that all of it comes in one read of the link,
        # not with the handshake's answer.
        service.wait_for("[wss] Connecté au cloud KRV ✓", start=start)
        conn.send(text_frame(CHECK) * before + ending)
        sent = time.monotonic()
        for _ in range(before):
            self.assertEqual(conn.recv_frame(), (True, OP_TEXT, True, CHECK_RESULT))
        # Nothing more, no close frame: the end of TCP, within a second.
        self.assertEqual(conn.rest_until_end(timeout=1), b"")
        self.assertLess(time.monotonic() - sent, 1)
        i = service.wait_for(want, start=start)
        self.assertEqual(tvtest.message_of(service.lines[i]), want)


class Pongs(unittest.TestCase):
    def test_a_platform_that_pings_and_never_reads_is_left_at_the_write_deadline(self):
        # Pings as fast as the link takes them, none of the pongs read: once the service's
        # send buffer and the platform's small receive buffer are full, a pong cannot go out.
        deadline_s = 0.5
        want = ("[wss] Connexion perdue : Erreur envoi Pong : IO error: Connection timed out. "
                "Reconnexion dans 1s…")
        pings = frame(OP_PING, b"p" * 125) * 512
        with raw_peer() as p:
            p.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            with service_in_cloud_mode(p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="20",
                                       TARVELO_TEST_CLOUD_WRITE_DEADLINE_MS="500") as service:
                conn = p.accept()
                service.wait_for("[wss] Connecté au cloud KRV ✓")
                start = len(service.lines)
                conn.sock.setblocking(False)
                # The service reads on until a pong cannot go out; from then on the buffers
                # of both sides fill in a moment, and the platform's sends stop being taken.
                last_taken = time.monotonic()
                ended = None
                while ended is None and time.monotonic() - last_taken < deadline_s + 5:
                    try:
                        conn.sock.send(pings)
                        last_taken = time.monotonic()
                    except (BlockingIOError, ConnectionError):
                        time.sleep(0.001)
                    if any(want in line for line in service.lines[start:]):
                        ended = time.monotonic()
                self.assertIsNotNone(ended, service.lines[start:])
                self.assertLess(ended - last_taken, deadline_s + 1)
                line = service.lines[service.wait_for(want, start=start)]
                self.assertIn(" WARN tarvelo_driver::ws_client: ", line)
                self.assertEqual(tvtest.message_of(line), want)
                # After the back-off the link comes back.
                again = p.accept()
                again.send(text_frame(CHECK))
                self.assertEqual(again.recv_frame(), (True, OP_TEXT, True, CHECK_RESULT))


class Replies(unittest.TestCase):
    def test_a_large_reply_leaves_in_one_frame(self):
        invoice_id = "i" * (100 * 1024)
        bill = json.dumps({"type": "BILL", "invoiceId": invoice_id, "payload": BILL_PAYLOAD})
        with raw_peer() as p, service_in_cloud_mode(p.url()):
            conn = p.accept()
            conn.send(text_frame(bill))
            fin, opcode, masked, payload = conn.recv_frame()
            self.assertEqual((fin, opcode, masked), (True, OP_TEXT, True))
            self.assertGreater(len(payload), 100 * 1024)
            reply = json.loads(payload)
            self.assertEqual((reply["type"], reply["invoiceId"], reply["status"]),
                             ("BILL_RESULT", invoice_id, "success"))
            # No continuation frame follows: the next frame is the next reply.
            conn.send(text_frame(CHECK))
            self.assertEqual(conn.recv_frame(), (True, OP_TEXT, True, CHECK_RESULT))


class UndeliveredCertification(unittest.TestCase):
    def test_a_bill_whose_platform_left_is_logged_with_its_certification(self):
        bill = json.dumps({"type": "BILL", "invoiceId": "inv-gone", "payload": BILL_PAYLOAD})
        with raw_peer() as p, service_in_cloud_mode(p.url()) as service:
            conn = p.accept()
            service.wait_for("[wss] Connecté au cloud KRV ✓")
            conn.send(text_frame(bill))
            conn.close()  # gone before the simulated MCF has certified
            i = service.wait_for("[MCF] Facture certifiée non remise inv-gone : ")
            self.assertIn(" WARN tarvelo_driver::ws_client: ", service.lines[i])
            self.assertRegex(tvtest.message_of(service.lines[i]),
                             tvtest.undelivered_certification("inv-gone"))

    def test_a_delivered_bill_logs_no_such_line(self):
        bill = json.dumps({"type": "BILL", "invoiceId": "inv-here", "payload": BILL_PAYLOAD})
        with raw_peer() as p, service_in_cloud_mode(p.url()) as service:
            conn = p.accept()
            conn.send(text_frame(bill))
            fin, opcode, masked, payload = conn.recv_frame()
            self.assertEqual(json.loads(payload)["status"], "success")
            conn.send(text_frame(CHECK))  # once answered, the bill's lines are all written
            self.assertEqual(conn.recv_frame(), (True, OP_TEXT, True, CHECK_RESULT))
            self.assertFalse([line for line in service.lines if "non remise" in line])


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
