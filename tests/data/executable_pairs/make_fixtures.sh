#!/usr/bin/env bash
# Regenerates the version pairs of tests/data/executable_pairs (old_<kind> and new_<kind>)
# from the sources written by gen_source.py. Not run by the build: the outputs are checked in.
# Needs the same cross compilers as tests/data/executables/make_fixtures.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
common=(-O1 -nostdlib -fno-asynchronous-unwind-tables -fno-stack-protector -s)
for v in 1 2; do
  name=$([ $v = 1 ] && echo old || echo new)
  python3 gen_source.py $v > "$work/src$v.c"
  gcc "${common[@]}" -fPIC -shared -o ${name}_elf64_x64.so "$work/src$v.c"
  i686-linux-gnu-gcc "${common[@]}" -fPIC -shared -Wl,--hash-style=gnu -o ${name}_elf32_x86.so "$work/src$v.c"
  arm-linux-gnueabihf-gcc "${common[@]}" -fPIC -mthumb -shared -o ${name}_elf32_arm.so "$work/src$v.c"
  i686-w64-mingw32-gcc "${common[@]}" -shared -Wl,--dynamicbase -Wl,--no-insert-timestamp \
    -Wl,-e,_entry -o ${name}_pe32.dll "$work/src$v.c"
  x86_64-w64-mingw32-gcc "${common[@]}" -shared -Wl,--dynamicbase -Wl,--no-insert-timestamp \
    -Wl,-e,entry -o ${name}_pe64.dll "$work/src$v.c"
done
ls -l old_* new_*
