#!/usr/bin/env bash
# Release variants for the crash sweep, made next to the demo releases of scripts/demo_release.sh:
#   preinstall  the demo's version 2 with a required pre-install command that takes a few
#               seconds (tools/preinstall.sh), so that the updater can be killed while it waits
#               for it; version 1 is the demo's.
#   rollback    version 1 and 2 of the demo with four large data files that differ between them,
#               released as version 2 twice: healthy, and broken, where the product ini names a
#               wrong digest for vlrclient_runscript.sh. Step two of the broken release fails after
#               the large files have been replaced and restores them, which takes long enough to
#               be caught. Both are released without patches (making patches of large files
#               takes long), so version 1's legacy_codecs.txt stays.
#
# Usage: scripts/crash_sweep_variants.sh --release DIR --vlr-release PROGRAM --velpatch PROGRAM
#                                        [--variants NAME,...] [--key PRIVATE.der --public PUBLIC.der]
#   --variants  only these (default: all)
#   DIR is what demo_release.sh made; each variant NAME receives
#     DIR/variants/NAME/install/N   an installation of version N (N = 1, 2) as the update leaves it
#     DIR/www/NAME/2                served at the download base + "NAME/2/"
#     DIR/www/NAME/vlr-client-2     the version service's answer (version 2 on the stable channel)
#   and the rollback variant DIR/www/rollback-healthy/2 and DIR/www/rollback-broken/2, of which
#   DIR/www/rollback/2 is a symbolic link to the broken one (the sweep turns it to the other).
# VLR_SWEEP_BIG_MB sets the size of each large file in MiB (default 48).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  sed -n '13,14p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}
fail() {
  echo "crash_sweep_variants.sh: $*" >&2
  exit 1
}

release="" release_tool="" velpatch="" variants_wanted="preinstall,rollback"
key="$top/tests/keys/test_private.der"
public="$top/tests/keys/test_public.der"
ed_key="$top/tests/keys/test_private_ed25519.der"
ed_public="$top/tests/keys/test_public_ed25519.der"
while [ $# -gt 0 ]; do
  case $1 in
    --release) release=${2:-}; shift 2 || usage ;;
    --vlr-release) release_tool=${2:-}; shift 2 || usage ;;
    --velpatch) velpatch=${2:-}; shift 2 || usage ;;
    --variants) variants_wanted=${2:-}; shift 2 || usage ;;
    --key) key=${2:-}; shift 2 || usage ;;
    --public) public=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[ -n "$release" ] && [ -n "$release_tool" ] && [ -n "$velpatch" ] || usage
[ -d "$release/tree/2" ] && [ -d "$release/install/1" ] || fail "$release holds no demo releases"
[ -x "$velpatch" ] || fail "$velpatch is not an executable"
release=$(cd "$release" && pwd)
big_mb=${VLR_SWEEP_BIG_MB:-48}
variants="$release/variants"
www="$release/www"
mkdir -p "$variants"

# build <name> <client tree> <updater tree> <out> [release tool options...]
build() {
  local name=$1 client=$2 updater=$3 out=$4
  shift 4
  "$release_tool" build --version 2 --client "$client" --updater "$updater" --key "$key" \
    --ed25519-key "$ed_key" "$@" "$out" \
    >"$variants/$name.build.out" 2>&1 || { cat "$variants/$name.build.out" >&2; fail "release $out"; }
}

wanted() { [[ ",$variants_wanted," == *",$1,"* ]]; }

if wanted preinstall; then
  echo "== variant preinstall: a required pre-install command that takes a few seconds"
  v="$variants/preinstall"
  mkdir -p "$v/tree" "$v/install" "$www/preinstall"
  cp -a "$release/tree/2/client" "$v/tree/client"
  cat >"$v/tree/client/tools/preinstall.sh" <<'SH'
#!/bin/sh
# Pre-install program of the crash sweep's release variant: slow on purpose, and it notes each
# run in the client's configuration directory.
sleep 3
config=${VLR_CONFIG_DIR:-$HOME/.vlrclient/}
mkdir -p "$config" && echo "pre-install ran" >>"${config%/}/preinstall_ran"
SH
  chmod 755 "$v/tree/client/tools/preinstall.sh"
  {
    cat "$top/demo/commands"
    echo "preinstall   tools/preinstall.sh    linux64  --installed=__VLR_DIR__"
  } >"$v/commands"
  build preinstall "$v/tree/client" "$release/tree/2/updater" "$www/preinstall/2" \
    --commands "$v/commands" --old 1="$release/install/1"
  "$release_tool" verify "$www/preinstall/2" "$public" --ed25519-public "$ed_public" \
    --old "$release/install/1" >/dev/null
  cp "$www/vlr-client-2" "$www/preinstall/vlr-client-2"
  cp -a "$release/install/1" "$v/install/1"
  cp -a "$release/install/2" "$v/install/2"
  cp -a "$v/tree/client/tools/preinstall.sh" "$v/install/2/tools/"
fi

wanted rollback || { echo "Variants in $variants"; exit 0; }
echo "== variant rollback: large files, a healthy and a broken version 2"
v="$variants/rollback"
mkdir -p "$v/tree/1" "$v/tree/2" "$v/install" "$www/rollback" "$www/rollback-healthy" "$www/rollback-broken"
# Compressible (a random block repeated, so that packing stays quick) but large to copy.
python3 - "$v/tree" "$big_mb" <<'PY'
import os, random, sys
root, size = sys.argv[1], int(sys.argv[2]) << 20
for version in (1, 2):
    for n, name in enumerate("abcd"):
        rng = random.Random(version * 10 + n)
        block = rng.randbytes(65536)
        path = os.path.join(root, str(version), "data", "models", f"model_{name}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)
PY
cp -a "$release/install/1/." "$v/tree/1/"
cp -a "$release/install/1" "$v/install/1"
cp -a "$v/tree/1/data/models" "$v/install/1/data/"
cp -a "$release/tree/2/client/." "$v/tree/2/"
build rollback "$v/tree/2" "$release/tree/2/updater" "$www/rollback-healthy/2" --commands "$top/demo/commands"
"$release_tool" verify "$www/rollback-healthy/2" "$public" --ed25519-public "$ed_public" >/dev/null
# Without patches nothing is deleted: version 2 as installed is version 1 with version 2 on top.
cp -a "$v/install/1" "$v/install/2"
cp -a "$v/tree/2/." "$release/tree/2/updater/." "$v/install/2/"

# The broken release: the same files, but the product ini gives vlrclient_runscript.sh a digest
# that its file does not have (last digit changed); packed and signed again.
cp -a "$www/rollback-healthy/2" "$www/rollback-broken/2"
ini="$www/rollback-broken/2/vlr_client_linux_amd64.ini"
python3 - "$ini" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
line = re.compile(r"^(vlrclient_runscript\.sh\._lzma2_=[0-9a-f]{128}::\d+::[0-9a-f]{127})([0-9a-f])(::)", re.M)
m = line.search(text)
if not m:
    sys.exit("no line for vlrclient_runscript.sh in " + path)
digit = "0" if m.group(2) != "0" else "1"
open(path, "w", encoding="utf-8").write(text[:m.start(2)] + digit + text[m.end(2):])
PY
rm "$ini._lzma2_" "$ini.sig" "$ini.sig.ed25519"
"$velpatch" compress --plain "$ini" "$ini._lzma2_" >/dev/null
"$release_tool" sign "$key" "$ini" --ed25519-key "$ed_key" >/dev/null
ln -s ../rollback-broken/2 "$www/rollback/2"
for dir in rollback rollback-healthy rollback-broken; do
  cp "$www/vlr-client-2" "$www/$dir/vlr-client-2"
done
echo "Variants in $variants"
