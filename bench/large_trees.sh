#!/usr/bin/env bash
# Makes two installation trees of a real, large program for bench/large_update.sh: the LLVM 14
# and LLVM 15 toolchains of Debian 12 (programs, shared libraries up to 110 MB, static archives),
# bin/ and lib/ of each, regular files only (links are left out: a release holds files). The
# library names carry the version, so a part of the files changes its name between the two, as
# in a real product's major update.
#
# Usage: bench/large_trees.sh OUT_DIR
#   OUT_DIR/debs   the downloaded packages (kept; fetched again only when missing)
#   OUT_DIR/1, 2   the trees: about 600 MB each
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bench/large_trees.sh OUT_DIR" >&2; exit 2; }
out=$1
packages=(llvm-@ libllvm@ libclang-cpp@ libclang1-@ lld-@ llvm-@-dev)
mkdir -p "$out/debs"
for v in 14 15; do
  for p in "${packages[@]}"; do
    name=${p//@/$v}
    compgen -G "$out/debs/${name}_*.deb" >/dev/null ||
      (cd "$out/debs" && apt-get download "$name" >/dev/null 2>&1) ||
      { echo "large_trees.sh: could not download $name" >&2; exit 1; }
  done
done
for pair in 1:14 2:15; do
  n=${pair%%:*} v=${pair##*:}
  x="$out/unpacked-$v"
  rm -rf "$x" "$out/$n"
  mkdir -p "$x" "$out/$n/bin" "$out/$n/lib"
  for p in "${packages[@]}"; do
    dpkg -x "$(compgen -G "$out/debs/${p//@/$v}_*.deb" | head -n 1)" "$x"
  done
  find "$x/usr/lib/llvm-$v/bin" -maxdepth 1 -type f -exec cp -p -t "$out/$n/bin" {} +
  (cd "$x/usr/lib/llvm-$v/lib" && find . -type f -exec cp -p --parents -t "$out/$n/lib" {} +)
  find "$x/usr/lib/x86_64-linux-gnu" -maxdepth 1 -type f -exec cp -p -t "$out/$n/lib" {} +
  rm -rf "$x"
  echo "version $n (LLVM $v): $(find "$out/$n" -type f | wc -l) files, $(du -sm --apparent-size "$out/$n" | cut -f1) MB"
done
