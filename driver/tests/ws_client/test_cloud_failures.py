"""Cloud connections that fail, and start checks that keep the cloud link off."""

import contextlib
import time
import urllib.request
import unittest
import warnings

import cloud_support
from cloud_support import messages, peer, raw_peer, service_in_cloud_mode
import tvtest


class Failures(unittest.TestCase):
    def run_until(self, url, needle, key="krv_test_key", **overrides):
        with service_in_cloud_mode(url, key=key, TARVELO_TEST_RECONNECT_UNIT_MS="20",
                                   **overrides) as service:
            service.wait_for(needle)
            return service

    def test_connection_failure_texts(self):
        cases = [
            ("ws://127.0.0.1:1/mcf/ws", "krv\n",
             "[wss] Connexion perdue : API key invalide : failed to parse header value. "
             "Reconnexion dans 1s…", False),
            ("/mcf/ws", "krv",
             "[wss] Connexion perdue : URL invalide : URL error: No host name in the URL. "
             "Reconnexion dans 1s…", False),
            ("http://127.0.0.1/mcf/ws", "krv",
             "[wss] Connexion perdue : Erreur connexion WebSocket : URL error: URL scheme not "
             "supported. Reconnexion dans 1s…", True),
        ]
        for url, key, want, tried in cases:
            with self.subTest(url=url):
                service = self.run_until(url, want, key=key)
                self.assertEqual(bool(messages(service, "[wss] Connexion à")), tried)

    def test_malformed_port_is_an_unreadable_url(self):
        with raw_peer() as p:
            # Where the form allows, the port of a listener that would see any attempt.
            urls = ["ws://127.0.0.1:abc/x", f"ws://127.0.0.1:+{p.port}/x",
                    f"ws://127.0.0.1:{p.port}abc/x", f"ws://127.0.0.1:{p.port}:90/x",
                    "ws://127.0.0.1:/y"]
            for url in urls:
                with self.subTest(url=url):
                    # The second attempt's line shows that no later one connects either.
                    service = self.run_until(url, "Reconnexion dans 2s…")
                    self.assertEqual(messages(service, "Connexion perdue")[:2], [
                        "[wss] Connexion perdue : URL invalide : HTTP format error: invalid "
                        f"port. Reconnexion dans {delay}s…" for delay in (1, 2)])
                    self.assertFalse(messages(service, "[wss] Connexion à"))
                    self.assertFalse(p.pending())

    def test_refusal_reason_is_the_codes_own(self):
        # The status line's own words are not used, whatever they say.
        cases = [
            (b"401 Go away", "401 Unauthorized"),
            (b"401 ", "401 Unauthorized"),
            (b"503 Service Unavailable", "503 Service Unavailable"),
            (b"426 Please\tupgrade", "426 Upgrade Required"),
            (b"599 Anything", "599 Network Connect Timeout Error"),
            (b"418 I'm a teapot", "418 <unknown-status>"),
            (b"299 Custom", "299 <unknown-status>"),
        ]
        with raw_peer() as p, service_in_cloud_mode(
                p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="5") as service:
            for n, (status, reason) in enumerate(cases):
                with self.subTest(status=status):
                    conn = p.accept_request()
                    start = len(service.lines)
                    conn.send(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\n\r\n")
                    want = ("[wss] Connexion perdue : Erreur connexion WebSocket : HTTP error: "
                            f"{reason}. Reconnexion dans {min(2 ** n, 60)}s…")
                    i = service.wait_for("Connexion perdue", start=start)
                    self.assertEqual(tvtest.message_of(service.lines[i]), want)
                    conn.close()

    def test_key_outside_ascii_fails_the_handshake(self):
        with peer() as p:
            self.run_until(p.url(), "Erreur connexion WebSocket : UTF-8 encoding error",
                           key="krv_clé")

    def test_untrusted_certificate_fails_verification(self):
        with tvtest.Scratch() as folder:
            context = cloud_support.self_signed_context(folder)
            with peer(ssl_context=context) as p:
                service = self.run_until(p.url("wss", "localhost"), "Reconnexion dans 2s…")
                line = messages(service, "Connexion perdue")[0]
                self.assertTrue(line.startswith(
                    "[wss] Connexion perdue : Erreur connexion WebSocket : IO error: "), line)
                self.assertIn("certificate verify failed", line)
                self.assertEqual(p.connections.qsize(), 0)

    def test_oversized_frame_and_message(self):
        mib = 1 << 20
        cases = [
            ("a frame", lambda: b"a" * (17 * mib), f"Message too long: {17 * mib} > {16 * mib}"),
            ("a message", lambda: [b"a" * (14 * mib)] * 5,
             f"Message too long: {70 * mib} > {64 * mib}"),
        ]
        with peer() as p, service_in_cloud_mode(
                p.url(), TARVELO_TEST_RECONNECT_UNIT_MS="20") as service:
            for name, make, text in cases:
                with self.subTest(name):
                    conn = p.next_connection()
                    with contextlib.suppress(Exception):
                        conn._run(conn.ws.send(make()), timeout=30)
                    service.wait_for("[wss] Connexion perdue : Erreur lecture WebSocket : "
                                     f"Space limit exceeded: {text}.", timeout=30)

    def test_http_api_runs_on_while_the_cloud_link_fails(self):
        port = tvtest.free_port()
        with service_in_cloud_mode("ws://127.0.0.1:1/mcf/ws", TARVELO_TEST_RECONNECT_UNIT_MS="20",
                                   DRIVER_PORT=str(port)) as service:
            service.wait_for("Reconnexion dans 4s…")
            deadline = time.monotonic() + 10
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health",
                                                timeout=5) as answer:
                        self.assertEqual(answer.status, 200)
                        break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)


class StartChecks(unittest.TestCase):
    def test_missing_settings(self):
        cases = [
            ("", "", ["[wss] DRIVER_WSS_URL non configuré — client cloud désactivé.",
                      "       → Configurez DRIVER_WSS_URL=wss://cloud.example.com/mcf/ws"]),
            ("ws://127.0.0.1:1/", "", [
                "[wss] DRIVER_API_KEY non configuré — client cloud désactivé.",
                "       → Configurez DRIVER_API_KEY=krv_live_xxxxxxxxxxxx"]),
        ]
        for url, key, want in cases:
            with self.subTest(want[0]), service_in_cloud_mode(url, key=key) as service:
                i = service.wait_for(want[0])
                self.assertTrue(service.lines[i].endswith(want[0]))
                self.assertIn(" ERROR ", service.lines[i])
                service.wait_for(want[1], start=i + 1)
                self.assertEqual(service.lines[i + 1], want[1])
                time.sleep(0.3)
                self.assertFalse(messages(service, "Mode cloud activé"))
                self.assertFalse(messages(service, "Connexion à"))


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
