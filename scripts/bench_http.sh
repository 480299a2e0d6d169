#!/usr/bin/env bash
# Load figures of the local HTTP API on loopback (not run by CTest):
#   1. /health throughput of the service against nginx serving the same bytes, both with
#      the same number of worker threads, measured with wrk in one run; prints the ratio;
#   2. resident memory idle and with 1,000 open keep-alive connections;
#   3. per /health request, under valgrind: user-space instructions (callgrind) and heap
#      allocations (memcheck) of the service, of a BASELINE build if given, and of nginx;
#   4. the memory of an idle kept-alive connection (PSS) beside nginx's;
#   5. 200 bills at once on the simulated MCF (wrk, after a first burst has started the
#      blocking threads): p99 latency against one bill alone;
#   6. a mixed load (/health, /check, /bill on the simulated MCF) over 256 connections:
#      failed requests, descriptors and memory before and after.
# Usage: scripts/bench_http.sh [path/to/tarvelo_driver]
# Settings: THREADS (2), CONNECTIONS (64), DURATION (10s), ROUNDS (3), LOAD_DURATION (20s),
#           CLIENT_THREADS (wrk's threads for /health, twice THREADS, so that the client is
#           not what bounds the servers),
#           LOG=1 to keep the request log (service) and the access log (nginx) on,
#           SERVER_CPUS / CLIENT_CPUS (taskset lists) to pin the servers and wrk to quiet
#           processors, BASELINE (another build of the service, for the per-request figures),
#           PER_REQUEST=0 to skip the valgrind runs, N1 / N2 (requests of those runs), BILLS.
set -euo pipefail

BIN=${1:-${TARVELO_BIN:-build/driver/tarvelo_driver}}
THREADS=${THREADS:-2}
CLIENT_THREADS=${CLIENT_THREADS:-$((THREADS * 2))}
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
pin_server=()
pin_client=()
if command -v taskset >/dev/null; then
  [ -n "${SERVER_CPUS:-}" ] && pin_server=(taskset -c "$SERVER_CPUS")
  [ -n "${CLIENT_CPUS:-}" ] && pin_client=(taskset -c "$CLIENT_CPUS")
fi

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
  DRIVER_PORT="$port" TARVELO_WORKER_THREADS="$THREADS" "${pin_server[@]}" "$BIN" \
  >"$work/service.log" 2>&1 &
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
"${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_master=$!
pids+=("$nginx_master")
wait_http "http://127.0.0.1:$nport/health"
cpu_ticks() { # user and system time of the processes given, in clock ticks
  for pid in "$@"; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done | awk '{ t += $1 } END { print t }'
}
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')
tick_us=$((1000000 / $(getconf CLK_TCK)))
# One wrk round against a server: its requests a second, then its processor time a request.
wrk_round() { # url, output file, server processes...
  local url=$1 out=$2; shift 2
  local before after
  before=$(cpu_ticks "$@")
  "${pin_client[@]}" wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url" >"$out"
  after=$(cpu_ticks "$@")
  awk -v t=$((after - before)) -v us="$tick_us" '/requests in/ { print t * us / $1 }' "$out" >"$out.cpu"
}

echo "== /health, $THREADS worker threads each, wrk -t$CLIENT_THREADS -c$CONNECTIONS -d$DURATION," \
  "best of $ROUNDS alternating rounds"
best() { sort -g | tail -1; }
for round in $(seq "$ROUNDS"); do
  # shellcheck disable=SC2086
  wrk_round "http://127.0.0.1:$port/health" "$work/wrk-svc-$round.txt" "$svc"
  # shellcheck disable=SC2086
  wrk_round "http://127.0.0.1:$nport/health" "$work/wrk-nginx-$round.txt" $nginx_workers
  s=$(requests_per_sec <"$work/wrk-svc-$round.txt")
  n=$(requests_per_sec <"$work/wrk-nginx-$round.txt")
  awk -v r="$round" -v s="$s" -v n="$n" \
    'BEGIN { printf "  round %s: service %s req/s, nginx %s req/s, pair ratio %.2f\n", r, s, n, s / n }'
done
svc_rps=$(cat "$work"/wrk-svc-*.txt | requests_per_sec | best)
nginx_rps=$(cat "$work"/wrk-nginx-*.txt | requests_per_sec | best)
cat "$work"/wrk-svc-*.txt | grep -E "Non-2xx|Socket errors" | sed 's/^/  service: /' || true
echo "  service: $svc_rps req/s"
echo "  nginx:   $nginx_rps req/s"
awk -v a="$svc_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio service/nginx: %.2f\n", a / b }'
for round in $(seq "$ROUNDS"); do
  awk -v s="$(requests_per_sec <"$work/wrk-svc-$round.txt")" \
    -v n="$(requests_per_sec <"$work/wrk-nginx-$round.txt")" 'BEGIN { print s / n }'
done | sort -g | awk '{ r[NR] = $1 } END { printf "  median pair ratio: %.2f\n", r[int((NR + 1) / 2)] }'
median() { sort -g | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'; }
svc_cpu=$(cat "$work"/wrk-svc-*.txt.cpu | median)
nginx_cpu=$(cat "$work"/wrk-nginx-*.txt.cpu | median)
awk -v s="$svc_cpu" -v n="$nginx_cpu" 'BEGIN {
  printf "  processor time a request (median of the rounds): service %.2f us, nginx %.2f us, ratio %.2f\n", s, n, s / n }'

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

# --- per request: user-space instructions and heap allocations -----------------------
# Under valgrind, one worker thread each, requests one after another on one kept-alive
# connection; the cost of N2 requests less that of N1, divided by N2 - N1, leaves start-up
# and shut-down out.
per_request() { # name, command that starts the server on $1 (port), printing nothing
  local name=$1 start=$2 tool=$3 n=$4 vport out
  vport=$(free_port)
  out="$work/vg-$name-$tool-$n"
  case $tool in
    callgrind) $start "$vport" valgrind --tool=callgrind --callgrind-out-file="$out.cg" \
                 --log-file="$out.log" >/dev/null 2>&1 & ;;
    memcheck) $start "$vport" valgrind --tool=memcheck --leak-check=no --log-file="$out.log" \
                >/dev/null 2>&1 & ;;
  esac
  local vpid=$!
  for _ in $(seq 400); do curl -sf -o /dev/null "http://127.0.0.1:$vport/health" && break; sleep 0.1; done
  python3 - "$vport" "$n" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
for _ in range(n):
    s.sendall(request)
    data = b""
    while not data.endswith(b"}"):
        data += s.recv(4096)
s.close()
PY
  sleep 0.5
  # The process and valgrind's own, by the tool's process name.
  pkill_tree "$vpid"
  wait "$vpid" 2>/dev/null || true
  case $tool in
    callgrind) awk '/^summary:/ {print $2}' "$out.cg" ;;
    memcheck) grep -o 'total heap usage: [0-9,]* allocs' "$out.log" | tr -dc '0-9'; echo ;;
  esac
}
pkill_tree() { # the process and its children, by their ids; returns once they are gone
  local pids=("$1") at=0 pid
  while [ "$at" -lt "${#pids[@]}" ]; do
    for pid in $(pgrep -P "${pids[$at]}" || true); do pids+=("$pid"); done
    at=$((at + 1))
  done
  kill "${pids[@]}" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
}
start_service() { # port, then the wrapper command
  local p=$1; shift
  env -i PATH="$PATH" HOME="$work" NO_COLOR=1 TARVELO_LOG=warn MCF_MOCK=1 DRIVER_PORT="$p" \
    TARVELO_WORKER_THREADS=1 "$@" "$SERVICE_UNDER_TEST"
}
start_baseline() {
  local p=$1; shift
  env -i PATH="$PATH" HOME="$work" NO_COLOR=1 TARVELO_LOG=warn MCF_MOCK=1 DRIVER_PORT="$p" \
    TARVELO_WORKER_THREADS=1 "$@" "$BASELINE"
}
start_nginx() {
  local p=$1; shift
  local dir="$work/nginx-vg-$p"
  mkdir -p "$dir/logs"
  sed -e "s/listen 127.0.0.1:$nport;/listen 127.0.0.1:$p;/" -e "s/^worker_processes .*/worker_processes 1; master_process off;/" \
    -e "s|pid .*|pid $dir/nginx.pid;|" "$work/nginx/nginx.conf" >"$dir/nginx.conf"
  "$@" nginx -p "$dir" -c "$dir/nginx.conf"
}
if command -v valgrind >/dev/null && [ "${PER_REQUEST:-1}" = 1 ]; then
  N1=${N1:-200}
  N2=${N2:-2200}
  echo "== per /health request, under valgrind (one worker thread each; $N1 and $N2 requests on one connection)"
  SERVICE_UNDER_TEST=$BIN
  subjects=(${SUBJECTS:-service:start_service nginx:start_nginx})
  [ -n "${BASELINE:-}" ] && subjects=(service:start_service baseline:start_baseline nginx:start_nginx)
  for subject in "${subjects[@]}"; do
    name=${subject%%:*}
    start=${subject#*:}
    i1=$(per_request "$name" "$start" callgrind "$N1")
    i2=$(per_request "$name" "$start" callgrind "$N2")
    a1=$(per_request "$name" "$start" memcheck "$N1")
    a2=$(per_request "$name" "$start" memcheck "$N2")
    awk -v n="$name" -v i1="$i1" -v i2="$i2" -v a1="$a1" -v a2="$a2" -v d=$((N2 - N1)) \
      'BEGIN { printf "  %s: %.0f instructions, %.2f allocations a request\n", n, (i2 - i1) / d, (a2 - a1) / d }'
  done
fi

# --- memory of an idle connection, beside nginx's --------------------------------------
pss_kib() { # the summed proportional set size of the processes given
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
  done
  echo "$total"
}
idle_connections() { # port, then the processes to measure
  local p=$1; shift
  python3 - "$p" "$@" <<'PY'
import socket, subprocess, sys, time
port, pids = int(sys.argv[1]), sys.argv[2:]
def pss():
    total = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                total += int(line.split()[1])
    return total
def open_answered(count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        conns.append(s)
    for s in conns:
        data = b""
        while not data.endswith(b"}"):
            data += s.recv(4096)
    return conns
before = pss()
conns = open_answered(1000)
time.sleep(0.5)
after = pss()
print(f"{(after - before) / 1000:.2f}")
for s in conns:
    s.close()
PY
}
# Fresh processes, so that no memory freed by earlier connections is there to be reused.
echo "== memory of an idle kept-alive connection (1,000 connections, each answered once;" \
  "PSS of fresh processes)"
mport=$(free_port)
env -i PATH="$PATH" HOME="$work" NO_COLOR=1 TARVELO_LOG=warn MCF_MOCK=1 DRIVER_PORT="$mport" \
  TARVELO_WORKER_THREADS="$THREADS" "${pin_server[@]}" "$BIN" >/dev/null 2>&1 &
msvc=$!
pids+=("$msvc")
wait_http "http://127.0.0.1:$mport/health"
svc_conn=$(idle_connections "$mport" "$msvc")
kill "$msvc"
mnport=$(free_port)
mdir="$work/nginx-idle"
mkdir -p "$mdir/logs"
sed -e "s/listen 127.0.0.1:$nport;/listen 127.0.0.1:$mnport;/" -e "s|pid .*|pid $mdir/nginx.pid;|" \
  "$work/nginx/nginx.conf" >"$mdir/nginx.conf"
"${pin_server[@]}" nginx -p "$mdir" -c "$mdir/nginx.conf" &
pids+=("$!")
wait_http "http://127.0.0.1:$mnport/health"
nginx_master=$(cat "$mdir/nginx.pid")
nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"
# shellcheck disable=SC2086
ngx_conn=$(idle_connections "$mnport" $nginx_pids)
kill "$nginx_master"
echo "  service: $svc_conn KiB a connection"
echo "  nginx:   $ngx_conn KiB a connection"

# --- bills at once ---------------------------------------------------------------------
BILLS=${BILLS:-200}
cat >"$work/bill.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"isf":"ISF-01","invoice_number":"F-0001",' ..
  '"products":[{"label":"Pain","tax":"A","price":250,"quantity":2}],' ..
  '"payments":[{"mode":"V","amount":500}]}'
wrk.headers["Content-Type"] = "application/json"
LUA
percentile() { awk -v p="$1" '$1 == p { print $2 }'; }
to_ms() { awk '{ v = $1; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; print v }'; }
echo "== $BILLS bills at once on the simulated MCF, each connection posting one after another"
# A first burst starts the blocking threads, which then stay (they retire after 10 s idle).
"${pin_client[@]}" wrk -t"$THREADS" -c"$BILLS" -d2s -s "$work/bill.lua" \
  "http://127.0.0.1:$port/bill" >"$work/wrk-bills-cold.txt"
"${pin_client[@]}" wrk -t1 -c1 -d3s --latency -s "$work/bill.lua" "http://127.0.0.1:$port/bill" \
  >"$work/wrk-bill.txt"
"${pin_client[@]}" wrk -t"$THREADS" -c"$BILLS" -d6s --latency -s "$work/bill.lua" \
  "http://127.0.0.1:$port/bill" >"$work/wrk-bills.txt"
one=$(percentile 50% <"$work/wrk-bill.txt" | to_ms)
p50=$(percentile 50% <"$work/wrk-bills.txt" | to_ms)
p99=$(percentile 99% <"$work/wrk-bills.txt" | to_ms)
grep -E "Non-2xx|Socket errors" "$work/wrk-bills.txt" | sed 's/^/  /' || true
echo "  one bill alone: p50 $one ms"
echo "  $BILLS at once: p50 $p50 ms, p99 $p99 ms"
awk -v a="$p99" -v b="$one" 'BEGIN { printf "  p99 / one bill: %.2f\n", a / b }'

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
