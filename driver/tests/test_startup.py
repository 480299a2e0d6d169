"""Start-up of the real binary: the runtime setting, the log filter and colours, the banner."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

import server_support as ss
import tvtest

TIME = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
RULE = "═" * 47
DEVICE_AUTO = "[init] MCF VID:PID = 03EB:6119 (détection auto)"
NOTICE = "[init] MCF_MOCK actif — communications série simulées"
BANNER = [RULE, "  Tarvelo Driver  v1.0.0", RULE, DEVICE_AUTO]


def plain_line(level, target, message):
    return re.compile(TIME + b" " + level.encode() + b" " + re.escape(target.encode()) + b": " +
                      re.escape(message.encode()) + b"$")


class Run:
    """One start of the binary in a scratch folder, standard output into a file there."""

    def __init__(self, scratch, stdout=None, preexec_fn=None, **env):
        self.port = tvtest.free_port()
        env.setdefault("DRIVER_PORT", str(self.port))
        self.out_path = os.path.join(scratch, "stdout.log")
        out = open(self.out_path, "wb") if stdout is None else stdout
        self.started = time.monotonic()
        self.proc = subprocess.Popen([tvtest.BIN], env=tvtest.clean_env(scratch, **env), cwd=scratch,
                                     stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=preexec_fn)
        if stdout is None:
            out.close()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def settle(self, timeout=15.0):
        """Waits until start-up is over: the process ended or its HTTP port accepts."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.01)
        raise AssertionError("start-up did not finish")

    def wait_for_lines(self, count, timeout=15.0):
        """Standard output once it holds `count` lines, or start-up is over."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self.output()
            if data.count(b"\n") >= count or self.proc.poll() is not None:
                return data
            time.sleep(0.005)
        raise AssertionError(f"fewer than {count} lines: {self.output()!r}")

    def finish(self):
        """Stops the process if it still runs; its exit status (None when it was stopped)."""
        status = self.proc.poll()
        if status is None:
            self.proc.kill()
        self.proc.wait()
        self.stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        return status


class StartUp(unittest.TestCase):
    def start(self, scratch, **env):
        run = Run(scratch, **env)
        self.addCleanup(run.finish)
        return run

    def assert_lines(self, data, wanted):
        lines = data.split(b"\n")
        self.assertGreaterEqual(len(lines), len(wanted) + 1, data)
        for line, (level, target, message) in zip(lines, wanted):
            self.assertRegex(line, plain_line(level, target, message))

    def test_banner_comes_first_byte_for_byte(self):
        with tvtest.Scratch() as scratch:
            run = self.start(scratch)
            data = run.wait_for_lines(4)
            elapsed = time.monotonic() - run.started
            self.assert_lines(data, [(" INFO", "tarvelo_driver", m) for m in BANNER])
            run.settle()
            self.assertNotIn("MCF_MOCK".encode(), run.output())
            self.assertNotIn(b"\x1b", run.output())
            print(f"start-up to the banner: {elapsed * 1000:.1f} ms", file=sys.stderr)

    def test_device_line_and_mock_notice(self):
        cases = [
            ({"MCF_MOCK": "1"}, DEVICE_AUTO, True),
            ({"DEVICE_PORT": "/dev/ttyACM0"}, "[init] MCF VID:PID = 03EB:6119 (port fixé : /dev/ttyACM0)",
             False),
            ({"DEVICE_PORT": " "}, "[init] MCF VID:PID = 03EB:6119 (port fixé :  )", False),
            ({"DEVICE_VID": "03eb", "DEVICE_PID": "abcd"}, "[init] MCF VID:PID = 03EB:ABCD (détection auto)",
             False),
        ]
        for env, device_line, notice in cases:
            with self.subTest(env=env), tvtest.Scratch() as scratch:
                run = self.start(scratch, **env)
                data = run.wait_for_lines(5 if notice else 4)
                wanted = [(" INFO", "tarvelo_driver", m) for m in BANNER[:3]]
                wanted.append((" INFO", "tarvelo_driver", device_line))
                if notice:
                    wanted.append((" WARN", "tarvelo_driver", NOTICE))
                self.assert_lines(data, wanted)

    def test_log_filter(self):
        everything = BANNER + [NOTICE]
        cases = [
            ("warn", [NOTICE]),
            ("info,tarvelo_driver=verbose", everything),  # one bad directive: info
            ("INFO", everything),
            ("3", everything),
            ("warn,,tarvelo_driver=info,", everything),
            ("off", []),
            ("error", []),
            ("tarvelo_driver::server=info", []),
            (b"\xff", everything),  # not UTF-8: info
        ]
        for value, wanted in cases:
            with self.subTest(filter=value), tvtest.Scratch() as scratch:
                run = self.start(scratch, MCF_MOCK="1", TARVELO_LOG=value)
                run.settle()

                def ours():
                    messages = [tvtest.message_of(line.decode()) for line in run.output().splitlines()]
                    return [m for m in messages if m in everything]

                # The log's writer may still be writing the start lines when the port
                # accepts; where none are wanted, give a wrong one the time to show.
                if not wanted:
                    time.sleep(0.2)
                ss.wait_until(lambda: ours() == wanted)
                self.assertEqual(ours(), wanted)
                if value == "tarvelo_driver::server=info":
                    for line in run.output().splitlines():
                        self.assertIn(b" tarvelo_driver::server: ", line)

    def test_empty_filter_writes_nothing(self):
        with tvtest.Scratch() as scratch:
            run = self.start(scratch, MCF_MOCK="1", TARVELO_LOG="")
            run.settle()
            time.sleep(0.2)
            self.assertEqual(run.output(), b"")

    def test_colours(self):
        def coloured(level_code, level, message):
            return re.compile(b"\x1b\\[2m" + TIME + b"\x1b\\[0m \x1b\\[" + level_code + b"m" + level +
                              b"\x1b\\[0m \x1b\\[2mtarvelo_driver\x1b\\[0m\x1b\\[2m:\x1b\\[0m " +
                              re.escape(message.encode()) + b"$")

        for no_color in [None, ""]:
            with self.subTest(no_color=no_color), tvtest.Scratch() as scratch:
                run = self.start(scratch, MCF_MOCK="1", NO_COLOR=no_color)
                lines = run.wait_for_lines(5).split(b"\n")
                self.assertRegex(lines[0], coloured(b"32", b" INFO", RULE))
                self.assertRegex(lines[3], coloured(b"32", b" INFO", DEVICE_AUTO))
                self.assertRegex(lines[4], coloured(b"33", b" WARN", NOTICE))

        # A pipe gets the same escapes as a file.
        with tvtest.Scratch() as scratch:
            run = Run(scratch, stdout=subprocess.PIPE, NO_COLOR=None)
            self.addCleanup(run.finish)
            first = run.proc.stdout.readline()
            run.proc.stdout.close()
            self.assertRegex(first.rstrip(b"\n"), coloured(b"32", b" INFO", RULE))

    def test_log_settings_in_a_dotenv_file_are_ignored(self):
        with tvtest.Scratch() as scratch:
            with open(os.path.join(scratch, ".env"), "w") as f:
                f.write("TARVELO_LOG=off\nNO_COLOR=1\nDEVICE_PORT=/dev/ttyDOTENV\n")
            run = self.start(scratch, NO_COLOR=None)
            lines = run.wait_for_lines(4).split(b"\n")
            self.assertIn(b"\x1b[32m INFO\x1b[0m", lines[0])
            # The banner comes after the .env file was applied.
            self.assertIn("(port fixé : /dev/ttyDOTENV)".encode(), lines[3])

    def test_closed_standard_output(self):
        with tvtest.Scratch() as scratch:
            for name, make in [("closed", lambda: (None, lambda: os.close(1))),
                               ("reader gone", self.dead_pipe)]:
                with self.subTest(name):
                    stdout, preexec = make()
                    run = Run(scratch, stdout=stdout, preexec_fn=preexec, MCF_MOCK="1")
                    if stdout not in (None, subprocess.PIPE):
                        os.close(stdout)
                    run.settle()
                    time.sleep(0.2)
                    status = run.finish()
                    self.assertIn(status, (None, 0))  # still serving, or ended normally
                    self.assertEqual(run.stderr, b"")

    def test_journal_priorities(self):
        # JOURNAL_STREAM names the stream systemd connected to standard output; a pipe's
        # device and inode stand in for the journal's socket.
        def lines_with(journal_stream_of):
            read_end, write_end = os.pipe()
            st = os.fstat(write_end)
            with tvtest.Scratch() as scratch:
                run = Run(scratch, stdout=write_end, MCF_MOCK="1",
                          JOURNAL_STREAM=journal_stream_of(st))
                os.close(write_end)
                try:
                    with os.fdopen(read_end, "rb") as out:
                        return [out.readline().rstrip(b"\n") for _ in range(5)]
                finally:
                    run.finish()

        same = lines_with(lambda st: f"{st.st_dev}:{st.st_ino}")
        for line, message in zip(same, BANNER):
            self.assertRegex(line, b"^<6>" + plain_line(" INFO", "tarvelo_driver", message).pattern)
        self.assertRegex(same[4], b"^<4>" + plain_line(" WARN", "tarvelo_driver", NOTICE).pattern)
        for name, other in [("another inode", lambda st: f"{st.st_dev}:{st.st_ino + 1}"),
                            ("unset", lambda st: None), ("malformed", lambda st: "journal")]:
            with self.subTest(name):
                lines = lines_with(other)
                for line, message in zip(lines, BANNER):
                    self.assertRegex(line, plain_line(" INFO", "tarvelo_driver", message))
                self.assertRegex(lines[4], plain_line(" WARN", "tarvelo_driver", NOTICE))

    def test_lines_before_a_stop_come_out_before_its_text(self):
        # The HTTP port is taken: the start lines go out, then the stop's text, in that order
        # where both streams are one.
        with tvtest.Scratch() as scratch, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            env = tvtest.clean_env(scratch, MCF_MOCK="1", DRIVER_PORT=str(port))
            proc = subprocess.run([tvtest.BIN], env=env, cwd=scratch, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            self.assertNotEqual(proc.returncode, 0)
            lines = proc.stdout.rstrip(b"\n").split(b"\n")
            self.assert_lines(proc.stdout, [(" INFO", "tarvelo_driver", m) for m in BANNER] +
                              [(" WARN", "tarvelo_driver", NOTICE)])
            self.assertEqual(len(lines), len(BANNER) + 2, lines)
            self.assertTrue(lines[-1].startswith("Impossible de démarrer le serveur TCP".encode()),
                            lines)

    def dead_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        return write_end, None


class WorkerSetting(unittest.TestCase):
    def test_refused_values(self):
        for value, shown in [("0", b'"0"'), ("abc", b'"abc"'), ("", b'""'), ("-1", b'"-1"'),
                             (b"\xff", b'"\\xff"')]:
            with self.subTest(value=value), tvtest.Scratch() as scratch:
                run = Run(scratch, TARVELO_WORKER_THREADS=value, MCF_MOCK="1")
                try:
                    run.proc.wait(timeout=15)
                finally:
                    status = run.finish()
                self.assertNotEqual(status, 0)
                self.assertEqual(run.output(), b"")
                self.assertIn(b"TARVELO_WORKER_THREADS", run.stderr)
                self.assertIn(b"whole number above 0", run.stderr)
                self.assertIn(shown, run.stderr)

    def test_accepted_value(self):
        with tvtest.Scratch() as scratch:
            run = Run(scratch, TARVELO_WORKER_THREADS="2")
            self.addCleanup(run.finish)
            self.assertIn(DEVICE_AUTO.encode(), run.wait_for_lines(4))


if __name__ == "__main__":
    unittest.main()
