# shellcheck shell=bash
# Sourced by the fault sweeps (scripts/crash_sweep.sh, scripts/power_loss_sweep.sh): the demo
# releases with their variants, and the nginx that serves them.
#
# sweep_releases WORK UPDATE RELEASE_TOOL VELPATCH VARIANTS: makes WORK/release with
#   scripts/demo_release.sh and the comma-separated VARIANTS of scripts/crash_sweep_variants.sh
#   (none when empty); on failure prints the tool's output and exits 1.
# sweep_nginx_start ME WORK: serves WORK/release/www twice on loopback ports, the second one
#   dripping patches, product inis and signatures (two nginx of scripts/demo_nginx.sh); sets port
#   and slow_port, or exits 1. sweep_nginx_stop ends them (the callers' EXIT trap). ME prefixes
#   the error message.

sweep_releases() {
  local work=$1 update=$2 release_tool=$3 velpatch=$4 variants=$5
  echo "== making the demo releases"
  "$top/scripts/demo_release.sh" --update "$update" --vlr-release "$release_tool" --out "$work/release" \
    >"$work/release.out" 2>&1 || { cat "$work/release.out" >&2; exit 1; }
  if [ -n "$variants" ]; then
    echo "== making the release variants ($variants)"
    "$top/scripts/crash_sweep_variants.sh" --release "$work/release" --vlr-release "$release_tool" \
      --velpatch "$velpatch" --variants "$variants" >"$work/variants.out" 2>&1 ||
      { cat "$work/variants.out" >&2; exit 1; }
  fi
}

# shellcheck source=scripts/demo_nginx.sh
. "$top/scripts/demo_nginx.sh"

sweep_fast_pid="" sweep_slow_pid=""
sweep_nginx_stop() {
  local pid
  for pid in $sweep_fast_pid $sweep_slow_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sweep_fast_pid="" sweep_slow_pid=""
}

sweep_nginx_start() {
  local me=$1 work=$2
  echo "== starting nginx (slow for patches, product inis and signatures)"
  local dir="$work/nginx"
  mkdir -p "$dir/fast" "$dir/slow"
  demo_nginx_start "$work/release/www" "$dir/fast" vlr-client-2 ||
    { echo "$me: nginx did not start: $(tail -n 3 "$dir/fast/error.log")" >&2; exit 1; }
  port=$nginx_port sweep_fast_pid=$nginx_pid
  # The same release, dripped: nginx sends the first second's worth at once, so the small files
  # of step one get a very low rate.
  demo_nginx_start "$work/release/www" "$dir/slow" vlr-client-2 '
    location ~ \.sig$ { limit_rate 100; }
    location ~ update_linux_amd64\.ini\._lzma2_$ { limit_rate 150; }
    location ~ /update\.1_patch_$ { limit_rate 100; }
    location ~ (_patch_|\.ini\._lzma2_)$ { limit_rate 1k; }' ||
    { echo "$me: nginx did not start: $(tail -n 3 "$dir/slow/error.log")" >&2; exit 1; }
  slow_port=$nginx_port sweep_slow_pid=$nginx_pid
  nginx_pid="" # each of the two is stopped by sweep_nginx_stop, not by demo_nginx_stop
}
