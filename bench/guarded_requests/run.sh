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

# Runs wrk, keeps its report and prints the rate; refuses a run with answers other than 2xx.
rate() {
  local report=$1
  shift
  wrk -t1 -c"$connections" -d"${duration}s" "$@" >"$report"
  if grep -q 'Non-2xx' "$report"; then
    echo "answers other than 2xx:" >&2
    cat "$report" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$report"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Alternating the two runs spreads any drift in the machine's load over both.
: >"$work/guarded.rates"
: >"$work/direct.rates"
for round in $(seq "$rounds"); do
  rate "$work/guarded.$round.txt" -H "Connection: close" -H "Cookie: vesk_auth=$token" \
    "http://127.0.0.1:$app_port/api/verify_session" >>"$work/guarded.rates"
  rate "$work/direct.$round.txt" -s "$work/verify.lua" "${web_admin_url}/verify.php" >>"$work/direct.rates"
  errors=$(cat "$work/guarded.$round.txt" "$work/direct.$round.txt" | grep 'Socket errors' || true)
  [ -z "$errors" ] || echo "round $round: $errors"
  echo "round $round: guarded $(tail -1 "$work/guarded.rates") req/s, direct $(tail -1 "$work/direct.rates") req/s"
done
guarded=$(median <"$work/guarded.rates")
direct=$(median <"$work/direct.rates")
echo "guarded GET /api/verify_session (one verification each): $guarded req/s (median of $rounds)"
echo "direct  POST verify.php on the fake web-admin:            $direct req/s (median of $rounds)"
awk -v a="$guarded" -v b="$direct" 'BEGIN { printf "ratio guarded/direct: %.2f (target >= 0.5)\n", a / b }'
