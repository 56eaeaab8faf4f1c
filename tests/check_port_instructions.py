#!/usr/bin/env python3
"""Counts the x86 port instructions (IN, OUT, INS, OUTS) in a binary's code.

Usage: check_port_instructions.py --objdump PATH --library FILE (--none | --some)
--none: the binary must hold not one, so that a process that loads it cannot
touch a port even where it holds the right to. --some: it must hold some (the
real library; this also shows that the search finds them).
"""
import argparse
import re
import subprocess
import sys

INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(?:(?:rep[a-z]*|data16|addr32)\s+)*(in|out|ins[bwld]?|outs[bwld]?)\s",
                         re.MULTILINE)
LABEL = re.compile(r"^[0-9a-f]+ <([^>]*)>:$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    expectation = parser.add_mutually_exclusive_group(required=True)
    expectation.add_argument("--none", action="store_true")
    expectation.add_argument("--some", action="store_true")
    args = parser.parse_args()

    listing = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", args.library], capture_output=True,
                             text=True, check=True).stdout
    # MinGW's linker puts the exception tables (.gcc_except_table) into the
    # code section; decoded as instructions they are noise, never run.
    code = []
    data_blocks = 0
    in_data = False
    for line in listing.splitlines():
        label = LABEL.match(line)
        if label:
            in_data = label.group(1).startswith(".")
            data_blocks += in_data
        elif not in_data:
            code.append(line)
    code = "\n".join(code) + "\n"
    found = INSTRUCTION.findall(code)
    print(f"{args.library}: {len(found)} port instructions in {code.count(chr(10))} lines of code "
          f"({data_blocks} blocks of tables in the code section left out)")
    if args.none and found:
        lines = [line for line in code.splitlines() if INSTRUCTION.match(line + " ")]
        print("\n".join(lines[:20]))
        return 1
    if args.some and not found:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
