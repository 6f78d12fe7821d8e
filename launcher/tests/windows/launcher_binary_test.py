#!/usr/bin/env python3
"""launcher.exe as Windows sees it, read from its PE headers with objdump: a 32-bit program of
the GUI subsystem (no console window opens with it), that imports WinExec from kernel32 itself
and otherwise only DLLs that come with Windows, so that it runs from the medium alone.

usage: launcher_binary_test.py OBJDUMP launcher.exe
"""
import re
import subprocess
import sys

# Windows' own DLLs that Qt and the C runtime use; a DLL of the compiler, of Qt or of a library
# beside the program would be a fault.
SYSTEM_DLLS = {
    "advapi32.dll", "dwmapi.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll",
    "netapi32.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "user32.dll", "userenv.dll",
    "uxtheme.dll", "version.dll", "winmm.dll", "ws2_32.dll", "wtsapi32.dll",
}


def main():
    objdump, program = sys.argv[1:3]
    text = subprocess.run([objdump, "-p", program], check=True, capture_output=True,
                          text=True).stdout
    failures = []
    fmt = re.search(r"file format (\S+)", text).group(1)
    if fmt != "pei-i386":
        failures.append(f"launcher.exe is {fmt}, not a 32-bit Windows program")
    subsystem = re.search(r"^Subsystem\s+(\S+)\s+\((.*)\)", text, re.M)
    if not subsystem or int(subsystem.group(1), 16) != 2:
        failures.append(f"launcher.exe's subsystem is {subsystem and subsystem.group(2)}, "
                        "not Windows GUI")
    # The import table: each "DLL Name" line, then its functions as "hint-rva hint name".
    imports = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"\s+DLL Name: (\S+)", line)
        if m:
            current = imports.setdefault(m.group(1).lower(), [])
        elif current is not None and (m := re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)):
            current.append(m.group(1))
        elif not line.strip():
            current = None
    foreign = sorted(set(imports) - SYSTEM_DLLS)
    if foreign:
        failures.append(f"launcher.exe needs {foreign} beside it")
    if "WinExec" not in imports.get("kernel32.dll", []):
        failures.append("launcher.exe does not import WinExec from kernel32.dll")
    for f in failures:
        print("FAIL:", f)
    print(f"launcher_binary_test: {len(imports)} DLLs imported, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
