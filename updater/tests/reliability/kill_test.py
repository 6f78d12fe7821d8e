#!/usr/bin/env python3
"""Kills the updater with SIGKILL at its n-th file-system call (of any thread), for every n up to
the number of such calls an update makes, then starts it again as the application would: once
with update.kob still in the update directory, once after the application deleted it. After the
second start the installation must be exactly the old tree or exactly the new one (bytes, modes,
no file or directory besides, no backups), the update directory must hold no temporary patch
files, and its status must say "succeeded" exactly when the tree is the new one.

The fault shim tells the updater of one core, so that the calls come in the same order in every
run; with --cores N it is told of N, and the steps that Prepare and Execute share out over
threads are killed in the midst of that too (the numbering then differs a little from run to
run, so each point kills at about that moment).

One exception, counted apart: with update.kob deleted, a start after a run that had already
written "succeeded" and was killed on its way out has no archive to apply, and says "failed: 6"
on the new tree.

With --memory BYTES the first run is told of that much memory, so that with a few MiB every add
and patch streams in Execute.
    kill_test.py --updater PATH --shim PATH [--jobs N] [--memory BYTES] [--cores N]
    (KILL_SHOW=N prints N bad points)
"""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import STATUS, env_without_display, read_status  # noqa: E402

UPDATE_DIR_FILES = {"update.kob", "update.manifest", "update.log", "update.status",
                    "update.manifest.part", "update.status.part"}


def run_point(args, update, base, n, keep_archive):
    """Kills the first run at call n (0: none) and starts the updater again. Gives (killed,
    count, tree, problems, excused): tree is "old", "new" or "mixed"; count is the number of
    calls the first run made when it was not killed."""
    work = tempfile.mkdtemp(prefix="kill%d-" % n, dir=base)
    try:
        app, upd = updaterun.prepare(work, update)
        report = os.path.join(work, "report")
        env = env_without_display(FAULT_ROOT=work, FAULT_AT=str(n), FAULT_REPORT=report,
                                  FAULT_KIND="kill", LD_PRELOAD=args.preload,
                                  **updaterun.memory_env(args))
        if args.cores:
            env["FAULT_CORES"] = str(args.cores)
        first = updaterun.run_updater(args.updater, app, upd, env)
        text = open(report).read() if os.path.exists(report) else ""
        counts = re.findall(r"^count (\d+)$", text, re.M)
        killed = first.returncode == -9
        problems = []
        if not killed and first.returncode != 0:
            problems.append(updaterun.exit_problem(first, "first run", 1000))
        first_status = read_status(upd)

        if not keep_archive:
            os.unlink(os.path.join(upd, "update.kob"))
        second = updaterun.run_updater(args.updater, app, upd, env_without_display())
        if second.returncode != 0:
            problems.append(updaterun.exit_problem(second, "second run", 1000))
        tree, tree_problems = updatefixture.which_tree(app, update)
        problems += tree_problems

        status = read_status(upd)
        excused = False
        if status is None or not STATUS.match(status):
            problems.append("status file %r" % status)
        elif (status == b"succeeded\n") != (tree == "new"):
            excused = (not keep_archive and tree == "new" and status == b"failed: 6\n" and
                       first_status == b"succeeded\n")
            if not excused:
                problems.append("status %r on the %s tree" % (status, tree))
        extra = sorted(set(os.listdir(upd)) - UPDATE_DIR_FILES - {updatefixture.STATE_DIR})
        if extra:
            problems.append("left in the update directory: %s" % extra[:10])
        if problems:
            log = updaterun.read_log(upd)
            faults = re.findall(r"^fault (\S+) (.*)$", text, re.M)
            problems.insert(0, "killed at %s" % (" ".join(faults[0]) if faults else "no call"))
            problems.append("log of the second run:\n" + log.decode(errors="replace")[-3000:])
        count = int(counts[-1]) if counts and not killed else -1
        return killed, count, tree, problems, excused
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = updaterun.argument_parser(jobs=True, memory=True)
    parser.add_argument("--cores", type=int, default=0)
    args = updaterun.parse_arguments(parser)

    update = updatefixture.make_update()
    base = tempfile.mkdtemp(prefix="parvek-kill-")
    try:
        _killed, total, tree, problems, _excused = run_point(args, update, base, 0, True)
        if total <= 0 or tree != "new":
            print("run without a kill failed (%d calls, %s tree):\n%s"
                  % (total, tree, "\n".join(problems)))
            return 1
        # A second start on the updated installation, with the same archive, is a point too.
        bad_total = 1 if problems else 0
        if problems:
            print("NO KILL, SAME ARCHIVE AGAIN:\n  " + "\n  ".join(problems))
        shown = 0
        for keep in (True, False):
            results = updaterun.sweep(
                lambda n, keep=keep: run_point(args, update, base, n, keep),
                range(1, total + 1), args.jobs)
            trees = {"old": 0, "new": 0, "mixed": 0}
            bad = excused_count = unreached = 0
            for n in range(1, total + 1):
                killed, _count, tree, problems, excused = results[n]
                trees[tree] += 1
                excused_count += excused
                if not killed:
                    # Threads may order their calls differently from run to run, so the last
                    # few numbers may not be reached.
                    unreached += 1
                if problems:
                    bad += 1
                    if shown < int(os.environ.get("KILL_SHOW", "5")):
                        shown += 1
                        print("KILLED AT CALL %d (update.kob %s):\n  %s"
                              % (n, "kept" if keep else "deleted", "\n  ".join(problems)))
            if unreached > max(2, total // 20):
                print("%d of %d kill points were never reached" % (unreached, total))
                bad += 1
            bad_total += bad
            print("kill sweep (update.kob %s%s): %d points, after the next start %d old / %d new"
                  " / %d mixed, %d bad%s"
                  % ("kept" if keep else "deleted",
                     (", streamed" if args.memory else "") +
                     (", %d cores" % args.cores if args.cores else ""), total,
                     trees["old"], trees["new"],
                     trees["mixed"], bad,
                     ", %d 'failed: 6' on a new tree already reported" % excused_count
                     if excused_count else ""))
        return 1 if bad_total else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
