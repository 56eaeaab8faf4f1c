#!/usr/bin/env python3
"""Imports the Python binding from an installed tree in a fresh interpreter, as
a user's program would: nothing on sys.path but the interpreter's own folders
and the tree's module folder, no PYTHON* or DAROZO32_LIBRARY setting. Where the
interpreter can load the tree's library (the same width), the module must load
that library by itself and answer VexaIoVersion, which touches no port."""
import argparse
import ctypes.util
import os
import struct
import subprocess
import sys

# Prints where the module and the library it loaded lie, and the library's version.
PROGRAM = r"""
import sys
sys.path.insert(0, sys.argv[1])
import darozo32
print(darozo32.__file__)
if sys.argv[2] == "load":
    lib = darozo32.load()
    print(lib.path)
    print(lib.version())
"""
UNSET = ["DAROZO32_LIBRARY", "LD_LIBRARY_PATH", "LD_PRELOAD"]


def elf_bits(path):
    """32 or 64 for an ELF file, None for anything else."""
    with open(path, "rb") as file:
        header = file.read(5)
    if header[:4] != b"\x7fELF":
        return None
    return {1: 32, 2: 64}.get(header[4])


def check_import(python, module_dir, library, interface_version):
    """The problems found importing darozo32 from module_dir; library is the
    file the module must load, interface_version what it must report."""
    loads = os.path.isfile(library) and elf_bits(library) == 8 * struct.calcsize("P")
    environment = {name: value for name, value in os.environ.items() if name not in UNSET}
    result = subprocess.run([python, "-I", "-B", "-c", PROGRAM, module_dir, "load" if loads else "import"],
                            capture_output=True, text=True, env=environment, timeout=60)
    if result.returncode != 0:
        return [f"import darozo32 from {module_dir} exited {result.returncode}: {result.stderr.strip()}"]
    lines = result.stdout.splitlines()
    problems = []
    module = os.path.join(module_dir, "darozo32.py")
    if not lines or os.path.realpath(lines[0]) != os.path.realpath(module):
        problems.append(f"imported {lines[:1]}, not {module}")
    if not loads:
        print(f"{module}: imported (this interpreter cannot load {os.path.basename(library)})")
        return problems
    loaded, version = lines[1:3]
    if ctypes.util.find_library("darozo32"):
        # The system's library is found by its name before the tree's.
        print(f"{module}: imported; loaded {loaded}, the library this machine holds")
    elif os.path.realpath(loaded) != os.path.realpath(library):
        problems.append(f"{module} loaded {loaded}, not {library}")
    if version != str(interface_version):
        problems.append(f"{module}: VexaIoVersion gave {version}, expected {interface_version}")
    if not problems:
        print(f"{module}: imported; loaded {loaded}, version {version}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--python", default=sys.executable, help="the interpreter to import with")
    parser.add_argument("--module-dir", required=True, help="the tree's folder that holds darozo32.py")
    parser.add_argument("--library", required=True, help="the tree's library file the module must load")
    parser.add_argument("--interface-version", type=int, required=True)
    args = parser.parse_args()
    problems = check_import(args.python, args.module_dir, args.library, args.interface_version)
    for problem in problems:
        print("FAILED:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
