#!/usr/bin/env bash
# Request rate of our server on a route without outside calls, next to nginx answering a
# fixed 404, both with wrk (1 thread, 50 connections) on loopback.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
case "$build" in /*) bin="$build/bin" ;; *) bin="$root/$build/bin" ;; esac
duration=${BENCH_DURATION:-10}
ours_port=${BENCH_PORT:-27625}  # below the ephemeral range
nginx_port=$((ours_port + 1))
work=$(mktemp -d)
cleanup() { kill "${server_pid:-}" "${nginx_pid:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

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

for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$ours_port/" && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.1
done

if ! curl -s -o /dev/null "http://127.0.0.1:$ours_port/"; then
  echo "vesk-server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

# The login page when it is mounted (it renders a template and signs a state), else a 404.
path=/login
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ours_port$path")
[ "$code" = 200 ] || path=/bench-not-found

rate() { wrk -t1 -c50 -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$ours_port$path")
ours404=$(rate "http://127.0.0.1:$ours_port/bench-not-found")
theirs=$(rate "http://127.0.0.1:$nginx_port/")
echo "ours  GET $path: $ours req/s"
echo "ours  GET /bench-not-found (framework 404): $ours404 req/s"
echo "nginx GET / (404): $theirs req/s"
awk -v a="$ours" -v c="$ours404" -v b="$theirs" 'BEGIN {
  printf "ratio ours/nginx, %s: %.2f (target >= 0.5)\n", "'"$path"'", a / b
  printf "ratio ours/nginx, framework 404: %.2f\n", c / b }'
