#!/usr/bin/env bash
# Makes the demo's two versions and their releases, as a release manager would:
#   the demo client (demo/client, compiled once per version) and the updater (the given `update`
#   without debug information, with its translations; each version's copy carries an ELF note
#   with its own build number),
#   release 1, release 2 with patches from an installation of version 1, both verified, and the
#   version service's answer naming version 2 on the stable channel.
#
# Usage: scripts/demo_release.sh --update PROGRAM --vlr-release PROGRAM --out DIR
#                                [--key PRIVATE.der --public PUBLIC.der] [--extra N=DIR]...
#                                [--ed25519-key ED_PRIVATE.der --ed25519-public ED_PUBLIC.der]
# The keys default to the test key pairs in tests/keys, which the default build trusts. Both
# releases carry RSA and Ed25519 signatures, and the version answer is signed for a week.
# --extra adds the files of DIR to version N's client below toolchain/ (a large client for the
# benchmarks: bench/large_update.sh).
# DIR must not exist; it receives
#   tree/N/client, tree/N/updater   the files of version N as installed (N = 1, 2)
#   install/N                       both together: an installation of version N
#   www/N                           release N, served as the download base + "N/"
#   www/vlr-client-2                the version service's answer
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  sed -n '9,11p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}
fail() {
  echo "demo_release.sh: $*" >&2
  exit 1
}

update="" release_tool="" out="" extras=()
key="$top/tests/keys/test_private.der"
public="$top/tests/keys/test_public.der"
ed_key="$top/tests/keys/test_private_ed25519.der"
ed_public="$top/tests/keys/test_public_ed25519.der"
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=${2:-}; shift 2 || usage ;;
    --vlr-release) release_tool=${2:-}; shift 2 || usage ;;
    --out) out=${2:-}; shift 2 || usage ;;
    --key) key=${2:-}; shift 2 || usage ;;
    --public) public=${2:-}; shift 2 || usage ;;
    --ed25519-key) ed_key=${2:-}; shift 2 || usage ;;
    --ed25519-public) ed_public=${2:-}; shift 2 || usage ;;
    --extra) [[ ${2:-} =~ ^[12]=. ]] || usage; extras+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$update" ] && [ -n "$release_tool" ] && [ -n "$out" ] || usage
[ -x "$update" ] || fail "$update is not an executable"
[ -x "$release_tool" ] || fail "$release_tool is not an executable"
[ -f "$key" ] && [ -f "$public" ] || fail "key pair $key / $public is missing"
[ -f "$ed_key" ] && [ -f "$ed_public" ] || fail "Ed25519 key pair $ed_key / $ed_public is missing"
translations="$(dirname "$update")/translations"
compgen -G "$translations/update_*.qm" >/dev/null || fail "no update_*.qm in $translations"
[ ! -e "$out" ] || fail "$out exists"
for tool in gcc objcopy readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
src="$top/demo/client"

# client_tree <version> <dir>: the demo client as installed. Version 2 changes the library and
# both programs, edits the presets, drops legacy_codecs.txt and adds profiles/noise_gate.conf;
# the start script and the post-install program (demo/commands) stay as they were.
client_tree() {
  local version=$1 dir=$2
  local cflags=(-std=c11 -D_GNU_SOURCE -O2 -g -Wall -Wextra -DVLR_VERSION="$version")
  mkdir -p "$dir/lib" "$dir/data"
  gcc "${cflags[@]}" -fPIC -shared -Wl,-soname,libvlrvoice.so -o "$dir/lib/libvlrvoice.so" "$src/voice.c" -lm
  gcc "${cflags[@]}" -o "$dir/vlrclient_linux_amd64" "$src/client.c" \
    -L"$dir/lib" -lvlrvoice -Wl,-rpath,'$ORIGIN/lib' -lm
  gcc "${cflags[@]}" -o "$dir/error_report" "$src/error_report.c"
  cp -r "$src/data/v$version/." "$dir/data/"
  mkdir -p "$dir/tools"
  cp "$src/vlrclient_runscript.sh" "$dir/"
  cp "$src/postinstall.sh" "$dir/tools/"
  chmod 755 "$dir/vlrclient_runscript.sh" "$dir/tools/postinstall.sh"
}

# updater_tree <version> <build number> <dir>: the updater's own files. The program is the
# given build as it ships, without its debug information, and with an ELF note naming the build
# number, so that version 2's updater really differs from version 1's and step one patches it.
updater_tree() {
  local version=$1 build=$2 dir=$3
  mkdir -p "$dir/translations"
  cp "$translations"/update_*.qm "$dir/translations/"
  python3 - "$out/note.$build" "velloran-update $version.0 build $build" <<'PY'
import struct, sys
name, desc = b"Velloran\0", sys.argv[2].encode() + b"\0"
pad = lambda b: b + b"\0" * (-len(b) % 4)
open(sys.argv[1], "wb").write(struct.pack("<III", len(name), len(desc), 1) + pad(name) + pad(desc))
PY
  objcopy --strip-debug --add-section .note.velloran.build="$out/note.$build" "$update" "$dir/update"
  rm "$out/note.$build"
  chmod 755 "$dir/update"
  readelf -p .note.velloran.build "$dir/update" | grep -q "build $build" || fail "no build note in $dir/update"
}

echo "== demo client and updater, versions 1 and 2"
client_tree 1 "$out/tree/1/client"
client_tree 2 "$out/tree/2/client"
for extra in "${extras[@]}"; do
  dir=${extra#*=}
  [ -d "$dir" ] || fail "--extra $extra: no such directory"
  mkdir -p "$out/tree/${extra%%=*}/client/toolchain"
  cp -a "$dir/." "$out/tree/${extra%%=*}/client/toolchain/"
done
updater_tree 1 101 "$out/tree/1/updater"
updater_tree 2 202 "$out/tree/2/updater"
for version in 1 2; do
  mkdir -p "$out/install/$version"
  cp -a "$out/tree/$version/client/." "$out/tree/$version/updater/." "$out/install/$version/"
done

commands=(--commands "$top/demo/commands")
mkdir -p "$out/www"
echo "== release 1"
"$release_tool" build --version 1 --client "$out/tree/1/client" --updater "$out/tree/1/updater" \
  --key "$key" --ed25519-key "$ed_key" "${commands[@]}" "$out/www/1"
echo "== release 2, with patches from version 1"
"$release_tool" build --version 2 --client "$out/tree/2/client" --updater "$out/tree/2/updater" \
  --key "$key" --ed25519-key "$ed_key" "${commands[@]}" --old 1="$out/install/1" "$out/www/2"
echo "== verifying both releases"
"$release_tool" verify "$out/www/1" "$public" --ed25519-public "$ed_public"
"$release_tool" verify "$out/www/2" "$public" --ed25519-public "$ed_public" --old "$out/install/1"
# Signed with both keys; a week is long enough for every sweep run from this release.
"$release_tool" versions --stable 2:2.0 --key "$key" --ed25519-key "$ed_key" --valid-for 7d \
  "$out/www/vlr-client-2"
echo "Demo releases in $out/www"
