"""An MCF on the master side of a pseudo-terminal, for process tests of device jobs."""

import os
import pty
import select
import termios
import threading
import tty


def answer_frame(seq, cmd, data, status=b"\x30" * 6):
    """One answer frame: SOH LEN SEQ CMD DATA BRK STATUS(6) AMB BCC(4) ETX."""
    body = bytes([len(data) + 0x2B, seq, cmd]) + data + b"\x04" + status + b"\x05"
    total = sum(body) & 0xFFFF
    bcc = bytes(0x30 + ((total >> shift) & 0xF) for shift in (12, 8, 4, 0))
    return b"\x01" + body + bcc + b"\x03"


class PtyMcf:
    """Answers request frames with answer(cmd, data) -> bytes or None (stay silent)."""

    def __init__(self, answer):
        self.answer = answer
        self.master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)
        self.path = os.ttyname(slave)
        os.close(slave)  # only the service keeps the slave open
        self.requests = []  # (seq, cmd, data)
        self._cv = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        buffer = b""
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # nobody holds the slave side right now
                threading.Event().wait(0.005)
                continue
            buffer += chunk
            while True:
                start = buffer.find(b"\x01")
                if start < 0:
                    buffer = b""
                    break
                buffer = buffer[start:]
                if len(buffer) < 2:
                    break
                total = ((buffer[1] - 0x24) & 0xFF) + 10
                if len(buffer) < total:
                    break
                frame, buffer = buffer[:total], buffer[total:]
                seq, cmd, data = frame[2], frame[3], frame[4:total - 6]
                with self._cv:
                    self.requests.append((seq, cmd, data))
                    self._cv.notify_all()
                reply = self.answer(cmd, data)
                if reply is not None:
                    os.write(self.master, answer_frame(seq, cmd, reply))

    def commands(self):
        with self._cv:
            return [cmd for _, cmd, _ in self.requests]

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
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
