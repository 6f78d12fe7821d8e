#!/usr/bin/env python3
"""Starts two updaters on one installation and one update directory at nearly the same moment,
round after round, the second one a little later each time (from at once to half a run later).
Each round must end with the new tree, "succeeded", and a log of one whole run; and either one
updater applied the update while the other changed nothing, said so on standard error and
exited with the busy status, or the two ran one after the other (both 0, the second finding the
update applied). At least one round must have met the lock, else the test proved nothing.
    twoupdaters_test.py --updater PATH [--busy-status N] [--rounds N]
Without --busy-status, any exit status but 0 and 1 (usage) counts as "busy"."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import updatefixture  # noqa: E402
import updaterun  # noqa: E402
from updaterun import OUTCOME_LINE  # noqa: E402


def start(args, app, upd):
    env = updaterun.env_without_display()
    return subprocess.Popen([args.updater, upd, "0"], cwd=app, env=env, umask=0o022,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def is_busy(args, status):
    if args.busy_status is not None:
        return status == args.busy_status
    return status not in (0, 1)


def one_round(args, update, base, delay):
    """Gives (kind, problems); kind is "busy" (one refused), "sequential" or "bad"."""
    work = tempfile.mkdtemp(dir=base)
    try:
        app, upd = updaterun.prepare(work, update)
        first = start(args, app, upd)
        time.sleep(delay)
        second = start(args, app, upd)
        errors = [p.communicate(timeout=120)[1] for p in (first, second)]
        codes = [first.returncode, second.returncode]
        problems = []
        busy = [is_busy(args, c) for c in codes]
        if codes == [0, 0]:
            kind = "sequential"
        elif sorted(busy) == [False, True] and 0 in codes:
            kind = "busy"
            loser = busy.index(True)
            if not errors[loser].strip():
                problems.append("the refused updater said nothing on standard error")
        else:
            kind = "bad"
            problems.append("exit statuses %s: %s" % (codes, [e.decode(errors="replace")[-300:]
                                                              for e in errors]))
        tree, tree_problems = updatefixture.which_tree(app, update)
        if tree != "new":
            problems.append("the %s tree" % tree)
            problems += tree_problems
        status = updaterun.read_status(upd)
        if status != b"succeeded\n":
            problems.append("status %r" % status)
        log = updaterun.read_log(upd)
        text = log.decode(errors="replace")
        if b"\0" in log or len(OUTCOME_LINE.findall(log)) != 1 or \
                not text.endswith("calling QuitProgressUI\n"):
            problems.append("the log is not that of one whole run:\n" + text[-1500:])
        left = updaterun.patch_files(upd)
        if left:
            problems.append("temporary patch files left: %s" % left[:5])
        return ("bad" if problems else kind), problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = updaterun.argument_parser(shim=False)
    parser.add_argument("--busy-status", type=int)
    parser.add_argument("--rounds", type=int, default=40)
    args = updaterun.parse_arguments(parser)

    # Larger files than the sweeps use, so that a run lasts long enough to be met.
    update = updatefixture.make_update(scale=40)
    base = tempfile.mkdtemp(prefix="parvek-two-")
    try:
        # How long one run takes here, alone.
        t0 = time.monotonic()
        kind, problems = one_round(args, update, base, 0)
        single = time.monotonic() - t0
        rng = random.Random(5)
        counts = {"busy": 0, "sequential": 0, "bad": 0}
        shown = 0
        for r in range(args.rounds):
            # Every fourth round both start at once; the others spread the second start over
            # the first half of a run.
            delay = 0 if r % 4 == 0 else rng.uniform(0, single / 2)
            kind, problems = one_round(args, update, base, delay)
            counts[kind] += 1
            if problems and shown < 5:
                shown += 1
                print("ROUND %d (second start after %.0f ms):\n  %s"
                      % (r, delay * 1000, "\n  ".join(problems)))
        print("two updaters: %d rounds, %d with one refused, %d one after the other, %d bad"
              " (a run takes %.0f ms)" % (args.rounds, counts["busy"], counts["sequential"],
                                          counts["bad"], single * 1000))
        if counts["busy"] == 0:
            print("no round met the lock: the second updater was never refused")
            return 1
        return 1 if counts["bad"] else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
