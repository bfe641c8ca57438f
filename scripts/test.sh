#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, runs every test, then runs them
# again in an ASan+UBSan build and runs each fuzzer for a short bounded time.
# Exits non-zero on any failure or sanitizer report.
#
# Each phase prints its wall time and its CPU time (user and system time of all it ran) when it
# ends, and a summary of all of them closes the run. Builds go through ccache when it is there.
# The sanitizer build is compiled while the normal tests run: those wait on the updater's timers
# and on servers far more than they compute.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

hz=$(getconf CLK_TCK)
summary=()
started=$EPOCHREALTIME

# User and system time of every child this shell has waited for, in clock ticks.
cpu_ticks() {
  local stat fields
  stat=$(</proc/$$/stat)
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[13] + fields[14]))
}

# The phase under way: its name, and its wall clock and CPU ticks at its start.
phase_name="" phase_wall0="" phase_cpu0=""
phase_line() {
  awk -v n="$phase_name" -v a="$phase_wall0" -v b="$EPOCHREALTIME" \
    -v c=$(($(cpu_ticks) - phase_cpu0)) -v hz="$hz" \
    'BEGIN { printf "%-22s %8.1f s wall %8.1f s cpu", n, b - a, c / hz }'
}
# phase NAME COMMAND...: runs the command as one phase and notes its times.
phase() {
  local line
  phase_name=$1 phase_wall0=$EPOCHREALTIME phase_cpu0=$(cpu_ticks)
  shift
  echo "== $phase_name"
  "$@"
  line=$(phase_line)
  phase_name=""
  echo "== $line"
  summary+=("$line")
}

print_summary() {
  local status=$?
  echo "== phases"
  local line
  for line in "${summary[@]}"; do echo "   $line"; done
  # A phase that failed: its times up to the failure.
  if [ -n "$phase_name" ]; then echo "   $(phase_line) (failed)"; fi
  awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "   %-22s %8.1f s wall\n", "total", b - a }'
  [ "$status" -eq 0 ] || echo "   (stopped by a failure, status $status)"
  if [ -n "${asan_pid:-}" ]; then kill -- "-$asan_pid" 2>/dev/null || true; fi
  if [ -n "${runtime_dir:-}" ]; then rm -rf "$runtime_dir"; fi
}
trap print_summary EXIT

phase "deps" scripts/deps.sh

jobs=$(nproc)
# Most of the long tests wait: on the updater's start timer and hand-over, on servers that stall
# on purpose, on fsync. Twice as many tests as cores keep the cores busy.
# One test per core: the sweeps keep their cores busy, and at twice that a loaded machine pushed
# the short power-loss sweep past its time limit.
test_jobs=$jobs
export QT_QPA_PLATFORM=offscreen
runtime_dir=""
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime_dir=$(mktemp -d)
  XDG_RUNTIME_DIR=$runtime_dir
fi
export XDG_RUNTIME_DIR
chmod 700 "$XDG_RUNTIME_DIR"
# Every CMake build below, the test suites' own included, compiles through ccache.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

# lld links the forty-odd test programs, each with the updater's library and debug information,
# in a fraction of the default linker's time.
link=()
if command -v ld.lld >/dev/null; then
  link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi

normal_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${link[@]}"
  cmake --build build -j "$jobs"
}
# -O1 keeps every check of both sanitizers and runs the tests far faster than -O0.
asan_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLR_SANITIZE=ON "${link[@]}" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
  cmake --build build-asan -j "$jobs"
}
asan_log=$top/build-asan/build.log
asan_pid=""
# The sanitizer build runs in the background, in a process group of its own and at a lower
# priority than the tests; its output goes to a log, shown when it fails.
asan_build_started() {
  asan_started=$EPOCHREALTIME
  mkdir -p build-asan
  set -m
  (
    renice -n 5 -p "$BASHPID" >/dev/null 2>&1 || true
    asan_build
  ) >"$asan_log" 2>&1 &
  asan_pid=$!
  set +m
}
asan_build_finished() {
  local status=0
  wait "$asan_pid" || status=$?
  asan_pid=""
  awk -v a="$asan_started" -v b="$EPOCHREALTIME" \
    'BEGIN { printf "the sanitizer build took %.1f s from its start, beside the normal tests\n", b - a }'
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$asan_log" >&2
    echo "the sanitizer build failed (whole log: $asan_log)" >&2
    return 1
  fi
}
normal_tests() {
  ctest --test-dir build --no-tests=error --output-on-failure -j "$test_jobs"
}
asan_tests() {
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:fast_unwind_on_malloc=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$test_jobs"
}

phase "normal build" normal_build
asan_build_started
phase "normal tests" normal_tests
phase "sanitizer build" asan_build_finished

# The normal run's durations order the sanitizer run (longest first) until it has its own.
costs=Testing/Temporary/CTestCostData.txt
if [ -f "build/$costs" ] && [ ! -f "build-asan/$costs" ]; then
  mkdir -p "build-asan/$(dirname "$costs")"
  cp "build/$costs" "build-asan/$costs"
fi
# The power-loss test builds LazyFS (a plain program, no sanitizers) into its build directory;
# the sanitizer run takes the one the normal run built.
if [ -z "${LAZYFS_BIN:-}" ] && [ -x build/lazyfs/lazyfs ]; then
  export LAZYFS_BIN=$top/build/lazyfs/lazyfs
fi
phase "sanitizer tests" asan_tests

phase "fuzzers" env FUZZ_JOBS="$jobs" scripts/fuzz.sh

echo "All tests passed."
