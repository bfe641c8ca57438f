#!/usr/bin/env python3
"""Cuts the power under the demo's two-step update at chosen points and checks that it recovers.

The installation and the temporary directory lie on a LazyFS mount. At each point of the crash
sweep's table (scripts/crash_sweep.py) and of the install journal's log lines, every updater
process is killed with SIGKILL and LazyFS drops all data that was not fsynced, as a power cut
does. Then the installed `update` is started again as a user would: with the healthy release,
or (the "broken first" rows) first with a broken release, which must fail, and then with the
healthy one. After the power cut the installed `update` must be whole (version 1's or 2's bytes
and mode); after every start that ran to its end (a start may fail, and is shown so) the installation
must be exactly version 1 or exactly version 2, with no rollback directory left; the last start
must leave version 2 and no session directory. A complete update without faults must leave no unsynced data in the
installation.

Called by scripts/power_loss_sweep.sh, which makes the releases and LazyFS; see there.
"""
import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_sweep  # noqa: E402  the kill points and the sweep's process and state helpers
from crash_sweep import LOG_STAMP, Point  # noqa: E402

ROLLBACK_DIR = ".velloran_rollback"
# A start is over when it shows its error box.
FAILURE = re.compile(r"^Window: Update cancelled$|^Fatal error: ")
RECORD = "update.ini"
# The name of a row made from one of several occurrences of a line.
EXPANDED = re.compile(r"\(\d+ of \d+\)$")
CLIENT_INI_REQUEST = re.compile(r"Requesting download of QUrl\(\".*/vlr_client_linux_amd64\.ini\._lzma2_\"\)")
RECOVERY = re.compile(r"Install journal: (completing installation|rolling back installation)")
# Log lines of the install journal (step two). Occurrence 0: a row for each occurrence that a run
# without faults writes (found by a run first).
JOURNAL = [Point(*p) for p in [
    ("journal: plan written", 2, r"Install journal: plan written", 1, 0, None),
    ("journal: first old file kept", 2, r"Install journal: kept \"", 1, 0, None),
    ("journal: second old file kept", 2, r"Install journal: kept \"", 2, 0, None),
    ("journal: update installed", 2, r"Install journal: installed .*\bupdate\"", 0, 0, None),
    ("journal: committed", 2, r"Install journal: committed", 1, 0, None),
    ("journal: file restored in a rollback", 2, r"Install journal: restored", 0, 0, "broken", "rollback"),
    ("journal: finished", 2, r"Install journal: finished", 1, 0, None),
]]
# Without a kill: the power is cut once the run has ended.
CALM = [Point("complete update, then the power cut", 2, None, 0, 0, None),
        Point("broken release fails, then the power cut", 2, None, 0, 0, "broken", "rollback")]
# Repeated on the rollback variant with the broken release served for the first start after the
# power cut.
BROKEN_FIRST = ["first replacement", "between two replacements", "replacing the updater itself",
                "step two finished", "journal: plan written", "journal: first old file kept",
                "journal: update installed", "journal: committed", "journal: finished"]


def table():
    """(number, point, restart) of every row; restart is "healthy" or "broken first"."""
    rows = [(p, "healthy") for p in crash_sweep.POINTS + JOURNAL + CALM]
    by_name = {p.name: p for p, _ in rows}
    rows += [(by_name[n]._replace(release="rollback"), "broken first") for n in BROKEN_FIRST]
    return [(n, p, r) for n, (p, r) in enumerate(rows, 1)]


class HarnessError(Exception):
    pass


class PowerLossSweep(crash_sweep.Sweep):
    def __init__(self, args):
        super().__init__(args)
        self.lazyfs = args.lazyfs
        # As /proc/mounts and LazyFS name them.
        self.disk = os.path.join(os.path.realpath(self.work), "disk")
        self.backing = os.path.join(os.path.realpath(self.work), "backing")
        self.control = self.disk + ".lazyfs"
        self.install = os.path.join(self.disk, "installation")
        self.tmp = os.path.join(self.disk, "tmp")
        self.logs = os.path.join(self.tmp, "velloran_update_log")
        self.cache_size = args.cache_size
        self.lazyfs_pid = None
        self.counts = {}

    @staticmethod
    def snapshot(root):
        """As the crash sweep's, with each entry's full mode instead of whether it is executable."""
        tree = crash_sweep.Sweep.snapshot(root)
        for rel, (kind, value, _) in tree.items():
            tree[rel] = (kind, value, stat.S_IMODE(os.lstat(os.path.join(root, rel)).st_mode))
        return tree

    # LazyFS

    def lazyfs_cmd(self, *args, check=True):
        run = subprocess.run([self.lazyfs, *args], capture_output=True, text=True, timeout=120)
        if check and run.returncode:
            raise HarnessError(f"lazyfs.sh {args[0]} failed: {(run.stderr or run.stdout).strip()[-300:]}")
        return run.stdout

    def mounted(self):
        with open("/proc/mounts") as f:
            return any(line.split()[1] == self.disk for line in f)

    def mount_scratch(self):
        size = self.cache_size or self.cache_for_release()
        self.lazyfs_pid = int(self.lazyfs_cmd("mount", self.disk, self.backing, size).split()[-1])

    def cache_for_release(self):
        # Every write must fit in the cache: one that does not goes to the disk at once and would
        # survive the power cut. Room for both versions, the session's copies and the kept files.
        total = sum(os.path.getsize(os.path.join(top, f)) for v in (1, 2)
                    for top, _, files in os.walk(self.install_dir(v)) for f in files
                    if not os.path.islink(os.path.join(top, f)))
        return f"{max(128, (4 * total >> 20) + 64)}mb"

    def unmount(self):
        if self.mounted():
            for _ in range(50):
                self.kill_all()
                self.lazyfs_cmd("umount", self.disk, check=False)
                if not self.mounted():
                    break
                # A dying process may still hold a file for a moment.
                time.sleep(0.1)
            if self.mounted():
                raise HarnessError(f"cannot unmount {self.disk}")
        if self.lazyfs_pid:
            for _ in range(100):
                try:
                    with open(f"/proc/{self.lazyfs_pid}/stat") as f:
                        if f.read().split(") ")[-1].startswith("Z"):
                            break
                except OSError:
                    break
                time.sleep(0.05)
            self.lazyfs_pid = None

    def own_processes(self):
        # LazyFS names the mount on its command line; it is no process of the update.
        return {pid: exe for pid, exe in super().own_processes().items()
                if pid != self.lazyfs_pid and os.path.basename(exe) != "lazyfs"}

    def lazyfs_report(self, command, done):
        """Sends a command to LazyFS's fault fifo and returns its answer from LazyFS's log."""
        log = os.path.join(self.control, "lazyfs.log")
        with open(log, "rb") as f:
            before = len(f.read())
        with open(os.path.join(self.control, "faults.fifo"), "w") as fifo:
            fifo.write(command + "\n")
        for _ in range(200):
            with open(log, "rb") as f:
                text = f.read()[before:].decode(errors="replace")
            if re.search(done, text):
                return text
            time.sleep(0.05)
        raise HarnessError(f"LazyFS did not answer {command}")

    def unsynced(self, below):
        """Files below the given directory of the mount that hold unsynced data."""
        prefix = os.path.join(self.backing, os.path.relpath(below, self.disk)) + "/"
        return sorted(os.path.relpath(p, prefix) for p in self.lazyfs_cmd("unsynced", self.disk).split("\n")
                      if p.startswith(prefix))

    def power_cut(self):
        """Drops all unsynced data of the mount; checks on a file of its own that it happened."""
        usage = re.search(r"cache usage \(%pages\) is ([\d.]+)%",
                          self.lazyfs_report("lazyfs::display-cache-usage", r"cache usage"))
        if not usage:
            raise HarnessError("LazyFS did not tell its cache usage")
        if float(usage.group(1)) >= 95:
            raise HarnessError(f"LazyFS cache {usage.group(1)}% full: writes may have bypassed it")
        canary = os.path.join(self.disk, "power-cut-canary")
        with open(canary, "wb") as f:
            f.write(b"not synced")
        self.lazyfs_cmd("power-loss", self.disk)
        if os.path.getsize(canary):
            raise HarnessError("the power cut left unsynced data in place")
        os.unlink(canary)

    @staticmethod
    def sync_tree(root):
        for top, dirs, files in os.walk(root):
            for name in files + dirs + [""]:
                path = os.path.join(top, name)
                if name and os.path.islink(path):
                    continue
                fd = os.open(path, os.O_RDONLY)
                try:
                    os.fsync(fd)
                except OSError:
                    if os.path.isfile(path):
                        raise
                    # Names survive the cut anyway; a directory may not take fsync.
                finally:
                    os.close(fd)

    def prepare(self):
        self.unmount()
        super().prepare()
        # The installation as it was before the update is on the disk.
        self.sync_tree(self.disk)
        left = self.unsynced(self.disk)
        if left:
            raise HarnessError("unsynced after laying the installation: " + ", ".join(left[:3]))

    # The power cut at a point

    def kill_at_point(self, child, step, logs):
        what = self.kill_updaters()
        # Nothing of the update may write after the cut.
        for _ in range(100):
            self.kill_all()
            if not self.own_processes():
                break
            time.sleep(0.05)
        child.wait()
        parts = self.partial_downloads()
        last = self.last_line(step, logs)
        self.power_cut()
        return what, self.with_partial(last, parts)

    # Verdicts on the installation

    def versions_without(self, *names):
        def drop(tree):
            return {k: v for k, v in tree.items() if not any(k == n or k.startswith(n + "/") for n in names)}
        return drop(self.v1), drop(self.v2), drop

    def describe(self, now, ignore=(RECORD,)):
        """v1, v2 or what differs: files missing, foreign, or as neither version has them."""
        v1, v2, drop = self.versions_without(*ignore)
        now = drop(now)
        if now == v2:
            return "v2"
        if now == v1:
            return "v1"
        notes = []
        for path in sorted(set(now) | set(v1) | set(v2)):
            have = now.get(path)
            if have in (v1.get(path), v2.get(path)) and have is not None:
                continue
            if have is None:
                if path in v1 and path in v2:
                    notes.append(f"{path} missing")
                continue
            full = os.path.join(self.install, path)
            if have[0] == "file":
                size = os.path.getsize(full)
                known = [v for v in (v1.get(path), v2.get(path)) if v]
                if any(k[:2] == have[:2] for k in known):
                    notes.append(f"{path} mode {have[2]:o}")
                elif path not in v1 and path not in v2:
                    notes.append(f"{path} foreign")
                else:
                    notes.append(f"{path} {size} B, neither version")
            else:
                notes.append(f"{path} {have[0]} foreign")
        newer = sorted(k for k, v in now.items() if v == v2.get(k) and v != v1.get(k))
        if not notes:
            return "whole(v2: " + ",".join(newer[:3]) + ("…" if len(newer) > 3 else "") + ")"
        return "broken(" + "; ".join(notes[:4]) + ("…" if len(notes) > 4 else "") + ")"

    def update_problem(self):
        """Why the installed `update` cannot be started, or ""."""
        path = os.path.join(self.install, "update")
        if not os.path.lexists(path):
            return "installed update missing"
        have = self.snapshot(self.install).get("update")
        if have in (self.v1.get("update"), self.v2.get("update")):
            return ""
        size = os.path.getsize(path)
        if have[:2] in (self.v1.get("update")[:2], self.v2.get("update")[:2]):
            return f"installed update has mode {have[2]:o}"
        return f"installed update has {size} bytes of neither version"

    def after_start(self, n):
        """Problems of the installation after start n ran to its end."""
        now = self.snapshot(self.install)
        state = self.describe(now, ignore=(RECORD, ROLLBACK_DIR))
        problems = []
        if state not in ("v1", "v2"):
            problems.append(f"{self.start_name(n)}: {state}")
        if ROLLBACK_DIR in now:
            problems.append(f"{self.start_name(n)}: {ROLLBACK_DIR} left")
            state += " + " + ROLLBACK_DIR
        return state, problems

    # A point

    def occurrences(self, point):
        """How often a run without faults writes the point's line."""
        key = (point.pattern, point.release, point.fault)
        if key not in self.counts:
            self.use_release(point.release)
            self.prepare()
            self.slow = False
            rx = re.compile(point.pattern)
            with open(os.path.join(self.work, "update.out"), "ab") as out:
                seen = self.log_names()
                if point.release == "rollback":
                    self.serve_rollback("broken" if point.fault == "broken" else "healthy")
                self.run_to_end(out)
                self.counts[key] = self.hits(seen, point.step, rx)[0]
        return self.counts[key]

    def expand(self, number, point, restart):
        """A row with occurrence 0 becomes one row per occurrence (one "not reached" row if none)."""
        if point.pattern is None or point.occurrence:
            return [(str(number), point, restart)]
        count = self.occurrences(point)
        if count < 2:
            return [(str(number), point._replace(occurrence=1), restart)]
        return [(f"{number}.{k}", point._replace(name=f"{point.name} ({k} of {count})", occurrence=k), restart)
                for k in range(1, count + 1)]

    def start(self, out):
        self.box_seen = None
        # Two starts within a second share a log file: the lines of a start are told by their
        # time stamps (the updater's local time, as here).
        now = time.time()
        self.started_at = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f":{int(now % 1 * 1000):03d}"
        return super().start(out)

    def error_box(self):
        """The last reason shown before a cancellation in a log of the latest start, or None."""
        for log in sorted(self.log_names()):
            lines = [LOG_STAMP.sub("", line) for line in self.lines(os.path.join(self.logs, log))
                     if line[:23] >= self.started_at]
            if any(FAILURE.search(line) for line in lines):
                why = [line for line in lines if line.startswith("Window: ") and not FAILURE.search(line)]
                return why[-1].removeprefix("Window: ") if why else "?"
        return None

    def run_ended(self, child):
        # A run that shows its error box will not reach a later point, once the lines it still
        # writes behind the box (a rollback's last ones) are in.
        if super().run_ended(child):
            return True
        if self.error_box() is None:
            self.box_seen = None
            return False
        self.box_seen = getattr(self, "box_seen", None) or time.monotonic()
        return time.monotonic() - self.box_seen > 1.5

    def run_to_end(self, out):
        """Starts the installed updater and waits for its end: "ended", "failed: <why>" when a
        step shows its error box (a user closes it a second later) or "hung"."""
        child = self.start(out)
        deadline = time.monotonic() + self.run_timeout
        while time.monotonic() < deadline:
            if super().run_ended(child):
                return "ended"
            why = self.error_box()
            if why is not None:
                time.sleep(1)
                self.kill_all()
                child.wait()
                return "failed: " + why
            time.sleep(0.1)
        self.kill_all()
        child.wait()
        return "hung"

    def fetched_client_ini(self):
        """Whether the latest start downloaded the client's product ini."""
        return any(line[:23] >= self.started_at and CLIENT_INI_REQUEST.search(line)
                   for log in self.log_names() for line in self.lines(os.path.join(self.logs, log)))

    def recovery(self):
        """What the latest start did with an installation that a cut interrupted, if anything."""
        done = [m.group(1) for log in self.log_names() for line in self.lines(os.path.join(self.logs, log))
                if line[:23] >= self.started_at
                for m in [RECOVERY.search(line)] if m]
        return " [" + ", ".join(done) + "]" if done else ""

    @staticmethod
    def start_name(n):
        return f"start {n}" if n else "the run without faults"

    def start_checked(self, out, n, problems, starts, broken=False):
        """Start n of the installed updater, to its end; False when the point cannot go on."""
        why = self.update_problem()
        if why:
            # The user has nothing left to start.
            problems.append(why + (" after the power cut" if n == 1 else f" after {self.start_name(n - 1)}"))
            return False
        end = self.run_to_end(out)
        if end == "hung":
            logged = any(line[:23] >= self.started_at for log in self.log_names()
                         for line in self.lines(os.path.join(self.logs, log)))
            problems.append(f"{self.start_name(n)} hung" + ("" if logged else " (nothing in its log)"))
            return False
        note = ""
        if broken and not end.startswith("failed"):
            if self.fetched_client_ini():
                problems.append(f"{self.start_name(n)} with the broken release did not fail")
            else:
                # A continued session installs from the product ini it verified before the cut
                # and never reads the server's new one.
                note = " (kept its verified product ini)"
        state, more = self.after_start(n)
        # A failed start that leaves a whole version is allowed (the next one must do better);
        # it is shown with its reason.
        failed = f" ({end})" if end.startswith("failed") and not broken else ""
        starts.append(("broken: " if broken else "") + state + failed + note + self.recovery())
        problems += more
        return True

    def run_point(self, point, restart):
        problems = []
        starts = []
        self.use_release(point.release)
        self.prepare()
        self.slow = "download" in point.name
        blocker = os.path.join(self.config, "postinstall_ran")
        if point.fault == "postinstall":
            os.makedirs(blocker)
        if point.release == "rollback":
            self.serve_rollback("broken" if point.fault == "broken" else "healthy")
        outfile = os.path.join(self.work, "update.out")
        with open(outfile, "ab") as out:
            if point.pattern is None:
                # The calm rows: a whole run, then the cut.
                killed, last = "nothing (calm run)", ""
                broken = point.fault == "broken"
                self.start_checked(out, 0, problems, starts, broken=broken)
                if not broken:
                    if [x.split(" ")[0] for x in starts[-1:]] != ["v2"]:
                        problems.append("the run without faults did not end at version 2")
                    left = self.unsynced(self.install)
                    if left:
                        problems.append("unsynced after the update: " + ", ".join(left[:4])
                                        + ("…" if len(left) > 4 else ""))
                self.power_cut()
                if broken and point.release == "rollback":
                    # The release is mended after the failed run; the user starts again.
                    self.serve_rollback("healthy")
            else:
                killed, last = self.killed_run(point, out)
                if killed.startswith("nothing"):
                    if EXPANDED.search(point.name) and point.occurrence > 1:
                        # How many files a rollback restores depends on how far the parallel
                        # replacements got: this run wrote the line fewer times than the first.
                        killed = f"nothing (line written fewer than {point.occurrence} times)"
                    else:
                        problems.append(f"point not reached (no line /{point.pattern}/ #{point.occurrence})")
            after = self.describe(self.snapshot(self.install), ignore=(RECORD, ROLLBACK_DIR))
            if point.fault == "postinstall":
                shutil.rmtree(blocker, ignore_errors=True)
            n = 0
            going = True
            current = after
            limit = 2
            if (point.fault == "broken" and point.pattern) or restart == "broken first":
                # Still broken on the server: this start must fail and leave a whole version.
                if point.release == "rollback":
                    self.serve_rollback("broken")
                n += 1
                limit += 1
                going = self.start_checked(out, n, problems, starts, broken=True)
                if point.release == "rollback":
                    self.serve_rollback("healthy")
                current = starts[-1].split(" ")[0] if going else current
            # Then the user starts it (always once: a finished installation may still have to
            # clean up) until it is done or no longer fails, twice at most.
            while going and n < limit and (n == 0 or current != "v2" or "(failed" in starts[-1]):
                n += 1
                going = self.start_checked(out, n, problems, starts)
                current = starts[-1].split(" ")[0] if going else current
        final_tree = self.snapshot(self.install)
        # A completed update leaves update.ini holding the installed version's record alone.
        final_tree = crash_sweep.without_installed_record(final_tree)
        final = "v2" if final_tree == self.v2 else self.describe(final_tree)
        if final == "v2" and final_tree != self.v2:
            final = "v2 but for " + RECORD
        leftovers = self.session_dirs()
        if final != "v2":
            problems.append(f"final {final}")
        # A program deleted while it runs stays in its directory on a FUSE mount until it ends
        # (as a hidden file), so step two cannot remove its own session directory: an empty one
        # is the mount's doing.
        empty = [d for d in leftovers if not os.listdir(os.path.join(self.tmp, d))]
        if set(leftovers) - set(empty):
            problems.append("session left")
        leftovers = [d + (" (empty)" if d in empty else "") for d in leftovers]
        problems += self.sanitizer_problems(outfile)
        failed = sum(1 for x in starts if "(failed" in x)
        return dict(name=point.name, restart=restart, killed=killed, last=last, after=after,
                    starts=" → ".join(starts) or "-", final=final, leftovers=",".join(leftovers) or "-",
                    verdict="FAIL: " + "; ".join(problems) if problems else
                    "ok" + (f" ({failed} failed start{'s' if failed > 1 else ''})" if failed else ""))

    def keep(self, dest):
        shutil.rmtree(dest, ignore_errors=True)

        def skipped(top, names):
            # The mount shows what the power cut left: its backing directory is the same again.
            # LazyFS's fifo would block the copy; sockets cannot be copied.
            out = []
            for name in names:
                kind = stat.S_IFMT(os.lstat(os.path.join(top, name)).st_mode)
                if (top == self.work and name == "backing") or kind not in (stat.S_IFREG, stat.S_IFDIR,
                                                                            stat.S_IFLNK):
                    out.append(name)
            return out

        shutil.copytree(self.work, dest, symlinks=True, ignore=skipped)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--releases-needed", action="store_true",
                        help="print the release variants that the chosen rows use, and end")
    parser.add_argument("--release")
    parser.add_argument("--work")
    parser.add_argument("--base")
    parser.add_argument("--slow-base")
    parser.add_argument("--lazyfs", help="lazyfs.sh (LAZYFS_BIN names the binary)")
    parser.add_argument("--cache-size", default="", help="LazyFS cache (default: from the release's size)")
    parser.add_argument("--run-timeout", type=float, default=180)
    parser.add_argument("--only", default="", help="comma-separated row numbers")
    parser.add_argument("--keep", default="", help="directory to keep the work tree of failed rows in")
    args = parser.parse_args()
    rows = table()
    wanted = {int(n) for n in args.only.split(",") if n}
    unknown = wanted - {n for n, _, _ in rows}
    if unknown:
        parser.error("no row " + ", ".join(map(str, sorted(unknown))))
    rows = [r for r in rows if not wanted or r[0] in wanted]
    if args.releases_needed:
        print(",".join(sorted({p.release for _, p, _ in rows} - {"demo"})))
        return 0
    if not (args.release and args.work and args.base and args.slow_base and args.lazyfs):
        parser.error("--release, --work, --base, --slow-base and --lazyfs are required")
    sweep = PowerLossSweep(args)
    results = []
    # A signal ends the sweep through the finally below, which unmounts.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    def harness_row(point, restart, e):
        return dict(name=point.name, restart=restart, killed="-", last="", after="-", starts="-",
                    final="-", leftovers="-", verdict=f"FAIL: harness: {e}")

    try:
        for number, point, restart in rows:
            try:
                expanded = sweep.expand(number, point, restart)
            except HarnessError as e:
                expanded = []
                results.append(dict(harness_row(point, restart, e), number=str(number)))
            for label, each, _ in expanded:
                try:
                    row = sweep.run_point(each, restart)
                except HarnessError as e:
                    row = harness_row(each, restart, e)
                row["number"] = label
                results.append(row)
                print(f"{label:>4} {row['name']:<44} {row['restart']:<12} killed {row['killed']:<16} "
                      f"after the cut {row['after'][:40]:<40} starts {row['starts'][:60]} -> {row['verdict']}",
                      flush=True)
                print(f"     last log line of the killed step: {row['last']}", flush=True)
                if row["verdict"].startswith("FAIL") and args.keep:
                    sweep.keep(os.path.join(args.keep, f"row{label}"))
    finally:
        sweep.unmount()
    print()
    print("| # | point | restart | killed | after the power cut | starts (state after each) | final "
          "| leftovers | verdict |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['number']} | {r['name']} | {r['restart']} | {r['killed']} | {r['after']} | {r['starts']} "
              f"| {r['final']} | {r['leftovers']} | {r['verdict']} |")
    failed = [r for r in results if r["verdict"].startswith("FAIL")]
    print(f"\n{len(results) - len(failed)} of {len(results)} rows ok ({time.monotonic() - started:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
