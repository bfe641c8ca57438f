#!/usr/bin/env bash
# The main job, from a fresh clone, as root on Debian 12: installs what is missing, builds the
# updater, the release tool and the patch tool, makes versions 1 and 2 of a small demo client and
# of the updater, builds and verifies both releases, serves them with nginx on a loopback port,
# and updates a scratch installation of version 1 to version 2 in a real X window (Xvfb): step
# one brings the updater up to date, which restarts itself and updates the client in step two.
# Prints what was downloaded and how long each step took, checks the installation byte for byte
# against version 2 and that the new client ran, and saves a screenshot of each step.
#
# Usage: scripts/demo.sh [SCREENSHOT_DIR]     (default: build/demo-screenshots)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
shots=${1:-$top/build/demo-screenshots}

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target update vlr-release velpatch_tool -j "$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vlr-demo.XXXXXX")
status=1
# A failed run keeps its scratch directory (logs, releases, installation) for a look.
trap '[ "$status" -eq 0 ] && rm -rf "$scratch"' EXIT
scripts/demo_run.sh --update build/bin/update --vlr-release build/bin/vlr-release \
  --work "$scratch/run" --screen xvfb --screenshots "$shots"
status=0
