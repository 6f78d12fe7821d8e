#!/usr/bin/env python3
"""Cuts the power under a real update: the installation lies on an ext4 file system on a loop
device, and its subdirectory data/ on a second one mounted there. The updater is stopped
(SIGSTOP) at a chosen file-system call, the two backing files are copied as they are, and the
updater is killed: the copies hold exactly what had reached the disks at that moment, and
nothing that was still only in the page cache of the mounted file systems. The copies are then
mounted (ext4 replays its journal as after a power cut), the updater is started again with
update.kob kept, and the installation must be exactly the old or the new tree, with
"succeeded" exactly on the new one.

Cuts come at points spread over the whole run and at the calls that matter most: the first
removal of a backup, the status file, the last call. Then the power is cut twice: the first run
where it leaves a journal (among the backups, at the commit, among the removals of backups),
and the recovery at the next start at points spread over it and at each of its last calls (the
flushes of what it changed, the journal's removal). Last, a signed update (a copy of the
updater beside a trusted key made with minisign) is cut at every call from the making of the
state directory to the flush after the seq record's rename: the next start must apply it and
leave the record whole. Everything happens inside a private mount
namespace; the test needs root, loop devices and mkfs.ext4, and is skipped (77) without them.
    powercut_test.py --updater PATH --shim PATH [--points N] [--recovery-points N]"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import STATUS  # noqa: E402

SKIP = 77
IMAGE_MIB = 24
# The subdirectory of the installation that lies on the second file system.
SECOND = "data"


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


class Disks:
    """Two image files attached to loop devices and mounted: the first at root (holding
    app/ and upd/), the second at root/app/data. Released on every path by close()."""

    def __init__(self, images, root):
        self.root = root
        self.devices = []
        self.mounts = []
        try:
            for image, point in zip(images, (root, os.path.join(root, "app", SECOND))):
                # Direct I/O: the loop device writes straight into the backing file, so a copy
                # of that file is the disk as the file system last wrote it.
                dev = sh("losetup", "--direct-io=on", "--find", "--show", image)
                self.devices.append(dev)
                os.makedirs(point, exist_ok=True)
                # A long commit interval: nothing reaches the disk by a timer during the test,
                # only what the updater flushes (or what the kernel writes back on its own).
                sh("mount", "-t", "ext4", "-o", "commit=600", dev, point)
                self.mounts.append(point)
        except BaseException:
            self.close()
            raise

    def close(self):
        for point in reversed(self.mounts):
            subprocess.run(["umount", point], capture_output=True)
        for dev in reversed(self.devices):
            subprocess.run(["losetup", "-d", dev], capture_output=True)
        self.mounts = []
        self.devices = []


def make_images(base, update):
    """Two fresh images holding the old tree and the update directory, unmounted."""
    images = [os.path.join(base, "base%d.img" % i) for i in (1, 2)]
    for image in images:
        with open(image, "wb") as f:
            f.truncate(IMAGE_MIB << 20)
        # Inode tables and journal made now, so that no background thread writes to the disk
        # while a cut is taken.
        sh("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image)
    root = os.path.join(base, "mnt")
    disks = Disks(images, root)
    try:
        updatefixture.write_tree(os.path.join(root, "app"), update.old)
        os.makedirs(os.path.join(root, "upd"))
        with open(os.path.join(root, "upd", "update.kob"), "wb") as f:
            f.write(update.archive)
    finally:
        disks.close()
    return images


def copy_images(sources, base, prefix):
    out = []
    for i, source in enumerate(sources, 1):
        target = os.path.join(base, "%s%d.img" % (prefix, i))
        sh("cp", "--sparse=always", source, target)
        out.append(target)
    return out


def trace(updater, args, base, images):
    """The calls of one whole run: [(number, call, path)]."""
    live = copy_images(images, base, "trace")
    root = os.path.join(base, "mnt")
    report = os.path.join(base, "trace.txt")
    disks = Disks(live, root)
    try:
        updaterun.run_updater(updater, os.path.join(root, "app"), os.path.join(root, "upd"),
                              updaterun.env_without_display(FAULT_ROOT=root, FAULT_AT="0",
                                                            FAULT_REPORT=report, FAULT_TRACE="1",
                                                            LD_PRELOAD=args.preload))
    finally:
        disks.close()
        for image in live:
            os.unlink(image)
    text = open(report).read() if os.path.exists(report) else ""
    os.unlink(report)
    return [(int(n), call, path) for n, call, path in
            re.findall(r"^call (\d+) (\S+) (.*)$", text, re.M)]


def cut(updater, args, base, images, n, prefix):
    """A run on the disks of images, the power cut as it comes to call n (or at its end, when it
    makes fewer calls). Gives the images of the disks as they were then."""
    live = copy_images(images, base, "live")
    root = os.path.join(base, "mnt")
    disks = Disks(live, root)
    try:
        proc = subprocess.Popen([updater, os.path.join(root, "upd"), "0"],
                                cwd=os.path.join(root, "app"), umask=0o022,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=updaterun.env_without_display(
                                    FAULT_ROOT=root, FAULT_AT=str(n), FAULT_KIND="stop",
                                    LD_PRELOAD=args.preload,
                                    FAULT_REPORT=os.path.join(base, "rep")))
        _pid, wstatus = os.waitpid(proc.pid, os.WUNTRACED)
        stopped = os.WIFSTOPPED(wstatus)
        # The power goes: the disks keep what reached them, the page cache is lost.
        out = copy_images(live, base, prefix)
        if stopped:
            os.kill(proc.pid, signal.SIGKILL)
            os.waitpid(proc.pid, 0)
        proc.returncode = 0
        return out
    finally:
        disks.close()
        for image in live:
            os.unlink(image)


def check_start(updater, base, images, update, seq_record=None):
    """The next start on the disks of images, to its end. Gives (tree, problems). With
    seq_record, the run is a signed one: it must end with the new tree and that record."""
    root = os.path.join(base, "mnt")
    problems = []
    disks = Disks(images, root)
    try:
        app = os.path.join(root, "app")
        upd = os.path.join(root, "upd")
        again = updaterun.run_updater(updater, app, upd, updaterun.env_without_display())
        if again.returncode != 0:
            problems.append("exit status %d after the cut: %s" % (
                again.returncode, again.stderr.decode(errors="replace")[-500:]))
        # lost+found belongs to each file system, not to the tree.
        for lost in (os.path.join(app, SECOND, "lost+found"),):
            if os.path.isdir(lost) and not os.listdir(lost):
                os.rmdir(lost)
        tree, tree_problems = updatefixture.which_tree(app, update)
        problems += tree_problems
        status = updaterun.read_status(upd)
        if status is None or not STATUS.match(status):
            problems.append("status %r" % status)
        elif (status == b"succeeded\n") != (tree == "new"):
            problems.append("status %r on the %s tree" % (status, tree))
        updatefixture.state_left(app, problems)
        state = os.path.join(app, updatefixture.STATE_DIR)
        if seq_record is not None:
            if tree != "new":
                problems.append("the signed update ended with the %s tree" % tree)
            path = os.path.join(state, "seq")
            got = open(path, "rb").read() if os.path.exists(path) else None
            if got != seq_record:
                problems.append("seq record %r, want %r" % (got, seq_record))
        if problems:
            log = updaterun.read_log(upd)
            problems.append("log after the cut:\n" + log.decode(errors="replace")[-2000:])
        return tree, problems
    finally:
        disks.close()


def cut_and_start(updater, args, base, images, n, update, seq_record=None):
    """The power cut at call n of a run on the disks of images, then the next start (see
    check_start). Gives (tree, problems); the images of the cut are removed."""
    images_cut = cut(updater, args, base, images, n, "cut")
    try:
        return check_start(updater, base, images_cut, update, seq_record)
    finally:
        for image in images_cut:
            os.unlink(image)


class Tally:
    """The outcomes of one kind of cut, and the first problems in full."""

    def __init__(self, what):
        self.what = what
        self.trees = {"old": 0, "new": 0, "mixed": 0}
        self.bad = 0
        self.cuts = 0

    def add(self, where, tree, problems):
        self.cuts += 1
        self.trees[tree] += 1
        if problems:
            self.bad += 1
            if self.bad <= 3:
                print("%s, CUT AT %s:\n  %s" % (self.what.upper(), where, "\n  ".join(problems)))

    def line(self, calls, seconds):
        return ("%s: %d cuts over %d calls, after the next start %d old / %d new / %d mixed, %d bad"
                " (%.0f s)" % (self.what, self.cuts, calls, self.trees["old"], self.trees["new"],
                               self.trees["mixed"], self.bad, seconds))


def in_state_dir(path, name=""):
    """Whether the traced path (relative to the installation or absolute) is the state
    directory's entry name, or the directory itself when name is empty."""
    return re.search(r"(^|/)\.qor-update%s$" % re.escape("/" + name if name else ""),
                     path) is not None


def describe_call(calls, n):
    where = [c for c in calls if c[0] == n]
    return "call %d (%s)" % (n, " ".join(map(str, where[0][1:])) if where else "?")


def spread(first, last, count):
    """count call numbers spread evenly from first to last, both included."""
    if last <= first:
        return {first}
    return {first + (last - first) * i // max(1, count - 1) for i in range(count)}


def cuts_of_first_run(args, base, images, update):
    started = time.monotonic()
    calls = trace(args.updater, args, base, images)
    if not calls:
        print("the traced run made no counted call")
        return None, None
    total = calls[-1][0]
    points = spread(1, total, args.points)
    backups = [n for n, call, path in calls
               if call in ("unlink", "remove", "unlinkat") and path.endswith(".qor-backup")]
    statuses = [n for n, call, path in calls if path.endswith("/update.status")]
    for chosen in (backups[:1], backups[-1:], statuses[:1]):
        points.update(chosen)
    points.add(total)
    tally = Tally("power cut")
    for n in sorted(points):
        tree, problems = cut_and_start(args.updater, args, base, images, n, update)
        tally.add(describe_call(calls, n), tree, problems)
    print(tally.line(total, time.monotonic() - started))
    return tally, calls


def cuts_during_recovery(args, base, images, update, calls):
    """The first run is cut where it leaves a journal (among the backups, before the commit,
    after it); the recovery at the next start is cut again at calls spread over it, up to the
    journal's removal that ends it."""
    started = time.monotonic()
    commit = [n for n, call, path in calls
              if in_state_dir(path, "journal") and call in ("open", "openat")]
    made = [n for n, call, path in calls
            if call in ("rename", "renameat") and path.endswith(".qor-backup")]
    dropped = [n for n, call, path in calls
               if call in ("unlink", "remove", "unlinkat") and path.endswith(".qor-backup")]
    firsts = sorted({n for part in (made, commit[-1:], dropped) if part
                     for n in (part[len(part) // 2],)})
    tally = Tally("power cut during a recovery")
    recovery_calls = 0
    for first in firsts:
        once = cut(args.updater, args, base, images, first, "once")
        try:
            again = trace(args.updater, args, base, once)
            ends = [n for n, call, path in again
                    if call in ("unlink", "unlinkat") and in_state_dir(path, "journal")]
            if not ends:
                tally.add("call %d, then no recovery" % first, "mixed",
                          ["the run after the cut at %s removed no journal" %
                           describe_call(calls, first)])
                continue
            recovery_calls += ends[0]
            # Spread over the recovery, and at each of its last calls: the flushes of what it
            # changed, the journal's removal, the state directory's.
            points = spread(1, ends[0], args.recovery_points) | set(range(ends[0] - 4,
                                                                          ends[0] + 2))
            for n in sorted(points):
                tree, problems = cut_and_start(args.updater, args, base, once, n, update)
                tally.add("%s, then in the recovery at %s" % (
                    describe_call(calls, first), describe_call(again, n)), tree, problems)
        finally:
            for image in once:
                os.unlink(image)
    print(tally.line(recovery_calls, time.monotonic() - started))
    return tally


def cuts_during_seq_record(args, base, images, update):
    """A signed update, cut at every call on the seq record and its directory: the next start
    applies the update and leaves the record whole."""
    started = time.monotonic()
    signer = updaterun.Signer(args, base)
    updater = signer.updater
    archive = os.path.join(signer.dir, "update.kob")
    with open(archive, "wb") as f:
        f.write(update.archive)
    signer.sign(archive, 1)
    signed = copy_images(images, base, "signed")
    root = os.path.join(base, "mnt")
    disks = Disks(signed, root)
    try:
        shutil.copy(archive + ".minisig", os.path.join(root, "upd", "update.kob.minisig"))
    finally:
        disks.close()
    record = b"seq=1\nblake2b=" + hashlib.blake2b(update.archive).hexdigest().encode() + b"\n"
    tally = Tally("power cut during the seq record")
    try:
        calls = trace(updater, args, base, signed)
        part = [n for n, call, path in calls if in_state_dir(path, "seq.part")]
        renamed = [n for n, call, path in calls
                   if call in ("rename", "renameat") and in_state_dir(path, "seq")]
        if not part or not renamed:
            tally.add("-", "mixed", ["the signed run wrote no seq record"])
            points = set()
        else:
            # From the look for the state directory before it is made to the flush of the
            # directory after the record's rename.
            made = [n for n, call, path in calls if n < part[0] and in_state_dir(path)]
            points = set(range(made[-1] if made else part[0], renamed[-1] + 5))
        for n in sorted(points):
            tree, problems = cut_and_start(updater, args, base, signed, n, update, record)
            tally.add(describe_call(calls, n), tree, problems)
    finally:
        for image in signed:
            os.unlink(image)
    print(tally.line(len(points), time.monotonic() - started))
    return tally


def inside(args):
    update = updatefixture.make_update()
    base = tempfile.mkdtemp(prefix="parvek-powercut-")
    try:
        images = make_images(base, update)
        tally, calls = cuts_of_first_run(args, base, images, update)
        if tally is None:
            return 1
        tallies = [tally, cuts_during_recovery(args, base, images, update, calls)]
        if shutil.which("minisign"):
            tallies.append(cuts_during_seq_record(args, base, images, update))
        else:
            print("no cuts during the seq record: minisign is not installed")
        return 1 if any(t.bad for t in tallies) else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = updaterun.argument_parser()
    parser.add_argument("--points", type=int, default=48)
    parser.add_argument("--recovery-points", type=int, default=8)
    parser.add_argument("--inside", action="store_true")
    args = updaterun.parse_arguments(parser)
    if args.inside:
        return inside(args)
    if os.geteuid() != 0:
        print("skipped: loop devices and mounts need root")
        return SKIP
    for tool in ("unshare", "mount", "losetup", "mkfs.ext4"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return SKIP
    probe = tempfile.mkdtemp(prefix="parvek-powercut-probe-")
    try:
        image = os.path.join(probe, "probe.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        ok = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True)
        if ok.returncode == 0:
            ok = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-o",
                                 "loop", image, probe], capture_output=True)
        if ok.returncode != 0:
            print("skipped: cannot mount an ext4 image on a loop device here: %s"
                  % ok.stderr.decode(errors="replace").strip())
            return SKIP
    finally:
        shutil.rmtree(probe, ignore_errors=True)
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), "--updater", args.updater, "--shim",
                           args.shim, "--points", str(args.points), "--recovery-points",
                           str(args.recovery_points), "--inside"])
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
