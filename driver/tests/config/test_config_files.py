"""The configuration files as the real binary reads them, seen through its start-up banner."""

import os
import time
import unittest

import server_support as ss
import tvtest

DEVICE_LINE = "[init] MCF VID:PID = "


def device_line(vid, pid, port=""):
    suffix = f" (port fixé : {port})" if port else " (détection auto)"
    return f"{DEVICE_LINE}{vid}:{pid}{suffix}"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class ConfigFiles(unittest.TestCase):
    def setUp(self):
        self._scratch = tvtest.Scratch()
        self.root = self._scratch.__enter__()
        self.addCleanup(self._scratch.__exit__, None, None, None)
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "parent", "work")
        os.makedirs(self.home)
        os.makedirs(self.work)

    def banner(self, also=None, **overrides):
        """The message of the banner's device line; waits for a line holding `also` too."""
        env = tvtest.clean_env(self.home, DRIVER_PORT=str(tvtest.free_port()), **overrides)
        service = tvtest.Service(env, cwd=self.work)
        try:
            index = service.wait_for(DEVICE_LINE)
            if also is not None:
                service.wait_for(also)
            return tvtest.message_of(service.lines[index])
        finally:
            service.stop()

    def test_a_value_doubled_line_after_line_stops_at_its_bound(self):
        # A<i> holds 2^i bytes: expanded to the end, the file would ask for 2^39. A17 would
        # pass the bound, so its line is bad and ends the file; the lines before it stay set.
        def doubling(first, last):
            return [f'A{i}="${{A{i - 1}}}${{A{i - 1}}}"' for i in range(first, last + 1)]

        lines = (["DEVICE_VID=abcd", "A0=x"] + doubling(1, 16) + ['DEVICE_PORT="/dev/tty${A2}"']
                 + doubling(17, 39) + ["DEVICE_PID=beef"])
        write(os.path.join(self.work, ".env"), "\n".join(lines) + "\n")
        port = tvtest.free_port()
        env = tvtest.clean_env(self.home, DRIVER_PORT=str(port))
        started = time.monotonic()
        service = tvtest.Service(env, cwd=self.work)
        try:
            ss.wait_for_port(port, service.proc)
            self.assertLess(time.monotonic() - started, 2)
            if not tvtest.SANITIZED:
                self.assertLess(tvtest.memory_kib(service.proc.pid, "VmHWM"), 64 * 1024)
            index = service.wait_for(DEVICE_LINE)
            self.assertEqual(tvtest.message_of(service.lines[index]),
                             device_line("ABCD", "6119", "/dev/ttyxxxx"))
        finally:
            service.stop()

    def test_defaults_without_files(self):
        message = self.banner()
        self.assertEqual(message, device_line("03EB", "6119"))

    def test_env_file_in_working_folder(self):
        write(os.path.join(self.work, ".env"),
              "# device\nexport DEVICE_VID=abcd\nDEVICE_PORT='/dev/tty TEST0' # fixed\n"
              "MCF_MOCK=true\n")
        message = self.banner(also="[init] MCF_MOCK actif — communications série simulées")
        self.assertEqual(message, device_line("ABCD", "6119", "/dev/tty TEST0"))

    def test_env_folder_passed_over_for_parent_file(self):
        os.makedirs(os.path.join(self.work, ".env"))
        write(os.path.join(self.root, "parent", ".env"), "DEVICE_PID=beef\n")
        message = self.banner()
        self.assertEqual(message, device_line("03EB", "BEEF"))

    def test_user_file_under_xdg_config_home(self):
        xdg = os.path.join(self.root, "xdg")
        write(os.path.join(xdg, "tarvelo-driver", ".env"), '  DEVICE_PORT = "/dev/xdg 0"  \n')
        write(os.path.join(self.home, ".config", "tarvelo-driver", ".env"),
              "DEVICE_PORT=/dev/home\n")
        message = self.banner(XDG_CONFIG_HOME=xdg)
        self.assertEqual(message, device_line("03EB", "6119", "/dev/xdg 0"))

    def test_user_file_under_home_config(self):
        write(os.path.join(self.home, ".config", "tarvelo-driver", ".env"),
              "novalue\nDEVICE_VID=c0de\n")
        message = self.banner()
        self.assertEqual(message, device_line("C0DE", "6119"))

    def test_environment_wins_over_both_files(self):
        write(os.path.join(self.work, ".env"), "DEVICE_VID=aaaa\n")
        write(os.path.join(self.home, ".config", "tarvelo-driver", ".env"), "DEVICE_VID=bbbb\n")
        message = self.banner(DEVICE_VID="eeee")
        self.assertEqual(message, device_line("EEEE", "6119"))

    def test_nul_in_a_key_skips_only_its_line(self):
        write(os.path.join(self.work, ".env"),
              "DEVICE_VID=abcd\nDEVICE\0PID=1111\nDEVICE_PID=beef\n")
        message = self.banner()
        self.assertEqual(message, device_line("ABCD", "BEEF"))

    def test_nearest_file_wins_over_user_file(self):
        write(os.path.join(self.work, ".env"), "DEVICE_VID=aaaa\n")
        write(os.path.join(self.home, ".config", "tarvelo-driver", ".env"),
              "DEVICE_VID=bbbb\nDEVICE_PID=cccc\n")
        message = self.banner()
        self.assertEqual(message, device_line("AAAA", "CCCC"))


if __name__ == "__main__":
    unittest.main()
