#!/usr/bin/env python3
"""Compares the top level of the Windows zip with the list of it in the
README ("The Windows zip keeps a flat layout: `bin/`, ..."), and names each
difference."""
import argparse
import glob
import os
import re
import sys
import zipfile

SENTENCE = re.compile(r"The Windows zip keeps a flat layout:(.*?)\.\s*(?:\n\n|$)", re.S)


def readme_layout(path):
    text = open(path, encoding="utf-8").read()
    match = SENTENCE.search(text)
    if not match:
        sys.exit(f"{path}: no sentence 'The Windows zip keeps a flat layout: ...'")
    return set(re.findall(r"`([^`]+)`", match.group(1)))


def zip_layout(path):
    """The entries below the zip's own top folder: folders with a slash."""
    top = set()
    with zipfile.ZipFile(path) as archive:
        for name in archive.namelist():
            parts = name.split("/")[1:]
            if parts and parts[0]:
                top.add(parts[0] + ("/" if len(parts) > 1 else ""))
    return top


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--packages", required=True, help="the folder the packages were made in")
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    archives = glob.glob(os.path.join(args.packages, "*.zip"))
    if len(archives) != 1:
        sys.exit(f"expected one zip in {args.packages}, found {archives}")
    listed, held = readme_layout(args.readme), zip_layout(archives[0])
    found = [f"{os.path.basename(archives[0])} holds {name} at its top; {args.readme} does not list it"
             for name in sorted(held - listed)]
    found += [f"{args.readme} lists {name}, which is not at the top of {os.path.basename(archives[0])}"
              for name in sorted(listed - held)]
    for difference in found:
        print("DIFFERS:", difference)
    if found:
        return 1
    print(f"the README lists the zip's top level: {', '.join(sorted(held))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
