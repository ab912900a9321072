#!/usr/bin/env bash
# Pictures of the desktop launcher for the README, taken on a virtual X display:
#   docs/launcher-window.png  the monitor window with the portal's server running
#   docs/port-conflict.png    the dialog shown when another program holds port 2625
#                             (here a vesk-server started for the purpose)
# Usage: scripts/screenshots-launcher.sh [build-dir]      (default: build)
# Needs the Debian packages xvfb and imagemagick (scripts/install-deps.sh gui) and the
# vesk and vesk-server executables in <build-dir>/bin. Port 2625 must be free.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin
out=$root/docs
for exe in vesk vesk-server; do
  [[ -x $bin/$exe ]] || { echo "missing $bin/$exe: build it first" >&2; exit 1; }
done
for tool in Xvfb import; do
  command -v "$tool" >/dev/null || { echo "missing $tool: scripts/install-deps.sh gui" >&2; exit 1; }
done
port_busy() { (exec 3<>/dev/tcp/127.0.0.1/2625) 2>/dev/null; }
if port_busy; then
  echo "port 2625 is in use; stop whatever holds it and try again" >&2
  exit 1
fi

pids=()
tools=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -z $tools ]] || rm -rf "$tools"
}
trap cleanup EXIT

# A display of our own, out of the way of any other.
screen_w=1280 screen_h=800
display=:$((100 + $$ % 400))
Xvfb "$display" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
for _ in $(seq 50); do timeout 5 import -window root /dev/null 2>/dev/null && break; sleep 0.1; done

# Enough settings for the application to load; the web-admin service is never called here.
export GOOGLE_CLIENT_SECRET=screenshot CSRF_SECRET=screenshot WEB_ADMIN_URL=http://127.0.0.1:9/api
# The window opens the browser after 2.5 s; here that must do nothing.
tools=$(mktemp -d)
printf '#!/bin/sh\nexit 0\n' >"$tools/xdg-open"
chmod +x "$tools/xdg-open"
export PATH=$tools:$PATH BROWSER=true
export XDG_RUNTIME_DIR=$tools

# The windows place themselves in the middle of the screen, so a picture of the screen
# cropped there is a picture of the window. Waits until a pixel of it shows the window's
# background colour, then gives the window a moment to finish drawing.
shoot() {
  local w=$1 h=$2 colour=$3 file=$4 shot
  local x=$(((screen_w - w) / 2)) y=$(((screen_h - h) / 2))
  shot=$(mktemp --suffix=.png)
  for _ in $(seq 100); do
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot"
    if [[ $(convert "$shot" -format "%[hex:p{4,$((h - 4))}]" info:) == "$colour"* ]]; then
      sleep "${5:-0.5}"
      import -window root -crop "${w}x${h}+${x}+${y}" +repage "$file"
      rm -f "$shot"
      return 0
    fi
    sleep 0.2
  done
  rm -f "$shot"
  echo "no window of ${w}x${h} appeared" >&2
  return 1
}

mkdir -p "$out"

# 1. The monitor window, a few seconds in so that its log shows the server's start.
"$bin/vesk" >/dev/null 2>&1 &
vesk_pid=$!
pids+=($vesk_pid)
shoot 520 400 0F172A "$out/launcher-window.png" 4
kill "$vesk_pid"
wait "$vesk_pid" 2>/dev/null || true
for _ in $(seq 50); do port_busy || break; sleep 0.1; done

# 2. The conflict dialog: another copy of the portal's server holds the port.
"$bin/vesk-server" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do port_busy && break; sleep 0.1; done
port_busy || { echo "vesk-server did not start listening on 2625" >&2; exit 1; }
"$bin/vesk" >/dev/null 2>&1 &
pids+=($!)
shoot 460 300 1E293B "$out/port-conflict.png"

echo "wrote $out/launcher-window.png and $out/port-conflict.png"
