#!/usr/bin/env python3
"""Holds debian/ to the facts it repeats from the tree, which Debian's tools
read from debian/ alone: the version (the project's, in CMakeLists.txt; the
packages are native, so the changelog's top entry is exactly it), the
licence (LICENSE), the library's exports (darozo32.def, which the symbols
file must list, each once, and nothing else), and the packages' names
(cmake/PackageNames.cmake, which the tool's messages take them from)."""
import argparse
import re
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--debian", required=True, help="the debian/ folder")
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--license", required=True, help="LICENSE")
    parser.add_argument("--def", dest="def_file", required=True, help="darozo32.def")
    parser.add_argument("--soname", required=True)
    parser.add_argument("--package", action="append", default=[], help="a package's name as the build knows it")
    args = parser.parse_args()
    failures = []

    with open(f"{args.debian}/changelog") as file:
        top = file.readline()
    match = re.match(r"darozo32 \(([^)]+)\) ", top)
    if not match or match.group(1) != args.version:
        failures.append(f"debian/changelog's top entry is {top.strip()!r}: the project's version is {args.version}; "
                        "add an entry (dch -v VERSION)")

    with open(args.license) as file:
        license_text = file.read()
    permission = license_text[license_text.index("Permission is hereby granted"):].strip().split("\n")
    with open(f"{args.debian}/copyright") as file:
        copyright_lines = file.read().split("\n")
    start = copyright_lines.index("License: Expat") + 1
    body = []
    for line in copyright_lines[start:]:
        if not line.startswith(" "):
            break
        body.append("" if line == " ." else line[1:])
    if body != permission:
        failures.append("debian/copyright's Expat text is not LICENSE's")
    holder = re.search(r"^Copyright \(c\) (.+)$", license_text, re.M).group(1)
    if f"Copyright: {holder}" not in copyright_lines:
        failures.append(f"debian/copyright does not name LICENSE's holder {holder!r}")

    with open(args.def_file) as file:
        exports = sorted(re.findall(r"^\s+(\w+)\s+@\d+", file.read(), re.M))
    with open(f"{args.debian}/libdarozo32-3.symbols") as file:
        lines = file.read().splitlines()
    if not lines or not lines[0].startswith(f"{args.soname} libdarozo32-3 "):
        failures.append(f"debian/libdarozo32-3.symbols does not start with {args.soname} libdarozo32-3")
    symbols = sorted(re.findall(r"^ (\w+)@Base ", "\n".join(lines), re.M))
    if symbols != exports:
        failures.append(f"debian/libdarozo32-3.symbols lists {symbols}; darozo32.def exports {exports}")

    with open(f"{args.debian}/control") as file:
        packages = re.findall(r"^Package: (\S+)$", file.read(), re.M)
    failures += [f"debian/control has no package {name}" for name in args.package if name not in packages]

    for failure in failures:
        print("FAILED:", failure)
    print(f"debian/ agrees with version {args.version}, LICENSE and the {len(exports)} exports"
          if not failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
