#!/usr/bin/env python3
"""Runs a real update on an installation that lies on a small tmpfs, once for every size from
"the old tree only just fits" up to "the whole update fits", and once for every count of inodes in
the same way, so that the disk fills at every stage of the update. After each run: exit status 0,
a status file, and the installation exactly the new tree, or after a failure every old file with
its old bytes and mode (newly added files may stay).

Mounting needs root and a kernel that allows a private mount namespace (unshare -m); without them
the test is skipped (exit status 77) with the reason."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import STATUS  # noqa: E402

SKIP = 77
PAGE = os.sysconf("SC_PAGE_SIZE")


def mount(point, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "parvek-full", point], check=True,
                   capture_output=True)


def umount(point):
    subprocess.run(["umount", point], check=True, capture_output=True)


def run_once(args, update, base, options, shared):
    """One update on a tmpfs mounted with options; with shared, the update directory lies on
    the same tmpfs. Gives (outcome, problems)."""
    work = tempfile.mkdtemp(dir=base)
    disk = os.path.join(work, "disk")
    os.makedirs(disk)
    mount(disk, options)
    app = os.path.join(disk, "app")
    upd = os.path.join(disk if shared else work, "upd")
    try:
        os.makedirs(upd)
        try:
            updatefixture.write_tree(app, update.old)
            with open(os.path.join(upd, "update.kob"), "wb") as f:
                f.write(update.archive)
        except OSError:
            return None, []  # the old tree itself does not fit: nothing to test at this size
        proc = updaterun.run_updater(args.updater, app, upd, updaterun.env_without_display())
        problems = []
        if proc.returncode != 0:
            problems.append(updaterun.exit_problem(proc, "", 2000))
        status = updaterun.read_status(upd)
        outcome = None
        tree = updatefixture.read_tree(app)
        if status is not None and STATUS.match(status):
            outcome = status.split(b":")[0].strip().decode()
            problems += updatefixture.check_tree(tree, update, outcome)
        elif shared:
            # With the update directory on the full disk, the status file and the log may find no
            # room; the installation must still be the one or the other tree.
            outcome = "unknown"
            # A status that could not be written keeps the run's journal for the next start.
            kept = {updatefixture.STATE_DIR + "/journal"}
            if (updatefixture.check_tree(tree, update, "succeeded", kept) and
                    updatefixture.check_tree(tree, update, "failed", kept)):
                problems.append("without a status, neither the new nor the old tree")
        else:
            problems.append("status file %r" % status)
        if problems:
            log = updaterun.read_log(upd)
            problems.append("log:\n" + log.decode(errors="replace")[-3000:])
        return outcome, problems
    finally:
        umount(disk)
        shutil.rmtree(work, ignore_errors=True)


def sweep(args, update, base, name, make_options, start, shared=False):
    """Runs with make_options(k) for k = start, start + 1, ... until an update succeeds."""
    runs = failed = bad = unknown = 0
    k = start
    while True:
        outcome, problems = run_once(args, update, base, make_options(k), shared)
        k += 1
        if outcome is None and not problems:
            continue
        runs += 1
        if problems:
            bad += 1
            if bad <= 5:
                print("%s %s:\n  %s" % (name, make_options(k - 1), "\n  ".join(problems)))
        if outcome == "failed":
            failed += 1
        if outcome == "unknown":
            unknown += 1
        if outcome == "succeeded":
            if unknown:
                print("%s: %d runs left no status file: no room for it" % (name, unknown))
            return runs, failed, bad
        if k - start > 5000:
            print("%s: no size let the update succeed" % name)
            return runs, failed, bad + 1


def inside(args):
    base = tempfile.mkdtemp(prefix="parvek-fulldisk-")
    totals = [0, 0, 0]
    try:
        # Small files, and files of several pages each, so that the disk also fills in the middle
        # of a file; the update directory beside the installation or on the same small disk.
        for scale, shared in ((1, False), (4, False), (1, True)):
            update = updatefixture.make_update(scale=scale)
            # tmpfs counts whole pages of file data; the old tree takes at least this many.
            pages = sum((len(data) + PAGE - 1) // PAGE for _mode, data in update.old.values())
            for name, make_options, start in (
                    ("size", lambda k: "size=%d,mode=0755" % (k * PAGE), pages),
                    ("inodes", lambda k: "nr_inodes=%d,mode=0755" % k, len(update.old))):
                label = "%s (scale %d%s)" % (name, scale, ", update directory on it" if shared
                                             else "")
                runs, failed, bad = sweep(args, update, base, label, make_options, start, shared)
                print("%s: %d runs, %d failed updates, %d bad" % (label, runs, failed, bad))
                totals = [totals[0] + runs, totals[1] + failed, totals[2] + bad]
        print("full disk: %d runs, %d failed updates, %d bad runs" % tuple(totals))
        return 1 if totals[2] else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = updaterun.argument_parser(shim=False)
    parser.add_argument("--inside", action="store_true")
    args = updaterun.parse_arguments(parser)
    if args.inside:
        return inside(args)
    if os.geteuid() != 0:
        print("skipped: mounting a small file system needs root")
        return SKIP
    if not shutil.which("unshare") or not shutil.which("mount"):
        print("skipped: unshare or mount is not installed")
        return SKIP
    probe = tempfile.mkdtemp(prefix="parvek-fulldisk-probe-")
    try:
        ok = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=4k", "probe",
                             probe], capture_output=True)
    finally:
        os.rmdir(probe)
    if ok.returncode != 0:
        print("skipped: cannot mount a tmpfs in a private mount namespace here: %s"
              % ok.stderr.decode(errors="replace").strip())
        return SKIP
    # A private mount namespace: the mounts vanish with the process, whatever happens.
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), "--updater", args.updater, "--inside"])
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
