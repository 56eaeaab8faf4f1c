#!/usr/bin/env python3
"""Builds the packages with CPack into a directory of its own and checks what
each one holds: everything a user needs, nothing from the tests."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

COMMON = [
    "include/darozo32.h",
    "lib/cmake/darozo32/darozo32Config.cmake",
    "lib/cmake/darozo32/darozo32ConfigVersion.cmake",
    "lib/cmake/darozo32/darozo32Targets.cmake",
    "lib/pkgconfig/darozo32.pc",
]
WINDOWS = COMMON + [
    "bin/{module}.dll", "lib/lib{module}.dll.a", "lib/{module}.lib", "lib/{module}.def",
    "bindings/darozo32.bas", "bindings/darozo32.pas", "bindings/darozo32.py", "README.md",
]
LINUX = COMMON + [
    "lib/darozo32.def", "lib/libdarozo32.so", "lib/libdarozo32.so.3",
    "share/darozo32/bindings/darozo32.bas", "share/darozo32/bindings/darozo32.pas",
    "share/darozo32/bindings/darozo32.py", "share/doc/darozo32/README.md",
]
FORBIDDEN = re.compile(r"gtest|gmock|googletest|darozo_virtual|test_trap|_test\b", re.I)


def members(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return [n for n in archive.namelist() if not n.endswith("/")]
    if path.endswith(".tar.gz"):
        with tarfile.open(path) as archive:
            return [m.name for m in archive.getmembers() if not m.isdir()]
    if path.endswith(".deb"):
        listing = subprocess.run(["dpkg-deb", "-c", path], check=True, capture_output=True, text=True).stdout
        return [line.split()[-1] if " -> " not in line else line.split(" -> ")[0].split()[-1]
                for line in listing.splitlines() if not line.startswith("d")]
    raise ValueError(path)


def relative(names, path):
    """Strips the package's top directory (archives) or ./usr/ (Debian)."""
    if path.endswith(".deb"):
        return [re.sub(r"^\./usr/", "", n) for n in names]
    top = os.path.basename(path).split(".zip")[0].split(".tar.gz")[0] + "/"
    return [n[len(top):] if n.startswith(top) else "<outside the top directory> " + n for n in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--platform", choices=["windows", "linux"], required=True)
    parser.add_argument("--tool", default="0")
    parser.add_argument("--check-exports", required=True, help="tests/check_exports.py")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--def", dest="def_file", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--soname", default="")
    parser.add_argument("--module", default="darozo32", help="the DLL's module name, without .dll")
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    subprocess.run([args.cpack, "--config", args.config, "-B", args.work], check=True)
    packages = sorted(p for p in glob.glob(os.path.join(args.work, "*"))
                      if p.endswith((".zip", ".tar.gz", ".deb")))
    expected = [name.format(module=args.module) for name in (WINDOWS if args.platform == "windows" else LINUX)]
    if args.tool == "1":
        expected.append("bin/darozo.exe" if args.platform == "windows" else "bin/darozo")
    wanted_kinds = [".zip"] if args.platform == "windows" else [".tar.gz"]

    failures = []
    for kind in wanted_kinds:
        if not any(p.endswith(kind) for p in packages):
            failures.append(f"no {kind} package was made")
    for package in packages:
        names = relative(members(package), package)
        print(f"--- {os.path.basename(package)} ({os.path.getsize(package)} bytes)")
        for name in sorted(names):
            print("   ", name)
        for name in expected:
            if name not in names:
                failures.append(f"{os.path.basename(package)}: {name} missing")
        for name in names:
            if FORBIDDEN.search(name) or name.startswith("<outside"):
                failures.append(f"{os.path.basename(package)}: {name} does not belong in it")
        if not any(re.fullmatch(r"lib/cmake/darozo32/darozo32Targets-\w+\.cmake", n) for n in names):
            failures.append(f"{os.path.basename(package)}: no per-configuration targets file")

    # The packaged (stripped) library must still export what the built one does.
    for package in packages:
        unpacked = os.path.join(args.work, "unpacked", os.path.basename(package))
        top = os.path.join(unpacked, os.path.basename(package).split(".zip")[0].split(".tar.gz")[0])
        if package.endswith(".zip"):
            with zipfile.ZipFile(package) as archive:
                archive.extractall(unpacked)
            for import_library in [f"{args.module}.lib", f"lib{args.module}.dll.a"]:
                command = [args.python, args.check_exports, "dll", "--objdump", args.objdump, "--def", args.def_file,
                           "--library", os.path.join(top, "bin", f"{args.module}.dll"),
                           "--import-library", os.path.join(top, "lib", import_library)]
                if subprocess.run(command).returncode != 0:
                    failures.append(f"{os.path.basename(package)}: exports of the packaged DLL ({import_library})")
        elif package.endswith(".tar.gz"):
            with tarfile.open(package) as archive:
                archive.extractall(unpacked)
            command = [args.python, args.check_exports, "elf", "--nm", args.nm, "--objdump", args.objdump,
                       "--header", args.header, "--soname", args.soname,
                       "--library", os.path.join(top, "lib", args.soname)]
            if subprocess.run(command).returncode != 0:
                failures.append(f"{os.path.basename(package)}: exports of the packaged library")

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
