#!/usr/bin/env bash
# Crash injection over the demo's two-step update: kills `update` with SIGKILL at points picked
# from its log (scripts/crash_sweep.py has the table), restarts the installed `update` as a user
# would, at most twice more, and checks that the installation ends as version 2 and that no
# session directory is left in the temporary directory. Prints a table; exit 1 if a point fails.
#
# Usage: scripts/crash_sweep.sh --update PROGRAM --vlr-release PROGRAM --work DIR
#                               [--velpatch PROGRAM] [--only N,N,...] [--keep DIR]
#   --work DIR      scratch directory, made afresh (one left by an earlier sweep is replaced)
#   --velpatch      the engine's command-line tool (default: velpatch beside vlr-release), which
#                   packs the broken product ini of a release variant
#   --only          run only these points (numbers from the table)
#   --keep DIR      copy the work tree of each failed point to DIR/pointN
# Runs are sequential. The points that kill a download use a second server that drips patches,
# product inis and signatures, so that the download can be caught half-way. Some points use
# release variants (scripts/crash_sweep_variants.sh). With a sanitizer build, set ASAN_OPTIONS
# and UBSAN_OPTIONS as for its tests: a report of any updater process, the detached step two
# included, fails the point (leak checks use tests/lsan.supp unless LSAN_OPTIONS names another).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/work_dir.sh
. "$top/scripts/work_dir.sh"

usage() {
  sed -n '7,8p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}

update="" release_tool="" velpatch="" work="" only="" keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=${2:-}; shift 2 || usage ;;
    --vlr-release) release_tool=${2:-}; shift 2 || usage ;;
    --velpatch) velpatch=${2:-}; shift 2 || usage ;;
    --work) work=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    --keep) keep=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[ -n "$update" ] && [ -n "$release_tool" ] && [ -n "$work" ] || usage
[ -n "$velpatch" ] || velpatch="$(dirname "$release_tool")/velpatch"
[ -x "$velpatch" ] || { echo "crash_sweep.sh: $velpatch is not an executable (see --velpatch)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "crash_sweep.sh: nginx is missing" >&2; exit 2; }
make_work_dir "$work" .vlr-crash-work "crash_sweep.sh: $work exists and is not a sweep work directory"

nginx_pid=""
stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
}
trap stop_nginx EXIT

echo "== making the demo releases"
"$top/scripts/demo_release.sh" --update "$update" --vlr-release "$release_tool" --out "$work/release" \
  >"$work/release.out" 2>&1 || { cat "$work/release.out" >&2; exit 1; }
variants=$(python3 "$top/scripts/crash_sweep.py" --releases-needed --only "$only")
if [ -n "$variants" ]; then
  echo "== making the release variants ($variants)"
  "$top/scripts/crash_sweep_variants.sh" --release "$work/release" --vlr-release "$release_tool" \
    --velpatch "$velpatch" --variants "$variants" >"$work/variants.out" 2>&1 ||
    { cat "$work/variants.out" >&2; exit 1; }
fi

echo "== starting nginx (slow for patches, product inis and signatures)"
dir="$work/nginx"
mkdir -p "$dir/tmp"
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user root root;"
started=""
for attempt in 1 2 3 4 5; do
  read -r port slow_port < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/release/www;
  }
  # The same release, dripped: nginx sends the first second's worth at once, so the small files
  # of step one get a very low rate.
  server {
    listen 127.0.0.1:$slow_port;
    root $work/release/www;
    location ~ \.sig\$ { limit_rate 100; }
    location ~ update_linux_amd64\.ini\._lzma2_\$ { limit_rate 150; }
    location ~ /update\.1_patch_\$ { limit_rate 100; }
    location ~ (_patch_|\.ini\._lzma2_)\$ { limit_rate 1k; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if curl -sf -o /dev/null "http://127.0.0.1:$port/vlr-client-2" &&
      curl -sf -o /dev/null "http://127.0.0.1:$slow_port/vlr-client-2"; then started=yes; break; fi
    sleep 0.1
  done
  [ -z "$started" ] || break
  stop_nginx
  nginx_pid=""
done
[ -n "$started" ] || { echo "crash_sweep.sh: nginx did not start: $(tail -n 3 "$dir/error.log")" >&2; exit 1; }

echo "== sweeping"
args=(--release "$work/release" --work "$work/run" --base "http://127.0.0.1:$port/" --slow-base "http://127.0.0.1:$slow_port/")
[ -z "$only" ] || args+=(--only "$only")
[ -z "$keep" ] || args+=(--keep "$keep")
python3 "$top/scripts/crash_sweep.py" "${args[@]}"
