#!/usr/bin/env python3
"""The darozo tool and the virtual board as a user gets them: from an installed
tree moved away from where it was installed, and from each unpacked archive. In each, words loaded with
`darozo --virtual` are read back by a second run, and (Linux) a host program
and a Python program through the tree's module, run with
`darozo run --virtual`, reach that board and no port."""
import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from check_package import LINUX_PYTHON_DIR
from import_binding import elf_bits

BASE = "0x300"
# A Python host: reads back through the tree's module what `darozo load` wrote.
PYTHON_HOST = f"""
import sys
sys.path.insert(0, sys.argv[1])
import darozo32
lib = darozo32.load()
lib.VexaPortSet({BASE})
print(" ".join("%04X" % (word & 0xFFFF) for word in lib.read16(0x10, 3)))
"""


def run(command, directory, environment):
    result = subprocess.run(command, cwd=directory, capture_output=True, text=True, timeout=120,
                            env={**os.environ, "DAROZO32_VIRTUAL_STATE": "unused.state", **environment})
    return result.returncode, result.stdout.replace("\r\n", "\n"), result.stderr.replace("\r\n", "\n")


def check_tree(tree, tool, emulator, host, libdir, work):
    """`libdir`: that of the host's width."""
    directory = tempfile.mkdtemp(prefix="session-", dir=work)
    with open(os.path.join(directory, "words.txt"), "w") as words:
        words.write("0x1234 0xBEEF 0x0001\n")
    board = [*emulator, tool, "--virtual", "--virtual-state", "board.state"]
    region = ["--base", BASE, "--address", "0x10", "--format", "16"]
    # (command, what it is called in a failure, what it must print, settings)
    steps = [(board + ["load", *region, "words.txt"], "darozo load", "wrote 3 16-bit words", {}),
             (board + ["dump", *region, "--count", "3"], "darozo dump", "0010: 1234 BEEF 0001", {})]
    if host:
        # The host asks for its ports with ioperm first, as hosts written for
        # the hardware do, and stops if that is refused.
        steps.append((board + ["run", "--base", BASE, "--", host, BASE, "ioperm"], "darozo run HOST",
                      "round trip: ok", {}))
        # Where this interpreter can load the tree's library (the same width as the host's):
        # through `darozo run --virtual`, and with LD_LIBRARY_PATH naming the virtual board's folder.
        if elf_bits(host) == 8 * struct.calcsize("P"):
            python = [sys.executable, "-I", "-B", "-c", PYTHON_HOST, os.path.join(tree, LINUX_PYTHON_DIR)]
            steps += [(board + ["run", "--base", BASE, "--", *python], "darozo run python3", "1234 BEEF 0001", {}),
                      (python, "python3 with LD_LIBRARY_PATH", "1234 BEEF 0001",
                       {"LD_LIBRARY_PATH": os.path.join(tree, libdir, "darozo32/virtual"),
                        "DAROZO32_VIRTUAL_STATE": "board.state"})]
    problems = []
    for command, name, expected, environment in steps:
        status, out, err = run(command, directory, environment)
        if status != 0 or expected not in out:
            problems.append(f"{name} (virtual board) exited {status}, printed {out.strip()!r} "
                            f"{err.strip()!r}; expected {expected!r}")
    return problems


def moved_install(cmake, build, work):
    staged, moved = os.path.join(work, "staged"), os.path.join(work, "moved")
    subprocess.run([cmake, "--install", build, "--prefix", staged], check=True, stdout=subprocess.DEVNULL)
    os.rename(staged, moved)
    return moved


def unpacked(packages, work):
    trees = []
    for package in packages:
        top = os.path.basename(package).split(".zip")[0].split(".tar.gz")[0]
        target = os.path.join(work, os.path.basename(package))
        if package.endswith(".zip"):
            with zipfile.ZipFile(package) as archive:
                archive.extractall(target)
        elif package.endswith(".tar.gz"):
            with tarfile.open(package) as archive:
                archive.extractall(target)
        trees.append(os.path.join(target, top))
    return trees


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--packages", required=True, help="the directory the packages were made in")
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True, help="the build tree to install")
    parser.add_argument("--tool", required=True, help="the tool's path in a tree: bin/darozo or bin/darozo.exe")
    parser.add_argument("--host", default="", help="a host program that links the library (Linux)")
    parser.add_argument("--other-width-host", action="append", default=[],
                        help="a host program of another width, which the archive and the installed tree serve")
    parser.add_argument("--libdir", default="lib", help="the libdir, relative to the prefix")
    parser.add_argument("--other-width-libdir", default="", help="the libdir of the other width's files")
    parser.add_argument("--emulator", action="append", default=[], help="one word of the command that runs the tool")
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    packages = sorted(p for p in glob.glob(os.path.join(args.packages, "*"))
                      if p.endswith((".zip", ".tar.gz")))
    trees = [moved_install(args.cmake, args.build, args.work)] + unpacked(packages, args.work)
    failures = []
    for tree in trees:
        where = os.path.relpath(os.path.join(tree, args.tool), args.work)
        problems = check_tree(tree, os.path.join(tree, args.tool), args.emulator, args.host, args.libdir, args.work)
        # The Debian packages serve their own architecture's hosts alone.
        if not tree.endswith(os.path.join("debian-packages", "usr")):
            for host in args.other_width_host:
                problems += check_tree(tree, os.path.join(tree, args.tool), args.emulator, host,
                                       args.other_width_libdir, args.work)
        print(f"{where}: {'FAILED' if problems else 'the virtual board answers'}")
        failures += [f"{where}: {problem}" for problem in problems]
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
