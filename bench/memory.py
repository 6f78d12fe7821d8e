#!/usr/bin/env python3
"""The updater's peak memory and its speed on large files, run by hand (bench/memory).

Memory cases (peak resident set of the updater as /usr/bin/time reports it, against the budget
of Prepare, 256 MiB, plus 80 MiB for the program, its threads and the pieces it streams in):
  patch12x24    12 files of 24 MiB of random bytes, each brought to its new version (256 small
                edits: 16 bytes changed, 8 inserted) by a DFX patch
  add12x24      12 files of 24 MiB of random bytes added whole (bzip2 cannot shrink them)
  patch16x128   16 files of 128 MiB, patched as patch12x24

Every patch item is stored as mkupdate stores it (`patch_bench store`: one bzip2 stream whose
diff block ends a compressor block every 256 KiB), so that the updater decodes what it would
decode of a real update.

Large-file cases (the same kind of patch on one file), timed against the floor of the same
result on the same disk: read the old file and write and fsync the new one (1 MiB at a time,
in this process), with the updater's peak memory:
  large256      one file of 256 MiB
  large1020     one file of 1020 MiB (a patch of a 1 GiB file passes the 1 GiB patch-item limit)

Every round copies the old tree afresh (not timed) and runs each updater given in turn, so
that the load of the machine falls on all of them alike; the medians are printed (time, and
processor time of all the updater's threads), the range of the rounds' ratios (each round
against its own floor), and the load.

  bench/memory [--updater NAME=PATH]... [--rounds N] [--cgroup DIR] [CASE...]

--updater defaults to build/bin/updater (or one built as Release in build-bench/); give it
twice to compare two builds side by side. --cgroup DIR runs the updaters in the memory control
group DIR (its cgroup.procs must be writable). The data lives in build-bench/memory/.
"""

import bz2
import multiprocessing
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_patches import kob_items  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build-bench", "memory")
MIB = 1 << 20
BUDGET_MIB = 256
SLACK_MIB = 80

CASES = {
    "patch12x24": ("patch", 12, 24 * MIB),
    "add12x24": ("add", 12, 24 * MIB),
    "patch16x128": ("patch", 16, 128 * MIB),
    "large256": ("patch", 1, 256 * MIB),
    "large1020": ("patch", 1, 1020 * MIB),
}


def dfx_patch_pair(seed, size, edits=256):
    """An old file of random bytes, its new version and the DFX patch between them: one record
    per edit (the bytes up to and through the 16 changed ones added, 8 new bytes copied)."""
    rng = random.Random(seed)
    old = b"".join(rng.randbytes(min(64 * MIB, size - at)) for at in range(0, size, 64 * MIB))
    step = size // (edits + 1)
    control, diff, extra, new = [], bytearray(size), bytearray(), []
    pos = 0
    for k in range(1, edits + 1):
        at = k * step
        changed = bytes((b + 1) % 256 or 1 for b in old[at:at + 16])
        inserted = rng.randbytes(8)
        for i in range(16):
            diff[at + i] = (changed[i] - old[at + i]) % 256
        new += [old[pos:at], changed, inserted]
        control.append(struct.pack(">IIi", at + 16 - pos, 8, 0))
        extra += inserted
        pos = at + 16
    new.append(old[pos:])
    control.append(struct.pack(">IIi", size - pos, 0, 0))
    control = b"".join(control)
    new = b"".join(new)
    head = b"DFXPAT10" + struct.pack(">IIIIII", size, crc32_bzip2(old), len(new), len(control),
                                     size, len(extra))
    return old, new, head + control + bytes(diff) + bytes(extra)


# CRC-32/BZIP2 is CRC-32 with neither input nor output reflected: zlib's CRC-32 of the bytes
# with their bits reversed, itself reversed.
REVERSED_BYTES = bytes(int("{:08b}".format(i)[::-1], 2) for i in range(256))


def crc32_bzip2(data):
    crc = zlib.crc32(data.translate(REVERSED_BYTES))
    return int("{:032b}".format(crc)[::-1], 2)


def store_as_mkupdate(patch, bin_dir, work):
    """The stored bytes of patch as mkupdate stores them, by patch_bench store."""
    dfx, kob = work + ".dfx", work + ".kob"
    with open(dfx, "wb") as f:
        f.write(patch)
    subprocess.run([os.path.join(bin_dir, "patch_bench"), "store", dfx, kob], check=True,
                   stdout=subprocess.DEVNULL)
    data, items = kob_items(kob)
    os.unlink(dfx)
    os.unlink(kob)
    (_name, offset, length), = items
    return data[offset:offset + length]


def make_one(job):
    kind, seed, size, case_dir, bin_dir = job
    name = "f%02d.bin" % seed
    os.makedirs(os.path.join(case_dir, "old"), exist_ok=True)
    os.makedirs(os.path.join(case_dir, "new"), exist_ok=True)
    if kind == "add":
        data = random.Random(seed).randbytes(size)
        with open(os.path.join(case_dir, "new", name), "wb") as f:
            f.write(data)
        with open(os.path.join(case_dir, name + ".bz2"), "wb") as f:
            f.write(bz2.compress(data, 9))
        return 'add "%s"\n' % name
    old, new, patch = dfx_patch_pair(seed, size)
    for where, data in (("old", old), ("new", new)):
        with open(os.path.join(case_dir, where, name), "wb") as f:
            f.write(data)
    stored = store_as_mkupdate(patch, bin_dir, os.path.join(case_dir, name + ".patch"))
    with open(os.path.join(case_dir, name + ".patch.bz2"), "wb") as f:
        f.write(stored)
    return 'patch "%s.patch" "%s"\n' % (name, name)


def make_case(case, bin_dir):
    kind, count, size = CASES[case]
    case_dir = os.path.join(WORK, case)
    # Cases made before the patches were stored as mkupdate stores them are made again.
    if os.path.exists(os.path.join(case_dir, "update", "update.kob")) and os.path.exists(
            os.path.join(case_dir, "stored-as-mkupdate")):
        return case_dir
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(os.path.join(case_dir, "old"))
    print("making %s..." % case, flush=True)
    jobs = [(kind, seed, size, case_dir, bin_dir) for seed in range(count)]
    with multiprocessing.Pool(min(count, max(1, os.cpu_count() // 2))) as pool:
        lines = pool.map(make_one, jobs)
    with open(os.path.join(case_dir, "manifest"), "w") as f:
        f.writelines(lines)
    args = ["update.manifest=" + os.path.join(case_dir, "manifest"), "--stored"]
    for seed in range(count):
        name = "f%02d.bin" % seed
        item = name if kind == "add" else name + ".patch"
        args.append("%s=%s/%s.bz2" % (item, case_dir, item))
    os.makedirs(os.path.join(case_dir, "update"))
    subprocess.run([os.path.join(bin_dir, "make_test_kob"),
                    os.path.join(case_dir, "update", "update.kob")] + args, check=True)
    open(os.path.join(case_dir, "stored-as-mkupdate"), "w").close()
    return case_dir


def run_updater(updater, case_dir, cgroup):
    """(seconds, peak resident MiB, processor seconds) of one run on a fresh copy of the old
    tree."""
    inst = os.path.join(case_dir, "inst")
    upd = os.path.join(case_dir, "update")
    shutil.rmtree(inst, ignore_errors=True)
    subprocess.run(["cp", "-a", os.path.join(case_dir, "old"), inst], check=True)
    for leftover in ("update.status", "update.applied", "update.log"):
        if os.path.exists(os.path.join(upd, leftover)):
            os.remove(os.path.join(upd, leftover))
    os.sync()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    cmd = ["/usr/bin/time", "-f", "%U %S %M %e", updater, upd, "0"]
    if cgroup:
        cmd = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup] + cmd
    t0 = time.monotonic()
    proc = subprocess.run(cmd, cwd=inst, env=env, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - t0
    status = ""
    if os.path.exists(os.path.join(upd, "update.status")):
        status = open(os.path.join(upd, "update.status")).read().strip()
    if status != "succeeded":
        raise SystemExit("%s on %s: status %r, exit %d, %s" % (updater, case_dir, status,
                                                                 proc.returncode, proc.stderr))
    fields = proc.stderr.split()
    rss_kib = int(fields[-2])
    return seconds, rss_kib / 1024, float(fields[-4]) + float(fields[-3])


def check_result(case_dir):
    inst = os.path.join(case_dir, "inst")
    new = os.path.join(case_dir, "new")
    for name in sorted(os.listdir(new)):
        if not filecmp_same(os.path.join(new, name), os.path.join(inst, name)):
            raise SystemExit("wrong result: %s" % os.path.join(inst, name))


def filecmp_same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MIB), fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def run_floor(case_dir):
    """Reads the old file and writes and fsyncs the new one, 1 MiB at a time."""
    inst = os.path.join(case_dir, "floor")
    shutil.rmtree(inst, ignore_errors=True)
    os.makedirs(inst)
    old = os.path.join(case_dir, "old")
    names = sorted(os.listdir(old))
    os.sync()
    t0 = time.monotonic()
    for name in names:
        with open(os.path.join(old, name), "rb", buffering=0) as src:
            fd = os.open(os.path.join(inst, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            while True:
                piece = src.read(MIB)
                if not piece:
                    break
                os.write(fd, piece)
            os.fsync(fd)
            os.close(fd)
    seconds = time.monotonic() - t0
    shutil.rmtree(inst)
    return seconds


def main():
    args = sys.argv[1:]
    updaters, rounds, cgroup, cases = [], 3, None, []
    while args:
        a = args.pop(0)
        if a == "--updater":
            name, _, path = args.pop(0).partition("=")
            updaters.append((name, os.path.abspath(path)))
        elif a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--cgroup":
            cgroup = args.pop(0)
        elif a in CASES:
            cases.append(a)
        else:
            raise SystemExit(__doc__)
    # build/'s programs when they are there (its configuration is left as it is), else a Release
    # build of their own.
    bin_dir = os.path.join(ROOT, "build", "bin")
    tools = ("make_test_kob", "patch_bench")
    if not all(os.path.exists(os.path.join(bin_dir, t)) for t in tools):
        bin_dir = os.path.join(ROOT, "build-bench", "bin")
    if not all(os.path.exists(os.path.join(bin_dir, t)) for t in tools):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build-bench"), "-G",
                        "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build-bench"), "--target",
                        "updater", "make_test_kob", "patch_bench"], check=True,
                       stdout=subprocess.DEVNULL)
    if not updaters:
        updaters = [("updater", os.path.join(bin_dir, "updater"))]
    for case in cases or list(CASES):
        case_dir = make_case(case, bin_dir)
        large = case.startswith("large")
        got = {name: ([], [], []) for name, _ in updaters}
        floors = []
        for r in range(rounds):
            for name, path in updaters:
                seconds, rss, cpu = run_updater(path, case_dir, cgroup)
                check_result(case_dir)
                got[name][0].append(seconds)
                got[name][1].append(rss)
                got[name][2].append(cpu)
            if large:
                floors.append(run_floor(case_dir))
        load = open("/proc/loadavg").read().split()[0]
        for name, _ in updaters:
            secs, rss, cpu = got[name]
            line = "%-12s %-10s peak RSS %4.0f MiB (max of %d; budget + %d = %d MiB)" % (
                case, name, max(rss), rounds, SLACK_MIB, BUDGET_MIB + SLACK_MIB)
            if large:
                fl = statistics.median(floors)
                # Each round's time against that round's floor: the target holds in every run.
                ratios = [t / f for t, f in zip(secs, floors)]
                line += (", %.2f s against the floor's %.2f s: ratio %.2f (rounds %.2f-%.2f; "
                         "target <= 2.0)") % (statistics.median(secs), fl,
                                               statistics.median(secs) / fl, min(ratios),
                                               max(ratios))
            else:
                line += ", %.2f s" % statistics.median(secs)
            # The processor time (user and system, all threads) tells the work apart from the
            # waits, which a busy machine lengthens.
            print(line + ", processor %.2f s, load %s" % (statistics.median(cpu), load),
                  flush=True)
        shutil.rmtree(os.path.join(case_dir, "inst"), ignore_errors=True)


if __name__ == "__main__":
    main()
