#!/usr/bin/env python3
"""The cost of one port access of an unchanged host on the virtual board under
`darozo run --virtual`, for each width a host can have: Linux x86-64 and
i386, and win32 and win64 under Wine; and how long Wine takes to start a
host.

Each host reads the board's data register (trace_host poll) 10 * COUNT
times, COUNT times and not at all. The difference between the first two is
the cost of an access once the board is going: it leaves out what happens
once in a process (Wine's start, reading the state file, measuring the
processor clock's rate), which varies by milliseconds from run to run under
Wine. The run with no access gives the start. The fastest of RUNS is taken,
as the one least disturbed. The Windows hosts have
the hardware DLL beside them, as a user has them. Given several build
folders (one build before a change and one after, say), their runs take
turns, so that a load on the machine falls on them alike, and each gets a
column.

Usage: wine_route.py --build-dir build/linux [--build-dir OTHER ...] [--count N] [--runs N]
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

# name, flavour (Wine prefix, or None for Linux), host program below the build
# folder, the hardware DLL beside a Windows host
HOSTS = (
    ("Linux x86-64 `trace_host`", None, ("virtual-host", "trace_host"), None),
    ("Linux i386 `trace_host`", None, ("other-widths", "darozo32_linux_i386", "virtual-host", "trace_host"), None),
    ("win32 `trace_host.exe` under Wine, wineserver running", "win32",
     ("other-widths", "darozo32_mingw-i686", "virtual-host", "trace_host.exe"),
     ("other-widths", "darozo32_mingw-i686", "bin", "darozo32.dll")),
    ("win64 `trace_host.exe` under Wine, wineserver running", "win64",
     ("other-widths", "darozo32_mingw-x86_64", "virtual-host", "trace_host.exe"),
     ("other-widths", "darozo32_mingw-x86_64", "bin", "darozo64.dll")),
)


def seconds(command, environment, cwd):
    start = time.perf_counter()
    # Not through pipes: Wine's service processes, which outlive the host,
    # would hold them open.
    subprocess.run(command, check=True, env=environment, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def prefix_of(flavour):
    state = os.environ.get("XDG_STATE_HOME", os.path.join(os.path.expanduser("~"), ".local", "state"))
    return os.environ.get("DAROZO32_WINEPREFIX", os.path.join(state, "darozo32", f"wine-{flavour}"))


def host_command(source, build, work, flavour, program, library):
    """The command that runs one host, and the folder it runs in."""
    tool = os.path.join(build, "bin", "darozo")
    run = [tool, "--virtual", "--virtual-state", os.path.join(work, "board.state"), "run", "--base", "0x300", "--"]
    if flavour is None:
        return run + [os.path.join(build, *program)], work
    # The host and its DLL in a folder of their own, as a user has them.
    folder = tempfile.mkdtemp(dir=work)
    shutil.copy(os.path.join(build, *program), folder)
    shutil.copy(os.path.join(build, *library), folder)
    return [os.path.join(source, "cmake", "run-under-wine"), flavour, "--linux"] + run + [
        "wine", os.path.basename(program[-1])], folder


def restart_wineserver(flavour, environment):
    server = dict(environment, WINEPREFIX=prefix_of(flavour))
    subprocess.run(["wineserver", "-k"], env=server, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=server, capture_output=True)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, action="append")
    parser.add_argument("--count", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    builds = [os.path.abspath(build) for build in args.build_dir]
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    environment = dict(os.environ, WINEDEBUG="-all")
    flavours = sorted({flavour for _, flavour, _, _ in HOSTS if flavour})
    with tempfile.TemporaryDirectory() as work:
        commands = {(build, name): host_command(source, build, work, flavour, program, library)
                    for build in builds for name, flavour, program, library in HOSTS}
        # Makes the prefixes, if they are not there.
        for (build, name), (command, cwd) in commands.items():
            seconds(command + ["poll", "0x300", "0"], environment, cwd)
        # A wineserver that stays between the runs, as it does for a user
        # who starts hosts one after another.
        for flavour in flavours:
            server = restart_wineserver(flavour, environment)
            subprocess.run(["wineserver", "-p"], env=server, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        times = {}
        for _ in range(args.runs):
            for key, (command, cwd) in commands.items():
                for count in (0, args.count, 10 * args.count):
                    moment = seconds(command + ["poll", "0x300", str(count)], environment, cwd)
                    times.setdefault((key, count), []).append(moment)
        # Wine's start with no wineserver running: the first host of a session.
        win32 = next(name for name, flavour, _, _ in HOSTS if flavour == "win32")
        cold = []
        for _ in range(3):
            restart_wineserver("win32", environment)
            command, cwd = commands[(builds[0], win32)]
            cold.append(seconds(command + ["poll", "0x300", "0"], environment, cwd))
    print()
    access = " | ".join(f"ns per port access, `{os.path.relpath(build)}`" for build in builds)
    print(f"| Host under `darozo run --virtual` | {access} | start to end, no access |")
    print("|---" * (len(builds) + 2) + "|")
    for name, _, _, _ in HOSTS:
        figures = []
        for build in builds:
            some, many = (min(times[((build, name), count)]) for count in (args.count, 10 * args.count))
            figures.append(f"{(many - some) * 1e9 / (9 * args.count):.1f}")
        empty = min(times[((builds[0], name), 0)])
        print(f"| {name} | {' | '.join(figures)} | {empty * 1e3:.0f} ms |")
    print(f"| win32, no wineserver running |{' |' * len(builds)} {min(cold) * 1e3:.0f} ms |")

if __name__ == "__main__":
    main()
