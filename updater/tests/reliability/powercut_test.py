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
removal of a backup, the status file, the last call. Everything happens inside a private mount
namespace; the test needs root, loop devices and mkfs.ext4, and is skipped (77) without them.
    powercut_test.py --updater PATH --shim PATH [--points N]"""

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


def trace(args, base, images):
    """The calls of one whole run: [(number, call, path)]."""
    live = copy_images(images, base, "trace")
    root = os.path.join(base, "mnt")
    report = os.path.join(base, "trace.txt")
    disks = Disks(live, root)
    try:
        updaterun.run_updater(args.updater, os.path.join(root, "app"), os.path.join(root, "upd"),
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


def cut_at(args, base, images, update, n):
    """One cut at call n. Gives (tree, problems)."""
    live = copy_images(images, base, "live")
    root = os.path.join(base, "mnt")
    cut = []
    problems = []
    disks = Disks(live, root)
    try:
        proc = subprocess.Popen([args.updater, os.path.join(root, "upd"), "0"],
                                cwd=os.path.join(root, "app"), umask=0o022,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=updaterun.env_without_display(
                                    FAULT_ROOT=root, FAULT_AT=str(n), FAULT_KIND="stop",
                                    LD_PRELOAD=args.preload,
                                    FAULT_REPORT=os.path.join(base, "rep")))
        _pid, wstatus = os.waitpid(proc.pid, os.WUNTRACED)
        stopped = os.WIFSTOPPED(wstatus)
        # The power goes: the disks keep what reached them, the page cache is lost.
        cut = copy_images(live, base, "cut")
        if stopped:
            os.kill(proc.pid, signal.SIGKILL)
            os.waitpid(proc.pid, 0)
        proc.returncode = 0
    finally:
        disks.close()
        for image in live:
            os.unlink(image)
    disks = Disks(cut, root)
    try:
        app = os.path.join(root, "app")
        upd = os.path.join(root, "upd")
        again = updaterun.run_updater(args.updater, app, upd, updaterun.env_without_display())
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
        if problems:
            log = updaterun.read_log(upd)
            problems.append("log after the cut:\n" + log.decode(errors="replace")[-2000:])
        return tree, problems
    finally:
        disks.close()
        for image in cut:
            os.unlink(image)


def inside(args):
    update = updatefixture.make_update()
    base = tempfile.mkdtemp(prefix="parvek-powercut-")
    started = time.monotonic()
    try:
        images = make_images(base, update)
        calls = trace(args, base, images)
        if not calls:
            print("the traced run made no counted call")
            return 1
        total = calls[-1][0]
        points = {1 + (total - 1) * i // max(1, args.points - 1) for i in range(args.points)}
        backups = [n for n, call, path in calls
                   if call in ("unlink", "remove", "unlinkat") and path.endswith(".qor-backup")]
        statuses = [n for n, call, path in calls if path.endswith("/update.status")]
        for chosen in (backups[:1], backups[-1:], statuses[:1]):
            points.update(chosen)
        points.add(total)
        trees = {"old": 0, "new": 0, "mixed": 0}
        bad = 0
        for n in sorted(points):
            tree, problems = cut_at(args, base, images, update, n)
            trees[tree] += 1
            if problems:
                bad += 1
                if bad <= 3:
                    where = [c for c in calls if c[0] == n]
                    print("CUT AT CALL %d (%s):\n  %s" % (n, " ".join(map(str, where[0][1:]))
                                                          if where else "?",
                                                          "\n  ".join(problems)))
        print("power cut: %d cuts over %d calls, after the next start %d old / %d new / %d mixed,"
              " %d bad (%.0f s)" % (len(points), total, trees["old"], trees["new"],
                                    trees["mixed"], bad, time.monotonic() - started))
        return 1 if bad else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = updaterun.argument_parser()
    parser.add_argument("--points", type=int, default=48)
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
                           args.shim, "--points", str(args.points), "--inside"])
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
