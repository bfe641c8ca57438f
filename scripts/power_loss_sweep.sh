#!/usr/bin/env bash
# Power cuts under the demo's two-step update: the installation and the temporary directory lie
# on a LazyFS mount; at the crash sweep's points and at the install journal's log lines
# (scripts/power_loss_sweep.py has the table) every updater process is killed and the unsynced
# data is dropped. Then the installed `update` is started as a user would (some rows first with a
# broken release), and after every start the installation must be exactly version 1 or 2; the
# last must leave version 2 and no session. Prints a table; exit 1 if a row fails.
#
# Usage: scripts/power_loss_sweep.sh --update PROGRAM --vlr-release PROGRAM --work DIR
#          [--velpatch PROGRAM] [--only N,N,...] [--keep DIR] [--lazyfs-build DIR] [--skip-status N]
#   --work DIR          scratch directory, made afresh (one left by an earlier sweep is replaced)
#   --velpatch          the engine's command-line tool (default: velpatch beside vlr-release)
#   --only              run only these rows (numbers from the table)
#   --keep DIR          copy the work tree of each failed row to DIR/rowN
#   --lazyfs-build DIR  where LazyFS is built (default: DIR/lazyfs of --work, so built anew)
#   --skip-status N     exit status when LazyFS cannot run here (default 0; CTest uses 77)
# Needs root, /dev/fuse and LazyFS (LAZYFS_DIR, default ../shared/tools/lazyfs beside the
# repository; LAZYFS_BIN names a built binary). Without them it prints "skipped: <reason>".
# VLR_SWEEP_BIG_MB sets the rollback variant's large files (default here 16 MiB each): every
# write must fit in LazyFS's cache, which is memory.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/work_dir.sh
. "$top/scripts/work_dir.sh"
# shellcheck source=scripts/sweep_server.sh
. "$top/scripts/sweep_server.sh"
# shellcheck source=scripts/lazyfs_env.sh
. "$top/scripts/lazyfs_env.sh"

usage() {
  sed -n '9,10p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}

update="" release_tool="" velpatch="" work="" only="" keep="" lazyfs_build_dir="" skip_status=0
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=${2:-}; shift 2 || usage ;;
    --vlr-release) release_tool=${2:-}; shift 2 || usage ;;
    --velpatch) velpatch=${2:-}; shift 2 || usage ;;
    --work) work=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    --keep) keep=${2:-}; shift 2 || usage ;;
    --lazyfs-build) lazyfs_build_dir=${2:-}; shift 2 || usage ;;
    --skip-status) skip_status=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[ -n "$update" ] && [ -n "$release_tool" ] && [ -n "$work" ] || usage
[[ $only =~ ^([0-9]+(,[0-9]+)*)?$ ]] || usage
[ -n "$velpatch" ] || velpatch="$(dirname "$release_tool")/velpatch"
[ -x "$velpatch" ] || { echo "power_loss_sweep.sh: $velpatch is not an executable (see --velpatch)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "power_loss_sweep.sh: nginx is missing" >&2; exit 2; }
variants=$(python3 "$top/scripts/power_loss_sweep.py" --releases-needed --only "$only")

skip() {
  echo "skipped: $*"
  exit "$skip_status"
}
why=$(lazyfs_unusable)
[ -z "$why" ] || skip "$why"

# A sweep that died may have left its mount in the work directory.
lazyfs_unmount_below "$work"
make_work_dir "$work" .vlr-powerloss-work "power_loss_sweep.sh: $work exists and is not a power-loss sweep work directory"
sweep_pid=""
cleanup() {
  sweep_nginx_stop
  lazyfs_unmount_below "$work"
}
# The driver unmounts on its own way out; a signal reaches it through this.
on_signal() {
  if [ -n "$sweep_pid" ]; then
    kill -TERM "$sweep_pid" 2>/dev/null || true
    wait "$sweep_pid" 2>/dev/null || true
  fi
  exit 143
}
trap cleanup EXIT
trap on_signal TERM INT

echo "== building LazyFS"
lazyfs_build "${lazyfs_build_dir:-$work/lazyfs}" || skip "$lazyfs_why"

export VLR_SWEEP_BIG_MB=${VLR_SWEEP_BIG_MB:-16}
sweep_releases "$work" "$update" "$release_tool" "$velpatch" "$variants"
sweep_nginx_start power_loss_sweep.sh "$work"

echo "== sweeping"
args=(--release "$work/release" --work "$work/run" --base "http://127.0.0.1:$port/"
  --slow-base "http://127.0.0.1:$slow_port/" --lazyfs "$LAZYFS_DIR/lazyfs.sh")
[ -z "$only" ] || args+=(--only "$only")
[ -z "$keep" ] || args+=(--keep "$keep")
python3 "$top/scripts/power_loss_sweep.py" "${args[@]}" &
sweep_pid=$!
status=0
wait "$sweep_pid" || status=$?
exit "$status"
