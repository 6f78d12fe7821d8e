#!/usr/bin/env python3
"""Every script of the repository can be run by its name, as the README shows them.

A tracked file that begins with "#!" must have its owner's run bit, and so must every file of
the repository that the README starts as a command: the first word of a line in a code block,
or of a piece of inline code with arguments. Prints each file without its run bit and a last
line with the count of problems.

usage: run_bits_test.py SOURCE_DIR
"""
import os
import re
import stat
import subprocess
import sys


def tracked_files(root):
    """{name: whether git records it as executable} of the files git tracks; without git, every
    file outside .git and the build trees, with None for git's record."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-s", "-z"], capture_output=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        names = {}
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
            for f in files:
                names[os.path.relpath(os.path.join(top, f), root)] = None
        return names
    names = {}
    for entry in out.decode().split("\0"):
        if entry:
            info, name = entry.split("\t", 1)
            names[name] = info.split()[0] == "100755"
    return names


def readme_commands(text):
    """The first words of the README's command lines and inline code."""
    words = []
    for block in re.findall(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M):
        for line in block.splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                words.append(line.split()[0])
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    for code in re.findall(r"`([^`]+)`", prose):
        if len(code.split()) > 1:
            words.append(code.split()[0])
    return words


def runnable(path):
    return os.stat(path).st_mode & stat.S_IXUSR != 0


def main():
    root = sys.argv[1]
    problems = []
    files = tracked_files(root)
    for name, git_executable in sorted(files.items()):
        path = os.path.join(root, name)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, "rb") as f:
            if f.read(2) != b"#!":
                continue
        if not runnable(path):
            problems.append(f"{name} begins with #! but has no run bit")
        elif git_executable is False:
            # A fresh clone takes the mode git recorded, not the one of this working tree.
            problems.append(f"{name} begins with #! but git records it without its run bit")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        commands = readme_commands(f.read())
    for word in sorted(set(commands)):
        path = os.path.join(root, word)
        # Commands of the build tree, of the system or of the user's own paths are not ours.
        if word.startswith(("/", "~", "build")) or not os.path.isfile(path):
            continue
        if not runnable(path):
            problems.append(f"the README runs {word}, which has no run bit")
    for problem in problems:
        print("FAIL:", problem)
    print(f"run_bits_test: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
