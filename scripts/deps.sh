#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demonstrates with, when missing.
# Run as root on Debian 12. Extra package names may be given as arguments.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  # A compiler cache for scripts/test.sh's builds (the normal, the sanitizer and the fuzzer one).
  ccache
  # A faster linker for the same builds.
  lld
  qtbase5-dev qttools5-dev-tools qttools5-dev libqt5svg5-dev
  libprotobuf-dev protobuf-compiler zlib1g-dev
  libtomcrypt-dev libtommath-dev liblzma-dev libboost-dev libdivsufsort-dev
  libgtest-dev libgmock-dev
  # Ed25519 signatures (OpenSSL 3's EVP interface), in the updater and the release tool.
  libssl-dev
  xvfb xauth openssl python3
  # The two-step update demo: its web server, screenshots, and the tools it and the benchmark use.
  nginx imagemagick xdotool curl xz-utils binutils gcc
  # Manual pages of the tools, and the Debian packages (cpack's dependency lookup, dpkg-shlibdeps).
  help2man dpkg-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: packages are missing and this is not root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Packages such as nginx start their system service on installation; the demo runs its own
# server and wants none. Deny service starts for this installation unless a policy exists.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
