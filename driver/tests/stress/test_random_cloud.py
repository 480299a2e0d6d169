"""10,000 random texts from the cloud platform over one WebSocket connection, on the
simulated MCF: random characters, random JSON, mutated and reshaped messages of every
kind, deep nesting. Texts that cannot be read get no reply and the connection stays up;
a BILL with a marked invoiceId every 500 texts must come back certified, in order; every
reply is a well-formed result; the process lives on."""

import json
import random
import time
import unittest

import cloud_support as cs
import stress_common as sc

TEXTS = 10_000
MARK_EVERY = 500
SEED = 4242
# The whole run, sending and replies; it ends as soon as the marks are back. A sanitizer
# build on a loaded machine takes about 50 s.
TIME_LIMIT_S = 150

TAGS = ["BILL", "CHECK", "INFO", "PORTS", "PONG"]
# Messages to mutate, with weights that keep the device work of the texts that still read
# (a bill or an information query costs the simulated MCF 70 ms or more) to a few seconds.
TEMPLATES = [
    ({"type": "BILL", "invoiceId": "inv-1", "payload": cs.BILL_PAYLOAD}, 1),
    (["BILL", "inv-2", cs.BILL_PAYLOAD], 0.5), ({"type": "CHECK"}, 1), (["CHECK"], 0.5),
    ({"type": "PONG"}, 2), ({"type": "INFO"}, 0.2), ({"type": "PORTS"}, 0.4),
]
TAG_WEIGHTS = [("CHECK", 1), ("PONG", 3), ("PING", 2), ("bill", 1), ("PORTS", 0.3), ("INFO", 0.2)]
SCALARS = ["", "BILL", "bill", "PING", "CERTIFY", "type", "invoiceId", "payload", "é", "😀",
           "\u0000", "\n", 0, -1, 1.5, 1e308, 2**64, True, False, None]
RESULT_TYPES = {"BILL_RESULT", "CHECK_RESULT", "INFO_RESULT", "PORTS_RESULT"}


CLOUD_KEYS = ["type", "invoiceId", "payload", "Type", "data", ""]


def random_json(rng):
    return sc.random_json(rng, lambda r: r.choice(SCALARS), CLOUD_KEYS, list_share=0.4,
                          most_members=4)


def mutated(rng, text):
    return "".join(sc.mutated(rng, list(text), lambda r: chr(r.randrange(1, 0x3000)),
                              '{}[]",:\\'))


def weighted(rng, choices):
    return rng.choices([c for c, _ in choices], weights=[w for _, w in choices])[0]


def random_text(rng):
    pick = rng.random()
    if pick < 0.2:
        return "".join(chr(rng.randrange(1, 0xD7FF)) for _ in range(rng.randrange(200)))
    if pick < 0.45:
        return json.dumps(random_json(rng), ensure_ascii=rng.random() < 0.5)
    if pick < 0.55:
        return json.dumps({"type": weighted(rng, TAG_WEIGHTS), "x": random_json(rng)})
    if pick < 0.95:
        return mutated(rng, json.dumps(weighted(rng, TEMPLATES)))
    if pick < 0.98:
        depth = rng.randrange(100, 200)
        return '{"type":"CHECK","x":' + "[" * depth + "]" * depth + "}"
    return '{"type":"BILL","invoiceId":"i","payload":' + json.dumps(random_json(rng)) + "}"


def may_be_read(text):
    """Whether the service might read the text as a message: Python's reader is laxer
    than the service's, so a text it refuses is surely refused by the service too."""
    try:
        value = json.loads(text)
    except ValueError:
        return False
    if isinstance(value, dict):
        return value.get("type") in TAGS
    return isinstance(value, list) and bool(value) and value[0] in TAGS


class RandomCloudTexts(unittest.TestCase):
    def test_ten_thousand_texts(self):
        rng = random.Random(SEED)
        texts, marks = [], []
        for i in range(TEXTS):
            if i % MARK_EVERY == MARK_EVERY - 1:
                marks.append(f"mark-{len(marks)}")
                texts.append(json.dumps({"type": "BILL", "invoiceId": marks[-1],
                                         "payload": cs.BILL_PAYLOAD}))
            else:
                texts.append(random_text(rng))
        readable = sum(1 for t in texts if may_be_read(t))

        with cs.peer() as peer, cs.service_in_cloud_mode(peer.url()) as service:
            conn = peer.next_connection()
            started = time.monotonic()
            for text in texts:
                conn.send(text)
            replies, seen_marks = [], []
            while len(seen_marks) < len(marks):
                left = TIME_LIMIT_S - (time.monotonic() - started)
                self.assertGreater(left, 0, f"marks back so far: {seen_marks}")
                _, text = conn.recv(timeout=left)
                reply = json.loads(text)
                if reply.get("type") == "PING":
                    continue
                replies.append(reply)
                if reply.get("type") == "BILL_RESULT" and reply["invoiceId"].startswith("mark-"):
                    self.assertEqual(reply["status"], "success", reply)
                    seen_marks.append(reply["invoiceId"])

            self.assertEqual(seen_marks, marks)
            for reply in replies:
                self.assertIn(reply["type"], RESULT_TYPES, reply)
                self.assertIn(reply["status"], ("success", "error"), reply)
                self.assertIn("data" if reply["status"] == "success" else "error", reply)
            # Only texts that might be read are answered (every mark is one of them).
            self.assertLessEqual(len(replies), readable)
            self.assertFalse(conn.closed.is_set())
            self.assertEqual(len(peer.attempts), 1)
            self.assertIsNone(service.proc.poll())
            # Each text refused is logged (the log reader may still be a little behind).
            unread = lambda: len(cs.messages(service, "[wss] Message non reconnu : "))
            deadline = time.monotonic() + 10
            while unread() < TEXTS - readable and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(unread(), TEXTS - readable)
        service.proc.stdout.close()
        service.proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
