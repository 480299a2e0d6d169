#!/usr/bin/env bash
# One table of the service's figures, each against a reference measured in the same run:
#   - a bill on the simulated MCF: the whole device job against the device's own floor
#     (seven 10 ms pauses as this machine sleeps them);
#   - /health throughput against nginx serving the same bytes (scripts/bench_http.sh);
#   - the JSON reader (2 MiB bill text into the bill record) against nlohmann-json;
#   - one command exchange against the bare write-and-read round trip on the same
#     pseudo-terminal;
#   - resident memory idle and with 1,000 open keep-alive connections;
#   - start-up: exec to the banner and exec to the port accepting, against nginx's exec
#     to accepting.
#   - per /health request, instructions and allocations against nginx's, the memory of an
#     idle connection against nginx's, and 200 bills at once against one (bench_http.sh);
# Builds its own release tree (build-bench). Usage: scripts/bench_report.sh
# Settings: STARTS (start-ups measured, 20), HTTP_DURATION (per wrk round, 5s), JOBS (build
#           jobs, default one a processor); bench_http.sh's own settings (BASELINE,
#           SERVER_CPUS, CLIENT_CPUS...) pass through.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=build-bench
STARTS=${STARTS:-20}
HTTP_DURATION=${HTTP_DURATION:-5s}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps.sh bench)" >&2; exit 2; }
done

echo "== building $tree (release, benchmarks on)" >&2
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELO_TESTS=OFF -DTARVELO_BENCH=ON >/dev/null
cmake --build "$tree" --parallel "${JOBS:-$(nproc)}" --target tarvelo_driver >&2
# Every benchmark that builds; a missing one leaves its rows out of the table.
benches=()
for src in driver/bench/bench_*.cpp; do
  bench=$(basename "$src" .cpp)
  if cmake --build "$tree" --parallel "${JOBS:-$(nproc)}" --target "$bench" >&2; then
    benches+=("$bench")
  else
    echo "  $bench does not build; its rows are left out" >&2
  fi
done
# Whatever this tree used must come from the bench list.
scripts/check_deps.py bench "$tree" >&2

work=$(mktemp -d /tmp/tarvelo-bench-report.XXXXXX)
trap 'rm -rf "$work"' EXIT
bin="$PWD/$tree/driver/tarvelo_driver"

for bench in "${benches[@]}"; do
  echo "== $bench" >&2
  "$tree/driver/bench/$bench" --benchmark_out="$work/$bench.json" --benchmark_out_format=json \
    >&2
done

echo "== scripts/bench_http.sh" >&2
DURATION=$HTTP_DURATION LOAD_DURATION=5s scripts/bench_http.sh "$bin" | tee "$work/http.txt" >&2

echo "== start-up, $STARTS times each" >&2
python3 - "$bin" "$STARTS" >"$work/startup.json" <<'PY'
import json, os, socket, statistics, subprocess, sys, tempfile, threading, time

binary, runs = sys.argv[1], int(sys.argv[2])

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def accepting_after(port, t0, deadline=10.0):
    while time.perf_counter() - t0 < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return time.perf_counter() - t0
        except OSError:
            time.sleep(0.0005)
    raise SystemExit("never accepted")

def service_start(home):
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": home, "NO_COLOR": "1", "MCF_MOCK": "1",
           "DRIVER_PORT": str(port)}
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, cwd=home, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    banner = None
    def read():
        nonlocal banner
        for line in proc.stdout:
            if banner is None and b"Tarvelo Driver  v1.0.0" in line:
                banner = time.perf_counter() - t0
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    accept = accepting_after(port, t0)
    while banner is None:
        time.sleep(0.001)
    proc.kill(); proc.wait(); reader.join(2)
    return banner, accept

def nginx_start(home):
    port = free_port()
    conf = os.path.join(home, "nginx.conf")
    os.makedirs(os.path.join(home, "logs"), exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"worker_processes 2; daemon off; pid {home}/nginx.pid;"
                f" error_log {home}/logs/error.log warn; events {{}}"
                f" http {{ access_log off; client_body_temp_path {home}/body;"
                f" proxy_temp_path {home}/p; fastcgi_temp_path {home}/f;"
                f" uwsgi_temp_path {home}/u; scgi_temp_path {home}/s;"
                f" server {{ listen 127.0.0.1:{port}; location = /health {{ return 200 'ok'; }} }} }}")
    t0 = time.perf_counter()
    proc = subprocess.Popen(["nginx", "-p", home, "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    accept = accepting_after(port, t0)
    # A fast shutdown by the master, which takes its workers with it (a killed master
    # would leave them running).
    proc.terminate(); proc.wait()
    return accept

banners, accepts, nginx = [], [], []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as home:
        b, a = service_start(home)
        banners.append(b); accepts.append(a)
    with tempfile.TemporaryDirectory() as home:
        nginx.append(nginx_start(home))
print(json.dumps({"banner_ms": statistics.median(banners) * 1000,
                  "accept_ms": statistics.median(accepts) * 1000,
                  "nginx_accept_ms": statistics.median(nginx) * 1000}))
PY

python3 - "$work" <<'PY'
import json, os, re, sys

work = sys.argv[1]

def bench(name):
    path = os.path.join(work, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        # Names carry their settings ("BM_X/iterations:30/real_time"); the first part is enough.
        return {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}

def ms(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale

rows = []
device = bench("bench_device")
if device:
    job = device["BM_DeviceJobOnSimulatedMcf"]["ms_per_run"]
    floor = device["BM_SleepFloor"]["ms_per_run"]
    rows.append(("bill on the simulated MCF: device job / the device's own floor",
                 f"{job:.2f} ms", f"{floor:.2f} ms", f"{job / floor:.3f}"))
    many = device["BM_ConcurrentBillsOnSimulatedMcf"]["ms_per_run"]
    rows.append(("200 bills at once on the simulated MCF / the device's own floor",
                 f"{many:.2f} ms", f"{floor:.2f} ms", f"{many / floor:.3f}"))
http = open(os.path.join(work, "http.txt")).read()
svc = float(re.search(r"service: +([\d.]+) req/s", http).group(1))
ngx = float(re.search(r"nginx: +([\d.]+) req/s", http).group(1))
rows.append(("/health throughput: service / nginx", f"{svc:,.0f} req/s", f"{ngx:,.0f} req/s",
             f"{svc / ngx:.2f}"))
cpu = re.search(r"processor time a request .*: service ([\d.]+) us, nginx ([\d.]+) us", http)
if cpu:
    ours, theirs = float(cpu.group(1)), float(cpu.group(2))
    rows.append(("/health under load, processor time a request: service / nginx",
                 f"{ours:.2f} µs", f"{theirs:.2f} µs", f"{ours / theirs:.2f}"))
cost = {who: re.search(who + r": +(\d+) instructions, ([\d.]+) allocations a request", http)
        for who in ("service", "baseline", "nginx")}
if cost["service"] and cost["nginx"]:
    for name, index in (("user-space instructions", 1), ("heap allocations", 2)):
        ours, theirs = float(cost["service"].group(index)), float(cost["nginx"].group(index))
        before = (f"; before: {float(cost['baseline'].group(index)):,.0f}"
                  if cost["baseline"] else "")
        rows.append((f"/health per request, {name}: service / nginx{before}",
                     f"{ours:,.0f}" if index == 1 else f"{ours:.2f}",
                     f"{theirs:,.0f}" if index == 1 else f"{theirs:.2f}",
                     f"{ours / theirs:.2f}"))
conn = {who: re.search(who + r": +([\d.]+) KiB a connection", http) for who in ("service", "nginx")}
if conn["service"] and conn["nginx"]:
    ours, theirs = float(conn["service"].group(1)), float(conn["nginx"].group(1))
    rows.append(("memory of an idle kept-alive connection (PSS): service / nginx",
                 f"{ours:.2f} KiB", f"{theirs:.2f} KiB", f"{ours / theirs:.1f}"))
one = re.search(r"one bill alone: p50 ([\d.]+) ms", http)
many = re.search(r"at once: p50 [\d.]+ ms, p99 ([\d.]+) ms", http)
if one and many:
    rows.append(("200 bills at once over HTTP: p99 / one bill alone", f"{float(many.group(1)):.1f} ms",
                 f"{float(one.group(1)):.1f} ms", f"{float(many.group(1)) / float(one.group(1)):.2f}"))
js = bench("bench_json")
if js:
    ours, theirs = ms(js["BM_Ours_TextToBill"]), ms(js["BM_Nlohmann_TextToBill"])
    rows.append(("2 MiB bill text to the record: our reader / nlohmann-json (time)",
                 f"{ours:.2f} ms", f"{theirs:.2f} ms", f"{ours / theirs:.2f}"))
    ours, theirs = ms(js["BM_Ours_TextToTree"]), ms(js["BM_Nlohmann_TextToTree"])
    rows.append(("2 MiB bill text to a tree: our reader / nlohmann-json (time)",
                 f"{ours:.2f} ms", f"{theirs:.2f} ms", f"{ours / theirs:.2f}"))
ex = bench("bench_exchange")
if ex:
    ours, bare = ms(ex["BM_SendCommand"]) * 1000, ms(ex["BM_BareRoundTrip"]) * 1000
    rows.append(("one exchange / bare pseudo-terminal round trip (time)", f"{ours:.1f} µs",
                 f"{bare:.1f} µs", f"{ours / bare:.2f}"))
idle = int(re.search(r"idle: (\d+) KiB resident", http).group(1))
busy = int(re.search(r"with 1000 open keep-alive connections: (\d+) KiB", http).group(1))
rows.append(("resident memory: 1,000 open connections / idle", f"{busy:,} KiB", f"{idle:,} KiB",
             f"{busy / idle:.2f} ({(busy - idle) / 1000:.1f} KiB a connection)"))
with open(os.path.join(work, "startup.json")) as f:
    start = json.load(f)
rows.append(("start-up, exec to the banner / nginx exec to accepting",
             f"{start['banner_ms']:.1f} ms", f"{start['nginx_accept_ms']:.1f} ms",
             f"{start['banner_ms'] / start['nginx_accept_ms']:.2f}"))
rows.append(("start-up, exec to accepting / nginx exec to accepting",
             f"{start['accept_ms']:.1f} ms", f"{start['nginx_accept_ms']:.1f} ms",
             f"{start['accept_ms'] / start['nginx_accept_ms']:.2f}"))

print(f"Machine: {os.cpu_count()} processors; release build; loopback; medians or best of rounds.")
print()
print("| measure | service | reference | ratio |")
print("|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
PY
