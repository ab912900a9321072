#!/usr/bin/env bash
# Request rate of our one-threaded server on routes without outside calls, next to nginx
# answering a fixed 404, all with wrk (1 thread, 50 connections) on loopback.
#
# The compared route is GET /auth/logout without a session: a real route (router, handler,
# cookie deletion, redirect) whose small fixed answer is the same kind of work as nginx's
# fixed 404. The login page (template render + signed state) and the framework's own 404
# are measured beside it for reference.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
case "$build" in /*) bin="$build/bin" ;; *) bin="$root/$build/bin" ;; esac
duration=${BENCH_DURATION:-5}   # seconds per wrk run
rounds=${BENCH_ROUNDS:-3}       # runs alternate; medians are compared
ours_port=${BENCH_PORT:-27625}  # below the ephemeral range
nginx_port=$((ours_port + 1))
work=$(mktemp -d)
cleanup() {
  kill "${server_pid:-}" "${nginx_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[ -x "$bin/vesk-server" ] || { echo "missing $bin/vesk-server: build first" >&2; exit 1; }

GOOGLE_CLIENT_SECRET=bench CSRF_SECRET=bench-secret "$bin/vesk-server" --port "$ours_port" >"$work/server.log" 2>&1 &
server_pid=$!

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; location / { return 404; } }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!

up=no
for _ in $(seq 50); do
  if curl -s -o /dev/null "http://127.0.0.1:$ours_port/" && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/"; then
    up=yes
    break
  fi
  sleep 0.1
done
if [ "$up" != yes ]; then
  echo "vesk-server or nginx did not start:" >&2
  cat "$work/server.log" "$work/nginx-error.log" >&2 2>/dev/null || true
  exit 1
fi

code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ours_port/auth/logout")
[ "$code" = 302 ] || { echo "GET /auth/logout answered $code, not 302" >&2; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ours_port/login")
[ "$code" = 200 ] || { echo "GET /login answered $code, not 200" >&2; exit 1; }

ticks_per_second=$(getconf CLK_TCK)
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
# CPU time (user + system, in clock ticks) used so far by the given processes.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }

# Runs wrk against a URL while counting the CPU the serving processes use;
# appends "rate cpu-microseconds-per-request" to a file.
measure() {
  local file=$1 url=$2
  shift 2
  local before after report
  before=$(cpu_ticks "$@")
  report=$(wrk -t1 -c50 -d"${duration}s" "$url")
  after=$(cpu_ticks "$@")
  echo "$report" | awk -v ticks=$((after - before)) -v hz="$ticks_per_second" '
    / requests in / {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, (n > 0 ? ticks * 1e6 / hz / n : 0)}' >>"$file"
}
column_median() { awk -v c="$1" '{print $c}' "$2" | sort -g |
  awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Alternating the runs spreads any drift in the machine's load over all of them.
for round in $(seq "$rounds"); do
  measure "$work/logout" "http://127.0.0.1:$ours_port/auth/logout" "$server_pid"
  measure "$work/nginx" "http://127.0.0.1:$nginx_port/" $(nginx_pids)
  measure "$work/login" "http://127.0.0.1:$ours_port/login" "$server_pid"
  measure "$work/404" "http://127.0.0.1:$ours_port/bench-not-found" "$server_pid"
  echo "round $round (req/s): logout $(tail -1 "$work/logout" | cut -d' ' -f1), nginx $(tail -1 "$work/nginx" | cut -d' ' -f1)," \
    "login $(tail -1 "$work/login" | cut -d' ' -f1), 404 $(tail -1 "$work/404" | cut -d' ' -f1)"
done
for k in logout nginx login 404; do
  declare "rate_$k=$(column_median 1 "$work/$k")" "cpu_$k=$(column_median 2 "$work/$k")"
done
printf '%-48s %10s req/s %8s us CPU/request\n' \
  "ours  GET /auth/logout (no session, 302)" "$rate_logout" "$cpu_logout" \
  "ours  GET /bench-not-found (framework 404)" "$rate_404" "$cpu_404" \
  "ours  GET /login (template + signed state)" "$rate_login" "$cpu_login" \
  "nginx GET / (fixed 404)" "$rate_nginx" "$cpu_nginx"
echo "(medians of $rounds rounds; CPU is user + system time of the serving process per request)"
awk -v a="$rate_logout" -v n="$rate_404" -v l="$rate_login" -v b="$rate_nginx" \
  -v ca="$cpu_logout" -v cb="$cpu_nginx" 'BEGIN {
  printf "ratio ours/nginx, /auth/logout: %.2f (target >= 0.5)\n", a / b
  printf "ratio ours/nginx, framework 404: %.2f\n", n / b
  printf "ratio ours/nginx, /login: %.2f\n", l / b
  if (ca > 0) printf "CPU cost ratio nginx/ours, /auth/logout: %.2f\n", cb / ca }'
