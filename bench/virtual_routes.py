#!/usr/bin/env python3
"""The cost of one port access on the virtual board, by the route a program
takes to it: a host that loads the virtual-board library itself, the darozo
tool's --virtual, and an unchanged host under `darozo run --virtual`.

Usage: virtual_routes.py --tool DAROZO --host VIRTUAL_ROUTE_HOST --library-dir DIR
"""
import argparse
import os
import subprocess
import tempfile
import time

WORDS = 0x4000


def host_figure(command, environment):
    result = subprocess.run(command, capture_output=True, text=True, env=environment, check=True)
    return float(result.stdout.strip())


def tool_seconds(tool, count, environment, runs=41):
    command = [tool, "--virtual", "dump", "--base", "0x300", "--address", "0", "--count", str(count), "--format", "24",
               "--raw", "--output", os.devnull]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, env=environment, capture_output=True)
        times.append(time.perf_counter() - start)
    # The fastest run is the one least disturbed by process start-up.
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--library-dir", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        environment = dict(os.environ, DAROZO32_VIRTUAL_STATE=os.path.join(work, "board.state"))
        direct = host_figure([args.host, "0x300"], dict(environment, LD_LIBRARY_PATH=args.library_dir))
        hosted = host_figure([args.tool, "--virtual", "run", "--base", "0x300", "--", args.host, "0x300"], environment)
        whole = tool_seconds(args.tool, WORDS, environment)
        one = tool_seconds(args.tool, 1, environment)
        # Two port accesses a 24-bit word; the difference leaves out start-up.
        tool = (whole - one) * 1e9 / (2 * (WORDS - 1))
    print()
    print("| Route to the virtual board | ns per port access |")
    print("|---|---|")
    print(f"| host loading the virtual-board library (LD_LIBRARY_PATH) | {direct:.1f} |")
    print(f"| `darozo --virtual dump` (whole memory minus one word, fastest of 41) | {tool:.1f} |")
    print(f"| unchanged host under `darozo run --virtual` | {hosted:.1f} |")


if __name__ == "__main__":
    main()
