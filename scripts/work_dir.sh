# Sourced by the demo and test drivers: their scratch directory.
#
# make_work_dir DIR STAMP REFUSAL: makes DIR afresh (umask 022, mode 755) with the file STAMP in
# it, and sets `work` to its absolute path. A DIR that exists is replaced only when it holds
# STAMP, left there by an earlier run of the same driver: a directory the driver did not make is
# never emptied; it prints REFUSAL and exits 2 instead.
make_work_dir() {
  local dir=$1 stamp=$2 refusal=$3
  if [ -e "$dir" ]; then
    [ -f "$dir/$stamp" ] || { echo "$refusal" >&2; exit 2; }
    rm -rf "$dir"
  fi
  umask 022
  mkdir -p "$dir"
  work=$(cd "$dir" && pwd)
  touch "$work/$stamp"
  chmod 755 "$work"
}
