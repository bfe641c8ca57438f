#!/usr/bin/env python3
"""Writes bench/data/demo_bytes.tsv: what the demo's update from version 1 to 2 downloads
(patches, whole files) against a full download of version 2, for bench/plot.py.

Usage: bench/demo_bytes.py [--build DIR] [--out FILE]      (defaults: build, bench/data/demo_bytes.tsv)

It makes the demo's releases with scripts/demo_release.sh from DIR's `update` and `vlr-release`
(in a temporary directory) and reads the summary `vlr-release build` prints for release 2: the
bytes of the patches and of the whole files (LZMA2 containers) that an update from version 1
downloads, and the containers of every file, which a fresh installation downloads. The product
inis and their signatures (a few kB either way) are left out of both.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def summary_of_release(output, version):
    """The lines of `vlr-release build`'s summary of release VERSION in OUTPUT."""
    lines = output.splitlines()
    start = [i for i, line in enumerate(lines)
             if line.startswith("vlr-release: release %d built in " % version)]
    if not start:
        sys.exit("demo_bytes.py: no summary of release %d in demo_release.sh's output" % version)
    block = []
    for line in lines[start[0] + 1:]:
        if not line.startswith("  "):
            break
        block.append(line.strip())
    return block


def number(pattern, lines, what):
    for line in lines:
        match = re.search(pattern, line)
        if match:
            return match.groups()
    sys.exit("demo_bytes.py: the summary has no %s (pattern %r)" % (what, pattern))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--out", default=os.path.join(TOP, "bench", "data", "demo_bytes.tsv"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory() as work:
        result = subprocess.run(
            [os.path.join(TOP, "scripts", "demo_release.sh"),
             "--update", os.path.join(build, "bin", "update"),
             "--vlr-release", os.path.join(build, "bin", "vlr-release"),
             "--out", os.path.join(work, "release")],
            capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit("demo_bytes.py: demo_release.sh failed:\n" + result.stdout + result.stderr)
    summary = summary_of_release(result.stdout, 2)
    files, = number(r"^files: (\d+) ", summary, "file count")
    installed, = number(r"\), (\d+) bytes.* installed$", summary, "installed size")
    full, = number(r"^full downloads \(containers\): (\d+) bytes", summary, "full download")
    patch_bytes, patches, whole_bytes, wholes, unchanged = number(
        r"^from version 1: patches (\d+) bytes.* for (\d+) files?, whole (\d+) bytes.* for "
        r"(\d+) files?, (\d+) unchanged", summary, "update from version 1")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("# The demo's release 2 (scripts/demo_release.sh), as `vlr-release build` counts it:\n"
                "# %s files, %s bytes installed. Written by bench/demo_bytes.py; drawn by "
                "bench/plot.py.\n" % (files, installed))
        f.write("download\tpatch_bytes\twhole_file_bytes\tfiles\n")
        f.write("update 1 -> 2\t%s\t%s\t%s patched, %s whole, %s unchanged\n" % (
            patch_bytes, whole_bytes, patches, wholes, unchanged))
        f.write("version 2 whole\t0\t%s\t%s whole\n" % (full, files))
    print("\n".join(summary))
    print(args.out)


if __name__ == "__main__":
    main()
