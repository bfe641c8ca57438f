# shellcheck shell=bash
# Sourced by the fault sweeps (scripts/crash_sweep.sh, scripts/power_loss_sweep.sh): the demo
# releases with their variants, and the nginx that serves them.
#
# sweep_releases WORK UPDATE RELEASE_TOOL VELPATCH VARIANTS: makes WORK/release with
#   scripts/demo_release.sh and the comma-separated VARIANTS of scripts/crash_sweep_variants.sh
#   (none when empty); on failure prints the tool's output and exits 1.
# sweep_nginx_start ME WORK: serves WORK/release/www twice on loopback ports, the second one
#   dripping patches, product inis and signatures; sets port, slow_port and nginx_pid, or exits 1.
#   sweep_nginx_stop ends it (the callers' EXIT trap). ME prefixes the error message.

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

nginx_pid=""
sweep_nginx_stop() {
  [ -n "$nginx_pid" ] || return 0
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
}

sweep_nginx_start() {
  local me=$1 work=$2
  echo "== starting nginx (slow for patches, product inis and signatures)"
  local dir="$work/nginx"
  mkdir -p "$dir/tmp"
  local user_line=""
  [ "$(id -u)" -ne 0 ] || user_line="user root root;"
  local started=""
  for _ in 1 2 3 4 5; do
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
    sweep_nginx_stop
    nginx_pid=""
  done
  [ -n "$started" ] || { echo "$me: nginx did not start: $(tail -n 3 "$dir/error.log")" >&2; exit 1; }
}
