#!/usr/bin/env python3
"""parvek-read.exe with nsParvek.dll under Wine, on bzip2 and gzip files made here.

Each case runs the program once and compares what a user sees: the exit status, the bytes on
standard output (the content, exactly), and standard error, which holds the component's one
registration line because the program points standard output there while it registers.

usage: parvek_read_test.py WINE parvek-read.exe
"""
import bz2
import concurrent.futures
import gzip
import os
import random
import subprocess
import sys
import tempfile

BLOCK = 0x20000
SIZE = 2 * BLOCK + 5000  # two full blocks and a part, so that ranges cross block boundaries
# printf's line break, as the runtime writes it to a stream in text mode.
LOADED = b"parvek component loaded\r\n"


def sample_bytes(size, seed):
    """Noisy bytes with runs of zeros, so that the count is never taken from a zero byte."""
    rng = random.Random(seed)
    data = bytearray(rng.randrange(64) + ((i >> 10) & 0x3F) for i in range(size))
    for start in range(80, size, 1552):
        data[start:start + 16] = bytes(16)
    return bytes(data)


def expected_range(data, offset, length):
    if offset >= len(data):
        return b""
    return data[offset:] if length == -1 else data[offset:offset + length]


def damaged_bzip2(data):
    """The data three times in 300k bzip2 blocks, the first with a wrong stored CRC: its check
    fails after about 300000 decoded bytes, a little more than two blocks of the reader."""
    packed = bytearray(bz2.compress(data * 3, 3))
    packed[10] ^= 0x55  # the block's CRC follows "BZh3" and the block's 6-byte magic
    return bytes(packed)


def make_files(directory):
    data = sample_bytes(SIZE, 1)
    first = sample_bytes(3000, 2)
    second = sample_bytes(4000, 3)
    plain = b"plain text, not compressed\n"
    files = {
        "data.bz2": bz2.compress(data, 9),
        "data.gz": gzip.compress(data, 9),
        "two-streams.bz2": bz2.compress(first) + bz2.compress(second),
        "two-members.gz": gzip.compress(first) + gzip.compress(second),
        "damaged.bz2": damaged_bzip2(data),
        "plain.txt": plain,
        "empty": b"",
    }
    for name, content in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)
    return data, first, second, plain


def cases(data, first, second, plain):
    """(format, file, offset, length, expected content)."""
    ranges = [
        (0, -1),  # everything
        (0, 0),  # nothing
        (0, 1),
        (BLOCK, -1),  # from an exact block boundary: the remainder read asks for 0 bytes
        (BLOCK, 10),  # the first byte is decompressed byte 0x20000
        (BLOCK - 1, 2),  # across the first boundary
        (BLOCK + 1, 5),
        (2 * BLOCK, -1),
        (5, 2 * BLOCK + 3),  # one range longer than two blocks
        (0, SIZE + 999),  # past the end: up to the end
        (SIZE - 3, 100),
        (SIZE, -1),  # at the end: nothing
        (SIZE + 7 * BLOCK, 10),  # well past the end: nothing
    ]
    for fmt, name in (("bzip2", "data.bz2"), ("gzip", "data.gz")):
        for offset, length in ranges:
            yield fmt, name, offset, length, expected_range(data, offset, length)
    # Only the first bzip2 stream is read; consecutive gzip members are one stream.
    yield "bzip2", "two-streams.bz2", 0, -1, first
    yield "bzip2", "two-streams.bz2", len(first), -1, b""
    yield "gzip", "two-members.gz", 0, -1, first + second
    yield "gzip", "two-members.gz", len(first) - 2, 5, (first + second)[len(first) - 2:][:5]
    # Damaged data: read to the end, the blocks before the damage come; a fixed-length read
    # that meets it gives nothing, so that a short read only ever means that the data ended.
    yield "bzip2", "damaged.bz2", 0, -1, data[:2 * BLOCK]
    yield "bzip2", "damaged.bz2", 0, 0x50001, b""
    yield "bzip2", "damaged.bz2", 0, 3 * SIZE + 1, b""
    yield "bzip2", "damaged.bz2", 5, BLOCK, data[5:5 + BLOCK]
    # A plain file is read as it stands through gzip, and yields nothing through bzip2.
    yield "gzip", "plain.txt", 0, -1, plain
    yield "gzip", "plain.txt", 6, 4, plain[6:10]
    yield "bzip2", "plain.txt", 0, -1, b""
    yield "bzip2", "empty", 0, -1, b""
    yield "gzip", "empty", 0, -1, b""
    # A file that cannot be opened: the text replaces the (empty) content.
    yield "bzip2", "missing.bz2", 0, -1, b"can not fopen"
    yield "gzip", "missing.gz", 0, -1, b"can not fopen"


def run_case(wine, program, directory, case):
    fmt, name, offset, length, expected = case
    what = f"{fmt} {name} {offset} {length}"
    # Wine maps the working directory, so relative names need no path translation.
    result = subprocess.run([wine, program, fmt, name, str(offset), str(length)],
                            cwd=directory, capture_output=True, timeout=120)
    problems = []
    if result.returncode != 0:
        problems.append(f"exit status {result.returncode}")
    if result.stdout != expected:
        problems.append(f"{len(result.stdout)} bytes on standard output, {len(expected)} "
                        f"expected (first difference at "
                        f"{first_difference(result.stdout, expected)})")
    if result.stderr != LOADED:
        problems.append(f"standard error {result.stderr[:200]!r}, not the registration line")
    return what, problems


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    wine, program = sys.argv[1:3]
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory(prefix="parvek-wine-") as directory:
        all_cases = list(cases(*make_files(directory)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda c: run_case(wine, program, directory, c), all_cases))
    failed = 0
    for what, problems in results:
        if problems:
            failed += 1
            print(f"FAIL {what}: " + "; ".join(problems))
    print(f"parvek_read_test: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
