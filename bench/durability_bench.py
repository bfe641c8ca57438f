#!/usr/bin/env python3
"""Helper of bench/durability_bench.sh.

  make-data OUT
      The large installation's own files, OUT/1 and OUT/2 (installed below bundle/): eight
      shared libraries of the system copied as they are, and random data files, about 100 MB
      together; version 2 changes 20 of them: five libraries as a rebuild changes a binary
      (bench/bsdiff_bench.py's edited copy), eight data files edited in a few places and seven
      rewritten whole. Seeded: the same libraries give the same files.
  run --label L --source DIR --expect DIR --install DIR --tmp DIR --state DIR --base URL
      --access-log FILE [--eatmydata] [--out FILE]
      One update of a fresh copy of DIR (version 1) in --install, with TMPDIR=--tmp, against
      the release at URL, offscreen. Samples the used space of the file systems holding
      --install and --tmp (statvfs) every 5 ms and walks both directories every 20 ms (blocks
      of every file, each hard-linked file once). Ends when the client has run and no program
      below --install or --tmp is left, or when a step logs "Window: Update cancelled" (its
      programs are then killed). Appends one JSON line to --out.
  times FILE
      Part A's table from lines "PLACE VARIANT WALL INNER".
  probe DIR...
      Writes 40 files of 1 MiB into each new directory DIR, without and with the syncs (file
      and directory), and prints the milliseconds per file.
  report FILE
      Part B's tables from the JSON lines of `run`.
"""
import argparse
import filecmp
import glob
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from datetime import datetime

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bsdiff_bench import edited_copy  # noqa: E402

MiB = 1024 * 1024
LIBDIR = "/usr/lib/x86_64-linux-gnu"
# Libraries that every machine building the updater has (Qt, the C and C++ libraries, OpenSSL,
# protobuf); the first five change in version 2.
LIBRARIES = ["libQt5Widgets.so.5", "libQt5Gui.so.5", "libQt5Core.so.5", "libcrypto.so.3",
             "libc.so.6", "libprotobuf.so", "libstdc++.so.6", "libQt5Network.so.5"]
CHANGED_LIBRARIES = 5
DATA_FILES = 32
EDITED_DATA = 8
REWRITTEN_DATA = 7
TOTAL_BYTES = 100 * 1000 * 1000


def find_library(prefix):
    """The real file behind PREFIX* in the library directory (the longest name: the versioned
    file the links point to)."""
    names = sorted((n for n in os.listdir(LIBDIR) if n.startswith(prefix)), key=len, reverse=True)
    for name in names:
        path = os.path.realpath(os.path.join(LIBDIR, name))
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                return path
    sys.exit(f"durability_bench: no {prefix}* in {LIBDIR}")


def make_data(out):
    rng = random.Random(20261209)
    v1, v2 = os.path.join(out, "1", "bundle"), os.path.join(out, "2", "bundle")
    for tree in (v1, v2):
        os.makedirs(os.path.join(tree, "lib"))
        os.makedirs(os.path.join(tree, "data"))
    changed = []
    library_bytes = 0
    for index, prefix in enumerate(LIBRARIES):
        source = find_library(prefix)
        name = os.path.join("lib", os.path.basename(source))
        shutil.copyfile(source, os.path.join(v1, name))
        library_bytes += os.path.getsize(source)
        if index < CHANGED_LIBRARIES:
            edited_copy(source, os.path.join(v2, name), seed=index + 1)
            changed.append(name)
        else:
            shutil.copyfile(source, os.path.join(v2, name))
    # The data files share the rest of the 100 MB in random shares (0.8 to 3.5 MB here).
    weights = [rng.uniform(0.3, 3.0) for _ in range(DATA_FILES)]
    room = TOTAL_BYTES - library_bytes
    sizes = [max(4096, int(room * w / sum(weights))) for w in weights]
    for index, size in enumerate(sizes):
        name = os.path.join("data", f"asset_{index:02d}.bin")
        data = bytearray(rng.randbytes(size))
        open(os.path.join(v1, name), "wb").write(data)
        if index < EDITED_DATA:
            # A few blocks rewritten and one inserted, as a content tool saves an edited asset.
            for _ in range(6):
                at = rng.randrange(0, len(data) - 4096)
                data[at:at + 4096] = rng.randbytes(4096)
            at = rng.randrange(0, len(data))
            data[at:at] = rng.randbytes(8192)
            changed.append(name)
        elif index < EDITED_DATA + REWRITTEN_DATA:
            data = rng.randbytes(size)
            changed.append(name)
        open(os.path.join(v2, name), "wb").write(data)
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(v1) for f in fs)
    old_changed = sum(os.path.getsize(os.path.join(v1, n)) for n in changed)
    new_changed = sum(os.path.getsize(os.path.join(v2, n)) for n in changed)
    print(f"   version 1: {len(LIBRARIES) + DATA_FILES} files, {total / MiB:.1f} MiB "
          f"({library_bytes / MiB:.1f} MiB in {len(LIBRARIES)} libraries)")
    print(f"   version 2 changes {len(changed)} of them: {old_changed / MiB:.1f} MiB before, "
          f"{new_changed / MiB:.1f} MiB after")
    json.dump({"files": len(LIBRARIES) + DATA_FILES, "bytes": total, "changed": changed,
               "changed_old_bytes": old_changed, "changed_new_bytes": new_changed},
              open(os.path.join(out, "data.json"), "w"), indent=1)


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def walk(root):
    """Allocated bytes of the files below ROOT, each inode once, and the same by the first two
    levels of the path (for telling where a peak lies)."""
    total, seen, parts = 0, set(), {}
    stack = [(root, "")]
    while stack:
        directory, relative = stack.pop()
        try:
            entries = list(os.scandir(directory))
        except (FileNotFoundError, NotADirectoryError):
            continue
        for entry in entries:
            try:
                st = entry.stat(follow_symlinks=False)
            except FileNotFoundError:
                continue
            path = relative + "/" + entry.name if relative else entry.name
            if entry.is_dir(follow_symlinks=False):
                stack.append((entry.path, path))
                continue
            key = (st.st_dev, st.st_ino)
            if key in seen:
                continue
            seen.add(key)
            size = st.st_blocks * 512
            total += size
            top = "/".join(path.split("/")[:2]) if "/" in path else "."
            parts[top] = parts.get(top, 0) + size
    return total, parts


def programs_below(dirs):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if any(exe.startswith(d + "/") for d in dirs):
            found.append(int(pid))
    return found


STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3})\t")


def log_lines(tmp):
    for log in sorted(glob.glob(os.path.join(tmp, "velloran_update_log", "*.log"))):
        with open(log, encoding="utf-8", errors="replace") as f:
            yield log, f.read().splitlines()


def steps_work(tmp):
    """Seconds between "Starting update" and "onUpdateFinished", added over the steps' logs."""
    total = 0.0
    for _, lines in log_lines(tmp):
        start = end = None
        for line in lines:
            m = STAMP.match(line)
            if not m:
                continue
            when = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S:%f")
            if line.rstrip().endswith("|\tStarting update") and start is None:
                start = when
            if line.rstrip().endswith("|\tonUpdateFinished") and end is None:
                end = when
        if start and end:
            total += (end - start).total_seconds()
    return total


def cancelled(tmp):
    return any(any("Window: Update cancelled" in l for l in lines) for _, lines in log_lines(tmp))


def window_lines(tmp):
    return [l.split("\t")[-1] for _, lines in log_lines(tmp) for l in lines if "Window:" in l]


def compare(expect, install):
    """Differences between the installation and the expected tree (files, modes' x bit,
    anything left over)."""
    problems = []
    for d, dirs, files in os.walk(expect):
        for f in files:
            rel = os.path.relpath(os.path.join(d, f), expect)
            there = os.path.join(install, rel)
            if not os.path.isfile(there):
                problems.append("missing: " + rel)
            elif not filecmp.cmp(os.path.join(d, f), there, shallow=False):
                problems.append("differs: " + rel)
    for d, dirs, files in os.walk(install):
        for name in dirs + files:
            rel = os.path.relpath(os.path.join(d, name), install)
            if not os.path.lexists(os.path.join(expect, rel)):
                problems.append("left over: " + rel)
    return problems


SYNC_CALLS = ["fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "msync"]


def sync_calls(path):
    """The sync calls in the summary of strace -c -w: how many, and the seconds spent in them
    (wall clock, added over the threads that made them)."""
    calls, seconds = 0, 0.0
    for line in open(path):
        fields = line.split()
        if fields and fields[-1] in SYNC_CALLS and fields[3].isdigit():
            calls += int(fields[3])
            seconds += float(fields[1])
    return calls, seconds


def run(args):
    install, tmp, state = (os.path.abspath(p) for p in (args.install, args.tmp, args.state))
    for path in (install, tmp, state):
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run(["cp", "-a", args.source, install], check=True)
    os.makedirs(tmp)
    for sub in ("config", "home", "xdg"):
        os.makedirs(os.path.join(state, sub))
    os.chmod(os.path.join(state, "xdg"), 0o700)
    marker = os.path.join(state, "config", "client_started")
    # Nothing of the copy may still wait for the disk when the update starts.
    os.sync()
    log_offset = os.path.getsize(args.access_log)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TMPDIR=tmp,
               HOME=os.path.join(state, "home"), XDG_RUNTIME_DIR=os.path.join(state, "xdg"),
               VLR_CONFIG_DIR=os.path.join(state, "config") + "/",
               VLR_VERSION_URL=args.base + "vlr-client-2", VLR_DOWNLOAD_BASE=args.base)
    env.pop("DISPLAY", None)
    command = (["eatmydata"] if args.eatmydata else []) + ["./update"]
    if args.strace:
        command = ["strace", "-f", "-qq", "-c", "-w", "-o", args.strace,
                   "-e", "trace=" + ",".join(SYNC_CALLS), "--"] + command

    fs_start = {"install": used_bytes(install), "tmp": used_bytes(tmp)}
    fs_start["both"] = fs_start["install"] + fs_start["tmp"]
    walk_start = {"install": walk(install)[0], "tmp": walk(tmp)[0]}
    fs_peak = dict(fs_start)
    fs_peak_at = {"install": 0.0, "tmp": 0.0, "both": 0.0}
    walk_peak = {"install": (walk_start["install"], {}), "tmp": (walk_start["tmp"], {})}
    samples = walks = 0
    gaps = []
    outcome = "timeout"
    out = open(os.path.join(state, "update.out"), "wb")
    started = time.monotonic()
    step_one = subprocess.Popen(command, cwd=install, env=env, stdout=out, stderr=subprocess.STDOUT)
    last = started
    next_check = started
    while True:
        now = time.monotonic()
        gaps.append(now - last)
        last = now
        used = {"install": used_bytes(install), "tmp": used_bytes(tmp)}
        used["both"] = used["install"] + used["tmp"]
        for key, value in used.items():
            if value > fs_peak[key]:
                fs_peak[key], fs_peak_at[key] = value, now - started
        samples += 1
        if samples % 4 == 0:
            walks += 1
            for key, path in (("install", install), ("tmp", tmp)):
                total, parts = walk(path)
                if total > walk_peak[key][0]:
                    walk_peak[key] = (total, parts)
        if now >= next_check:
            next_check = now + 0.02
            step_one.poll()
            if os.path.exists(marker) and step_one.returncode is not None \
                    and not programs_below([install, tmp]):
                outcome = "completed"
                break
            if samples % 25 == 0 and cancelled(tmp):
                outcome = "failed"
                break
            if now - started > args.timeout:
                break
        time.sleep(0.005)
    wall = time.monotonic() - started
    if outcome != "completed":
        for pid in programs_below([install, tmp]):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        step_one.wait()
    out.close()
    downloads = 0
    with open(args.access_log) as f:
        f.seek(log_offset)
        for line in f:
            downloads += int(line.split(" ", 3)[2])
    result = {
        "label": args.label, "outcome": outcome, "wall": wall, "steps_work": steps_work(tmp),
        "downloads": downloads, "samples": samples, "walks": walks,
        "interval_mean": wall / max(samples, 1), "interval_max": max(gaps[1:] or [0]),
        "fs_start": fs_start, "fs_peak": fs_peak, "fs_peak_at": fs_peak_at,
        "fs_end": {"install": used_bytes(install), "tmp": used_bytes(tmp)},
        "tmp_size": os.statvfs(tmp).f_blocks * os.statvfs(tmp).f_frsize,
        "install_size": os.statvfs(install).f_blocks * os.statvfs(install).f_frsize,
        "walk_start": walk_start, "walk_peak": {k: v[0] for k, v in walk_peak.items()},
        "walk_peak_parts": {k: v[1] for k, v in walk_peak.items()},
        "walk_end": {"install": walk(install)[0], "tmp": walk(tmp)[0]},
        "window": window_lines(tmp)[-6:],
    }
    if outcome == "completed":
        result["problems"] = compare(args.expect, install)
    else:
        # A failed run must leave version 1 as it was; the session record (a top-level
        # update.ini) stays for the next start.
        found = compare(args.source, install)
        result["left"] = [p for p in found if p != "left over: update.ini"]
        result["session_record"] = len(found) != len(result["left"])
    if args.strace:
        result["sync_calls"], result["sync_seconds"] = sync_calls(args.strace)
        if os.path.exists(marker):
            result["client"] = open(marker).read().splitlines()[:1]
    with open(args.out, "a") as f:
        f.write(json.dumps(result) + "\n")
    extra = {k: (fs_peak[k] - fs_start[k]) / MiB for k in fs_peak}
    print(f"   {args.label:<22} {outcome:<9} {wall:7.2f} s  peak extra: TMPDIR {extra['tmp']:6.1f} MiB, "
          f"installation {extra['install']:6.1f} MiB"
          + (f"  PROBLEMS: {result['problems'][:5]}" if result.get("problems") else ""))
    if outcome != "completed":
        for line in result["window"]:
            print("      | " + line)
        print("      installation afterwards: "
              + ("version 1 as it was" if not result["left"] else "NOT version 1: " + "; ".join(result["left"][:5]))
              + (", and the session record update.ini" if result["session_record"] else ""))
    if args.strace:
        print(f"      sync calls (strace -f -c -w): {result['sync_calls']}, "
              f"{result['sync_seconds']:.3f} s in them")


def probe(dirs):
    """Milliseconds per 1 MiB file written beside its name and renamed over it, without and
    with the syncs the updater makes (the file, then its directory): the price of a sync on
    each file system."""
    data = os.urandom(MiB)
    for d in dirs:
        os.makedirs(d, exist_ok=True)
        figures = []
        for sync in (False, True):
            os.sync()
            started = time.monotonic()
            for i in range(40):
                temporary, final = os.path.join(d, f"probe{i}.tmp"), os.path.join(d, f"probe{i}")
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.write(fd, data)
                if sync:
                    os.fsync(fd)
                os.close(fd)
                os.rename(temporary, final)
                if sync:
                    fd = os.open(d, os.O_RDONLY)
                    os.fsync(fd)
                    os.close(fd)
            figures.append(1000 * (time.monotonic() - started) / 40)
            for i in range(40):
                os.unlink(os.path.join(d, f"probe{i}"))
        print(f"   {d}: {figures[0]:.2f} ms per 1 MiB file without syncs, {figures[1]:.2f} ms with")
        os.rmdir(d)


def times(path):
    rows = {}
    for line in open(path):
        place, variant, wall, inner = line.split()
        rows.setdefault(place, {}).setdefault(variant, []).append((float(wall), float(inner)))
    print(f"   {'':<38} {'runs':>4} {'min':>7} {'median':>7} {'max':>7}")
    for place, variants in rows.items():
        durable, plain = variants["durable"], variants["eatmydata"]
        for name, values in (("durable writes", durable), ("under eatmydata", plain)):
            for index, what in ((0, "whole"), (1, "steps' own work")):
                v = [r[index] for r in values]
                print(f"   {place + ', ' + name + ', ' + what:<38} {len(v):>4} {min(v):7.3f} "
                      f"{statistics.median(v):7.3f} {max(v):7.3f} s")
        for index, what in ((0, "whole"), (1, "steps' own work")):
            pairs = [d[index] / p[index] for d, p in zip(durable, plain)]
            of_medians = statistics.median(d[index] for d in durable) / statistics.median(
                p[index] for p in plain)
            print(f"   {place + ', ratio durable/eatmydata, ' + what:<50} pairs: min {min(pairs):.3f} "
                  f"median {statistics.median(pairs):.3f} max {max(pairs):.3f}; of the medians "
                  f"{of_medians:.3f}")


def report(path):
    results = [json.loads(l) for l in open(path)]
    order = ["baseline", "new", "new, eatmydata"]
    by = {label: [r for r in results if r["label"] == label] for label in order}
    by = {k: v for k, v in by.items() if v}
    mib = lambda b: b / MiB  # noqa: E731

    def med(label, f):
        return statistics.median(f(r) for r in by[label])

    def peak(r, where, kind):
        return r[kind + "_peak"][where] - r[kind + "_start"][where]

    def end(r, where, kind):
        return r[kind + "_end"][where] - r[kind + "_start"][where]

    rows = [
        ("runs (all completed, installation = version 2)", lambda r: 1, "{:.0f}", "count"),
        ("update, whole: start to client run, s", lambda r: r["wall"], "{:.2f}", "median"),
        ("update, steps' own work, s", lambda r: r["steps_work"], "{:.2f}", "median"),
        ("downloaded, MiB", lambda r: mib(r["downloads"]), "{:.1f}", "median"),
        ("TMPDIR peak extra, MiB (statvfs)", lambda r: mib(peak(r, "tmp", "fs")), "{:.1f}", "max"),
        ("TMPDIR peak extra, MiB (walk)", lambda r: mib(peak(r, "tmp", "walk")), "{:.1f}", "max"),
        ("TMPDIR at the end, MiB (statvfs)", lambda r: mib(end(r, "tmp", "fs")), "{:.1f}", "max"),
        ("installation peak extra, MiB (statvfs)", lambda r: mib(peak(r, "install", "fs")), "{:.1f}", "max"),
        ("installation peak extra, MiB (walk)", lambda r: mib(peak(r, "install", "walk")), "{:.1f}", "max"),
        ("installation at the end, MiB (statvfs)", lambda r: mib(end(r, "install", "fs")), "{:.1f}", "max"),
        ("both together (same sample), peak extra, MiB", lambda r: mib(peak(r, "both", "fs")), "{:.1f}", "max"),
        ("sampling: mean / longest interval, ms", None, None, "interval"),
    ]
    labels = list(by)
    print(f"   {'':<48}" + "".join(f"{label:>16}" for label in labels)
          + ("  new/baseline of the medians" if "baseline" in by and "new" in by else ""))
    for name, f, fmt, how in rows:
        cells, values = [], {}
        for label in labels:
            rs = by[label]
            if how == "count":
                ok = sum(1 for r in rs if r["outcome"] == "completed" and not r.get("problems"))
                cells.append(f"{ok}/{len(rs)}")
                continue
            if how == "interval":
                cells.append(f"{1000 * statistics.mean(r['interval_mean'] for r in rs):.1f} / "
                             f"{1000 * max(r['interval_max'] for r in rs):.0f}")
                continue
            if how == "median":
                value = med(label, f)
            else:
                value = max(f(r) for r in rs)
            values[label] = value
            cells.append(fmt.format(value))
        ratio = ""
        if "baseline" in values and "new" in values and values["baseline"] and how == "median":
            ratio = f"{values['new'] / values['baseline']:.3f}"
        print(f"   {name:<48}" + "".join(f"{c:>16}" for c in cells) + f"  {ratio:>12}")
    # The machine's speed drifts over a run: the ratios within each round (the variants ran one
    # after the other) are steadier than the ratios of the medians.
    rounds = list(zip(*(by[label] for label in labels)))
    for top, bottom in (("new", "baseline"), ("new", "new, eatmydata")):
        if top not in by or bottom not in by:
            continue
        for what, key in (("whole", "wall"), ("steps' own work", "steps_work")):
            pairs = [r[labels.index(top)][key] / r[labels.index(bottom)][key] for r in rounds]
            of_medians = statistics.median(r[key] for r in by[top]) / statistics.median(
                r[key] for r in by[bottom])
            print(f"   {top} / {bottom}, {what}: round by round min {min(pairs):.3f} median "
                  f"{statistics.median(pairs):.3f} max {max(pairs):.3f}; of the medians {of_medians:.3f}")
    for label in labels:
        r = max(by[label], key=lambda r: r["walk_peak"]["tmp"])
        parts = sorted(r["walk_peak_parts"]["tmp"].items(), key=lambda kv: -kv[1])[:4]
        print(f"   {label}: TMPDIR at its largest walk: "
              + ", ".join(f"{k} {mib(v):.1f} MiB" for k, v in parts))
        r = max(by[label], key=lambda r: r["walk_peak"]["install"])
        parts = sorted(r["walk_peak_parts"]["install"].items(), key=lambda kv: -kv[1])[:4]
        print(f"   {label}: installation at its largest walk: "
              + ", ".join(f"{k} {mib(v):.1f} MiB" for k, v in parts))
    problems = [(r["label"], r["outcome"], r.get("problems")) for r in results
                if r["label"] in by and (r["outcome"] != "completed" or r.get("problems"))]
    for label, outcome, found in problems:
        print(f"   NOT AS EXPECTED: {label}: {outcome} {found[:5] if found else ''}")
    for r in results:
        if r["label"].startswith("strace"):
            print(f"   {r['label']}: {r['sync_calls']} sync calls in one update, {r.get('sync_seconds', 0):.3f} s "
                  f"in them (strace -f -c -w; {r['outcome']}, {r['wall']:.2f} s under strace, "
                  f"steps' own work {r['steps_work']:.2f} s)")
    for prefix, what in (("small TMPDIR", "TMPDIR on a tmpfs"),
                         ("small installation", "the installation on a tmpfs")):
        checks = [r for r in results if r["label"].startswith(prefix)]
        if not checks:
            continue
        size = checks[0]["tmp_size"] if prefix == "small TMPDIR" else checks[0]["install_size"]
        print()
        print(f"   {what} of {mib(size):.0f} MiB:")
        for r in checks:
            ok = r["outcome"] == "completed" and not r.get("problems")
            if ok:
                state = "completed, installation = version 2"
            else:
                state = r["outcome"] + (", installation = version 1" if not r.get("left") else ", installation NOT version 1")
                state += " + update.ini" if r.get("session_record") else ""
            print(f"   {r['label']:<30} {state:<36} {r['wall']:6.2f} s; downloaded {mib(r['downloads']):.1f} MiB; "
                  f"peak extra: TMPDIR {mib(peak(r, 'tmp', 'fs')):.1f} MiB, installation "
                  f"{mib(peak(r, 'install', 'fs')):.1f} MiB")
            if not ok:
                reasons = [l for l in r["window"] if "ould not" in l or "rror" in l or "space" in l]
                for line in reasons[-2:] or r["window"][-2:]:
                    print("      | " + line)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("make-data")
    p.add_argument("out")
    p = sub.add_parser("run")
    for name in ("label", "source", "expect", "install", "tmp", "state", "base", "access-log"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--eatmydata", action="store_true")
    p.add_argument("--strace", help="count the sync calls with strace -f -c into this file")
    p.add_argument("--out", default="/dev/stdout")
    p.add_argument("--timeout", type=float, default=900)
    p = sub.add_parser("probe")
    p.add_argument("dirs", nargs="+")
    p = sub.add_parser("times")
    p.add_argument("file")
    p = sub.add_parser("report")
    p.add_argument("file")
    args = parser.parse_args()
    if args.command == "make-data":
        make_data(args.out)
    elif args.command == "run":
        run(args)
    elif args.command == "probe":
        probe(args.dirs)
    elif args.command == "times":
        times(args.file)
    else:
        report(args.file)


if __name__ == "__main__":
    main()
