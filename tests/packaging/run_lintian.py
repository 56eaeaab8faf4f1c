#!/usr/bin/env python3
"""Runs lintian on the Debian packages that CPack made, and fails on any
error it reports. Without lintian (Debian: apt-get install lintian) the test
is skipped."""
import argparse
import glob
import os
import shutil
import subprocess
import sys

SKIPPED = 77


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--work", required=True, help="the directory the packages were made in")
    args = parser.parse_args()
    lintian = shutil.which("lintian")
    if not lintian:
        print("lintian is not installed: not checked")
        return SKIPPED
    packages = sorted(glob.glob(os.path.join(args.work, "*.deb")))
    if not packages:
        print(f"no .deb in {args.work}")
        return 1
    # Errors fail the test; the warnings that remain are explained where the
    # packages are made (cmake/DebianPackages.cmake).
    result = subprocess.run([lintian, "--fail-on", "error", *packages], capture_output=True, text=True)
    output = "\n".join(line for line in (result.stdout + result.stderr).splitlines()
                       if line and "running with root privileges" not in line)
    print(output or "lintian: nothing to report")
    print(f"lintian exited {result.returncode} on {', '.join(os.path.basename(p) for p in packages)}")
    return 1 if result.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
