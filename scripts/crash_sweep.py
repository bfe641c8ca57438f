#!/usr/bin/env python3
"""Kills the demo's two-step update with SIGKILL at chosen points and checks that it recovers.

Each point names a line of the updater's log (and which step writes it). The driver installs
version 1 afresh, starts the installed `update` as a user would, watches the log directory and
kills every updater process of the scratch tree as soon as the line appears (optionally a little
later, to land mid-download). Then it starts the installed `update` again, at most three times
in all, until the installation is byte-identical to version 2. At the end no session directory
may be left in the temporary directory.

Called by scripts/crash_sweep.sh, which makes the releases; see there for the options.
"""
import argparse
import collections
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# (name, step whose log is watched, pattern, occurrence, delay in s, fault, release)
# fault "postinstall": the release's required post-install command fails and the updater waits
# in its error box; the obstacle is removed before the restarts.
# fault "broken": the broken release is served for the killed run and the first restart, which
# must fail again and leave version 1, or each file whole as version 1 or 2 has it (see
# run_point); then the healthy release is served and the next start must complete version 2.
# release: "demo", or a variant of scripts/crash_sweep_variants.sh served below its name.
Point = collections.namedtuple("Point", "name step pattern occurrence delay fault release",
                               defaults=(None, "demo"))
POINTS = [Point(*p) for p in [
    ("version query", 1, r"clientType \"update_linux_amd64\"", 1, 0, None),
    ("session record written", 1, r"UpdateiniData::modify write result", 1, 0, None),
    ("product ini download (step 1)", 1, r"Requesting download of .*update_linux_amd64\.ini\._lzma2_", 1, 0.2, None),
    ("product ini unpacking (step 1)", 1, r"unpackFile .*update_linux_amd64\.ini", 1, 0, None),
    ("signature download (step 1)", 1, r"Requesting download of .*update_linux_amd64\.ini\.sig", 1, 0.1, None),
    ("work lists (step 1)", 1, r"ADD PATCH \"update\"", 1, 0, None),
    ("copying updater files", 1, r"Copying updater files", 1, 0, None),
    ("mid-download of the updater patch", 1, r"Requesting download of .*update\.1_patch_", 1, 0.8, None),
    ("after the downloads (step 1)", 1, r"Download finished: \"update/update\.1_patch_\"", 1, 0, None),
    ("patching the new updater", 1, r"FileTaskSpecification_patch srcFile", 1, 0.05, None),
    ("new updater assembled", 1, r"chmod \+x", 1, 0, None),
    ("session ini for step two", 1, r"modifyTempIni", 1, 0, None),
    ("step one finished", 1, r"onUpdateFinished", 1, 0, None),
    ("right after the hand-over", 1, r"started .* pid \d+", 1, 0, None),
    ("starting step two", 1, r"\tstarting \".*/update\"$", 1, 0, None),
    ("step two starting", 2, r"CLIENTUPDATE true", 1, 0, None),
    ("step two continues the session", 2, r"Continuing previous session", 1, 0, None),
    ("product ini download (step 2)", 2, r"Requesting download of .*vlr_client_linux_amd64\.ini\._lzma2_", 1, 0.2, None),
    ("work lists (step 2)", 2, r"prepostinstall cmd", 1, 0, None),
    ("mid-download of the client patches", 2, r"Requesting download of .*vlrclient_linux_amd64\.1_patch_", 1, 0.3, None),
    ("after the downloads (step 2)", 2, r"Download finished: \"client/vlrclient_linux_amd64\.1_patch_\"", 1, 0, None),
    ("first replacement", 2, r"FileReplaceTaskSpecification: spec", 1, 0, None),
    ("between two replacements", 2, r"Set executable flag on", 1, 0, None),
    ("patching into the installation", 2, r"ApplyEnsemblePatch status", 2, 0, None),
    ("replacing the updater itself", 2, r"FileReplaceTaskSpecification: spec: \"update\._lzma2_\"", 1, 0.05, None),
    ("delete step", 2, r"Deleted file", 1, 0, None),
    ("post-install command", 2, r"Starting \"tools/postinstall\.sh\"", 1, 0, None),
    ("clean-up", 2, r"Removing temporary files", 1, 0, None),
    ("step two finished", 2, r"onUpdateFinished", 1, 0, None),
    ("error box after a failed post-install", 2, r"Process exit code: [1-9]", 1, 0.5, "postinstall"),
    ("pre-install command running", 2, r"Starting \"tools/preinstall\.sh\"", 1, 1, None, "preinstall"),
    ("restoring files after a failed replacement", 2, r"Window: rolling back file updates", 1, 0, "broken",
     "rollback"),
]]

LOG_STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\t\w+\t\|\t")



# A completed update records the version it installed in the installation's update.ini (group
# [installed]); an installation of version 2 holds that record and nothing else in the file.
INSTALLED_RECORD = "update.ini"
INSTALLED_RECORD_DIGEST = hashlib.sha256(b"[installed]\nversion=2\n").hexdigest()


def without_installed_record(tree):
    """tree without update.ini when the file is the record of version 2 alone."""
    entry = tree.get(INSTALLED_RECORD)
    if entry is None or entry[:2] != ("file", INSTALLED_RECORD_DIGEST):
        return tree
    return {k: v for k, v in tree.items() if k != INSTALLED_RECORD}


class Sweep:
    def __init__(self, args):
        self.release = os.path.abspath(args.release)
        self.work = os.path.abspath(args.work)
        self.base = args.base
        self.slow_base = args.slow_base
        self.slow = False
        self.run_timeout = args.run_timeout
        self.install = os.path.join(self.work, "installation")
        self.tmp = os.path.join(self.work, "tmp")
        self.logs = os.path.join(self.tmp, "velloran_update_log")
        self.config = os.path.join(self.work, "config")
        self.sanitizer_logs = os.path.join(self.work, "sanitizer")
        self.variant = "demo"
        self.versions = {}
        self.use_release("demo")

    def install_dir(self, version):
        if self.variant == "demo":
            return os.path.join(self.release, "install", str(version))
        return os.path.join(self.release, "variants", self.variant, "install", str(version))

    def use_release(self, variant):
        """Serves the given release (its versions 1 and 2 as installed are what state() names)."""
        self.variant = variant
        if variant not in self.versions:
            self.versions[variant] = (self.snapshot(self.install_dir(1)), self.snapshot(self.install_dir(2)))
        self.v1, self.v2 = self.versions[variant]

    def serve_rollback(self, which):
        """Points the rollback variant's version 2 at its healthy or its broken release."""
        www = os.path.join(self.release, "www", "rollback")
        link = os.path.join(www, "2.next")
        os.symlink(f"../rollback-{which}/2", link)
        os.replace(link, os.path.join(www, "2"))

    @staticmethod
    def snapshot(root):
        """Path -> (kind, digest or link target, executable) of every entry below root."""
        tree = {}
        for top, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(top, name)
                rel = os.path.relpath(path, root)
                if os.path.islink(path):
                    tree[rel] = ("link", os.readlink(path), False)
                elif os.path.isdir(path):
                    tree[rel] = ("dir", b"", False)
                else:
                    digest = hashlib.sha256()
                    with open(path, "rb") as f:
                        for block in iter(lambda: f.read(1 << 20), b""):
                            digest.update(block)
                    tree[rel] = ("file", digest.hexdigest(), os.access(path, os.X_OK))
        return tree

    def state(self):
        now = self.snapshot(self.install)
        if without_installed_record(now) == self.v2:
            return "v2"
        if now == self.v1:
            return "v1"
        if {k: v for k, v in now.items() if k != "update.ini"} == self.v1:
            return "v1+record"
        # Each file as one of the two versions has it, none missing, partial or foreign.
        rest = {k: v for k, v in now.items() if k != "update.ini"}
        paths = set(rest)
        if (set(self.v1) & set(self.v2)) <= paths <= (set(self.v1) | set(self.v2)) and all(
                v in (self.v1.get(k), self.v2.get(k)) for k, v in rest.items()):
            newer = sorted(k for k, v in rest.items() if v == self.v2.get(k) and v != self.v1.get(k))
            return "whole(v2: " + ",".join(newer[:3]) + ("…" if len(newer) > 3 else "") + ")"
        # Name what differs from version 2, briefly.
        diff = sorted(set(now) ^ set(self.v2)) + sorted(p for p in now if p in self.v2 and now[p] != self.v2[p])
        return "mixed(" + ",".join(diff[:4]) + ("…" if len(diff) > 4 else "") + ")"

    def env(self, slow=False):
        env = dict(os.environ)
        env.update(TMPDIR=self.tmp, HOME=os.path.join(self.work, "home"),
                   XDG_RUNTIME_DIR=os.path.join(self.work, "xdg"), VLR_CONFIG_DIR=self.config + "/",
                   VLR_VERSION_URL=self.base_for(slow) + "vlr-client-2", VLR_DOWNLOAD_BASE=self.base_for(slow),
                   QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        # An AddressSanitizer report of any updater process, the detached step two included,
        # lands in a file of the work directory, where the point's verdict looks for it. (In a
        # combined build UBSan ignores log_path and writes to standard error, which every updater
        # process inherits: update.out, also checked.)
        # Whole stacks, as scripts/test.sh has them: the suppressions of the toolkit's own leaks
        # (tests/lsan.supp) name frames that the fast unwinder does not reach.
        for name, prefix, extra in (("ASAN_OPTIONS", "asan", ["fast_unwind_on_malloc=0"]),
                                    ("UBSAN_OPTIONS", "ubsan", [])):
            options = [o for o in env.get(name, "").split(":") if o]
            env[name] = ":".join(options + extra + ["log_path=" + os.path.join(self.sanitizer_logs, prefix)])
        leak = [o for o in env.get("LSAN_OPTIONS", "").split(":") if o]
        if not any(o.startswith("suppressions=") for o in leak):
            supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lsan.supp")
            leak.append("suppressions=" + os.path.normpath(supp))
        # Otherwise the list of suppressions used is written to the log file of every process.
        env["LSAN_OPTIONS"] = ":".join(leak + ["print_suppressions=0"])
        return env

    def base_for(self, slow):
        base = self.slow_base if slow else self.base
        return base if self.variant == "demo" else base + self.variant + "/"

    def own_processes(self):
        """pid -> program of the processes whose program lies below the work directory."""
        found = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                # Step two's program is deleted with its session directory during clean-up.
                exe = os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().decode(errors="replace")
            except OSError:
                continue
            # Scripts (the client's start script, install commands) run under /bin/sh.
            if int(pid) != os.getpid() and (exe.startswith(self.work + "/") or (self.work + "/") in cmdline):
                found[int(pid)] = exe
        return found

    def updaters(self):
        return {pid: exe for pid, exe in self.own_processes().items() if os.path.basename(exe) == "update"}

    def kill_all(self):
        for pid in self.own_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def mount_scratch(self):
        """Called once the work directory is new, before the installation is laid."""

    def prepare(self):
        self.kill_all()
        for _ in range(50):
            try:
                shutil.rmtree(self.work)
            except FileNotFoundError:
                break
            except OSError:
                # A dying process may still write for a moment.
                time.sleep(0.1)
                self.kill_all()
            else:
                break
        os.makedirs(self.work)
        self.mount_scratch()
        shutil.copytree(self.install_dir(1), self.install, symlinks=True)
        for d in (self.config, self.tmp, os.path.join(self.work, "home"), self.sanitizer_logs):
            os.makedirs(d)
        os.makedirs(os.path.join(self.work, "xdg"), mode=0o700)

    def start(self, out):
        return subprocess.Popen(["./update"], cwd=self.install, env=self.env(self.slow), stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)

    def step_of(self, path):
        try:
            with open(path, errors="replace") as f:
                return 2 if "CLIENTUPDATE true" in f.read() else 1
        except OSError:
            return 0

    def lines(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def run_ended(self, child):
        child.poll()
        return child.returncode is not None and not self.own_processes()

    def wait_quiet(self, child, deadline):
        """Waits until no program of the work directory runs; False on timeout."""
        while time.monotonic() < deadline:
            child.poll()
            if child.returncode is not None and not self.own_processes():
                return True
            time.sleep(0.1)
        return False

    def log_names(self):
        return set(os.listdir(self.logs)) if os.path.isdir(self.logs) else set()

    def hits(self, seen_logs, step, rx):
        """Lines matching rx in the logs of the step that are not in seen_logs; and those logs."""
        hits = 0
        logs = sorted(self.log_names() - seen_logs)
        for log in logs:
            path = os.path.join(self.logs, log)
            if self.step_of(path) == step:
                hits += sum(1 for line in self.lines(path) if rx.search(line))
        return hits, logs

    def failing_run(self, out):
        """Starts the installed updater, which must fail: waits for step two's cancellation (the
        window then shows its error box, where a user closes it) or for the end. Returns
        whether the cancellation was seen; False also on timeout."""
        rx = re.compile(r"Window: Update cancelled")
        seen_logs = self.log_names()
        child = self.start(out)
        deadline = time.monotonic() + self.run_timeout
        while time.monotonic() < deadline:
            if self.hits(seen_logs, 2, rx)[0]:
                self.kill_all()
                child.wait()
                return True
            child.poll()
            if child.returncode is not None and not self.own_processes():
                return False
            time.sleep(0.1)
        self.kill_all()
        child.wait()
        return False

    def kill_updaters(self):
        """SIGKILLs every updater process; returns which steps were hit."""
        victims = self.updaters()
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return " + ".join(sorted("step 2" if "velloran_temp" in exe else "step 1"
                                 for exe in victims.values())) or "nothing (already ended)"

    def partial_downloads(self):
        return [f for _, _, files in os.walk(self.tmp) for f in files if f.endswith(".part")]

    def last_line(self, step, logs):
        last = ""
        for log in logs:
            if self.step_of(os.path.join(self.logs, log)) == step:
                tail = self.lines(os.path.join(self.logs, log))
                last = LOG_STAMP.sub("", tail[-1]) if tail else ""
        return last

    @staticmethod
    def with_partial(last, parts):
        if parts:
            last += "  [partial: " + ", ".join(parts) + "]"
        return last[:90] if not parts else last

    def kill_at_point(self, child, step, logs):
        """The kill itself, once the point's line is there. Returns (what was killed, last line)."""
        what = self.kill_updaters()
        # A half-written download shows that the kill landed mid-way.
        parts = self.partial_downloads()
        time.sleep(0.2)
        last = self.last_line(step, logs)
        # The client may have been started already; it is not under test.
        self.kill_all()
        child.wait()
        return what, self.with_partial(last, parts)

    def killed_run(self, point, out):
        """Runs until the point's line appears, then kills. Returns (what was killed, last line)."""
        step, occurrence, delay = point.step, point.occurrence, point.delay
        rx = re.compile(point.pattern)
        seen_logs = self.log_names()
        child = self.start(out)
        deadline = time.monotonic() + self.run_timeout
        while time.monotonic() < deadline:
            hits, logs = self.hits(seen_logs, step, rx)
            if hits >= occurrence:
                if delay:
                    time.sleep(delay)
                return self.kill_at_point(child, step, logs)
            if self.run_ended(child):
                # A run waiting in its error box counts as ended; the user closes it.
                self.kill_all()
                child.wait()
                return "nothing (run ended before the point)", ""
            time.sleep(0.005)
        self.kill_all()
        child.wait()
        return "nothing (timeout before the point)", ""

    def session_dirs(self):
        return sorted(d for d in os.listdir(self.tmp) if d.startswith("velloran_temp"))

    def sanitizer_problems(self, outfile):
        with open(outfile, "rb") as f:
            text = f.read().decode(errors="replace")
        report = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")
        reports = []
        if os.path.isdir(self.sanitizer_logs):
            for log in sorted(os.listdir(self.sanitizer_logs)):
                with open(os.path.join(self.sanitizer_logs, log), "rb") as f:
                    if report.search(f.read().decode(errors="replace")):
                        reports.append(log)
        if report.search(text) or reports:
            return ["sanitizer report" + (" (" + ", ".join(reports) + ")" if reports else "")]
        return []

    def run_point(self, point):
        name, fault = point.name, point.fault
        self.use_release(point.release)
        self.prepare()
        # Downloads are caught half-way on a server that drips them; restarts use the same one,
        # as the user's environment does not change.
        self.slow = "download" in name
        blocker = os.path.join(self.config, "postinstall_ran")
        if fault == "postinstall":
            # Writing the note fails, so the required command fails.
            os.makedirs(blocker)
        if fault == "broken":
            self.serve_rollback("broken")
        outfile = os.path.join(self.work, "update.out")
        problems = []
        broken = ""
        with open(outfile, "ab") as out:
            killed, last = self.killed_run(point, out)
            after_kill = self.state()
            if fault == "postinstall":
                shutil.rmtree(blocker, ignore_errors=True)
            runs = 1
            final = after_kill
            hung = False
            missing = False
            if fault == "broken":
                # Still broken: the next start fails the same way and undoes its replacements.
                runs += 1
                if not self.failing_run(out):
                    problems.append("the restart with the broken release did not fail")
                broken = self.state()
                final = broken
                # The journal lives in memory: files that the killed run had not restored yet
                # stay as version 2 has them, as after a kill during the replacements. What
                # must never be is a file missing, cut short or foreign.
                if broken not in ("v1", "v1+record") and not broken.startswith("whole("):
                    problems.append("not version 1 after the failed restart")
                # Fixed on the server: the next start must complete.
                self.serve_rollback("healthy")
                runs += 1
                child = self.start(out)
                if not self.wait_quiet(child, time.monotonic() + self.run_timeout):
                    hung = True
                    self.kill_all()
                    child.wait()
                final = self.state()
            while final != "v2" and runs < 3:
                if not os.access(os.path.join(self.install, "update"), os.X_OK):
                    # The user has nothing left to start.
                    missing = True
                    break
                runs += 1
                child = self.start(out)
                if not self.wait_quiet(child, time.monotonic() + self.run_timeout):
                    hung = True
                    self.kill_all()
                    child.wait()
                final = self.state()
        leftovers = self.session_dirs()
        if final != "v2":
            problems.append("not version 2")
        if leftovers:
            problems.append("session left")
        if hung:
            problems.append("a restart hung")
        if missing:
            problems.append("installed update missing or not executable")
        if killed.startswith("nothing"):
            problems.append("point not reached")
        problems += self.sanitizer_problems(outfile)
        if broken:
            after_kill += "; after the broken restart " + broken
        return dict(name=name, killed=killed, last=last, after=after_kill, runs=runs, final=final,
                    leftovers=",".join(leftovers) or "-", verdict="FAIL: " + ", ".join(problems) if problems else "ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--releases-needed", action="store_true",
                        help="print the release variants that the chosen points use, and end")
    parser.add_argument("--release")
    parser.add_argument("--work")
    parser.add_argument("--base")
    parser.add_argument("--slow-base")
    parser.add_argument("--run-timeout", type=float, default=120)
    parser.add_argument("--only", default="", help="comma-separated point numbers (1-based)")
    parser.add_argument("--keep", default="", help="directory to keep the work tree of failed points in")
    args = parser.parse_args()
    chosen = [int(n) for n in args.only.split(",") if n] or range(1, len(POINTS) + 1)
    if args.releases_needed:
        print(",".join(sorted({POINTS[n - 1].release for n in chosen} - {"demo"})))
        return 0
    if not (args.release and args.work and args.base and args.slow_base):
        parser.error("--release, --work, --base and --slow-base are required")
    sweep = Sweep(args)
    rows = []
    for number in chosen:
        row = sweep.run_point(POINTS[number - 1])
        row["number"] = number
        rows.append(row)
        print(f"{number:2} {row['name']:<36} killed {row['killed']:<16} runs {row['runs']} "
              f"after kill {row['after'][:30]:<30} final {row['final'][:30]:<6} "
              f"leftovers {row['leftovers']} -> {row['verdict']}", flush=True)
        print(f"     last log line of the killed step: {row['last']}", flush=True)
        if row["verdict"] != "ok" and args.keep:
            dest = os.path.join(args.keep, f"point{number}")
            shutil.rmtree(dest, ignore_errors=True)
            try:
                shutil.copytree(sweep.work, dest, symlinks=True, ignore_dangling_symlinks=True)
            except shutil.Error:
                pass  # the single-instance guards' sockets cannot be copied
    print()
    print("| # | point | killed | runs needed | state after kill | final state | leftovers | verdict |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['number']} | {r['name']} | {r['killed']} | {r['runs']} | {r['after']} | {r['final']} "
              f"| {r['leftovers']} | {r['verdict']} |")
    failed = [r for r in rows if r["verdict"] != "ok"]
    print(f"\n{len(rows) - len(failed)} of {len(rows)} points ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
