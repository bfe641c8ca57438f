#!/usr/bin/env bash
# The demo's two-step update, end to end. Makes the demo releases (scripts/demo_release.sh),
# serves them with nginx on a free loopback port, installs version 1 into a scratch installation
# and starts its updater without a version argument: it asks the version service, fetches and
# assembles the new updater (step one), restarts itself from its session directory and updates
# the client (step two), which it then starts. Checks that the installation is byte-identical to
# version 2 and that the new client ran, and reports what was downloaded and how long each step
# took. Stops everything it started.
#
# Usage: scripts/demo_run.sh --update PROGRAM --vlr-release PROGRAM --work DIR
#                            [--screen offscreen|xvfb] [--screenshots DIR]
#   --work DIR         scratch directory, made afresh (a directory left by an earlier run is
#                      replaced) and kept afterwards for inspection
#   --screen xvfb      a real X window on a private Xvfb display; offscreen (the default) uses
#                      Qt's offscreen platform
#   --screenshots DIR  with xvfb: the screen while each step runs, as DIR/step1.png and step2.png
# VLR_DEMO_TIMEOUT bounds each wait in seconds (default 600); it only stops a hung run.
# Exit 0 when the update succeeded and checked out; 1 with the reason and the updater's log tails.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/work_dir.sh
. "$top/scripts/work_dir.sh"
# shellcheck source=scripts/demo_nginx.sh
. "$top/scripts/demo_nginx.sh"

usage() {
  sed -n '10,11p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}

update="" release_tool="" work="" screen=offscreen shots=""
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=${2:-}; shift 2 || usage ;;
    --vlr-release) release_tool=${2:-}; shift 2 || usage ;;
    --work) work=${2:-}; shift 2 || usage ;;
    --screen) screen=${2:-}; shift 2 || usage ;;
    --screenshots) shots=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[ -n "$update" ] && [ -n "$release_tool" ] && [ -n "$work" ] || usage
case $screen in offscreen | xvfb) ;; *) usage ;; esac
[ -z "$shots" ] || [ "$screen" = xvfb ] || { echo "demo_run.sh: --screenshots needs --screen xvfb" >&2; exit 2; }
timeout=${VLR_DEMO_TIMEOUT:-600}
make_work_dir "$work" .vlr-demo-work "demo_run.sh: $work exists and is not a demo work directory"

install="$work/installation"
config="$work/config"
logs="$work/tmp/velloran_update_log"
marker="$config/client_started"
out="$work/update.out"
xvfb_pid="" step_one_pid=""

# Processes whose program lies below the work directory: the updater of each step and the
# client it starts.
own_processes() {
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$work/*" 2>/dev/null | cut -d/ -f3
}

stop_all() {
  local pid
  for pid in $(own_processes); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
  demo_nginx_stop
}
trap stop_all EXIT

log_tails() {
  local file
  for file in "$logs"/*.log; do
    [ -f "$file" ] || continue
    echo "==== $file (last 40 lines)"
    tail -n 40 "$file"
  done
  if [ -s "$out" ]; then
    # A sanitizer report says the most in its first lines.
    echo "==== output of the updater processes (first 60 lines)"
    head -n 60 "$out"
  fi
  if [ -s "$work/nginx/error.log" ]; then
    echo "==== nginx error log (last 10 lines)"
    tail -n 10 "$work/nginx/error.log"
  fi
}

fail() {
  {
    echo "demo_run.sh: FAILED: $*"
    log_tails
    echo "demo_run.sh: FAILED: $* (work directory $work)"
  } >&2
  exit 1
}

# wait_for <what> <command...>: polls the command until it succeeds, at most $timeout seconds.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "gave up after ${timeout}s waiting for $what"
    sleep 0.2
  done
}

# The log of a step: step two's says "CLIENTUPDATE true", step one's is the other one.
step_log() {
  local file
  for file in "$logs"/update__*.log; do
    [ -f "$file" ] || continue
    if grep -q "CLIENTUPDATE true" "$file"; then
      [ "$1" = 2 ] && { echo "$file"; return 0; }
    else
      [ "$1" = 1 ] && { echo "$file"; return 0; }
    fi
  done
  return 1
}
step_running() {
  local file
  file=$(step_log "$1") && grep -q "Starting update" "$file"
}
no_own_processes() { [ -z "$(own_processes)" ]; }
step_one_ended() { ! kill -0 "$step_one_pid" 2>/dev/null; }
# Step one's process ends before step two's log can name it, and step two runs detached: a step
# is over when none of the work directory's programs runs any more.
step_started_or_ended() {
  step_running "$1" && return 0
  if [ "$1" = 1 ]; then step_one_ended; else step_one_ended && no_own_processes; fi
}
marker_or_ended() { [ -f "$marker" ] || no_own_processes; }

step_finished() {
  local file
  file=$(step_log "$1") && grep -q "onUpdateFinished" "$file"
}

# With screenshots: opens the window's log view ("Details") while the step runs, waits until the
# step has finished (the window stays up a second longer before it hands over) and photographs
# the screen, so that each picture shows the step, its progress and its log lines.
shot() {
  [ -n "$shots" ] || return 0
  local step=$1 window="" X="" Y="" WIDTH="" HEIGHT=""
  if command -v xdotool >/dev/null; then
    window=$(timeout 10 xdotool search --sync --onlyvisible --class update getwindowgeometry --shell 2>/dev/null || true)
    eval "$(echo "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' || true)"
  fi
  if [ -n "$X" ] && [ -n "$Y" ] && [ -n "$WIDTH" ] && [ -n "$HEIGHT" ]; then
    # The button sits in the window's bottom right corner.
    xdotool mousemove $((X + WIDTH - 40)) $((Y + HEIGHT - 20)) click 1 >/dev/null 2>&1 || true
  fi
  finished_or_ended() { step_finished "$step" || no_own_processes || { [ "$step" = 1 ] && step_one_ended; }; }
  wait_for "step $step to finish" finished_or_ended
  if import -display "$DISPLAY" -window root "$shots/step$step.png" 2>"$work/import.err"; then
    echo "   screenshot $shots/step$step.png"
  else
    echo "   screenshot of step $step failed: $(head -n 1 "$work/import.err")"
  fi
}

echo "== making the demo releases"
"$top/scripts/demo_release.sh" --update "$update" --vlr-release "$release_tool" --out "$work/release" \
  >"$work/release.out" 2>&1 || { cat "$work/release.out" >&2; fail "the demo releases could not be made"; }
grep -v '^== ' "$work/release.out" | sed 's/^/   /'

echo "== starting nginx"
mkdir -p "$work/nginx"
demo_nginx_start "$work/release/www" "$work/nginx" vlr-client-2 || fail "nginx did not start"
base="http://127.0.0.1:$nginx_port"
echo "   serving $work/release/www at $base/ (nginx pid $nginx_pid)"

if [ "$screen" = xvfb ]; then
  echo "== starting Xvfb"
  command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/deps.sh installs it)"
  [ -z "$shots" ] || { command -v import >/dev/null || fail "ImageMagick's import is missing"; mkdir -p "$shots"; }
  # Xvfb picks a free display number itself and writes it to the descriptor.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/xvfb.display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  xvfb_up() { [ -s "$work/xvfb.display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; }
  wait_for "Xvfb" xvfb_up
  [ -s "$work/xvfb.display" ] || fail "Xvfb did not start: $(tail -n 3 "$work/xvfb.log")"
  export DISPLAY=":$(head -n 1 "$work/xvfb.display")"
  unset QT_QPA_PLATFORM
  echo "   display $DISPLAY (Xvfb pid $xvfb_pid)"
else
  export QT_QPA_PLATFORM=offscreen
  unset DISPLAY
fi

echo "== installing version 1 into $install"
cp -a "$work/release/install/1" "$install"
mkdir -p "$config" "$work/tmp" "$work/home" "$work/xdg"
chmod 700 "$work/xdg"

echo "== running the installed updater (no version given: it asks the version service)"
export TMPDIR="$work/tmp" HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" VLR_CONFIG_DIR="$config/"
export VLR_VERSION_URL="$base/vlr-client-2" VLR_DOWNLOAD_BASE="$base/"
started=$SECONDS
(cd "$install" && exec ./update) >"$out" 2>&1 &
step_one_pid=$!

# Each wait also ends when what it waits for can no longer come: a step that ended early.
wait_for "step one to start" step_started_or_ended 1
step_running 1 || fail "step one ended before its update started"
echo "   step one: updating the updater ($(basename "$(step_log 1)"))"
shot 1
wait_for "step one to end" step_one_ended
step_one_status=0
wait "$step_one_pid" || step_one_status=$?
[ "$step_one_status" -eq 0 ] || fail "step one ended with exit code $step_one_status"

wait_for "step two to start" step_started_or_ended 2
step_running 2 || fail "step two did not start"
echo "   step two: updating the client ($(basename "$(step_log 2)"))"
shot 2
wait_for "the new client to start" marker_or_ended
wait_for "the updater and the client to end" no_own_processes
[ -f "$marker" ] || fail "the updater ended without starting the client"
echo "   done after $((SECONDS - started)) s"

echo "== checking the installation"
if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$out"; then
  fail "a sanitizer reported an error in an updater process"
fi
problems=$(cd "$work/release/install/2" && find . -type f -printf '%P\n' | sort | while read -r file; do
  if [ ! -f "$install/$file" ]; then
    echo "missing: $file"
  elif ! cmp -s "$file" "$install/$file"; then
    echo "differs: $file"
  elif [ -x "$file" ] && [ ! -x "$install/$file" ]; then
    echo "not executable: $file"
  fi
done)
# A completed update records the installed version in update.ini, and nothing else is left there.
record=$(printf '[installed]\nversion=2\n')
if [ "$(cat "$install/update.ini" 2>/dev/null)" != "$record" ]; then
  echo "the installation's update.ini is not the record of version 2:" >&2
  sed 's/^/     | /' "$install/update.ini" >&2 2>/dev/null || echo "     (none)" >&2
  fail "the installation does not record version 2"
fi
extra=$(cd "$install" && find . -mindepth 1 -printf '%P\n' | sort | while read -r path; do
  [ -e "$work/release/install/2/$path" ] || [ "$path" = update.ini ] || echo "left over: $path"
done)
# Programs the updater writes must not become writable by others (all scratch files here are
# made with umask 022).
writable=$(cd "$install" && find . -mindepth 1 -perm /022 -printf 'writable by group or others: %P\n')
problems=$(printf '%s\n%s\n%s\n' "$problems" "$extra" "$writable" | sed '/^$/d')
[ -z "$problems" ] || fail "the installation is not version 2:
$problems"
echo "   every file of version 2 is installed byte for byte ($(cd "$install" && find . -type f ! -name update.ini | wc -l) files, and update.ini records version 2)"
grep -q "^Velloran demo client 2.0, voice library 2.0$" "$marker" && grep -q "^exit 0$" "$marker" ||
  fail "the client did not run as version 2: $(cat "$marker")"
grep -qx "post-install ran for $install" "$config/postinstall_ran" 2>/dev/null ||
  fail "the release's post-install command did not run"
echo "   the release's post-install command ran: $(cat "$config/postinstall_ran")"
echo "   the start script ran the new client:"
sed 's/^/     | /' "$marker"

echo "== what happened"
python3 - "$work" "$(step_log 1)" "$(step_log 2)" <<'PY'
import os, sys
from datetime import datetime

work, log1, log2 = sys.argv[1:4]
www = os.path.join(work, "release", "www")

def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)

def times(log):
    # Every message line starts with "2026-12-09 13:09:43:027\t|\t".
    stamps = {}
    for line in open(log, encoding="utf-8", errors="replace"):
        try:
            when = datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S:%f")
        except ValueError:
            continue
        stamps.setdefault("first", when)
        stamps["last"] = when
        for mark in ("Starting update", "onUpdateFinished"):
            if line.rstrip().endswith("|\t" + mark):
                stamps.setdefault(mark, when)
    return stamps

requests = []
for line in open(os.path.join(work, "nginx", "access.log")):
    msec, status, size, uri = line.split(" ", 3)
    requests.append((float(msec), int(status), int(size), uri.strip()))
bad = [r for r in requests if r[1] != 200]
# Step two begins with the client's product ini; everything before it is step one's.
split = next((i for i, r in enumerate(requests) if "vlr_client_linux_amd64.ini" in r[3]), len(requests))
steps = [requests[:split], requests[split:]]

def full_containers(release):
    total = 0
    for d, _, files in os.walk(release):
        for f in files:
            if f.endswith("._lzma2_") and not f.endswith(".ini._lzma2_"):
                total += os.path.getsize(os.path.join(d, f))
    return total

installed2 = tree_bytes(os.path.join(work, "release", "install", "2"))
containers2 = full_containers(os.path.join(www, "2"))
total = sum(r[2] for r in requests)
logs = [times(log1), times(log2)]
for number, (step, t) in enumerate(zip(steps, logs), 1):
    work = (t["onUpdateFinished"] - t["Starting update"]).total_seconds() if "onUpdateFinished" in t else float("nan")
    print(f"   step {number}: {(t['last'] - t['first']).total_seconds():5.2f} s from start to end, "
          f"{work:5.2f} s of it updating; {len(step)} requests, {sum(r[2] for r in step):,} bytes")
    for r in step:
        print(f"      {r[2]:>10,}  {r[3]}")
print("   (the rest is the program's own pacing: the version answer or a 2 s start timer, and 1 s")
print("   between the end of a step and the hand-over)")
if bad:
    print("   requests that failed: " + ", ".join(f"{r[3]} ({r[1]})" for r in bad))
PY
[ -z "$shots" ] || echo "   screenshots: $shots/step1.png, $shots/step2.png"
echo "== the two-step update from version 1 to version 2 succeeded"
