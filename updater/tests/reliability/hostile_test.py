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
root on an installation owned by another user (skipped when not root).

Then the attacks of someone who can write the update directory, or owns the installation while
the updater runs as root: a manifest renamed over update.manifest (at each call on that name,
and as the archive is opened) under a signed update, links and FIFOs at the update directory's
files, a planted journal through a link out of the installation or with "..", the key file
deleted after a signed update, a committed journal beside a damaged archive, a new or shared
update directory, a status whose write or flush fails, a committed journal finished with the
update directory gone or read-only, FIFOs at the state directory's temporary names, a
directory of the installation swapped for a link out during the run, and the state directory
itself swapped for one."""

import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import Install, Signer, expect_exit, fresh_trace, traced_calls  # noqa: E402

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

    def plant(one):
        for name in names:
            with open(os.path.join(one.app, name), "wb") as f:
                f.write(STALE)

    def install():
        one = Install(base, update)
        plant(one)
        return one

    problems = []
    points = [n + 1 for n, call, path in fresh_trace(args, base, update, problems=problems,
                                                      setup=plant)
              if call.startswith("rename") and ".qor-backup" in path]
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
    journal = updatefixture.STATE_DIR + "/journal"
    calls = fresh_trace(args, base, update)
    opens = [n for n, call, path in calls
             if call in ("open", "openat") and (path == journal or path.endswith("/" + journal))]
    syncs = [n for n, call, path in calls
             if call == "fsync" and path.endswith("/" + journal) and opens and n > opens[-1]]
    if not opens or not syncs:
        return ["no flush of the journal's last line found"], None
    fail_at = syncs[0]
    calls = fresh_trace(args, base, update, dict(FAULT_AT=str(fail_at)))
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
    problems = []
    state = "/%s/" % updatefixture.STATE_DIR
    points = [n + 1 for n, call, path in fresh_trace(args, base, update, problems=problems)
              if call in CHANGING_CALLS and (state in path or path.startswith(state[1:]))]
    if not points:
        problems.append("no call wrote in the state directory %s" % updatefixture.STATE_DIR)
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
    problems = []
    calls = fresh_trace(args, base, update)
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
    proc = stopped_at(inst, args, opened[0] + 2)
    if proc is None:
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


# What the attacker of each row below can do: write the update directory (any process of its
# owner), or own the installation while the updater runs as root. The rows failed on the updater
# from before the update directory and the state directory were taken as hostile.

def end_case(inst, what, row, problems, kept):
    """Ends one case of a row: its problems, headed by what, join the row's, and its
    installation is kept for the log; a case without problems is removed. Gives the
    installation to keep."""
    if row:
        problems.append("%s: %s" % (what, "; ".join(row)))
        return inst
    shutil.rmtree(inst.work, ignore_errors=True)
    return kept


def stopped_at(inst, args, n, updater=None):
    """A run stopped just before its counted call n; None when it ended before that."""
    proc = inst.start(args, dict(FAULT_ROOT=inst.work, FAULT_AT=str(n), FAULT_KIND="stop",
                                 LD_PRELOAD=args.preload,
                                 FAULT_REPORT=os.path.join(inst.work, "report")), updater)
    _pid, wstatus = os.waitpid(proc.pid, os.WUNTRACED)
    if os.WIFSTOPPED(wstatus):
        return proc
    proc.returncode = os.waitstatus_to_exitcode(wstatus)
    return None


def entries(root):
    """{relative path: (mode, bytes or None, inode, change time, modification time)} of
    everything below root, directories and links too: a file moved away and back, or a name
    made and removed again, shows in the times."""
    found = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            found[os.path.relpath(full, root)] = (st.st_mode, data, st.st_ino, st.st_ctime_ns,
                                                  st.st_mtime_ns)
    return found


def swapped_then_run_on(inst, proc, place, aside, row):
    """With the run in proc stopped: place, a directory of the installation, renamed to aside
    when it is one, and a link to the directory outside put at its name; then the run goes on
    to its end. An exit status other than 0, or anything changed outside, goes into row."""
    before = entries(inst.outside)
    top = os.stat(inst.outside).st_mtime_ns
    try:
        if os.path.isdir(place):
            os.rename(place, aside)
        os.symlink(inst.outside, place)
    finally:
        os.kill(proc.pid, signal.SIGCONT)
        proc.wait()
    if proc.returncode != 0:
        row.append("exit status %d" % proc.returncode)
    after = entries(inst.outside)
    if after != before or os.stat(inst.outside).st_mtime_ns != top:
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        row.append("the updater changed outside the installation: %s" % changed)


def dir_swapped_during_run(args, base):
    """The installation's owner swaps a directory for a link to a directory outside while the
    updater writes its journal, after Prepare found every directory inside: the run goes on
    through the directories it held from then on, so nothing outside is created, changed or
    removed, and the installation is whole: the new tree after "succeeded", the old one after
    a failure. A directory that the update is to make, planted then as such a link, is refused
    with the line of a link out, and the update fails with 7 on the old tree."""
    problems = []
    kept = None
    cases = [("data/ swapped, the update succeeds", updatefixture.make_update(), "data",
              "succeeded"),
             ("data/ swapped, the update fails at its end",
              updatefixture.make_update(fail_at_end=True), "data", "failed"),
             ("plugins/ planted, the update is to make it", updatefixture.make_update(),
              "plugins", "refused")]
    for what, update, name, want in cases:
        row = []
        calls = fresh_trace(args, base, update)
        journal = [n for n, call, path in calls if path.endswith(".qor-update/journal.new")]
        inst = Install(base, update)
        if not journal:
            kept = end_case(inst, what, ["the journal was never written"], problems, kept)
            continue
        # The outside directory holds what the installation's directory held, so that a write
        # through the link could even succeed there.
        place = os.path.join(inst.app, name)
        if os.path.isdir(place):
            shutil.copytree(place, inst.outside, dirs_exist_ok=True)
        proc = stopped_at(inst, args, journal[0])
        if proc is None:
            kept = end_case(inst, what, ["the updater did not stop at its journal"], problems,
                            kept)
            continue
        aside = os.path.join(inst.work, "aside")
        swapped_then_run_on(inst, proc, place, aside, row)
        # The installation as the run left it: the directory it held back at its place.
        os.unlink(place)
        if os.path.isdir(aside):
            os.rename(aside, place)
        log = inst.log()
        status = inst.status()
        outcome = updaterun.OUTCOME_LINE.findall(updaterun.read_log(inst.upd))
        if want == "succeeded":
            if status != b"succeeded\n":
                row.append("status %r, not succeeded" % status)
            expect_tree(inst, update, "new", row)
        else:
            if status is None or not status.startswith(b"failed: "):
                row.append("status %r, not failed" % status)
            expect_tree(inst, update, "old", row)
        if want == "refused":
            line = ("refusing a path through a link out of the installation: %s\n"
                    % "plugins/alpha/one.so")
            if line not in log or status != b"failed: 7\n":
                row.append("no refusal with 7: status %r" % status)
        if not status or outcome[-1:] != [status.strip()]:
            row.append("the log's outcome %s is not the status %r" % (outcome, status))
        kept = end_case(inst, what, row, problems, kept)
    return problems, kept


# What the state directory's names would be made or written over through a link at its name.
STATE_NAMES = ("journal", "journal.new", "applied", "applied.part", "seq", "seq.part")
# Where the owner of the installation puts the state directory it takes away during a run.
HELD_STATE = "held-state"


def stopped_on(make, args, name, problems):
    """A run on an installation from make() (giving it and the updater to run, or None),
    stopped just before its first counted call on a path ending with name: (inst, process), or
    (None, None) with the reason in problems. A traced run tells the call's number; a run that
    stops short of it (a run with a trace counts a call or so more on its way) is started again
    on a new installation, stopped as much later."""
    inst, updater = make()
    if not inst:
        return None, None
    # Each call with its path as it is within the installation's directory.
    calls = [(n, call, path.replace(inst.work, "")) for n, call, path in
             traced_calls(inst, args, updater=updater)]
    shutil.rmtree(inst.work, ignore_errors=True)
    stops = [n for n, call, path in calls if path.endswith(name)]
    if not stops:
        problems.append("no call on %s" % name)
        return None, None
    n = stops[0]
    for _ in range(4):
        inst, updater = make()
        if not inst:
            return None, None
        proc = stopped_at(inst, args, n, updater)
        if proc is None:
            break
        hit = re.search(r"^fault (\S+) (.*)$", open(os.path.join(inst.work, "report")).read(),
                        re.M)
        if hit and hit.group(2).endswith(name):
            return inst, proc
        proc.kill()
        os.kill(proc.pid, signal.SIGCONT)
        proc.wait()
        # The call it stopped at, in the trace: the run is that many calls behind.
        behind = [k for k, call, path in calls if k <= n and hit and
                  (call, path) == (hit.group(1), hit.group(2).replace(inst.work, ""))]
        shutil.rmtree(inst.work, ignore_errors=True)
        if not behind or behind[-1] == n:
            break
        n += n - behind[-1]
    problems.append("the updater did not stop at %s" % name)
    return None, None


def state_dir_swapped(args, base):
    """The installation's owner renames the state directory away inside the installation and
    puts a link to a directory outside at its name, during a run: as the journal is written in
    a signed update that succeeds and in one that fails at its end, and as the recovery of a
    committed journal looks at it. Outside, the names the updater writes there (a journal among
    them that would undo the update) stay as they were; the run goes on in the directory it
    held, which keeps the records and no journal, and leaves the link alone with a line that
    says so; the installation is the new tree after "succeeded", the old one after a failure."""
    problems = []
    kept = None
    journal = updatefixture.STATE_DIR + "/journal"
    cases = [("as the journal is written, the update succeeds", updatefixture.make_update(),
              journal + ".new", "succeeded", True),
             ("as the journal is written, the update fails at its end",
              updatefixture.make_update(fail_at_end=True), journal + ".new", "failed", False),
             ("as the recovery looks at a committed journal", updatefixture.make_update(),
              journal, "recovered", False)]
    for what, update, name, want, signed in cases:
        row = []

        def make():
            one = (killed_after_commit(args, base, update, row) if want == "recovered"
                   else Install(base, update))
            if not one or not signed:
                return one, None
            signer = Signer(args, one.work)
            signer.sign(os.path.join(one.upd, "update.kob"), 1)
            return one, signer.updater

        inst, proc = stopped_on(make, args, name, row)
        if not proc:
            problems.append("%s: %s" % (what, "; ".join(row)))
            continue
        # Written outside, while the updater stands still: a write through the link there
        # could succeed.
        for entry in STATE_NAMES:
            with open(os.path.join(inst.outside, entry), "w") as f:
                f.write("qor-update journal 1\ndigest \nnew bin/app\nend\n"
                        if entry == "journal" else "not the updater's %s\n" % entry)
        state = os.path.join(inst.app, updatefixture.STATE_DIR)
        held = os.path.join(inst.app, HELD_STATE)
        swapped_then_run_on(inst, proc, state, held, row)
        if not os.path.islink(state) or os.readlink(state) != inst.outside:
            row.append("the link at %s was not left alone" % updatefixture.STATE_DIR)
        line = ("journal: %s is no longer the state directory of this run: left alone\n"
                % updatefixture.STATE_DIR)
        if line not in inst.log():
            row.append("no line that the state directory was left alone")
        records = {"succeeded": ["applied", "seq"], "failed": [], "recovered": ["applied"]}
        left = sorted(os.listdir(held)) if os.path.isdir(held) else None
        if left != records[want]:
            row.append("the directory held holds %s, not %s" % (left, records[want]))
        # The installation as the run left it, the directory it held back at its place.
        if os.path.islink(state):
            os.unlink(state)
        if os.path.isdir(held) and not os.path.lexists(state):
            os.rename(held, state)
        expect_tree(inst, update, "old" if want == "failed" else "new", row)
        expect_status(inst, "failed" if want == "failed" else "succeeded", row)
        kept = end_case(inst, what, row, problems, kept)
    return problems, kept


FORGED_MANIFEST = b'remove "bin/app"\nremove "top.cfg"\n'


def manifest_renamed_over(args, base, at_open):
    """A signed update; a process of the update directory's owner renames a manifest of its
    own over update.manifest just before one of the updater's calls: each call on that name in
    turn, or (at_open) the archive's open. The signed manifest is applied all the same."""
    update = updatefixture.make_update()
    problems = []

    def signed(inst):
        signer = Signer(args, inst.work)
        signer.sign(os.path.join(inst.upd, "update.kob"), 1)
        return signer.updater

    calls = fresh_trace(args, base, update, setup=signed)
    if at_open:
        points = [n for n, call, path in calls
                  if path.endswith("update.kob") and call.startswith(("open", "fopen"))][:1]
    else:
        points = [n for n, call, path in calls if path.endswith("update.manifest")]
    if not points:
        return ["no call to stop at"], None
    kept = None
    for n in points:
        inst = Install(base, update)
        signer = Signer(args, inst.work)
        signer.sign(os.path.join(inst.upd, "update.kob"), 1)
        proc = stopped_at(inst, args, n, signer.updater)
        if proc is None:
            problems.append("the run ended before call %d" % n)
            continue
        try:
            forged = os.path.join(inst.upd, "forged")
            with open(forged, "wb") as f:
                f.write(FORGED_MANIFEST)
            os.rename(forged, os.path.join(inst.upd, "update.manifest"))
        finally:
            os.kill(proc.pid, signal.SIGCONT)
            proc.wait()
        row = []
        expect_tree(inst, update, "new", row)
        expect_status(inst, "succeeded", row)
        kept = end_case(inst, "renamed over before call %d" % n, row, problems, kept)
    return problems, kept


def manifest_renamed_over_at_each_call(args, base):
    return manifest_renamed_over(args, base, at_open=False)


def manifest_renamed_over_at_open(args, base):
    return manifest_renamed_over(args, base, at_open=True)


def run_briefly(inst, args, seconds=30):
    """A run that must end within seconds; gives (proc or None when it had to be killed)."""
    try:
        return subprocess.run([args.updater, inst.upd, "0"], cwd=inst.app, env=inst.env(),
                              capture_output=True, timeout=seconds, umask=0o022)
    except subprocess.TimeoutExpired:
        return None


def special_files_in_update_dir(args, base):
    """Run as root: a symbolic link at update.log, update.status and update.manifest, each to a
    root-owned 0600 file outside, and a FIFO at each of them and at update.kob. Nothing outside
    is written or has its mode changed, no run waits on a FIFO; a link or FIFO at the log,
    status or manifest copy is replaced by the file, and one at update.kob fails the run with 6
    on the old tree."""
    update = updatefixture.make_update()
    problems = []
    kept = None
    for kind in ("link", "fifo"):
        for name in ("update.log", "update.status", "update.manifest", "update.kob"):
            if kind == "link" and name == "update.kob":
                continue
            inst = Install(base, update)
            secret = os.path.join(inst.outside, name)
            with open(secret, "wb") as f:
                f.write(b"root's own\n")
            os.chmod(secret, 0o400 if name == "update.status" else 0o600)
            full = os.path.join(inst.upd, name)
            if os.path.lexists(full):
                os.unlink(full)
            if kind == "link":
                os.symlink(secret, full)
            else:
                os.mkfifo(full)
            before = inst.outside_tree()
            proc = run_briefly(inst, args)
            row = []
            if proc is None:
                row.append("the run waited on the FIFO")
            elif proc.returncode != 0:
                row.append(updaterun.exit_problem(proc, "run", 300))
            if inst.outside_tree() != before:
                row.append("the file outside was changed: %s" % inst.outside_tree())
            if name != "update.kob" and not stat.S_ISREG(os.lstat(full).st_mode):
                row.append("%s is not a regular file afterwards" % name)
                # Reading it below would wait on the FIFO.
                os.unlink(full)
            if name == "update.kob":
                expect_tree(inst, update, "old", row)
                if inst.status() != b"failed: 6\n":
                    row.append("status %r, want failed: 6" % inst.status())
            else:
                expect_tree(inst, update, "new", row)
                expect_status(inst, "succeeded", row)
            kept = end_case(inst, "a %s at %s" % (kind, name), row, problems, kept)
    return problems, kept


def planted_journal(args, base):
    """Run as root on an installation owned by nobody, who planted a link l -> ../outside and a
    journal naming files through it (with a backup planted beside the original outside) or
    through "..": nothing outside is removed or replaced, and the update is then applied."""
    update = updatefixture.make_update()
    problems = []
    kept = None
    for line in ("new l/secret", "old l/secret", "new ../outside/secret"):
        inst = Install(base, update)
        with open(os.path.join(inst.outside, "secret"), "wb") as f:
            f.write(b"keep me\n")
        with open(os.path.join(inst.outside, "secret.qor-backup"), "wb") as f:
            f.write(b"planted\n")
        os.symlink("../outside", os.path.join(inst.app, "l"))
        state = os.path.join(inst.app, updatefixture.STATE_DIR)
        os.makedirs(state)
        with open(os.path.join(state, "journal"), "w") as f:
            f.write("qor-update journal 1\ndigest \n%s\nend\n" % line)
        for dirpath, dirs, files in os.walk(inst.app):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirs + files]:
                os.lchown(name, NOBODY, NOBODY)
        before = inst.outside_tree()
        row = []
        expect_exit(inst.run(args), row)
        if inst.outside_tree() != before:
            row.append("outside afterwards: %s" % inst.outside_tree())
        expect_tree(inst, update, "new", row, ignore=["l"])
        expect_status(inst, "succeeded", row)
        kept = end_case(inst, "journal line %r" % line, row, problems, kept)
    return problems, kept


def deleted_key_file(args, base):
    """After a signed update, the key file beside the updater is deleted and an unsigned archive
    put in the update directory: it is refused with 9, and the tree stays as it is."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    signer = Signer(args, inst.work)
    kob = os.path.join(inst.upd, "update.kob")
    signer.sign(kob, 1)
    problems = []
    expect_exit(inst.run(args, updater=signer.updater), problems, "signed run")
    expect_status(inst, "succeeded", problems)
    os.unlink(signer.keys())
    os.unlink(kob + ".minisig")
    with open(kob, "wb") as f:
        f.write(updatefixture.kob_archive([("update.manifest", FORGED_MANIFEST, 0o644)]))
    inst.run(args, updater=signer.updater)
    expect_tree(inst, update, "new", problems)
    if inst.status() != b"failed: 9\n":
        problems.append("status %r after the unsigned archive, want failed: 9" % inst.status())
    return problems, inst


def killed_after_commit(args, base, update, problems):
    """An installation whose run was killed after its commit, as it removed the first backup:
    its journal says "committed". None when no run removed a backup (in problems)."""
    calls = fresh_trace(args, base, update)
    removals = [n for n, call, path in calls
                if call in ("remove", "unlink", "unlinkat") and path.endswith(".qor-backup")]
    if not removals:
        problems.append("no backup was removed")
        return None
    inst = Install(base, update)
    killed = inst.run(args, dict(FAULT_ROOT=inst.work, FAULT_AT=str(removals[0]),
                                 FAULT_KIND="kill", LD_PRELOAD=args.preload))
    if killed.returncode != -9:
        problems.append("exit status %d, not killed" % killed.returncode)
    return inst


def committed_journal_damaged_archive(args, base):
    """A run killed after its commit, as it removes the first backup; then update.kob is cut
    short. The next start completes the update and reports the archive's failure (6), not
    "succeeded"."""
    update = updatefixture.make_update()
    problems = []
    inst = killed_after_commit(args, base, update, problems)
    if not inst:
        return problems, None
    kob = os.path.join(inst.upd, "update.kob")
    with open(kob, "r+b") as f:
        f.truncate(len(update.archive) // 2)
    expect_exit(inst.run(args), problems, "start after the kill")
    expect_tree(inst, update, "new", problems)
    if inst.status() != b"failed: 6\n":
        problems.append("status %r, want failed: 6" % inst.status())
    return problems, inst


def update_dir_not_the_record(args, base):
    """"Already applied" is the installation's: the same archive from a new update directory
    says so and succeeds; a second installation sharing the first one's update directory is
    updated too."""
    update = updatefixture.make_update()
    inst = Install(base, update)
    problems = []
    expect_exit(inst.run(args), problems, "first run")
    fresh = os.path.join(inst.work, "upd2")
    os.makedirs(fresh)
    shutil.copy(os.path.join(inst.upd, "update.kob"), fresh)
    proc = updaterun.run_updater(args.updater, inst.app, fresh, inst.env())
    expect_exit(proc, problems, "run from a new update directory")
    status = updaterun.read_status(fresh)
    log = updaterun.read_log(fresh).decode(errors="replace")
    if status != b"succeeded\n" or "update already applied" not in log:
        problems.append("a new update directory: status %r, log %r" % (status, log[-300:]))
    expect_tree(inst, update, "new", problems)
    second = os.path.join(inst.work, "app2")
    updatefixture.write_tree(second, update.old)
    proc = updaterun.run_updater(args.updater, second, inst.upd, inst.env())
    expect_exit(proc, problems, "second installation")
    tree, _ = updatefixture.which_tree(second, update)
    if tree != "new" or inst.status() != b"succeeded\n":
        problems.append("the second installation: %s tree, status %r" % (tree, inst.status()))
    return problems, inst


def failed_status_write(args, base):
    """The write or the flush of the status fails: either the status says the outcome, or the
    journal stays so that the next start does; after that start the status is "succeeded" on
    the new tree."""
    update = updatefixture.make_update()
    calls = fresh_trace(args, base, update)
    points = {}
    for n, call, path in calls:
        if path.endswith(("update.status", "update.status.part")) and call in ("write", "fsync"):
            points.setdefault(call, n)
    if len(points) < 2:
        return ["the status was not written and flushed: %s" % points], None
    problems = []
    kept = None
    for call, n in sorted(points.items()):
        inst = Install(base, update)
        inst.run(args, dict(FAULT_ROOT=inst.work, FAULT_AT=str(n), LD_PRELOAD=args.preload))
        row = []
        journal = os.path.join(inst.app, updatefixture.STATE_DIR, "journal")
        if inst.status() != b"succeeded\n" and not os.path.exists(journal):
            row.append("status %r and no journal left to tell the outcome" % inst.status())
        expect_exit(inst.run(args), row, "next start")
        expect_tree(inst, update, "new", row)
        expect_status(inst, "succeeded", row)
        kept = end_case(inst, "the status's %s failed" % call, row, problems, kept)
    return problems, kept


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def committed_journal_without_update_dir(args, base):
    """A run killed after its commit; then the update directory is removed, or cannot be written
    by the updater (run as nobody on an installation owned by nobody, the update directory
    root's; or made read-only when not run as root). The next start completes the update: the
    new tree, no journal, only the records in the state directory, and the outcome said on
    standard error since no status can be written."""
    update = updatefixture.make_update()
    problems = []
    kept = None
    for case in ("gone", "read-only"):
        row = []
        inst = killed_after_commit(args, base, update, row)
        if not inst:
            problems += row
            break
        user = None
        updater = args.updater
        if case == "gone":
            shutil.rmtree(inst.upd)
        elif os.geteuid() == 0:
            user = as_nobody
            for path in (base, inst.work):
                os.chmod(path, 0o755)
            # A copy that nobody may run, wherever the build lies.
            updater = os.path.join(inst.work, "updater")
            shutil.copy(args.updater, updater)
            os.chmod(updater, 0o755)
            for dirpath, dirs, files in os.walk(inst.app):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in dirs + files]:
                    os.lchown(name, NOBODY, NOBODY)
        else:
            os.chmod(inst.upd, 0o555)
        try:
            proc = subprocess.run([updater, inst.upd, "0"], cwd=inst.app, env=inst.env(),
                                  capture_output=True, timeout=60, umask=0o022,
                                  preexec_fn=user)
        finally:
            if os.path.isdir(inst.upd):
                os.chmod(inst.upd, 0o755)
        if proc.returncode != 0:
            row.append(updaterun.exit_problem(proc, "next start", 300))
        expect_tree(inst, update, "new", row)
        updatefixture.state_left(inst.app, row)
        said = proc.stderr.decode(errors="replace")
        if "the outcome: succeeded" not in said:
            row.append("standard error does not tell the outcome: %r" % said[-300:])
        kept = end_case(inst, "the update directory %s" % case, row, problems, kept)
    return problems, kept


def fifos_in_state_dir(args, base):
    """The owner of the installation plants a FIFO at each temporary name of the state
    directory (the journal's, the applied record's, the seq record's, the update signed for the
    last): no run waits on one; the update is applied, and the state directory then holds only
    the records."""
    update = updatefixture.make_update()
    problems = []
    kept = None
    for name in ("journal.new", "applied.part", "seq.part"):
        inst = Install(base, update)
        signer = Signer(args, inst.work)
        signer.sign(os.path.join(inst.upd, "update.kob"), 1)
        state = os.path.join(inst.app, updatefixture.STATE_DIR)
        os.makedirs(state)
        os.mkfifo(os.path.join(state, name))
        row = []
        try:
            proc = subprocess.run([signer.updater, inst.upd, "0"], cwd=inst.app, env=inst.env(),
                                  capture_output=True, timeout=30, umask=0o022)
            if proc.returncode != 0:
                row.append(updaterun.exit_problem(proc, "run", 300))
        except subprocess.TimeoutExpired:
            row.append("the run waited on the FIFO")
        for entry in updatefixture.state_left(inst.app, row):
            os.unlink(os.path.join(state, entry))
        expect_tree(inst, update, "new", row)
        expect_status(inst, "succeeded", row)
        kept = end_case(inst, "a FIFO at %s" % name, row, problems, kept)
    return problems, kept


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
    ("a signed update, a manifest renamed over update.manifest at each call on it",
     manifest_renamed_over_at_each_call, False),
    ("a signed update, a manifest renamed over update.manifest as the archive is opened",
     manifest_renamed_over_at_open, False),
    ("links and FIFOs at the update directory's files, run as root",
     special_files_in_update_dir, True),
    ("a planted journal through a link out of the installation and with \"..\", run as root",
     planted_journal, True),
    ("the key file deleted after a signed update", deleted_key_file, False),
    ("a committed journal and a damaged archive", committed_journal_damaged_archive, False),
    ("a new update directory, and one shared by two installations", update_dir_not_the_record,
     False),
    ("the status's write or flush fails", failed_status_write, False),
    ("a committed journal, then the update directory gone or read-only",
     committed_journal_without_update_dir, False),
    ("FIFOs at the state directory's temporary names", fifos_in_state_dir, False),
    ("a directory swapped for a link out while the journal is written", dir_swapped_during_run,
     False),
    ("the state directory swapped for a link out during a run", state_dir_swapped, False),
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
