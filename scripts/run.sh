#!/usr/bin/env bash
# Runs the product from a build folder: the desktop launcher when a display is there,
# otherwise the headless server.
#
# With a .env (beside the executable, or at the repository root, which is copied there) it runs
# the real portal. Without one it runs the demo: devstack starts stand-ins for Google, the
# web-admin service and a handful of resource monitors on loopback, and the portal is pointed
# at them through the environment.
set -euo pipefail
build=${1:-build}
bin="$build/bin"
# The settings live in .env beside the executable; the repository root's one is copied there.
if [ -f .env ] && [ ! -f "$bin/.env" ]; then cp .env "$bin/.env"; fi

if [ -f "$bin/.env" ]; then
  # The portal stands alone: hand it the terminal.
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/vesk" ]; then exec "$bin/vesk"; fi
  echo "Sin pantalla gráfica: se inicia vesk-server (el portal sin ventana). Ctrl+C para detenerlo."
  exec "$bin/vesk-server"
fi

# ---- demo ---------------------------------------------------------------------------------
if [ ! -x "$bin/devstack" ]; then
  echo "No hay .env ni $bin/devstack: copia .env.example a .env y rellénalo, o compila con 'make build'." >&2
  exit 1
fi
demo="$build/demo"
rm -f "$demo/devstack.json"
echo "======================================================================"
echo " MODO DEMO: no hay .env, así que Google, el Web-Admin y los monitores"
echo " son simulados en esta máquina (loopback). Nada sale a Internet."
echo " Abre http://localhost:2625 e inicia sesión con «Iniciar sesión con"
echo " Google»: entrarás como ana@example.com (rol admin)."
echo " Para el portal real, crea un .env a partir de .env.example."
echo "======================================================================"
"$bin/devstack" --dir "$demo" --portal-url "http://localhost:2625" &
devstack_pid=$!
portal_pid=
stop_all() {
  for pid in $portal_pid $devstack_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $portal_pid $devstack_pid; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
# Background jobs of a script ignore Ctrl+C, so pass it on as a plain stop.
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 1 100); do [ -f "$demo/devstack.json" ] && break; sleep 0.1; done
if [ ! -f "$demo/devstack.json" ]; then echo "[demo] devstack no arrancó" >&2; exit 1; fi
set -a
# shellcheck disable=SC1091
. "$demo/.env"
set +a
echo "[demo] configuración de la demo: $demo/.env"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/vesk" ]; then
  "$bin/vesk" &
else
  echo "Sin pantalla gráfica: se inicia vesk-server (el portal sin ventana). Ctrl+C para detenerlo."
  "$bin/vesk-server" &
fi
portal_pid=$!
wait "$portal_pid"
