"""The CORS policy as configured by DRIVER_CORS_ORIGINS, seen by a real client."""

import unittest

import server_support as ss
import tvtest

VARY = "origin, access-control-request-method, access-control-request-headers"


class Cors(unittest.TestCase):
    def check(self, configured, cases):
        """cases: (origin header or None, expected access-control-allow-origin or None)."""
        with tvtest.Scratch() as home:
            env = {} if configured is None else {"DRIVER_CORS_ORIGINS": configured}
            api = ss.Api(home, **env)
            try:
                for origin, allowed in cases:
                    for method, path, status in [("GET", "/health", 200),
                                                 ("GET", "/nowhere", 404),
                                                 ("OPTIONS", "/bill", 200)]:
                        with self.subTest(configured=configured, origin=origin, method=method,
                                          path=path):
                            headers = {} if origin is None else {"Origin": origin}
                            got, answer, _ = api.request(method, path, headers=headers)
                            # Nothing is blocked: only the header tells the browser.
                            self.assertEqual(got, status)
                            self.assertEqual(ss.header(answer, "access-control-allow-origin"),
                                             [] if allowed is None else [allowed])
                            self.assertEqual(ss.header(answer, "vary"), [VARY])
            finally:
                api.close()

    def test_no_list_allows_any_origin(self):
        self.check(None, [(None, "*"), ("http://pos.test", "*")])

    def test_blank_list_allows_any_origin(self):
        self.check("  ", [("http://pos.test", "*")])

    def test_listed_origins_are_echoed_exactly(self):
        self.check("http://a.test, http://b.test:8080", [
            ("http://b.test:8080", "http://b.test:8080"),
            ("http://a.test", "http://a.test"),
            ("http://A.test", None),
            ("http://a.test/", None),
            ("http://c.test", None),
            (None, None),
        ])

    def test_star_allows_any_origin(self):
        self.check("*", [("http://anything.test", "*"), (None, "*")])
        self.check("http://a.test,*", [("http://z.test", "*")])

    def test_item_with_a_forbidden_byte_is_skipped(self):
        self.check("http://bad\x7f.test,http://ok.test", [
            ("http://ok.test", "http://ok.test"),
            ("http://bad.test", None),
        ])
        # The list was not empty, so with every item skipped no origin is allowed.
        self.check("http://bad\x01.test", [("http://bad.test", None), (None, None)])


if __name__ == "__main__":
    unittest.main()
