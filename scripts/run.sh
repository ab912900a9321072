#!/usr/bin/env bash
# Runs the product from a build folder: the desktop launcher when a display is there,
# otherwise the headless server.
set -euo pipefail
build=${1:-build}
bin="$build/bin"
# The settings live in .env beside the executable; the repository root's one is copied there.
if [ -f .env ] && [ ! -f "$bin/.env" ]; then cp .env "$bin/.env"; fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/vesk" ]; then
  exec "$bin/vesk"
fi
echo "Sin pantalla gráfica: se inicia vesk-server (el portal sin ventana). Ctrl+C para detenerlo."
exec "$bin/vesk-server"
