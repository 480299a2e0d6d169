#!/usr/bin/python3
"""Boots the installed unit on a fresh Debian 12 root and checks it from this machine.

    sudo scripts/unit_check.py

Starts a cloud platform peer (Debian's python3-websockets) on 127.0.0.1 before the boot, so
the unit's cloud link connects at once, and runs `scripts/fresh_root.sh unit` with the cloud
settings in the unit's driver.env and this script (`--probe`) as the check that runs while
the unit is up. The probe asks for /ports and a bill, waits for the unit's answer to one
CHECK, has the peer drop the link without a close frame (a WARN line) and waits for the
reconnection, looks at the running process (working folder, umask, rights, system-call
filter), reads the unit's journal and `systemd-analyze verify` inside the booted root, shows
that stray .env files are not read while /etc/tarvelo-driver/.env is, and that the device
policy refuses a device of no serial class. The checkout booted is the committed state of
TARVELO_CHECKOUT, by default the one this script is in. The exit status is fresh_root.sh's.
"""

import json
import os
import pathlib
import re
import secrets
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
API = "http://127.0.0.1:38999"
LOST_LINE = "[wss] Connexion perdue"
CHECK_REPLY = {"data": {"status": "Ready"}, "status": "success", "type": "CHECK_RESULT"}
# Stray settings the unit must not read: a .env above its working folder, and the user file
# under the home folder that systemd gives the dynamic user.
STRAY_ENV_FILES = ["/.env", "/run/.env"]
SYSTEM_USER_FILE = "/etc/tarvelo-driver/.env"
DENIED_DEVICE = "/dev/tarvelo-check-tun"
BILL = {"isf": "I", "invoice_number": "F-unit", "products": [{"label": "P", "tax": "B", "price": 1}],
        "payments": [{"mode": "V", "amount": 1}]}


def fail(text):
    print(f"unit check: FAILED: {text}", flush=True)
    sys.exit(1)


def ok(text):
    print(f"unit check: ok: {text}", flush=True)


def wait_file(path, seconds):
    deadline = time.monotonic() + seconds
    while not path.exists():
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)
    return path.read_text()


def request(path, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(API + path, data=data,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8", "replace")


def health(seconds):
    """The /health body once the unit answers again (after a restart), else None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            status, body = request("/health", timeout=2)
            if status == 200:
                return body
        except OSError:
            pass
        time.sleep(0.2)
    return None


def service_pid():
    listing = subprocess.run(["ss", "-ltnpH", "sport = :38999"], capture_output=True,
                             text=True).stdout
    found = re.search(r'"tarvelo_driver",pid=(\d+)', listing)
    if not found:
        fail(f"no tarvelo_driver listens on port 38999: {listing!r}")
    return int(found.group(1))


def in_root(init, *command):
    """Runs a command inside the booted root, as its own systemd sees it."""
    return subprocess.run(["nsenter", "-t", str(init), "-m", "-p", "--", *command],
                          capture_output=True, text=True, timeout=60)


def probe(state):
    status, ports = request("/ports")
    if status != 200 or sorted(ports) != ["available", "configured", "detected", "target_pid",
                                          "target_vid"]:
        fail(f"/ports: {status} {ports!r}")
    ok(f"/ports: {len(ports['available'])} serial port(s) listed")
    status, bill = request("/bill", BILL)
    if status != 200 or not bill.get("security_code"):
        fail(f"/bill: {status} {bill!r}")
    ok(f"/bill: certified, security code {bill['security_code']}")

    reply = wait_file(state / "check_reply", 30)
    if reply is None:
        fail("the cloud link did not answer a CHECK within 30 s")
    if json.loads(reply) != CHECK_REPLY:
        fail(f"CHECK answered {reply}")
    ok(f"cloud link: bearer key sent, CHECK answered {reply}")
    (state / "cut").touch()
    if wait_file(state / "reconnected", 20) is None:
        fail("the cloud link did not come back within 20 s after the peer dropped it")
    ok("cloud link: reconnected after the peer dropped it without a close frame")

    pid = service_pid()
    proc = pathlib.Path(f"/proc/{pid}")
    status_lines = dict(line.split(":\t", 1) for line in (proc / "status").read_text().splitlines()
                        if ":\t" in line)
    facts = {"working folder": os.readlink(proc / "cwd"), "Umask": status_lines["Umask"],
             "NoNewPrivs": status_lines["NoNewPrivs"], "Seccomp": status_lines["Seccomp"],
             "CapEff": status_lines["CapEff"], "CapBnd": status_lines["CapBnd"]}
    wanted = {"working folder": "/run/tarvelo-driver", "Umask": "0077", "NoNewPrivs": "1",
              "Seccomp": "2", "CapEff": "0000000000000000", "CapBnd": "0000000000000000"}
    if facts != wanted:
        fail(f"the process: {facts} (wanted {wanted})")
    ok(f"the process: {facts}")

    init = int((proc / "stat").read_text().rsplit(")", 1)[1].split()[1])
    journal = in_root(init, "journalctl", "-u", "tarvelo-driver", "-o", "cat", "--no-pager").stdout
    if LOST_LINE not in journal:
        fail(f"no {LOST_LINE!r} line in the unit's journal")
    warnings = in_root(init, "journalctl", "-u", "tarvelo-driver", "-p", "warning", "-o", "cat",
                       "--no-pager").stdout
    for line in warnings.splitlines():
        print(f"unit check: journalctl -p warning: {line}", flush=True)
    lost = [line for line in warnings.splitlines() if LOST_LINE in line]
    if lost:
        ok(f"journalctl -p warning: {lost[0]}")
    elif "JOURNAL_STREAM" in "".join(p.read_text() for p in
                                     (HERE.parent / "driver/src/logging").glob("*.cpp")):
        fail(f"the {LOST_LINE!r} line is in the journal but not at priority warning")
    else:
        print(f"unit check: note: the {LOST_LINE!r} line is in the journal, not at priority "
              "warning: this build writes no journal priority", flush=True)

    verify = in_root(init, "systemd-analyze", "verify", "tarvelo-driver.service")
    if verify.returncode != 0 or verify.stdout or verify.stderr:
        fail(f"systemd-analyze verify: exit {verify.returncode}: {verify.stdout}{verify.stderr}")
    ok("systemd-analyze verify tarvelo-driver.service: clean")

    # Stray files name an id the unit must not take; the system user file one it must take.
    root = proc.parent / str(init) / "root"
    environ = dict(item.split("=", 1) for item in
                   (proc / "environ").read_text().split("\0") if "=" in item)
    home = environ.get("HOME", "/")
    stray = STRAY_ENV_FILES + [os.path.join(home, ".config/tarvelo-driver/.env")]
    for name in stray:
        (root / name.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (root / name.lstrip("/")).write_text("DEVICE_VID=DEAD\n")
    system_file = root / SYSTEM_USER_FILE.lstrip("/")
    system_file.write_text("DEVICE_PID=BEEF\n")
    system_file.chmod(0o644)
    try:
        if in_root(init, "systemctl", "restart", "tarvelo-driver").returncode != 0:
            fail("systemctl restart tarvelo-driver failed")
        body = health(30)
        if body is None or body["device"] != {"pid": "BEEF", "vid": "03EB"}:
            fail(f"with stray .env files and {SYSTEM_USER_FILE}: /health {body!r}")
        ok(f"settings files: {', '.join(stray)} not read, {SYSTEM_USER_FILE} read")
    finally:
        for name in stray + [SYSTEM_USER_FILE]:
            (root / name.lstrip("/")).unlink(missing_ok=True)

    # The device policy: a node of no serial class that the user may open by its mode (the
    # tun device). Two plain units of the same user tell what the root enforces at all: one
    # without a policy, one with DevicePolicy=closed alone.
    node = root / DENIED_DEVICE.lstrip("/")
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(10, 200))
    node.chmod(0o666)
    settings = root / "etc/tarvelo-driver/driver.env"
    saved = settings.read_text()
    refused = "Operation not permitted"

    def plain_unit(*properties):
        run = in_root(init, "systemd-run", "--wait", "--pipe", "--quiet", "-p", "DynamicUser=yes",
                      *properties, "/usr/bin/python3", "-c",
                      f"open({DENIED_DEVICE!r}, 'r+b', buffering=0)")
        return run.stderr.strip().splitlines()[-1] if run.stderr.strip() else "opened"

    try:
        without, closed = plain_unit(), plain_unit("-p", "DevicePolicy=closed")
        settings.write_text(saved.replace("MCF_MOCK=1", f"MCF_MOCK=0\nDEVICE_PORT={DENIED_DEVICE}"))
        in_root(init, "systemctl", "restart", "tarvelo-driver")
        if health(30) is None:
            fail("no /health after the restart on a real port")
        status, info = request("/info")
        if refused in without:
            print(f"unit check: note: a plain unit cannot open {DENIED_DEVICE} either "
                  f"({without}): device policy not tried", flush=True)
        elif refused not in closed:
            print(f"unit check: note: this root does not enforce device policies (a plain unit "
                  f"with DevicePolicy=closed: {closed}); the unit's /info: {info}", flush=True)
        elif status != 503 or refused not in info:
            fail(f"/info on {DENIED_DEVICE}: {status} {info}")
        else:
            ok(f"device policy: {DENIED_DEVICE} refused ({json.loads(info)['message']}); "
               f"a plain unit: {without}")
    finally:
        settings.write_text(saved)
        node.unlink(missing_ok=True)
    in_root(init, "systemctl", "restart", "tarvelo-driver")
    body = health(30)
    if body is None or body["device"] != {"pid": "6119", "vid": "03EB"}:
        fail(f"after the settings files were removed: /health {body!r}")


def platform(peer, key, state, done):
    """The cloud side: one CHECK on the first connection, then a drop and a reconnection."""
    import queue

    while not done.is_set():
        try:
            conn = peer.next_connection(timeout=1)
            break
        except queue.Empty:
            continue
    else:
        return
    if ("Authorization", f"Bearer {key}") not in conn.headers:
        (state / "check_reply").write_text(json.dumps({"no bearer key": conn.headers}))
        return
    conn.send('{"type":"CHECK"}')
    _, reply = conn.recv(timeout=30)
    (state / "check_reply").write_text(reply)
    while not (state / "cut").exists():
        if done.is_set():
            return
        time.sleep(0.1)
    conn.cut()
    peer.next_connection(timeout=20)
    (state / "reconnected").touch()


def main():
    if sys.argv[1:2] == ["--probe"]:
        probe(pathlib.Path(sys.argv[2]))
        return 0
    sys.path.insert(0, str(HERE.parent / "driver/tests/support"))
    import cloud_support

    key = "unit-check-" + secrets.token_hex(6)
    peer = cloud_support.CloudPeer()
    done = threading.Event()
    with tempfile.TemporaryDirectory(prefix="tarvelo-unit-check.") as folder:
        state = pathlib.Path(folder)
        side = threading.Thread(target=platform, args=(peer, key, state, done), daemon=True)
        side.start()
        env = dict(os.environ)
        env.setdefault("TARVELO_CHECKOUT", str(HERE.parent))
        env["FRESH_UNIT_ENV"] = "\\n".join(["DRIVER_MODE=cloud", f"DRIVER_WSS_URL={peer.url()}",
                                            f"DRIVER_API_KEY={key}"])
        env["FRESH_UNIT_CHECK"] = f"/usr/bin/python3 {HERE / 'unit_check.py'} --probe {state}"
        rc = subprocess.run(["bash", str(HERE / "fresh_root.sh"), "unit"], env=env).returncode
        done.set()
        side.join(timeout=5)
    peer.stop()
    return rc


if __name__ == "__main__":
    sys.exit(main())
