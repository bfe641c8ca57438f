#!/usr/bin/env bash
# A real-size update, measured: two installation trees given on the command line become the
# client of the demo's versions 1 and 2 (below toolchain/, beside the demo client, whose
# post-install command and start tell that the update went through). bench/large_trees.sh
# makes such a pair from two LLVM toolchains (500 MB, 300 files each).
#
# Usage: bench/large_update.sh [--cache DIR] OLD_TREE NEW_TREE [BUILD_DIR] [WORK]
#   --cache    vlr-release build keeps and takes its containers and patches in DIR, so a second
#              run (another build of the updater, say) spends minutes less on the releases; the
#              release times it prints are then those of a build from the cache
#   BUILD_DIR  the build whose update, vlr-release and velpatch are measured (default: build)
#   WORK       scratch directory, made afresh (default: a new directory in TMPDIR); it needs
#              room for the releases and three copies of the installation
#
# Prints, one step after the other on this machine:
#   - vlr-release build of release 1 and of release 2 (patches from version 1) and verify:
#     wall time and peak memory (GNU time), and xz -9 -T2 of version 2's files for scale;
#   - the update through both steps (offscreen, loopback nginx, a fresh installation of
#     version 1): wall time and the peak memory of each updater process (VmHWM, read every
#     20 ms until the process ends);
#   - the same downloads by hand (curl, sha512sum, velpatch decompress / apply one after the
#     other): wall time and the peak memory of the largest velpatch;
#   - the sizes (bench/update_bench.sh sizes).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() {
  echo "large_update.sh: $*" >&2
  exit 1
}

cache=""
if [ "${1:-}" = --cache ]; then
  [ $# -ge 2 ] || die "--cache needs a directory"
  mkdir -p "$2"
  cache=$(cd "$2" && pwd)
  shift 2
fi
[ $# -ge 2 ] && [ $# -le 4 ] || { sed -n '7,14p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2; exit 2; }
old_tree=$(cd "$1" && pwd) new_tree=$(cd "$2" && pwd)
build=$(cd "${3:-$top/build}" && pwd)
for program in update vlr-release velpatch; do
  [ -x "$build/bin/$program" ] || die "$build/bin/$program is missing"
done
[ -x /usr/bin/time ] || die "GNU time is missing (apt-get install time)"
if [ -n "${4:-}" ]; then
  work=$4
  [ ! -e "$work" ] || die "$work exists"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vlr-large-update.XXXXXX")
fi
chmod 755 "$work"
bench="$work/bench"
trap '[ ! -f "$bench/downloads" ] || "$top/bench/update_bench.sh" stop "$bench"' EXIT

# The build as update_bench.sh takes it, with vlr-release timed by GNU time.
tools="$work/tools"
mkdir -p "$tools/bin"
ln -s "$build/bin/update" "$tools/bin/update"
ln -s "$build/bin/translations" "$tools/bin/translations"
ln -s "$build/bin/velpatch" "$tools/bin/velpatch"
cat >"$tools/bin/vlr-release" <<SH
#!/bin/sh
label="\$1 \$2 \$3"
if [ -n "$cache" ] && [ "\$1" = build ]; then
  shift
  set -- build --cache "$cache" "\$@"
fi
exec /usr/bin/time -f "%e %M \$label" -a -o "$work/release-times" "$build/bin/vlr-release" "\$@"
SH
chmod 755 "$tools/bin/vlr-release"

# sample PREFIX OUT: until killed, the peak VmHWM (KiB) of every process whose program lies
# below PREFIX, one line per process: pid, peak, command line.
sample() {
  python3 - "$1" "$2" <<'PY' &
import os, signal, sys, time
prefix, out = sys.argv[1], sys.argv[2]
peaks = {}
def flush(*_):
    with open(out, "w") as f:
        for pid, (peak, cmd) in sorted(peaks.items()):
            f.write(f"{pid}\t{peak}\t{cmd}\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, flush)
while True:
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if not os.readlink(f"/proc/{pid}/exe").startswith(prefix):
                continue
            hwm = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM:"))
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, StopIteration):
            continue
        if hwm > peaks.get(pid, (0, ""))[0]:
            peaks[pid] = (hwm, cmd)
    time.sleep(0.02)
PY
  sampler=$!
}
stop_sampler() {
  kill -TERM "$sampler"
  wait "$sampler" || true
}

echo "== releases of $old_tree (1) and $new_tree (2), with the demo client"
: >"$work/release-times"
"$top/bench/update_bench.sh" setup "$bench" "$tools" --extra 1="$old_tree" --extra 2="$new_tree"
start=$EPOCHREALTIME
tar -C "$bench/release/tree/2" -cf - . | xz -9 -T2 >/dev/null
xz_seconds=$(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')")

echo "== the update, both steps"
sample "$bench/runs/" "$work/update-peaks"
start=$EPOCHREALTIME
"$top/bench/update_bench.sh" update "$bench"
update_seconds=$(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')")
stop_sampler

echo "== the same downloads by hand"
sample "$(readlink -f "$build/bin/velpatch")" "$work/baseline-peaks"
start=$EPOCHREALTIME
"$top/bench/update_bench.sh" baseline "$bench"
baseline_seconds=$(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')")
stop_sampler

python3 - "$work" "$xz_seconds" "$update_seconds" "$baseline_seconds" <<'PY'
import sys
work, xz, update, baseline = sys.argv[1:]
def mib(kib):
    return f"{int(kib) / 1024:.0f} MiB"
print(f"| what | time | peak memory |")
print(f"|---|---|---|")
for line in open(f"{work}/release-times"):
    seconds, kib, *what = line.split()
    if what and what[0] in ("build", "verify"):
        print(f"| vlr-release {' '.join(what)} | {float(seconds):.1f} s | {mib(kib)} |")
print(f"| xz -9 -T2 of version 2's files | {xz} s | |")
# The updater's processes; the client that step two starts at the end is not measured.
steps = [f for f in (l.rstrip("\n").split("\t") for l in open(f"{work}/update-peaks"))
         if f[2].split(" ")[0].endswith("/update") or f[2].split(" ")[0] == "./update"]
peaks = ", ".join(f"{mib(kib)} ({'step two' if 'velloran_temp_' in cmd else 'step one'})" for _, kib, cmd in steps)
print(f"| the update, both steps | {update} s | {peaks} |")
largest = max((int(l.split("\t")[1]) for l in open(f"{work}/baseline-peaks")), default=0)
print(f"| the same downloads: curl, sha512sum, velpatch | {baseline} s | {mib(largest)} (largest velpatch) |")
PY
echo "== sizes"
"$top/bench/update_bench.sh" sizes "$bench"
