"""Helpers for the HTTP API's process tests: a running service and small clients."""

import errno
import http.client
import os
import resource
import socket
import time
import unittest

import tvtest

START_LINE = "[server] Driver MCF démarré → "


class Api:
    """The service started on a free port in a scratch folder; stopped by close()."""

    def __init__(self, home, binary=None, wait=True, **env):
        self.port = int(env.pop("DRIVER_PORT", tvtest.free_port()))
        env.setdefault("MCF_MOCK", "1")
        self.env = tvtest.clean_env(home, DRIVER_PORT=str(self.port), **env)
        if binary:
            old, tvtest.BIN = tvtest.BIN, binary
        try:
            self.service = tvtest.Service(self.env, home)
        finally:
            if binary:
                tvtest.BIN = old
        if wait:
            self.service.wait_for(START_LINE)
            self.service.wait_for("  POST ")

    @property
    def lines(self):
        return self.service.lines

    def messages(self, start=0):
        return [tvtest.message_of(line) for line in self.service.lines[start:]]

    def wait_for(self, needle, timeout=10.0, start=0):
        return self.service.wait_for(needle, timeout=timeout, start=start)

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """(status, headers as a list of (lower-case name, value), body bytes)."""
        conn = self.connection(timeout)
        try:
            try:
                conn.request(method, path, body=body, headers=headers or {})
            except OSError as error:
                # Refused before its body was read: the answer may be there all the same.
                if error.errno not in PEER_GONE:
                    raise
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, [(k.lower(), v) for k, v in resp.getheaders()], data
        finally:
            conn.close()

    def raw(self, data, timeout=10, half_close=False):
        """Sends bytes on a new connection and reads until the peer closes it.

        The service may refuse a request before it has read all of it and close: then the
        sending (or the half-close) meets a connection that is gone, which ends the sending,
        and what the service answered is read all the same."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as sock:
            try:
                sock.sendall(data)
                if half_close:
                    sock.shutdown(socket.SHUT_WR)
            except OSError as error:
                if error.errno not in PEER_GONE:
                    raise
            return read_to_end(sock)

    def close(self):
        self.service.stop()
        for stream in (self.service.proc.stdout, self.service.proc.stderr):
            if stream:
                stream.close()


class ServiceTestCase(unittest.TestCase):
    """One service for the whole class (`cls.api`), in a scratch folder of its own, started
    with what `settings()` returns; a class that starts peers of its own there closes them
    after calling this tearDownClass."""

    @classmethod
    def settings(cls):
        return {}

    @classmethod
    def setUpClass(cls):
        cls.scratch = tvtest.Scratch()
        home = cls.scratch.__enter__()
        try:
            cls.api = Api(home, **cls.settings())
        except BaseException:
            cls.scratch.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.api.close()
        cls.scratch.__exit__(None, None, None)


def limited_binary(folder, soft, hard=None, binary=None):
    """A program in `folder` that runs the service (`binary`, else the production one)
    under these descriptor limits (the hard one unchanged when not given), set before the
    service starts. The test's own limits stay as they are: a lowered hard limit could not
    be raised again."""
    path = os.path.join(folder, "limited-service")
    # Without -S or -H, ulimit sets both limits.
    limits = f"ulimit -Sn {soft}" if hard is None else f"ulimit -n {hard} && ulimit -Sn {soft}"
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n{limits} || exit 99\nexec '{binary or BIN}'\n")
    os.chmod(path, 0o755)
    return path


def allow_own_descriptors(count):
    """Raises the test's own soft descriptor limit for `count` sockets; False when the hard
    limit is too low for them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 100:
        return False
    if soft != resource.RLIM_INFINITY and soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return True


def open_connections(port, count):
    return [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]


# What sending on a connection that the peer has already closed can meet.
PEER_GONE = (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN)


def read_to_end(sock):
    """Every byte until the peer closes; a reset ends the reading like a close."""
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def header(headers, name):
    """The values of one header, in order."""
    return [v for k, v in headers if k == name]


def request_log_lines(api, start=0):
    return [m for m in api.messages(start) if m.startswith("[http] ")]


def wait_for_port(port, proc, timeout=10.0):
    """Until the service started as `proc` accepts connections on `port`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"the service ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("the service never listened")


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def bill(**changes):
    """A valid bill request as a dict, with members replaced or (None) removed."""
    base = {
        "isf": "ISF-01",
        "invoice_number": "F-0001",
        "products": [{"label": "Pain", "tax": "A", "price": 250, "quantity": 2}],
        "payments": [{"mode": "V", "amount": 500}],
    }
    for key, value in changes.items():
        if value is None:
            base.pop(key, None)
        else:
            base[key] = value
    return base


BIN = os.environ.get("TARVELO_BIN", "")
