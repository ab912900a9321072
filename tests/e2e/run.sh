#!/usr/bin/env bash
# Browser tests: starts the loopback stand-ins (devstack) and the portal on free ports, then
# drives Debian's Chromium headless through a person's path with playwright-core.
#
#   tests/e2e/run.sh [BUILD_DIR [NODE_TEST_ARGS...]]   (default: build)
#   e.g. tests/e2e/run.sh build --test-name-pattern=catalogue
#
# SCREENSHOTS_DIR=docs tests/e2e/run.sh build   refreshes the screenshots shown in the README
# (by default they go to tests/e2e/out/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
shift || true
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
bin="$build/bin"
chromium=${CHROMIUM:-/usr/bin/chromium}

for exe in vesk-server devstack vesk-pending-token; do
  [ -x "$bin/$exe" ] || { echo "e2e: falta $bin/$exe (compila primero: make build)" >&2; exit 1; }
done
command -v node >/dev/null && command -v npm >/dev/null || { echo "e2e: hacen falta node y npm" >&2; exit 1; }
[ -x "$chromium" ] || { echo "e2e: no se encontró Chromium en $chromium" >&2; exit 1; }

# playwright-core only: it drives the system's Chromium and downloads no browser of its own.
if [ ! -d "$here/node_modules/playwright-core" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

work=$(mktemp -d /tmp/vesk-e2e.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_E2E_WORK:-}" = 1 ]; then echo "e2e: registros en $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
port=$(free_port)
portal="http://127.0.0.1:$port"

# The slow monitor answers after 15 s, past the portal's 12 s time-out, so "timeout" shows up.
"$bin/devstack" --dir "$work/devstack" --portal-url "$portal" --slow-ms 15000 >"$work/devstack.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -f "$work/devstack/devstack.json" ] && break; sleep 0.1; done
[ -f "$work/devstack/devstack.json" ] || { cat "$work/devstack.log" >&2; echo "e2e: devstack no arrancó" >&2; exit 1; }

# The portal gets its settings from the environment (they win over any .env beside it) and its
# templates from the source tree, so the tests see the pages as they are now.
(
  set -a
  # shellcheck disable=SC1091
  . "$work/devstack/.env"
  set +a
  export VESK_RESOURCE_DIR="$repo"
  exec "$bin/vesk-server" --port "$port"
) >"$work/portal.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { cat "$work/portal.log" >&2; echo "e2e: el portal no arrancó" >&2; exit 1; }

shots=${SCREENSHOTS_DIR:-$here/out}
case "$shots" in /*) ;; *) shots="$repo/$shots" ;; esac
mkdir -p "$shots"

status=0
(cd "$here" && VESK_E2E_PORTAL="$portal" VESK_E2E_STATE="$work/devstack/devstack.json" VESK_E2E_BIN="$bin" \
  VESK_E2E_SHOTS="$shots" VESK_E2E_WORK="$work" CHROMIUM="$chromium" \
  node --test --test-concurrency=1 --test-reporter=spec "$@" portal.test.mjs) || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- registro del portal (últimas líneas)"; tail -40 "$work/portal.log"
  echo "---- registro de devstack (últimas líneas)"; tail -20 "$work/devstack.log"
fi
exit "$status"
