"""A cloud platform for the process tests: Debian's python3-websockets serving in a thread."""

import asyncio
import contextlib
import http
import os
import queue
import ssl
import subprocess
import threading
import time

import websockets
import websockets.server

import tvtest

TESTHOOKS_BIN = os.environ.get("TARVELO_TESTHOOKS_BIN", "")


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
