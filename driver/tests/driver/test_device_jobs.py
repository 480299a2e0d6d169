"""Device jobs through the running service: the simulated MCF and a tty MCF."""

import http.client
import json
import os
import pwd
import shutil
import subprocess
import time
import unittest

import device_support
import tvtest

BILL = device_support.PAIN_BILL
# BILL certified by device_support.plain_answers.
CERTIFIED = {
    "bill_counter": "7", "bill_type": "FV", "datetime": "20260101120500", "ifu": "IFU1",
    "invoice_number": "INV1", "mcf_reference": "NIM1-8", "nim": "NIM1",
    "qr_code": "BFSECEF01;NIM1;SEC1;IFU1;20260101120500", "security_code": "SEC1",
    "total_counter": "8",
}
NOTICE = "tarvelo_driver::driver::serial: [mock] Appel MCF simulé (MCF_MOCK=true)"


class Running:
    def __init__(self, home, binary=None, **env):
        self.port = tvtest.free_port()
        self.service = tvtest.Service(
            tvtest.clean_env(home, DRIVER_PORT=str(self.port), **env), home, binary=binary)
        self.service.wait_for("[server]")
        self.service.wait_for("  POST ")

    def request(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=json.dumps(body) if body is not None else None,
                         headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()

    def stop(self):
        self.service.stop()
        for stream in (self.service.proc.stdout, self.service.proc.stderr):
            stream.close()

    def count(self, needle):
        return sum(needle in line for line in self.service.lines)


class SimulatedMcf(unittest.TestCase):
    def test_bills_count_up_from_one_and_each_call_is_announced(self):
        with tvtest.Scratch() as home:
            svc = Running(home, MCF_MOCK="true")
            try:
                for n in (1, 2):
                    status, body = svc.request("POST", "/bill", BILL)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(body["bill_counter"], str(n))
                    self.assertEqual(body["total_counter"], str(n))
                    self.assertEqual(body["security_code"], f"MOCKSIG{n:06}")
                    self.assertEqual(body["invoice_number"], f"KRVMOCK001/{n}")
                    self.assertEqual(body["mcf_reference"], f"XX01000001-1-{n}")
                    self.assertEqual(body["qr_code"], f"BFSECEF01;XX01000001-1;MOCKSIG{n:06};"
                                     f"0000000000001;{body['datetime']}")
                status, info = svc.request("GET", "/info")
                self.assertEqual(status, 200)
                self.assertEqual(info["company_name"], "SOCIÉTÉ DE TEST SARL")
                self.assertEqual(info["sell_bill_counter"], "2")
                self.assertEqual(info["tax_b"], "18.00")
                self.assertLessEqual(len(info["email"]), 16)
                svc.service.wait_for(NOTICE)
                self.assertEqual(svc.count(NOTICE), 3)
            finally:
                svc.stop()


class TtyMcf(unittest.TestCase):
    def test_payment_resent_until_accepted_with_the_shortened_pause(self):
        refusals = {"left": 3}

        def answer(cmd, data):
            if cmd == 0x35 and refusals["left"] > 0:
                refusals["left"] -= 1
                return b""
            return device_support.plain_answers(cmd, data)

        mcf = device_support.PtyMcf(device_support.framed(answer))
        try:
            with tvtest.Scratch() as home:
                svc = Running(home, DEVICE_PORT=mcf.path, TARVELO_TEST_PAYMENT_RETRY_DELAY_MS="1")
                try:
                    started = time.monotonic()
                    status, body = svc.request("POST", "/bill", BILL)
                    elapsed = time.monotonic() - started
                    self.assertEqual(status, 200, body)
                    self.assertEqual(body["security_code"], "SEC1")
                    self.assertEqual(mcf.commands(),
                                     [0xC1, 0xC3, 0xC0, 0x31, 0x33, 0x35, 0x35, 0x35, 0x35, 0x38])
                    self.assertEqual([seq for seq, _, _ in mcf.requests], list(range(0x20, 0x2A)))
                    self.assertLess(elapsed, 0.9)  # three production pauses would take 0.9 s
                    self.assertEqual(svc.count("[mock]"), 0)
                finally:
                    svc.stop()
        finally:
            mcf.close()

    def test_two_bills_in_a_row_as_an_unprivileged_user(self):
        # The terminal outlives the service's closing (the MCF's side stays open), and so
        # would its exclusive mode, which stops everyone but root, if the closing left it.
        binary = os.environ["TARVELO_BIN"]
        mcf = device_support.PtyMcf(device_support.plain_reply)
        try:
            with tvtest.Scratch() as home:
                run_as = []
                if os.geteuid() == 0:
                    setpriv = shutil.which("setpriv")
                    if not setpriv:
                        self.skipTest("setpriv is missing: cannot run the service unprivileged")
                    nobody = pwd.getpwnam("nobody")
                    run_as = [setpriv, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                              "--clear-groups", "--"]
                    if subprocess.run(run_as + ["test", "-x", binary]).returncode != 0:
                        self.skipTest(f"the user nobody cannot run {binary}")
                    os.chown(mcf.path, nobody.pw_uid, nobody.pw_gid)
                    os.chmod(home, 0o755)
                wrapper = os.path.join(home, "run-unprivileged")
                with open(wrapper, "w") as f:
                    f.write("#!/bin/sh\nexec " + " ".join(run_as + [binary]) + "\n")
                os.chmod(wrapper, 0o755)
                svc = Running(home, binary=wrapper, DEVICE_PORT=mcf.path)
                try:
                    for n in (1, 2):
                        status, body = svc.request("POST", "/bill", BILL)
                        self.assertEqual((status, body), (200, CERTIFIED), f"bill {n}")
                    self.assertEqual([seq for seq, _, _ in mcf.requests],
                                     list(range(0x20, 0x27)) * 2)
                finally:
                    svc.stop()
        finally:
            mcf.close()

    def test_port_that_cannot_be_opened(self):
        with tvtest.Scratch() as home:
            missing = os.path.join(home, "ttyMISSING")
            svc = Running(home, DEVICE_PORT=missing)
            try:
                status, body = svc.request("POST", "/bill", BILL)
                self.assertEqual(status, 503, body)
                self.assertEqual(body["message"], "Module MCF non connecté : Impossible d'ouvrir "
                                 f"{missing} : No such file or directory")
            finally:
                svc.stop()


if __name__ == "__main__":
    unittest.main()
