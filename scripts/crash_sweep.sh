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
# shellcheck source=scripts/sweep_server.sh
. "$top/scripts/sweep_server.sh"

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

trap sweep_nginx_stop EXIT

variants=$(python3 "$top/scripts/crash_sweep.py" --releases-needed --only "$only")
sweep_releases "$work" "$update" "$release_tool" "$velpatch" "$variants"
sweep_nginx_start crash_sweep.sh "$work"

echo "== sweeping"
args=(--release "$work/release" --work "$work/run" --base "http://127.0.0.1:$port/" --slow-base "http://127.0.0.1:$slow_port/")
[ -z "$only" ] || args+=(--only "$only")
[ -z "$keep" ] || args+=(--keep "$keep")
python3 "$top/scripts/crash_sweep.py" "${args[@]}"
