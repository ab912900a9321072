#!/usr/bin/env bash
# Builds a libFuzzer target for each extractor with clang (ASan + UBSan) and runs each
# for a short while. A crash, a sanitizer report or a broken invariant fails the script.
#   FUZZ_SECONDS   time per target (default 25)
#   FUZZ_BUILD_DIR where objects, binaries and the grown corpus go (default build-fuzz)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${FUZZ_SECONDS:-25}
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++}
targets=(parse_kpis json_kpis)
sources=(text regex result patterns json_extract html_extract inspect)

common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined "-I$root/src")
read -r -a pcre2 <<< "$(pkg-config --cflags --libs libpcre2-8)"

mkdir -p "$out/obj"
objects=()
for s in "${sources[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$root/src/kpi/$s.cpp" -o "$out/obj/$s.o"
  objects+=("$out/obj/$s.o")
done

for t in "${targets[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined "$here/fuzz_$t.cpp" "${objects[@]}" "${pcre2[@]}" \
    -o "$out/fuzz_$t"
done

for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  echo "== fuzz_$t for ${seconds}s"
  # The first corpus folder collects new inputs; the checked-in seeds are only read.
  "$out/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$out/corpus/$t" "$here/corpus/$t" 2>&1 | tail -n 12
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$t failed (exit $status)" >&2
    exit "$status"
  fi
done
echo "fuzzing passed"
