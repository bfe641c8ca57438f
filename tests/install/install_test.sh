#!/usr/bin/env bash
# The install rules and the Debian packages, as a release manager and a distribution use them:
#   1. `cmake --install` into a fresh prefix puts exactly the expected files there;
#   2. `cpack -G DEB` writes the two packages, each with exactly its files, its name, its
#      architecture and dependencies found by dpkg-shlibdeps;
#   3. both packages unpacked into a scratch root: the tools run from there (--help, a container
#      round trip), the updater's directory is taken as it is by the installed
#      `vlr-release build --updater` and the release verifies;
#   4. the manual pages are help2man's pages of the tools, naming every command of their --help
#      (and rendered by man without warnings where man is installed).
#
# Usage: install_test.sh --build DIR --source DIR --work DIR --updater yes|no --updater-dir PATH
set -euo pipefail

build="" source="" work="" with_updater=yes updater_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --updater) with_updater=$2; shift 2 ;;
    --updater-dir) updater_dir=$2; shift 2 ;;
    *) echo "install_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$source" ] && [ -n "$work" ] && [ -n "$updater_dir" ] || {
  echo "usage: install_test.sh --build DIR --source DIR --work DIR --updater yes|no --updater-dir PATH" >&2
  exit 2
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
need() {
  command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (scripts/deps.sh installs it)"; exit 1; }
}
for tool in cpack dpkg-deb dpkg-shlibdeps gzip; do need "$tool"; done

rm -rf "$work"
mkdir -p "$work"

# What each component installs, relative to the prefix.
tools_files=(bin/velpatch bin/vlr-release share/man/man1/velpatch.1.gz share/man/man1/vlr-release.1.gz)
updater_files=("$updater_dir/update")
for ts in "$source"/updater/src/translations/update_*.ts; do
  name=$(basename "$ts" .ts)
  updater_files+=("$updater_dir/translations/$name.qm")
done
expected=("${tools_files[@]}")
[ "$with_updater" = no ] || expected+=("${updater_files[@]}")

# same_files <what> <directory> <path>...: the regular files below directory are exactly paths.
same_files() {
  local what=$1 dir=$2
  shift 2
  local got want
  got=$(cd "$dir" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [ "$got" != "$want" ]; then
    fail "$what: files differ from the expected ones"
    diff <(echo "$want") <(echo "$got") | sed 's/^/    /' || true
  fi
}

echo "== cmake --install into a fresh prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
same_files "cmake --install" "$work/prefix" "${expected[@]}"
programs=(bin/velpatch bin/vlr-release)
[ "$with_updater" = no ] || programs+=("$updater_dir/update")
for program in "${programs[@]}"; do
  [ -x "$work/prefix/$program" ] || fail "$program is not executable after cmake --install"
done

echo "== cpack -G DEB"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; exit 1; }
packages=(velloran-tools)
[ "$with_updater" = no ] || packages+=(velloran-updater)
debs=$(cd "$work/packages" && ls ./*.deb | sed 's|^\./||' | sort)
want_debs=$(for p in "${packages[@]}"; do echo "${p}_*_amd64.deb"; done)
if [ "$(echo "$debs" | wc -l)" -ne "${#packages[@]}" ]; then
  fail "cpack wrote $(echo "$debs" | tr '\n' ' ')instead of one package each of ${packages[*]}"
fi

mkdir -p "$work/root"
for package in "${packages[@]}"; do
  deb=$(ls "$work/packages/${package}"_*_amd64.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || { fail "no package $package (expected $want_debs)"; continue; }
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb: Package is not $package"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "$deb: Architecture is not amd64"
  depends=$(dpkg-deb -f "$deb" Depends)
  # Found by dpkg-shlibdeps from the programs: every one of them needs the C library.
  [[ $depends == *libc6* ]] || fail "$deb: Depends ($depends) lacks libc6"
  if [ "$package" = velloran-updater ] && [[ $depends != *libqt5widgets5* ]]; then
    fail "$deb: Depends ($depends) lacks the Qt widgets library"
  fi
  case $package in
    velloran-tools) files=("${tools_files[@]}") ;;
    velloran-updater) files=("${updater_files[@]}") ;;
  esac
  mkdir -p "$work/unpacked/$package"
  dpkg-deb -x "$deb" "$work/unpacked/$package"
  same_files "$package" "$work/unpacked/$package" "${files[@]/#/usr/}"
  # Into the one scratch root both go, as dpkg would install them side by side.
  dpkg-deb -x "$deb" "$work/root"
done
root=$work/root/usr

echo "== the installed tools, run from the scratch root"
# run <name> <command>...: the command succeeds; its standard output is in $work/<name>.out.
run() {
  local name=$1
  shift
  if ! "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    fail "$name: '$*' failed:"
    sed 's/^/    /' "$work/$name.err"
    return 1
  fi
}
run velpatch_help "$root/bin/velpatch" --help || true
head -n 1 "$work/velpatch_help.out" | grep -q '^usage: velpatch ' || fail "velpatch --help does not start with its usage"
run vlr-release_help "$root/bin/vlr-release" --help || true
head -n 1 "$work/vlr-release_help.out" | grep -q '^usage: vlr-release ' || fail "vlr-release --help does not start with its usage"
# A container round trip of a small x86-64 library (stored disassembled): the installed engine
# works, not only its help text.
sample=$source/tests/data/executables/elf64_x64.so
if run compress "$root/bin/velpatch" compress --no-sync "$sample" "$work/packed" &&
   run decompress "$root/bin/velpatch" decompress --no-sync "$work/packed" "$work/unpacked.bin"; then
  cmp -s "$sample" "$work/unpacked.bin" || fail "velpatch decompress did not give $sample back"
fi

if [ "$with_updater" != no ]; then
  echo "== the updater's directory as a release's updater tree"
  mkdir -p "$work/client/data"
  printf '#!/bin/sh\necho client\n' >"$work/client/vlrclient_runscript.sh"
  printf 'presets\n' >"$work/client/data/presets.txt"
  keys=$source/tests/keys
  if run release_build "$root/bin/vlr-release" build --version 1 --client "$work/client" \
       --updater "$root/$updater_dir" --key "$keys/test_private.der" "$work/release"; then
    run release_verify "$root/bin/vlr-release" verify "$work/release" "$keys/test_public.der" || true
    for file in "${updater_files[@]}"; do
      relative=${file#"$updater_dir"/}
      [ -f "$work/release/update/$relative._lzma2_" ] ||
        fail "the release lacks update/$relative._lzma2_ (the updater tree's $relative)"
    done
  fi
fi

echo "== manual pages"
# page_text <name>: the page's roff with minus signs as typed.
page_text() { gzip -dc "$root/share/man/man1/$1.1.gz" | sed 's/\\-/-/g'; }
# Each tool with the commands its --help lists.
velpatch_commands=$(sed -n 's/^  velpatch \([a-z-]*\) .*/\1/p' "$work/velpatch_help.out" | tr '\n' ' ')
release_commands=$(sed -n 's/^  \([a-z]\+\)  .*/\1/p' "$work/vlr-release_help.out" | tr '\n' ' ')
[ "$(echo "$velpatch_commands" | wc -w)" -ge 8 ] || fail "velpatch --help lists only: $velpatch_commands"
[ "$(echo "$release_commands" | wc -w)" -ge 5 ] || fail "vlr-release --help lists only: $release_commands"
while read -r name upper commands; do
  page=$root/share/man/man1/$name.1.gz
  [ -f "$page" ] || { fail "no manual page $page"; continue; }
  text=$(page_text "$name")
  grep -q '^\.\\" .*generated by help2man' <<<"$text" || fail "$name.1 is not made by help2man"
  grep -q "^\.TH $upper \"1\"" <<<"$text" || fail "$name.1 has no .TH $upper \"1\" line"
  grep -q "^$name - ." <<<"$text" || fail "$name.1 has no NAME line '$name - ...'"
  grep -q '^\.SH SYNOPSIS' <<<"$text" || fail "$name.1 has no SYNOPSIS"
  for command in $commands; do
    grep -q "$name $command\b\|^$command\$" <<<"$text" || fail "$name.1 does not name the command $command"
  done
done <<EOF
velpatch VELPATCH $velpatch_commands
vlr-release VLR-RELEASE $release_commands
EOF
# vlr-release's page carries each command's own --help.
release_text=$(page_text vlr-release)
for command in $release_commands; do
  grep -q "^\.SS \"$command\"" <<<"$release_text" || fail "vlr-release.1 has no section for $command"
done
grep -q -- '--old M=DIR' <<<"$release_text" || fail "vlr-release.1 lacks build's option --old M=DIR"
if command -v man >/dev/null; then
  for name in velpatch vlr-release; do
    MANWIDTH=100 man --warnings -l "$root/share/man/man1/$name.1.gz" >"$work/$name.txt" 2>"$work/$name.warnings" ||
      fail "man could not render $name.1"
    [ ! -s "$work/$name.warnings" ] || { fail "man warns on $name.1:"; sed 's/^/    /' "$work/$name.warnings"; }
    grep -q "^NAME" "$work/$name.txt" || fail "$name.1 renders without a NAME section"
  done
else
  echo "   (man is not installed: the pages are checked as text, not rendered)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the work directory is $work"
  exit 1
fi
echo "install and packages: all checks passed"
