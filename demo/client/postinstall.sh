#!/bin/sh
# Post-install program of the demo client's releases: the updater runs it from its session
# directory once the new files are in place, with --installed=<installation directory>. It
# checks that the client's program is there and notes its run in the client's configuration
# directory.
dir=""
for argument; do
  case $argument in
    --installed=*) dir=${argument#--installed=} ;;
  esac
done
[ -n "$dir" ] && [ -x "$dir/vlrclient_linux_amd64" ] || exit 1
config=${VLR_CONFIG_DIR:-$HOME/.vlrclient/}
mkdir -p "$config" && echo "post-install ran for $dir" >"${config%/}/postinstall_ran"
