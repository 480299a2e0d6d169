"""10,000 random bodies posted to /bill over keep-alive connections, four at a time, to a
service whose MCF is a pseudo-terminal: random bytes, random JSON, mutated and reshaped
bills, wrong content types, now and then a valid bill. Every request gets a well-formed
answer of one of the statuses the endpoint has, the process lives on, and the port is
free again at the end (a last bill is certified)."""

import http.client
import json
import os
import random
import threading
import time
import unittest

import device_support
import server_support as ss
import stress_common as sc
import tvtest

REQUESTS = 10_000
CONNECTIONS = 4
# The whole run, answers included; a loaded machine or a sanitizer build stays well inside.
TIME_LIMIT_S = 50
SEED = 20260101

GOOD_BILL = {
    "operator_id": "1", "operator_name": "Caisse", "client_type": "PM", "client_name": "Awa",
    "isf": "ISF-01", "invoice_number": "F-0001", "vt": "FV",
    "products": [{"label": "Pain", "tax": "B", "price": 250, "quantity": 2},
                 {"label": "Riz", "tax": "A", "price": 1000, "internal_code": "R-1"}],
    "payments": [{"mode": "V", "amount": 1500}],
    "supplementary_info": [{"lid": "1", "content": "Merci"}],
}
CONTENT_TYPES = ["application/json"] * 12 + [
    "application/json; charset=utf-8", "Application/JSON", "application/vnd.tarvelo+json",
    "text/plain", "application/x-www-form-urlencoded", None, "application/json\x7f", "json"]
TEXTS = ["", "A", "a", "Q", "AB", "V", "v", "X", "FV", "fv", "FA", "COR", "cor", "RRR", "é" * 33,
         "x" * 65, "x" * 25, "\u0000", "\n\r\t\"\\", "😀", "\u2028", "^amp;", ",", "<&>", "E:"]
NUMBERS = [0, -0.0, -1, 0.01, 1, 250, 1e308, -1e308, 5e-324, 2**53 + 1, 2**64, -2**63, 1.5]


def random_scalar(rng):
    pick = rng.randrange(5)
    if pick == 0:
        return rng.choice(TEXTS)
    if pick == 1:
        return rng.choice(NUMBERS)
    if pick == 2:
        return rng.choice([True, False, None])
    if pick == 3:
        return "".join(chr(rng.randrange(0x20, 0x2FFF)) for _ in range(rng.randrange(8)))
    return rng.randrange(-10**6, 10**6)


BODY_KEYS = list(GOOD_BILL) + ["label", "tax", "price", "mode", "amount", "lid", "x", ""]


def random_json(rng):
    return sc.random_json(rng, random_scalar, BODY_KEYS, list_share=0.5, most_members=5)


def reshaped_bill(rng):
    """The good bill with a few members changed, removed or doubled: mostly validation
    and shape refusals, sometimes still a bill that the device certifies."""
    bill = json.loads(json.dumps(GOOD_BILL))
    for _ in range(rng.randrange(1, 4)):
        records = [r for key in ("products", "payments") if isinstance(bill.get(key), list)
                   for r in bill[key] if isinstance(r, dict) and r]
        target = rng.choice(records) if records and rng.random() < 0.5 else bill
        if not target:
            break
        key = rng.choice(list(target))
        action = rng.randrange(3)
        if action == 0:
            target[key] = random_scalar(rng)
        elif action == 1:
            del target[key]
        else:
            target[key] = random_json(rng)
    text = json.dumps(bill, ensure_ascii=rng.random() < 0.5)
    if rng.random() < 0.1:  # a member given twice
        text = text[:-1] + ',"isf":"again"}'
    return text


def mutated(rng, text):
    return bytes(sc.mutated(rng, bytearray(text.encode()), lambda r: r.randrange(256),
                            b'{}[]",:\\0-e.'))


def random_body(rng):
    pick = rng.random()
    if pick < 0.15:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(300)))
    if pick < 0.35:
        return json.dumps(random_json(rng)).encode()
    if pick < 0.6:
        return mutated(rng, json.dumps(GOOD_BILL))
    if pick < 0.97:
        return reshaped_bill(rng).encode()
    if pick < 0.985:
        return json.dumps(GOOD_BILL).encode() + rng.choice([b"", b" trailing", b"{"])
    return ("[" * rng.randrange(100, 3000)).encode()


# Every answer /bill can give: (status, content type) -> how its body reads.
PLAIN = "text/plain; charset=utf-8"
ANSWERS = {
    (200, "application/json"): "certified",
    (400, "application/json"): "error body",  # validation, or a NAK of the device
    (400, PLAIN): "Failed to parse the request body as JSON: ",
    (413, PLAIN): "Failed to buffer the request body: length limit exceeded",
    (415, PLAIN): "Expected request with `Content-Type: application/json`",
    (422, PLAIN): "Failed to deserialize the JSON body into the target type: ",
    (503, "application/json"): "error body",  # the port held by a bill of another connection
    (400, None): "unparsed",  # a header the parser refuses (the DEL in a content type)
}


class RandomBodies(unittest.TestCase):
    def test_ten_thousand_bodies(self):
        rng = random.Random(SEED)
        work = []
        for i in range(REQUESTS):
            work.append((rng.choice(CONTENT_TYPES), random_body(rng)))
        # Two oversized bodies, one announced and one chunked.
        work[1234] = ("application/json", b" " * (2 * 1024 * 1024 + 1))
        work[4321] = ("application/json", iter([b"[" * 1024 * 1024] * 3))

        with tvtest.Scratch() as home:
            mcf = device_support.PtyMcf(device_support.plain_reply, os.path.join(home, "ttyMCF"))
            api = ss.Api(home, MCF_MOCK="0", DEVICE_PORT=mcf.link)
            try:
                started = time.monotonic()
                answers = self.post_all(api.port, work)
                elapsed = time.monotonic() - started

                self.assertEqual(len(answers), REQUESTS)
                for i, (status, content_type, body) in enumerate(answers):
                    self.check_answer(i, work[i], status, content_type, body)
                certified = sum(1 for status, _, _ in answers if status == 200)
                self.assertGreater(certified, 0)
                self.assertLess(elapsed, TIME_LIMIT_S)
                self.assertIsNone(api.service.proc.poll())

                self.assertTrue(ss.wait_until(
                    lambda: mcf.path not in sc.open_paths(api.service.proc.pid)))
                status, _, body = api.request("POST", "/bill", json.dumps(GOOD_BILL),
                                              {"Content-Type": "application/json"})
                self.assertEqual(status, 200, body)
            finally:
                api.close()
                mcf.close()

    def post_all(self, port, work):
        answers = [None] * len(work)
        failures = []

        def client(indices):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                for i in indices:
                    content_type, body = work[i]
                    headers = {"Content-Type": content_type} if content_type else {}
                    if not isinstance(body, bytes):
                        headers["Transfer-Encoding"] = "chunked"
                    try:
                        conn.request("POST", "/bill", body=body, headers=headers,
                                     encode_chunked=not isinstance(body, bytes))
                        resp = conn.getresponse()
                        answers[i] = (resp.status, resp.getheader("content-type"), resp.read())
                    except (ConnectionError, http.client.HTTPException) as e:
                        # Only a refused oversized body may end the connection early.
                        answers[i] = (None, None, repr(e).encode())
                        conn.close()
            except Exception as e:  # noqa: BLE001 - reported by the test thread
                failures.append(e)
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(range(k, len(work), CONNECTIONS),))
                   for k in range(CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=TIME_LIMIT_S + 30)
        self.assertEqual(failures, [])
        return answers

    def check_answer(self, i, request, status, content_type, body):
        where = f"request {i} ({request[0]!r}, {bytes(request[1])[:80]!r}...)" \
            if isinstance(request[1], bytes) else f"request {i} (chunked)"
        if status is None:
            # An oversized body sent while the answer was already on its way back.
            self.assertIn(i, (1234, 4321), f"{where}: no answer: {body!r}")
            return
        kind = ANSWERS.get((status, content_type))
        self.assertIsNotNone(kind, f"{where}: {status} {content_type} {body[:200]!r}")
        if kind == "certified":
            self.assertEqual(sorted(json.loads(body)), list(json.loads(body)), where)
            self.assertEqual(len(json.loads(body)), 10, where)
        elif kind == "error body":
            error = json.loads(body)
            self.assertEqual(list(error), ["code", "message"], where)
            allowed = {400: {"VALIDATION_ERROR", "MCF_NAK"},
                       503: {"DEVICE_NOT_CONNECTED"}}[status]
            self.assertIn(error["code"], allowed, f"{where}: {error}")
        elif kind == "unparsed":
            self.assertEqual((request[0], body), ("application/json\x7f", b""), where)
        else:
            self.assertTrue(body.decode().startswith(kind), f"{where}: {body[:200]!r}")


if __name__ == "__main__":
    unittest.main()
