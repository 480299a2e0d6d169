#!/usr/bin/python3
"""Re-runs the README's examples against the built service and compares them with the text.

    scripts/readme_examples.py [README.md]     (the service: $TARVELO_BIN or build/driver/tarvelo_driver)

An example is a fenced block right after a marker comment:

    <!-- example: KEY=VALUE ... -->      a shell session: `$ ` lines are run with bash in a
                                         scratch folder, the lines up to the next `$ ` are
                                         their expected output
    <!-- example: cloud KEY=VALUE ... --> a cloud link session: `→ ` lines are sent by a
                                         platform peer, `← ` lines are the replies awaited
    <!-- example: cloud-opening ... -->  the opening request the service sends the platform
    <!-- example: log KEY=VALUE ... -->  the first lines a fresh service logs
    <!-- example-file: NAME -->          the block is written to NAME in the scratch folder

The KEY=VALUE words are the service's environment (MCF_MOCK=1 unless given). Each distinct
environment gets one service, started at its first example and kept for the later ones, so
the simulated MCF's counters run on from example to example as in the README. The value
@silent for DEVICE_PORT is a pseudo-terminal MCF that never answers, @slow one that accepts
everything and answers the information query and the closing after a second. Commands reach
the service through 127.0.0.1:38917, rewritten to its own port.
Only what changes from run to run is masked: times and dates, the port listing of this
machine, a pseudo-terminal's number, the WebSocket key, ports of 127.0.0.1, log lines' times,
and the content-length of an answer that holds a time. Exit status 0 when every example matches, 1 otherwise.
"""

import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "driver/tests/support"))
import tvtest  # noqa: E402

README_PORT = "127.0.0.1:38917"
MARKER = re.compile(r"^<!-- example(-file)?: (.*?) -->$")
MASKS = [
    (re.compile(r'"timestamp":"[^"]*"'), '"timestamp":"…"'),
    (re.compile(r"\b20\d{12}\b"), "YYYYMMDDhhmmss"),
    (re.compile(r'"available":\[.*?\],"configured"'), '"available":[…],"configured"'),
    (re.compile(r"/dev/pts/\d+"), "/dev/pts/N"),
    (re.compile(r"^Sec-WebSocket-Key: .*$", re.M), "Sec-WebSocket-Key: …"),
    (re.compile(r"127\.0\.0\.1:\d+"), "127.0.0.1:PORT"),
    (re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z ", re.M), "TIME "),
]
TIMED_LENGTH = re.compile(r"^content-length: \d+$", re.M)


def mask(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    if '"timestamp":' in text:
        text = TIMED_LENGTH.sub("content-length: N", text)
    return text


def examples(readme):
    """(line number, kind, words, block lines) of every marked block, in order."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    found = []
    for i, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            raise SystemExit(f"{readme}:{i + 1}: a marker without a block after it")
        end = next(j for j in range(i + 2, len(lines)) if lines[j].startswith("```"))
        words = shlex.split(marker.group(2))
        kind = "file" if marker.group(1) else "shell"
        if kind == "shell" and words and words[0] in ("cloud", "cloud-opening", "log"):
            kind = words.pop(0)
        found.append((i + 1, kind, words, lines[i + 2:end]))
    return found


class Services:
    """One service per environment, with the devices and peers it needs."""

    def __init__(self, home):
        self.home = home
        self.running = {}
        self.keep = []

    def device(self, kind):
        import device_support as ds

        if kind == "@silent":
            mcf = ds.PtyMcf(lambda seq, cmd, data: None)
        else:
            def slow(cmd, data):
                if cmd in (0xC1, 0x38):
                    time.sleep(1)
                return ds.plain_answers(cmd, data)
            mcf = ds.PtyMcf(ds.framed(slow))
        self.keep.append(mcf)
        return mcf.path

    def env(self, words, **extra):
        values = {"MCF_MOCK": "1"}
        values.update(word.split("=", 1) for word in words)
        if values.get("DEVICE_PORT", "").startswith("@"):
            values["DEVICE_PORT"] = self.device(values["DEVICE_PORT"])
        values.update(extra)
        return values

    def http(self, words):
        key = ("http", tuple(words))
        if key not in self.running:
            import server_support

            self.running[key] = server_support.Api(self.home, **self.env(words))
        return self.running[key]

    def close(self):
        for service in self.running.values():
            service.close() if hasattr(service, "close") else service.stop()
        for thing in self.keep:
            thing.close() if hasattr(thing, "close") else thing.stop()


def run_shell(services, folder, words, block):
    api = services.http(words)
    differences = []
    steps, current = [], None
    for line in block:
        if line.startswith("$ "):
            current = [line[2:], []]
            steps.append(current)
        elif current is not None:
            current[1].append(line)
    for command, expected in steps:
        run = subprocess.run(["bash", "-c", command.replace(README_PORT, f"127.0.0.1:{api.port}")],
                             cwd=folder, capture_output=True, timeout=120)
        got = run.stdout.decode("utf-8", "replace").replace("\r\n", "\n").rstrip("\n")
        want = "\n".join(expected).rstrip("\n")
        if mask(got) != mask(want):
            differences.append((command, want, got))
    return differences


def run_cloud(services, words, block):
    import cloud_support

    peer = cloud_support.CloudPeer()
    services.keep.append(peer)
    env = tvtest.clean_env(services.home, DRIVER_MODE="cloud", DRIVER_WSS_URL=peer.url(),
                           DRIVER_API_KEY="k-123", DRIVER_PORT=str(tvtest.free_port()),
                           **services.env(words))
    service = tvtest.Service(env, services.home)
    services.running[("cloud", len(services.running))] = service
    conn = peer.next_connection(timeout=10)
    differences = []
    for line in block:
        if line.startswith("→ "):
            conn.send(line[2:])
        elif line.startswith("← "):
            _, got = conn.recv(timeout=60)
            if mask(got) != mask(line[2:]):
                differences.append((line, line[2:], got))
    return differences


def run_opening(services, words, block):
    import cloud_support

    peer = cloud_support.RawPeer()
    services.keep.append(peer)
    values = services.env(words)
    path = values.pop("PATH_ON_PEER", "/driver")
    env = tvtest.clean_env(services.home, DRIVER_MODE="cloud", DRIVER_WSS_URL=peer.url(path),
                           DRIVER_PORT=str(tvtest.free_port()), **values)
    service = tvtest.Service(env, services.home)
    services.running[("opening", len(services.running))] = service
    got = peer.accept_request(timeout=10).request.decode().replace("\r\n", "\n").rstrip("\n")
    want = "\n".join(block).rstrip("\n")
    return [] if mask(got) == mask(want) else [("the opening request", want, got)]


def run_log(services, words, block):
    import server_support

    api = server_support.Api(services.home, **services.env(words))
    services.running[("log", len(services.running))] = api
    got = "\n".join(api.lines[:len(block)])
    want = "\n".join(block)
    return [] if mask(got) == mask(want) else [("the start lines", want, got)]


def main():
    readme = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "README.md")
    tvtest.BIN = os.environ.get("TARVELO_BIN") or str(HERE.parent / "build/driver/tarvelo_driver")
    if not os.access(tvtest.BIN, os.X_OK):
        raise SystemExit(f"no service at {tvtest.BIN}: build it first (scripts/build.sh --preset service)")
    failed = 0
    found = examples(readme)
    with tempfile.TemporaryDirectory(prefix="tarvelo-readme.") as folder:
        services = Services(folder)
        try:
            for line, kind, words, block in found:
                if kind == "file":
                    (pathlib.Path(folder) / words[0]).write_text("\n".join(block) + "\n")
                    continue
                if kind == "shell":
                    differences = run_shell(services, folder, words, block)
                elif kind == "log":
                    differences = run_log(services, words, block)
                elif kind == "cloud":
                    differences = run_cloud(services, words, block)
                else:
                    differences = run_opening(services, words, block)
                for what, want, got in differences:
                    failed += 1
                    print(f"{readme.name}:{line}: {what}\n--- README\n{want}\n--- this run\n{got}\n")
        finally:
            services.close()
    runs = sum(1 for _, kind, _, _ in found if kind != "file")
    print(f"readme examples: {runs} blocks, {failed} difference(s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
