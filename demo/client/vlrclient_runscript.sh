#!/bin/sh
# Starts the Velloran client from its installation directory. Its output and exit status go to
# "client_started" in the client's configuration directory, so that whoever started the update
# can see that the new client ran.
dir=$(cd "$(dirname "$0")" && pwd)
config=${VLR_CONFIG_DIR:-$HOME/.vlrclient/}
mkdir -p "$config"
out="${config%/}/client_started"
"$dir/vlrclient_linux_amd64" "$dir" >"$out.part" 2>&1
echo "exit $?" >>"$out.part"
mv "$out.part" "$out"
