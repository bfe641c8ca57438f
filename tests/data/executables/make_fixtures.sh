#!/usr/bin/env bash
# Regenerates the checked-in executables of tests/data/executables. Not run by the build: the
# outputs are checked in. Installs the cross compilers it needs (Debian packages) when missing.
#
#   elf64_x64.so     x86-64 ELF shared object (calls, jumps, rip-relative references)
#   elf32_x86.so     i686 ELF shared object (R_386_RELATIVE relocations, E8/0F8x branches)
#   elf32_arm.so     ARM ELF shared object, Thumb-2 and ARM code (R_ARM_RELATIVE relocations)
#   pe32.dll         PE32 DLL (base relocations of type 3)
#   pe64.dll         PE32+ DLL (base relocations of type 10, rip-relative code)
#   macho32, macho64 Mach-O images written by make_macho.py
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"

need=()
command -v i686-linux-gnu-gcc >/dev/null || need+=(gcc-i686-linux-gnu)
command -v arm-linux-gnueabihf-gcc >/dev/null || need+=(gcc-arm-linux-gnueabihf)
command -v i686-w64-mingw32-gcc >/dev/null || need+=(gcc-mingw-w64-i686)
command -v x86_64-w64-mingw32-gcc >/dev/null || need+=(gcc-mingw-w64-x86-64)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

common=(-O1 -nostdlib -fno-asynchronous-unwind-tables -fno-stack-protector -s)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gcc "${common[@]}" -fPIC -shared -o elf64_x64.so fixture_src.c
i686-linux-gnu-gcc "${common[@]}" -fPIC -shared -Wl,--hash-style=gnu -o elf32_x86.so fixture_src.c

# Half of the code in ARM state so that both ARM and Thumb branches occur.
arm-linux-gnueabihf-gcc "${common[@]}" -fPIC -mthumb -c -o "$work/thumb.o" fixture_src.c
sed 's/\bentry\b/entry_arm/; s/\bapply_all\b/apply_all_arm/g; s/\bname_length\b/name_length_arm/g; s/\bspin\b/spin_arm/g' \
  fixture_src.c > "$work/arm.c"
arm-linux-gnueabihf-gcc "${common[@]}" -fPIC -marm -c -o "$work/arm.o" "$work/arm.c"
arm-linux-gnueabihf-gcc "${common[@]}" -shared -o elf32_arm.so "$work/thumb.o" "$work/arm.o"

i686-w64-mingw32-gcc "${common[@]}" -shared -Wl,--dynamicbase -Wl,--no-insert-timestamp -Wl,-e,_entry -o pe32.dll fixture_src.c
x86_64-w64-mingw32-gcc "${common[@]}" -shared -Wl,--dynamicbase -Wl,--no-insert-timestamp -Wl,-e,entry -o pe64.dll fixture_src.c

python3 make_macho.py
ls -l elf64_x64.so elf32_x86.so elf32_arm.so pe32.dll pe64.dll macho32 macho64
