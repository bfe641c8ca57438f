#!/usr/bin/env python3
"""Patch cost on one large pair, side by side with bsdiff/bspatch.

For OLD and NEW (by default the LLVM shared library of the stable and the nightly Rust toolchain,
about 200 MB each, when both are installed) it runs, in alternating order, `velpatch gen` and
`apply` (ensemble patches), `velpatch diff --method 1` and `apply-diff` (plain diffs),
`bsdiff` and `bspatch`, and with --baseline an earlier velpatch build's `gen` and `apply`. For
each it reports patch size, wall time, CPU time (user + system) and peak memory, the ratios to
bsdiff/bspatch, and checks that every patch reproduces NEW. One run takes several minutes per
tool at 200 MB.

Usage: bench/large_pair.py [--velpatch PATH] [--baseline PATH] [--reps N] [OLD NEW]
"""
import argparse
import glob
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ensemble_bench import build_velpatch, ensure_packages, ratio, same, timed  # noqa: E402


def default_pair():
    home = os.path.expanduser("~/.rustup/toolchains")
    found = []
    for channel in ("stable", "nightly"):
        files = [f for f in glob.glob(os.path.join(home, channel + "-*", "lib", "libLLVM.so.*"))
                 if not os.path.islink(f)]
        if not files:
            sys.exit("large_pair: no %s Rust toolchain's libLLVM; give OLD NEW" % channel)
        found.append(files[0])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velpatch")
    parser.add_argument("--baseline", help="an earlier velpatch build, measured as \"before\"")
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if len(args.files) not in (0, 2):
        sys.exit("large_pair: give OLD and NEW, or nothing")
    ensure_packages()
    velpatch = args.velpatch or build_velpatch()
    old, new = args.files or default_pair()
    tools = [
        ("ensemble", lambda p: [velpatch, "gen", old, new, p],
         lambda p, r: [velpatch, "apply", old, p, r]),
        ("method 1", lambda p: [velpatch, "diff", "--method", "1", old, new, p],
         lambda p, r: [velpatch, "apply-diff", old, p, r]),
        ("bsdiff", lambda p: ["bsdiff", old, new, p], lambda p, r: ["bspatch", old, r, p]),
    ]
    if args.baseline:
        tools.insert(0, ("before", lambda p: [args.baseline, "gen", old, new, p],
                         lambda p, r: [args.baseline, "apply", old, p, r]))
    results = {name: {"gen": [], "apply": []} for name, _, _ in tools}
    with tempfile.TemporaryDirectory() as work:
        for rep in range(args.reps):
            for name, gen, apply in (tools if rep % 2 == 0 else list(reversed(tools))):
                patch = os.path.join(work, "patch")
                result = os.path.join(work, "result")
                r = results[name]
                r["gen"].append(timed(gen(patch)))
                r["size"] = os.path.getsize(patch)
                r["apply"].append(timed(apply(patch, result)))
                if not same(result, new):
                    sys.exit("large_pair: %s does not reproduce %s" % (name, new))
                print("%s: run %d done" % (name, rep + 1), flush=True)

    print("%s (%.1f MB) -> %s (%.1f MB)" % (old, os.path.getsize(old) / 1e6, new,
                                            os.path.getsize(new) / 1e6))
    print("%-9s %10s | %8s %8s %8s | %7s %7s | %6s %6s %6s %6s %6s %6s" % (
        "tool", "patch B", "gen s", "CPU s", "gen MB", "apply s", "app MB", "size", "gen",
        "CPU", "MBgen", "apply", "MBapp"))
    best = lambda runs, i: min(run[i] for run in runs)
    b = results["bsdiff"]
    for name, _, _ in tools:
        r = results[name]
        print("%-9s %10d | %8.1f %8.1f %8.0f | %7.2f %7.0f | %6.3f %6.2f %6.2f %6.2f %6.2f %6.2f" % (
            name, r["size"], best(r["gen"], 0), best(r["gen"], 2), best(r["gen"], 1) / 1024,
            best(r["apply"], 0), best(r["apply"], 1) / 1024, ratio(r["size"], b["size"]),
            ratio(best(r["gen"], 0), best(b["gen"], 0)),
            ratio(best(r["gen"], 2), best(b["gen"], 2)),
            ratio(best(r["gen"], 1), best(b["gen"], 1)),
            ratio(best(r["apply"], 0), best(b["apply"], 0)),
            ratio(best(r["apply"], 1), best(b["apply"], 1))))


if __name__ == "__main__":
    main()
