"""Running the real updater on an installation made from an update of updatefixture: the
command line the sweeps share, the environment, the installation and update directory side by
side, one run, and what a run left in the update directory."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

import updatefixture

# The whole status file, and an outcome line in the log.
STATUS = re.compile(rb"^(succeeded|failed: [0-9]+)\n\Z")
OUTCOME_LINE = re.compile(rb"^(succeeded|failed: [0-9]+)$", re.M)


def preload(updater, shim):
    """The shim, behind the sanitizer runtime when the updater has one (which must come first)."""
    libs = subprocess.run(["ldd", updater], capture_output=True, text=True).stdout
    first = [line.split("=>")[1].split()[0] for line in libs.splitlines()
             if "=>" in line and re.search(r"lib(asan|ubsan|tsan)\.so", line)]
    return ":".join(first + [shim])


def _dynamic_symbols(path, which):
    """The names (without version) of the dynamic symbols that path defines or imports."""
    out = subprocess.run(["nm", "-D", which, path], capture_output=True, text=True, check=True)
    return {line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()}


def call_family(symbol):
    """The C library call behind one of its entry points: "fstat" for fstat64 and
    __fstat64_time64, "open" for __open64_2, "pread" for __pread64_chk."""
    name = symbol.lstrip("_")
    for suffix in ("_chk", "_time64", "_2", "64"):
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    return name


def unwrapped_calls(updater, shim):
    """The entry points that the updater imports and the shim does not wrap although it wraps
    another one of the same call (lseek64 beside lseek, __fstat64_time64 beside fstat): calls
    that a sweep would pass over without counting them."""
    wrapped = {name for name in _dynamic_symbols(shim, "--defined-only")
               if not name.startswith("_Z")}
    families = {call_family(name) for name in wrapped}
    return sorted(name for name in _dynamic_symbols(updater, "--undefined-only")
                  if call_family(name) in families and name not in wrapped)


def argument_parser(shim=True, jobs=False, memory=False):
    """--updater, with --shim (the fault shim), --jobs (runs at a time) and --memory when asked."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    if shim:
        parser.add_argument("--shim", required=True)
    if jobs:
        parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 2, 8))
    if memory:
        # The program told of this much memory (bytes): with a few MiB its budget holds
        # nothing, and every add and patch streams in Execute.
        parser.add_argument("--memory", type=int, default=0)
    return parser


def memory_env(args):
    """What tells the program of --memory's bytes (nothing when none were given)."""
    return dict(FAULT_MEMORY=str(args.memory)) if args.memory else {}


def parse_arguments(parser):
    """The arguments with absolute paths, and with a shim its LD_PRELOAD value as args.preload.
    Ends the test (status 1) when the shim lets some of the updater's calls pass uncounted."""
    args = parser.parse_args()
    args.updater = os.path.abspath(args.updater)
    if getattr(args, "shim", None):
        args.shim = os.path.abspath(args.shim)
        args.preload = preload(args.updater, args.shim)
        missing = unwrapped_calls(args.updater, args.shim)
        if missing:
            print("the fault shim does not wrap these calls of the updater, which the sweeps "
                  "would miss: %s" % " ".join(missing))
            sys.exit(1)
    return args


def env_without_display(**extra):
    """The environment without a display, so that no window opens and nothing waits for one;
    ASan may then start behind a preloaded shim. extra is set on top."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env.update(extra)
    return env


def prepare(work, update):
    """work/app, the installation with the old tree, and work/upd, the update directory with
    update.kob. Gives (app, upd)."""
    app = os.path.join(work, "app")
    upd = os.path.join(work, "upd")
    os.makedirs(upd)
    updatefixture.write_tree(app, update.old)
    with open(os.path.join(upd, "update.kob"), "wb") as f:
        f.write(update.archive)
    return app, upd


def run_updater(updater, app, upd, env):
    """One run to its end, as the application starts it: in the installation, no parent to wait
    for, output kept."""
    return subprocess.run([updater, upd, "0"], cwd=app, env=env, capture_output=True,
                          timeout=120, umask=0o022)


def exit_problem(proc, what, tail):
    """A problem line for a run that did not exit 0 (the last tail bytes of its standard
    error), or None."""
    if proc.returncode == 0:
        return None
    return "%sexit status %d: %s" % (what + ": " if what else "", proc.returncode,
                                     proc.stderr.decode(errors="replace")[-tail:])


def read_status(upd):
    """The bytes of update.status, or None when there is none."""
    path = os.path.join(upd, "update.status")
    return open(path, "rb").read() if os.path.exists(path) else None


def read_log(upd):
    """The bytes of update.log (empty when there is none)."""
    path = os.path.join(upd, "update.log")
    return open(path, "rb").read() if os.path.exists(path) else b""


def patch_files(upd):
    """The temporary patch files in the update directory."""
    return [name for name in os.listdir(upd) if name.endswith(".patch")]


def sweep(run, points, jobs):
    """{point: run(point)} for every point, jobs runs at a time."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(run, n): n for n in points}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]] = future.result()
    return results


class Install:
    """An installation and its update directory in a directory of its own, with a place outside
    both that nothing may touch."""

    def __init__(self, base, update):
        self.work = tempfile.mkdtemp(dir=base)
        self.app, self.upd = prepare(self.work, update)
        self.outside = os.path.join(self.work, "outside")
        os.makedirs(self.outside)

    @staticmethod
    def env(env_extra=None):
        """The updater's environment: no display, so that the window's calls never count."""
        return env_without_display(**(env_extra or {}))

    def run(self, args, env_extra=None, updater=None):
        return run_updater(updater or args.updater, self.app, self.upd, self.env(env_extra))

    def start(self, args, env_extra=None, updater=None):
        """A run that has not ended yet, as run() starts it."""
        return subprocess.Popen([updater or args.updater, self.upd, "0"], cwd=self.app,
                                umask=0o022, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.env(env_extra))

    def status(self):
        return read_status(self.upd)

    def log(self):
        return read_log(self.upd).decode(errors="replace")

    def outside_tree(self):
        return updatefixture.read_tree(self.outside)


class Signer:
    """A key pair made with minisign, and a copy of the updater beside its public key, so that
    the copy checks every archive's signature."""

    def __init__(self, args, work):
        self.dir = os.path.join(work, "signer")
        os.makedirs(self.dir)
        self.key = os.path.join(self.dir, "vendor.key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.keys(), "-s", self.key],
                       check=True, capture_output=True)
        self.updater = os.path.join(self.dir, "updater")
        shutil.copy2(args.updater, self.updater)

    def keys(self):
        return os.path.join(self.dir, "update-keys.pub")

    def sign(self, archive, seq):
        subprocess.run(["minisign", "-S", "-s", self.key, "-m", archive, "-t", "seq=%d" % seq],
                       check=True, capture_output=True)


def expect_exit(proc, problems, what="run"):
    if proc.returncode != 0:
        problems.append(exit_problem(proc, what, 500))


def traced_calls(inst, args, env_extra=None, problems=None, updater=None):
    """[(number, call, path)] of the counted calls of a run on inst, with env_extra's faults;
    with problems, a run that does not exit 0 is one."""
    report = os.path.join(inst.work, "trace")
    env = dict(FAULT_ROOT=inst.work, FAULT_AT="0", FAULT_REPORT=report, FAULT_TRACE="1",
               LD_PRELOAD=args.preload)
    env.update(env_extra or {})
    if os.path.exists(report):
        os.unlink(report)
    proc = inst.run(args, env, updater)
    if problems is not None:
        expect_exit(proc, problems, "traced run")
    text = open(report).read() if os.path.exists(report) else ""
    return [(int(n), call, path) for n, call, path in
            re.findall(r"^call (\d+) (\S+) (.*)$", text, re.M)]


def fresh_trace(args, base, update, env_extra=None, problems=None, setup=None):
    """traced_calls of a run on a fresh installation of update in base, which is removed
    afterwards. setup(inst), when given, prepares the installation first and may give the
    updater to run (None: args.updater)."""
    inst = Install(base, update)
    try:
        updater = setup(inst) if setup else None
        return traced_calls(inst, args, env_extra, problems, updater)
    finally:
        shutil.rmtree(inst.work, ignore_errors=True)
