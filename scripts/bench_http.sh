#!/usr/bin/env bash
# Load figures of the local HTTP API on loopback (not run by CTest):
#   1. /health throughput of the service against nginx serving the same bytes, both with
#      the same number of worker threads, measured with wrk in one run; prints the ratio;
#   2. resident memory idle and with 1,000 open keep-alive connections;
#   3. a mixed load (/health, /check, /bill on the simulated MCF) over 256 connections:
#      failed requests, descriptors and memory before and after.
# Usage: scripts/bench_http.sh [path/to/tarvelo_driver]
# Settings: THREADS (2), CONNECTIONS (64), DURATION (10s), ROUNDS (3), LOAD_DURATION (20s),
#           LOG=1 to keep the request log (service) and the access log (nginx) on.
set -euo pipefail

BIN=${1:-${TARVELO_BIN:-build/driver/tarvelo_driver}}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
LOAD_DURATION=${LOAD_DURATION:-20s}
LOG=${LOG:-0}
ROUNDS=${ROUNDS:-3}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps.sh bench)" >&2; exit 2; }
done
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 2; }
ulimit -n 8192

work=$(mktemp -d /tmp/tarvelo-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_http() {
  for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2; exit 1
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }
requests_per_sec() { awk '/^Requests\/sec/ {print $2}'; }

# --- the service -------------------------------------------------------------------
port=$(free_port)
log_filter=warn
[ "$LOG" = 1 ] && log_filter=info
env -i PATH="$PATH" HOME="$work" NO_COLOR=1 TARVELO_LOG="$log_filter" MCF_MOCK=1 \
  DRIVER_PORT="$port" TARVELO_WORKER_THREADS="$THREADS" "$BIN" >"$work/service.log" 2>&1 &
svc=$!
pids+=("$svc")
wait_http "http://127.0.0.1:$port/health"
body=$(curl -s "http://127.0.0.1:$port/health")

# --- nginx with the same bytes -----------------------------------------------------
nport=$(free_port)
mkdir -p "$work/nginx/logs"
access_log=off
[ "$LOG" = 1 ] && access_log="$work/nginx/logs/access.log"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log $access_log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=("$!")
wait_http "http://127.0.0.1:$nport/health"

echo "== /health, $THREADS worker threads each, wrk -t$THREADS -c$CONNECTIONS -d$DURATION," \
  "best of $ROUNDS alternating rounds"
best() { sort -g | tail -1; }
for round in $(seq "$ROUNDS"); do
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$port/health" \
    >"$work/wrk-svc-$round.txt"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$nport/health" \
    >"$work/wrk-nginx-$round.txt"
  echo "  round $round: service $(requests_per_sec <"$work/wrk-svc-$round.txt") req/s," \
    "nginx $(requests_per_sec <"$work/wrk-nginx-$round.txt") req/s"
done
svc_rps=$(cat "$work"/wrk-svc-*.txt | requests_per_sec | best)
nginx_rps=$(cat "$work"/wrk-nginx-*.txt | requests_per_sec | best)
cat "$work"/wrk-svc-*.txt | grep -E "Non-2xx|Socket errors" | sed 's/^/  service: /' || true
echo "  service: $svc_rps req/s"
echo "  nginx:   $nginx_rps req/s"
awk -v a="$svc_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio service/nginx: %.2f\n", a / b }'

# --- memory idle and with 1,000 keep-alive connections ------------------------------
sleep 1
idle_rss=$(rss_kib "$svc")
idle_fds=$(fd_count "$svc")
echo "== memory"
echo "  idle: ${idle_rss} KiB resident, $idle_fds descriptors"
python3 - "$port" "$svc" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while not data.endswith(b"}"):
        data += s.recv(4096)
time.sleep(0.5)
rss = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0]
print(f"  with 1000 open keep-alive connections: {rss} KiB resident")
for s in conns:
    s.close()
PY

# --- mixed load over 256 connections -------------------------------------------------
cat >"$work/mix.lua" <<'LUA'
local bill = '{"isf":"ISF-01","invoice_number":"F-0001",' ..
  '"products":[{"label":"Pain","tax":"A","price":250,"quantity":2}],' ..
  '"payments":[{"mode":"V","amount":500}]}'
local requests = {}
local turn = 0
init = function(args)
  requests[1] = wrk.format("GET", "/health")
  requests[2] = wrk.format("GET", "/check")
  requests[3] = wrk.format("POST", "/bill", {["Content-Type"] = "application/json"}, bill)
end
request = function()
  turn = turn % 3 + 1
  return requests[turn]
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("  requests: %d, failed: connect %d, read %d, write %d, timeout %d, " ..
    "non-2xx %d\n", summary.requests, e.connect, e.read, e.write, e.timeout, e.status))
end
LUA
echo "== mixed load: /health, /check, /bill over 256 connections for $LOAD_DURATION"
before_fds=$(fd_count "$svc")
wrk -t"$THREADS" -c256 -d"$LOAD_DURATION" --timeout 10s -s "$work/mix.lua" \
  "http://127.0.0.1:$port" >"$work/wrk-mix.txt"
grep -E "Requests/sec|requests:|Latency" "$work/wrk-mix.txt" | sed 's/^ */  /'
peak_rss=$(rss_kib "$svc")
sleep 2
after_fds=$(fd_count "$svc")
echo "  resident: idle ${idle_rss} KiB, right after the load ${peak_rss} KiB"
echo "  descriptors: before $before_fds, after $after_fds"
# Idle blocking threads retire after 10 s; give them the time.
sleep 11
echo "  resident once the blocking threads retired: $(rss_kib "$svc") KiB," \
  "descriptors $(fd_count "$svc")"
kill -0 "$svc" 2>/dev/null && echo "  the service is still running"
