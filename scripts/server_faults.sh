#!/usr/bin/env bash
# Server faults over the demo's two-step update: nginx serves the demo releases, and the installed
# updater reaches it (version service and downloads) through scripts/fault_proxy.py, which breaks
# chosen answers a number of times: resets, truncated bodies with and without a length, stalls,
# error statuses, slow drips. For each row of the table below, version 1 is installed afresh and
# its updater started as a user would. The run must either complete the update (installation
# byte-identical to version 2, the new client started) or fail cleanly (installation as version 1,
# or 2 if step two was done, the failure named in the log, no process left but the updater
# waiting in its error box). After a failure the fault is removed and the installed updater
# started again: that run must complete the update. No session directory may be left.
#
# Usage: scripts/server_faults.sh --update PROGRAM --vlr-release PROGRAM --work DIR [--only N,...]
#   --work DIR   scratch directory, made afresh (one left by an earlier run is replaced); the tree
#                of each failed row is kept in DIR/failed/rowN
#   --only       run only these rows (numbers from the table)
# A failed run ends in a message box; the updater is killed once its log names the failure (the
# box cannot be answered offscreen). Runs are sequential. Prints a table; exit 1 if a row fails.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/work_dir.sh
. "$top/scripts/work_dir.sh"
# shellcheck source=scripts/demo_nginx.sh
. "$top/scripts/demo_nginx.sh"

usage() {
  sed -n '12,12p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}

update="" release_tool="" work="" only=""
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=${2:-}; shift 2 || usage ;;
    --vlr-release) release_tool=${2:-}; shift 2 || usage ;;
    --work) work=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[ -n "$update" ] && [ -n "$release_tool" ] && [ -n "$work" ] || usage
[[ $only =~ ^([0-9]+(,[0-9]+)*)?$ ]] || usage
make_work_dir "$work" .vlr-faults-work "server_faults.sh: $work exists and is not a fault-table work directory"
trap demo_nginx_stop EXIT

echo "== making the demo releases"
"$top/scripts/demo_release.sh" --update "$update" --vlr-release "$release_tool" --out "$work/release" \
  >"$work/release.out" 2>&1 || { cat "$work/release.out" >&2; exit 1; }

echo "== starting nginx"
mkdir -p "$work/nginx"
demo_nginx_start "$work/release/www" "$work/nginx" vlr-client-2 ||
  { echo "server_faults.sh: nginx did not start: $(tail -n 3 "$work/nginx/error.log")" >&2; exit 1; }

echo "== running the table"
status=0
PYTHONDONTWRITEBYTECODE=1 python3 - "$top/scripts" "$work" "http://127.0.0.1:$nginx_port/" "$only" \
  <<'PY' || status=$?
import argparse
import os
import re
import shutil
import sys
import time

scripts, work, upstream, only = sys.argv[1:5]
sys.path.insert(0, scripts)
from crash_sweep import Sweep  # noqa: E402  the sweep's installation, process and state helpers
from fault_proxy import FaultProxy, Rule  # noqa: E402

VERSION_ANSWER = r"^/vlr-client-2$"
STEP1_PACKED_INI = r"^/2/update_linux_amd64\.ini\._lzma2_$"
STEP1_SIGNATURE = r"^/2/update_linux_amd64\.ini\.sig$"
STEP1_INIS = r"^/2/update_linux_amd64\.ini\."
UPDATER_PATCH = r"^/2/update/update\.1_patch_$"
STEP2_PACKED_INI = r"^/2/vlr_client_linux_amd64\.ini\._lzma2_$"
STEP2_SIGNATURE = r"^/2/vlr_client_linux_amd64\.ini\.sig$"
CLIENT_PATCHES = r"^/2/client/.*\.1_patch_$"
CLIENT_PROGRAM_PATCH = r"^/2/client/vlrclient_linux_amd64\.1_patch_$"
LIBRARY_PATCH = r"^/2/client/lib/libvlrvoice\.so\.1_patch_$"
NEW_CLIENT_FILE = r"^/2/client/data/profiles/noise_gate\.conf\._lzma2_$"

# (fault, rules as (path pattern, fault, count), expected outcome of the first run)
# A download is tried five times in a run, the version answer once: a fault that fires up to four
# times on one file is survived by the same run, the fifth one (or any on the version answer)
# fails it. A stall or a drip slower than the updater's patience costs about 16 s per attempt (the
# version answer: 30 s).
ROWS = [
    ("500", [(VERSION_ANSWER, "500", 1)], "fails"),
    ("connection reset mid-body", [(VERSION_ANSWER, "reset", 1)], "fails"),
    ("truncated, no Content-Length", [(VERSION_ANSWER, "truncate-nolength", 1)], "fails"),
    # Cut after its first field the answer still decodes, but names no channel.
    ("truncated to 2 bytes, no Content-Length", [(VERSION_ANSWER, "truncate-nolength:2", 1)], "fails"),
    ("stall: nothing at all", [(VERSION_ANSWER, "stall", 1)], "fails"),
    ("404 twice", [(STEP1_PACKED_INI, "404", 2)], "completes"),
    ("503 five times", [(STEP1_PACKED_INI, "503", 5)], "fails"),
    ("stall: nothing at all", [(STEP1_PACKED_INI, "stall", 1)], "completes"),
    ("connection reset mid-body, 3 times", [(STEP1_SIGNATURE, "reset", 3)], "completes"),
    ("slow drip (32 bytes / 0.25 s)", [(STEP1_INIS, "drip:32:0.25", 2)], "completes"),
    ("truncated, full Content-Length, twice", [(UPDATER_PATCH, "truncate", 2)], "completes"),
    ("truncated, no Content-Length", [(UPDATER_PATCH, "truncate-nolength", 1)], "completes"),
    ("stall after the headers", [(UPDATER_PATCH, "stall-headers", 1)], "completes"),
    ("500 five times", [(STEP2_PACKED_INI, "500", 5)], "fails"),
    # The product ini and its signature come without a known size: cut short without a length
    # they fail the run when unpacked or checked, and are removed for the next run to fetch.
    ("truncated, no Content-Length", [(STEP2_PACKED_INI, "truncate-nolength", 1)], "fails"),
    ("truncated, no Content-Length", [(STEP2_SIGNATURE, "truncate-nolength", 1)], "fails"),
    ("drip slower than the time-out (16 bytes / 20 s)", [(STEP2_SIGNATURE, "drip:16:20", 1)], "completes"),
    ("connection reset mid-body, 4 times", [(CLIENT_PATCHES, "reset", 4)], "completes"),
    ("slow drip (64 bytes / 0.2 s)", [(CLIENT_PATCHES, "drip:64:0.2", 4)], "completes"),
    ("truncated, full Content-Length, 4 times", [(CLIENT_PROGRAM_PATCH, "truncate", 4)], "completes"),
    ("truncated, no Content-Length", [(CLIENT_PROGRAM_PATCH, "truncate-nolength", 1)], "completes"),
    ("404 five times", [(NEW_CLIENT_FILE, "404", 5)], "fails"),
    ("stall after the headers, 5 times", [(LIBRARY_PATCH, "stall-headers", 5)], "fails"),
]

# A run is over for the watcher when one of these shows in a log of the run.
FAILURE = re.compile(r"\tWindow: Update cancelled$|\tFatal error: ")
SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")
RUN_TIMEOUT = 400


class Table:
    def __init__(self):
        self.proxy = FaultProxy(upstream, log=os.path.join(work, "proxy.log")).start()
        self.run_dir = os.path.join(work, "run")
        self.sweep = Sweep(argparse.Namespace(release=os.path.join(work, "release"), work=self.run_dir,
                                              base=self.proxy.url, slow_base=self.proxy.url,
                                              run_timeout=RUN_TIMEOUT))
        self.out = os.path.join(self.run_dir, "update.out")

    def logs(self):
        try:
            return set(os.listdir(self.sweep.logs))
        except FileNotFoundError:
            return set()

    def log_text(self, names):
        text = ""
        for name in sorted(names):
            try:
                with open(os.path.join(self.sweep.logs, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def run(self):
        """Starts the installed updater and watches its run. Returns the outcome ("completed",
        "failed", "hung" or "ended" without the update), what is wrong with it, the text of the
        run's logs and the state of the installation."""
        before = self.logs()
        config = self.sweep.config
        for note in ("client_started", "postinstall_ran"):
            if os.path.isfile(os.path.join(config, note)):
                os.remove(os.path.join(config, note))
        with open(self.out, "ab") as out:
            child = self.sweep.start(out)
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            new = self.logs() - before
            text = self.log_text(new)
            if any(FAILURE.search(line) for line in text.splitlines()):
                # The updater waits in its error box now; nothing else may run.
                time.sleep(0.5)
                running = sorted(os.path.basename(exe) for exe in self.sweep.own_processes().values())
                state = self.sweep.state()
                self.sweep.kill_all()
                child.wait()
                text = self.log_text(self.logs() - before)
                details = []
                if running != ["update"]:
                    details.append("running besides the box: " + (",".join(running) or "nothing"))
                if state not in ("v1", "v1+record", "v2"):
                    details.append("installation " + state)
                return "failed", details, text, state
            child.poll()
            if child.returncode is not None and not self.sweep.own_processes():
                break
            if time.monotonic() > deadline:
                self.sweep.kill_all()
                child.wait()
                return "hung", [f"no end after {RUN_TIMEOUT} s"], self.log_text(new), self.sweep.state()
            time.sleep(0.1)
        text = self.log_text(self.logs() - before)
        state = self.sweep.state()
        details = []
        if state != "v2":
            details.append("installation " + state)
        marker = os.path.join(config, "client_started")
        try:
            with open(marker) as f:
                started = f.read()
        except OSError:
            started = ""
        if not re.search(r"^Velloran demo client 2\.0, voice library 2\.0$", started, re.M) or \
                not re.search(r"^exit 0$", started, re.M):
            details.append("client 2 not started")
        if not os.path.isfile(os.path.join(config, "postinstall_ran")):
            details.append("post-install did not run")
        return ("completed" if not details else "ended"), details, text, state

    @staticmethod
    def failure_line(text, faulted):
        """The last line of the log that says what failed: the version query, or a file the proxy
        broke (a broken signature names the product ini it signs); empty when there is none."""
        lines = []
        for line in text.splitlines():
            for mark in ("\tWindow: ", "\tFatal error: "):
                if mark in line:
                    lines.append(line.split(mark, 1)[1])
        # Progress lines name every file; they say nothing about a failure.
        lines = [line for line in lines if not re.match(r"(Abort )?[Dd]ownloading ", line)]
        names = []
        for path, _ in faulted:
            if path == "/vlr-client-2":
                names += ["Failed to query latest client", "Update server returned"]
            else:
                names += [os.path.basename(path), os.path.basename(path).removesuffix(".sig")]
        # The last one: a failed attempt's line comes before the failure of the run.
        named = [line for line in lines if any(n in line for n in names)]
        return named[-1] if named else ""

    def run_row(self, number, row):
        fault, rules, expected = row
        started = time.monotonic()
        self.sweep.prepare()
        mark = len(self.proxy.faulted())
        self.proxy.set_rules([Rule(*rule) for rule in rules])
        first, details, text, after = self.run()
        faulted = self.proxy.faulted(mark)
        self.proxy.clear()
        problems = list(details)
        failure = self.failure_line(text, faulted) if first == "failed" else ""
        if first == "failed":
            if not failure:
                problems.append("failure not named in the log")
        elif first != "completed":
            problems.append(f"first run {first}")
        outcome = {"completed": "completes", "failed": "fails"}.get(first, first)
        if outcome != expected:
            problems.append(f"expected: {expected}")
        if not faulted:
            problems.append("the fault never fired")
        restarts = 0
        final, final_state = first, after
        while final != "completed" and restarts < 2:
            restarts += 1
            final, more, _, final_state = self.run()
            if final != "completed":
                problems.append(f"restart {restarts} {final}" + (": " + ", ".join(more) if more else ""))
        if restarts > 1:
            problems.append("the first restart did not complete the update")
        leftovers = self.sweep.session_dirs()
        if leftovers:
            problems.append("session left: " + ",".join(leftovers))
        try:
            with open(self.out, errors="replace") as f:
                if SANITIZER.search(f.read()):
                    problems.append("sanitizer report")
        except OSError:
            pass
        # Sanitizer reports of the detached step two go to files (see Sweep.env); a file that only
        # lists the suppressions used reports nothing.
        folder = getattr(self.sweep, "sanitizer_logs", "")
        reports = []
        for name in sorted(os.listdir(folder)) if folder and os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), errors="replace") as f:
                if SANITIZER.search(f.read()):
                    reports.append(name)
        if reports:
            problems.append("sanitizer report: " + ",".join(reports))
        where = {}
        for path, _ in faulted:
            where[path.lstrip("/")] = where.get(path.lstrip("/"), 0) + 1
        failure = failure.replace(self.sweep.tmp + "/", "$TMPDIR/")
        result = dict(number=number, fault=fault, expected=expected,
                      where=", ".join(f"{p} x{n}" for p, n in where.items()) or "-",
                      first=first + (f" ({after})" if first != "completed" else ""), failure=failure,
                      restarts=restarts, final="version 2" if final == "completed" else f"{final} ({final_state})",
                      seconds=time.monotonic() - started,
                      verdict="FAIL: " + "; ".join(problems) if problems else "ok")
        if problems:
            dest = os.path.join(work, "failed", f"row{number}")
            shutil.rmtree(dest, ignore_errors=True)
            try:
                shutil.copytree(self.run_dir, dest, symlinks=True, ignore_dangling_symlinks=True)
            except shutil.Error:
                pass  # the single-instance guards' sockets cannot be copied
        return result


def main():
    chosen = [int(n) for n in only.split(",") if n] or list(range(1, len(ROWS) + 1))
    bad = [n for n in chosen if not 1 <= n <= len(ROWS)]
    if bad:
        print(f"server_faults.sh: no row {bad[0]} (1 to {len(ROWS)})", file=sys.stderr)
        return 2
    table = Table()
    results = []
    try:
        for number in chosen:
            r = table.run_row(number, ROWS[number - 1])
            results.append(r)
            print(f"{number:2} {r['fault'][:40]:<40} {r['where'][:60]:<60} first {r['first']:<10} "
                  f"restarts {r['restarts']} final {r['final']:<10} {r['seconds']:4.0f} s -> {r['verdict']}",
                  flush=True)
            if r["failure"]:
                print(f"     named failure: {r['failure']}", flush=True)
    finally:
        table.sweep.kill_all()
        table.proxy.stop()
    print()
    print("| row | fault | where (requests broken) | first run | restarts | final | time | verdict |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        first = r["first"] + (f": {r['failure']}" if r["failure"] else "")
        print(f"| {r['number']} | {r['fault']} | {r['where']} | {first} | {r['restarts']} | {r['final']} "
              f"| {r['seconds']:.0f} s | {r['verdict']} |")
    failed = [r for r in results if r["verdict"] != "ok"]
    print(f"\n{len(results) - len(failed)} of {len(results)} rows ok")
    return 1 if failed else 0


sys.exit(main())
PY
exit "$status"
