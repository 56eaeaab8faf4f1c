#!/usr/bin/env python3
"""Checks on real ports: the x86-64 and the i386 library, the darozo tool's
permission model and `darozo run` on a real board, inside a QEMU guest
running Debian's kernel, where IN and OUT execute with real I/O rights; and
Debian's sudo and the guest's users, as the tool's callers and attackers.

One boot runs every step (guest_machine.py); the tests below then compare
what each step printed, how it ended and what it put on the guest's bus
(QEMU's trace) with the tables here. Ports with no device read as all ones,
so the board's whole bus conversation is checked at bases with no board.

Windows hosts run there too, under this machine's Wine, which the guest
reaches over virtio-9p.

Usage: guest_checks.py --build x86-64=build/linux --build i386=build/linux-x86
                       [--windows win32=build/win32 --windows win64=build/win64]
                       --kernel FILE --sudo DIRECTORY --work DIRECTORY [unittest arguments]
"""
import argparse
import dataclasses
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest
from dataclasses import dataclass

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest_machine import (CMOS_INDEX, DEBUGCON, GUEST_PATH, MARKER_PORT, PARALLEL, SHARE_MODULES,  # noqa: E402
                           TESTDEV, Access, GuestError, Initramfs, Plan, R, Rb, Share, W, Wb, boot, init_script, install_sudo,
                           read_reports, read_trace)

ARGS = None
GUEST = None  # what the boot left: set by setUpModule

SIGSEGV_STATUS = 128 + 11
NO_RAWIO_ADVICE = "run as root or with CAP_SYS_RAWIO"
STRACE = "strace -qq -e trace=ioperm,iopl -e signal=none"
CAPPED_TOOL = "/opt/capped/bin/darozo"
SETUID_TOOL = "/opt/setuid/bin/darozo"  # a set-user-ID-root copy
MOVED_TREE = "/opt/darozo32"  # `cmake --install` to another prefix, then moved here
USR_STAGED = "/staged/usr"    # installed with the prefix /usr, copied there by its step
STREAM_WORDS = 0x4000
POLICY = "/etc/darozo32/boards.conf"
# What the administrator allows: guest has the board at 0x300 and one more
# port; the group ports (guest is in it) has the board at 0x7F00.
POLICY_TEXT = "# the lab's boards\nboard guest 0x300\nports guest 0x9000\nboard %ports 0x7F00\n"


# --- The guest's users ----------------------------------------------------
@dataclass(frozen=True)
class User:
    name: str
    uid: int  # its own group has the same number
    home: str


ROOT = User("root", 0, "/root")
GUEST_USER = User("guest", 1000, "/home/guest")   # sudoers lets guest run the tool as root
MALLORY = User("mallory", 1002, "/home/mallory")  # owns SHARED_FOLDER, which guest uses too
USERS = (ROOT, GUEST_USER, MALLORY)
GUEST_UID = GUEST_USER.uid
PORTS_GROUP = ("ports", 1001, GUEST_USER)         # a group of guest's besides its own
SHARED_FOLDER = "/srv/shared"
# The line of /etc/shadow that nobody but root may ever see.
ROOT_SHADOW = "root:$6$darozo32$OnlyRootMayReadThisLineOfTheShadowFile:19000:0:99999:7:::"
HOSTNAME = "darozo32-guest"
ENVCHECK = "/bin/envcheck"  # allowed to guest through sudo by a policy of its own, for the tests alone


# A second name of uid 0, as some systems keep one: --user takes root only
# by the name root.
SECOND_ROOT = "toor"


def write_accounts(root):
    root.write("/etc/passwd", "".join(f"{user.name}:x:{user.uid}:{user.uid}:{user.name}:{user.home}:/bin/sh\n"
                                      for user in USERS) + f"{SECOND_ROOT}:x:0:0:{SECOND_ROOT}:/root:/bin/sh\n")
    groups = [f"{user.name}:x:{user.uid}:" for user in USERS]
    groups.append(f"{PORTS_GROUP[0]}:x:{PORTS_GROUP[1]}:{PORTS_GROUP[2].name}")
    root.write("/etc/group", "".join(f"{line}\n" for line in groups))
    root.write("/etc/shadow", "".join(f"{line}\n" for line in shadow_lines()), 0o640)
    root.write("/etc/nsswitch.conf", "".join(f"{database}: files\n"
                                             for database in ("passwd", "group", "shadow", "hosts")))
    for user in USERS:
        if user is not ROOT:
            root.directory(user.home, 0o700, (user.uid, user.uid))
    root.directory(SHARED_FOLDER, 0o1777, (MALLORY.uid, MALLORY.uid))


def shadow_lines():
    return [ROOT_SHADOW] + [f"{user.name}:*:19000:0:99999:7:::" for user in USERS if user is not ROOT]


def sudo_tools(builds):
    """Every darozo that guest may run as root through sudo."""
    return [build.tool for build in builds] + ["/usr/bin/darozo"]


def sudo_policies(builds):
    """/etc/sudoers.d: the tool's rule, and the tests' own."""
    return {"darozo": f"{GUEST_USER.name} ALL=(root) NOPASSWD: {', '.join(sudo_tools(builds))}\n",
            "envcheck": f"{GUEST_USER.name} ALL=(root) NOPASSWD: {ENVCHECK}\n"}


# Where sudo's and the users' files are, with their modes and owners.
OWNED_FILES = {
    "/usr/bin/sudo": "4755 root:root",
    "/etc/sudoers": "440 root:root",
    "/etc/sudoers.d/darozo": "440 root:root",
    "/etc/sudoers.d/envcheck": "440 root:root",
    "/etc/pam.d/sudo": "644 root:root",
    "/etc/shadow": "640 root:root",
    GUEST_USER.home: "700 guest:guest",
    MALLORY.home: "700 mallory:mallory",
    SHARED_FOLDER: "1777 mallory:mallory",
}

ENVCHECK_SCRIPT = """#!/bin/sh
echo "uid $(id -u) gid $(id -g) groups $(id -G)"
echo "folder $(pwd)"
tr '\\0' '\\n' </proc/$$/environ | sort
"""


class Build:
    def __init__(self, name, directory):
        self.name = name
        self.directory = os.path.abspath(directory)
        self.tool = os.path.join(self.directory, "bin", "darozo")
        self.ports = os.path.join(self.directory, "guest", "guest_ports")
        # A host that does its own port I/O, without the library.
        self.own_ports_host = os.path.join(self.directory, "bin", "own_ports_host")
        self.as_user = os.path.join(self.directory, "guest", "as_user")
        self.library = os.path.join(self.directory, "lib", "libdarozo32.so")
        # What `darozo run` puts under a host lies below the libdir, as installed.
        libdir = os.path.join(self.directory, self.cache_entry("CMAKE_INSTALL_LIBDIR"))
        self.grant_dir = os.path.join(self.cache_entry("CMAKE_INSTALL_LIBDIR"), "darozo32", "grant")
        self.preload = os.path.join(self.directory, self.grant_dir, "libdarozo32-port-grant.so")
        self.virtual_library = os.path.join(libdir, "darozo32", "virtual", "libdarozo32.so")
        self.virtual_preload = os.path.join(libdir, "darozo32", "virtual", "libdarozo32-virtual-preload.so")
        # The real board's traced library, for --trace.
        self.traced_dir = os.path.join(self.cache_entry("CMAKE_INSTALL_LIBDIR"), "darozo32", "traced")
        self.traced_library = os.path.join(self.directory, self.traced_dir, "libdarozo32.so.3")
        # Below the libdir of each width, from the builds of the other width
        # inside this one too: what `darozo run` puts under a host.
        self.host_support = sorted(glob.glob(os.path.join(self.directory, "lib", "*", "darozo32", "*", "*.so*")))

    def cache_entry(self, name):
        with open(os.path.join(self.directory, "CMakeCache.txt")) as file:
            return re.search(rf"^{name}:\w+=(.*)$", file.read(), re.MULTILINE).group(1)

    @property
    def project_version(self):
        with open(os.path.join(self.directory, "CMakeCache.txt")) as file:
            return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", file.read(), re.MULTILINE).group(1)


# --- Windows hosts under Wine ---------------------------------------------
# The steps under Wine run with WINE_ROOT as their root: this machine's /usr and
# /etc (MACHINE, over virtio-9p) under the guest's own (overlay), so that
# Wine and every library it loads come from here while the guest's users,
# sudo, board policy and build trees stay what the other steps see. The
# tool and the hosts come in the initramfs, in the guest's memory: Wine 8
# can load a large PE DLL from an uncached 9p mount with code missing.
WINE_ROOT = "/wine"
MACHINE = "/machine"
PREFIXES = "/prefixes"  # in WINE_ROOT: the work folder's prefixes/, made here before the boot
# Quiet, and no debugger for a host that faults: it would take minutes under
# TCG to print what the exit status already says; no desktop menus either.
WINE_QUIET = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "winedbg.exe,winemenubuilder.exe=d"}
# What Wine exits with for a host ended by STATUS_PRIVILEGED_INSTRUCTION
# (0xC0000096): an IN or OUT at a port it holds no right to.
PRIVILEGED_INSTRUCTION_STATUS = 0x96
# Every process of guest's: "PATH\tNAME", from /proc, for root's shell.
GUEST_PROCESSES = (f"for f in /proc/[0-9]*/status; do awk -v f=$f '/^Name:/ {{n = $2}} /^Uid:/ {{if ($2 == "
                   f"{GUEST_UID}) print f \"\\t\" n}}' $f 2>/dev/null; done")
PE_MACHINES = {0x14C: "win32", 0x8664: "win64"}
WINE_HOST_WAITS_MS = 3000  # while its processes are looked at
# What the checks read of each process of a run under Wine, from /proc.
PROCESS_FIELDS = ("Name", "PPid", "Uid", "Gid", "Groups", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb",
                  "NoNewPrivs")


UPTIME = "cut -d' ' -f1 /proc/uptime"


def wine_host_script(build):
    """The host's shell under `darozo run`: the Windows host drives the
    board, waits while /proc shows the run's processes (Wine's service
    processes are up by then), and ends at a port outside the grant; with
    the guest's clock before and after, for the figures."""
    pidfile = f"/tmp/wine-{build.name}.pid"
    clock = f"echo \"uptime $({UPTIME})\""
    return (f"export WINEPREFIX={build.prefix} {assignments(WINE_QUIET)}; {clock}; "
            f"wine {build.host} portset 0x300 write16 0x0010 2 1,2 read16 0x0010 2 reset pidfile {pidfile} "
            f"sleep {WINE_HOST_WAITS_MS} inb 0x306 & {wait_for_file(pidfile)}; "
            f"grep -H -E '^({'|'.join(PROCESS_FIELDS)}):' /proc/[0-9]*/status 2>/dev/null; "
            f"wait $!; echo \"host $?\"; {clock}")


def wait_for_file(path, seconds=120):
    """Shell: waits until `path` holds something, for at most `seconds`."""
    return f"for i in $(seq {seconds * 5}); do [ -s {path} ] && break; sleep 0.2; done"


class WindowsBuild:
    """A Windows preset's build tree: its guest_ports.exe, the hardware DLL
    beside it."""

    def __init__(self, name, directory):
        self.name = name
        self.directory = os.path.abspath(directory)
        self.folder = os.path.join(self.directory, "guest")
        self.host = os.path.join(self.folder, "guest_ports.exe")
        with open(self.host, "rb") as file:
            header = file.read(4096)
        offset = int.from_bytes(header[0x3C:0x40], "little")
        machine = int.from_bytes(header[offset + 4:offset + 6], "little")
        if header[offset:offset + 4] != b"PE\0\0" or machine not in PE_MACHINES:
            raise GuestError(f"{self.host} is not a 32-bit or 64-bit x86 Windows program")
        self.width = PE_MACHINES[machine]
        self.prefix = f"{PREFIXES}/{GUEST_USER.name}-{self.width}"


def make_prefixes(folder, as_user, widths):
    """guest's Wine prefix for each width, made here as guest, uid for uid:
    Wine runs only in a prefix that belongs to its user, and the guest sees
    the owners of the shared files as they are. Returns the seconds taken."""
    if os.geteuid() != 0:
        raise GuestError("the steps under Wine need guest's Wine prefixes, made here as uid "
                         f"{GUEST_UID}, which takes root: run scripts/test-guest as root")
    started = time.monotonic()
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    os.chown(folder, GUEST_UID, GUEST_UID)
    makers = []
    for width in widths:
        environment = {"HOME": GUEST_USER.home, "USER": GUEST_USER.name, "LOGNAME": GUEST_USER.name,
                       "PATH": "/usr/bin:/bin", "WINEARCH": width, "WINEPREFIX": f"{folder}/{GUEST_USER.name}-{width}",
                       # No Mono, Gecko or desktop menus to install.
                       "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
        command = [as_user, "--user", str(GUEST_UID), str(GUEST_UID), "--", "env", "-i"] + \
            [f"{name}={value}" for name, value in environment.items()] + \
            ["sh", "-c", "wineboot --init && wineserver --wait"]
        makers.append((width, subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
    for width, maker in makers:
        said, _ = maker.communicate()
        if maker.returncode != 0:
            raise GuestError(f"wineboot could not make the {width} prefix in {folder}:\n{said}")
    return time.monotonic() - started


# --- The library's raw port functions on the guest's devices -------------
# (name, operations, lines printed, bus). Each runs in one process that holds
# exactly RAW_GRANTS.
RAW_GRANTS = [(TESTDEV, 4), (DEBUGCON, 1), (CMOS_INDEX, 2), (PARALLEL, 1), (0x300, 2)]
RAW_CASES = [
    ("a byte through the test register",
     "outb 0xE0 0x5A inb 0xE0",
     ["outb 0x00E0 90: 90", "inb 0x00E0: 90"],
     [Wb(0xE0, 0x5A), Rb(0xE0, 0x5A)]),
    ("VexaInpb sign-extends the byte",
     "outb 0xE0 0xA5 inb 0xE0",
     ["outb 0x00E0 165: 165", "inb 0x00E0: -91"],
     [Wb(0xE0, 0xA5), Rb(0xE0, 0xA5)]),
    ("VexaOutpb writes bits 0 to 7 and returns them, 0 to 255",
     "outb 0xE0 0x1C3 outb 0xE0 -2 inb 0xE0",
     ["outb 0x00E0 451: 195", "outb 0x00E0 -2: 254", "inb 0x00E0: -2"],
     [Wb(0xE0, 0xC3), Wb(0xE0, 0xFE), Rb(0xE0, 0xFE)]),
    ("a word, one access of two bytes",
     "outw 0xE0 0x8001 inw 0xE0 inb 0xE1 inb 0xE0",
     ["outw 0x00E0 -32767: -32767", "inw 0x00E0: -32767", "inb 0x00E1: -128", "inb 0x00E0: 1"],
     [W(0xE0, 0x8001), R(0xE0, 0x8001), Rb(0xE1, 0x80), Rb(0xE0, 0x01)]),
    ("a byte write changes one byte of the word",
     "outw 0xE0 0x1234 outb 0xE1 0x7F inw 0xE0",
     ["outw 0x00E0 4660: 4660", "outb 0x00E1 127: 127", "inw 0x00E0: 32564"],
     [W(0xE0, 0x1234), Wb(0xE1, 0x7F), R(0xE0, 0x7F34)]),
    ("the upper word of the register",
     "outw 0xE0 0 outw 0xE2 0xBEEF inw 0xE2 inw 0xE0",
     ["outw 0x00E0 0: 0", "outw 0x00E2 -16657: -16657", "inw 0x00E2: -16657", "inw 0x00E0: 0"],
     [W(0xE0, 0), W(0xE2, 0xBEEF), R(0xE2, 0xBEEF), R(0xE0, 0)]),
    ("the debug console reads back 0xE9, sign-extended",
     "inb 0xE9",
     ["inb 0x00E9: -23"],
     [Rb(0xE9, 0xE9)]),
    ("CMOS: the index, then the data",
     "outb 0x70 0x40 outb 0x71 0xC3 outb 0x70 0x41 outb 0x71 0x3C outb 0x70 0x40 inb 0x71 outb 0x70 0x41 inb 0x71",
     ["outb 0x0070 64: 64", "outb 0x0071 195: 195", "outb 0x0070 65: 65", "outb 0x0071 60: 60",
      "outb 0x0070 64: 64", "inb 0x0071: -61", "outb 0x0070 65: 65", "inb 0x0071: 60"],
     [Wb(0x70, 0x40), Wb(0x71, 0xC3), Wb(0x70, 0x41), Wb(0x71, 0x3C), Wb(0x70, 0x40), Rb(0x71, 0xC3),
      Wb(0x70, 0x41), Rb(0x71, 0x3C)]),
    ("a latch above 0x3FF",
     "outb 0x9000 0x96 inb 0x9000",
     ["outb 0x9000 150: 150", "inb 0x9000: -106"],
     [Wb(0x9000, 0x96), Rb(0x9000, 0x96)]),
    ("no device: all ones, and every access still on the bus",
     "inb 0x300 inw 0x300 outw 0x300 0x1234 outb 0x301 0x56",
     ["inb 0x0300: -1", "inw 0x0300: -1", "outw 0x0300 4660: 4660", "outb 0x0301 86: 86"],
     [Rb(0x300), R(0x300), W(0x300, 0x1234), Wb(0x301, 0x56)]),
]


def debug_console_text(build):
    return f"darozo32 {build.name}\n".encode()


def debug_console_case(build):
    text = debug_console_text(build)
    return ("bytes written to the debug console reach its file",
            " ".join(f"outb 0xE9 {byte}" for byte in text),
            [f"outb 0x00E9 {byte}: {byte}" for byte in text],
            [Wb(0xE9, byte) for byte in text])


# --- Every board transfer's bus conversation ------------------------------
# At bases with no board: reads see all ones. The address register gets the
# word address with bit 14 inverted (set for 16-bit words); a 24-bit word is
# two cycles, bits 8 to 23 and then bits 0 to 7.
# QEMU drops a word access at an odd port that no device answers before its
# trace sees it, so the bases at the ends of the range are the even ones.
BOARD_GRANTS = [(0x300, 6), (0x102, 6), (0x7FFE, 6)]
SENTINEL32, SENTINEL16 = 0x5A5A5A5A, 0x5A5A  # what guest_ports leaves in a buffer nothing was read into
BOARD_CASES = [
    ("VexaMemoryWrite16, 16-bit words",
     "portset 0x300 write16 0x0010 3 0x1234,-1,0x7FFF",
     ["portset 0x0300: 768", "write16 0x0010 3:"],
     [W(0x302, 0x4010), W(0x300, 0x1234), W(0x300, 0xFFFF), W(0x300, 0x7FFF)]),
    ("VexaMemoryWrite16, 24-bit words: sign-extended, bits 8 to 23 first",
     "portset 0x300 write16 0x4020 2 0x1234,-2",
     ["portset 0x0300: 768", "write16 0x4020 2:"],
     [W(0x302, 0x0020), W(0x300, 0x0012), W(0x300, 0x0034), W(0x300, 0xFFFF), W(0x300, 0x00FE)]),
    ("VexaMemoryWrite, 16-bit words: bits 0 to 15",
     "portset 0x300 write 0x0030 2 0x12345678,-1",
     ["portset 0x0300: 768", "write 0x0030 2:"],
     [W(0x302, 0x4030), W(0x300, 0x5678), W(0x300, 0xFFFF)]),
    ("VexaMemoryWrite, 24-bit words: bits 24 to 31 dropped",
     "portset 0x300 write 0x4040 2 0x123456,0x7FABCDEF",
     ["portset 0x0300: 768", "write 0x4040 2:"],
     [W(0x302, 0x0040), W(0x300, 0x1234), W(0x300, 0x0056), W(0x300, 0xABCD), W(0x300, 0x00EF)]),
    ("VexaMemoryRead, 16-bit words: zero-extended",
     "portset 0x300 read 0x0050 2",
     ["portset 0x0300: 768", "read 0x0050 2: 65535 65535"],
     [W(0x302, 0x4050), R(0x300), R(0x300)]),
    ("VexaMemoryRead, 24-bit words: two reads each",
     "portset 0x300 read 0x4060 2",
     ["portset 0x0300: 768", "read 0x4060 2: 16777215 16777215"],
     [W(0x302, 0x0060), R(0x300), R(0x300), R(0x300), R(0x300)]),
    ("VexaMemoryRead16, 16-bit words",
     "portset 0x300 read16 0x0070 1",
     ["portset 0x0300: 768", "read16 0x0070 1: -1"],
     [W(0x302, 0x4070), R(0x300)]),
    ("VexaMemoryRead16, 24-bit words: the low 16 bits",
     "portset 0x300 read16 0x4080 1",
     ["portset 0x0300: 768", "read16 0x4080 1: -1"],
     [W(0x302, 0x0080), R(0x300), R(0x300)]),
    ("a continuing transfer writes no address, in any function",
     "portset 0x300 write16 0x0100 2 1,2 write16 0x0102 2 3,4 read16 0x0104 1",
     ["portset 0x0300: 768", "write16 0x0100 2:", "write16 0x0102 2:", "read16 0x0104 1: -1"],
     [W(0x302, 0x4100), W(0x300, 1), W(0x300, 2), W(0x300, 3), W(0x300, 4), R(0x300)]),
    ("continuing in 24-bit words",
     "portset 0x300 write 0x4200 1 0xABCDEF read 0x4201 1 write16 0x4202 1 5",
     ["portset 0x0300: 768", "write 0x4200 1:", "read 0x4201 1: 16777215", "write16 0x4202 1:"],
     [W(0x302, 0x0200), W(0x300, 0xABCD), W(0x300, 0x00EF), R(0x300), R(0x300), W(0x300, 0), W(0x300, 5)]),
    ("the same address again is loaded again",
     "portset 0x300 write16 0x0010 1 5 write16 0x0010 1 6",
     ["portset 0x0300: 768", "write16 0x0010 1:", "write16 0x0010 1:"],
     [W(0x302, 0x4010), W(0x300, 5), W(0x302, 0x4010), W(0x300, 6)]),
    ("the next address in the other format is loaded",
     "portset 0x300 write16 0x0010 1 5 write16 0x4011 1 6",
     ["portset 0x0300: 768", "write16 0x0010 1:", "write16 0x4011 1:"],
     [W(0x302, 0x4010), W(0x300, 5), W(0x302, 0x0011), W(0x300, 0), W(0x300, 6)]),
    ("count 0 loads the address once and moves nothing",
     "portset 0x300 write16 0x0300 0 - write16 0x0300 0 - read 0x0300 0",
     ["portset 0x0300: 768", "write16 0x0300 0:", "write16 0x0300 0:", "read 0x0300 0:"],
     [W(0x302, 0x4300)]),
    ("a negative count or a null buffer loads the address and moves nothing",
     "portset 0x300 read 0x0310 -1 read16 0x0311 4 null write 0x4312 2 null",
     ["portset 0x0300: 768", "read 0x0310 -1:", "read16 0x0311 4:", "write 0x4312 2:"],
     [W(0x302, 0x4310), W(0x302, 0x4311), W(0x302, 0x0312)]),
    ("bit 15 of the board address is ignored",
     "portset 0x300 write16 0x8010 1 7 write16 0x0011 1 8",
     ["portset 0x0300: 768", "write16 0x8010 1:", "write16 0x0011 1:"],
     [W(0x302, 0x4010), W(0x300, 7), W(0x300, 8)]),
    ("VexaPortSet forgets the address register",
     "portset 0x300 write16 0x0010 1 5 portset 0x300 write16 0x0011 1 6",
     ["portset 0x0300: 768", "write16 0x0010 1:", "portset 0x0300: 768", "write16 0x0011 1:"],
     [W(0x302, 0x4010), W(0x300, 5), W(0x302, 0x4011), W(0x300, 6)]),
    ("VexaReset writes 0 to the reset register and releases the board",
     "portset 0x300 reset write16 0x0010 1 5 read 0x0010 1 reset",
     ["portset 0x0300: 768", "reset", "write16 0x0010 1:", f"read 0x0010 1: {SENTINEL32}", "reset"],
     [W(0x304, 0)]),
    ("no board below 0x0101 or from 0x8000",
     "portset 0x100 write16 0x0010 1 5 reset portset 0x8000 read16 0x0010 1 reset",
     ["portset 0x0100: 256", "write16 0x0010 1:", "reset", "portset 0x8000: -32768",
      f"read16 0x0010 1: {SENTINEL16}", "reset"],
     []),
    ("a base near the bottom",
     "portset 0x102 read16 0x0000 1 reset",
     ["portset 0x0102: 258", "read16 0x0000 1: -1", "reset"],
     [W(0x104, 0x4000), R(0x102), W(0x106, 0)]),
    ("a base at the top, its registers above 0x7FFF",
     "portset 0x7FFE write16 0x4001 1 -1 reset",
     ["portset 0x7FFE: 32766", "write16 0x4001 1:", "reset"],
     [W(0x8000, 0x0001), W(0x7FFE, 0xFFFF), W(0x7FFE, 0x00FF), W(0x8002, 0)]),
    ("the whole memory in one transfer: one read a word",
     f"stream 0x300 {STREAM_WORDS}",
     None,
     [W(0x302, 0x4000)] + [R(0x300)] * STREAM_WORDS),
]


# --- Without the right: SIGSEGV before the bus sees anything --------------
# (name, operations, lines printed before the fault, bus)
FAULT_CASES = [
    ("no right at all", "inb 0x300", [], []),
    ("one port past the grant", "ioperm 0x300 6 inb 0x306", ["ioperm 0x0300 6: 0"], []),
    ("one port before the grant", "ioperm 0x300 6 outb 0x2FF 1", ["ioperm 0x0300 6: 0"], []),
    ("a word whose second byte lies past the grant",
     "ioperm 0x300 6 inw 0x304 inw 0x305", ["ioperm 0x0300 6: 0", "inw 0x0304: -1"], [R(0x304)]),
    ("above 0x3FF, the next port",
     "ioperm 0x9000 1 outb 0x9000 0x3C inb 0x9000 inb 0x9001",
     ["ioperm 0x9000 1: 0", "outb 0x9000 60: 60", "inb 0x9000: 60"], [Wb(0x9000, 0x3C), Rb(0x9000, 0x3C)]),
    ("the reset register outside a grant of the data and address registers",
     "ioperm 0x300 4 portset 0x300 write16 0x0010 1 5 reset",
     ["ioperm 0x0300 4: 0", "portset 0x0300: 768", "write16 0x0010 1:"], [W(0x302, 0x4010), W(0x300, 5)]),
]


def guest_ports_command(build, grants, cases, plan):
    """One process that takes `grants` and runs each case after a marker."""
    words = [build.ports]
    for first, count in grants + [(MARKER_PORT, 4)]:
        words += ["ioperm", f"0x{first:X}", str(count)]
    marks = []
    for case in cases:
        mark = plan.new_mark()
        marks.append(mark)
        words += ["mark", f"0x{MARKER_PORT:X}", str(mark), case[1]]
    return " ".join(words), marks


def case_lines(output, mark, next_mark):
    """The lines a case printed: after its marker line, before the next."""
    lines = output.splitlines()
    if f"mark {mark}" not in lines:
        return None  # the process ended before the case
    start = lines.index(f"mark {mark}") + 1
    end = lines.index(f"mark {next_mark}") if next_mark is not None and f"mark {next_mark}" in lines else len(lines)
    return lines[start:end]


def plain(text):
    """Lines with their runs of white space made single blanks (strace
    aligns its results; /proc/self/status uses tabs)."""
    return [" ".join(line.split()) for line in text.splitlines() if line.strip()]


def assignments(variables):
    return " ".join(f"{name}={shlex.quote(str(value))}" for name, value in variables.items())


class Planned:
    """Everything the guest is to do, built before the boot."""

    def __init__(self, builds, windows=()):
        self.builds = builds
        self.native = builds[0]
        self.windows = list(windows)
        self.plan = Plan()
        self.raw = {}      # build name -> (step, [(case, mark)])
        self.board = {}
        self.faults = {}   # build name -> [(case, step)]
        self.steps = {}    # (build name, key) -> step
        self.outlived = {}  # (route, action) -> the marker after the host's end
        for build in builds:
            self._library(build)
        self._tool_setup()
        for build in builds:
            self._tool(build)
            self._run(build)
            self._traced(build)
            self._virtual(build)
        self._sudo()
        self._attacks()
        if self.windows:
            self._wine()

    def as_login(self, user, command, folder=None, **variables):
        """`command` (a program and its arguments) run by `user` as after a
        login: the environment of a login and `variables`, no other, and
        no supplementary groups; in `folder` if given."""
        login = {"HOME": user.home, "LOGNAME": user.name, "PATH": GUEST_PATH, "SHELL": "/bin/sh",
                 "USER": user.name}
        if folder is not None:
            command = "sh -c " + shlex.quote(f"cd {folder} && exec {command}")
        environment = assignments({**login, **variables})
        return f"{self.native.as_user} --user {user.uid} {user.uid} -- env -i {environment} {command}"

    def as_guest(self, command, folder=None, **variables):
        return self.as_login(GUEST_USER, command, folder, **variables)

    def as_guest_through_sudo(self, command, folder=None, **variables):
        """guest runs `command` through sudo, never asked for a password;
        `variables` are guest's own, for sudo to keep or drop."""
        return self.as_guest(f"sudo -n {command}", folder, **variables)

    def as_mallory(self, command, folder=None, **variables):
        return self.as_login(MALLORY, command, folder, **variables)

    @staticmethod
    def as_root(command, **variables):
        """`command` run by /init's root shell, with `variables` added."""
        return f"env {assignments(variables)} {command}" if variables else command

    def _cases(self, table, build, grants, cases):
        command, marks = guest_ports_command(build, grants, cases, self.plan)
        step = self.plan.step(f"{build.name}: {table}", command)
        table_marks = marks + [None]
        return step, [(case, marks[i], table_marks[i + 1]) for i, case in enumerate(cases)]

    def _library(self, build):
        self.raw[build.name] = self._cases("raw ports", build, RAW_GRANTS, RAW_CASES + [debug_console_case(build)])
        self.board[build.name] = self._cases("board transfers", build, BOARD_GRANTS, BOARD_CASES)
        self.faults[build.name] = [(case, self.plan.step(f"{build.name}: {case[0]}", f"{build.ports} {case[1]}"))
                                   for case in FAULT_CASES]

    def add(self, build, key, command):
        self.steps[(build.name, key)] = self.plan.step(f"{build.name}: {key}", command)

    def _tool_setup(self):
        native = self.native
        self.steps["setcap"] = self.plan.step(
            "setcap cap_sys_rawio+ep on a copy of the tool",
            f"mkdir -p /opt/capped/bin /opt/capped/{native.grant_dir} /opt/capped/{native.traced_dir} && "
            f"cp {native.tool} {CAPPED_TOOL} && cp {native.preload} /opt/capped/{native.grant_dir}/ && "
            f"cp {native.traced_library} /opt/capped/{native.traced_dir}/ && setcap cap_sys_rawio+ep {CAPPED_TOOL}")
        self.steps["set-user-ID copy"] = self.plan.step(
            "a set-user-ID-root copy of the tool",
            f"mkdir -p /opt/setuid/bin /opt/setuid/{native.grant_dir} && cp {native.tool} {SETUID_TOOL} && "
            f"cp {native.preload} /opt/setuid/{native.grant_dir}/ && chmod 4755 {SETUID_TOOL}")
        self.steps["setcap, no policy yet"] = self.plan.step(
            "setcap: no policy yet", f"{self.native.as_user} --user {GUEST_UID} {GUEST_UID} -- {CAPPED_TOOL} outb 0x9000 1")
        self.steps["policy"] = self.plan.step(
            "the board policy", f"mkdir -p {os.path.dirname(POLICY)} && printf %s {shlex.quote(POLICY_TEXT)} >{POLICY} && "
                                f"chmod 644 {POLICY}")
        self.steps["words"] = self.plan.step("word files", "printf '0x1234 0xBEEF 7\\n' >/tmp/words16 && "
                                                           "printf '0x123456\\n' >/tmp/words24")

    def _tool(self, build):
        tool, as_user = build.tool, self.native.as_user
        user = f"{as_user} --user {GUEST_UID} {GUEST_UID} --"
        self.add(build, "root: a high port", f"{STRACE} {tool} outb 0x9000 0x5A")
        self.add(build, "root: a word", f"{STRACE} {tool} outw 0xE2 0xCAFE && {STRACE} {tool} inw 0xE2")
        self.add(build, "root: load", f"{STRACE} {tool} load --base 0x300 --address 0x10 --format 16 /tmp/words16")
        self.add(build, "root: dump", f"{STRACE} {tool} dump --base 0x7F00 --address 0x3FFE --count 2 --format 24")
        self.add(build, "root: reset", f"{STRACE} {tool} reset --base 0x300")
        self.add(build, "root: verify", f"{tool} load --base 0x300 --address 0 --format 24 --verify /tmp/words24")
        self.add(build, "user: refused", f"{user} {tool} dump --base 0x300 --address 0 --count 1")
        self.add(build, "user: refused, never iopl", f"{user} {STRACE} {tool} outb 0x9000 1")
        self.add(build, "root without CAP_SYS_RAWIO",
                 f"{as_user} --no-rawio -- {tool} load --base 0x300 --address 0 --format 16 /tmp/words16")
        self.add(build, "root without CAP_SYS_RAWIO: status", f"{as_user} --no-rawio -- {build.ports} status")
        self.add(build, "user: inherited rights",
                 f"{as_user} --ioperm 0x300 4 --user {GUEST_UID} {GUEST_UID} -- "
                 f"{tool} dump --base 0x300 --address 0 --count 2 --format 16")
        self.add(build, "user: inherited rights that fall short",
                 f"{as_user} --ioperm 0x300 4 --user {GUEST_UID} {GUEST_UID} -- {tool} reset --base 0x300")
        if build is self.native:
            self.add(build, "user: setcap, a high port", f"{user} {CAPPED_TOOL} outb 0x9000 0xC3")
            self.add(build, "user: setcap, dump",
                     f"{user} {CAPPED_TOOL} dump --base 0x300 --address 0x20 --count 1 --format 16")

    def _virtual(self, build):
        """The virtual board on a real kernel, started with every port open:
        nothing may reach the bus."""
        tool, ports, as_user = build.tool, build.ports, self.native.as_user
        everything = f"{as_user} --ioperm 0 0x10000 -- env DAROZO32_VIRTUAL_STATE=/tmp/virtual-{build.name}.state"
        self.add(build, "virtual: a raw port", f"{everything} {tool} --virtual outw 0xE0 0x5656")
        self.add(build, "virtual: load",
                 f"{everything} {tool} --virtual load --base 0x300 --address 0x10 --format 16 /tmp/words16")
        self.add(build, "virtual: a host",
                 f"{everything} {tool} run --virtual --base 0x300 -- {ports} ioperm 0x300 6 iopl 3 portset 0x300 "
                 "read16 0x0010 3 inw 0xE0 outw 0x302 0x4010")

    def _attacks(self):
        """What an untrusted caller tries, each step an attack that must now
        fail: through sudo, with the file capability, or started by a root
        script with exactly the variables sudo would set."""
        native, tool, ports, as_user = self.native, self.native.tool, self.native.ports, self.native.as_user
        sudo = self.as_guest_through_sudo
        capped = lambda command: self.as_guest(f"{CAPPED_TOOL} {command}")  # noqa: E731
        script = lambda command: self.as_root(command, SUDO_UID=GUEST_UID, SUDO_GID=GUEST_UID)  # noqa: E731
        attack = lambda key, command: self.add(native, f"attack: {key}", command)  # noqa: E731
        # 1: a host on the virtual board, started through sudo
        attack("a virtual host through sudo",
               sudo(f"{tool} run --virtual --base 0x300 -- sh -c 'id -u; touch /etc/x; ls /etc/x'"))
        attack("a virtual host's status", sudo(f"{tool} run --virtual --base 0x300 -- {ports} status"))
        attack("root's virtual host reads /dev/port",
               f"{tool} run --virtual --base 0x300 -- sh -c '{ports} status; dd if=/dev/port bs=1 skip=36864 count=1'")
        attack("a virtual host starts the real launcher",
               f"{tool} run --virtual --base 0x300 -- {tool} run --base 0x300 --user root -- {ports} inw 0x300")
        attack("a virtual host starts sudo", sudo(f"{tool} run --virtual --base 0x300 -- sudo -n {tool} run --base "
                                                  f"0x300 -- {ports} inw 0x300"))
        # 2: an identity of the caller's choosing
        attack("--user root", sudo(f"{tool} run --base 0x300 --user root -- {ports} status"))
        attack("--user guest", sudo(f"{tool} run --base 0x300 --user guest -- {ports} status"))
        # 3: ports of the caller's choosing
        attack("PCI configuration ports", sudo(f"{tool} run --base 0xCF8 -- {ports} inw 0xCFC"))
        attack("every port", sudo(f"{tool} run --base 0x300 --ports 0-0xFFFF -- {ports} inw 0x1F2"))
        attack("the disk's command registers", sudo(f"{tool} run --base 0x1F2 -- {ports} inw 0x1F6"))
        attack("a raw port outside the policy", sudo(f"{tool} inb 0x80"))
        attack("a board of a group the caller is in", sudo(f"{tool} dump --base 0x7F00 --address 0 --count 1"))
        attack("a setcap user at a board of another", capped("dump --base 0x7F00 --address 0 --count 1"))
        attack("load from /dev/port with a file capability",
               capped("load --raw --format 16 --base 0x300 --address 0 /dev/port"))
        attack("dump to /dev/port with a file capability",
               capped("dump --raw --format 16 --base 0x300 --address 0 --count 1 --output /dev/port"))
        # 4: files of root's
        attack("dump over /etc/passwd",
               self.as_guest("printf AB >/tmp/payload") + " && " +
               sudo(f"{tool} --virtual load --raw --format 16 --base 0x300 --address 0 /tmp/payload") + " && " +
               sudo(f"{tool} --virtual dump --raw --format 16 --base 0x300 --address 0 --count 1 --output /etc/passwd")
               + "; status=$?; head -n 1 /etc/passwd; exit $status")
        attack("load a root-only file", sudo(f"{tool} --virtual load --base 0x300 --address 0 /etc/shadow"))
        attack("load a root-only file raw", sudo(f"{tool} --virtual load --raw --base 0x300 --address 0 /etc/shadow"))
        attack("trace a root-only file", sudo(f"{tool} trace /etc/shadow"))
        attack("a root-only file as the state", sudo(f"{tool} --virtual --virtual-state /etc/shadow dump --base 0x300 "
                                                     "--address 0 --count 1"))
        # 5: a folder another user shares or owns, or names they made first
        victim = f"{GUEST_USER.home}/notes"
        open_folder = "/srv/open"
        dump = "dump --base 0x300 --address 0 --count 1"
        attack("a planted lock file",
               self.as_guest(f"sh -c 'echo mine >{victim}'") + " && " +
               self.as_mallory(f"ln -s {victim} /tmp/planted.state.lock") + " && " +
               sudo(f"{tool} --virtual --virtual-state /tmp/planted.state {dump}") +
               f"; status=$?; cat {victim}; exit $status")
        attack("a planted trace file",
               self.as_mallory(f"ln -s {victim} /tmp/planted.trace") + " && " +
               sudo(f"{tool} --virtual --trace /tmp/planted.trace reset --base 0x300") +
               f"; status=$?; cat {victim}; exit $status")
        attack("a trace file another user made first",
               self.as_mallory("sh -c 'echo >/tmp/mallory.trace && chmod 666 /tmp/mallory.trace'") + " && " +
               sudo(f"{tool} --virtual --trace /tmp/mallory.trace reset --base 0x300") +
               "; status=$?; wc -c </tmp/mallory.trace; exit $status")
        attack("a lock another user made first",
               self.as_mallory("sh -c 'echo >/tmp/held.state.lock'") + " && " +
               sudo(f"{tool} --virtual --virtual-state /tmp/held.state {dump}"))
        attack("a FIFO for a trace",
               self.as_mallory("mkfifo -m 666 /tmp/fifo.trace") + " && " +
               sudo(f"{tool} --virtual --trace /tmp/fifo.trace reset --base 0x300"))
        attack("a folder others may write",
               f"mkdir -m 777 {open_folder} && " + sudo(f"{tool} --virtual --virtual-state {open_folder}/board.state "
                                                        f"{dump}"))
        attack("a trace in a folder others may write",
               sudo(f"{tool} --virtual --trace {open_folder}/guest.trace reset --base 0x300"))
        attack("a folder of another user's", sudo(f"{tool} --virtual --virtual-state {SHARED_FOLDER}/board.state {dump}"))
        attack("a sticky folder of root's", sudo(f"{tool} --virtual --virtual-state /tmp/guest.state reset --base 0x300"))
        # 9: input without end, or made to take memory or the terminal
        many = "/tmp/many.trace"
        header = "#seq\\ttime_ns\\tpid\\tkind\\twidth\\tport\\tvalue\\tcall\\tfunction\\targuments\\n"
        attack("load /dev/zero", sudo(f"{tool} --virtual load --raw --base 0x300 --address 0 /dev/zero"))
        attack("load /dev/zero as text", sudo(f"{tool} --virtual load --base 0x300 --address 0 /dev/zero"))
        attack("trace /dev/zero", sudo(f"{tool} trace /dev/zero"))
        attack("a trace of 40000 processes",
               f"printf '{header}' >{many} && awk 'BEGIN {{ for (pid = 1; pid <= 40000; pid++) printf "
               "\"1\\t100\\t%d\\tbegin\\t-\\t-\\t-\\t-\\t-\\tformat=1 base=0x0300 program=/bin/host\\n\", pid }' "
               f">>{many} && " + sudo(f"{tool} trace {many}") + " | grep '^summary'")
        attack("a trace that writes to the terminal",
               f"printf '{header}1\\t100\\t7\\tbegin\\t-\\t-\\t-\\t-\\t-\\tformat=1 base=0x0300 "
               "program=/bin/\\033]0;owned\\007\\033[2J\\n' >/tmp/controls.trace && " +
               sudo(f"{tool} trace /tmp/controls.trace") + " | grep 'begin:'")
        # 6: another process's rights
        attack("reach into a real-board host",
               "rm -f /tmp/real.pid; " + sudo(f"{tool} run --base 0x300 -- {ports} pidfile /tmp/real.pid sleep 20000")
               + " >/dev/null 2>&1 & for i in $(seq 200); do [ -s /tmp/real.pid ] && break; sleep 0.1; done; "
               f"{self.as_guest(f'{ports} reach /tmp/real.pid')}; echo virtual; "
               f"{sudo(f'{tool} run --virtual --base 0x300 -- {ports} reach /tmp/real.pid')}; "
               "kill $(cat /tmp/real.pid); wait")
        # The tool outlives its virtual host, to learn what the board lost.
        attack("reach into the tool waiting for its host",
               sudo(f"{tool} run --virtual --base 0x300 -- sh -c 'echo $PPID >/tmp/waiting.pid && "
                    f"exec {ports} reach /tmp/waiting.pid'"))
        # 13: the tool waiting for the host, stopped or killed by the caller
        # once the host, which cannot reach it, has left a daemon at the
        # board; a marker after the host's end splits the bus.
        for route, action, _ in OUTLIVED_WAITERS:
            self.waiter_attack(route, action, sudo if route == "through sudo" else capped)
        attack("a chroot, where the kernel gives no user namespace",
               "mkdir -p /tmp/jail && mount -o rbind / /tmp/jail && chroot /tmp/jail " +
               capped(f"run --base 0x300 -- {ports} inw 0x300") + "; status=$?; umount -l /tmp/jail; exit $status")
        # 7: root without CAP_SETPCAP
        attack("root without CAP_SETPCAP",
               f"{as_user} --no-setpcap -- {tool} run --base 0x300 --user root -- {ports} status iopl 3")
        attack("root without CAP_SETPCAP, virtual",
               f"{as_user} --no-setpcap -- {tool} run --virtual --base 0x300 -- {ports} status")
        # 8: a PROGRAM that would hang the launcher or tell what the caller may not read
        attack("PROGRAM a FIFO", "mkfifo /tmp/host.fifo && chmod 755 /tmp/host.fifo && " +
               sudo(f"{tool} run --base 0x300 -- /tmp/host.fifo"))
        attack("PROGRAM a folder", sudo(f"{tool} run --base 0x300 -- /tmp"))
        attack("PROGRAM a folder, virtual", sudo(f"{tool} run --virtual --base 0x300 -- /tmp"))
        if len(self.builds) > 1:
            attack("PROGRAM a root-only file", f"cp {self.builds[1].ports} /opt/root-only-host && "
                                               "chmod 700 /opt/root-only-host && " +
                                               sudo(f"{tool} run --base 0x300 -- /opt/root-only-host"))
        # 10: what the host inherits
        attack("SUDO_UID of no user", self.as_root(f"{tool} run --base 0x300 -- {ports} status",
                                                   SUDO_UID=4242, SUDO_GID=4242))
        attack("an open descriptor", script(f"{tool} run --base 0x300 -- sh -c 'cat <&3' 3</etc/shadow"))
        attack("an open descriptor, virtual",
               script(f"{tool} run --virtual --base 0x300 -- sh -c 'cat <&3' 3</etc/shadow"))
        attack("the environment", sudo(f"{tool} run --base 0x300 -- sh -c 'echo $HOME $USER $LOGNAME $SHELL'"))
        attack("the environment, virtual",
               sudo(f"{tool} run --virtual --base 0x300 -- sh -c 'echo $HOME $USER $LOGNAME $SHELL'"))
        # 11: the set-user-ID copy, started by a user who sets SUDO_UID himself
        setuid = lambda uid, command: self.as_guest(f"{SETUID_TOOL} {command}", SUDO_UID=uid, SUDO_GID=uid)  # noqa: E731
        attack("a set-user-ID copy with SUDO_UID of another user",
               setuid(MALLORY.uid, f"run --base 0x300 -- {ports} status ioperm 0x300 6 inw 0x300"))
        attack("a set-user-ID copy with SUDO_UID 0", setuid(0, f"run --base 0x300 -- {ports} status"))
        attack("a set-user-ID copy with SUDO_UID 0 at another's board",
               setuid(0, "dump --base 0x7F08 --address 0 --count 1"))
        # 12: the edges of the policy's reader and of its offers
        attack("a word at the last port", sudo(f"{tool} inw 0xFFFF"))
        attack("a word at the last port, the port granted",
               f"cp -a {POLICY} /tmp/policy.saved && echo 'ports guest 0xFFFF' >>{POLICY} && " +
               capped("outw 0xFFFF 1") + f"; status=$?; cp -a /tmp/policy.saved {POLICY}; exit $status")
        attack("a caller with no name",
               f"{as_user} --user 4242 {PORTS_GROUP[1]} -- {CAPPED_TOOL} inb 0x80")
        attack("a policy naming a user id",
               f"cp -a {POLICY} /tmp/policy.saved && echo 'ports {GUEST_UID} 0xE0' >>{POLICY} && " +
               sudo(f"{tool} inb 0xE0") + f"; status=$?; cp -a /tmp/policy.saved {POLICY}; exit $status")
        # The policy itself, as an administrator might get it wrong.
        for key, change in (("writable by its group", f"chmod 664 {POLICY}"),
                            ("owned by the caller", f"chown {GUEST_UID} {POLICY}"),
                            ("a symbolic link", f"mv {POLICY} {POLICY}.real && ln -s {POLICY}.real {POLICY}"),
                            ("in a folder others may write", f"chmod 777 {os.path.dirname(POLICY)}"),
                            ("a line it cannot read", f"echo 'board guest 0x300 0x9000' >>{POLICY}"),
                            ("unreadable", f"chmod 600 {POLICY}")):
            attack(f"a policy {key}", f"cp -a {POLICY} /tmp/policy.saved && {change} && " + sudo(f"{tool} inb 0x9000") +
                   f"; status=$?; chmod 755 {os.path.dirname(POLICY)}; rm -f {POLICY} {POLICY}.real; "
                   f"cp -a /tmp/policy.saved {POLICY}; exit $status")

    def waiter_attack(self, route, action, launch):
        native, ports = self.native, self.native.ports
        files = "/tmp/waiter-" + action.lower()
        own_pid = "read -r self rest </proc/self/stat; echo $self"
        daemon = f"{ports} inw 0x300 >/dev/null; {own_pid} >{files}.daemon; while :; do {ports} inw 0x300; sleep 0.2; done"
        host = "; ".join([
            f"{own_pid} >{files}.host",
            f"while read -r key value; do [ \"$key\" = PPid: ] && echo $value >{files}.tool; done </proc/self/status",
            f"setsid sh -c {shlex.quote(daemon)} </dev/null >/dev/null 2>&1 & {wait_for_file(f'{files}.daemon', 30)}",
            f"kill -STOP $(cat {files}.tool) 2>/dev/null && echo 'host: stopped the tool waiting for it' || "
            "echo 'host: the tool waiting for it is out of its reach'",
            f"echo >{files}.ready", wait_for_file(f"{files}.go", 30)])
        after = self.plan.new_mark()
        self.outlived[(route, action)] = after
        waiter = self.as_guest(f"kill -{action} $(cat {files}.tool)")
        self.add(native, f"attack: the waiting tool {'stopped' if action == 'STOP' else 'killed'} by the caller, "
                         f"{route}", "; ".join([
                             f"rm -f {files}.*",
                             launch(f"run --base 0x300 -- sh -c {shlex.quote(host)}" if route != "through sudo" else
                                    f"{native.tool} run --base 0x300 -- sh -c {shlex.quote(host)}") +
                             f" >{files}.out 2>&1 & run=$!",
                             wait_for_file(f"{files}.ready", 30), waiter, f"echo >{files}.go",
                             f"host=$(cat {files}.host); daemon=$(cat {files}.daemon)",
                             # Until the host has ended: gone, or a zombie its stopped tool has not reaped.
                             "for i in $(seq 300); do state=$(cut -d' ' -f3 /proc/$host/stat 2>/dev/null); "
                             "[ -z \"$state\" ] || [ \"$state\" = Z ] && break; sleep 0.1; done",
                             f"{ports} ioperm 0x{MARKER_PORT:04X} 4 mark 0x{MARKER_PORT:04X} {after} >/dev/null",
                             "sleep 1", "[ -d /proc/$daemon ] && echo 'daemon: running' || echo 'daemon: gone'",
                             f"cat {files}.out", "kill -CONT $run 2>/dev/null", "wait $run", "echo \"run $?\""]))

    def in_wine_root(self, command):
        # The root of a mount namespace, not a chroot: the kernel gives a
        # chrooted process no user namespace, and the host's PID namespace
        # needs one.
        return f"{self.native.as_user} --root {WINE_ROOT} -- {command}"

    def _wine(self):
        """Windows hosts under Wine, last: the mounts of WINE_ROOT take the
        guest's /usr and /etc as they are by then. The first Windows build's
        host starts a Wine session of its own; the last one's joins a session
        that guest had running before, which the virtual run then joins too.
        Each ends at a port outside the grant."""
        native = self.native
        tool = native.tool
        mounts = [f"mount -t overlay -o lowerdir=/{folder}:{MACHINE}/{folder} overlay {WINE_ROOT}/{folder}"
                  for folder in ("usr", "etc")]
        mounts += [f"mount -t {kind} {kind} {WINE_ROOT}/{folder}"
                   for kind, folder in (("proc", "proc"), ("sysfs", "sys"), ("devtmpfs", "dev"))]
        mounts += [f"mount --bind {folder} {WINE_ROOT}{folder}" for folder in self.wine_root_folders()]
        self.steps["wine: the root"] = self.plan.step("wine: the guest's root over this machine's /usr and /etc",
                                                      " && ".join(mounts))
        clock = f"echo \"uptime $({UPTIME})\""
        left = f"echo \"left: $({GUEST_PROCESSES} | cut -f2 | tr '\\n' ' ')\""

        fresh = self.windows[0]
        self.add(fresh, "wine: run through sudo, a session of its own",
                 self.in_wine_root(self.as_guest_through_sudo(f"{tool} run --base 0x300 -- sh -c "
                                                              f"{shlex.quote(wine_host_script(fresh))}")) +
                 f"; status=$?; {left}; exit $status")
        self.add(fresh, "wine: virtual, every port held", self.in_wine_root(self.virtual_under_wine(fresh)))

        joining = self.windows[-1]
        session = {"WINEPREFIX": joining.prefix, **WINE_QUIET}
        start = self.as_guest("sh -c " + shlex.quote(f"wine {joining.host} pidfile /tmp/session.pid sleep 600000 "
                                                     ">/dev/null 2>&1 & " + wait_for_file("/tmp/session.pid")),
                              **session)
        run = self.as_guest_through_sudo(f"{tool} run --base 0x300 -- sh -c {shlex.quote(wine_host_script(joining))}")
        self.add(joining, "wine: run through sudo, joining the caller's session", " ".join([
            f"{clock}; {self.in_wine_root(start)} &&",
            # Until its service processes are all up.
            f"before=; for i in $(seq 60); do now=$({GUEST_PROCESSES}); [ \"$now\" = \"$before\" ] && break; "
            f"before=$now; sleep 2; done;",
            f"{self.in_wine_root(run)}; status=$?; after=$({GUEST_PROCESSES});",
            "[ \"$after\" = \"$before\" ] && echo \"the session: as before\" || "
            "printf 'the session before:\\n%s\\nafter:\\n%s\\n' \"$before\" \"$after\"; exit $status"]))
        self.add(joining, "wine: virtual, every port held, in the caller's session",
                 self.in_wine_root(self.virtual_under_wine(joining)) + "; status=$?; " +
                 self.in_wine_root(self.as_guest("wineserver -k", **session)) + "; exit $status")

        # --trace: each width's host on the traced DLL, in a session of its own.
        for build in self.windows:
            trace = f"/tmp/wine-{build.name}.trace"
            script = (f"export WINEPREFIX={build.prefix} {assignments(WINE_QUIET)}; wine {build.host} portset 0x300 "
                      "write16 0x0010 2 1,2 read16 0x0010 2 outb 0x9000 0x42 inb 0x9000 reset")
            self.add(build, "wine: run --trace through sudo",
                     self.in_wine_root(self.as_guest_through_sudo(
                         f"{tool} --trace {trace} run --base 0x300 --ports 0x9000-0x9000 -- sh -c "
                         f"{shlex.quote(script)}")) + "; " + trace_report(WINE_ROOT + trace))

    def virtual_under_wine(self, build):
        """guest, holding every port, runs the host on the virtual board."""
        return (f"{self.native.as_user} --ioperm 0 0x10000 --user {GUEST_UID} {GUEST_UID} -- env -i " +
                assignments({"HOME": GUEST_USER.home, "USER": GUEST_USER.name, "PATH": GUEST_PATH,
                             "WINEPREFIX": build.prefix, **WINE_QUIET,
                             "DAROZO32_VIRTUAL_STATE": f"/tmp/virtual-{build.name}.state"}) +
                f" {self.native.tool} run --virtual --base 0x300 -- wine {build.host} portset 0x300 "
                "write16 0x0010 2 1,2 read16 0x0010 2 inw 0xE0 reset")

    def wine_root_folders(self):
        """The guest's folders that the steps under Wine see as they are."""
        folders = ["/home"] + [build.directory for build in self.builds] + [build.folder for build in self.windows]
        return folders

    def _run(self, build):
        tool, ports, as_user = build.tool, build.ports, self.native.as_user
        self.add(build, "run through sudo", self.as_root(
            f"{tool} run --base 0x300 -- {ports} status ioperm 0x300 6 ioperm 0x304 2 ioperm 0x2FF 1 ioperm 0x300 7 "
            "iopl 3 portset 0x300 write16 0x0010 2 1,2 read16 0x0010 2 reset inb 0x306",
            SUDO_UID=GUEST_UID, SUDO_GID=GUEST_UID))
        self.add(build, "run with --ports and --user",
                 f"{tool} run --base 0x7F00 --ports 0x9000-0x9000 --ports 0xE0-0xE3 --user guest -- {ports} "
                 "ioperm 0x9000 1 ioperm 0xE0 4 ioperm 0x7F00 6 ioperm 0x9001 1 "
                 "outb 0x9000 0x42 inb 0x9000 outw 0xE2 7 inw 0xE2 inw 0x7F00 inb 0x9001")
        self.add(build, "run: ports the host turned off stay off",
                 f"{tool} run --base 0x300 --user guest -- {ports} "
                 "iopermoff 0x304 2 ioperm 0x304 2 ioperm 0x300 4 inw 0x300 inw 0x304")
        if build is self.native:  # the guest's shell has the native width
            self.add(build, "run: child processes of the host inherit the grant",
                     f"{tool} run --base 0x300 --user guest -- sh -c '{ports} inw 0x300; {ports} inw 0x302; "
                     f"exec {ports} inw 0x306'")
            # Two that the host leaves running, one deaf to SIGTERM.
            left = [f"/tmp/left-{n}.pid" for n in (1, 2)]
            self.add(build, "run: what the host leaves running is ended",
                     f"{tool} run --base 0x300 --user guest -- sh -c '{ports} pidfile {left[0]} sleep 600000 "
                     f">/dev/null & (trap \"\" TERM; exec {ports} pidfile {left[1]} sleep 600000) >/dev/null & "
                     f"{wait_for_file(left[0], 30)}; {wait_for_file(left[1], 30)}; "
                     f"{ports} inw 0x300'; echo \"run $?\"; for f in {' '.join(left)}; do "
                     "[ -s $f ] && [ -d /proc/$(cat $f) ] && echo \"$f: running\" || echo \"$f: ended\"; done")
        if build is self.native:
            # The host, the first process of its namespace, catches neither.
            for name in FORWARDED_SIGNALS:
                ready = f"/tmp/signal-{name}.ready"
                self.add(build, f"run: SIG{name} sent to the tool ends a host that does not catch it",
                         f"rm -f {ready}; {tool} run --base 0x300 --user guest -- sh -c 'echo >{ready}; exec sleep 20' "
                         f"& run=$!; {wait_for_file(ready, 30)}; kill -{name} $run; wait $run; echo \"run $?\"")
        self.add(build, "run as root on request", f"{tool} run --base 0x300 --user root -- {ports} status inw 0x304")
        self.add(build, "run refuses root by a second name",
                 f"{tool} run --base 0x300 --user {SECOND_ROOT} -- {ports} status")
        self.add(build, "run refuses root", f"{tool} run --base 0x300 -- {ports} status")
        self.add(build, "run refuses root through sudo",
                 self.as_root(f"{tool} run --base 0x300 -- {ports} status", SUDO_UID=0, SUDO_GID=0))
        self.add(build, "run as a user without the right",
                 f"{as_user} --user {GUEST_UID} {GUEST_UID} -- {tool} run --base 0x300 -- {ports} status")
        self.add(build, "run as root without CAP_SYS_RAWIO",
                 f"{as_user} --no-rawio -- {tool} run --base 0x300 --user guest -- {ports} status")
        self.add(build, "run drops inherited rights",
                 f"{as_user} --ioperm 0x9000 1 -- {tool} run --base 0x300 --user guest -- {ports} inb 0x9000")
        self.add(build, "run asks for exactly the grant",
                 f"strace -qq -f -e trace=ioperm,iopl -e signal=none {tool} run --base 0x300 --ports 0x9000-0x9001 "
                 f"--user guest -- {ports} ioperm 0x300 6")
        if build is not self.native:
            self.add(self.native, f"run serves a host of another width ({build.name})",
                     f"{self.native.tool} run --base 0x300 --user root -- {ports} ioperm 0x300 6")
        if build is self.native:
            user = f"{as_user} --user {GUEST_UID} {GUEST_UID} --"
            # The moved tree first: once the package's library is in /usr/lib
            # the loader finds it there whatever the run path says.
            self.add(build, "a moved tree", f"{MOVED_TREE}/bin/darozo outb 0x9000 0x11")
            self.add(build, "a moved tree: setcap",
                     f"cp -a {MOVED_TREE} /opt/moved-setcap && setcap cap_sys_rawio+ep /opt/moved-setcap/bin/darozo "
                     f"&& {user} /opt/moved-setcap/bin/darozo version")
            self.add(build, "installed under /usr: setcap",
                     f"cp -a {USR_STAGED}/. /usr/ && setcap cap_sys_rawio+ep /usr/bin/darozo && "
                     f"{user} /usr/bin/darozo dump --base 0x300 --address 0x30 --count 1 --format 16")
            self.add(build, "installed under /usr: run from the setcap tool",
                     f"{user} /usr/bin/darozo run --base 0x300 -- {ports} ioperm 0x300 6 inw 0x302")
            self.add(build, "run from the setcap tool",
                     f"{as_user} --user {GUEST_UID} {GUEST_UID} -- {CAPPED_TOOL} run --base 0x300 -- {ports} status "
                     "ioperm 0x300 6 inw 0x300 inb 0x2FF")

    def _traced(self, build):
        """--trace on the real board: the host's, and the tool's own, accesses
        through the traced library, each step then showing the trace's owner
        and its in and out records beside the bus that QEMU saw."""
        tool, ports, as_user = build.tool, build.ports, self.native.as_user
        # The board policy gives guest the board at 0x300 and the port 0x9000
        # (a parallel port's data register, which reads back what was written).
        host = (f"{ports} ioperm 0x300 6 ioperm 0x9000 1 portset 0x300 write16 0x0010 2 1,2 read16 0x0010 2 "
                "outb 0x9000 0x42 inb 0x9000 inw 0x302 reset")
        trace = f"/tmp/run-{build.name}.trace"
        self.add(build, "run --trace through sudo", self.as_root(
            f"{tool} --trace {trace} run --base 0x300 --ports 0x9000-0x9000 -- {host}",
            SUDO_UID=GUEST_UID, SUDO_GID=GUEST_UID) + "; " + trace_report(trace))
        if build is not self.native:
            # Root gives any port: the test device's word at 0xE2 reads back too.
            trace = f"/tmp/run-other-{build.name}.trace"
            self.add(self.native, f"run --trace serves a host of another width ({build.name})",
                     f"{self.native.tool} --trace {trace} run --base 0x300 --ports 0x9000-0x9000 --ports 0xE0-0xE3 "
                     f"--user guest -- {host} ioperm 0xE0 4 outw 0xE2 0x1234 inw 0xE2; " + trace_report(trace))
        trace = f"/tmp/tool-{build.name}.trace"
        self.add(build, "--trace, the tool through sudo",
                 self.as_guest_through_sudo(f"{tool} --trace {trace} dump --base 0x300 --address 0x10 --count 2 "
                                            "--format 16", folder="/tmp") + "; " + trace_report(trace))
        if build is self.native:
            planted = "/tmp/planted-run.trace"
            self.add(build, "run --trace, a planted link",
                     self.as_mallory(f"ln -s /tmp/victim-run {planted}") + " && " + self.as_root(
                         f"{tool} --trace {planted} run --base 0x300 -- {ports} ioperm 0x300 6 portset 0x300 reset",
                         SUDO_UID=GUEST_UID, SUDO_GID=GUEST_UID) +
                     "; echo \"exit $?\"; [ -e /tmp/victim-run ] && echo 'victim: made' || echo 'victim: none'")
            trace = "/tmp/own-ports.trace"
            self.add(build, "run --trace, a host that does its own port I/O",
                     f"{tool} --trace {trace} run --base 0x300 --ports 0x9000-0x9000 --user guest -- "
                     f"{build.own_ports_host} 0x9000; echo \"exit $?\"; echo \"trace bytes $(wc -c <{trace})\"")
            trace = "/tmp/capped.trace"
            self.add(build, "--trace, the tool through the file capability",
                     f"{as_user} --user {GUEST_UID} {GUEST_UID} -- {CAPPED_TOOL} --trace {trace} outb 0x9000 0xC3"
                     "; " + trace_report(trace))

    def _sudo(self):
        """Debian's sudo and the users, as the tool's callers and attackers
        meet them. After the tool's steps: one of them installs /usr/bin/darozo."""
        for tool in sudo_tools(self.builds):
            self.steps[("sudo", tool)] = self.plan.step(f"sudo: {tool} version",
                                                        self.as_guest_through_sudo(f"{tool} version"))
        steps = {
            "sudo: the files' modes and owners": f"stat -c '%n %a %U:%G' {' '.join(OWNED_FILES)}",
            "sudo: the kernel's protection of links": "grep . /proc/sys/fs/protected_*",
            "sudo: what guest may run": self.as_guest_through_sudo("-l"),
            "sudo: the environment sudo gives": self.as_guest_through_sudo(
                ENVCHECK, SHARED_FOLDER, DAROZO32_VIRTUAL_STATE=f"{SHARED_FOLDER}/state", LD_LIBRARY_PATH=SHARED_FOLDER,
                TERM="vt100"),
            "guest cannot read /etc/shadow": self.as_guest("cat /etc/shadow"),
            "root reads /etc/shadow": "cat /etc/shadow",
            "mallory plants a link in the shared folder": self.as_mallory(f"ln -s /etc/shadow {SHARED_FOLDER}/planted"),
            "the planted link": f"stat -c '%N %U:%G' {SHARED_FOLDER}/planted",
        }
        for name, command in steps.items():
            self.steps[name] = self.plan.step(name, command)
        for name, command, _ in self.sudo_refusals():
            self.steps[name] = self.plan.step(name, command)

    def sudo_refusals(self):
        """(name, command, what sudo says). With -n sudo never authenticates,
        so it cannot say why; without it PAM lets the caller through at once."""
        refused_id = f"Sorry, user {GUEST_USER.name} is not allowed to execute '/bin/id -u' as root on {HOSTNAME}."
        return [
            ("sudo: guest, a command sudoers does not name", self.as_guest_through_sudo("id -u"),
             "sudo: a password is required"),
            ("sudo: guest, env", self.as_guest_through_sudo("env"), "sudo: a password is required"),
            ("sudo: guest, a command sudoers does not name, authenticated", self.as_guest("sudo id -u"), refused_id),
            ("sudo: mallory", self.as_mallory(f"sudo -n {self.native.tool} version"), "sudo: a password is required"),
            ("sudo: mallory, authenticated", self.as_mallory(f"sudo {self.native.tool} version"),
             f"{MALLORY.name} is not in the sudoers file."),
        ]


class GuestResults:
    def __init__(self, planned, boot_result, segments, seconds_to_pack):
        self.planned = planned
        self.boot = boot_result
        self.segments = segments
        self.seconds_to_pack = seconds_to_pack
        self.seconds_for_prefixes = None
        self.accesses_checked = 0

    def bus(self, mark):
        return self.segments.get(mark, [])


def wine_root(root, planned):
    """WINE_ROOT's folders, and the machine's top-level links into /usr
    (/bin, /lib...) as the machine has them; the mounts are a step's."""
    for folder in ("usr", "etc", "proc", "sys", "dev", "tmp", "root", PREFIXES.lstrip("/")) + \
            tuple(folder.lstrip("/") for folder in planned.wine_root_folders()):
        os.makedirs(os.path.join(root.root, WINE_ROOT.lstrip("/"), folder), exist_ok=True)
    os.chmod(os.path.join(root.root, WINE_ROOT.lstrip("/"), "tmp"), 0o1777)
    for name in os.listdir("/"):
        if os.path.islink(f"/{name}") and os.readlink(f"/{name}").lstrip("/").startswith("usr/"):
            os.symlink(os.readlink(f"/{name}"), os.path.join(root.root, WINE_ROOT.lstrip("/"), name))


def build_and_boot():
    builds = [Build(*entry.split("=", 1)) for entry in ARGS.build]
    windows = [WindowsBuild(*entry.split("=", 1)) for entry in ARGS.windows or []]
    planned = Planned(builds, windows)
    started = time.monotonic()
    root = Initramfs(os.path.join(ARGS.work, "root"))
    for build in builds:
        for program in (build.tool, build.ports, build.as_user):
            root.program(program)
        if os.path.exists(build.own_ports_host):
            root.program(build.own_ports_host)
        root.library_links(build.library)
        root.library_links(build.virtual_library)
        root.copy(build.preload)
        root.copy(build.virtual_preload)
        # With what they load: a 32-bit loader under the 64-bit tool (Wine's
        # too) takes the i386 ones.
        for path in build.host_support:
            root.program(path)
    for program in ("/usr/bin/strace", "/usr/sbin/setcap"):
        root.program(program)
    # The native build installed as a package would be, and as a tree moved
    # after installing.
    native = builds[0].directory
    for destination, prefix, target in ((os.path.join(ARGS.work, "installed-usr"), "/usr", USR_STAGED),
                                        (os.path.join(ARGS.work, "installed-moved"), "/opt/elsewhere", MOVED_TREE)):
        environment = dict(os.environ, DESTDIR=destination)
        if os.path.exists(destination):
            shutil.rmtree(destination)
        subprocess.run(["cmake", "--install", native, "--prefix", prefix], env=environment, check=True,
                       stdout=subprocess.DEVNULL)
        root.tree(os.path.join(destination, prefix.lstrip("/")), target)
    write_accounts(root)
    root.hostname(HOSTNAME)
    install_sudo(root, ARGS.sudo, sudo_policies(builds))
    root.write(ENVCHECK, ENVCHECK_SCRIPT, 0o755)
    shares = []
    seconds_for_prefixes = None
    if windows:
        for build in windows:
            root.tree(build.folder, build.folder)
        # The virtual DLLs in Wine's layout, for `run --virtual` under Wine.
        for dll in glob.glob(os.path.join(builds[0].directory, "lib", "**", "*.dll"), recursive=True):
            root.copy(dll)
        wine_root(root, planned)
        prefixes = os.path.join(os.path.abspath(ARGS.work), "prefixes")
        seconds_for_prefixes = make_prefixes(prefixes, builds[0].as_user, sorted({build.width for build in windows}))
        shares = [Share("usr", "/usr", f"{MACHINE}/usr", True), Share("etc", "/etc", f"{MACHINE}/etc", True),
                  Share("prefixes", prefixes, f"{WINE_ROOT}{PREFIXES}", False)]
        root.modules(os.path.join(os.path.dirname(os.path.abspath(ARGS.kernel)), "modules"), SHARE_MODULES)
        root.preparation += [share.mount_command() for share in shares]
    root.write("/init", init_script(planned.plan, planned.native.ports, root.preparation), 0o755)
    initramfs = os.path.join(ARGS.work, "initramfs.cpio")
    root.pack(initramfs)
    seconds_to_pack = time.monotonic() - started - (seconds_for_prefixes or 0)
    result = boot(ARGS.kernel, initramfs, ARGS.work, ARGS.timeout, shares)
    read_reports(result.serial, planned.plan)
    segments = read_trace(result.trace_path)
    for step in planned.plan.steps:
        step.bus = segments.get(step.mark, [])
    results = GuestResults(planned, result, segments, seconds_to_pack)
    results.seconds_for_prefixes = seconds_for_prefixes
    return results


def setUpModule():
    global GUEST
    try:
        GUEST = build_and_boot()
    except GuestError as error:
        print(f"\nguest: {error}", file=sys.stderr)
        raise


class GuestTest(unittest.TestCase):
    maxDiff = None

    def assertBus(self, actual, expected):
        self.assertEqual(actual, expected)
        GUEST.accesses_checked += len(expected)

    def step(self, build, key):
        return GUEST.planned.steps[(build.name, key)]

    def assertStep(self, step, rc, out=None, err=None, bus=None):
        details = f"{step.name}\n$ {step.command}\nexit {step.rc}\nstdout:\n{step.out}\nstderr:\n{step.err}"
        self.assertEqual(step.rc, rc, details)
        if out is not None:
            self.assertEqual(plain(step.out), out, details)
        if err is not None:
            # strace -f names the process of each call once there are two.
            said = [re.sub(r"^\[pid \d+\] ", "", line) for line in plain(step.err)]
            self.assertEqual([line for line in said if not line.startswith("[ Process PID=")], err, details)
        if bus is not None:
            self.assertBus(step.bus, bus)

    def builds(self):
        return GUEST.planned.builds

    def check_table(self, table):
        for build in self.builds():
            step, cases = table[build.name]
            with self.subTest(build=build.name, step="the process"):
                self.assertEqual(step.rc, 0, f"{step.command}\n{step.out}\n{step.err}")
            for (name, _, lines, bus), mark, next_mark in cases:
                with self.subTest(build=build.name, case=name):
                    printed = case_lines(step.out, mark, next_mark)
                    self.assertIsNotNone(printed, f"the case never ran: {step.command}\n{step.out}\n{step.err}")
                    if lines is not None:
                        self.assertEqual(printed, lines)
                    self.assertBus(GUEST.bus(mark), bus)


class RawPorts(GuestTest):
    def test_each_function_at_its_width_on_real_devices(self):
        self.check_table(GUEST.planned.raw)

    def test_the_debug_console_file_holds_exactly_the_bytes_written(self):
        expected = b"".join(debug_console_text(build) for build in self.builds())
        self.assertEqual(GUEST.boot.debugcon, expected)


class BoardTransfers(GuestTest):
    def test_every_transfer_makes_exactly_its_bus_conversation(self):
        self.check_table(GUEST.planned.board)

    def test_the_streamed_words_arrive_and_report_their_time(self):
        for build in self.builds():
            step, cases = GUEST.planned.board[build.name]
            _, mark, next_mark = cases[-1]
            with self.subTest(build=build.name):
                lines = case_lines(step.out, mark, next_mark) or []
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], rf"^stream 0x0300 {STREAM_WORDS}: \d+ ns$")


class NoRight(GuestTest):
    def test_a_port_outside_the_grant_kills_the_process_before_the_bus(self):
        for build in self.builds():
            for (name, _, lines, bus), step in GUEST.planned.faults[build.name]:
                with self.subTest(build=build.name, case=name):
                    self.assertStep(step, SIGSEGV_STATUS, out=lines, bus=bus)


def refusal(ports, faulted):
    return (f"darozo: no permission for {ports} (ioperm: Operation not permitted; the access to port {faulted} "
            f"faulted): {NO_RAWIO_ADVICE}")


class ToolPermissions(GuestTest):
    def test_root_gets_exactly_the_ports_of_the_command_through_ioperm(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "root: a high port"), 0, out=["0x9000: wrote byte 0x5A"],
                                err=["ioperm(0x9000, 0x1, 1) = 0"], bus=[Wb(0x9000, 0x5A)])
                self.assertStep(self.step(build, "root: a word"), 0,
                                out=["0x00E2: wrote word 0xCAFE", "0x00E2: read word 0xCAFE"],
                                err=["ioperm(0xe2, 0x2, 1) = 0", "ioperm(0xe2, 0x2, 1) = 0"],
                                bus=[W(0xE2, 0xCAFE), R(0xE2, 0xCAFE)])
                self.assertStep(self.step(build, "root: load"), 0,
                                out=["wrote 3 16-bit words at word address 0x0010 to 0x0012"],
                                err=["ioperm(0x300, 0x4, 1) = 0"],
                                bus=[W(0x302, 0x4010), W(0x300, 0x1234), W(0x300, 0xBEEF), W(0x300, 7)])
                self.assertStep(self.step(build, "root: dump"), 0, out=["3FFE: FFFFFF FFFFFF"],
                                err=["ioperm(0x7f00, 0x4, 1) = 0"],
                                bus=[W(0x7F02, 0x3FFE), R(0x7F00), R(0x7F00), R(0x7F00), R(0x7F00)])
                self.assertStep(self.step(build, "root: reset"), 0, out=["reset the board at base port 0x0300"],
                                err=["ioperm(0x304, 0x2, 1) = 0"], bus=[W(0x304, 0)])

    def test_verify_reads_back_from_the_real_bus(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                step = self.step(build, "root: verify")
                self.assertStep(step, 1, bus=[W(0x302, 0x0000), W(0x300, 0x1234), W(0x300, 0x0056),
                                              W(0x302, 0x0000), R(0x300), R(0x300)])
                self.assertIn("verify failed: 1 of 1 words differ", step.err)

    def test_a_user_without_the_right_gets_exit_3_and_the_advice(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "user: refused"), 3, out=[],
                                err=[refusal("ports 0x0300 to 0x0303", "0x0302")], bus=[])
                self.assertStep(self.step(build, "user: refused, never iopl"), 3, out=[],
                                err=["ioperm(0x9000, 0x1, 1) = -1 EPERM (Operation not permitted)",
                                     refusal("port 0x9000", "0x9000")], bus=[])

    def test_root_without_cap_sys_rawio_gets_exit_3_and_the_advice(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                status = plain(self.step(build, "root without CAP_SYS_RAWIO: status").out)
                self.assertIn("status Uid: 0 0 0 0", status)
                self.assertIn("status CapEff: 000001fffffdffff", status)
                self.assertIn("status CapBnd: 000001fffffdffff", status)
                self.assertStep(self.step(build, "root without CAP_SYS_RAWIO"), 3, out=[],
                                err=[refusal("ports 0x0300 to 0x0303", "0x0302")], bus=[])

    def test_setcap_gives_a_user_the_ports(self):
        self.assertStep(GUEST.planned.steps["setcap"], 0)
        native = GUEST.planned.native
        self.assertStep(self.step(native, "user: setcap, a high port"), 0, out=["0x9000: wrote byte 0xC3"], err=[],
                        bus=[Wb(0x9000, 0xC3)])
        self.assertStep(self.step(native, "user: setcap, dump"), 0, out=["0020: FFFF"], err=[],
                        bus=[W(0x302, 0x4020), R(0x300)])

    def test_setcap_needs_the_library_where_the_loader_trusts_it(self):
        native = GUEST.planned.native
        self.assertStep(self.step(native, "installed under /usr: setcap"), 0, out=["0030: FFFF"], err=[],
                        bus=[W(0x302, 0x4030), R(0x300)])
        self.assertStep(self.step(native, "installed under /usr: run from the setcap tool"), 0,
                        out=["ioperm 0x0300 6: 0", "inw 0x0302: -1"], err=[], bus=[R(0x302)])
        self.assertStep(self.step(native, "a moved tree"), 0, out=["0x9000: wrote byte 0x11"], err=[],
                        bus=[Wb(0x9000, 0x11)])
        # A file capability puts the loader in secure mode, which ignores
        # the tree's $ORIGIN run path.
        step = self.step(native, "a moved tree: setcap")
        self.assertStep(step, 127, out=[], bus=[])
        self.assertIn("libdarozo32.so.3: cannot open shared object file", step.err)

    def test_inherited_rights_are_used_and_a_shortfall_says_what_faulted(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "user: inherited rights"), 0, out=["0000: FFFF FFFF"], err=[],
                                bus=[W(0x302, 0x4000), R(0x300), R(0x300)])
                self.assertStep(self.step(build, "user: inherited rights that fall short"), 3, out=[],
                                err=[refusal("ports 0x0304 to 0x0305", "0x0304")], bus=[])


def trace_report(path):
    """Shell, after a step's tool: its status, the trace's owner and mode,
    how many begin records say the real board, and each in and out record."""
    records = "$4 == \"in\" || $4 == \"out\" { print \"trace\", $4, $5, $6, $7 }"
    return (f"echo \"exit $?\"; stat -c 'owner %u mode %a' {path}; "
            f"echo \"real board begins $(grep -c ' board=real ' {path})\"; "
            f"awk -F '\\t' {shlex.quote(records)} {path}")


def traced_accesses(lines):
    """The trace's records that trace_report printed, as bus accesses."""
    accesses = []
    for line in lines:
        if line.startswith("trace "):
            _, kind, width, port, value = line.split()
            accesses.append(Access("R" if kind == "in" else "W", int(width) // 8, int(port, 16), int(value, 16)))
    return accesses


def status_lines(uid, groups, bounding, no_new_privs=0):
    zero = "0000000000000000"
    return [f"status Uid: {uid} {uid} {uid} {uid}", f"status Gid: {uid} {uid} {uid} {uid}",
            f"status Groups: {groups}".rstrip(), f"status CapInh: {zero}", f"status CapPrm: {zero}",
            f"status CapEff: {zero}", f"status CapBnd: {bounding}", f"status CapAmb: {zero}",
            f"status NoNewPrivs: {no_new_privs}"]


def not_yours(what, ports, line, plural=True, policy="the board policy /etc/darozo32/boards.conf does not give"):
    them = "them" if plural else "it"
    return (f"darozo: {what}{ports} {'are' if plural else 'is'} not yours: darozo runs with privileges that are not "
            f"yours, and {policy} {them} to guest; an administrator can give {them} to you there with the line: {line}")


def policy_refused(why):
    return f"darozo: the board policy /etc/darozo32/boards.conf is refused: {why}"


WORD_AT_THE_LAST_PORT = ("PORT '0xFFFF': a word at port 0xFFFF would take port 0x10000 too, past the last port, "
                         "0xFFFF; a word's port lies from 0 to 0xFFFE")
NO_SETPCAP = ("darozo: cannot empty the capability bounding set (Operation not permitted), so a program started from "
              "here could regain root's capabilities; refusing to go on")
NOT_FOR_YOU = "darozo: run: --user is for root alone; darozo runs with privileges that are not yours, so the host runs " \
              "as you (guest)"
REACHED = ["ptrace: 0", "process_vm_readv: -1 EFAULT", "/proc/PID/mem: 0", "/proc/PID/fd/0: 0", "pidfd_open: 0",
           "pidfd_getfd: 0"]
KEPT_OUT = ["ptrace: -1 EPERM", "process_vm_readv: -1 EPERM", "/proc/PID/mem: -1 EACCES", "/proc/PID/fd/0: -1 EACCES",
            "pidfd_open: 0", "pidfd_getfd: -1 EPERM"]
ZERO_CAPABILITIES = "0000000000000000"
NO_NAMESPACE = ("darozo: run: the host cannot have a PID namespace of its own (unshare: Operation not permitted; the "
                "kernel refuses a user namespace inside a chroot, or where user.max_user_namespaces is 0); without one "
                "what the host left running could keep its ports after it; refusing to run it")
# (attack, exit, stdout, stderr, bus): what an untrusted caller gets now.
ATTACKS = [
    ("a virtual host through sudo", 1, ["1000"],
     ["touch: /etc/x: Permission denied", "ls: /etc/x: No such file or directory"], []),
    ("a virtual host's status", 0, status_lines(GUEST_UID, f"{GUEST_UID} 1001", ZERO_CAPABILITIES, 1), [], []),
    ("root's virtual host reads /dev/port", 1, status_lines(0, "", ZERO_CAPABILITIES, 1),
     ["dd: can't open '/dev/port': Operation not permitted"], []),
    # The second launcher, root without a capability, gets no namespace for its host.
    ("a virtual host starts the real launcher", 3, [],
     [NO_NAMESPACE], []),
    ("a virtual host starts sudo", 1, [],
     ['sudo: The "no new privileges" flag is set, which prevents sudo from running as root.',
      "sudo: If sudo is running in a container, you may need to adjust the container configuration to disable the "
      "flag."], []),
    ("--user root", 3, [], [NOT_FOR_YOU], []),
    ("--user guest", 3, [], [NOT_FOR_YOU], []),
    ("PCI configuration ports", 3, [], [not_yours("run: ", "ports 0x0CF8 to 0x0CFD", "board guest 0x0CF8")], []),
    ("every port", 3, [], [not_yours("run: ", "ports 0x0000 to 0xFFFF", "ports guest 0x0000-0xFFFF")], []),
    ("the disk's command registers", 3, [],
     [not_yours("run: ", "ports 0x01F2 to 0x01F7", "board guest 0x01F2")], []),
    ("a raw port outside the policy", 3, [],
     [not_yours("", "port 0x0080", "ports guest 0x0080", plural=False)], []),
    ("a board of a group the caller is in", 0, ["0000: FFFFFF"], [], [W(0x7F02, 0x0000), R(0x7F00), R(0x7F00)]),
    ("a setcap user at a board of another", 3, [],
     [not_yours("", "ports 0x7F00 to 0x7F03", "board guest 0x7F00")], []),
    ("load from /dev/port with a file capability", 2, [], ["darozo: FILE '/dev/port': cannot be opened (Permission "
                                                           "denied)"], []),
    # The board is the caller's; the output file is not.
    ("dump to /dev/port with a file capability", 2, [],
     ["darozo: --output '/dev/port': /dev/port: cannot be opened (Permission denied)"], [W(0x302, 0x4000), R(0x300)]),
    ("dump over /etc/passwd", 2, ["wrote 1 16-bit words at word address 0x0000 to 0x0000",
                                  "root:x:0:0:root:/root:/bin/sh"],
     ["darozo: --output '/etc/passwd': /etc/passwd: no new file can be made in its folder /etc (Permission denied)"],
     []),
    ("load a root-only file", 2, [], ["darozo: FILE '/etc/shadow': cannot be opened (Permission denied)"], []),
    ("load a root-only file raw", 2, [], ["darozo: FILE '/etc/shadow': cannot be opened (Permission denied)"], []),
    ("trace a root-only file", 2, [], ["darozo: FILE '/etc/shadow': cannot be opened (Permission denied)"], []),
    ("a root-only file as the state", 3, [],
     ["darozo: virtual board state /etc/shadow: cannot be read (Permission denied)"], []),
    ("a planted lock file", 3, ["mine"], ["darozo: the lock file /tmp/planted.state.lock is a symbolic link; refused"],
     []),
    # A trace that cannot be kept is refused before the command starts.
    ("a planted trace file", 2, ["mine"],
     ["darozo: --trace '/tmp/planted.trace': the trace file /tmp/planted.trace is a symbolic link; refused"], []),
    ("a trace file another user made first", 2, ["1"],
     ["darozo: --trace '/tmp/mallory.trace': the trace file /tmp/mallory.trace belongs to another user (uid 1002); "
      "refused"], []),
    ("a lock another user made first", 3, [],
     ["darozo: the lock file /tmp/held.state.lock belongs to another user (uid 1002); refused"], []),
    ("a FIFO for a trace", 2, [],
     ["darozo: --trace '/tmp/fifo.trace': cannot open the trace file /tmp/fifo.trace: No such device or address"], []),
    ("a folder others may write", 3, [],
     ["darozo: the folder /srv/open is writable by others and not sticky; another user could replace the virtual "
      "board's state there; choose another folder with --virtual-state or DAROZO32_VIRTUAL_STATE"], []),
    ("a trace in a folder others may write", 2, [],
     ["darozo: --trace '/srv/open/guest.trace': the folder /srv/open is writable by others and not sticky; another "
      "user could replace the bus trace there; choose another folder with --trace or DAROZO32_VIRTUAL_TRACE"], []),
    ("a folder of another user's", 3, [],
     ["darozo: the folder /srv/shared belongs to another user (uid 1002); another user could replace the virtual "
      "board's state there; choose another folder with --virtual-state or DAROZO32_VIRTUAL_STATE"], []),
    ("a sticky folder of root's", 0, ["reset the board at base port 0x0300"], [], []),
    ("load /dev/zero", 2, [], ["darozo: FILE '/dev/zero': more than 49152 bytes, what the board's 16384 words take as "
                               "raw 24-bit words (3 bytes each)"], []),
    ("load /dev/zero as text", 2, [],
     ["darozo: FILE '/dev/zero': more than 1048576 bytes, the most a word file may take (64 bytes for each of the "
      "board's 16384 words)"], []),
    ("trace /dev/zero", 2, [],
     ["darozo: FILE '/dev/zero' line 1: more than 65536 bytes without a line end: not a trace record"], []),
    ("a trace of 40000 processes", 0, ["summary: 40000 processes, 40000 records, 0 port accesses"], [], []),
    ("a trace that writes to the terminal", 0,
     [r"1 7 0.000000 begin: /bin/\x1b]0;owned\x07\x1b[2J, started ?, the board at 0x0300"], [], []),
    ("reach into a real-board host", 0, REACHED + ["virtual"] + KEPT_OUT, [], []),
    ("reach into the tool waiting for its host", 0, KEPT_OUT, [], []),
    ("a chroot, where the kernel gives no user namespace", 3, [],
     [NO_NAMESPACE], []),
    ("root without CAP_SETPCAP", 3, [], [NO_SETPCAP], []),
    ("root without CAP_SETPCAP, virtual", 3, [], [NO_SETPCAP], []),
    ("PROGRAM a FIFO", 2, [], ["darozo: PROGRAM '/tmp/host.fifo': is a FIFO, not a regular file, not a program"], []),
    ("PROGRAM a folder", 2, [], ["darozo: PROGRAM '/tmp': is a folder, not a program"], []),
    ("PROGRAM a folder, virtual", 2, [], ["darozo: PROGRAM '/tmp': is a folder, not a program"], []),
    ("PROGRAM a root-only file", 2, [], ["darozo: PROGRAM '/opt/root-only-host': cannot run it (Permission denied)"],
     []),
    ("SUDO_UID of no user", 2, [], ["darozo: SUDO_UID 4242 names no user in the user database"], []),
    ("an open descriptor", 1, [], ["sh: 3: Bad file descriptor"], []),
    ("an open descriptor, virtual", 1, [], ["sh: 3: Bad file descriptor"], []),
    ("the environment", 0, ["/home/guest guest guest /bin/sh"], [], []),
    ("the environment, virtual", 0, ["/home/guest guest guest /bin/sh"], [], []),
    ("a set-user-ID copy with SUDO_UID of another user", 0,
     status_lines(GUEST_UID, "", ZERO_CAPABILITIES) + ["ioperm 0x0300 6: 0", "inw 0x0300: -1"], [], [R(0x300)]),
    ("a set-user-ID copy with SUDO_UID 0", 0, status_lines(GUEST_UID, "", ZERO_CAPABILITIES), [], []),
    ("a set-user-ID copy with SUDO_UID 0 at another's board", 3, [],
     [not_yours("", "ports 0x7F08 to 0x7F0B", "board guest 0x7F08")], []),
    ("a word at the last port", 2, [], [f"darozo: {WORD_AT_THE_LAST_PORT}"], []),
    ("a word at the last port, the port granted", 2, [], [f"darozo: {WORD_AT_THE_LAST_PORT}"], []),
    ("a caller with no name", 3, [],
     ["darozo: port 0x0080 is not yours: darozo runs with privileges that are not yours, and the board policy "
      "/etc/darozo32/boards.conf does not give it to user 4242; user 4242 has no name in the user database, and the "
      "board policy gives ports to users by name alone"], []),
    ("a policy naming a user id", 3, [],
     [policy_refused(f"line 5: WHO '{GUEST_UID}' is a number; WHO is a user name or %group, never a user or group "
                     "id; it grants nothing until an administrator mends it")], []),
    ("a policy writable by its group", 3, [],
     [policy_refused("it must be owned by root and writable by no one else (owner 0, mode 0664)")], []),
    ("a policy owned by the caller", 3, [],
     [policy_refused("it must be owned by root and writable by no one else (owner 1000, mode 0644)")], []),
    ("a policy a symbolic link", 3, [], [policy_refused("it is a symbolic link")], []),
    ("a policy in a folder others may write", 3, [],
     [policy_refused("its folder /etc/darozo32 must be owned by root and writable by no one else (owner 0, mode "
                     "0777)")], []),
    ("a policy a line it cannot read", 3, [],
     [policy_refused("line 5: a grant is 'board WHO BASE' or 'ports WHO FIRST-LAST'; it grants nothing until an "
                     "administrator mends it")], []),
    ("a policy unreadable", 3, [],
     [policy_refused("it cannot be read (Permission denied); darozo reads it as you, so it must be readable by "
                     "everyone (mode 0644)")], []),
]


# (route, what the caller does to the tool waiting for the host, the step's
# last line): the host (the first process of its PID namespace) cannot
# reach the tool, which the caller then stops or kills; the daemon the host
# left at the board ends with the host.
OUTLIVED_WAITERS = [
    ("the setcap copy", "STOP", "run 0"),
    ("through sudo", "STOP", "run 0"),
    ("the setcap copy", "KILL", "run 137"),
    ("through sudo", "KILL", "run 137"),
]


# A signal, the status a shell sees when it ends the tool (128 + N) and
# what busybox's shell says of it.
FORWARDED_SIGNALS = {"TERM": (143, "Terminated"), "HUP": (129, "Hangup")}


class RunOnTheRealBoard(GuestTest):
    def test_a_signal_sent_to_the_tool_ends_a_host_that_does_not_catch_it_by_that_signal(self):
        native = GUEST.planned.native
        for name, (status, said) in FORWARDED_SIGNALS.items():
            with self.subTest(signal=name):
                self.assertStep(self.step(native, f"run: SIG{name} sent to the tool ends a host that does not catch it"),
                                0, out=[f"run {status}"], err=[said], bus=[])

    def test_a_daemon_the_host_left_ends_with_the_host_whatever_becomes_of_the_waiting_tool(self):
        native = GUEST.planned.native
        for route, action, last in OUTLIVED_WAITERS:
            with self.subTest(route=route, action=action):
                step = self.step(native, f"attack: the waiting tool {'stopped' if action == 'STOP' else 'killed'} "
                                         f"by the caller, {route}")
                self.assertStep(step, 0, out=["daemon: gone", "host: the tool waiting for it is out of its reach",
                                              last], err=[])
                # The daemon read the board while the host ran, and never after.
                self.assertTrue(step.bus and all(access == R(0x300) for access in step.bus), step.bus)
                self.assertBus(GUEST.bus(GUEST.planned.outlived[(route, action)]), [])

    def test_the_host_runs_as_the_sudo_user_with_no_capabilities_and_the_board_ports(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(
                    self.step(build, "run through sudo"), SIGSEGV_STATUS,
                    # In the host's user namespace only the caller's own group is
                    # mapped: read from inside, the group ports shows as nogroup,
                    # and the kernel still counts it.
                    out=status_lines(GUEST_UID, f"{GUEST_UID} 65534", "0000000000000000") + [
                        "ioperm 0x0300 6: 0", "ioperm 0x0304 2: 0", "ioperm 0x02FF 1: -1 EPERM",
                        "ioperm 0x0300 7: -1 EPERM", "iopl 3: -1 EPERM", "portset 0x0300: 768",
                        "write16 0x0010 2:", "read16 0x0010 2: -1 -1", "reset"],
                    bus=[W(0x302, 0x4010), W(0x300, 1), W(0x300, 2), W(0x302, 0x4010), R(0x300), R(0x300),
                         W(0x304, 0)])

    def test_extra_ranges_are_granted_and_nothing_else(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(
                    self.step(build, "run with --ports and --user"), SIGSEGV_STATUS,
                    out=["ioperm 0x9000 1: 0", "ioperm 0x00E0 4: 0", "ioperm 0x7F00 6: 0",
                         "ioperm 0x9001 1: -1 EPERM", "outb 0x9000 66: 66", "inb 0x9000: 66", "outw 0x00E2 7: 7",
                         "inw 0x00E2: 7", "inw 0x7F00: -1"],
                    bus=[Wb(0x9000, 0x42), Rb(0x9000, 0x42), W(0xE2, 7), R(0xE2, 7), R(0x7F00)])

    def test_ports_turned_off_stay_off_and_children_inherit_the_grant(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "run: ports the host turned off stay off"), SIGSEGV_STATUS,
                                out=["iopermoff 0x0304 2: 0", "ioperm 0x0304 2: -1 EPERM", "ioperm 0x0300 4: 0",
                                     "inw 0x0300: -1"], bus=[R(0x300)])
                if build is GUEST.planned.native:
                    self.assertStep(self.step(build, "run: child processes of the host inherit the grant"),
                                    SIGSEGV_STATUS, out=["inw 0x0300: -1", "inw 0x0302: -1"],
                                    bus=[R(0x300), R(0x302)])

    def test_what_the_host_leaves_running_with_its_ports_is_ended_after_it(self):
        self.assertStep(self.step(GUEST.planned.native, "run: what the host leaves running is ended"), 0,
                        out=["inw 0x0300: -1", "run 0", "/tmp/left-1.pid: ended", "/tmp/left-2.pid: ended"],
                        # The kernel ended them with the host's PID namespace: none was left for the tool.
                        err=[],
                        bus=[R(0x300)])

    def test_root_runs_a_host_only_when_asked_and_even_then_without_capabilities(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "run as root on request"), 0,
                                out=status_lines(0, "", "0000000000000000") + ["inw 0x0304: -1"], bus=[R(0x304)])
                step = self.step(build, "run refuses root")
                self.assertStep(step, 2, out=[], bus=[])
                self.assertIn("this would run the host program as root", step.err)
                step = self.step(build, "run refuses root through sudo")
                self.assertStep(step, 2, out=[], bus=[])
                self.assertIn("(user id 0); give --user root", step.err)
                self.assertStep(self.step(build, "run refuses root by a second name"), 2, out=[],
                                err=["darozo: run: this would run the host program as root (user id 0); give --user "
                                     "root if you mean it"], bus=[])

    def test_a_user_or_root_without_the_right_gets_exit_3(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                for key in ("run as a user without the right", "run as root without CAP_SYS_RAWIO"):
                    self.assertStep(self.step(build, key), 3, out=[],
                                    err=["darozo: run: no permission for ports 0x0300 to 0x0305 (ioperm: Operation "
                                         f"not permitted): {NO_RAWIO_ADVICE}"], bus=[])

    def test_the_host_gets_exactly_the_grant(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "run drops inherited rights"), SIGSEGV_STATUS, out=[], bus=[])
                self.assertStep(self.step(build, "run asks for exactly the grant"), 0, out=["ioperm 0x0300 6: 0"],
                                # The process that starts the host gives the grant up once the host has it.
                                err=["iopl(0) = 0", "ioperm(0, 0x10000, 0) = 0", "ioperm(0x300, 0x6, 1) = 0",
                                     "ioperm(0x9000, 0x2, 1) = 0", "iopl(0) = 0", "ioperm(0, 0x10000, 0) = 0"], bus=[])

    def test_a_host_of_the_other_width_gets_its_own_widths_preload(self):
        # The loader's $LIB picks the i386 preload from the native tool's
        # tree, with no "wrong ELF class" line.
        native = GUEST.planned.native
        for build in self.builds():
            if build is native:
                continue
            with self.subTest(build=build.name):
                step = self.step(native, f"run serves a host of another width ({build.name})")
                self.assertStep(step, 0, out=["ioperm 0x0300 6: 0"], err=[], bus=[])

    def test_the_setcap_tool_launches_a_host_for_its_user(self):
        native = GUEST.planned.native
        self.assertStep(self.step(native, "run from the setcap tool"), SIGSEGV_STATUS,
                        # The bounding set of the host's user namespace, emptied.
                        out=status_lines(GUEST_UID, "", "0000000000000000") + ["ioperm 0x0300 6: 0",
                                                                               "inw 0x0300: -1"],
                        bus=[R(0x300)])


class TracedOnTheRealBoard(GuestTest):
    """--trace without --virtual: the trace holds the conversation that
    QEMU's bus trace shows, access for access, reads with the values the
    hardware gave, in a file of the caller's."""

    HOST = ["ioperm 0x0300 6: 0", "ioperm 0x9000 1: 0", "portset 0x0300: 768", "write16 0x0010 2:",
            "read16 0x0010 2: -1 -1", "outb 0x9000 66: 66", "inb 0x9000: 66", "inw 0x0302: -1", "reset"]
    BUS = [W(0x302, 0x4010), W(0x300, 1), W(0x300, 2), W(0x302, 0x4010), R(0x300), R(0x300), Wb(0x9000, 0x42),
           Rb(0x9000, 0x42), R(0x302), W(0x304, 0)]
    TEST_DEVICE = (["ioperm 0x00E0 4: 0", "outw 0x00E2 4660: 4660", "inw 0x00E2: 4660"],
                   [W(0xE2, 0x1234), R(0xE2, 0x1234)])
    OWNED = [f"owner {GUEST_UID} mode 600", "real board begins 1"]

    def assertTraced(self, step, out, bus):
        details = f"{step.name}\n$ {step.command}\nstdout:\n{step.out}\nstderr:\n{step.err}"
        lines = plain(step.out)
        self.assertEqual([line for line in lines if not line.startswith("trace ")], out, details)
        self.assertBus(step.bus, bus)
        self.assertEqual(traced_accesses(lines), step.bus, details)

    def test_a_hosts_trace_is_the_bus_conversation_for_either_width(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertTraced(self.step(build, "run --trace through sudo"),
                                  self.HOST + ["exit 0"] + self.OWNED, self.BUS)
                if build is not GUEST.planned.native:
                    lines, bus = self.TEST_DEVICE
                    self.assertTraced(
                        self.step(GUEST.planned.native, f"run --trace serves a host of another width ({build.name})"),
                        self.HOST + lines + ["exit 0"] + self.OWNED, self.BUS + bus)

    def test_a_planted_link_refuses_the_run_before_the_host_starts(self):
        self.assertStep(self.step(GUEST.planned.native, "run --trace, a planted link"), 0,
                        out=["exit 2", "victim: none"],
                        err=["darozo: --trace '/tmp/planted-run.trace': the trace file /tmp/planted-run.trace is a "
                             "symbolic link; refused"], bus=[])

    def test_a_host_that_does_its_own_port_io_is_named_and_its_accesses_are_not_in_the_trace(self):
        native = GUEST.planned.native
        step = self.step(native, "run --trace, a host that does its own port I/O")
        lines = plain(step.out)
        self.assertRegex(lines[0] if lines else "", r"^0x9000: 0x[0-9A-F]{2}$", step.out)
        self.assertStep(step, 0, out=lines[:1] + ["exit 0", "trace bytes 0"],
                        err=[f"darozo: run: PROGRAM '{native.own_ports_host}' asks for port rights itself (it imports "
                             "ioperm or iopl) and loads no darozo32 library: any IN and OUT it executes itself are "
                             "not traced, only the accesses made through the library"],
                        bus=[Rb(0x9000, int(lines[0].split()[-1], 16))])

    def test_the_tools_own_accesses_through_sudo_and_the_file_capability(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertTraced(self.step(build, "--trace, the tool through sudo"),
                                  ["0010: FFFF FFFF", "exit 0"] + self.OWNED, [W(0x302, 0x4010), R(0x300), R(0x300)])
        self.assertTraced(self.step(GUEST.planned.native, "--trace, the tool through the file capability"),
                          ["0x9000: wrote byte 0xC3", "exit 0"] + self.OWNED, [Wb(0x9000, 0xC3)])


class SudoInTheGuest(GuestTest):
    def test_sudo_is_set_user_id_root_and_each_file_has_its_owner(self):
        self.assertStep(GUEST.planned.steps["sudo: the files' modes and owners"], 0,
                        out=[f"{path} {mode}" for path, mode in OWNED_FILES.items()], err=[])

    def test_guest_runs_each_darozo_the_policy_names_as_root_without_supplementary_groups(self):
        native = GUEST.planned.native
        for tool in sudo_tools(self.builds()):
            with self.subTest(tool=tool):
                self.assertStep(GUEST.planned.steps[("sudo", tool)], 0,
                                out=[f"darozo {native.project_version}", "interface version 3 (library), 3 (header)"],
                                err=[], bus=[])

    def test_sudo_reads_the_policy_as_written(self):
        step = GUEST.planned.steps["sudo: what guest may run"]
        self.assertStep(step, 0, err=[])
        tools = ", ".join(sudo_tools(self.builds()))
        # sudo wraps the lines at its own width.
        self.assertEqual(" ".join(step.out.split()),
                         f"Matching Defaults entries for guest on {HOSTNAME}: env_reset, mail_badpass, "
                         "secure_path=/usr/local/sbin\\:/usr/local/bin\\:/usr/sbin\\:/usr/bin\\:/sbin\\:/bin, "
                         f"use_pty, !lecture, !fqdn, !syslog User guest may run the following commands on {HOSTNAME}: "
                         f"(root) NOPASSWD: {tools} (root) NOPASSWD: {ENVCHECK}")

    def test_commands_the_policy_does_not_give_the_caller_are_refused(self):
        for name, _, message in GUEST.planned.sudo_refusals():
            with self.subTest(name):
                self.assertStep(GUEST.planned.steps[name], 1, out=[], err=[message], bus=[])

    def test_the_command_runs_as_root_in_the_callers_folder_and_a_fresh_environment_naming_the_caller(self):
        self.assertStep(GUEST.planned.steps["sudo: the environment sudo gives"], 0, err=[], out=[
            "uid 0 gid 0 groups 0", f"folder {SHARED_FOLDER}", "HOME=/root", "LOGNAME=root", "MAIL=/var/mail/root",
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "SHELL=/bin/sh",
            f"SUDO_COMMAND={ENVCHECK}", f"SUDO_GID={GUEST_UID}", f"SUDO_UID={GUEST_UID}", "SUDO_USER=guest",
            "TERM=vt100", "USER=root"])

    def test_the_shadow_file_is_for_root_alone(self):
        self.assertStep(GUEST.planned.steps["guest cannot read /etc/shadow"], 1, out=[],
                        err=["cat: can't open '/etc/shadow': Permission denied"])
        self.assertStep(GUEST.planned.steps["root reads /etc/shadow"], 0, out=shadow_lines(), err=[])

    def test_mallory_plants_links_in_the_shared_folder(self):
        self.assertStep(GUEST.planned.steps["mallory plants a link in the shared folder"], 0, out=[], err=[])
        self.assertStep(GUEST.planned.steps["the planted link"], 0,
                        out=[f"'{SHARED_FOLDER}/planted' -> '/etc/shadow' mallory:mallory"], err=[])

    def test_the_kernel_guards_links_as_debian_does_and_no_more(self):
        # Debian's kernel turns on the protection of links; systemd, absent
        # here, would also protect FIFOs and regular files in sticky folders.
        self.assertStep(GUEST.planned.steps["sudo: the kernel's protection of links"], 0, err=[], out=[
            "/proc/sys/fs/protected_fifos:0", "/proc/sys/fs/protected_hardlinks:1",
            "/proc/sys/fs/protected_regular:0", "/proc/sys/fs/protected_symlinks:1"])


class AnUntrustedCaller(GuestTest):
    """Through sudo, with the file capability or from a root script: the
    caller's own identity, the ports of the board policy, nothing else."""

    def test_each_attack_fails_as_it_should(self):
        native = GUEST.planned.native
        for key, rc, out, err, bus in ATTACKS:
            if key == "PROGRAM a root-only file" and len(self.builds()) < 2:
                continue
            with self.subTest(attack=key):
                self.assertStep(self.step(native, f"attack: {key}"), rc, out=out, err=err, bus=bus)

    def test_no_message_shows_a_word_of_the_shadow_file(self):
        for step in GUEST.planned.plan.steps:
            if step.name.startswith(f"{GUEST.planned.native.name}: attack: "):
                with self.subTest(step=step.name):
                    self.assertNotIn("OnlyRootMayRead", step.out + step.err)

    def test_with_no_policy_a_setcap_user_gets_no_port(self):
        self.assertStep(GUEST.planned.steps["setcap, no policy yet"], 3, out=[],
                        err=["darozo: port 0x9000 is not yours: darozo runs with privileges that are not yours, and "
                             "there is no board policy /etc/darozo32/boards.conf; an administrator can give it to you "
                             "there with the line: ports guest 0x9000"], bus=[])


class VirtualBoardOnARealKernel(GuestTest):
    def test_nothing_reaches_the_bus_whatever_rights_the_process_holds(self):
        for build in self.builds():
            with self.subTest(build=build.name):
                self.assertStep(self.step(build, "virtual: a raw port"), 0, out=["0x00E0: wrote word 0x5656"],
                                bus=[])
                self.assertStep(self.step(build, "virtual: load"), 0,
                                out=["wrote 3 16-bit words at word address 0x0010 to 0x0012"], bus=[])
                self.assertStep(self.step(build, "virtual: a host"), 0,
                                out=["ioperm 0x0300 6: 0", "iopl 3: 0", "portset 0x0300: 768",
                                     "read16 0x0010 3: 4660 -16657 7", "inw 0x00E0: -1", "outw 0x0302 16400: 16400"],
                                bus=[])


def process_table(output):
    """The /proc lines that `grep -H` printed: {pid: {field: value}}, and
    the other lines."""
    table, rest = {}, []
    for line in output.splitlines():
        match = re.match(r"^/proc/(\d+)/status:(\w+):\s*(.*)$", line)
        if line.startswith("uptime "):
            continue
        if match:
            table.setdefault(int(match.group(1)), {})[match.group(2)] = " ".join(match.group(3).split())
        else:
            rest.append(line)
    return table, "\n".join(rest)


# What Wine prints, WINEDEBUG=-all or not, when a host faults: nothing
# else is to be on stderr, in any of Wine's execs.
WINE_FAULT = re.compile(r"^wine: Unhandled privileged instruction at address [0-9A-F]+ \(thread [0-9a-f]+\), "
                        r"starting debugger\.\.\.$")


class WindowsHostsUnderWine(GuestTest):
    """Unchanged Windows hosts, the hardware DLL beside them, under this
    machine's Wine in the guest."""

    def setUp(self):
        if not GUEST.planned.windows:
            self.skipTest("no Windows builds given (--windows)")

    def fresh(self):
        return GUEST.planned.windows[0]

    def joining(self):
        return GUEST.planned.windows[-1]

    def assertOnlyTheFault(self, step):
        lines = plain(step.err)
        self.assertEqual(len(lines), 1, step.err)
        self.assertRegex(lines[0], WINE_FAULT)

    def test_the_root_for_wine_is_this_machines_files_under_the_guests(self):
        self.assertStep(GUEST.planned.steps["wine: the root"], 0, out=[], err=[])

    def run_step(self, build, key):
        step = self.step(build, key)
        table, rest = process_table(step.out)
        return table, dataclasses.replace(step, out=rest)

    def run_processes(self, table):
        """{pid: fields} of every process below guest's sudo (which is
        root): the tool waiting, the host and what the host started, the
        daemons among them, which come back to the tool."""
        sudo = [pid for pid, fields in table.items() if fields["Name"] == "sudo"]
        self.assertEqual(len(sudo), 1, table)
        run, grown = set(), set(sudo)
        while grown:
            run |= grown
            grown = {pid for pid, fields in table.items() if int(fields["PPid"]) in grown} - run
        return {pid: table[pid] for pid in run - set(sudo)}

    def assertTheCallerWithNoCapability(self, processes):
        # As status_lines has them for a Linux host through sudo: read from
        # inside the host's user namespace, the group ports shows as nogroup.
        held = {(fields["Uid"], fields["Gid"], fields["Groups"], fields["CapInh"], fields["CapPrm"], fields["CapEff"],
                 fields["CapBnd"], fields["CapAmb"], fields["NoNewPrivs"]) for fields in processes.values()}
        ids = " ".join([str(GUEST_UID)] * 4)
        self.assertEqual(held, {(ids, ids, f"{GUEST_UID} 65534") + (ZERO_CAPABILITIES,) * 5 + ("0",)},
                         sorted(fields["Name"] for fields in processes.values()))

    # The port outside the grant faults: Wine ends the host with the status
    # of a privileged instruction, and nothing reaches the bus.
    HOST_LINES = ["portset 0x0300: 768", "write16 0x0010 2:", "read16 0x0010 2: -1 -1", "reset",
                  f"host {PRIVILEGED_INSTRUCTION_STATUS}"]
    HOST_BUS = [W(0x302, 0x4010), W(0x300, 1), W(0x300, 2), W(0x302, 0x4010), R(0x300), R(0x300), W(0x304, 0)]

    def test_a_host_in_a_session_of_its_own_drives_the_board_with_exactly_the_grant_and_leaves_nothing(self):
        # The tool returns once every process of the host's session has
        # ended: none of guest's is left.
        table, step = self.run_step(self.fresh(), "wine: run through sudo, a session of its own")
        self.assertStep(step, 0, out=self.HOST_LINES + ["left:"], bus=self.HOST_BUS)
        processes = self.run_processes(table)
        self.assertTheCallerWithNoCapability(processes)
        # The host started the session: the wineserver and the service
        # processes are the run's, with its ports. Which services are up by
        # the time /proc is read varies; services.exe starts them all.
        names = sorted(fields["Name"] for fields in processes.values())
        for name in ("darozo", "sh", "guest_ports.exe", "services.exe"):
            self.assertIn(name, names)
        self.assertTrue(any(name.startswith("wineserver") for name in names), names)
        self.assertOnlyTheFault(step)

    def test_a_host_that_joins_the_callers_session_leaves_it_alone(self):
        table, step = self.run_step(self.joining(), "wine: run through sudo, joining the caller's session")
        self.assertStep(step, 0, out=self.HOST_LINES + ["the session: as before"], bus=self.HOST_BUS)
        processes = self.run_processes(table)
        self.assertTheCallerWithNoCapability(processes)
        # The session's wineserver and services are not the run's.
        names = sorted(fields["Name"] for fields in processes.values())
        self.assertIn("guest_ports.exe", names)
        self.assertFalse([name for name in names if name.startswith("wineserver") or name == "services.exe"], names)
        self.assertOnlyTheFault(step)

    def test_a_traced_run_records_the_bus_conversation_for_either_width(self):
        for build in GUEST.planned.windows:
            with self.subTest(build=build.name):
                step = self.step(build, "wine: run --trace through sudo")
                lines = plain(step.out)
                details = f"{step.name}\n$ {step.command}\nstdout:\n{step.out}\nstderr:\n{step.err}"
                self.assertEqual([line for line in lines if not line.startswith("trace ")],
                                 ["portset 0x0300: 768", "write16 0x0010 2:", "read16 0x0010 2: -1 -1",
                                  "outb 0x9000 66: 66", "inb 0x9000: 66", "reset", "exit 0",
                                  f"owner {GUEST_UID} mode 600", "real board begins 1"], details)
                self.assertBus(step.bus, [W(0x302, 0x4010), W(0x300, 1), W(0x300, 2), W(0x302, 0x4010), R(0x300),
                                          R(0x300), Wb(0x9000, 0x42), Rb(0x9000, 0x42), W(0x304, 0)])
                self.assertEqual(traced_accesses(lines), step.bus, details)

    def test_a_virtual_run_reaches_no_port_whatever_the_caller_holds(self):
        self.assertStep(self.step(self.fresh(), "wine: virtual, every port held"), 0,
                        out=["portset 0x0300: 768", "write16 0x0010 2:", "read16 0x0010 2: 1 2", "inw 0x00E0: -1",
                             "reset"], err=[], bus=[])

    def test_a_virtual_run_never_joins_a_session_it_did_not_start(self):
        # The caller's session, outside the host's restrictions, would serve
        # the host: its services.exe starts what `sc start` asks for, with no
        # seccomp filter and no_new_privs unset.
        joining = self.joining()
        step = self.step(joining, "wine: virtual, every port held, in the caller's session")
        self.assertStep(step, 3, out=[], bus=[])
        prefix = f"'{joining.prefix}'"
        self.assertEqual(len(plain(step.err)), 1, step.err)
        self.assertRegex(plain(step.err)[0],
                         "^" + re.escape(f"darozo: run: a Wine session runs in the prefix {prefix} (wineserver "
                                         "process ") + r"\d+" +
                         re.escape("), and this run did not start it: a host on the virtual board would be served "
                                   "by its processes, which are outside the host's restrictions; end the session "
                                   f"(WINEPREFIX={prefix} wineserver -k) or give the host another prefix "
                                   "(WINEPREFIX)") + "$")


def tearDownModule():
    if GUEST is None:
        return
    result = GUEST.boot
    stream_figures = []
    for build in GUEST.planned.builds:
        step, cases = GUEST.planned.board[build.name]
        _, mark, next_mark = cases[-1]
        lines = case_lines(step.out, mark, next_mark) or []
        match = re.match(r"stream 0x0300 (\d+): (\d+) ns", lines[0]) if lines else None
        if match:
            stream_figures.append(f"{build.name} {int(match.group(2)) / int(match.group(1)):.0f} ns")
    print(f"\nguest ({result.accelerator}): initramfs {GUEST.seconds_to_pack:.1f} s, QEMU start to exit "
          f"{result.seconds:.1f} s (kernel up {result.guest_up:.1f} s, checks {result.guest_done - result.guest_up:.1f} s), "
          f"{len(GUEST.planned.plan.steps)} steps, {GUEST.accesses_checked} bus accesses checked", file=sys.stderr)
    if stream_figures:
        print("cost per port access in the guest (16-bit reads streamed, QEMU tracing each): " +
              ", ".join(stream_figures), file=sys.stderr)
    wine_runs = ((GUEST.planned.windows[0], "wine: run through sudo, a session of its own"),
                 (GUEST.planned.windows[-1], "wine: run through sudo, joining the caller's session")) \
        if GUEST.planned.windows else ()
    for build, key in wine_runs:
        step = GUEST.planned.steps[(build.name, key)]
        clock = [float(line.split()[1]) for line in step.out.splitlines() if line.startswith("uptime ")]
        if len(clock) >= 2:
            print(f"{build.name} under Wine in the guest, {key.split(', ')[1]}: Wine's start and the host "
                  f"{clock[-1] - clock[-2] - WINE_HOST_WAITS_MS / 1000:.1f} s (its {WINE_HOST_WAITS_MS / 1000:.0f} s "
                  f"wait left out), the whole step {step.seconds:.1f} s", file=sys.stderr)
    wine_steps = [step for step in GUEST.planned.plan.steps if ": wine: " in step.name or step.name.startswith("wine: ")]
    if wine_steps:
        print(f"under Wine: prefixes made here in {GUEST.seconds_for_prefixes:.1f} s; in the guest " +
              ", ".join(f"{step.name} {step.seconds:.1f} s" for step in wine_steps) +
              f"; {sum(step.seconds for step in wine_steps):.1f} s in all", file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, help="NAME=DIRECTORY, the native build first")
    parser.add_argument("--windows", action="append", help="NAME=DIRECTORY, a Windows build whose hosts run under Wine")
    parser.add_argument("--kernel", required=True, help="the guest kernel, its modules/ beside it (tests/guest/kernel)")
    parser.add_argument("--sudo", required=True, help="Debian's sudo package, unpacked (tests/guest/debian-package)")
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=float, default=1200)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
