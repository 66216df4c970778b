#!/usr/bin/env bash
# Builds each libFuzzer target of this folder (<name>_fuzz.cpp) with clang,
# ASan and UBSan into a temporary folder and runs it for a bounded time.
# A target names the sources it needs on a first line "// fuzz-sources: ...".
# Environment: SX_FUZZ_SECONDS (per target, default 20), SX_FUZZ_CXX (clang++).
# Crash inputs are kept in build/fuzz-artifacts/ of the source tree.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${SX_FUZZ_SECONDS:-20}"
cxx="${SX_FUZZ_CXX:-clang++}"

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/deps installs it)" >&2
  exit 1
fi
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work="$(mktemp -d "$base/sx-fuzz-XXXXXX")" || exit 1
trap '[ -n "${SX_FUZZ_KEEP:-}" ] || rm -rf "$work"' EXIT
artifacts="$root/build/fuzz-artifacts"
mkdir -p "$artifacts"

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$here/compat" -I"$root/src" -I"$root/tests" -I"$here")

"$cxx" -std=c++2b -O1 -I"$root/tests" "$here/seeds.cpp" -o "$work/seeds" || exit 1
"$work/seeds" "$work/corpus/gguf_header_fuzz" "$work/corpus/diagnose_fuzz" || exit 1

status=0
for src in "$here"/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  sources=()
  read -r -a sources <<<"$(sed -n '1s|^// fuzz-sources:||p' "$src")"
  for i in "${!sources[@]}"; do sources[$i]="$root/${sources[$i]}"; done
  echo "-- $name: building"
  if ! "$cxx" "${flags[@]}" "$src" "${sources[@]}" -o "$work/$name"; then
    echo "-- $name: build failed"
    status=1
    continue
  fi
  mkdir -p "$work/corpus/$name"
  echo "-- $name: running ${secs}s"
  if TMPDIR="$work" "$work/$name" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=8192 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$work/corpus/$name" >"$work/$name.log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$work/$name.log" | tr '\n' ' '
    echo
    echo "-- $name: no crash"
  else
    tail -n 60 "$work/$name.log"
    echo "-- $name: FAILED (inputs kept in $artifacts)"
    status=1
  fi
done
exit $status
