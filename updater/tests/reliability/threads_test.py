#!/usr/bin/env python3
"""Runs an updater built with ThreadSanitizer on an update long enough for the progress window to
open, under a private X server, so that the window's timer reads the progress value and the quit
flag while the worker writes them. Passes when the update succeeds, the window was seen, and
ThreadSanitizer reported nothing.
    threads_test.py --updater PATH"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402


def window_shown(env):
    """Whether a window of the updater's class is mapped on the display."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "updater"],
                           env=env, capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def main():
    updater = updaterun.parse_arguments(updaterun.argument_parser(shim=False)).updater
    if not os.path.exists(updater + ".ini"):
        print("no strings file beside %s" % updater)
        return 1

    # Many files make the worker run for seconds, so that the window opens after its half
    # second and the timer ticks many times while progress changes. Prepare now runs on every
    # core: with too few files an idle machine is past the middle at half a second.
    update = updatefixture.make_long_update(12000)
    # The window opens only while the bar is short of its middle at half a second. The bar
    # follows fixed costs of the work, not time, and under ThreadSanitizer on a loaded machine
    # runs of 7 to 15 s were seen without a window. Such a run proves nothing about the window's
    # threads: up to three are made, and every one must be sound.
    for attempt in range(3):
        problems, seen, elapsed = one_run(updater, update)
        if problems:
            print("\n".join(problems))
            return 1
        if seen:
            print("threads: update of %.1f s with the window open, no report from ThreadSanitizer"
                  % elapsed)
            return 0
        print("threads: run %d: no window seen (update of %.1f s); again" % (attempt + 1, elapsed))
    print("the progress window never opened in three runs")
    return 1


def one_run(updater, update):
    """(problems, whether the window was seen, seconds) of one update under a private X
    server."""
    work = tempfile.mkdtemp(prefix="parvek-threads-")
    xvfb = None
    try:
        app, upd = updaterun.prepare(work, update)

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 "640x480x24", "-nolisten", "tcp"], pass_fds=(write_fd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        display = os.read(read_fd, 64).decode().strip()
        os.close(read_fd)
        env = dict(os.environ, DISPLAY=":" + display)
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")
        env["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66 suppressions=" + supp

        started = time.monotonic()
        proc = subprocess.Popen([updater, upd, "0"], cwd=app, env=env, umask=0o022,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        seen = False
        while proc.poll() is None:
            if not seen and window_shown(env):
                seen = True
            time.sleep(0.05)
        out, err = proc.communicate()
        elapsed = time.monotonic() - started

        problems = []
        if proc.returncode != 0:
            problems.append("exit status %d" % proc.returncode)
        if b"ThreadSanitizer" in err:
            problems.append("ThreadSanitizer reported:\n" + err.decode(errors="replace")[-6000:])
        status = updaterun.read_status(upd)
        if status != b"succeeded\n":
            problems.append("status file %r" % status)
        problems += updatefixture.check_tree(updatefixture.read_tree(app), update, "succeeded")
        return problems, seen, elapsed
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
