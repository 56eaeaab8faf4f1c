#!/usr/bin/env python3
"""The cost of one port access of an unchanged Windows host on the virtual
board under Wine, beside the same host program built for Linux, both under
`darozo run --virtual`; and how long Wine takes to start a host.

Each host reads the board's data register COUNT times (trace_host poll);
the difference between COUNT and no read at all leaves start-up out. The
fastest of RUNS is taken, as the one least disturbed. The Windows host has
the hardware DLL beside it, as a user has it.

Usage: wine_route.py --build-dir build/linux [--count N] [--runs N]
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time


def seconds(command, environment, cwd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        # Not through pipes: Wine's service processes, which outlive the
        # host, would hold them open.
        subprocess.run(command, check=True, env=environment, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--count", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tool = os.path.join(build, "bin", "darozo")
    windows = os.path.join(build, "other-widths", "darozo32_mingw-i686")
    with tempfile.TemporaryDirectory() as work:
        host = os.path.join(work, "host")
        os.mkdir(host)
        shutil.copy(os.path.join(windows, "virtual-host", "trace_host.exe"), host)
        shutil.copy(os.path.join(windows, "bin", "darozo32.dll"), host)
        environment = dict(os.environ, WINEDEBUG="-all")
        run = [tool, "--virtual", "--virtual-state", os.path.join(work, "board.state"), "run", "--base", "0x300", "--"]
        under_wine = [os.path.join(source, "cmake", "run-under-wine"), "win32", "--linux"] + run + ["wine",
                                                                                                   "trace_host.exe"]
        linux = run + [os.path.join(build, "virtual-host", "trace_host")]

        # Makes the prefix, if it is not there.
        seconds(under_wine + ["poll", "0x300", "0"], environment, host, 1)
        # A wineserver that stays between the runs, as it does for a user
        # who starts hosts one after another.
        server = dict(environment, WINEPREFIX=prefix_of("win32"))
        subprocess.run(["wineserver", "-k"], env=server, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=server, capture_output=True)
        subprocess.run(["wineserver", "-p"], env=server, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        figures = {}
        for name, command in (("wine", under_wine), ("linux", linux)):
            empty = seconds(command + ["poll", "0x300", "0"], environment, host, args.runs)
            full = seconds(command + ["poll", "0x300", str(args.count)], environment, host, args.runs)
            figures[name] = (empty, (full - empty) * 1e9 / args.count)
        # Wine's start with no wineserver running: the first host of a session.
        cold = []
        for _ in range(3):
            subprocess.run(["wineserver", "-k"], env=server, capture_output=True)
            subprocess.run(["wineserver", "-w"], env=server, capture_output=True)
            cold.append(seconds(under_wine + ["poll", "0x300", "0"], environment, host, 1))
    print()
    print(f"| Host under `darozo run --virtual` | ns per port access | start to end, no access |")
    print("|---|---|---|")
    print(f"| Linux `trace_host` | {figures['linux'][1]:.1f} | {figures['linux'][0] * 1e3:.0f} ms |")
    print(f"| win32 `trace_host.exe` under Wine, wineserver running | {figures['wine'][1]:.1f} | "
          f"{figures['wine'][0] * 1e3:.0f} ms |")
    print(f"| the same, no wineserver running | | {min(cold) * 1e3:.0f} ms |")


def prefix_of(flavour):
    state = os.environ.get("XDG_STATE_HOME", os.path.join(os.path.expanduser("~"), ".local", "state"))
    return os.environ.get("DAROZO32_WINEPREFIX", os.path.join(state, "darozo32", f"wine-{flavour}"))


if __name__ == "__main__":
    main()
