#!/usr/bin/env bash
# The demo's two-step update over loopback against the work that no update of the same release
# can avoid, and the release's size against shipping every file as `xz -9`.
#
# Usage: bench/update_bench.sh [BUILD_DIR [RUNS]]     (defaults: build, 5)
#   Makes the demo releases (scripts/demo_release.sh) with BUILD_DIR's update and vlr-release,
#   serves them with nginx, runs one probe update to learn what the updater fetches, then times
#   the update and the baseline in turn (one warm-up pair, then RUNS pairs) and prints wall
#   seconds (min / median / max), the ratio update/baseline pair by pair, and the sizes.
#
# The parts, for timing with another tool (WORK is a directory that `setup` makes):
#   bench/update_bench.sh setup WORK [BUILD_DIR [ARG...]]
#                                                  releases (ARGs go to demo_release.sh), nginx
#                                                  (left running), probe update
#   bench/update_bench.sh update WORK              one update of a fresh installation of version 1
#   bench/update_bench.sh baseline WORK            the same downloads with one curl, sha512sum of
#                                                  them, velpatch decompress / apply of them
#   bench/update_bench.sh sizes WORK               the size comparison
#   bench/update_bench.sh stop WORK                stops nginx
#
# The update is the real program, offscreen, started without a version: it asks the version
# service, updates itself, restarts and updates the client, which it then starts; a run ends when
# the client has run and no program of the run is left. Its wall time includes the program's
# own pacing: 1 s between each step's end and its hand-over, and step two's 2 s start timer.
# The update's share spent between "Starting update" and "onUpdateFinished" in its logs is
# printed as well.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/demo_nginx.sh
. "$top/scripts/demo_nginx.sh"

die() {
  echo "update_bench.sh: $*" >&2
  exit 1
}

# Programs whose executable lies below $1.
programs_below() {
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$1/*" 2>/dev/null | cut -d/ -f3
}

cmd_setup() {
  local work=$1 build=${2:-$top/build}
  shift 2
  [ ! -e "$work" ] || die "$work exists"
  build=$(cd "$build" && pwd)
  for program in update vlr-release velpatch; do
    [ -x "$build/bin/$program" ] || die "$build/bin/$program is missing: build update, vlr-release and velpatch_tool"
  done
  mkdir -p "$work/runs" "$work/nginx"
  work=$(cd "$work" && pwd)
  chmod 755 "$work"
  echo "$build" >"$work/build"
  "$top/scripts/demo_release.sh" --update "$build/bin/update" --vlr-release "$build/bin/vlr-release" \
    --out "$work/release" "$@" >"$work/release.out" 2>&1 || { cat "$work/release.out" >&2; die "no releases"; }
  demo_nginx_start "$work/release/www" "$work/nginx" vlr-client-2 || die "nginx: $(tail -n 3 "$work/nginx/error.log")"
  echo "http://127.0.0.1:$nginx_port" >"$work/base"
  echo "   nginx serves $work/release/www at $(cat "$work/base")/ (pid $nginx_pid)"

  # The probe: what the updater fetches is what the baseline fetches.
  cmd_update "$work"
  python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
base = open(os.path.join(work, "base")).read().strip()
install1 = os.path.join(work, "release", "install", "1")
curl, unpack, files = [], [], []
for line in open(os.path.join(work, "nginx", "access.log")):
    _, status, _, uri = line.split(" ", 3)
    uri = uri.strip()
    if status != "200":
        sys.exit(f"the probe update got {status} for {uri}")
    local = "dl/" + uri.lstrip("/")
    curl.append(f'url = "{base}{uri}"\noutput = "{local}"\n')
    files.append(local)
    relative = uri.split("/", 3)[3] if uri.count("/") >= 3 else ""  # below /VERSION/SECTION/
    if uri.endswith("._lzma2_"):
        unpack.append(f"decompress\t{local}\tout/{uri.lstrip('/')[:-len('._lzma2_')]}")
    elif uri.endswith("_patch_"):
        target = relative.rsplit(".", 1)[0]  # PATH.M_patch_ -> PATH
        unpack.append(f"apply\t{os.path.join(install1, target)}\t{local}\tout/{target}")
    elif uri.endswith(".gz"):
        unpack.append(f"gunzip\t{local}\tout/{uri.lstrip('/')[:-3]}")
with open(os.path.join(work, "curl.conf"), "w") as f:
    f.write("create-dirs\nfail\nsilent\nshow-error\n" + "".join(curl))
open(os.path.join(work, "downloads"), "w").write("\n".join(files) + "\n")
open(os.path.join(work, "unpack"), "w").write("\n".join(unpack) + "\n")
PY
  cp "$work/nginx/access.log" "$work/probe.log"
  : >"$work/worktimes"
  echo "   the probe update fetched $(wc -l <"$work/downloads") files; baseline plan in $work"
}

# One update of a fresh installation of version 1, offscreen.
cmd_update() {
  local work=$1 run status
  run=$(mktemp -d "$work/runs/update.XXXXXX")
  cp -a "$work/release/install/1" "$run/installation"
  mkdir -p "$run/tmp" "$run/config" "$run/home" "$run/xdg"
  chmod 700 "$run/xdg"
  (
    cd "$run/installation"
    export QT_QPA_PLATFORM=offscreen TMPDIR="$run/tmp" HOME="$run/home" XDG_RUNTIME_DIR="$run/xdg"
    export VLR_CONFIG_DIR="$run/config/" VLR_VERSION_URL="$(cat "$work/base")/vlr-client-2"
    export VLR_DOWNLOAD_BASE="$(cat "$work/base")/"
    exec ./update
  ) >"$run/update.out" 2>&1 || die "step one failed (see $run)"
  local deadline=$((SECONDS + 300))
  until [ -f "$run/config/client_started" ] && [ -z "$(programs_below "$run")" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      for pid in $(programs_below "$run"); do kill -KILL "$pid" 2>/dev/null || true; done
      die "the update did not end within 300 s (see $run)"
    fi
    sleep 0.02
  done
  grep -q "^Velloran demo client 2.0" "$run/config/client_started" || die "the update did not reach version 2 (see $run)"
  # Seconds between "Starting update" and "onUpdateFinished" in the two steps' logs.
  awk -F'\t' '
    function seconds(stamp) { split(substr(stamp, 12), t, /[:]/); return t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000 }
    $NF == "Starting update" && !(FILENAME in start) { start[FILENAME] = seconds($1) }
    $NF == "onUpdateFinished" && !(FILENAME in end) { end[FILENAME] = seconds($1) }
    END { for (f in start) { d = end[f] - start[f]; total += d < 0 ? d + 86400 : d } printf "%.3f\n", total }
  ' "$run"/tmp/velloran_update_log/*.log >>"$work/worktimes"
  rm -rf "$run"
}

# The unavoidable work for the same release: the same downloads, their digests, their unpacking.
cmd_baseline() {
  local work=$1 run build
  build=$(cat "$work/build")
  run=$(mktemp -d "$work/runs/baseline.XXXXXX")
  cd "$run"
  curl --config "$work/curl.conf"
  xargs -a "$work/downloads" sha512sum >/dev/null
  local kind a b c
  while IFS=$'\t' read -r kind a b c; do
    case $kind in
      decompress) mkdir -p "$(dirname "$b")"; "$build/bin/velpatch" decompress "$a" "$b" >/dev/null ;;
      apply) mkdir -p "$(dirname "$c")"; "$build/bin/velpatch" apply "$a" "$b" "$c" >/dev/null ;;
      gunzip) mkdir -p "$(dirname "$b")"; gzip -dc "$a" >"$b" ;;
      "") ;;
    esac
  done <"$work/unpack"
  cd "$work"
  rm -rf "$run"
}

cmd_sizes() {
  local work=$1
  python3 - "$work" <<'PY'
import hashlib, os, subprocess, sys
work = sys.argv[1]
rel = os.path.join(work, "release")
def tree(root):
    return {os.path.relpath(os.path.join(d, f), root): os.path.join(d, f)
            for d, _, files in os.walk(root) for f in files}
def xz9(path):
    return len(subprocess.run(["xz", "-9", "-c", path], check=True, capture_output=True).stdout)
def digest(path):
    return hashlib.sha512(open(path, "rb").read()).hexdigest()
v1, v2 = tree(os.path.join(rel, "install", "1")), tree(os.path.join(rel, "install", "2"))
www2 = os.path.join(rel, "www", "2")
installed = sum(os.path.getsize(p) for p in v2.values())
def download(section, path):
    # Every file comes as a container, except a command's program, which comes as itself.
    packed = os.path.join(www2, section, path + "._lzma2_")
    return os.path.getsize(packed if os.path.exists(packed) else os.path.join(www2, section, path))
containers = sum(download(s, f) for s, t in (("client", "client"), ("update", "updater"))
                 for f in tree(os.path.join(rel, "tree", "2", t)))
xz_all = sum(xz9(p) for p in v2.values())
changed = [f for f in v2 if f not in v1 or digest(v1[f]) != digest(v2[f])]
xz_changed = sum(xz9(v2[f]) for f in changed)
fetched = meta = 0
for line in open(os.path.join(work, "probe.log")):
    _, status, size, uri = line.split(" ", 3)
    uri = uri.strip()
    if ".ini." in uri or uri.endswith("/vlr-client-2"):
        meta += int(size)
    else:
        fetched += int(size)
print(f"   version 2 installed:                  {installed:>12,} bytes in {len(v2)} files")
print(f"   version 2 as release containers:      {containers:>12,} bytes  ({100.0 * containers / xz_all:.1f} % of xz -9 per file)")
print(f"   version 2 as xz -9 of every file:     {xz_all:>12,} bytes")
print(f"   update 1 -> 2, files and patches:     {fetched:>12,} bytes  ({100.0 * fetched / xz_changed:.1f} % of xz -9 of the changed files)")
print(f"   update 1 -> 2, product inis, answer:  {meta:>12,} bytes")
print(f"   xz -9 of the {len(changed)} changed or new files: {xz_changed:>12,} bytes")
PY
}

cmd_stop() {
  local work=$1 pid
  pid=$(cat "$work/nginx/nginx.pid" 2>/dev/null || true)
  [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
}

# The whole benchmark: setup, pairs timed with the shell's clock, sizes, stop.
cmd_all() {
  local build=${1:-$top/build} runs=${2:-5} work
  work=$(mktemp -d "${TMPDIR:-/tmp}/vlr-update-bench.XXXXXX")
  rmdir "$work"
  bench_work=$work
  trap 'cmd_stop "$bench_work"; rm -rf "$bench_work"' EXIT
  echo "== setting up in $work"
  cmd_setup "$work" "$build"
  echo "== timing: 1 warm-up pair, then $runs pairs of update and baseline"
  local i t0 t1 t2
  : >"$work/times"
  for i in $(seq 0 "$runs"); do
    t0=$EPOCHREALTIME
    cmd_update "$work"
    t1=$EPOCHREALTIME
    (cmd_baseline "$work")
    t2=$EPOCHREALTIME
    [ "$i" -eq 0 ] || echo "$t0 $t1 $t2" >>"$work/times"
  done
  python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
rows = [tuple(map(float, l.split())) for l in open(f"{work}/times")]
update = [b - a for a, b, _ in rows]
base = [c - b for _, b, c in rows]
ratio = [u / b for u, b in zip(update, base)]
inner = [float(l) for l in open(f"{work}/worktimes")][1:]  # without the warm-up
inner_ratio = [i / b for i, b in zip(inner, base)]
def row(name, values, unit):
    print(f"   {name:<44} {min(values):8.3f} {statistics.median(values):8.3f} {max(values):8.3f} {unit}")
print(f"   {'':<44} {'min':>8} {'median':>8} {'max':>8}")
row("update, whole (both steps, client started)", update, "s")
row("update, between start and finish of steps", inner, "s")
row("baseline (curl, sha512sum, unpack/apply)", base, "s")
row("ratio update/baseline, whole", ratio, "")
row("ratio update/baseline, steps' own work", inner_ratio, "")
PY
  echo "== sizes"
  cmd_sizes "$work"
}

case ${1:-} in
  setup)
    [ $# -ge 2 ] || die "setup WORK [BUILD_DIR]"
    # A setup that fails leaves no server behind.
    trap 'status=$?; [ "$status" -eq 0 ] || demo_nginx_stop' EXIT
    cmd_setup "$2" "${3:-}" "${@:4}" ;;
  update | baseline | sizes | stop)
    [ $# -eq 2 ] && [ -f "$2/downloads" ] || die "$1 WORK, with WORK made by setup"
    work=$(cd "$2" && pwd)
    "cmd_$1" "$work" ;;
  -h | --help) sed -n '2,26p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' ;;
  *) cmd_all "$@" ;;
esac
