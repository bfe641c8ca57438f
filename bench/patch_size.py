#!/usr/bin/env python3
"""Patch size table: ensemble patches against bsdiff and xz -9 on a mixed corpus of real version
pairs from Debian packages.

Pairs (two archive versions of each package, fetched with `apt-get download` into --corpus,
outside the repository):
  - x86-64 ELF programs and libraries of several sizes (libcrypto, libssl, libcurl, libxml2,
    libc, ld.so, libtiff, openssl, curl, git, python3.11);
  - i386 and ARM (armhf) ELF libraries (libcrypto, libcurl), fetched as foreign architectures
    with apt's command-line options only (the system's dpkg configuration is not changed);
  - PE images (GRUB's x86-64 and ia32 EFI programs);
  - one data pair (the time zone database's source file).

For each pair it runs `velpatch gen` (and, with --baseline, an earlier build, measured in the
same run as "before"), `bsdiff`, and `xz -9` of the new file; it checks every patch applies to
the new file, and prints per pair: patch size / bsdiff, / xz -9, generation wall time, CPU time
and peak memory / bsdiff's (best of --reps), and the medians over the x86-64 ELF pairs and over
the whole table.

Usage: bench/patch_size.py --velpatch PATH [--baseline PATH] [--corpus DIR] [--reps N]
                           [--only TEXT] [--report FILE]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

A3 = ["-o", "APT::Architectures::=amd64", "-o", "APT::Architectures::=armhf",
      "-o", "APT::Architectures::=i386"]

# (label, class, package, old version, new version, path inside the package)
PAIRS = [
    ("libcrypto.so.3", "elf64", "libssl3", "3.0.17-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
    ("libssl.so.3", "elf64", "libssl3", "3.0.17-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/lib/x86_64-linux-gnu/libssl.so.3"),
    ("libcurl.so.4", "elf64", "libcurl4", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15",
     "usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"),
    ("libxml2.so.2", "elf64", "libxml2", "2.9.14+dfsg-1.3~deb12u4", "2.9.14+dfsg-1.3~deb12u6",
     "usr/lib/x86_64-linux-gnu/libxml2.so.2.9.14"),
    ("libc.so.6", "elf64", "libc6", "2.36-9+deb12u14", "2.36-9+deb12u15",
     "lib/x86_64-linux-gnu/libc.so.6"),
    ("ld-linux-x86-64.so.2", "elf64", "libc6", "2.36-9+deb12u14", "2.36-9+deb12u15",
     "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
    ("libtiff.so.6", "elf64", "libtiff6", "4.5.0-6+deb12u4", "4.5.0-6+deb12u5",
     "usr/lib/x86_64-linux-gnu/libtiff.so.6.0.0"),
    ("openssl", "elf64", "openssl", "3.0.17-1~deb12u2", "3.0.22-1~deb12u2", "usr/bin/openssl"),
    ("curl", "elf64", "curl", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15", "usr/bin/curl"),
    ("git", "elf64", "git", "1:2.39.5-0+deb12u2", "1:2.39.5-0+deb12u3", "usr/bin/git"),
    ("python3.11", "elf64", "python3.11-minimal", "3.11.2-6+deb12u8", "3.11.2-6+deb12u9",
     "usr/bin/python3.11"),
    ("libcrypto.so.3 i386", "elf32", "libssl3:i386", "3.0.17-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/lib/i386-linux-gnu/libcrypto.so.3"),
    ("libcurl.so.4 i386", "elf32", "libcurl4:i386", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15",
     "usr/lib/i386-linux-gnu/libcurl.so.4.8.0"),
    ("libcrypto.so.3 armhf", "arm", "libssl3:armhf", "3.0.17-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/lib/arm-linux-gnueabihf/libcrypto.so.3"),
    ("libcurl.so.4 armhf", "arm", "libcurl4:armhf", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15",
     "usr/lib/arm-linux-gnueabihf/libcurl.so.4.8.0"),
    ("grubx64.efi", "pe", "grub-efi-amd64-bin", "2.06-13+deb12u1", "2.06-13+deb12u2",
     "usr/lib/grub/x86_64-efi/monolithic/grubx64.efi"),
    ("grubia32.efi", "pe", "grub-efi-ia32-bin", "2.06-13+deb12u1", "2.06-13+deb12u2",
     "usr/lib/grub/i386-efi/monolithic/grubia32.efi"),
    ("tzdata.zi", "data", "tzdata", "2025b-0+deb12u1", "2026f-0+deb12u1",
     "usr/share/zoneinfo/tzdata.zi"),
]


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


def fetch(corpus, package, version):
    """The directory holding the unpacked package, fetched when missing."""
    name, _, arch = package.partition(":")
    stem = "%s_%s_" % (name, version.replace(":", "%3a"))
    unpacked = os.path.join(corpus, "x")
    for candidate in (arch or "amd64", "all"):
        if os.path.isdir(os.path.join(unpacked, stem + candidate)):
            return os.path.join(unpacked, stem + candidate)
    debs = os.path.join(corpus, "debs")
    os.makedirs(debs, exist_ok=True)
    before = set(os.listdir(debs))
    got = subprocess.run(["apt-get"] + A3 + ["download", package + "=" + version], cwd=debs,
                         capture_output=True, text=True)
    fresh = [f for f in set(os.listdir(debs)) - before if f.endswith(".deb")]
    if got.returncode != 0 or len(fresh) != 1:
        sys.exit("patch_size: could not fetch %s=%s (for foreign architectures, run once as "
                 "root: apt-get %s update)\n%s" % (package, version, " ".join(A3), got.stderr))
    target = os.path.join(unpacked, fresh[0][:-len(".deb")])
    os.makedirs(target)
    run(["dpkg-deb", "-x", os.path.join(debs, fresh[0]), target])
    return target


def timed(args):
    """(wall s, CPU s, peak KB) of one run, by GNU time (wall measured here)."""
    with tempfile.NamedTemporaryFile("r") as t:
        start = time.perf_counter()
        run(["/usr/bin/time", "-f", "%M %U %S", "-o", t.name] + args,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        kb, user, system = t.read().split()[-3:]
        return wall, float(user) + float(system), int(kb)


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


def measure(work, tools, old, new, reps):
    """{tool: (size, best wall, best CPU, peak KB)}; every patch is applied and checked."""
    got = {name: [None, [], [], 0] for name in tools}
    for rep in range(reps):
        order = list(tools.items())
        if rep % 2:
            order.reverse()
        for name, (gen, apply) in order:
            patch = os.path.join(work, name + ".patch")
            out = os.path.join(work, name + ".out")
            wall, cpu, kb = timed(gen(old, new, patch))
            r = got[name]
            r[0] = os.path.getsize(patch)
            r[1].append(wall)
            r[2].append(cpu)
            r[3] = max(r[3], kb)
            if rep == 0:
                run(apply(old, patch, out), stdout=subprocess.DEVNULL)
                if not same(out, new):
                    sys.exit("patch_size: %s does not reproduce %s" % (name, new))
    return {name: (r[0], min(r[1]), min(r[2]), r[3]) for name, r in got.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velpatch", required=True)
    parser.add_argument("--baseline", help="an earlier velpatch build, measured as \"before\"")
    parser.add_argument("--corpus", default="/work/bench-corpus")
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--only", help="pairs whose label contains this text")
    parser.add_argument("--no-bsdiff-time", action="store_true",
                        help="sizes only: run bsdiff once, no time figures")
    parser.add_argument("--report")
    args = parser.parse_args()

    def vp(binary):
        return (lambda o, n, p: [binary, "gen", "--no-sync", o, n, p],
                lambda o, p, r: [binary, "apply", "--no-sync", o, p, r])
    tools = {}
    if args.baseline:
        tools["before"] = vp(args.baseline)
    tools["velpatch"] = vp(args.velpatch)
    tools["bsdiff"] = (lambda o, n, p: ["bsdiff", o, n, p],
                       lambda o, p, r: ["bspatch", o, r, p])

    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    builds = [b for b in ("before", "velpatch") if b in tools]
    say("| pair | class | new MB | build | bytes | / bsdiff | / xz -9 | gen wall | gen CPU "
        "| gen memory |")
    say("|---|---|---|---|---|---|---|---|---|---|")
    ratios = {b: {"all": [], "elf64": []} for b in builds}
    with tempfile.TemporaryDirectory() as work:
        for label, cls, package, old_v, new_v, path in PAIRS:
            if args.only and args.only not in label:
                continue
            old = os.path.join(fetch(args.corpus, package, old_v), path)
            new = os.path.join(fetch(args.corpus, package, new_v), path)
            r = measure(work, tools, old, new, args.reps)
            xz = os.path.join(work, "new.xz")
            with open(xz, "wb") as out:
                run(["xz", "-9", "-c", new], stdout=out)
            xz_size = os.path.getsize(xz)
            b = r["bsdiff"]
            for i, build in enumerate(builds):
                v = r[build]
                size = v[0] / b[0]
                ratios[build]["all"].append(size)
                if cls == "elf64":
                    ratios[build]["elf64"].append(size)
                say("| %s | %s | %.2f | %s | %d | %.3f | %.3f | %.2f | %.2f | %.2f |" % (
                    label if i == 0 else "", cls if i == 0 else "",
                    os.path.getsize(new) / 1e6 if i == 0 else 0, build, v[0], size,
                    v[0] / xz_size, v[1] / b[1], v[2] / b[2], v[3] / b[3]))
    for build in builds:
        for group in ("elf64", "all"):
            values = ratios[build][group]
            if values:
                say("median size / bsdiff, %s, %s: %.3f (%d pairs)" % (
                    build, "x86-64 ELF" if group == "elf64" else "whole table",
                    statistics.median(values), len(values)))
    if args.report:
        with open(args.report, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
