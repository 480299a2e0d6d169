"""Clients that cannot pin the service: deadlines for every wait on a client, a cap on open
connections under the descriptor limit that idle connections make room under, and a bound on
the memory of requests being read, charged by what arrived."""

import http.client
import json
import resource
import re
import select
import selectors
import socket
import threading
import time
import unittest

import device_support
import server_support as ss
import tvtest

# Injected deadlines, short enough for a test and far apart from the slow device's bill.
HEAD_S = 0.4
IDLE_S = 0.6
BODY_S = 0.8
# The slow device answers each command after this; a bill is a handful of commands, so it
# takes several times the longest deadline.
DEVICE_STEP_S = 0.25
DEVICE_STEPS = 6
SANITIZED = tvtest.SANITIZED
memory_kib = tvtest.memory_kib


def slow_answers(cmd, data):
    time.sleep(DEVICE_STEP_S)
    return device_support.plain_answers(cmd, data)


def bill_request():
    body = json.dumps(ss.bill()).encode()
    head = (b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    return head, body


class Deadlines(ss.ServiceTestCase):
    @classmethod
    def settings(cls):
        cls.mcf = device_support.PtyMcf(device_support.framed(slow_answers))
        ms = lambda s: str(int(s * 1000))  # noqa: E731
        return dict(MCF_MOCK="0", DEVICE_PORT=cls.mcf.path,
                    TARVELO_TEST_HTTP_HEAD_DEADLINE_MS=ms(HEAD_S),
                    TARVELO_TEST_HTTP_IDLE_DEADLINE_MS=ms(IDLE_S),
                    TARVELO_TEST_HTTP_BODY_DEADLINE_MS=ms(BODY_S),
                    TARVELO_TEST_HTTP_WRITE_DEADLINE_MS=ms(BODY_S))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.mcf.close()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.api.port), timeout=10)

    def assert_closed_after(self, sock, started, deadline, want=b""):
        """The service ends the connection, after `deadline` and well before twice it."""
        self.assertEqual(ss.read_to_end(sock), want)
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, deadline * 0.9)
        self.assertLess(elapsed, deadline + 2.0)

    def test_silent_connection_is_closed_after_the_head_deadline(self):
        with self.connect() as sock:
            self.assert_closed_after(sock, time.monotonic(), HEAD_S)

    def test_dribbled_head_is_closed_after_the_head_deadline(self):
        # One byte every 50 ms: the head grows all along and never ends.
        with self.connect() as sock:
            started = time.monotonic()
            data = b"GET /health HTTP/1.1\r\nX-A: " + b"a" * 1000
            sent = 0
            try:
                while time.monotonic() - started < HEAD_S + 2.0:
                    sock.sendall(data[sent:sent + 1])
                    sent += 1
                    time.sleep(0.05)
            except OSError as error:
                self.assertIn(error.errno, ss.PEER_GONE)
            self.assert_closed_after(sock, started, HEAD_S)

    def test_idle_kept_alive_connection_is_closed_after_the_idle_deadline(self):
        with self.connect() as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = sock.recv(65536)
            started = time.monotonic()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertTrue(answer.endswith(b'"version":"1.0.0"}'), answer)
            self.assert_closed_after(sock, started, IDLE_S)

    def test_body_in_pieces_within_its_deadline_is_read(self):
        # The pieces take most of the body's deadline; the bill on the slow device then
        # lasts several times every deadline and is not cut short.
        head, body = bill_request()
        pieces = [body[i:i + 25] for i in range(0, len(body), 25)]
        with self.connect() as sock:
            started = time.monotonic()
            sock.sendall(head)
            for piece in pieces:
                time.sleep(BODY_S * 0.6 / len(pieces))
                sock.sendall(piece)
            resp = http.client.HTTPResponse(sock)
            resp.begin()
            self.assertEqual(resp.status, 200)
            self.assertEqual(json.loads(resp.read()), {
                "bill_counter": "7", "bill_type": "FV", "datetime": "20260101120500",
                "ifu": "IFU1", "invoice_number": "INV1", "mcf_reference": "NIM1-8", "nim": "NIM1",
                "qr_code": "BFSECEF01;NIM1;SEC1;IFU1;20260101120500", "security_code": "SEC1",
                "total_counter": "8"})
            self.assertGreater(time.monotonic() - started, DEVICE_STEPS * DEVICE_STEP_S)

    def test_body_is_closed_at_its_deadline_however_it_trickles(self):
        # A stalled body, and one that sends a byte well within any read's deadline: both
        # end at the body's deadline from the end of the head.
        head, body = bill_request()
        for gap in [None, BODY_S / 8]:
            with self.subTest(gap=gap), self.connect() as sock:
                sock.sendall(head + body[:10])
                started = time.monotonic()
                if gap is not None:
                    try:
                        for byte in body[10:40]:
                            time.sleep(gap)
                            sock.sendall(bytes([byte]))
                    except OSError as error:
                        self.assertIn(error.errno, ss.PEER_GONE)
                self.assert_closed_after(sock, started, BODY_S)
        self.assertEqual(self.api.request("GET", "/health")[0], 200)


def process_ticks(pid):
    """User and system time of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def soft_and_hard_descriptor_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    return tuple(int(v) for v in line.split()[3:5])


def assert_bill_certified_at_once(test, api):
    """A real bill certified within a second, whatever else holds the server."""
    started = time.monotonic()
    status, _, body = api.request("POST", "/bill", json.dumps(ss.bill()),
                                  {"Content-Type": "application/json"}, timeout=5)
    test.assertEqual(status, 200, body)
    test.assertEqual(len(json.loads(body)), 10, body)
    test.assertLess(time.monotonic() - started, 1.0)


def open_busy_connections(port, count):
    """Connections that each begin a request at once, so that none is idle."""
    clients = []
    for _ in range(count):
        clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        clients[-1].sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")
    return clients


class Descriptors(unittest.TestCase):
    def test_two_thousand_idle_connections_under_a_soft_limit_of_1024(self):
        count = 2000
        if not ss.allow_own_descriptors(count):
            self.skipTest("the hard descriptor limit is too low for the test's own sockets")
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        with tvtest.Scratch() as home:
            api = ss.Api(home, binary=ss.limited_binary(home, 1024),
                         TARVELO_LOG="info,tarvelo_driver=debug")
            idle = []
            try:
                api.wait_for(f"descriptor limit raised from 1024 to {hard}")
                self.assertEqual(soft_and_hard_descriptor_limits(api.service.proc.pid),
                                 (hard, hard))
                idle = ss.open_connections(api.port, count)
                status, _, body = api.request("GET", "/health", timeout=10)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["status"], "ok")
                status, _, body = api.request("POST", "/bill", json.dumps(ss.bill()),
                                              {"Content-Type": "application/json"}, timeout=10)
                self.assertEqual(status, 200, body)
                self.assertEqual(len(json.loads(body)), 10, body)
                self.assertFalse([m for m in api.messages() if "accept error" in m])
            finally:
                for sock in idle:
                    sock.close()
                api.close()

    @unittest.skipIf(SANITIZED, tvtest.NEEDS_OWN_DESCRIPTORS)
    def test_connections_past_the_cap_wait_for_a_place_without_spinning(self):
        limit = 64
        with tvtest.Scratch() as home:
            # Two workers: each holds a few descriptors of its own, whatever the machine.
            api = ss.Api(home, binary=ss.limited_binary(home, limit, limit),
                         TARVELO_WORKER_THREADS="2")
            clients = []
            try:
                # Every one of them has a request under way: none makes room.
                clients = open_busy_connections(api.port, limit)
                api.wait_for("open connections at their limit of")
                cap = int(next(re.search(r"at their limit of (\d+)", m).group(1)
                               for m in api.messages() if "at their limit of" in m))
                self.assertLess(cap, limit // 2)
                # The others wait, and the accept loop with them, without spinning.
                ticks = process_ticks(api.service.proc.pid)
                time.sleep(1.0)
                self.assertLess(process_ticks(api.service.proc.pid) - ticks, 20)
                # Once the heads end, each is answered: those accepted first, then the
                # others in the places that the answered ones, now idle, make for them.
                for sock in clients:
                    sock.sendall(b"\r\n")
                for i, sock in enumerate(clients):
                    answer = sock.recv(65536)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), (i, answer))
                self.assertFalse([m for m in api.messages() if "accept error" in m])
                self.assertIsNone(api.service.proc.poll())
            finally:
                for sock in clients:
                    sock.close()
                api.close()

    @unittest.skipIf(SANITIZED, tvtest.NEEDS_OWN_DESCRIPTORS)
    def test_small_descriptor_limits_never_stop_the_service(self):
        # Soft = hard limit, with the default worker count and a few fixed ones: more
        # connections than fit, idle and then with requests under way.
        for limit in [24, 32, 48]:
            for workers in [None, "1", "3"]:
                with self.subTest(limit=limit, workers=workers), tvtest.Scratch() as home:
                    env = {} if workers is None else {"TARVELO_WORKER_THREADS": workers}
                    api = ss.Api(home, binary=ss.limited_binary(home, limit, limit), **env)
                    try:
                        self.check_more_connections_than_fit(api, limit + 8)
                    finally:
                        api.close()

    def check_more_connections_than_fit(self, api, count):
        # Idle ones make room: /health is answered at once.
        idle = ss.open_connections(api.port, count)
        try:
            status, _, body = api.request("GET", "/health", timeout=3)
            self.assertEqual((status, json.loads(body)["status"]), (200, "ok"))
        finally:
            for sock in idle:
                sock.close()
        # With a request under way on each, new ones wait; the service lives on, says so,
        # and serves again once they close.
        busy = open_busy_connections(api.port, count)
        try:
            api.wait_for("open connections at their limit of")
            waiting = socket.create_connection(("127.0.0.1", api.port), timeout=10)
            waiting.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(select.select([waiting], [], [], 0.3)[0], [])
            self.assertIsNone(api.service.proc.poll())
        finally:
            for sock in busy:
                sock.close()
        with waiting:
            waiting.settimeout(5)
            self.assertTrue(waiting.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        status, _, body = api.request("GET", "/health", timeout=3)
        self.assertEqual((status, json.loads(body)["status"]), (200, "ok"))
        self.assertIsNone(api.service.proc.poll())


class KeptAliveFlood(unittest.TestCase):
    @unittest.skipIf(SANITIZED, "4,096 connections take too long under a sanitizer")
    def test_a_bill_gets_through_4096_connections_kept_alive(self):
        count, idle_s = 4096, 5.0
        if not ss.allow_own_descriptors(count + 50):
            self.skipTest("the hard descriptor limit is too low for the test's own sockets")
        request = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
        with tvtest.Scratch() as home:
            api = ss.Api(home, TARVELO_TEST_HTTP_IDLE_DEADLINE_MS=str(int(idle_s * 1000)))
            clients = []
            selector = selectors.DefaultSelector()
            try:
                clients = ss.open_connections(api.port, count)

                def refresh():
                    # One request on each connection still open, every answer read.
                    started = time.monotonic()
                    for sock in list(clients):
                        try:
                            sock.sendall(request)
                            selector.register(sock, selectors.EVENT_READ)
                        except OSError:
                            clients.remove(sock)
                    pending = len(selector.get_map())
                    while pending and time.monotonic() - started < idle_s / 2:
                        for key, _ in selector.select(0.5):
                            try:
                                answer = key.fileobj.recv(65536)
                            except OSError:
                                answer = b""
                            if not answer:  # the one closed to make room for a bill
                                clients.remove(key.fileobj)
                            selector.unregister(key.fileobj)
                            pending -= 1
                    self.assertEqual(pending, 0)
                    self.assertLess(time.monotonic() - started, idle_s / 2)

                for _ in range(3):
                    refresh()
                    self.assertGreaterEqual(len(clients), count - 3)
                    assert_bill_certified_at_once(self, api)
            finally:
                selector.close()
                for sock in clients:
                    sock.close()
                api.close()


class TricklingBodies(unittest.TestCase):
    def test_trickling_bodies_hold_no_room_from_a_bill(self):
        # Each announces a body of 2 MiB - 1, 128 of them the whole memory budget, and then
        # sends a byte now and then; they are charged what arrived, and cut at the body's
        # deadline.
        count, size, body_s = 128, 2 * 1024 * 1024 - 1, 5.0
        head = (b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % size)
        with tvtest.Scratch() as home:
            api = ss.Api(home, TARVELO_TEST_HTTP_BODY_DEADLINE_MS=str(int(body_s * 1000)))
            clients = ss.open_connections(api.port, count)
            stop = threading.Event()
            try:
                for sock in clients:
                    sock.sendall(head + b" ")
                sent = time.monotonic()

                def trickle():
                    while not stop.wait(0.2):
                        for sock in clients:
                            try:
                                sock.send(b" ")
                            except OSError:
                                pass

                threading.Thread(target=trickle, daemon=True).start()
                for _ in range(3):
                    started = time.monotonic()
                    assert_bill_certified_at_once(self, api)
                    time.sleep(max(0.0, started + 1.0 - time.monotonic()))
                self.assertLess(time.monotonic() - sent, body_s * 0.9)

                # Each ends unanswered at its deadline, though it never stopped sending.
                waiting = list(clients)
                while waiting and time.monotonic() - sent < body_s + 3.0:
                    for sock in select.select(waiting, [], [], 0.2)[0]:
                        try:
                            self.assertEqual(sock.recv(65536), b"")
                        except ConnectionResetError:
                            pass
                        self.assertGreaterEqual(time.monotonic() - sent, body_s * 0.9)
                        waiting.remove(sock)
                self.assertEqual(waiting, [])
            finally:
                stop.set()
                for sock in clients:
                    sock.close()
                api.close()


def unread_bytes(service_port, sock):
    """Bytes that `sock` sent to the service on `service_port` over IPv4 loopback and the
    service has not read: still queued at the client, or in the service's receive queue."""
    client = "0100007F:%04X" % sock.getsockname()[1]
    service = "0100007F:%04X" % service_port
    unread = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            local, remote, _, queues = line.split()[1:5]
            sending, receiving = (int(queue, 16) for queue in queues.split(":"))
            if (local, remote) == (client, service):
                unread += sending
            elif (local, remote) == (service, client):
                unread += receiving
    return unread


class BodyMemory(unittest.TestCase):
    def test_a_thousand_unfinished_bodies_stay_under_the_cap(self):
        # A sanitizer build reads them so slowly that a thousand would outlast the bodies'
        # 60 s deadline; three hundred still overflow the budget.
        count, size = (300 if SANITIZED else 1000), 2 * 1024 * 1024 - 1
        cap_kib, margin_kib = 256 * 1024, 64 * 1024
        if not ss.allow_own_descriptors(count):
            self.skipTest("the hard descriptor limit is too low for the test's own sockets")
        head = (b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % size)
        body = b" " * (size - 1)  # the last byte never comes
        busy = ("Failed to buffer the request body: "
                "too many request bodies in progress, try again shortly").encode()
        with tvtest.Scratch() as home:
            api = ss.Api(home)
            clients = []
            try:
                pid = api.service.proc.pid
                # Until the first refusal, each body is read whole before the next is sent:
                # bodies read side by side at the edge of the cap could each be refused for
                # the share of another, and how many are depends on the machine's load. The
                # rest come all at once.
                filling = True
                for _ in range(count):
                    # A refused body is read and dropped until the drain limit; under a
                    # sanitizer that reading can take longer than a short timeout.
                    sock = socket.create_connection(("127.0.0.1", api.port), timeout=60)
                    clients.append(sock)
                    sock.sendall(head)
                    try:
                        sock.sendall(body)
                    except OSError as error:
                        self.assertIn(error.errno, ss.PEER_GONE)
                    if filling:
                        self.assertTrue(
                            ss.wait_until(lambda: unread_bytes(api.port, sock) == 0, timeout=30),
                            "a body sent alone was not read")
                        filling = not select.select([sock], [], [], 0)[0]
                peak = memory_kib(pid, "VmHWM")
                if not SANITIZED:
                    self.assertLess(peak, cap_kib + margin_kib)

                # The bodies that fit are held, unanswered; every other one was refused. Each
                # is charged its size and its connection's read buffer.
                fit = cap_kib * 1024 // size
                fit_least = cap_kib * 1024 // (size + 64 * 1024)
                answers = {}

                def collect(timeout):
                    waiting = [sock for sock in clients if sock not in answers]
                    ready, _, _ = select.select(waiting, [], [], timeout)
                    for sock in ready:
                        answers[sock] = sock.recv(65536)
                    return len(answers) >= count - fit

                # A loaded machine can take a while to read and refuse them all; the wait
                # ends as soon as it has.
                self.assertTrue(ss.wait_until(lambda: collect(0.05), timeout=60),
                                f"{count - len(answers)} connections still unanswered")
                collect(0.3)  # and no more than those
                self.assertGreaterEqual(count - len(answers), fit_least)
                self.assertLessEqual(count - len(answers), fit)
                for answer in answers.values():
                    self.assertTrue(answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"),
                                    answer)
                    self.assertTrue(answer.endswith(busy), answer)

                # A chunked body, whose size is not announced, is refused once its growth
                # does not fit in what is left: less than the shares of the few bodies that
                # the read buffers' charges kept out, so within a dozen unfinished 1 MiB ones.
                chunk = b" " * 65536
                chunked_head = (b"POST /bill HTTP/1.1\r\nHost: localhost\r\n"
                                b"Content-Type: application/json\r\n"
                                b"Transfer-Encoding: chunked\r\n\r\n")
                chunked = []

                def refusal(timeout):
                    ready, _, _ = select.select(chunked, [], [], timeout)
                    return ready[0].recv(65536) if ready else None

                refused = None
                for _ in range(12):
                    sock = socket.create_connection(("127.0.0.1", api.port), timeout=10)
                    clients.append(sock)
                    chunked.append(sock)
                    try:
                        sock.sendall(chunked_head + b"%x\r\n%s\r\n" % (len(chunk), chunk) * 16)
                    except OSError as error:
                        self.assertIn(error.errno, ss.PEER_GONE)
                    refused = refusal(0.5)
                    if refused is not None:
                        break
                if refused is None:  # a loaded machine may read the last ones late
                    refused = refusal(30)
                self.assertIsNotNone(refused)
                self.assertTrue(refused.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"),
                                refused)
                self.assertTrue(refused.endswith(busy), refused)

                for sock in clients:
                    sock.close()
                clients = []
                if not SANITIZED:
                    self.assertTrue(
                        ss.wait_until(lambda: memory_kib(pid, "VmRSS") < 64 * 1024),
                        f"resident {memory_kib(pid, 'VmRSS')} KiB after the bodies went")
                status, _, answer = api.request("GET", "/health")
                self.assertEqual((status, json.loads(answer)["status"]), (200, "ok"))
            finally:
                for sock in clients:
                    sock.close()
                api.close()


if __name__ == "__main__":
    unittest.main()
