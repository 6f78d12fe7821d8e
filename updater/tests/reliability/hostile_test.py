#!/usr/bin/env python3
"""Starts the real updater on installations left in hostile states, one table row each, and
checks what a user would find afterwards: the tree (bytes, modes, nothing besides), the status,
and nothing written outside the installation.
    hostile_test.py --updater PATH --shim PATH

Rows: a stale *.qor-backup of unknown origin beside targets (never restored over a file, also
when the run is killed as it moves the originals aside), a directory by a backup's name, links
planted at the state directory and at its journal, a journal left by a run killed after each of
its writes, a failed commit whose rollback is killed, an update already applied, another archive
put in place of update.kob while it is applied, symbolic links at targets pointing outside
(also a dangling one), a failed update that had created files and directories, and a run as
root on an installation owned by another user (skipped when not root)."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import Install, expect_exit, traced_calls  # noqa: E402

STALE = b"a backup of unknown origin\n"
NOBODY = 65534
# Calls that change what lies in the state directory; a kill right after each leaves the
# journal at one of its stages.
CHANGING_CALLS = {"open", "openat", "creat", "write", "writev", "pwrite", "pwritev", "rename",
                  "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "remove",
                  "fsync", "fdatasync", "ftruncate", "fclose", "fwrite", "fflush", "mkdir",
                  "mkdirat"}


def expect_tree(inst, update, want, problems, ignore=()):
    """The installation, leaving out the paths in ignore, is exactly the `want` tree."""
    saved = {}
    for rel in ignore:
        full = os.path.join(inst.app, rel)
        if os.path.lexists(full):
            saved[rel] = full + ".aside"
    # which_tree reads the whole installation: set the ignored paths outside it meanwhile.
    aside = os.path.join(inst.work, "aside")
    os.makedirs(aside, exist_ok=True)
    moved = []
    for i, rel in enumerate(sorted(saved)):
        target = os.path.join(aside, str(i))
        os.rename(os.path.join(inst.app, rel), target)
        moved.append((target, os.path.join(inst.app, rel)))
    try:
        tree, tree_problems = updatefixture.which_tree(inst.app, update)
    finally:
        for target, back in moved:
            os.rename(target, back)
    if tree != want:
        problems.append("the installation is the %s tree, not the %s one" % (tree, want))
        problems += tree_problems
    return tree


def expect_status(inst, want, problems):
    status = inst.status()
    ok = status == b"succeeded\n" if want == "succeeded" else (
        status is not None and status.startswith(b"failed: "))
    if not ok:
        problems.append("status %r, want %s" % (status, want))


def killed_then_started(args, one, update, n, faults, ignore=()):
    """A run on the installation one that the faults kill (n: the call the kill comes after,
    plus one), then a start with update.kob kept, which must end on the new tree with
    "succeeded" (leaving out the paths in ignore). Gives the problems and removes one."""
    killed = one.run(args, dict(faults, FAULT_ROOT=one.work, LD_PRELOAD=args.preload,
                                FAULT_REPORT=os.path.join(one.work, "report")))
    row = []
    if killed.returncode != -9:
        row.append("exit status %d, not killed" % killed.returncode)
    expect_exit(one.run(args), row, "start after the kill")
    expect_tree(one, update, "new", row, ignore=ignore)
    expect_status(one, "succeeded", row)
    log = one.log()
    shutil.rmtree(one.work, ignore_errors=True)
    if not row:
        return []
    return ["killed at call %d: %s\n    log: %s"
            % (n - 1, "; ".join(row), log[-1500:].replace("\n", "\n    "))]


def stale_backups(args, base, succeeds):
    """Stale backups beside targets (and beside a file the update leaves alone): the first
    action fails before any other runs, or the update could succeed. No stale backup may ever
    be copied over a file; each stays as it was or is gone. An updater may also refuse to work
    beside a file it did not make: then it must say "failed" on the old tree."""
    update = updatefixture.make_update(fail_at_start=not succeeds)
    inst = Install(base, update)
    problems = []
    stale = ["bin/app", "bin/helper", "data/big.txt", "docs/old/a.txt", "lib/lib1.so",
             "lib/lib3.so"]
    for rel in stale:
        with open(os.path.join(inst.app, rel + ".qor-backup"), "wb") as f:
            f.write(STALE)
    expect_exit(inst.run(args), problems)
    names = [rel + ".qor-backup" for rel in stale]
    for name in names:
        full = os.path.join(inst.app, name)
        if os.path.lexists(full) and open(full, "rb").read() != STALE:
            problems.append("%s changed" % name)
    if succeeds and inst.status() != b"succeeded\n":
        succeeds = False
    expect_tree(inst, update, "new" if succeeds else "old", problems, ignore=names)
    expect_status(inst, "succeeded" if succeeds else "failed", problems)
    return problems, inst


def stale_backups_failed(args, base):
    return stale_backups(args, base, False)


def stale_backups_succeeded(args, base):
    return stale_backups(args, base, True)


def stale_backups_killed(args, base):
    """Stale backups beside every file the update replaces, and the run killed at each call
    that moves an original aside, then started again (update.kob kept): a backup of unknown
    origin is never put over a file, whichever originals were already moved when the kill
    came, so the next start ends on the new tree."""
    update = updatefixture.make_update()
    stale = sorted(p for p in update.old if p in update.new and update.new[p] != update.old[p]
                   or p not in update.new)
    names = [rel + ".qor-backup" for rel in stale]

    def install():
        one = Install(base, update)
        for name in names:
            with open(os.path.join(one.app, name), "wb") as f:
                f.write(STALE)
        return one

    problems = []
    inst = install()
    points = [n + 1 for n, call, path in traced_calls(inst, args, problems=problems)
              if call.startswith("rename") and ".qor-backup" in path]
    shutil.rmtree(inst.work, ignore_errors=True)
    if not points:
        problems.append("no call moved an original aside")
    for n in points:
        problems += killed_then_started(args, install(), update, n,
                                        dict(FAULT_AT=str(n), FAULT_KIND="kill"), ignore=names)
    return problems, None


def directory_at_backup_name(args, base):
    """A directory (not empty) by the backup name of a file the update replaces: the update
    fails on the old tree, and a start after it leaves that tree as it is."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    name = "bin/tool.qor-backup"
    os.makedirs(os.path.join(inst.app, name))
    with open(os.path.join(inst.app, name, "inside"), "wb") as f:
        f.write(STALE)
    for what in ("run", "next start"):
        expect_exit(inst.run(args), problems, what)
        expect_tree(inst, update, "old", problems, ignore=[name])
        expect_status(inst, "failed", problems)
    if not os.path.isdir(os.path.join(inst.app, name)):
        problems.append("%s is no longer a directory" % name)
    return problems, inst


def failed_commit_killed(args, base):
    """The flush of the journal's "committed" line fails, and the run is killed at each call
    of its rollback that concerns the journal, then started again (update.kob kept): the next
    start ends on the new tree every time. A journal cut short by the kill must never leave
    the tree as the run left it, with its backups and new files side by side."""
    update = updatefixture.make_update()
    problems = []
    inst = Install(base, update)
    journal = updatefixture.STATE_DIR + "/journal"
    calls = traced_calls(inst, args)
    shutil.rmtree(inst.work, ignore_errors=True)
    opens = [n for n, call, path in calls if call == "open" and path == journal]
    syncs = [n for n, call, path in calls
             if call == "fsync" and path.endswith("/" + journal) and opens and n > opens[-1]]
    if not opens or not syncs:
        return ["no flush of the journal's last line found"], None
    fail_at = syncs[0]
    inst = Install(base, update)
    calls = traced_calls(inst, args, dict(FAULT_AT=str(fail_at)))
    shutil.rmtree(inst.work, ignore_errors=True)
    points = [n for n, call, path in calls if n > fail_at and journal in path]
    if not points:
        problems.append("the rollback after the failed commit never touched the journal")
    for n in points:
        problems += killed_then_started(args, Install(base, update), update, n,
                                        dict(FAULT_AT=str(fail_at), FAULT_KILL_AT=str(n)))
    return problems, None


def journal_stages(args, base):
    """A run killed right after each call that changes the state directory, then started
    again with update.kob kept: the new tree and "succeeded" every time; with update.kob
    deleted: the old or the new tree, "succeeded" exactly on the new one."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    state = "/%s/" % updatefixture.STATE_DIR
    points = [n + 1 for n, call, path in traced_calls(inst, args, problems=problems)
              if call in CHANGING_CALLS and (state in path or path.startswith(state[1:]))]
    if not points:
        problems.append("no call wrote in the state directory %s" % updatefixture.STATE_DIR)
    shutil.rmtree(inst.work, ignore_errors=True)
    stages = 0
    for keep in (True, False):
        for n in points:
            one = Install(base, update)
            killed = one.run(args, dict(FAULT_ROOT=one.work, FAULT_AT=str(n), FAULT_KIND="kill",
                                        LD_PRELOAD=args.preload,
                                        FAULT_REPORT=os.path.join(one.work, "report")))
            if killed.returncode != -9:
                shutil.rmtree(one.work, ignore_errors=True)
                continue
            stages += 1
            if not keep:
                os.unlink(os.path.join(one.upd, "update.kob"))
            row = []
            expect_exit(one.run(args), row, "start after the kill")
            tree, tree_problems = updatefixture.which_tree(one.app, update)
            if keep and tree != "new":
                row.append("the %s tree" % tree)
                row += tree_problems
            elif tree == "mixed":
                row += tree_problems
            status = one.status()
            if (status == b"succeeded\n") != (tree == "new") and keep:
                row.append("status %r on the %s tree" % (status, tree))
            if not keep and tree == "old" and status == b"succeeded\n":
                row.append("status %r on the old tree" % status)
            if row:
                problems.append("killed after call %d, update.kob %s: %s\n    log: %s"
                                % (n - 1, "kept" if keep else "deleted", "; ".join(row),
                                   one.log()[-1500:].replace("\n", "\n    ")))
            shutil.rmtree(one.work, ignore_errors=True)
    if points and not stages:
        problems.append("no kill after a write in the state directory took effect")
    return problems, None


def snapshot(root):
    """Every entry below root with what a rewrite would change."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            out[os.path.relpath(full, root)] = (st.st_ino, st.st_mtime_ns, st.st_mode, st.st_size)
    return out


def already_applied(args, base):
    """The same archive a second time: nothing changes, and the status is "succeeded"."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    expect_exit(inst.run(args), problems, "first run")
    expect_tree(inst, update, "new", problems)
    before = {k: v for k, v in snapshot(inst.app).items()
              if not k.startswith(updatefixture.STATE_DIR)}
    expect_exit(inst.run(args), problems, "second run")
    after = {k: v for k, v in snapshot(inst.app).items()
             if not k.startswith(updatefixture.STATE_DIR)}
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    if changed:
        problems.append("the second run changed %s" % changed[:10])
    expect_tree(inst, update, "new", problems)
    expect_status(inst, "succeeded", problems)
    return problems, inst


def archive_replaced_while_applied(args, base):
    """Another archive is put in place of update.kob just after the updater opened it: the
    update applied is the first, so the first is the one recorded as applied, and the other
    one, started next, is not taken for applied."""
    update = updatefixture.make_update()
    other = updatefixture.make_update(seed=2)
    inst = Install(base, update)
    problems = []
    calls = traced_calls(inst, args)
    shutil.rmtree(inst.work, ignore_errors=True)
    # The stop comes a little after the archive is opened (the numbering of two runs may differ
    # by a call of the other thread), while its index is read.
    opened = [n for n, call, path in calls if path.endswith("/upd/update.kob")]
    if not opened:
        return ["the archive was never opened"], None
    # The archive is opened by its name in the update directory, then examined through its
    # descriptor; the stop comes after that look at the opened file (FAULT_AT below), and must
    # not be the archive's open.
    looked = [n for n, call, path in calls
              if n > opened[0] - 1 and path.endswith("update.kob")
              and not call.startswith(("open", "fopen"))]
    if looked:
        # One call later: the numbering of two runs may differ by one.
        opened = [looked[0] - 1]
    inst = Install(base, update)
    kob = os.path.join(inst.upd, "update.kob")
    proc = subprocess.Popen([args.updater, inst.upd, "0"], cwd=inst.app, umask=0o022,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=inst.env(dict(FAULT_ROOT=inst.work, FAULT_AT=str(opened[0] + 2),
                                              FAULT_KIND="stop", LD_PRELOAD=args.preload,
                                              FAULT_REPORT=os.path.join(inst.work, "report"))))
    _pid, wstatus = os.waitpid(proc.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(wstatus):
        return ["the updater did not stop after opening the archive"], inst
    try:
        with open(kob + ".other", "wb") as f:
            f.write(other.archive)
        os.rename(kob + ".other", kob)
    finally:
        os.kill(proc.pid, signal.SIGCONT)
        proc.wait()
    stop = open(os.path.join(inst.work, "report")).read()
    hit = re.search(r"^fault (\S+) (.*)$", stop, re.M)
    if not hit or (hit.group(1).startswith(("open", "fopen")) and
                   hit.group(2).endswith("update.kob")):
        problems.append("the updater stopped elsewhere: %s" % stop.strip())
    expect_tree(inst, update, "new", problems)
    expect_status(inst, "succeeded", problems)
    applied = os.path.join(inst.app, updatefixture.STATE_DIR, "applied")
    want = hashlib.blake2b(update.archive, digest_size=32).hexdigest() + "\n"
    got = open(applied).read() if os.path.exists(applied) else None
    if got != want:
        problems.append("the applied record holds %r, the digest of the archive applied is %r"
                        % (got, want))
    expect_exit(inst.run(args), problems, "start with the other archive")
    if "update already applied" in inst.log():
        problems.append("the other archive was taken for applied")
    return problems, inst


def links_at_targets(args, base, target, dangling):
    """A symbolic link in the place of a target, pointing outside the installation: nothing is
    created or changed outside, and the installation is the new tree (the link replaced by the
    file) or, after a failure, the old tree with the link."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    outside_file = os.path.join(inst.outside, "x")
    if not dangling:
        with open(outside_file, "wb") as f:
            f.write(update.old[target][1])
        os.chmod(outside_file, update.old[target][0])
    full = os.path.join(inst.app, target)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    if os.path.lexists(full):
        os.unlink(full)
    os.symlink(outside_file, full)
    before = inst.outside_tree()
    expect_exit(inst.run(args), problems)
    if inst.outside_tree() != before:
        problems.append("the updater wrote outside the installation: %s"
                        % sorted(inst.outside_tree()))
    status = inst.status()
    if status == b"succeeded\n":
        expect_tree(inst, update, "new", problems)
    elif os.path.islink(full) and target in update.old:
        # The link stays as it was (a file to be patched is never read through one): the rest
        # must be the old tree, the link's place counted as the old file it stood for.
        os.unlink(full)
        with open(full, "wb") as f:
            f.write(update.old[target][1])
        os.chmod(full, update.old[target][0])
        try:
            expect_tree(inst, update, "old", problems)
        finally:
            os.unlink(full)
            os.symlink(outside_file, full)
    elif os.path.islink(full):
        expect_tree(inst, update, "old", problems, ignore=[target])
    else:
        problems.append("status %r, and the link is gone" % status)
    return problems, inst


def dangling_link_at_new_file(args, base):
    return links_at_targets(args, base, "newtop.cfg", dangling=True)


def link_at_replaced_file(args, base):
    return links_at_targets(args, base, "bin/helper", dangling=False)


def link_at_patched_file(args, base):
    return links_at_targets(args, base, "bin/app", dangling=False)


def link_in_state_dir(args, base, name, dangling):
    """A symbolic link planted at the updater's state directory or at a name in it, pointing
    outside the installation: nothing outside is created, changed or read as a journal, and the
    update is applied ("succeeded" on the new tree)."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    target = os.path.join(inst.outside, "x")
    if not dangling:
        os.makedirs(target)
        # A journal there would undo the update if the updater took it for its own.
        with open(os.path.join(target, "journal"), "w") as f:
            f.write("qor-update journal 1\ndigest \nnew bin/app\nend\n")
    full = os.path.join(inst.app, name)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    os.symlink(target, full)
    before = inst.outside_tree()
    expect_exit(inst.run(args), problems)
    if inst.outside_tree() != before:
        problems.append("the updater wrote outside the installation: %s"
                        % sorted(inst.outside_tree()))
    expect_tree(inst, update, "new", problems)
    expect_status(inst, "succeeded", problems)
    return problems, inst


def link_at_state_dir(args, base):
    return link_in_state_dir(args, base, updatefixture.STATE_DIR, dangling=False)


def link_at_journal(args, base):
    return link_in_state_dir(args, base, updatefixture.STATE_DIR + "/journal", dangling=True)


def link_at_journal_aside(args, base):
    return link_in_state_dir(args, base, updatefixture.STATE_DIR + "/journal.new", dangling=True)


def failed_update_removes_what_it_created(args, base):
    """An update whose last action fails after files and directories were created: exactly the
    old tree afterwards."""
    update = updatefixture.make_update(fail_at_end=True)
    inst = Install(base, update)
    problems = []
    expect_exit(inst.run(args), problems)
    expect_tree(inst, update, "old", problems)
    expect_status(inst, "failed", problems)
    return problems, inst


def owners_kept_as_root(args, base):
    """Run as root on an installation owned by nobody: every file and directory of the new tree
    belongs to nobody, replaced and new ones alike."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    for dirpath, dirs, files in os.walk(inst.app):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirs + files]:
            os.lchown(name, NOBODY, NOBODY)
    expect_exit(inst.run(args), problems)
    expect_tree(inst, update, "new", problems)
    expect_status(inst, "succeeded", problems)
    wrong = []
    for dirpath, dirs, files in os.walk(inst.app):
        if os.path.relpath(dirpath, inst.app).startswith(updatefixture.STATE_DIR):
            continue
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirs + files]:
            st = os.lstat(name)
            if (st.st_uid, st.st_gid) != (NOBODY, NOBODY):
                wrong.append("%s %d:%d" % (os.path.relpath(name, inst.app), st.st_uid, st.st_gid))
    if wrong:
        problems.append("owners not kept: %s" % wrong[:10])
    return problems, inst


ROWS = [
    ("stale backups, the update fails before their actions", stale_backups_failed, False),
    ("stale backups, the update succeeds", stale_backups_succeeded, False),
    ("stale backups, the run killed as it moves each original aside", stale_backups_killed,
     False),
    ("a directory by a backup's name", directory_at_backup_name, False),
    ("a journal left after each of its writes", journal_stages, False),
    ("a failed commit, its rollback killed at each call on the journal", failed_commit_killed,
     False),
    ("an update already applied", already_applied, False),
    ("another archive put in place of update.kob while it is applied",
     archive_replaced_while_applied, False),
    ("a dangling link at a new file, pointing outside", dangling_link_at_new_file, False),
    ("a link at a replaced file, pointing outside", link_at_replaced_file, False),
    ("a link at a patched file, pointing outside", link_at_patched_file, False),
    ("a link at the state directory, to a directory outside with a journal",
     link_at_state_dir, False),
    ("a dangling link at the journal, pointing outside", link_at_journal, False),
    ("a dangling link at the journal's temporary name, pointing outside",
     link_at_journal_aside, False),
    ("a failed update that had created files and directories",
     failed_update_removes_what_it_created, False),
    ("a run as root on an installation owned by nobody", owners_kept_as_root, True),
]


def main():
    parser = updaterun.argument_parser()
    parser.add_argument("rows", nargs="*", help="numbers of the rows to run (from 1)")
    args = updaterun.parse_arguments(parser)
    base = tempfile.mkdtemp(prefix="parvek-hostile-")
    bad = skipped = ran = 0
    try:
        for number, (what, row, needs_root) in enumerate(ROWS, 1):
            if args.rows and str(number) not in args.rows:
                continue
            if needs_root and os.geteuid() != 0:
                print("%d. %s: skipped, needs root" % (number, what))
                skipped += 1
                continue
            ran += 1
            problems, inst = row(args, base)
            if problems:
                bad += 1
                log = inst.log() if inst else ""
                print("%d. %s: BAD\n  %s%s" % (number, what, "\n  ".join(problems),
                                              "\n  log:\n    " + log[-2000:].replace(
                                                  "\n", "\n    ") if log else ""))
            else:
                print("%d. %s: ok" % (number, what))
        print("hostile states: %d rows, %d bad, %d skipped" % (ran, bad, skipped))
        return 1 if bad else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
