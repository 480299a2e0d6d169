"""POST /bill: the refusals of the body, the validation rules and the certification."""

import json
import re
import socket
import subprocess
import unittest

import server_support as ss
import tvtest

LIMIT = 2_097_152
JSON = {"Content-Type": "application/json"}
TEXT = "text/plain; charset=utf-8"


def padded_bill(size):
    """A valid bill whose JSON text is exactly `size` bytes (blanks after the value)."""
    text = json.dumps(ss.bill()).encode()
    return text + b" " * (size - len(text))


class Body(ss.ServiceTestCase):

    def post(self, body, headers=JSON):
        if isinstance(body, dict):
            body = json.dumps(body)
        return self.api.request("POST", "/bill", body, headers)

    def assert_refused(self, answer, status, text):
        got, headers, body = answer
        self.assertEqual(got, status, body)
        self.assertEqual(ss.header(headers, "content-type"), [TEXT])
        if isinstance(text, re.Pattern):
            self.assertRegex(body.decode("utf-8"), text)
        else:
            self.assertEqual(body.decode("utf-8"), text)

    def test_content_type(self):
        refused = "Expected request with `Content-Type: application/json`"
        for content_type in [None, "text/plain", "application/xml", "text/json",
                             "application/json; charset=\xe9", "application/jsonp", "json"]:
            with self.subTest(content_type=content_type):
                headers = {} if content_type is None else {"Content-Type": content_type}
                self.assert_refused(self.post(ss.bill(), headers), 415, refused)
        for content_type in ["application/json", "Application/JSON; charset=utf-8",
                             "application/vnd.pos+json"]:
            with self.subTest(content_type=content_type):
                self.assertEqual(self.post(ss.bill(), {"Content-Type": content_type})[0], 200)

    def test_415_comes_before_the_length_limit(self):
        answer = self.post(b"x" * (LIMIT + 1), {"Content-Type": "text/plain"})
        self.assert_refused(answer, 415, "Expected request with `Content-Type: application/json`")

    def test_length_limit(self):
        status, headers, body = self.post(padded_bill(LIMIT))
        self.assertEqual(status, 200, body[:200])
        self.assertIn(b'"bill_counter"', body)
        self.assert_refused(self.post(padded_bill(LIMIT + 1)), 413,
                            "Failed to buffer the request body: length limit exceeded")

    def test_chunked_body_over_the_limit(self):
        body = padded_bill(LIMIT + 10)
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 65536]), body[i:i + 65536])
                          for i in range(0, len(body), 65536))
        answer = self.api.raw(b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 Payload Too Large\r\n"), answer[:100])
        self.assertTrue(answer.endswith(b"Failed to buffer the request body: length limit exceeded"))

    def test_curl_with_expect_continue(self):
        # curl asks for "100 Continue" before sending a large body.
        for size, status in [(LIMIT, "200"), (LIMIT + 1, "413")]:
            with self.subTest(size=size), tvtest.Scratch() as folder:
                path = f"{folder}/bill.json"
                with open(path, "wb") as f:
                    f.write(padded_bill(size))
                out = subprocess.run(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                     "Content-Type: application/json", "--data-binary", f"@{path}",
                     f"http://127.0.0.1:{self.api.port}/bill"],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(out.stdout, status)

    def test_unreadable_body(self):
        answer = self.api.raw(b"POST /bill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head)
        self.assertIn(b"content-type: " + TEXT.encode(), head)
        self.assertTrue(body.startswith(b"Failed to buffer the request body: "), body)

    def test_not_json(self):
        cases = [b"", b"{", b"nope", b'{"isf": "x",}', b"\xff"]
        for body in cases:
            with self.subTest(body=body):
                self.assert_refused(self.post(body), 400, re.compile(
                    r"^Failed to parse the request body as JSON: .+ at line \d+ column \d+$"))

    def test_wrong_shape(self):
        self.assert_refused(self.post(b"{}"), 422, re.compile(
            r"^Failed to deserialize the JSON body into the target type: "
            r"missing field `isf` at line 1 column 2$"))
        bad_price = ss.bill(products=[{"label": "Pain", "tax": "A", "price": "250"}])
        self.assert_refused(self.post(bad_price), 422, re.compile(
            r"^Failed to deserialize the JSON body into the target type: products\[0\]\.price: "
            r".+ at line \d+ column \d+$"))
        self.assert_refused(self.post(b"[1]"), 422, re.compile(
            r"^Failed to deserialize the JSON body into the target type: .+ at line \d+ column \d+$"))

    def test_bytes_after_the_bill_are_ignored(self):
        status, _, body = self.post(json.dumps(ss.bill()).encode() + b" trailing {garbage")
        self.assertEqual(status, 200, body)

    def test_keep_alive_survives_a_refusal_that_read_its_body(self):
        conn = self.api.connection()
        try:
            conn.request("POST", "/bill", b"{}", JSON)
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 422)
            conn.request("GET", "/health")
            self.assertEqual(conn.getresponse().status, 200)
        finally:
            conn.close()

    def test_validation_rules(self):
        product = {"label": "Pain", "tax": "A", "price": 250}
        payment = {"mode": "V", "amount": 500}

        def with_product(**changes):
            return ss.bill(products=[{**product, **changes}])

        def with_payment(**changes):
            return ss.bill(payments=[{**payment, **changes}])

        cases = [
            (ss.bill(products=[]), "products : au moins 1 article requis"),
            (ss.bill(products=[], payments=[]), "products : au moins 1 article requis"),
            (ss.bill(payments=[]), "payments : au moins 1 paiement requis"),
            (ss.bill(isf=""), "isf : champ obligatoire"),
            (ss.bill(invoice_number=""), "invoice_number : champ obligatoire"),
            (with_product(label=""), "product.label : 1–64 caractères"),
            (with_product(label="é" * 33), "product.label : 1–64 caractères"),
            (with_product(price=0), "product.price : doit être positif"),
            (with_product(tax="a"), "product.tax : valeur invalide 'a' (A–P)"),
            (with_product(tax="AB"), "product.tax : valeur invalide 'AB' (A–P)"),
            (with_product(internal_code="x" * 25), "product.internal_code : max 24 caractères"),
            (ss.bill(products=[{**product, "label": ""}, {**product, "tax": "Q"}]),
             "product.label : 1–64 caractères"),
            (with_payment(amount=-5, mode="X"), "payment.amount : doit être positif"),
            (with_payment(mode="v"), "payment.mode : valeur invalide 'v' (V|C|M|D|E|A)"),
            (ss.bill(vt="fv"), "vt : valeur invalide 'fv' (FV|FT|EV|ET)"),
            (ss.bill(rt="XX"), "rt : valeur invalide 'XX' (FA|EA)"),
            (ss.bill(rt="FA"),
             "'rn' (numéro de référence de la facture d'origine) obligatoire avec un avoir (rt)"),
            (ss.bill(rt="FA", rn="F-1"),
             "'receipt_nature' obligatoire avec un avoir (rt) — COR|RAN|RAM|RRR"),
            (ss.bill(rt="EA", rn="F-1", receipt_nature="cor"),
             "receipt_nature : valeur invalide 'cor' (COR|RAN|RAM|RRR)"),
        ]
        for bill, text in cases:
            with self.subTest(text=text, bill=bill):
                status, headers, body = self.post(bill)
                self.assertEqual(status, 400)
                self.assertEqual(ss.header(headers, "content-type"), ["application/json"])
                want = json.dumps({"code": "VALIDATION_ERROR", "message": "Validation : " + text},
                                  ensure_ascii=False, separators=(",", ":"))
                self.assertEqual(body.decode("utf-8"), want)

        passing = [
            with_product(label="é" * 32), with_product(price=0.01), with_product(tax="P"),
            with_product(internal_code=""), ss.bill(vt=None), {**ss.bill(), "vt": None},
            ss.bill(rt="FA", rn="", receipt_nature="COR"),
            ss.bill(rn="any", receipt_nature="thing"),
        ]
        for bill in passing:
            with self.subTest(bill=bill):
                status, _, body = self.post(bill)
                self.assertEqual(status, 200, body)


if __name__ == "__main__":
    unittest.main()
