#!/usr/bin/env bash
# What a guarded API request costs next to the one web-admin verification it has to make:
# wrk against GET /api/verify_session with a valid session (our server calls the fake
# web-admin's verify.php once per request), then wrk against that verify.php directly.
# Every request goes on a new connection (Connection: close), as our client makes its calls.
# Everything listens on loopback only.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/$build/bin"
duration=${BENCH_DURATION:-5}   # seconds per wrk run
rounds=${BENCH_ROUNDS:-3}       # guarded and direct runs alternate; medians are compared
connections=${BENCH_CONNECTIONS:-20}
app_port=${BENCH_PORT:-28725}  # below the ephemeral range, so TIME_WAIT leftovers never hold it
wa_port=$((app_port + 1))
token="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
work=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${wa_pid:-}" ] && kill "$wa_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for exe in fake-web-admin vesk-server; do
  [ -x "$bin/$exe" ] || { echo "missing $bin/$exe: build first" >&2; exit 1; }
done

"$bin/fake-web-admin" --port "$wa_port" --session "$token:invitado" >"$work/wa.out" 2>&1 &
wa_pid=$!
for _ in $(seq 50); do grep -qs '^web_admin_url=' "$work/wa.out" && break; sleep 0.1; done
web_admin_url=$(sed -n 's/^web_admin_url=//p' "$work/wa.out")
[ -n "$web_admin_url" ] || { echo "fake web-admin did not start:" >&2; cat "$work/wa.out" >&2; exit 1; }

WEB_ADMIN_URL="$web_admin_url" SESSION_COOKIE=vesk_auth GOOGLE_CLIENT_SECRET=bench CSRF_SECRET=bench-secret \
  "$bin/vesk-server" --port "$app_port" >"$work/server.log" 2>&1 &
app_pid=$!
code=000
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: vesk_auth=$token" \
    "http://127.0.0.1:$app_port/api/verify_session" || true)
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || { echo "guarded route answered $code, not 200:" >&2; tail -20 "$work/server.log" >&2; exit 1; }

cat >"$work/verify.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"token":"$token"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA

ticks_per_second=$(getconf CLK_TCK)
# CPU time (user + system, in clock ticks) used so far by a process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Runs wrk, keeps its report and appends "rate server-us fake-us" to a file: the request rate and
# the CPU time our server and the fake web-admin each spent per request. A run with answers
# other than 2xx is refused.
measure() {
  local file=$1 report=$2
  shift 2
  local s0 w0 s1 w1
  s0=$(cpu_ticks "$app_pid")
  w0=$(cpu_ticks "$wa_pid")
  wrk -t1 -c"$connections" -d"${duration}s" "$@" >"$report"
  s1=$(cpu_ticks "$app_pid")
  w1=$(cpu_ticks "$wa_pid")
  if grep -q 'Non-2xx' "$report"; then
    echo "answers other than 2xx:" >&2
    cat "$report" >&2
    exit 1
  fi
  awk -v s=$((s1 - s0)) -v w=$((w1 - w0)) -v hz="$ticks_per_second" '
    / requests in / {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f %.1f\n", r, (n > 0 ? s * 1e6 / hz / n : 0), (n > 0 ? w * 1e6 / hz / n : 0)}' \
    "$report" >>"$file"
}

column_median() { awk -v c="$1" '{print $c}' "$2" | sort -g |
  awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Alternating the two runs spreads any drift in the machine's load over both.
: >"$work/guarded"
: >"$work/direct"
for round in $(seq "$rounds"); do
  measure "$work/guarded" "$work/guarded.$round.txt" -H "Connection: close" -H "Cookie: vesk_auth=$token" \
    "http://127.0.0.1:$app_port/api/verify_session"
  measure "$work/direct" "$work/direct.$round.txt" -s "$work/verify.lua" "${web_admin_url}/verify.php"
  errors=$(cat "$work/guarded.$round.txt" "$work/direct.$round.txt" | grep 'Socket errors' || true)
  [ -z "$errors" ] || echo "round $round: $errors"
  echo "round $round: guarded $(tail -1 "$work/guarded" | cut -d' ' -f1) req/s," \
    "direct $(tail -1 "$work/direct" | cut -d' ' -f1) req/s"
done
guarded=$(column_median 1 "$work/guarded")
direct=$(column_median 1 "$work/direct")
server_cpu=$(column_median 2 "$work/guarded")
fake_cpu=$(column_median 3 "$work/direct")
echo "guarded GET /api/verify_session (one verification each): $guarded req/s (median of $rounds)"
echo "direct  POST verify.php on the fake web-admin:            $direct req/s (median of $rounds)"
echo "CPU per request: our server $server_cpu us per guarded request, the fake $fake_cpu us per verification"
awk -v a="$guarded" -v b="$direct" -v s="$server_cpu" -v f="$fake_cpu" 'BEGIN {
  printf "ratio guarded/direct: %.2f (target >= 0.5)\n", a / b
  if (s > 0) printf "CPU cost ratio verification/guarded request: %.2f\n", f / s }'
