"""Failures at the edges: device errors as 5xx answers with their monitoring event, the
bind failures that stop the process, and accept errors that do not."""

import json
import resource
import socket
import subprocess
import time
import unittest

import server_support as ss
import tvtest

BIND_STOP = "Impossible de démarrer le serveur TCP: "


def run_to_exit(home, timeout=20, **env):
    env = tvtest.clean_env(home, **env)
    return subprocess.run([tvtest.BIN], env=env, cwd=home, capture_output=True, timeout=timeout)


class DeviceErrors(unittest.TestCase):
    def test_missing_port_is_503_and_monitored(self):
        with tvtest.Scratch() as home:
            api = ss.Api(home, MCF_MOCK="0", DEVICE_PORT=f"{home}/no-such-tty")
            try:
                start = len(api.lines)
                status, headers, body = api.request("GET", "/info")
                self.assertEqual(status, 503)
                self.assertEqual(ss.header(headers, "content-type"), ["application/json"])
                answer = json.loads(body)
                self.assertEqual(list(answer), ["code", "message"])
                self.assertEqual(answer["code"], "DEVICE_NOT_CONNECTED")
                self.assertTrue(answer["message"].startswith("Module MCF non connecté : "))

                logged = api.wait_for("[http] GET /info → 503 (", start=start)
                failed = api.wait_for("response failed", start=start)
                self.assertLess(logged, failed)
                self.assertRegex(api.lines[failed],
                                 r"ERROR http::trace: response failed "
                                 r"classification=Status code: 503 Service Unavailable "
                                 r"latency=\d+ ms$")

                # The probe folds the failure into its own answer; nothing is monitored.
                start = len(api.lines)
                self.assertEqual(api.request("GET", "/check")[::2],
                                 (200, b'{"status":"DeviceNotConnected"}'))
                status, _, body = api.request("POST", "/bill", json.dumps(ss.bill()),
                                              {"Content-Type": "application/json"})
                self.assertEqual((status, json.loads(body)["code"]), (503, "DEVICE_NOT_CONNECTED"))
                posted = api.wait_for("[http] POST /bill → 503 (", start=start)
                # The bill's own event follows its request log line, and may trail it.
                api.wait_for("response failed", start=posted)
                failures = [m for m in api.messages(start) if m.startswith("response failed")]
                self.assertEqual(len(failures), 1, api.messages(start))

                # /ports lists the real ports whatever the device does.
                status, _, body = api.request("GET", "/ports")
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["configured"], f"{home}/no-such-tty")
            finally:
                api.close()


class Binding(unittest.TestCase):
    def test_port_in_use_stops_the_process(self):
        with tvtest.Scratch() as home, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            done = run_to_exit(home, MCF_MOCK="1", DRIVER_PORT=str(port))
            self.assertNotEqual(done.returncode, 0)
            stderr = done.stderr.decode("utf-8")
            self.assertTrue(stderr.startswith(BIND_STOP), stderr)
            self.assertIn("Address already in use", stderr)
            self.assertNotIn("[server]", done.stdout.decode("utf-8"))
            self.assertNotIn("Impossible", done.stdout.decode("utf-8"))

    def test_host_that_does_not_resolve_stops_the_process(self):
        with tvtest.Scratch() as home:
            done = run_to_exit(home, DRIVER_HOST="no-such-host.invalid",
                               DRIVER_PORT=str(tvtest.free_port()))
            self.assertNotEqual(done.returncode, 0)
            self.assertTrue(done.stderr.decode("utf-8").startswith(BIND_STOP), done.stderr)

    def test_host_name_resolves(self):
        with tvtest.Scratch() as home:
            api = ss.Api(home, DRIVER_HOST="localhost")
            try:
                api.wait_for(f"[server] Driver MCF démarré → http://localhost:{api.port}")
                conn = socket.create_connection(("localhost", api.port), timeout=10)
                conn.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                self.assertTrue(conn.recv(100).startswith(b"HTTP/1.0 200 OK"))
                conn.close()
            finally:
                api.close()

    def test_bracketed_ipv6_address(self):
        probe = socket.socket(socket.AF_INET6)
        try:
            probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        finally:
            probe.close()
        with tvtest.Scratch() as home:
            api = ss.Api(home, DRIVER_HOST="[::1]")
            try:
                with socket.create_connection(("::1", api.port), timeout=10) as conn:
                    conn.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                    self.assertTrue(conn.recv(100).startswith(b"HTTP/1.0 200 OK"))
            finally:
                api.close()


class AcceptErrors(unittest.TestCase):
    @unittest.skipIf(tvtest.SANITIZED, tvtest.NEEDS_OWN_DESCRIPTORS)
    def test_too_many_open_files_is_logged_and_accepting_resumes(self):
        # The cap on connections keeps them under the descriptor limit found at start; a
        # limit lowered afterwards lets the descriptors run out first.
        limit = 64
        with tvtest.Scratch() as home:
            api = ss.Api(home)
            clients = []
            try:
                resource.prlimit(api.service.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
                for _ in range(limit + 8):
                    conn = socket.create_connection(("127.0.0.1", api.port), timeout=10)
                    conn.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    clients.append(conn)
                line = api.lines[api.wait_for("accept error: ")]
                self.assertRegex(line, r"ERROR http::server: accept error: Too many open files "
                                       r"\(os error 24\)$")
                for conn in clients:
                    conn.close()
                clients = []
                # After the pause the listener accepts again.
                deadline = time.monotonic() + 20
                while True:
                    try:
                        with socket.create_connection(("127.0.0.1", api.port), timeout=5) as conn:
                            conn.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                            if conn.recv(100).startswith(b"HTTP/1.0 200 OK"):
                                break
                    except OSError:
                        pass
                    self.assertLess(time.monotonic(), deadline, "accepting did not resume")
                    time.sleep(0.2)
                self.assertIsNone(api.service.proc.poll())
            finally:
                for conn in clients:
                    conn.close()
                api.close()


class UndeliveredCertification(unittest.TestCase):
    def test_a_bill_whose_client_left_is_logged_with_its_certification(self):
        body = json.dumps(ss.bill(invoice_number="F-GONE")).encode()
        head = (f"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        with tvtest.Scratch() as home:
            api = ss.Api(home)
            try:
                with socket.create_connection(("127.0.0.1", api.port)) as sock:
                    sock.sendall(head + body)
                # gone before the simulated MCF has certified
                i = api.wait_for("[MCF] Facture certifiée non remise F-GONE : ")
                self.assertIn(" WARN tarvelo_driver::server: ", api.lines[i])
                self.assertRegex(tvtest.message_of(api.lines[i]),
                                 tvtest.undelivered_certification("F-GONE"))
                # A client that waits for its answer gets it, and no such line.
                start = len(api.lines)
                status, _, answer = api.request("POST", "/bill", body=body,
                                                headers={"Content-Type": "application/json"})
                self.assertEqual(status, 200, answer)
                api.wait_for("[http] POST /bill → 200", start=start)
                self.assertFalse([l for l in api.lines[start:] if "non remise" in l])
            finally:
                api.close()


if __name__ == "__main__":
    unittest.main()
