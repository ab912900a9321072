#!/usr/bin/env bash
# Installs the Debian packages the build, the tests or the demo need; skips what is present.
# Usage: scripts/install-deps.sh [build|test|bench|gui]...
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make pkg-config ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev libssl-dev libpcre2-dev nlohmann-json3-dev
  libkainjow-mustache-dev libspdlog-dev libfmt-dev qt6-base-dev)
test_pkgs=(libgtest-dev libgmock-dev clang libclang-rt-14-dev chromium xvfb xauth curl)
bench_pkgs=(wrk nginx-light libbenchmark-dev curl valgrind python3)
gui_pkgs=(xvfb xauth x11-apps imagemagick fonts-dejavu-core fonts-noto-color-emoji)

want=("${build_pkgs[@]}")
for group in "$@"; do
  case "$group" in
    build) ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    gui) want+=("${gui_pkgs[@]}") ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

missing=()
# Node.js may come from outside Debian (with its own npm); only ask apt for it when absent.
if [[ " $* " == *" test "* ]] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
