#!/usr/bin/env python3
"""The patch-heavy case of bench/update: a real release's update, made of binary patches.

Downloads the two newest versions of Debian's postgresql-15 that the archive offers (kept in
build-bench/update-pg/), makes the update between their trees with mkupdate, and runs in
alternating rounds, each on a fresh copy of the old tree on the disk of the build tree:

  updater          the updater applying update.kob: its patches and adds decompressed and
                   applied on its threads, backups, journal and flushes, as an update runs
  bspatch-net      Debian's bspatch applying the same patches (each DFX patch re-encoded as a
                   bsdiff patch with the same records, compressed by bsdiff's own bzip2 streams
                   that bspatch decompresses), one process at a time, each result renamed over
                   its file, then one sync; "net" subtracts as many starts of bspatch on a
                   one-byte patch
  bspatch-parallel the same patches with as many bspatch processes at once as there are cores,
                   each result renamed over its file, then one sync (nothing subtracted)
  floor            decompress every item of update.kob, write every new file, one sync
  floor-parallel   the same, with the decompression spread over the cores
  write-floor      the bare write floor (bench/write_floor.cpp): the new bytes of every changed
                   and added file read into memory beforehand (not timed), then, timed, each
                   written to a temporary name beside its file on as many threads as there are
                   cores, renamed over it, and one sync: what putting the bytes in place costs
                   with nothing read, decoded, patched, checked, journalled or backed up

Prints the medians, the updater's ratios to each, the machine's load and the updater's peak
resident size, and what the write floor leaves of the first target (bspatch-parallel x 0.5
against the write floor alone). Targets: updater <= 0.5 x bspatch-parallel (like for like: both
on all cores) and <= 1.2 x floor-parallel; exits 2 when one is missed (the write floor is a
figure only). Builds what it runs in build-bench/ (Release), leaving build/ as it is.
    bench/update --patches [ROUNDS]     (default 5)
With BENCH_BASELINE=PATH (another build's updater, an older one say) that updater applies the
same update in every round too, beside this one (the two in turns: this one first in odd rounds,
the other first in even ones), and its median, its ratios and the two updaters' ratio round by
round are printed beside.
"""

import bz2
import concurrent.futures
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
BIN = os.path.join(BUILD, "bin")
PKG = "postgresql-15"


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def versions():
    out = subprocess.run(["apt-cache", "madison", PKG], capture_output=True, text=True).stdout
    found = {line.split("|")[1].strip() for line in out.splitlines() if "|" in line}
    # Sorted by dpkg's own order of versions.
    ordered = []
    for v in found:
        i = 0
        while i < len(ordered) and subprocess.run(
                ["dpkg", "--compare-versions", v, "gt", ordered[i]]).returncode == 0:
            i += 1
        ordered.insert(i, v)
    return ordered[-2:]


def fetch(work, index, version):
    tree = os.path.join(work, "v%d-%s" % (index, version))
    if not os.path.isdir(tree):
        for old in os.listdir(work):
            if old.startswith("v%d-" % index):
                shutil.rmtree(os.path.join(work, old))
        # apt-get download writes into the current directory.
        run("apt-get", "download", "-qq", "%s=%s" % (PKG, version), cwd=work,
            stderr=subprocess.DEVNULL)
        deb = [n for n in os.listdir(work) if n.startswith(PKG + "_") and n.endswith(".deb")
               and version.replace(":", "%3a") in n][0]
        run("dpkg-deb", "-x", os.path.join(work, deb), tree + ".tmp")
        os.rename(tree + ".tmp", tree)
    return tree


def kob_items(path):
    """[(name, offset, length)] of an update archive: "KOB1", the index offset, then the index:
    its size and entries of data offset, length, mode, name, zero byte (big-endian words)."""
    with open(path, "rb") as f:
        data = f.read()
    (index,) = struct.unpack_from(">I", data, 4)
    (size,) = struct.unpack_from(">I", data, index)
    at, end = index + 4, index + 4 + size
    items = []
    while at < end:
        offset, length, _mode = struct.unpack_from(">III", data, at)
        zero = data.index(b"\0", at + 12)
        items.append((data[at + 12:zero].decode(), offset, length))
        at = zero + 1
    return data, items


def manifest_lines(kob_data, items):
    for name, offset, length in items:
        if name == "update.manifest":
            text = bz2.decompress(kob_data[offset:offset + length]).decode()
            return [re.findall(r'"([^"]*)"', line) and (line.split()[0], re.findall(
                r'"([^"]*)"', line)) for line in text.splitlines() if line and line[0] != "#"]
    raise SystemExit("no manifest in the archive")


def regular_files(root):
    out = {}
    for dirpath, _dirs, files in os.walk(root):
        for name in files:
            full = os.path.join(dirpath, name)
            if os.path.isfile(full) and not os.path.islink(full):
                out[os.path.relpath(full, root)] = full
    return out


def fresh_copy(old, inst):
    shutil.rmtree(inst, ignore_errors=True)
    run("cp", "-a", old, inst)
    os.sync()


def timed(cmd, **kw):
    """(seconds, peak resident KiB) of one child (the latter counting what the child shared
    with this process before exec)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, **kw)
    _pid, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("%s failed: %d" % (cmd[0], proc.returncode))
    return seconds, usage.ru_maxrss


def floor(kob_data, items, writes, inst, jobs):
    """Decompresses every item (on `jobs` threads: bz2 lets go of the interpreter lock while it
    works) and writes every new file, then one sync."""
    t0 = time.monotonic()

    def unpack(item):
        _name, offset, length = item
        return bz2.decompress(kob_data[offset:offset + length])

    if jobs > 1:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for _ in pool.map(unpack, items):
                pass
    else:
        for item in items:
            unpack(item)
    for rel, content in writes:
        path = os.path.join(inst, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "wb") as f:
            f.write(content)
    os.sync()
    return time.monotonic() - t0


def check_patched(patches, inst, new_files, who):
    wrong = [t for _item, t in patches
             if open(os.path.join(inst, t), "rb").read() != open(new_files[t], "rb").read()]
    if wrong:
        raise SystemExit("%s made wrong files: %s" % (who, wrong[:5]))


def bspatch_parallel(patches, inst, bsd, jobs):
    """bspatch on `jobs` patches at a time, each result renamed over its file, then one sync."""
    def one(i_patch):
        i, (_item, target) = i_patch
        path = os.path.join(inst, target)
        run("bspatch", path, path + ".new", os.path.join(bsd, "%d" % i))
        os.rename(path + ".new", path)

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, enumerate(patches)))
    os.sync()
    return time.monotonic() - t0


def run_updater(updater, old, upd, inst, bench, env):
    """(seconds, peak resident KiB) of one updater applying the update to a fresh copy of old."""
    fresh_copy(old, inst)
    # The record of an applied archive belongs to the copy just thrown away: without this, every
    # round after the first would find the update applied already.
    applied = os.path.join(upd, "update.applied")
    if os.path.exists(applied):
        os.unlink(applied)
    # GNU time reports the peak resident size: a child of this large process would count the
    # pages it shared with it before exec.
    rss_file = os.path.join(bench, "rss")
    seconds, _ = timed(["/usr/bin/time", "-f", "%M", "-o", rss_file, updater, upd, "0"],
                       cwd=inst, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = open(os.path.join(upd, "update.status")).read()
    if status != "succeeded\n":
        raise SystemExit("%s: the update failed: %s" % (updater, status.strip()))
    return seconds, int(open(rss_file).read().split()[-1])


def write_floor(new, inst, listing, jobs):
    out = subprocess.run([os.path.join(BIN, "write_floor"), new, inst, listing, str(jobs)],
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[1]) / 1000


def load():
    with open("/proc/loadavg") as f:
        return "load average %s" % ", ".join(f.read().split()[:3])


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if not shutil.which("bspatch"):
        run(os.path.join(ROOT, "scripts", "setup-deps"))
    run("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        stdout=subprocess.DEVNULL)
    run("cmake", "--build", BUILD, "--target", "updater", "mkupdate", "patch_bench",
        "write_floor", stdout=subprocess.DEVNULL)
    baseline = os.environ.get("BENCH_BASELINE", "")
    if baseline and not os.access(baseline, os.X_OK):
        raise SystemExit("bench/update: BENCH_BASELINE=%s is not a program" % baseline)
    work = os.path.join(BUILD, "update-pg")
    os.makedirs(work, exist_ok=True)
    vs = versions()
    if len(vs) != 2:
        raise SystemExit("bench/update: the archive offers fewer than two versions of %s "
                         "(run apt-get update?)" % PKG)
    old, new = fetch(work, 0, vs[0]), fetch(work, 1, vs[1])
    tag = "%s-%s" % (vs[0], vs[1])
    upd = os.path.join(work, "update-" + tag)
    kob = os.path.join(upd, "update.kob")
    if not os.path.exists(kob):
        shutil.rmtree(upd + ".tmp", ignore_errors=True)
        # Every changed file that a patch makes smaller becomes a patch, however many.
        run(os.path.join(BIN, "mkupdate"), "--max-patches", "1000000", old, new, upd + ".tmp",
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.rename(upd + ".tmp", upd)
    kob_data, items = kob_items(kob)
    lines = manifest_lines(kob_data, items)
    by_name = {name: (offset, length) for name, offset, length in items}
    patches = [(args[0], args[-1]) for keyword, args in lines if keyword == "patch"]
    adds = [args[-1] for keyword, args in lines if keyword == "add"]

    # The same patches for bspatch: each DFX item re-encoded with the same records.
    bsd = os.path.join(work, "bsdiff-" + tag)
    if not os.path.isdir(bsd):
        tmp = bsd + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)

        def convert(i_item):
            i, (item, _target) = i_item
            offset, length = by_name[item]
            dfx = os.path.join(tmp, "%d.dfx" % i)
            with open(dfx, "wb") as f:
                f.write(bz2.decompress(kob_data[offset:offset + length]))
            run(os.path.join(BIN, "patch_bench"), "tobsdiff", dfx, os.path.join(tmp, "%d" % i))
            os.unlink(dfx)

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            list(pool.map(convert, enumerate(patches)))
        os.rename(tmp, bsd)
    # A one-byte patch: what a start of bspatch costs.
    tiny = os.path.join(work, "tiny")
    if not os.path.exists(tiny + ".bsdiff"):
        with open(tiny + ".old", "wb") as f:
            f.write(b"a")
        with open(tiny + ".new", "wb") as f:
            f.write(b"b")
        run("bsdiff", tiny + ".old", tiny + ".new", tiny + ".bsdiff")

    new_files = regular_files(new)
    writes = [(rel, open(new_files[rel], "rb").read()) for rel in
              [t for _i, t in patches] + adds]
    bench = tempfile.mkdtemp(prefix="bench-update-pg.", dir=BUILD)
    listing = os.path.join(bench, "written")
    with open(listing, "w") as f:
        f.write("".join(rel + "\n" for rel, _c in writes))
    inst = os.path.join(bench, "inst")
    out = os.path.join(bench, "out")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    patched_mib = sum(len(c) for _r, c in writes) / 1048576
    cores = os.cpu_count() or 1
    print("bench/update: %s %s -> %s: %d patches, %d adds, %.0f MiB of new files, "
          "update.kob %.1f MiB; %d cores, %s" % (PKG, vs[0], vs[1], len(patches), len(adds),
                                                 patched_mib, len(kob_data) / 1048576, cores,
                                                 load()))
    results = {"updater": [], "bspatch-net": [], "bspatch-parallel": [], "floor": [],
               "floor-parallel": [], "write-floor": []}
    updaters = [("updater", os.path.join(BIN, "updater"))]
    if baseline:
        results["baseline"] = []
        updaters.append(("baseline", baseline))
    peak = {}
    try:
        for r in range(1, rounds + 1):
            for side, program in (updaters if r % 2 else updaters[::-1]):
                seconds, rss = run_updater(program, old, upd, inst, bench, env)
                if r <= 2:
                    got = regular_files(inst)
                    wrong = [rel for rel, full in new_files.items()
                             if rel not in got or open(got[rel], "rb").read() !=
                             open(full, "rb").read()]
                    if wrong:
                        raise SystemExit("%s made a wrong tree: %s" % (program, wrong[:5]))
                results[side].append(seconds)
                peak[side] = max(peak.get(side, 0), rss)

            fresh_copy(old, inst)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            # Each patch's run is followed by a start on the one-byte patch; the median of those
            # starts, once per patch, is what the starts cost (a median, since a shared
            # machine's load makes single starts jump).
            total = 0
            starts = []
            for i, (_item, target) in enumerate(patches):
                path = os.path.join(inst, target)
                t0 = time.monotonic()
                run("bspatch", path, path + ".new", os.path.join(bsd, "%d" % i))
                os.rename(path + ".new", path)
                t1 = time.monotonic()
                run("bspatch", tiny + ".old", os.path.join(out, "tiny"), tiny + ".bsdiff")
                total += t1 - t0
                starts.append(time.monotonic() - t1)
            t0 = time.monotonic()
            os.sync()
            total += time.monotonic() - t0
            if r == 1:
                check_patched(patches, inst, new_files, "bspatch")
            results["bspatch-net"].append(total - median(starts) * len(patches))

            fresh_copy(old, inst)
            results["bspatch-parallel"].append(bspatch_parallel(patches, inst, bsd, cores))
            if r == 1:
                check_patched(patches, inst, new_files, "bspatch on all cores")

            fresh_copy(old, inst)
            results["floor"].append(floor(kob_data, items, writes, inst, 1))
            fresh_copy(old, inst)
            results["floor-parallel"].append(floor(kob_data, items, writes, inst,
                                                   os.cpu_count() or 1))
            fresh_copy(old, inst)
            results["write-floor"].append(write_floor(new, inst, listing, cores))
            if r == 1:
                check_patched(patches, inst, new_files, "the write floor")
            print("round %d: %s" % (r, ", ".join("%s %.0f ms" % (k, v[-1] * 1000)
                                                 for k, v in results.items())))
    finally:
        shutil.rmtree(bench, ignore_errors=True)
    m = {k: median(v) for k, v in results.items()}
    to_parallel = m["updater"] / m["bspatch-parallel"]
    to_floor = m["updater"] / m["floor-parallel"]
    print("median: " + ", ".join("%s %.0f ms" % (k, v * 1000) for k, v in m.items()))
    for side, _program in updaters:
        print("%s/bspatch-parallel %.2f (target <= 0.5), %s/bspatch-net %.2f, "
              "%s/floor-parallel %.2f (target <= 1.2), %s/floor %.2f, %s/write-floor %.2f; "
              "peak RSS %.0f MiB"
              % (side, m[side] / m["bspatch-parallel"], side, m[side] / m["bspatch-net"], side,
                 m[side] / m["floor-parallel"], side, m[side] / m["floor"], side,
                 m[side] / m["write-floor"], peak[side] / 1024))
    print("bspatch-parallel x 0.5 = %.0f ms; the bare write floor alone is %.0f ms (%.2f of "
          "bspatch-parallel), leaving %.0f ms for everything else the updater does"
          % (m["bspatch-parallel"] * 500, m["write-floor"] * 1000,
             m["write-floor"] / m["bspatch-parallel"],
             (m["bspatch-parallel"] * 0.5 - m["write-floor"]) * 1000))
    if baseline:
        by_round = [u / b for u, b in zip(results["updater"], results["baseline"])]
        print("updater/baseline %.3f (medians), round by round: %s; median %.3f, faster in %d of "
              "%d rounds" % (m["updater"] / m["baseline"], " ".join("%.2f" % x for x in by_round),
                             median(by_round), sum(x < 1 for x in by_round), len(by_round)))
    print(load())
    met = to_parallel <= 0.5 and to_floor <= 1.2
    print("targets %s" % ("met" if met else "MISSED"))
    return 0 if met else 2


if __name__ == "__main__":
    sys.exit(main())
