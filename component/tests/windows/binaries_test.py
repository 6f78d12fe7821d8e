#!/usr/bin/env python3
"""What the Windows binaries export and import, read from their PE headers with objdump.

nsParvek.dll is a 32-bit DLL whose only export is NSGetModule, undecorated; it carries zlib,
bzip2 and the glue inside and imports from the host only the five string functions it uses.
No binary needs a DLL of the compiler's runtime beside it.

usage: binaries_test.py OBJDUMP nsParvek.dll xpcomhost.dll nspr4.dll parvek-read.exe
"""
import os
import re
import subprocess
import sys

# DLLs every Windows system has; anything else must be one of ours.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def read_headers(objdump, path):
    """(file format, export names, {imported DLL: [imported names]}) of a PE file."""
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                          text=True).stdout
    fmt = re.search(r"file format (\S+)", text).group(1)
    exports = []
    in_names = False
    imports = {}
    current = None
    for line in text.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s+\[\s*\d+\]\s+(\S+)", line)
            if m:
                exports.append(m.group(1))
                continue
            in_names = False
        m = re.match(r"\s+DLL Name: (\S+)", line)
        if m:
            current = imports.setdefault(m.group(1).lower(), [])
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if current is not None and m:
            current.append(m.group(1))
        elif current is not None and not line.strip():
            current = None
    return fmt, exports, imports


def main():
    objdump, component, host, nspr, reader = sys.argv[1:6]
    ours = {os.path.basename(p).lower() for p in (component, host, nspr)}

    fmt, exports, imports = read_headers(objdump, component)
    check(fmt == "pei-i386", f"nsParvek.dll is {fmt}, not a 32-bit Windows DLL")
    check(exports == ["NSGetModule"], f"nsParvek.dll exports {exports}, not NSGetModule alone")
    host_name = os.path.basename(host).lower()
    nspr_name = os.path.basename(nspr).lower()
    check(sorted(imports.get(host_name, [])) == sorted([
        "NS_CStringContainerFinish", "NS_CStringContainerInit2", "NS_CStringCopy",
        "NS_CStringGetData", "NS_CStringSetDataRange"]),
        f"nsParvek.dll imports {imports.get(host_name)} from {host_name}, not the string API")
    check(sorted(imports.get(nspr_name, [])) == ["PR_AtomicDecrement", "PR_AtomicIncrement"],
          f"nsParvek.dll imports {imports.get(nspr_name)} from {nspr_name}")

    for path in (component, host, nspr, reader):
        name = os.path.basename(path)
        fmt, _, imports = read_headers(objdump, path)
        check(fmt == "pei-i386", f"{name} is {fmt}")
        foreign = sorted(set(imports) - SYSTEM_DLLS - ours)
        # zlib1.dll, libbz2, libgcc_s, libstdc++, libwinpthread: all belong inside.
        check(not foreign, f"{name} needs {foreign} beside it")

    _, host_exports, _ = read_headers(objdump, host)
    for name in ("NS_CStringSetDataRange", "NS_CStringCopy", "NS_CStringContainerInit2",
                 "NS_CStringContainerFinish", "NS_CStringGetData"):
        check(name in host_exports, f"{host_name} does not export {name} undecorated")

    for f in failures:
        print("FAIL:", f)
    print(f"binaries_test: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
