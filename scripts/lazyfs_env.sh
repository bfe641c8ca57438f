# shellcheck shell=bash
# Sourced by scripts/power_loss_sweep.sh: LazyFS (a FUSE file system that drops unsynced data on
# command) for power-cut tests. LAZYFS_DIR names its sources with lazyfs.sh and build.sh (default:
# the shared tools beside the repository).
#
# lazyfs_unusable: prints why LazyFS cannot run here (root, /dev/fuse, sources), or nothing.
# lazyfs_build DIR: builds the binary into DIR (unless LAZYFS_BIN names one already) and exports
#   LAZYFS_BIN for lazyfs.sh; on failure sets lazyfs_why and returns 1. The build's messages go
#   to DIR/build.log.
# lazyfs_unmount_below DIR: unmounts every LazyFS mount below DIR (a sweep that died left them).

LAZYFS_DIR=${LAZYFS_DIR:-$top/../shared/tools/lazyfs}

lazyfs_unusable() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root (FUSE mounts with allow_other)"
  elif [ ! -c /dev/fuse ] || [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
    echo "no usable /dev/fuse"
  elif [ ! -x "$LAZYFS_DIR/lazyfs.sh" ] || [ ! -x "$LAZYFS_DIR/build.sh" ]; then
    echo "no LazyFS in $LAZYFS_DIR (set LAZYFS_DIR)"
  fi
}

lazyfs_build() {
  local dir=$1 bin
  lazyfs_why=""
  if [ -n "${LAZYFS_BIN:-}" ]; then
    [ -x "$LAZYFS_BIN" ] || { lazyfs_why="LAZYFS_BIN=$LAZYFS_BIN is not an executable"; return 1; }
  else
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # build.sh installs its Debian packages when they are missing, then builds; its last line
    # names the binary.
    bin=$("$LAZYFS_DIR/build.sh" "$dir" 2>"$dir/build.log" | tail -n 1) && [ -x "$bin" ] ||
      { lazyfs_why="the LazyFS build failed (see $dir/build.log)"; return 1; }
    export LAZYFS_BIN=$bin
  fi
  command -v fusermount3 >/dev/null || { lazyfs_why="no fusermount3"; return 1; }
}

lazyfs_unmount_below() {
  local dir mnt
  dir=$(cd "$1" 2>/dev/null && pwd) || return 0
  # /proc/mounts writes a space in a path as \040; the sweep's paths have none.
  awk -v d="$dir/" '$3 == "fuse.lazyfs" && index($2, d) == 1 { print $2 }' /proc/mounts |
    while read -r mnt; do
      fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" || true
    done
}
