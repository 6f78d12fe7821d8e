#!/usr/bin/env python3
"""Runs a real update again and again with the n-th file-system call failing (--kind fail), or
with the n-th read or write moving only half its bytes (--kind short), for every n up to the
number of such calls the update makes, and checks after each run (--rollback: an update whose
last action fails, so that the faults also meet the rollback of everything): exit status 0, a status file (or,
when the status file itself was the failed call, the outcome in the log), and an installation that
is exactly the new tree, or after a failure holds every old file with its old bytes and mode.
With --memory BYTES the program is told of that much memory, so that with a few MiB every add and
patch streams in Execute."""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import OUTCOME_LINE, STATUS  # noqa: E402


def run_once(args, update, base, n):
    """One run with call n failing (0: none). Gives (calls counted, fault line, problems)."""
    work = tempfile.mkdtemp(prefix="run%d-" % n, dir=base)
    try:
        app, upd = updaterun.prepare(work, update)
        report = os.path.join(work, "report")
        env = updaterun.env_without_display(FAULT_ROOT=work, FAULT_AT=str(n),
                                            FAULT_REPORT=report, FAULT_KIND=args.kind,
                                            LD_PRELOAD=args.preload,
                                            **updaterun.memory_env(args))
        proc = updaterun.run_updater(args.updater, app, upd, env)
        problems = []
        exit_problem = updaterun.exit_problem(proc, "", 2000)
        if exit_problem:
            problems.append(exit_problem)
        text = open(report).read() if os.path.exists(report) else ""
        counts = re.findall(r"^count (\d+)$", text, re.M)
        faults = re.findall(r"^fault (\S+) (.*)$", text, re.M)
        fault = faults[0] if faults else None
        count = int(counts[-1]) if counts else -1
        if count < 0:
            problems.append("no call count reported")

        status = updaterun.read_status(upd)
        log = updaterun.read_log(upd)
        outcome = None
        if status is not None and STATUS.match(status):
            outcome = status.split(b":")[0].strip().decode()
        elif fault and re.search(r"(^|/)update\.status(\.part)?$", fault[1]):
            lines = OUTCOME_LINE.findall(log)
            if len(lines) != 1:
                problems.append("status file failed and the log holds no outcome line")
            else:
                outcome = lines[0].split(b":")[0].decode()
        else:
            problems.append("status file %r" % status)
        if fault is None and outcome != args.expected:
            problems.append("without a fault the status is %r" % status)
        if args.rollback and outcome == "succeeded":
            problems.append("an update that cannot succeed reported success")

        # A backup or a committed journal whose removal was the failed call may stay behind.
        allowed = set()
        if fault and (fault[1].endswith(".qor-backup") or fault[1].endswith(".qor-update/journal")):
            rel = os.path.relpath(fault[1], app) if fault[1].startswith("/") else fault[1]
            if not rel.startswith(".."):
                allowed.add(rel)
        # A status that could not be put in place keeps the run's journal for the next start.
        if b"update.status cannot be written" in updaterun.read_log(upd):
            allowed.add(updatefixture.STATE_DIR + "/journal")
        tree = updatefixture.read_tree(app)
        if outcome:
            problems += updatefixture.check_tree(tree, update, outcome, allowed)
        leftovers = [name for name in updaterun.patch_files(upd)
                     if not (fault and fault[1] == os.path.join(upd, name))]
        if leftovers:
            problems.append("temporary patch files left: %s" % leftovers)
        if problems:
            problems.append("log:\n" + log.decode(errors="replace")[-3000:])
        return count, fault, outcome, problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = updaterun.argument_parser(jobs=True, memory=True)
    parser.add_argument("--kind", choices=("fail", "short"), default="fail")
    parser.add_argument("--rollback", action="store_true")
    args = updaterun.parse_arguments(parser)

    args.expected = "failed" if args.rollback else "succeeded"
    update = updatefixture.make_update(fail_at_end=args.rollback)
    base = tempfile.mkdtemp(prefix="parvek-fault-")
    try:
        total, fault, outcome, problems = run_once(args, update, base, 0)
        if problems or total <= 0:
            print("run without a fault failed:\n" + "\n".join(problems))
            return 1
        results = updaterun.sweep(lambda n: run_once(args, update, base, n),
                                  range(1, total + 2), args.jobs)
        bad = 0
        failed_updates = 0
        for n in range(1, total + 2):
            count, fault, outcome, problems = results[n]
            if n <= total and fault is None:
                problems.append("call %d of %d was never reached" % (n, total))
            if n > total and fault is not None:
                problems.append("a call past the %d counted ones failed" % total)
            if outcome == "failed":
                failed_updates += 1
            if problems:
                bad += 1
                if bad <= int(os.environ.get("FAULT_SHOW", "10")):
                    where = "%s %s" % fault if fault else "none"
                    print("FAULT AT CALL %d (%s):\n  %s" % (n, where, "\n  ".join(problems)))
        # FAULT_AT=n replays a run: the same call (on the same path of its own directory) fails,
        # with the same outcome.
        def replayed(result):
            count, fault, outcome = result[:3]
            if fault:
                fault = (fault[0], re.sub(r"/run\d+-[^/]+/", "/", fault[1]))
            return count, fault, outcome
        for n in sorted({1, total // 3, total // 2, total}):
            again = run_once(args, update, base, n)
            if replayed(again) != replayed(results[n]):
                bad += 1
                print("FAULT AT CALL %d does not replay: %s, then %s" % (n, replayed(results[n]),
                                                                         replayed(again)))
        what = "file-system calls failed" if args.kind == "fail" else "short reads and writes"
        print("fault injection%s%s: %d %s in turn, %d runs, %d failed updates, %d bad runs"
              % (" into a rollback" if args.rollback else "",
                 " (streamed)" if args.memory else "", total, what, total + 2,
                 failed_updates, bad))
        return 1 if bad else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
