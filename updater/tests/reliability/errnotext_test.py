#!/usr/bin/env python3
"""Makes one chosen file-system call of a real update fail with a chosen errno value (through the
fault shim: FAULT_AT, FAULT_ERRNO), one table row per kind of call, and checks what a user
reading update.log and update.status finds: the log line that gives the errno value as a number,
as it always was, right after it the line with the system's text for that value ("errno 13:
Permission denied"), and the outcome the failure always had (exit status 0, the status, the
tree; where a backup could not be put back, the tree the next start makes of it).
    errnotext_test.py --updater PATH --shim PATH [ROW...]

A row's calls are found in a trace of the same run (FAULT_TRACE): the first call of the given
name on a path that matches, after the call that failed before it. The numbering of the calls is
the same in every run (the shim tells the updater of one core), so the run that fails the call
meets the same calls before it."""

import errno
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import Install, OUTCOME_LINE, expect_exit, fresh_trace  # noqa: E402

JOURNAL = updatefixture.STATE_DIR + "/journal"
COMPANION = re.compile(rb"^errno (\d+): .*$", re.M)


class Fault:
    """The first call named call whose path matches the regular expression path (searched),
    failing with err."""

    def __init__(self, call, path, err):
        self.call = call
        self.path = path
        self.err = err


class Row:
    """faults: the calls that fail, in the order they come; lines: (text, errno value) of the log
    lines that must each be followed by the system's text for that value, the text with %d for
    the value and %n for any other number; status: the status file (None: the status itself
    could not be written, the log has the outcome); tree: "old" or "new", after the next start
    too when recover is set (a backup or a journal stayed for it); extra: paths that may stay
    beside that tree; rollback: the update fails at its last action; setup: a function that
    readies the installation, given the arguments and the Install."""

    def __init__(self, what, faults, lines, status, tree, extra=(), rollback=False, setup=None,
                 recover=False, needs_root=False):
        self.what = what
        self.faults = faults
        self.lines = lines
        self.status = status
        self.tree = tree
        self.extra = set(extra)
        self.rollback = rollback
        self.setup = setup
        self.recover = recover
        self.needs_root = needs_root


def stale_backup(args, inst, update):
    """A backup of unknown origin beside a file the update replaces."""
    with open(os.path.join(inst.app, "bin/helper.qor-backup"), "wb") as f:
        f.write(b"a backup of unknown origin\n")


def interrupted(args, inst, update):
    """A run killed as it creates its first new file, after its backups and first writes: its
    journal stays for the next start to undo."""
    calls = fresh_trace(args, os.path.dirname(inst.work), update)
    first_new = [n for n, call, path in calls
                 if call == "mkdirat" and path.endswith("/app/plugins")]
    assert first_new, "no directory made for the first new file"
    inst.run(args, dict(FAULT_ROOT=inst.work, FAULT_AT=str(first_new[0]), FAULT_KIND="kill",
                        LD_PRELOAD=args.preload))
    assert os.path.exists(os.path.join(inst.app, JOURNAL)), "the killed run left no journal"


E = errno
BIG_BACK = Fault("renameat", r"/app/data/big\.txt$", E.EXDEV)  # a backup not renamed back
RESTORE = ("backup_finish: failed to restore: data/big.txt,%d", E.EXDEV)


def copy_back_fails(what, fault, line):
    """A row of a failed update whose first backup cannot be renamed back and then cannot be
    copied back either, at fault: the copy's line, then the restore's with the rename's errno
    value; the next start puts the backup back."""
    return Row(what, [BIG_BACK, fault], [line, RESTORE], b"failed: 6\n", "old", rollback=True,
               recover=True)


ROWS = [
    # The installation's directories, held from before the journal on: no descriptor left.
    Row("no descriptor is left to hold the installation", [Fault("openat", r"^\.$", E.EMFILE)],
        [("cannot hold the directory data: %d", E.EMFILE)], b"failed: 7\n", "old"),
    # The journal, before anything changes.
    Row("the state directory cannot be made", [Fault("mkdir", r"^\.qor-update$", E.EACCES)],
        [("journal: cannot make .qor-update: %d", E.EACCES)], b"failed: 7\n", "old"),
    Row("the journal cannot be created",
        [Fault("openat", r"/\.qor-update/journal\.new$", E.EDQUOT)],
        [("journal: cannot open .qor-update/journal.new: %d", E.EDQUOT)], b"failed: 7\n", "old"),
    Row("the journal cannot be written",
        [Fault("write", r"/\.qor-update/journal\.new$", E.ENOSPC)],
        [("journal: cannot write .qor-update/journal.new: %d", E.ENOSPC)], b"failed: 7\n",
        "old"),
    Row("the journal cannot be flushed",
        [Fault("fsync", r"/\.qor-update/journal\.new$", E.EIO)],
        [("journal: cannot write .qor-update/journal.new: %d", E.EIO)], b"failed: 7\n", "old"),
    Row("the journal cannot be put in place",
        [Fault("renameat", r"/\.qor-update/journal$", E.EROFS)],
        [("journal: cannot write .qor-update/journal: %d", E.EROFS)], b"failed: 7\n", "old"),
    Row("the state directory cannot be flushed", [Fault("fsync", r"/\.qor-update$", E.EIO)],
        [("journal: cannot flush .qor-update: %d", E.EIO)], b"failed: 7\n", "old"),
    # Moving the originals aside and flushing them.
    Row("a stale backup cannot be removed",
        [Fault("unlinkat", r"/app/bin/helper\.qor-backup$", E.EPERM)],
        [("remove failed: -1,%d (bin/helper.qor-backup)", E.EPERM)], b"failed: 7\n", "old",
        extra=["bin/helper.qor-backup"], setup=stale_backup),
    Row("an original cannot be moved to its backup",
        [Fault("renameat", r"/app/bin/helper\.qor-backup$", E.EBUSY)],
        [("backup_create: failed to rename: bin/helper,%d", E.EBUSY)], b"failed: 7\n", "old"),
    Row("the backups cannot be flushed", [Fault("syncfs", r"", E.EIO)],
        [("sync failed: %d", E.EIO)], b"failed: 7\n", "old"),
    # Prepare.
    Row("a file to remove cannot be examined",
        [Fault("access", r"^docs/old/a\.txt$", E.EACCES)],
        [("file_exists: failed to examine: docs/old/a.txt,%d", E.EACCES)], b"failed: 6\n",
        "old"),
    Row("the directory of a file to remove is not writable",
        [Fault("access", r"^docs/old$", E.EROFS)], [("access failed: %d", E.EROFS)],
        b"failed: 7\n", "old"),
    # The commit and the end of a good run.
    Row("the commit cannot be written", [Fault("write", r"/\.qor-update/journal$", E.ENOSPC)],
        [("journal: cannot write .qor-update/journal: %d", E.ENOSPC)], b"failed: 7\n", "old"),
    Row("a backup cannot be removed after success",
        [Fault("unlinkat", r"/app/bin/helper\.qor-backup$", E.EBUSY)],
        [("remove failed: -1,%d (bin/helper.qor-backup)", E.EBUSY)], b"succeeded\n", "new",
        extra=["bin/helper.qor-backup"]),
    Row("the record of the applied update cannot be put in place",
        [Fault("renameat", r"/\.qor-update/applied$", E.EIO)],
        [("journal: cannot record the applied update: %d", E.EIO)], b"succeeded\n", "new"),
    Row("the journal cannot be removed", [Fault("unlinkat", r"/\.qor-update/journal$", E.EIO)],
        [("journal: cannot remove .qor-update/journal: %d", E.EIO)], b"succeeded\n", "new",
        extra=[JOURNAL]),
    Row("the status cannot be put in place", [Fault("renameat", r"/upd/update\.status$", E.EIO)],
        [("update.status cannot be written: %d", E.EIO)], None, "new", extra=[JOURNAL],
        recover=True),
    Row("a new directory cannot be given its parent's owner",
        [Fault("fchownat", r"/app/plugins$", E.EPERM)],
        [("ensure_parent_dir: failed to set the owner: plugins,%d", E.EPERM)], b"succeeded\n",
        "new", needs_root=True),
    # The rollback of a failed update: a file it created, a backup put back by copying.
    Row("a created file cannot be removed in the rollback",
        [Fault("unlinkat", r"/app/plugins/alpha/one\.so$", E.EBUSY)],
        [("remove failed: -1,%d (plugins/alpha/one.so)", E.EBUSY)], b"failed: 6\n", "old",
        rollback=True),
    Row("a backup copied back, its directory not flushed",
        [BIG_BACK, Fault("fsync", r"/app/data$", E.EIO)],
        [("backup_finish: failed to sync: %d", E.EIO)], b"failed: 6\n", "old", rollback=True),
    copy_back_fails("a backup to copy back cannot be opened",
                    Fault("openat", r"/app/data/big\.txt\.qor-backup$", E.EACCES),
                    ("copy_file: failed to open or stat: -1,data/big.txt.qor-backup,%d", E.EACCES)),
    copy_back_fails("a backup to copy back cannot be examined",
                    Fault("fstat", r"/data/big\.txt\.qor-backup$", E.EIO),
                    ("copy_file: failed to open or stat: %n,data/big.txt.qor-backup,%d", E.EIO)),
    copy_back_fails("the file a backup is copied to cannot be opened",
                    Fault("openat", r"/app/data/big\.txt$", E.ETXTBSY),
                    ("copy_file: failed to open: data/big.txt,%d", E.ETXTBSY)),
    copy_back_fails("a backup to copy back cannot be read",
                    Fault("read", r"/data/big\.txt\.qor-backup$", E.EIO),
                    ("copy_file: failed to read: %d", E.EIO)),
    copy_back_fails("the copy of a backup cannot be written",
                    Fault("write", r"/data/big\.txt$", E.ENOSPC),
                    ("copy_file: failed to write: %d", E.ENOSPC)),
    copy_back_fails("the copy of a backup cannot be given its mode",
                    Fault("fchmod", r"/data/big\.txt$", E.EPERM),
                    ("copy_file: failed to set the mode: %d", E.EPERM)),
    copy_back_fails("the copy of a backup cannot be flushed",
                    Fault("fsync", r"/data/big\.txt$", E.EIO),
                    ("copy_file: failed to sync: %d", E.EIO)),
    # The recovery of an interrupted run at the next start.
    Row("the recovery cannot remove what the run left at a target",
        [Fault("unlinkat", r"/app/data/big\.txt$", E.EACCES)],
        [("recovery: cannot remove data/big.txt: %d", E.EACCES)], b"failed: 7\n", "new",
        setup=interrupted, recover=True),
    # A backup that cannot be renamed back is copied; only when the copy fails too is it not
    # put back.
    Row("the recovery cannot put a backup back",
        [Fault("renameat", r"/app/data/big\.txt$", E.EROFS),
         Fault("openat", r"/app/data/big\.txt$", E.EROFS)],
        [("copy_file: failed to open: big.txt,%d", E.EROFS),
         ("recovery: cannot restore data/big.txt: %d", E.EROFS)], b"failed: 7\n", "new",
        setup=interrupted, recover=True),
    # What cannot be looked at may be half changed: the journal stays, not "the old
    # installation is back".
    Row("the recovery cannot tell whether a backup is there",
        [Fault("fstatat", r"/app/data/big\.txt\.qor-backup$", E.EIO)],
        [("recovery: cannot examine data/big.txt: %d", E.EIO)], b"failed: 7\n", "new",
        setup=interrupted, recover=True),
    Row("the recovery cannot open a target's directory", [Fault("openat", r"/app/data$", E.EACCES)],
        [("recovery: cannot examine data/big.txt: %d", E.EACCES)], b"failed: 7\n", "new",
        setup=interrupted, recover=True),
    Row("the recovery cannot flush a directory", [Fault("fsync", r"/app/data$", E.EIO)],
        [("recovery: cannot flush data: %d", E.EIO)], b"failed: 7\n", "new",
        setup=interrupted, recover=True),
]


def ready(args, row, base, update):
    """A fresh installation for the row, with its setup done."""
    inst = Install(base, update)
    if row.setup:
        row.setup(args, inst, update)
    return inst


def find_calls(args, row, base, update, problems):
    """The numbers of the row's calls, each found in a trace of the run with the ones before it
    failing; None when one is not found."""
    numbers = []
    for fault in row.faults:
        env = {}
        if numbers:
            env = dict(FAULT_AT=",".join(map(str, numbers)),
                       FAULT_ERRNO=",".join(str(f.err) for f in row.faults[:len(numbers)]))
        setup = (lambda inst: row.setup(args, inst, update)) if row.setup else None
        calls = fresh_trace(args, base, update, env, setup=setup)
        after = numbers[-1] if numbers else 0
        found = [n for n, call, path in calls
                 if n > after and call == fault.call and re.search(fault.path, path)]
        if not found:
            problems.append("no call %s on a path matching %r after call %d"
                            % (fault.call, fault.path, after))
            return None
        numbers.append(found[0])
    return numbers


def check_row(args, row, base):
    """Problems with the row's run, and its log."""
    update = args.rollback_update if row.rollback else args.update
    problems = []
    numbers = find_calls(args, row, base, update, problems)
    if numbers is None:
        return problems, ""
    inst = ready(args, row, base, update)
    report = os.path.join(inst.work, "report")
    proc = inst.run(args, dict(FAULT_ROOT=inst.work, FAULT_AT=",".join(map(str, numbers)),
                               FAULT_ERRNO=",".join(str(f.err) for f in row.faults),
                               FAULT_REPORT=report, LD_PRELOAD=args.preload))
    expect_exit(proc, problems)
    text = open(report).read() if os.path.exists(report) else ""
    hit = re.findall(r"^fault (\S+) (.*)$", text, re.M)
    if [call for call, _ in hit] != [f.call for f in row.faults]:
        problems.append("the calls that failed: %s" % hit)
    log = updaterun.read_log(inst.upd)

    # Each line as it always was, and right after it the system's text for its errno value.
    expected = []
    for line, err in row.lines:
        old = re.escape(line).replace("%d", str(err)).replace("%n", r"-?\d+")
        companion = "errno %d: %s" % (err, os.strerror(err))
        expected.append(companion.encode())
        if not re.search(("^%s\n%s\n" % (old, re.escape(companion))).encode(), log, re.M):
            problems.append("no %r followed by %r" % (line.replace("%d", str(err)), companion))
    # The companion lines are exactly those.
    written = [m.group(0) for m in COMPANION.finditer(log)]
    if sorted(written) != sorted(expected):
        problems.append("the companion lines are %s, not %s" % (written, expected))

    status = updaterun.read_status(inst.upd)
    if row.status is None:
        outcomes = OUTCOME_LINE.findall(log)
        if status is not None or outcomes != [b"succeeded"]:
            problems.append("status %r, outcome lines %s" % (status, outcomes))
    elif status != row.status:
        problems.append("status %r, not %r" % (status, row.status))
    if row.recover:
        # A backup that stayed (or the journal of a recovery that failed) is for the next start,
        # which must make the tree whole.
        again = inst.run(args)
        expect_exit(again, problems, "next start")
        status = updaterun.read_status(inst.upd)
        want = b"succeeded\n" if row.tree == "new" else row.status
        if status != want:
            problems.append("after the next start the status is %r, not %r" % (status, want))
    tree = updatefixture.read_tree(inst.app)
    outcome = "succeeded" if row.tree == "new" else "failed"
    extra = {path for path in row.extra if path in tree}
    problems += updatefixture.check_tree(tree, update, outcome, extra)
    shutil.rmtree(inst.work, ignore_errors=True)
    return problems, log.decode(errors="replace")


def main():
    parser = updaterun.argument_parser()
    parser.add_argument("rows", nargs="*", help="numbers of the rows to run (from 1)")
    args = updaterun.parse_arguments(parser)
    args.update = updatefixture.make_update()
    args.rollback_update = updatefixture.make_update(fail_at_end=True)
    base = tempfile.mkdtemp(prefix="parvek-errnotext-")
    bad = skipped = ran = 0
    try:
        for number, row in enumerate(ROWS, 1):
            if args.rows and str(number) not in args.rows:
                continue
            if row.needs_root and os.geteuid() != 0:
                print("%d. %s: skipped, needs root" % (number, row.what))
                skipped += 1
                continue
            ran += 1
            problems, log = check_row(args, row, base)
            if problems:
                bad += 1
                print("%d. %s: BAD\n  %s\n  log:\n    %s"
                      % (number, row.what, "\n  ".join(problems),
                         log[-2500:].replace("\n", "\n    ")))
            else:
                print("%d. %s: ok" % (number, row.what))
        print("failures told with the system's text: %d rows, %d bad, %d skipped"
              % (ran, bad, skipped))
        return 1 if bad else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
