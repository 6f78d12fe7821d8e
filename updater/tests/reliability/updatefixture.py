"""A real update for the reliability tests: an installed tree, the update archive that changes it
with add, remove, patch, add-if and patch-if actions, and the tree it must become.

Archive ("KOB1", big-endian 32-bit words): magic, index offset; items as bzip2 streams; the index
is its size and then entries of data offset, data length, mode, name, zero byte.
Patch ("DFXPAT10"): magic, source length, source CRC-32/BZIP2, result length, control, diff and
extra lengths, then the three blocks; a control record is add length, copy length, signed seek.
"""

import bz2
import os
import random
import stat
import struct


def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
        table.append(c & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


def crc32_bzip2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[((crc >> 24) ^ b) & 0xFF]
    return crc ^ 0xFFFFFFFF


def kob_archive(items, level=9):
    """items: list of (name, content, mode); each content is stored as one bzip2 stream made
    with the given block size (1 to 9, in units of 100000 bytes)."""
    body = bytearray(b"KOB1\0\0\0\0")
    entries = bytearray()
    for name, content, mode in items:
        stored = bz2.compress(content, level)
        entries += struct.pack(">III", len(body), len(stored), mode)
        entries += name.encode() + b"\0"
        body += stored
    index_offset = len(body)
    body += struct.pack(">I", len(entries)) + entries
    struct.pack_into(">I", body, 4, index_offset)
    return bytes(body)


def dfx_patch(old, new, pieces=3):
    """A correct patch from old to new in several control records: each record adds source bytes
    to diff bytes, copies some extra bytes, then seeks back so that source bytes are reused."""
    control = bytearray()
    diff = bytearray()
    extra = bytearray()
    out = 0
    pos = 0
    step = max(1, len(new) // pieces)
    while True:
        add = min(step, len(new) - out, len(old) - pos)
        diff += bytes((new[out + i] - old[pos + i]) & 0xFF for i in range(add))
        out += add
        copy = min(max(1, step // 4), len(new) - out)
        extra += new[out:out + copy]
        out += copy
        # Move back a little (a negative seek) while staying inside the source.
        seek = -min(pos + add, 7) if out < len(new) else 0
        control += struct.pack(">IIi", add, copy, seek)
        pos += add + seek
        if out >= len(new):
            break
    header = b"DFXPAT10" + struct.pack(">IIIIII", len(old), crc32_bzip2(old), len(new),
                                         len(control), len(diff), len(extra))
    return header + bytes(control) + bytes(diff) + bytes(extra)


def _content(rng, size):
    # Compressible but not trivial: words from a small vocabulary with a few random bytes.
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\x00\x01\x02", b"\n", b"parvek"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
        if rng.random() < 0.1:
            out.append(rng.randrange(256))
    return bytes(out[:size])


def _changed(rng, data, size):
    """A new version of data: mostly the same bytes, some changed, resized to size."""
    out = bytearray(data[:size])
    out += _content(rng, size - len(out))
    for _ in range(max(1, size // 200)):
        if out:
            out[rng.randrange(len(out))] = rng.randrange(256)
    return bytes(out)


class Update:
    """old/new: {relative path: (mode, bytes)}; added: paths an add may leave after a failure;
    archive: the bytes of update.kob."""

    def __init__(self, old, new, added, archive, manifest):
        self.old = old
        self.new = new
        self.added = added
        self.archive = archive
        self.manifest = manifest


def make_update(seed=1, scale=1, level=9, tree_items=(), fail_at_end=False, fail_at_start=False):
    """A tree of about 40 files; scale multiplies the file sizes; level is the bzip2 block size
    of the archive's items; tree_items are more (name, content, mode) items for the archive.
    With fail_at_end the last action adds a file the archive lacks, so that every update fails
    and rolls back everything; with fail_at_start that action comes first, so that no other
    action runs."""
    rng = random.Random(seed)
    old = {}
    for i in range(10):
        old["lib/lib%d.so" % i] = (0o644, _content(rng, rng.randrange(0, 9000) * scale))
    for i in range(12):
        old["data/text%02d.txt" % i] = (0o644, _content(rng, rng.randrange(1, 3000) * scale))
    old["bin/app"] = (0o755, _content(rng, 20000 * scale))
    old["bin/helper"] = (0o755, _content(rng, 3000 * scale))
    old["bin/tool"] = (0o555, _content(rng, 5000 * scale))
    old["data/readonly.txt"] = (0o444, _content(rng, 4000 * scale))
    old["data/private.txt"] = (0o600, _content(rng, 1500 * scale))
    old["data/empty.txt"] = (0o644, b"")
    old["docs/old/a.txt"] = (0o644, _content(rng, 700 * scale))
    old["docs/old/b.txt"] = (0o444, _content(rng, 900 * scale))
    old["docs/readme"] = (0o644, _content(rng, 1200 * scale))
    old["top.cfg"] = (0o644, _content(rng, 300 * scale))
    old["data/big.txt"] = (0o644, _content(rng, 30000 * scale))
    old["data/big2.txt"] = (0o640, _content(rng, 25000 * scale))

    new = dict(old)
    items = []
    lines = ["# reliability test update"]
    added = set()

    def add(path, mode, content, keyword="add", guard=None):
        items.append((path, content, mode))
        if keyword == "add":
            lines.append('add "%s"' % path)
        else:
            lines.append('add-if "%s" "%s"' % (guard, path))
        if guard is None or guard in old:
            new[path] = (mode, content)
            if path not in old:
                added.add(path)

    def patch(path, content, guard=None):
        mode, data = old[path]
        item = "patches/%s.patch" % path
        items.append((item, dfx_patch(data, content), 0o600))
        if guard is None:
            lines.append('patch "%s" "%s"' % (item, path))
        else:
            lines.append('patch-if "%s" "%s" "%s"' % (guard, item, path))
        if guard is None or guard in old:
            new[path] = (mode, content)

    def remove(path):
        lines.append('remove "%s"' % path)
        new.pop(path, None)

    # Files that shrink come first: restoring them after a later failure needs more room than
    # the update left.
    add("data/big.txt", 0o644, _content(rng, 200 * scale))
    patch("data/big2.txt", old["data/big2.txt"][1][:300 * scale])
    # Replace existing files by whole new ones, modes from the archive.
    add("bin/helper", 0o755, _changed(rng, old["bin/helper"][1], 3500 * scale))
    add("lib/lib1.so", 0o755, _changed(rng, old["lib/lib1.so"][1], 4000 * scale))
    add("data/private.txt", 0o644, _content(rng, 100 * scale))
    add("data/text03.txt", 0o644, b"")
    add("top.cfg", 0o600, _changed(rng, old["top.cfg"][1], 350 * scale))
    # New files, some in directories that do not exist yet.
    add("plugins/alpha/one.so", 0o755, _content(rng, 6000 * scale))
    add("plugins/alpha/two.so", 0o644, _content(rng, 2500 * scale))
    add("plugins/beta/deep/three.dat", 0o600, _content(rng, 800 * scale))
    add("share/new.txt", 0o444, _content(rng, 1000 * scale))
    add("newtop.cfg", 0o644, _content(rng, 50 * scale))
    # Binary patches, also of a read-only file, an empty file and one made empty.
    patch("bin/app", _changed(rng, old["bin/app"][1], 21000 * scale))
    patch("bin/tool", _changed(rng, old["bin/tool"][1], 4000 * scale))
    patch("data/readonly.txt", _changed(rng, old["data/readonly.txt"][1], 4100 * scale))
    patch("data/empty.txt", _content(rng, 600 * scale))
    patch("data/text05.txt", b"")
    for i in (2, 4, 6):
        path = "lib/lib%d.so" % i
        patch(path, _changed(rng, old[path][1], len(old[path][1]) + 100 * scale))
    # Removals, also of a read-only file and of one that is not there.
    remove("docs/old/a.txt")
    remove("docs/old/b.txt")
    remove("data/text07.txt")
    remove("lib/lib8.so")
    remove("missing/never-there.txt")
    # Guarded actions, with the guard present and missing.
    add("lib/lib9.so", 0o644, _changed(rng, old["lib/lib9.so"][1], 5000 * scale),
        keyword="add-if", guard="bin/app")
    add("share/guarded.txt", 0o644, _content(rng, 300 * scale), keyword="add-if",
        guard="no/such/guard")
    patch("data/text09.txt", _changed(rng, old["data/text09.txt"][1], 2000 * scale),
          guard="bin/helper")
    patch("data/text10.txt", _changed(rng, old["data/text10.txt"][1], 2000 * scale),
          guard="no/such/guard")

    if fail_at_end:
        lines.append('add "zz/not-in-the-archive.txt"')
        added.add("zz/not-in-the-archive.txt")
    if fail_at_start:
        lines.insert(1, 'add "zz/not-in-the-archive.txt"')
        added.add("zz/not-in-the-archive.txt")
    manifest = ("\n".join(lines) + "\n").encode()
    items.insert(0, ("update.manifest", manifest, 0o644))
    items += list(tree_items)
    return Update(old, new, added, kob_archive(items, level), manifest)


def make_long_update(count):
    """count add actions, half of them over existing files: an update that takes a while."""
    old = {}
    new = {}
    items = []
    lines = []
    for i in range(count):
        path = "d%02d/file%05d.bin" % (i % 50, i)
        content = (b"new contents of file %d\n" % i) * 150
        if i % 2:
            old[path] = (0o644, (b"old contents of file %d\n" % i) * 100)
        new[path] = (0o644, content)
        items.append((path, content, 0o644))
        lines.append('add "%s"' % path)
    manifest = ("\n".join(lines) + "\n").encode()
    items.insert(0, ("update.manifest", manifest, 0o644))
    return Update(old, new, set(new) - set(old), kob_archive(items), manifest)


def write_tree(root, tree):
    for path, (mode, data) in sorted(tree.items()):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)


def read_tree(root):
    """{relative path: (mode, bytes)} of the regular files below root."""
    tree = {}
    for dirpath, _dirs, files in os.walk(root):
        for name in files:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, root)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    tree[rel] = (stat.S_IMODE(st.st_mode), f.read())
            else:
                tree[rel] = (st.st_mode, None)
    return tree


def describe(path, got, want):
    if got is None:
        return "%s: missing" % path
    if want is None:
        return "%s: unexpected file" % path
    if got[0] != want[0]:
        return "%s: mode %o, want %o" % (path, got[0], want[0])
    return "%s: %d bytes differ from the %d wanted" % (path, len(got[1] or b""), len(want[1]))


def check_tree(tree, update, outcome, allowed_extra=()):
    """Problems with the installation after a run that reported outcome ("succeeded" or
    "failed"): after success exactly the new tree; after a failure every old file with its old
    bytes and mode, and nothing else but newly added files."""
    problems = []
    # The state directory keeps the seq and applied records after a run, and nothing else.
    state = [path for path in tree if path == STATE_DIR or path.startswith(STATE_DIR + "/")]
    for path in sorted(state):
        if path not in STATE_RECORDS and path not in allowed_extra:
            problems.append("%s: left in the state directory" % path)
    tree = {path: value for path, value in tree.items() if path not in state}
    if outcome == "succeeded":
        for path in sorted(set(tree) | set(update.new)):
            if path in allowed_extra and path not in update.new:
                continue
            if tree.get(path) != update.new.get(path):
                problems.append(describe(path, tree.get(path), update.new.get(path)))
    else:
        for path, want in sorted(update.old.items()):
            if tree.get(path) != want:
                problems.append(describe(path, tree.get(path), want))
        for path in sorted(set(tree) - set(update.old)):
            if path not in update.added and path not in allowed_extra:
                problems.append(describe(path, tree[path], None))
    return problems


# The directory the updater keeps its journal and records in, at the top of the installation;
# the tree checks below leave it out, check_tree allows the records in it.
STATE_DIR = ".qor-update"
STATE_RECORDS = {STATE_DIR + "/seq", STATE_DIR + "/applied"}


def state_left(app, problems):
    """The entries of the state directory in the installation app other than its records,
    sorted (none where it is not a directory); problems is told of them. After a run the state
    directory holds the records and nothing else."""
    state = os.path.join(app, STATE_DIR)
    records = {os.path.basename(path) for path in STATE_RECORDS}
    left = sorted(set(os.listdir(state)) - records) if os.path.isdir(state) else []
    if left:
        problems.append("left in the state directory: %s" % " ".join(left))
    return left


def tree_dirs(tree):
    """The directories that the files of a tree need."""
    dirs = set()
    for path in tree:
        parent = os.path.dirname(path)
        while parent:
            dirs.add(parent)
            parent = os.path.dirname(parent)
    return dirs


def read_install(root, state_dir=STATE_DIR):
    """(files, dirs) below root, without the updater's state directory: files as read_tree gives
    them (links and special files with bytes None), dirs as relative paths."""
    files = {}
    dirs = set()
    for dirpath, subdirs, names in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            subdirs[:] = [d for d in subdirs if d != state_dir]
        for d in subdirs:
            full = os.path.join(dirpath, d)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                files[rel] = (os.lstat(full).st_mode, None)
            else:
                dirs.add(rel)
        for name in names:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    files[rel] = (stat.S_IMODE(st.st_mode), f.read())
            else:
                files[rel] = (st.st_mode, None)
    return files, dirs


def which_tree(root, update, state_dir=STATE_DIR):
    """("old" or "new" or "mixed", problems): "old" is exactly the old files and directories;
    "new" exactly the new files, with the directories they need and none but the old ones
    besides (an update leaves directories it emptied). Problems say how a mixed tree differs
    from the nearer of the two."""
    files, dirs = read_install(root, state_dir)
    if files == update.old and dirs == tree_dirs(update.old):
        return "old", []
    new_dirs = tree_dirs(update.new)
    if files == update.new and new_dirs <= dirs <= new_dirs | tree_dirs(update.old):
        return "new", []
    problems = []
    for name, want, want_dirs in (("old", update.old, tree_dirs(update.old)),
                                  ("new", update.new, new_dirs)):
        diffs = [describe(p, files.get(p), want.get(p))
                 for p in sorted(set(files) | set(want)) if files.get(p) != want.get(p)]
        diffs += ["directory %s: unexpected" % d for d in sorted(dirs - want_dirs
                                                                  - tree_dirs(update.old))]
        diffs += ["directory %s: missing" % d for d in sorted(want_dirs - dirs)]
        problems.append("against the %s tree: %s" % (name, "; ".join(diffs[:8]) +
                                                    (" (and %d more)" % (len(diffs) - 8)
                                                     if len(diffs) > 8 else "")))
    return "mixed", problems
