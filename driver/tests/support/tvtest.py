"""Shared helpers for the process tests: run the real binary in a scratch folder."""

import os
import random
import re
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("TARVELO_BIN", "")
# Sanitizer runtimes keep freed memory in quarantine and need descriptors of their own (the
# undefined-behaviour checker reads a type's table through a pipe, and reports a bad type,
# ending the process, when it cannot open one), so memory figures and a descriptor table run
# out mean nothing there.
SANITIZED = bool(os.environ.get("TARVELO_SANITIZE"))
NEEDS_OWN_DESCRIPTORS = "a sanitizer runtime needs descriptors of its own"


def memory_kib(pid, name):
    """VmRSS (resident now) or VmHWM (the most resident so far) of a process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        line = next(line for line in f if line.startswith(name + ":"))
    return int(line.split()[1])

# Variables of the service that a test must never inherit from the caller.
SERVICE_VARS = [
    "DEVICE_PORT", "DEVICE_VID", "DEVICE_PID", "DEVICE_BAUD", "DRIVER_PORT", "DRIVER_HOST",
    "DRIVER_CORS_ORIGINS", "MCF_MOCK", "DRIVER_MODE", "DRIVER_WSS_URL", "DRIVER_API_KEY",
    "TARVELO_LOG", "TARVELO_WORKER_THREADS", "NO_COLOR", "XDG_CONFIG_HOME",
]


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port of 127.0.0.1 that is free now, for a listener started a little later. It is
    taken below the range that outgoing connections get their ports from: the thousands of
    client sockets that tests running beside this one open could take a port from that
    range before the listener binds it."""
    low = _ephemeral_low()
    chooser = random.SystemRandom()
    for _ in range(100):
        if low <= 2048:
            break
        port = chooser.randrange(max(1024, low - 16384), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(home, **overrides):
    """An environment without the service's variables, HOME in the scratch folder."""
    env = {k: v for k, v in os.environ.items() if k not in SERVICE_VARS}
    env["HOME"] = home
    env["NO_COLOR"] = "1"
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Service:
    """The binary running in the background; its standard output collected in lines."""

    def __init__(self, env, cwd, binary=None):
        self.proc = subprocess.Popen([binary or BIN], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_for(self, needle, timeout=10.0, start=0):
        """Index of the first line (from `start`) that holds `needle`; fails on timeout."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if needle in self.lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line with {needle!r}; lines: {self.lines!r}")
                self._cv.wait(min(left, 0.1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=5)


def message_of(line):
    """The message part of a log line (after 'target: ')."""
    head, sep, rest = line.partition(": ")
    return rest if sep else line


class Scratch:
    """A temporary folder that tests run in; removed afterwards."""

    def __enter__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tarvelo-test-")
        return self._dir.name

    def __exit__(self, *exc):
        self._dir.cleanup()


def undelivered_certification(invoice_id):
    """The pattern of the WARN message that keeps a certification whose answer was lost."""
    return (r"^\[MCF\] Facture certifiée non remise " + re.escape(invoice_id) +
            r" : bill_counter=(\d+) total_counter=\d+ bill_type=FV "
            r"invoice_number=KRVMOCK001/\1 mcf_reference=\S+ datetime=\S+ nim=\S+ ifu=\S+ "
            r"security_code=MOCKSIG0*\1 qr_code=BFSECEF01;\S+$")
