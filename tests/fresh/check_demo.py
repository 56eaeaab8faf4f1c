#!/usr/bin/env python3
"""Checks what the README's first command printed on a fresh machine
(scripts/test-fresh): it ended with 0, said that it builds before it did, and
showed the whole session on the virtual board, in order. The words and the
rows are those of the demo's own images, not read from the tool."""
import argparse
import re
import sys

# In order; each a regular expression that one whole line must match.
EXPECTED = [
    r"Building .* \(a minute or two the first time\)\.\.\.",
    r"\$ darozo version",
    r"darozo \d+\.\d+\.\d+",
    r"\$ darozo --virtual load --base 0x300 --address 0x100 --format 24 --verify image24\.txt",
    r"verified: all 8 words read back as written",
    r"verified: all 4 words read back as written",
    r"0100: 123456 ABCDEF 000001 FFFFFF 00FF00 00002A 000007 800000",
    r"0108: 00BEEF 00CAFE 000001 000002",
    r"0100: 3456 CDEF 0001 FFFF FF00 002A 0007 0000",
    r"0108: BEEF CAFE 0001 0002",
    r"reset the board at base port 0x0300",
    r"# virtual_host prints its process id and the four words .*",
    r"host pid: \d+",
    r"loaded: 0x123456 0xABCDEF 0x000001 0xFFFFFF",
    r"round trip: ok",
    r"0200: 123456 FFFFFF 000000 ABCDEF",
    r"\$ darozo clock",
    r"frequency: \d+ Hz",
]
# What a fresh machine must not see: apt's or the build's chatter, a failure.
UNWANTED = re.compile(r"debconf|warning|error|failed|Traceback", re.I)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--command", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--status", type=int, required=True)
    args = parser.parse_args()
    with open(args.output, encoding="utf-8", errors="replace") as output:
        lines = output.read().splitlines()
    problems = []
    if args.status != 0:
        problems.append(f"'{args.command}' exited {args.status}")
    position = 0
    for pattern in EXPECTED:
        found = next((i for i in range(position, len(lines)) if re.fullmatch(pattern, lines[i])), None)
        if found is None:
            problems.append(f"no line matching '{pattern}' after line {position}")
        else:
            position = found + 1
    problems += [f"line {number}: {line}" for number, line in enumerate(lines, 1) if UNWANTED.search(line)]
    if problems:
        print("\n".join(lines))
        print(f"check_demo: {len(problems)} problems:", *problems, sep="\n  ", file=sys.stderr)
        return 1
    print(f"'{args.command}': exit 0, {len(lines)} lines, the whole session")
    return 0


if __name__ == "__main__":
    sys.exit(main())
