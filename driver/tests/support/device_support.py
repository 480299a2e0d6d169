"""The MCF of the process tests: the master side of a pseudo-terminal that answers request
frames, well or badly at the byte level (garbage, NAK floods, pulling the plug)."""

import os
import pty
import select
import termios
import threading
import time
import tty

SOH, ETX, NAK, SYN = 0x01, 0x03, 0x15, 0x16

# What a reply function returns to pull the plug: the pseudo-terminal's master side is
# closed, as when the device's cable comes out; the service's side then hangs up.
UNPLUG = object()


def answer_frame(seq, cmd, data, status=b"\x30" * 6):
    """One answer frame: SOH LEN SEQ CMD DATA BRK STATUS(6) AMB BCC(4) ETX."""
    body = bytes([len(data) + 0x2B, seq, cmd]) + data + b"\x04" + status + b"\x05"
    total = sum(body) & 0xFFFF
    bcc = bytes(0x30 + ((total >> shift) & 0xF) for shift in (12, 8, 4, 0))
    return b"\x01" + body + bcc + b"\x03"


def request_length(frame_start):
    """The length of a request frame from its LEN byte (DATA length + 0x24)."""
    return ((frame_start[1] - 0x24) & 0xFF) + 10


def framed(answer):
    """A reply function from answer(cmd, data) -> DATA bytes or None (stay silent)."""
    def reply(seq, cmd, data):
        out = answer(cmd, data)
        return None if out is None else answer_frame(seq, cmd, out)
    return reply


class PtyMcf:
    """The master side of a pseudo-terminal; reply(seq, cmd, data) gives the raw bytes to
    write back (None for silence, UNPLUG to close the master). With `link`, the slave is
    also reached through that symbolic link, so that a later PtyMcf can take the place of an
    unplugged one."""

    def __init__(self, reply, link=None):
        self.reply = reply
        self.master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)
        self.path = os.ttyname(slave)
        os.close(slave)  # only the service keeps the slave open
        self.link = link
        if link:
            tmp = link + ".new"
            os.symlink(self.path, tmp)
            os.replace(tmp, link)
        self.requests = []  # (seq, cmd, data)
        self.handled = 0  # requests whose reply has been written out
        self.unplugged = threading.Event()
        self._cv = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        buffer = b""
        while not self._stop and not self.unplugged.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # nobody holds the slave side right now
                threading.Event().wait(0.005)
                continue
            buffer += chunk
            while not self.unplugged.is_set():
                start = buffer.find(bytes([SOH]))
                if start < 0:
                    buffer = b""
                    break
                buffer = buffer[start:]
                if len(buffer) < 2 or len(buffer) < request_length(buffer):
                    break
                total = request_length(buffer)
                frame, buffer = buffer[:total], buffer[total:]
                seq, cmd, data = frame[2], frame[3], frame[4:total - 6]
                with self._cv:
                    self.requests.append((seq, cmd, data))
                    self._cv.notify_all()
                out = self.reply(seq, cmd, data)
                if out is UNPLUG:
                    self._unplug()
                elif out:
                    self.write(out)
                with self._cv:
                    self.handled += 1
                    self._cv.notify_all()

    def write(self, data):
        while data:
            try:
                written = os.write(self.master, data)
            except OSError:
                return
            data = data[written:]

    def _unplug(self):
        # Marked first: the service sees the hang-up at once and may answer its client
        # before this thread would get to mark it.
        self.unplugged.set()
        os.close(self.master)

    def commands(self):
        with self._cv:
            return [cmd for _, cmd, _ in self.requests]

    def wait_for_command(self, cmd, timeout=10.0):
        with self._cv:
            if not self._cv.wait_for(lambda: cmd in [c for _, c, _ in self.requests], timeout):
                raise AssertionError(f"command 0x{cmd:02X} never came; got {self.commands()}")

    def wait_until_idle(self, requests, timeout=10.0):
        """Waits until `requests` requests have come and all of them have been replied to."""
        with self._cv:
            if not self._cv.wait_for(lambda: self.handled >= requests, timeout):
                raise AssertionError(f"{self.handled} of {requests} requests handled")

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        if not self.unplugged.is_set():
            os.close(self.master)


def plain_answers(cmd, data):
    """An MCF that accepts everything; tax group B at 18.00."""
    info = b"NIM1,IFU1,20260101120000,5,4,0,x6,x7,x8,x9,x10,0.00,18.00,10.00" + b",0.00" * 13
    return {
        0xC1: info + b",0,0,0,0",
        0xC0: b"1,1,,,,,, ",
        0x33: b"2000.00,0,0",
        0xC3: b"R",
        0x35: b"R",
        0x38: b"7,8,FV,20260101120500,NIM1,IFU1,SEC1,INV1",
    }.get(cmd, b"")


# The same MCF, framed as it answers.
plain_reply = framed(plain_answers)

# The bill of the device tests in every language: two loaves at 1000 under tax group B, paid
# 2000 in cash, the subtotal that plain_answers gives.
PAIN_BILL = {
    "isf": "ISF1",
    "invoice_number": "F-1",
    "products": [{"label": "Pain", "tax": "B", "price": 1000, "quantity": 2}],
    "payments": [{"mode": "V", "amount": 2000}],
}


class HeldMcf:
    """The pseudo-terminal MCF answering as plain_answers does, but holding its answer to the
    closing command until released, so that a client or the platform can act while the bill
    is at the MCF."""

    def __init__(self):
        self.release = threading.Event()

        def answer(cmd, data):
            if cmd == 0x38:
                self.release.wait(20)
            return plain_answers(cmd, data)

        self.mcf = PtyMcf(framed(answer))

    def wait_for_closing(self, count, timeout=10):
        """Until the MCF has been asked to close `count` invoices in all."""
        deadline = time.monotonic() + timeout
        while self.mcf.commands().count(0x38) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"closing {count} never came: {self.mcf.commands()}")
            time.sleep(0.01)

    def close(self):
        self.release.set()
        self.mcf.close()
