"""A certified answer counts as delivered once the client's TCP has acknowledged it."""

import json
import socket
import time
import unittest
import warnings

import device_support
import server_support as ss
import tvtest



def bill_request(version, invoice_number):
    body = json.dumps(dict(device_support.PAIN_BILL, invoice_number=invoice_number)).encode()
    return (f"POST /bill HTTP/{version}\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Delivery(unittest.TestCase):
    def test_half_closed_clients_read_their_answer_and_a_gone_one_is_logged(self):
        # Each row: HTTP version, what the client does once its bill is at the MCF, whether
        # the bill is to be logged as not delivered.
        cases = [
            ("1.1", "half-close", False),
            ("1.0", "half-close", False),
            ("1.1", "close", True),
            ("1.0", "close", True),
        ]
        held = device_support.HeldMcf()
        try:
            with tvtest.Scratch() as home:
                api = ss.Api(home, MCF_MOCK="0", DEVICE_PORT=held.mcf.path)
                try:
                    for n, (version, action, lost) in enumerate(cases):
                        with self.subTest(version=version, action=action):
                            number = f"F-{action}-{version}"
                            held.release.clear()
                            start = len(api.lines)
                            sock = socket.create_connection(("127.0.0.1", api.port), timeout=10)
                            sock.sendall(bill_request(version, number))
                            held.wait_for_closing(n + 1)
                            if action == "close":
                                sock.close()
                            else:
                                sock.shutdown(socket.SHUT_WR)
                            held.release.set()
                            if lost:
                                i = api.wait_for(f"[MCF] Facture certifiée non remise {number} : ",
                                                 start=start)
                                self.assertIn(" security_code=SEC1 ", api.lines[i])
                                continue
                            answer = ss.read_to_end(sock)
                            sock.close()
                            self.assertTrue(answer.startswith(f"HTTP/{version} 200 ".encode()),
                                            answer[:100])
                            self.assertIn(b'"security_code":"SEC1"', answer)
                            api.wait_for("[http] POST /bill → 200", start=start)
                            # The judgement follows the client's acknowledgement at once.
                            time.sleep(0.3)
                            self.assertFalse([l for l in api.lines[start:] if "non remise" in l])
                finally:
                    api.close()
        finally:
            held.close()


if __name__ == "__main__":
    # The service's pipes are closed with the process; the warnings about them are noise.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
