"""A cloud platform for the process tests: Debian's python3-websockets serving in a thread."""

import asyncio
import base64
import contextlib
import hashlib
import http
import os
import queue
import socket
import ssl
import struct
import subprocess
import threading
import time

import websockets
import websockets.server

import tvtest


class Connection:
    """One accepted WebSocket connection; every method is called from the test thread."""

    def __init__(self, peer, ws, accepted_at):
        self._peer = peer
        self.ws = ws
        self.accepted_at = accepted_at
        self.path = ws.path
        self.headers = list(ws.request_headers.raw_items())
        self.received = queue.Queue()  # (monotonic time, text or bytes)
        self.closed = threading.Event()

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._peer.loop).result(timeout)

    def send(self, text):
        self._run(self.ws.send(text))

    def recv(self, timeout=10):
        """(arrival time, message); raises queue.Empty on timeout."""
        return self.received.get(timeout=timeout)

    def expect_silence(self, seconds):
        try:
            item = self.received.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected message {item[1]!r}")

    def ping(self, payload, timeout=5):
        """Sends a ping and waits for the pong that carries the same payload."""

        async def ping_and_wait():
            waiter = await self.ws.ping(payload)
            await asyncio.wait_for(waiter, timeout)

        self._run(ping_and_wait(), timeout + 1)

    def close(self):
        self._run(self.ws.close())

    def cut(self):
        """Ends the TCP connection without a close frame."""
        self._peer.loop.call_soon_threadsafe(self.ws.transport.close)


class CloudPeer:
    """Accepts the service's connections on a free port of 127.0.0.1."""

    def __init__(self, ssl_context=None, refuse_status=None, max_size=2**27):
        self.port = tvtest.free_port()
        self.refuse_status = refuse_status
        self.attempts = []  # monotonic times of the opening requests
        self.connections = queue.Queue()
        self.loop = asyncio.new_event_loop()
        self._ssl = ssl_context
        self._max_size = max_size
        self._started = threading.Event()
        self._stop = None
        self._thread = threading.Thread(target=self._main, daemon=True)
        self._thread.start()
        if not self._started.wait(10):
            raise RuntimeError("the WebSocket peer did not start")

    def _main(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._serve())

    async def _serve(self):
        self._stop = asyncio.Event()
        async with websockets.serve(self._handle, "127.0.0.1", self.port, ssl=self._ssl,
                                    process_request=self._process_request, ping_interval=None,
                                    max_size=self._max_size, compression=None):
            self._started.set()
            await self._stop.wait()

    async def _process_request(self, path, headers):
        self.attempts.append(time.monotonic())
        if self.refuse_status is not None:
            return (http.HTTPStatus(self.refuse_status), [], b"refused\n")
        return None

    async def _handle(self, ws, path=None):
        conn = Connection(self, ws, time.monotonic())
        self.connections.put(conn)
        try:
            async for message in ws:
                conn.received.put((time.monotonic(), message))
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.closed.set()

    def next_connection(self, timeout=10):
        return self.connections.get(timeout=timeout)

    def url(self, scheme="ws", host="127.0.0.1", path="/mcf/ws"):
        return f"{scheme}://{host}:{self.port}{path}"

    def stop(self):
        if self._stop is not None:
            self.loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=10)


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None):
    """One frame as a server sends it (unmasked unless a 4-byte `mask` is given)."""
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    mask_bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def text_frame(text):
    return frame(0x1, text)


class RawConnection:
    """One accepted TCP connection, spoken to byte by byte."""

    def __init__(self, sock, request):
        self.sock = sock
        self.request = request  # the opening request's head, as received

    def send(self, data):
        self.sock.sendall(data)

    def _exactly(self, n, deadline):
        data = b""
        while len(data) < n:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"the connection ended after {data!r}")
            data += chunk
        return data

    def recv_frame(self, timeout=10):
        """(fin, opcode, masked, payload) of the next frame from the service, unmasked."""
        deadline = time.monotonic() + timeout
        b0, b1 = self._exactly(2, deadline)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exactly(2, deadline))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exactly(8, deadline))[0]
        masked = bool(b1 & 0x80)
        key = self._exactly(4, deadline) if masked else b"\0\0\0\0"
        payload = self._exactly(n, deadline)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, masked, payload

    def rest_until_end(self, timeout=1):
        """Every byte the service sends until it ends the connection; fails when it does not
        end within `timeout`."""
        deadline = time.monotonic() + timeout
        data = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the connection is still open after {timeout}s; got {data!r}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk

    def close(self):
        self.sock.close()


class RawPeer:
    """A cloud platform speaking WebSocket by hand over a raw socket, so that it can do what
    a WebSocket library never would: keep TCP open after a close, break the protocol, send
    several frames in one write, answer the opening request with any status line."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = []

    def url(self, path="/mcf/ws"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def accept_request(self, timeout=10):
        """The next connection, once its opening request has been read (not answered)."""
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        request = b""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in request:
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            chunk = sock.recv(4096)
            if not chunk:
                break
            request += chunk
        conn = RawConnection(sock, request)
        self.connections.append(conn)
        return conn

    def accept(self, timeout=10):
        """The next connection, switched to WebSocket."""
        conn = self.accept_request(timeout)
        key = next(line.split(b": ", 1)[1] for line in conn.request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        conn.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return conn

    def pending(self):
        """Whether a connection waits to be accepted."""
        self.listener.setblocking(False)
        try:
            sock, _ = self.listener.accept()
        except BlockingIOError:
            return False
        finally:
            self.listener.setblocking(True)
        sock.close()
        return True

    def close(self):
        for conn in self.connections:
            conn.close()
        self.listener.close()


@contextlib.contextmanager
def raw_peer():
    p = RawPeer()
    try:
        yield p
    finally:
        p.close()


def self_signed_context(folder):
    """A server TLS context with a certificate made here, in no public root set."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def cloud_env(home, url, key="krv_test_0123456789", **overrides):
    values = dict(DRIVER_MODE="cloud", MCF_MOCK="1", DRIVER_WSS_URL=url, DRIVER_API_KEY=key,
                  DRIVER_PORT=str(tvtest.free_port()))
    values.update(overrides)
    return tvtest.clean_env(home, **values)


def messages(service, needle):
    """The message parts of the log lines that hold `needle`."""
    return [tvtest.message_of(line) for line in list(service.lines) if needle in line]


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
