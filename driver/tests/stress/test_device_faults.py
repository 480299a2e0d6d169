"""Fault runs against a misbehaving MCF on a pseudo-terminal: garbage, NAK floods and the
plug pulled in the middle of an invoice. Whatever the device does, the bill gets an
answer, the process lives on, the port is closed when the job ends, and the next job can
open the port again and certify a bill from SEQ 0x20."""

import fcntl
import json
import os
import random
import socket
import struct
import threading
import time
import unittest

import cloud_support as cs
import device_support
import server_support as ss
import stress_common as sc
import tvtest

# The shortened answer limit of the test build: a silent device costs 0.4 s, not 30 s.
RESPONSE_TIMEOUT_MS = "400"
CMD_ADD_ITEM, CMD_SUBTOTAL, CMD_CLOSE = 0x31, 0x33, 0x38
JSON = {"Content-Type": "application/json"}
BILL = json.dumps(ss.bill(products=[{"label": "Pain", "tax": "B", "price": 250, "quantity": 2}]))
TIMEOUT_TEXT = "Timeout : pas de réponse du MCF dans les 30s"
CMD_OPEN, CMD_PAYMENT = 0xC0, 0x35
# The line of a bill whose closing went out without a readable answer; `road` is empty on
# HTTP and " invoiceId=..." on the cloud link. BILL closes at the subtotal's 2000.00, and the
# opening answer of plain_answers shows the counters 1 and 1.
COUNTERS = " bill_counter=1 total_counter=1"


def uncertain_line(error, road="", counters=COUNTERS):
    return (f"[MCF] Certification incertaine F-0001{road} : clôture envoyée total=2000.00"
            f"{counters} erreur={error} — à vérifier sur le MCF avant de renvoyer la facture")

# BILL certified by an MCF that gives every command its own answer (device_support.plain_reply).
CERTIFIED = {
    "bill_counter": "7", "bill_type": "FV", "datetime": "20260101120500", "ifu": "IFU1",
    "invoice_number": "INV1", "mcf_reference": "NIM1-8", "nim": "NIM1",
    "qr_code": "BFSECEF01;NIM1;SEC1;IFU1;20260101120500", "security_code": "SEC1",
    "total_counter": "8",
}
# What BILL sends, from the opening on: (SEQ, command, DATA). The lines that carry answers
# (the client's IFU, the tax rate, the payment, the close's total) go wrong first when an
# answer of another command is taken for the one expected.
BILL_REQUESTS = [
    (0x20, 0xC1, b""), (0x21, 0xC3, b""), (0x22, 0xC0, b"1,Caisse,IFU1,FV,TTC,ISF-01,F-0001"),
    (0x23, CMD_ADD_ITEM, b"Pain\tLOCBIE,B18.00%500.00\t250.00*2"), (0x24, CMD_SUBTOTAL, b""),
    (0x25, 0x35, b"V500.00"), (0x26, CMD_CLOSE, b"2000.00"),
]


def garbage(rng, length, exclude):
    return bytes(rng.choice([b for b in range(256) if b not in exclude]) for _ in range(length))


def bad_check_sum(seq, cmd):
    frame = device_support.answer_frame(seq, cmd, b"OK")
    return frame[:-5] + b"0000\x03"


def check_sum(seq, cmd):
    return sum(device_support.answer_frame(seq, cmd, b"OK")[1:-5]) & 0xFFFF


def at(cmd, out):
    """A fault on one command: out(seq, cmd) gives the bytes that answer it."""
    return lambda seq, c, data: out(seq, c) if c == cmd else None


class Faults(unittest.TestCase):
    """One service on a pseudo-terminal MCF behind a symbolic link (DEVICE_PORT)."""

    def setUp(self):
        self._scratch = tvtest.Scratch()
        self.home = self._scratch.__enter__()
        self.link = os.path.join(self.home, "ttyMCF")
        self.fault = None  # reply(seq, cmd, data) for the commands of the faulty job
        self.mcf = device_support.PtyMcf(self._reply, self.link)
        self.api = ss.Api(self.home, MCF_MOCK="0", DEVICE_PORT=self.link,
                          TARVELO_TEST_RESPONSE_TIMEOUT_MS=RESPONSE_TIMEOUT_MS,
                          TARVELO_TEST_PAYMENT_RETRY_DELAY_MS="1")

    def tearDown(self):
        self.api.close()
        self.mcf.close()
        self._scratch.__exit__(None, None, None)

    def _reply(self, seq, cmd, data):
        fault = self.fault
        if fault is not None:
            out = fault(seq, cmd, data)
            if out is not None:
                return out
        return device_support.plain_reply(seq, cmd, data)

    def post_bill(self):
        status, headers, body = self.api.request("POST", "/bill", BILL, JSON, timeout=20)
        return status, json.loads(body)

    def assert_port_released(self, mcf):
        # The answer goes out once the job has closed the port; the wait only covers a
        # close that would come late.
        held = lambda: mcf.path in sc.open_paths(self.api.service.proc.pid)
        self.assertTrue(ss.wait_until(lambda: not held(), timeout=2), f"{mcf.path} still open")

    def assert_next_bill_certified(self, mcf):
        first = len(mcf.requests)
        self.assertEqual(self.post_bill(), (200, CERTIFIED))
        self.assertEqual(mcf.requests[first:], BILL_REQUESTS)  # reopened: SEQ restarts
        self.assertIsNone(self.api.service.proc.poll())

    def test_bad_answers_mid_invoice(self):
        rng = random.Random(7)
        noise = garbage(rng, 99, exclude={device_support.SOH, device_support.ETX, device_support.NAK, device_support.SYN})
        endless = garbage(rng, 300, exclude={device_support.ETX})
        cases = [
            ("garbage ending in ETX", at(CMD_ADD_ITEM, lambda s, c: noise + b"\x03"),
             503, "SERIAL_ERROR", f"Erreur série : SOH attendu, reçu : 0x{noise[0]:02X}"),
            # The subtotal is the fifth command of the job: SEQ 0x24.
            ("a wrong check sum", at(CMD_SUBTOTAL, bad_check_sum), 503, "SERIAL_ERROR",
             f"Erreur série : BCC invalide : attendu 0x{check_sum(0x24, CMD_SUBTOTAL):04X}, "
             "reçu 0x0000"),
            ("DATA that is not UTF-8",
             at(CMD_ADD_ITEM, lambda s, c: device_support.answer_frame(s, c, b"ab\xff")),
             503, "SERIAL_ERROR", "Erreur série : Données DATA non-UTF8 : invalid utf-8 "
             "sequence of 1 bytes from index 2"),
            ("garbage that never ends a frame", at(CMD_ADD_ITEM, lambda s, c: endless),
             504, "MCF_TIMEOUT", TIMEOUT_TEXT),
            ("SYN and nothing else", at(CMD_CLOSE, lambda s, c: bytes([device_support.SYN]) * 2000),
             504, "MCF_TIMEOUT", TIMEOUT_TEXT),
            ("a frame cut short, then silence",
             at(CMD_SUBTOTAL, lambda s, c: device_support.answer_frame(s, c, b"2000.00")[:9]),
             504, "MCF_TIMEOUT", TIMEOUT_TEXT),
            ("a flood of NAKs", at(CMD_ADD_ITEM, lambda s, c: bytes([device_support.NAK]) * 1000),
             400, "MCF_NAK", "MCF : requête invalide (NAK)"),
        ]
        for name, fault, status, code, message in cases:
            with self.subTest(name):
                start, sent = len(self.api.lines), len(self.mcf.requests)
                self.fault = fault
                got_status, body = self.post_bill()
                self.assertEqual((got_status, body), (status, {"code": code, "message": message}))
                self.assert_port_released(self.mcf)
                if code == "MCF_NAK":
                    self.assert_flood_resent(start, sent)
                self.fault = None
                self.assert_next_bill_certified(self.mcf)

    def assert_flood_resent(self, start, sent):
        # The log lines travel through a pipe of their own and may trail the HTTP answer.
        self.api.wait_for("[MCF] NAK reçu (tentative 3/3)", start=start)
        resends = [m for m in self.api.messages(start) if m.startswith("[MCF] NAK")]
        self.assertEqual(resends, [f"[MCF] NAK reçu (tentative {n}/3), relance avec SEQ=0x23"
                                   for n in (1, 2, 3)])
        # Four writings of the same frame (the device may still be reading the last ones),
        # each flooded in turn: the job read only four chunks of NAKs, the rest wait in the
        # line. The next job discards them (and the answers to the resends) before it
        # writes, so its own commands get their own answers.
        self.mcf.wait_until_idle(sent + 3 + 4)  # info, client, open, then the four writings
        self.assertEqual(self.mcf.commands()[sent + 3:], [CMD_ADD_ITEM] * 4)

    def test_answers_that_outlive_or_overrun_their_exchange(self):
        """Each bill gets the MCF's own answer to each of its own commands, or an error; and
        nothing of one bill's answers is left for the next."""
        late_released = threading.Event()

        def split_after_status_etx(seq, cmd, data):
            # The second status byte is 0x03: the first part ends on it.
            if cmd != CMD_SUBTOTAL:
                return None
            frame = device_support.answer_frame(seq, cmd, device_support.plain_answers(cmd, data),
                                                status=b"\x30\x03\x30\x30\x30\x30")
            brk = frame.index(b"\x04", 4)
            self.mcf.write(frame[:brk + 3])
            time.sleep(0.05)  # the service has read the first part and waits for the rest
            return frame[brk + 3:]

        def late(seq, cmd, data):
            # The close is answered only once the service has given up on it.
            if cmd != CMD_CLOSE:
                return None
            late_released.wait(10)
            return device_support.plain_reply(seq, cmd, data)

        cases = [
            ("an answer split right after a status byte 0x03", split_after_status_etx,
             (200, CERTIFIED)),
            ("an answer and SYN in one write",
             lambda seq, cmd, data: (device_support.plain_reply(seq, cmd, data) + bytes([device_support.SYN])
                                     if cmd == CMD_CLOSE else None),
             (200, CERTIFIED)),
            ("the close answered after the limit", late,
             (504, {"code": "MCF_TIMEOUT", "message": TIMEOUT_TEXT})),
        ]
        for name, fault, want in cases:
            with self.subTest(name):
                sent = len(self.mcf.requests)
                late_released.clear()
                self.fault = fault
                self.assertEqual(self.post_bill(), want)
                late_released.set()
                self.assertEqual(self.mcf.requests[sent:], BILL_REQUESTS)
                self.mcf.wait_until_idle(sent + len(BILL_REQUESTS))  # the late answer is out
                self.assert_port_released(self.mcf)
                self.fault = None
                self.assert_next_bill_certified(self.mcf)

    def test_unreadable_subtotal_ends_the_bill(self):
        """A subtotal that gives no total ends the bill: no payment, no closing at 0.00."""
        for answer in [b"", b"12abc", b"  ,0,0"]:
            with self.subTest(answer):
                sent = len(self.mcf.requests)
                self.fault = at(CMD_SUBTOTAL,
                                lambda s, c, a=answer: device_support.answer_frame(s, c, a))
                self.assertEqual(self.post_bill(), (422, {
                    "code": "MCF_APP_ERROR",
                    "message": "Erreur MCF : Sous-total illisible : " + answer.decode()}))
                self.assertEqual(self.mcf.commands()[sent:],
                                 [0xC1, 0xC3, 0xC0, CMD_ADD_ITEM, CMD_SUBTOTAL])
                self.assert_port_released(self.mcf)
                self.fault = None
                self.assert_next_bill_certified(self.mcf)

    def cloud_service(self, peer):
        """The service in cloud mode on the same pseudo-terminal MCF."""
        return cs.service_in_cloud_mode(
            peer.url(), MCF_MOCK="0", DEVICE_PORT=self.link,
            TARVELO_TEST_RESPONSE_TIMEOUT_MS=RESPONSE_TIMEOUT_MS)

    def test_unreadable_subtotal_on_the_cloud_link(self):
        self.fault = at(CMD_SUBTOTAL, lambda s, c: device_support.answer_frame(s, c, b"12abc"))
        with cs.peer() as peer, self.cloud_service(peer) as service:
            conn = peer.next_connection()
            sent = len(self.mcf.requests)
            conn.send(json.dumps({"type": "BILL", "invoiceId": "inv-9",
                                  "payload": json.loads(BILL)}))
            self.assertEqual(cs.recv_json(conn), json.dumps({
                "type": "BILL_RESULT", "invoiceId": "inv-9", "status": "error",
                "error": "Erreur MCF : Sous-total illisible : 12abc"},
                separators=(",", ":"), ensure_ascii=False))
            self.assertNotIn(CMD_CLOSE, self.mcf.commands()[sent:])
            service.wait_for("[wss] Erreur certification inv-9 : Erreur MCF : Sous-total "
                             "illisible : 12abc")

    def test_bill_number_with_a_line_feed_keeps_its_line(self):
        """A closing without security code names the bill's own number in its warning; a
        line feed in that number (the cloud road does not validate) starts no line."""
        forged = "1999-01-01T00:00:00.000000Z ERROR tarvelo_driver: forged"
        self.fault = at(CMD_CLOSE, lambda s, c: device_support.answer_frame(
            s, c, b"7,8,FV,20260101120500,NIM1"))
        payload = dict(json.loads(BILL), invoice_number="F-1\n" + forged)
        with cs.peer() as peer, self.cloud_service(peer) as service:
            conn = peer.next_connection()
            conn.send(json.dumps({"type": "BILL", "invoiceId": "inv-10", "payload": payload}))
            reply = json.loads(cs.recv_json(conn))
            self.assertEqual((reply["status"], reply["data"]["invoice_number"]),
                             ("success", "F-1\n" + forged))
            service.wait_for(f"[MCF] Clôture facture F-1\\n{forged} : réponse sans code de "
                             "sécurité")
            self.assertFalse(any(line.startswith("1999-") for line in list(service.lines)))

    def test_frames_that_lost_bytes_get_their_own_fault_at_once(self):
        """A frame whose ETX stands where only AMB or a check-sum character can is answered
        with its own fault, well within an answer limit that is long here on purpose."""
        self.api.close()
        self.api = ss.Api(self.home, MCF_MOCK="0", DEVICE_PORT=self.link,
                          TARVELO_TEST_RESPONSE_TIMEOUT_MS="10000",
                          TARVELO_TEST_PAYMENT_RETRY_DELAY_MS="1")

        def losing(keep):
            def out(seq, cmd):
                frame = device_support.answer_frame(seq, cmd, b"2000.00,0,0",
                                                    status=b"\x30\x03\x30\x30\x03\x30")
                return keep(frame, frame.index(b"\x04", 4))
            return at(CMD_SUBTOTAL, out)

        cases = [
            ("one check-sum character lost", losing(lambda f, b: f[:b + 9] + f[b + 10:])),
            ("one status byte lost", losing(lambda f, b: f[:b + 1] + f[b + 2:])),
            ("the status block cut", losing(lambda f, b: f[:b + 3] + f[b + 7:])),
        ]
        for name, fault in cases:
            with self.subTest(name):
                self.fault = fault
                started = time.monotonic()
                self.assertEqual(self.post_bill(), (503, {
                    "code": "SERIAL_ERROR",
                    "message": "Erreur série : Trame trop courte pour le bloc statut + BCC"}))
                self.assertLess(time.monotonic() - started, 2)
                self.assertEqual(self.mcf.commands()[-1], CMD_SUBTOTAL)
                self.fault = None
                self.assert_next_bill_certified(self.mcf)

    def test_an_answer_that_never_ends_is_cut_at_once(self):
        """A device that streams bytes without ending a frame, for longer than the answer
        limit: the bill fails at once, memory stays small, and the next bill is certified."""
        limit_s = int(RESPONSE_TIMEOUT_MS) / 1000
        too_long = "Erreur série : Réponse trop longue : plus de 65536 octets sans fin de trame"

        def streaming(head):
            def out(seq, cmd):
                self.mcf.write(head)
                self.stream(b"A" * 65536, seconds=limit_s + 0.6)
                return b""
            return at(CMD_ADD_ITEM, out)

        for name, head in [("bytes alone", b""), ("after SOH", bytes([device_support.SOH]))]:
            with self.subTest(name):
                sent = len(self.mcf.requests)
                self.fault = streaming(head)
                started = time.monotonic()
                self.assertEqual(self.post_bill(), (503, {"code": "SERIAL_ERROR",
                                                          "message": too_long}))
                self.assertLess(time.monotonic() - started, limit_s)
                self.assert_port_released(self.mcf)
                self.mcf.wait_until_idle(sent + 4)  # until the stream is over
                if not tvtest.SANITIZED:
                    self.assertLess(tvtest.memory_kib(self.api.service.proc.pid, "VmHWM"),
                                    64 * 1024)
                self.fault = None
                self.assert_next_bill_certified(self.mcf)

    def stream(self, chunk, seconds):
        """Writes `chunk` to the line again and again for `seconds`, as fast as it is taken;
        once the service has closed its port, what it would take goes nowhere."""
        master = self.mcf.master
        flags = fcntl.fcntl(master, fcntl.F_GETFL)
        fcntl.fcntl(master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    os.write(master, chunk)
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:  # nobody holds the line
                    time.sleep(0.005)
        finally:
            fcntl.fcntl(master, fcntl.F_SETFL, flags)

    def test_unplugged_mid_invoice(self):
        subtotal_head = device_support.answer_frame(0x24, CMD_SUBTOTAL, b"2000.00,0,0")[:12]
        cases = [
            # (name, command at which the plug is pulled, bytes of its answer sent before)
            ("before the MCF answers a product line", CMD_ADD_ITEM, b""),
            ("in the middle of the subtotal's answer", CMD_SUBTOTAL, subtotal_head),
        ]
        for name, cmd, head in cases:
            with self.subTest(name):
                mcf = self.mcf

                def pull(seq, c, data, mcf=mcf, cmd=cmd, head=head):
                    if c != cmd:
                        return None
                    if head:
                        mcf.write(head)
                        time.sleep(0.05)  # the service has the first bytes, waits for more
                    return device_support.UNPLUG

                self.fault = pull
                status, body = self.post_bill()
                self.fault = None
                self.assertEqual(status, 503, body)
                self.assertEqual(body["code"], "SERIAL_ERROR")
                self.assertTrue(body["message"].startswith("Erreur série : "), body)
                self.assertTrue(mcf.unplugged.is_set())
                self.assertEqual(mcf.commands()[-1], cmd)  # nothing sent after the fault
                self.assert_port_released(mcf)

                # Plugged in again (a new terminal behind the same link): the next job opens it.
                mcf.close()
                self.mcf = device_support.PtyMcf(self._reply, self.link)
                self.assert_next_bill_certified(self.mcf)

    def test_a_closing_without_a_readable_answer_is_named_once(self):
        """Once the closing went out the MCF may have certified the bill, whatever the
        exchange gives: the answer stays the error's, and one WARN line names the bill.
        Before the closing, or refused by the MCF, nothing can be certified: no such line."""
        framed = lambda data: lambda s, c: device_support.answer_frame(s, c, data)
        silent = lambda s, c: b""
        open_without_counters = lambda seq, cmd, data: (
            device_support.answer_frame(seq, cmd, b"R") if cmd == CMD_OPEN
            else b"" if cmd == CMD_CLOSE else None)
        bad_sum = (f"Erreur série : BCC invalide : attendu 0x{check_sum(0x26, CMD_CLOSE):04X}, "
                   "reçu 0x0000")
        not_accepted = "Erreur MCF : MCF non prêt à accepter le paiement après plusieurs tentatives"
        # (name, fault, status, message (None: any serial fault), counters in the line, or
        # None for no line)
        cases = [
            ("silent closing", at(CMD_CLOSE, silent), 504, TIMEOUT_TEXT, COUNTERS),
            ("closing answer with a bad check sum", at(CMD_CLOSE, bad_check_sum), 503, bad_sum,
             COUNTERS),
            ("hang-up after the closing", at(CMD_CLOSE, lambda s, c: device_support.UNPLUG),
             503, None, COUNTERS),
            ("silent closing, opening answered without counters", open_without_counters, 504,
             TIMEOUT_TEXT, ""),
            ("silent opening", at(CMD_OPEN, silent), 504, TIMEOUT_TEXT, None),
            ("silent subtotal", at(CMD_SUBTOTAL, silent), 504, TIMEOUT_TEXT, None),
            ("payment never accepted", at(CMD_PAYMENT, framed(b"N")), 422, not_accepted, None),
            ("refused closing", at(CMD_CLOSE, framed(b"E:plein")), 422,
             "Erreur MCF : Clôture facture refusée : plein", None),
        ]
        for name, fault, status, message, counters in cases:
            with self.subTest(name):
                start = len(self.api.lines)
                self.fault = fault
                got_status, body = self.post_bill()
                self.fault = None
                if self.mcf.unplugged.is_set():  # plugged in again behind the same link
                    self.mcf.close()
                    self.mcf = device_support.PtyMcf(self._reply, self.link)
                self.assertEqual(got_status, status, body)
                if message is None:
                    self.assertEqual(body["code"], "SERIAL_ERROR")
                    self.assertTrue(body["message"].startswith("Erreur série : "), body)
                else:
                    self.assertEqual(body["message"], message)
                # The bill's own lines come before its request line.
                self.api.wait_for(f"[http] POST /bill → {status} ", start=start)
                naming = [line for line in self.api.lines[start:]
                          if " WARN " in line and "F-0001" in line]
                if counters is None:
                    self.assertEqual(naming, [])
                else:
                    self.assertEqual([tvtest.message_of(line) for line in naming],
                                     [uncertain_line(body["message"], counters=counters)])
                    self.assertIn(" WARN tarvelo_driver::server: ", naming[0])

    def test_a_silent_closing_on_the_cloud_link_is_named_with_its_invoice_id(self):
        self.fault = at(CMD_CLOSE, lambda s, c: b"")
        with cs.peer() as peer, self.cloud_service(peer) as service:
            conn = peer.next_connection()
            conn.send(json.dumps({"type": "BILL", "invoiceId": "inv-11",
                                  "payload": json.loads(BILL)}))
            self.assertEqual(json.loads(cs.recv_json(conn))["error"], TIMEOUT_TEXT)
            service.wait_for(f"[wss] Erreur certification inv-11 : {TIMEOUT_TEXT}")
            naming = [line for line in list(service.lines) if "Certification incertaine" in line]
            self.assertEqual([tvtest.message_of(line) for line in naming],
                             [uncertain_line(TIMEOUT_TEXT, road=" invoiceId=inv-11")])
            self.assertIn(" WARN tarvelo_driver::ws_client: ", naming[0])

    def test_client_gone_during_a_bill(self):
        # A slow MCF: the client leaves once the invoice is open; the job goes on to the
        # closing command (the bill is certified all the same) and closes the port.
        self.fault = lambda seq, cmd, data: time.sleep(0.05)
        raw = ("POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(BILL.encode())}\r\n\r\n{BILL}").encode()
        sock = socket.create_connection(("127.0.0.1", self.api.port))
        sock.sendall(raw)
        self.mcf.wait_for_command(0xC0)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # a reset, not a polite close
        self.mcf.wait_for_command(CMD_CLOSE)
        self.assertEqual(self.mcf.commands(), [0xC1, 0xC3, 0xC0, CMD_ADD_ITEM, CMD_SUBTOTAL, 0x35,
                                               CMD_CLOSE])
        self.assert_port_released(self.mcf)
        self.fault = None
        self.assert_next_bill_certified(self.mcf)


if __name__ == "__main__":
    unittest.main()
