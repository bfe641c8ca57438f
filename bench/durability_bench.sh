#!/usr/bin/env bash
# What durable installation writes cost, side by side in one run:
#   A. the demo's two-step update (bench/update_bench.sh's setup and update) with the new build
#      as it is and under eatmydata (fsync, fdatasync and sync made no-ops), in turn, on the
#      disk and, as a control where fsync is free anyway, on a tmpfs; before the timing, one
#      update each way under strace counts the sync calls that reach the kernel;
#   B. a 100 MB installation of which 20 files change (bench/durability_bench.py make-data, on
#      top of the demo's versions), updated by the earlier build (--base), the new one and the
#      new one under eatmydata, in turn, with the temporary directory and the installation each
#      on an ext4 file system of its own (an image file on the work directory's disk, mounted
#      through a loop device): time, and the peak extra space of both during the run;
#   C. B's update with the temporary directory on a tmpfs that holds the downloads but not the
#      downloads and a copy of every overwritten file, with both builds;
#   D. the other way round: the installation on a tmpfs with room for version 1 and the
#      baseline's extra space there, but not for the new build's.
#
# Usage: bench/durability_bench.sh --base BUILD_DIR [--new BUILD_DIR] [--work DIR] [--runs N]
#                                  [--big-runs N] [--only a|b]
#   --base       build of the earlier updater (bin/update, bin/vlr-release)
#   --new        build of the updater to measure (bin/update, bin/vlr-release, bin/velpatch;
#                default: build)
#   --work       scratch directory, made afresh, on a disk (not tmpfs); default
#                build-bench/durability
#   --runs       timed pairs of part A, after one warm-up pair (default 5)
#   --big-runs   rounds of part B, each running the three variants (default 3)
#   --only a|b   part A only, or parts B to D only
# Needs root (mounts) and nginx; installs eatmydata when it is missing. The tables go to the
# terminal and to WORK/results.txt; every run's figures to WORK/a-times and WORK/b-runs.json.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/work_dir.sh
. "$top/scripts/work_dir.sh"
# shellcheck source=scripts/demo_nginx.sh
. "$top/scripts/demo_nginx.sh"
helper="$top/bench/durability_bench.py"
update_bench="$top/bench/update_bench.sh"

usage() {
  sed -n '17,18p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}
die() {
  echo "durability_bench.sh: $*" >&2
  exit 1
}

base="" new="$top/build" work_arg="$top/build-bench/durability" runs=5 big_runs=3 only=""
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=${2:-}; shift 2 || usage ;;
    --new) new=${2:-}; shift 2 || usage ;;
    --work) work_arg=${2:-}; shift 2 || usage ;;
    --runs) runs=${2:-}; shift 2 || usage ;;
    --big-runs) big_runs=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
case $only in "" | a | b) ;; *) usage ;; esac
[ "$only" = a ] || [ -n "$base" ] || usage
[ "$(id -u)" -eq 0 ] || die "needs root (it mounts file systems)"
new=$(cd "$new" && pwd)
for program in update vlr-release velpatch; do
  [ -x "$new/bin/$program" ] || die "$new/bin/$program is missing: build update, vlr-release and velpatch_tool"
done
if [ -n "$base" ]; then
  base=$(cd "$base" && pwd)
  for program in update vlr-release; do
    [ -x "$base/bin/$program" ] || die "$base/bin/$program is missing"
  done
fi
command -v nginx >/dev/null || die "nginx is missing (scripts/deps.sh installs it)"
if ! command -v eatmydata >/dev/null; then
  echo "== installing eatmydata"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends eatmydata >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends eatmydata >/dev/null; } ||
    die "could not install eatmydata"
fi

# Mount points of an earlier run below the work directory go first: the directory is replaced.
unmount_below() {
  local dir=$1 point
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r | while read -r point; do
    umount "$point" || umount -l "$point"
  done
}
unmount_below "$work_arg"
make_work_dir "$work_arg" .durability-bench "durability_bench.sh: $work_arg exists and is not its work directory"
fstype=$(df --output=fstype "$work" | tail -n 1)
[ "$fstype" != tmpfs ] || die "$work is on tmpfs, where fsync costs nothing: give --work on a disk"

servers=()
cleanup() {
  local dir pid
  for dir in "${servers[@]}"; do
    "$update_bench" stop "$dir" 2>/dev/null || true
  done
  demo_nginx_stop
  for pid in $(find /proc/[0-9]*/exe -maxdepth 0 -lname "$work/*" 2>/dev/null | cut -d/ -f3); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  sleep 0.2
  unmount_below "$work"
}
trap cleanup EXIT

results="$work/results.txt"
say() { echo "$@" | tee -a "$results"; }

say "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), work directory on $(df --output=source "$work" | tail -n 1) ($fstype)"
say "   new build: $new; source tree $top at ($(git -C "$top" log -1 --format='%h %s' | cut -c1-90)$(git -C "$top" diff --quiet HEAD -- updater velpatch tools 2>/dev/null || echo ', with uncommitted changes'))"
[ -z "$base" ] || say "   baseline build: $base"

# ---------------------------------------------------------------------------------------------
# Part A: the demo's update with and without the syncs.
# sync_calls FILE: the sync calls counted by strace -c -w in FILE, and the seconds spent in them.
sync_calls() {
  awk '$NF ~ /^(fsync|fdatasync|sync|syncfs|sync_file_range|msync)$/ { n += $4; s += $2 }
       END { printf "%d, %.3f s in them\n", n, s }' "$1"
}

part_a() {
  local place dir i order variant t0 t1 prefix
  : >"$work/a-times"
  mkdir -p "$work/a-tmpfs"
  mount -t tmpfs -o size=1g,mode=0755 tmpfs "$work/a-tmpfs"
  for place in disk tmpfs; do
    dir="$work/a-$place/w"
    [ "$place" = tmpfs ] || dir="$work/a-disk"
    say "== A: the demo's update on $place ($(dirname "$dir"): $(df --output=fstype "$(dirname "$dir")" | tail -n 1)): setup"
    "$update_bench" setup "$dir" "$new" >"$work/a-$place-setup.log" 2>&1 ||
      { cat "$work/a-$place-setup.log" >&2; die "part A setup on $place failed"; }
    servers+=("$dir")
    if [ "$place" = disk ] && command -v strace >/dev/null; then
      for variant in durable eatmydata; do
        prefix=()
        [ "$variant" = durable ] || prefix=(eatmydata)
        strace -f -qq -c -w -o "$work/a-strace-$variant" -e trace=fsync,fdatasync,sync,syncfs,sync_file_range,msync \
          -- "${prefix[@]}" "$update_bench" update "$dir"
        say "   sync calls of one update ($variant, strace -f -c -w): $(sync_calls "$work/a-strace-$variant")"
      done
    fi
    say "   timing: 1 warm-up pair, then $runs pairs, the order alternating"
    for i in $(seq 0 "$runs"); do
      if [ $((i % 2)) -eq 0 ]; then order="durable eatmydata"; else order="eatmydata durable"; fi
      for variant in $order; do
        prefix=()
        [ "$variant" = durable ] || prefix=(eatmydata)
        t0=$EPOCHREALTIME
        "${prefix[@]}" "$update_bench" update "$dir"
        t1=$EPOCHREALTIME
        [ "$i" -eq 0 ] || echo "$place $variant $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $(tail -n 1 "$dir/worktimes")" >>"$work/a-times"
      done
    done
    "$update_bench" stop "$dir"
  done
  say "== A: the demo's update, durable writes against the same build under eatmydata"
  python3 -B "$helper" times "$work/a-times" | tee -a "$results"
}

# ---------------------------------------------------------------------------------------------
# Part B: the 100 MB installation.
key="$top/tests/keys/test_private.der"
public="$top/tests/keys/test_public.der"

# big_release NAME BUILD: the demo's versions made with BUILD's updater, the large files added
# to the client, and release 2 with patches from version 1, built by BUILD's vlr-release.
big_release() {
  local name=$1 build=$2 out version
  out="$work/b/$name"
  "$top/scripts/demo_release.sh" --update "$build/bin/update" --vlr-release "$build/bin/vlr-release" \
    --out "$out/demo" >"$out.demo.log" 2>&1 || { cat "$out.demo.log" >&2; die "demo versions ($name) failed"; }
  for version in 1 2; do
    mkdir -p "$out/client/$version" "$out/install/$version"
    # Hard links: nothing writes to these trees, and they are read only to be copied or packed.
    cp -a "$out/demo/tree/$version/client/." "$out/client/$version/"
    cp -al "$work/b/data/$version/." "$out/client/$version/"
    cp -al "$out/client/$version/." "$out/demo/tree/$version/updater/." "$out/install/$version/"
  done
  mkdir -p "$work/b/www/$name"
  "$build/bin/vlr-release" build --version 2 --client "$out/client/2" --updater "$out/demo/tree/2/updater" \
    --key "$key" --commands "$top/demo/commands" --old 1="$out/install/1" "$work/b/www/$name/2" \
    >"$out.release.log" 2>&1 || { cat "$out.release.log" >&2; die "release 2 ($name) failed"; }
  "$new/bin/vlr-release" verify "$work/b/www/$name/2" "$public" --old "$out/install/1" >>"$out.release.log" 2>&1 ||
    { cat "$out.release.log" >&2; die "release 2 ($name) does not verify"; }
  "$build/bin/vlr-release" versions --stable 2:2.0 "$work/b/www/$name/vlr-client-2"
  # What the update will read comes from the page cache in every run.
  find "$work/b/www/$name" "$out/install/1" -type f -exec cat {} + >/dev/null
  say "   $name: release 2 $(du -sb "$work/b/www/$name/2" | cut -f1) bytes ($(grep -i 'patch' "$out.release.log" | tail -n 1 | sed 's/^ *//'))"
}

# image NAME SIZE: an ext4 file system in an image file on the work directory's disk, mounted
# at $work/b/mnt/NAME.
image() {
  local name=$1 size=$2
  truncate -s "$size" "$work/b/fs/$name.img"
  mkfs.ext4 -q -F -m 0 "$work/b/fs/$name.img"
  mkdir -p "$work/b/mnt/$name"
  mount -o loop "$work/b/fs/$name.img" "$work/b/mnt/$name"
}

# big_run LABEL NAME TMPDIR [--eatmydata]
big_run() {
  local label=$1 name=$2 tmp=$3
  shift 3
  python3 -B "$helper" run --label "$label" --source "$work/b/$name/install/1" \
    --expect "$work/b/$name/install/2" --tmp "$tmp" \
    --state "$work/b/state" --base "http://127.0.0.1:$nginx_port/$name/" \
    --access-log "$work/b/nginx/access.log" --out "$work/b-runs.json" \
    --install "$work/b/mnt/inst/installation" "$@" | tee -a "$results"
}

part_b() {
  local round variant order tmp_peak_new tmp_peak_base inst_peak_new inst_peak_base size used
  mkdir -p "$work/b/data" "$work/b/www" "$work/b/fs" "$work/b/nginx"
  say "== B: a 100 MB installation of which 20 files change"
  python3 -B "$helper" make-data "$work/b/data" | tee -a "$results"
  big_release baseline "$base"
  big_release new "$new"
  demo_nginx_start "$work/b/www" "$work/b/nginx" new/vlr-client-2 || die "nginx: $(tail -n 3 "$work/b/nginx/error.log")"
  image inst 1G
  image tmp 1G
  say "   installation on $(df --output=source,fstype "$work/b/mnt/inst" | tail -n 1 | tr -s ' '), TMPDIR on $(df --output=source,fstype "$work/b/mnt/tmp" | tail -n 1 | tr -s ' '): ext4 images in $work/b/fs ($fstype)"
  say "   the price of a sync: a 1 MiB file written and renamed, with and without syncing it and its directory"
  python3 -B "$helper" probe "$work/b/mnt/inst/probe" "$work/b/mnt/tmp/probe" "$work/b/probe" | tee -a "$results"
  : >"$work/b-runs.json"
  say "   $big_runs rounds of the three variants, the order rotating"
  for round in $(seq 1 "$big_runs"); do
    case $((round % 3)) in
      1) order="baseline new new-eatmydata" ;;
      2) order="new new-eatmydata baseline" ;;
      0) order="new-eatmydata baseline new" ;;
    esac
    for variant in $order; do
      case $variant in
        baseline) big_run baseline baseline "$work/b/mnt/tmp/t" ;;
        new) big_run new new "$work/b/mnt/tmp/t" ;;
        new-eatmydata) big_run "new, eatmydata" new "$work/b/mnt/tmp/t" --eatmydata ;;
      esac
    done
  done

  if command -v strace >/dev/null; then
    say "   one more update with each build under strace, for the sync calls"
    big_run "strace, baseline" baseline "$work/b/mnt/tmp/t" --strace "$work/b/strace-baseline"
    big_run "strace, new" new "$work/b/mnt/tmp/t" --strace "$work/b/strace-new"
  fi

  # C: a temporary directory with room for the downloads, not for the copies as well: halfway
  # between the two builds' peaks.
  read -r tmp_peak_new tmp_peak_base inst_peak_new inst_peak_base < <(python3 - "$work/b-runs.json" <<'PY'
import json, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
peak = lambda label, where: max(r["fs_peak"][where] - r["fs_start"][where] for r in runs if r["label"] == label)
print(peak("new", "tmp"), peak("baseline", "tmp"), peak("new", "install"), peak("baseline", "install"))
PY
  )
  size=$(( (tmp_peak_new + tmp_peak_base) / 2 / 1048576 ))
  say "== C: TMPDIR on a tmpfs of $size MiB (peaks in B: new $((tmp_peak_new / 1048576)) MiB, baseline $((tmp_peak_base / 1048576)) MiB)"
  mkdir -p "$work/b/mnt/small"
  mount -t tmpfs -o "size=${size}m,mode=0755" tmpfs "$work/b/mnt/small"
  for variant in baseline new; do
    big_run "small TMPDIR, $variant" "$variant" "$work/b/mnt/small/t"
  done

  # D, the other way round: the installation on a tmpfs with room for version 1 and the
  # baseline's peak extra space there, not for the new build's (halfway between the two).
  mkdir -p "$work/b/mnt/smallinst"
  mount -t tmpfs -o size=1g,mode=0755 tmpfs "$work/b/mnt/smallinst"
  cp -a "$work/b/new/install/1" "$work/b/mnt/smallinst/installation"
  used=$(df --output=used -B1 "$work/b/mnt/smallinst" | tail -n 1)
  rm -rf "$work/b/mnt/smallinst/installation"
  size=$(( (used + (inst_peak_new + inst_peak_base) / 2) / 1024 ))
  mount -o "remount,size=${size}k" "$work/b/mnt/smallinst"
  say "== D: the installation on a tmpfs of $((size / 1024)) MiB: version 1 takes $((used / 1048576)) MiB (peak extra in B: new $((inst_peak_new / 1048576)) MiB, baseline $((inst_peak_base / 1048576)) MiB)"
  for variant in baseline new; do
    big_run "small installation, $variant" "$variant" "$work/b/mnt/tmp/t" --install "$work/b/mnt/smallinst/installation"
  done
  demo_nginx_stop
  say "== B: the 100 MB installation (update time: median; space: largest of the runs)"
  python3 -B "$helper" report "$work/b-runs.json" | tee -a "$results"
}

[ "$only" = b ] || part_a
[ "$only" = a ] || part_b
say "== load at the end: $(cut -d' ' -f1-3 /proc/loadavg); results in $results"
