# Sourced by the demo scripts: a private nginx (not the system service) serving a directory on a
# free loopback port, with everything it writes in a directory of its own.
#
# demo_nginx_start ROOT DIR PROBE [RULES]: serves ROOT at http://127.0.0.1:$nginx_port/.
# Configuration, pid file, error log, temporary files and the access log DIR/access.log (one line
# per request: "msec status bytes uri") go to DIR. PROBE, a path below ROOT, must be readable by
# the server. RULES are further lines of the server block (locations, say). Sets nginx_pid and
# nginx_port; returns 1 when it could not start (DIR/error.log says why).
# demo_nginx_stop: stops it.
nginx_pid=""
nginx_port=""

demo_nginx_start() {
  local root=$1 dir=$2 probe=$3 rules=${4:-} user_line="" ready="" attempt
  command -v nginx >/dev/null || { echo "nginx is missing (scripts/deps.sh installs it)" >"$dir/error.log"; return 1; }
  mkdir -p "$dir/tmp"
  # Started by root, nginx's worker drops to nobody, who may not reach a directory inside a
  # private tree; then it keeps root's rights (it listens on loopback only).
  if [ "$(id -u)" -eq 0 ]; then
    user_line="user root root;"
    runuser -u nobody -- test -r "$root/$probe" 2>/dev/null && user_line="user nobody nogroup;"
  fi
  for attempt in 1 2 3 4 5; do
    nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  log_format transfer '\$msec \$status \$body_bytes_sent \$request_uri';
  access_log $dir/access.log transfer;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    # Asking whether the server is up leaves no line in the access log.
    location = /.demo-nginx-ready {
      access_log off;
      return 204;
    }
$rules
  }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log" &
    nginx_pid=$!
    for _ in $(seq 100); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      if curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/.demo-nginx-ready"; then
        ready=yes
        break
      fi
      sleep 0.1
    done
    if [ -n "$ready" ]; then
      return 0
    fi
    # Most likely someone took the port meanwhile: try another.
    demo_nginx_stop
    echo "nginx attempt $attempt on port $nginx_port failed" >>"$dir/error.log"
  done
  return 1
}

demo_nginx_stop() {
  [ -n "$nginx_pid" ] || return 0
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
