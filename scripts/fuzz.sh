#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one over a copy of its seed corpus in
# tests/fuzz/corpus/<name> (with tests/fuzz/<name>.dict as dictionary when present). Fails on
# the first crash or sanitizer report; the failing input is kept in the build directory.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS is the time budget per target (default: FUZZ_SECONDS, else 30). TARGETs are names such
# as product_ini or fuzz_product_ini; without any, every target runs. FUZZ_JOBS targets run at
# once (default 1), each on one core for its whole budget. FUZZ_BUILD_DIR chooses the build
# directory (default build-fuzzers).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
seconds=${1:-${FUZZ_SECONDS:-30}}
if [ $# -gt 0 ]; then shift; fi
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: the time budget must be a number of seconds, not '$seconds'" >&2; exit 2 ;;
esac
parallel=${FUZZ_JOBS:-1}
case "$parallel" in
  ''|*[!0-9]*|0) echo "fuzz.sh: FUZZ_JOBS must be a positive number, not '$parallel'" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD_DIR:-build-fuzzers}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

sources=()
if [ $# -eq 0 ]; then
  sources=(tests/fuzz/fuzz_*.cpp)
else
  for target in "$@"; do
    src="tests/fuzz/fuzz_${target#fuzz_}.cpp"
    if [ ! -f "$src" ]; then
      echo "fuzz.sh: no fuzz target $target ($src)" >&2
      exit 2
    fi
    sources+=("$src")
  done
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The updater's own targets need the Qt library vlrupdate, built here with the same sanitizers.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVLR_FUZZ=ON -DVLR_BUILD_UPDATER=ON "${launcher[@]}" >/dev/null
names=()
for src in "${sources[@]}"; do names+=("$(basename "$src" .cpp)"); done
cmake --build "$build" --target "${names[@]}" -j "$(nproc)"

export QT_QPA_PLATFORM=offscreen
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs one target in place of the calling (background) shell; its output goes to $work/NAME.log.
fuzz_one() {
  local name=$1 corpus="$work/$1" dict=()
  mkdir -p "$corpus"
  if [ -d "tests/fuzz/corpus/${name#fuzz_}" ]; then
    cp -r "tests/fuzz/corpus/${name#fuzz_}/." "$corpus/"
  fi
  if [ -f "tests/fuzz/${name#fuzz_}.dict" ]; then
    dict=(-dict="$top/tests/fuzz/${name#fuzz_}.dict")
  fi
  cd "$work"
  exec "$build/tests/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -rss_limit_mb=2048 -timeout=20 "${dict[@]}" -artifact_prefix="$artifacts/$name-" \
    "$corpus" >"$work/$name.log" 2>&1
}

# Reports how the target that ran as process $1 ended; returns 1 when it failed.
fuzz_reported() {
  local name=${running[$1]} status=$2
  unset "running[$1]"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$name.log" >&2
    echo "fuzzer $name failed; its input is in $artifacts" >&2
    return 1
  fi
  echo "-- $name done"
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$work/$name.log" || tail -n 4 "$work/$name.log"
}

# At most $parallel targets at once; the first failure stops the run (the others are ended).
declare -A running=()
failed=0
wait_for_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  fuzz_reported "$pid" "$status" || failed=1
}
for name in "${names[@]}"; do
  while [ "${#running[@]}" -ge "$parallel" ] && [ "$failed" -eq 0 ]; do wait_for_one; done
  [ "$failed" -eq 0 ] || break
  echo "-- $name for ${seconds}s"
  fuzz_one "$name" &
  running[$!]=$name
done
while [ "${#running[@]}" -gt 0 ] && [ "$failed" -eq 0 ]; do wait_for_one; done
if [ "$failed" -ne 0 ]; then
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait || true
  exit 1
fi
