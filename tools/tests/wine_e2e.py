#!/usr/bin/env python3
"""Unchanged Windows hosts on the virtual board under Wine, end to end: a
host built against the hardware DLL, with that DLL beside it, run by
`darozo run --virtual`; and the runs the tool must refuse or explain.

Every run goes through tool_e2e's harness, which withholds CAP_SYS_RAWIO
first, and through cmake/run-under-wine, which gives it the tests' Wine
prefix of the host's width.

Usage: wine_e2e.py --tool PATH --run-under-wine PATH --width win32|win64
                   --host PATH --hardware-dll PATH --virtual-dll PATH
                   --builtins DIR --golden-decode PATH [TestClass...]
"""
import argparse
import fcntl
import hashlib
import os
import random
import re
import shutil
import string
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_e2e  # noqa: E402  (the tool's own end-to-end harness)

ARGS = None
TOOL_ENTRY = "darozo32,darozo64,*darozo32,*darozo64=b"
# What cmake/run-under-wine sets when the caller has nothing: no installer
# dialogs, no debugger for a host that faults.
QUIET_WINE = "mscoree,mshtml=;winedbg.exe=d"
MODULES = {"win32": ("darozo32", "i386-windows", "32-bit"), "win64": ("darozo64", "x86_64-windows", "64-bit")}
WINE_MARK = b"Wine builtin DLL" + bytes(16)


def folder_digest(folder):
    """Every file's name, mode and bytes, so that any change shows."""
    digest = hashlib.sha256()
    for root, folders, files in os.walk(folder):
        folders.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            digest.update(os.path.relpath(path, folder).encode() + b"\0" + oct(os.stat(path).st_mode).encode())
            with open(path, "rb") as file:
                digest.update(hashlib.sha256(file.read()).digest())
    return digest.hexdigest()


def normalised_trace(text):
    """The trace with what differs from run to run fixed, as the golden
    traces of tests/trace/ are: process numbers from 1000 in the order they
    appear, every time 0, the start time and the program's name."""
    processes = {}
    lines = text.splitlines()
    out = lines[:1]
    for line in lines[1:]:
        fields = line.split("\t")
        fields[1] = "0"
        fields[2] = str(processes.setdefault(fields[2], 1000 + len(processes)))
        if fields[3] == "begin":
            fields[9] = re.sub(r" started=.*", " started=2000-01-01T00:00:00.000Z program=trace_host", fields[9])
        out.append("\t".join(fields))
    return "\n".join(out) + "\n"


def wine_prefix(flavour):
    """The prefix of these tests alone: a host on the virtual board joins no
    Wine session that it did not start, and the prefix of the Windows
    presets' tests has theirs."""
    if "DAROZO32_WINEPREFIX" in os.environ:
        return os.environ["DAROZO32_WINEPREFIX"]
    state = os.environ.get("XDG_STATE_HOME", os.path.join(os.path.expanduser("~"), ".local", "state"))
    return os.path.join(state, "darozo32", f"wine-e2e-{flavour}")


class WineTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="darozo-wine-e2e-")
        self.module, self.folder, self.bits = MODULES[ARGS.width]
        # The host as a user has it: the program and the hardware DLL.
        self.host = os.path.join(self.directory, "host")
        os.mkdir(self.host)
        shutil.copy(ARGS.host, os.path.join(self.host, "host.exe"))
        shutil.copy(ARGS.hardware_dll, os.path.join(self.host, self.module + ".dll"))
        self.before = folder_digest(self.host)
        self.trace = os.path.join(self.directory, "host.trace")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def windows_path(self, path):
        return "Z:" + path.replace("/", "\\")

    def run_tool(self, *arguments, tool=None, environment=None, path=None, prefix=None):
        """Runs the tool in the host's folder, through run-under-wine in the
        prefix of the host's width, or of `prefix` (with `path` as the tool's
        PATH, if given); once more if Wine could not start the program, as it
        at times cannot."""
        search = ["env", f"PATH={path}"] if path is not None else []
        flavour = prefix or ARGS.width
        command = tool_e2e.RightWithheld.prefix() + [ARGS.run_under_wine, flavour, "--linux", *search,
                                                     tool or ARGS.tool, *arguments]
        env = {**os.environ, "WINEDEBUG": "-all", "DAROZO32_WINEPREFIX": wine_prefix(flavour), **(environment or {})}
        for attempt in range(2):
            result = subprocess.run(command, cwd=self.host, env=env, capture_output=True, timeout=300)
            result.out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
            result.err = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
            if "ShellExecuteEx failed" not in result.err or attempt == 1:
                return result
            if os.path.exists(self.trace):
                os.remove(self.trace)

    def assertNoRecords(self, why=None):
        """The tool makes the trace file before the host starts; no host's DLL wrote to it."""
        self.assertTrue(not os.path.exists(self.trace) or os.path.getsize(self.trace) == 0, why)

    def run_host(self, *program, environment=None, tool=None, path=None, prefix=None):
        return self.run_tool("--virtual", "--virtual-state", os.path.join(self.directory, "board.state"),
                             "--trace", self.trace, "run", "--base", "0x300", "--", *program, "every", "0x300",
                             tool=tool, environment=environment, path=path, prefix=prefix)

    def assert_on_the_virtual_board(self, result):
        self.assertEqual((result.returncode, result.out, result.err), (0, "", ""))
        with open(self.trace, encoding="utf-8") as file:
            normalised = normalised_trace(file.read())
        path = os.path.join(self.directory, "normalised.trace")
        with open(path, "w", encoding="utf-8") as file:
            file.write(normalised)
        decoded = subprocess.run([ARGS.tool, "trace", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        with open(ARGS.golden_decode, encoding="utf-8") as file:
            self.assertEqual(decoded.stdout, file.read())
        self.assert_host_folder_unchanged()

    def assert_host_folder_unchanged(self):
        self.assertEqual(folder_digest(self.host), self.before, "the host's folder changed")


class WineBuiltinMark(unittest.TestCase):
    def test_the_virtual_dll_with_the_32_bytes_after_the_dos_header_replaced(self):
        # --virtual-dll: the virtual DLL without its debugging information, as
        # the build marks it.
        module, folder, _ = MODULES[ARGS.width]
        with open(ARGS.virtual_dll, "rb") as file:
            plain = file.read()
        with open(os.path.join(ARGS.builtins, folder, module + ".dll"), "rb") as file:
            marked = file.read()
        self.assertEqual(plain[:2], b"MZ")
        self.assertEqual(int.from_bytes(plain[0x3C:0x40], "little"), 0x80, "MinGW's PE header at 0x80")
        self.assertEqual(marked[0x40:0x60], WINE_MARK)
        self.assertEqual(marked[:0x40] + marked[0x60:], plain[:0x40] + plain[0x60:])


class WindowsHostOnTheVirtualBoard(WineTest):
    def test_under_wine_with_a_trace_like_a_linux_hosts(self):
        self.assert_on_the_virtual_board(self.run_host("wine", "host.exe"))

    def test_as_the_program_itself(self):
        self.assert_on_the_virtual_board(self.run_host("./host.exe"))

    def test_as_the_program_itself_copied_without_the_right_to_run_it(self):
        os.chmod(os.path.join(self.host, "host.exe"), 0o644)
        self.before = folder_digest(self.host)
        self.assert_on_the_virtual_board(self.run_host("./host.exe"))

    def test_a_trace_cut_at_its_limit_fails_the_run(self):
        # The DLL under Wine cannot tell the tool; the tool reads the cut
        # record the host left.
        result = self.run_host("wine", "host.exe", environment={"DAROZO32_VIRTUAL_TRACE_LIMIT": "1K"})
        self.assertEqual(result.returncode, 3, result.err)
        self.assertRegex(result.err, r"^darozo: run: the bus trace of process \d+ \('[^']*host\.exe'\) is not "
                                     "whole: the trace file " + re.escape(self.trace) +
                                     r" reached its limit of 1024 bytes; this process's records from \d+ on are "
                                     r"not in it\n$")

    def test_a_32_bit_host_in_a_64_bit_prefix(self):
        if ARGS.width != "win32":
            self.skipTest("a 64-bit host needs a 64-bit prefix")
        self.assert_on_the_virtual_board(self.run_host("wine", "host.exe", prefix="win64"))

    def test_from_a_folder_inside_the_prefixs_drive_c(self):
        # The host's current drive is then C:, and the board's state and
        # trace, named by Linux paths, must still land where the tool put them.
        prefix = wine_prefix(ARGS.width)
        self.run_tool("version")  # makes the prefix, if it is not there
        inside = tempfile.mkdtemp(prefix="darozo-wine-e2e-", dir=os.path.join(prefix, "drive_c"))
        self.addCleanup(shutil.rmtree, inside, True)
        shutil.copytree(self.host, os.path.join(inside, "host"))
        self.host = os.path.join(inside, "host")
        self.assert_on_the_virtual_board(self.run_host("wine", "host.exe"))

    def test_the_callers_own_entries_for_the_modules_count_for_nothing(self):
        callers = f"{QUIET_WINE};{self.module}=n;*{self.module}=n,b;{self.module.upper()}.DLL=n"
        self.assert_on_the_virtual_board(self.run_host("wine", "host.exe",
                                                       environment={"WINEDLLOVERRIDES": callers}))


class RefusedOrExplained(WineTest):
    def test_an_entry_that_names_the_dll_beside_the_host_is_refused(self):
        entry = self.windows_path(self.host) + "\\" + self.module + "=n"
        result = self.run_host("wine", "host.exe", environment={"WINEDLLOVERRIDES": f"{QUIET_WINE};{entry}"})
        self.assertEqual((result.returncode, result.out), (3, ""))
        shown = entry if len(entry) <= 64 else entry[:32] + "..." + entry[-32:]
        self.assertEqual(result.err, f"darozo: run: WINEDLLOVERRIDES has the entry '{shown}', which names "
                                     f"{self.module} with a folder: Wine looks that up before darozo's "
                                     f"'{TOOL_ENTRY}', and with its load order (native) the host would not get "
                                     "the virtual board's DLL; leave the entry out for the virtual board\n")
        self.assertNoRecords()
        self.assert_host_folder_unchanged()

    def test_an_entry_set_after_the_tools_is_explained(self):
        # A start-up script of the host's own: Wine then loads the hardware
        # DLL, whose first port instruction faults.
        launcher = f'WINEDLLOVERRIDES="$WINEDLLOVERRIDES;*{self.module}=n" exec wine "$@"'
        result = self.run_host("sh", "-c", launcher, "launcher", "host.exe")
        self.assertEqual((result.returncode, result.out), (150, ""))
        self.assertEqual(result.err.splitlines()[-1],
                         "darozo: run: the host ended with status 150; if Wine ran it, that is "
                         "STATUS_PRIVILEGED_INSTRUCTION: it executed a port instruction, which the virtual board's "
                         "DLL never does, so it ran on another darozo32.dll or darozo64.dll (such as the hardware "
                         "one beside it, by a WINEDLLOVERRIDES entry set after darozo's) or does port I/O of its "
                         "own; nothing reached a port")
        self.assertNoRecords("the hardware DLL records no trace")
        self.assert_host_folder_unchanged()

    def test_a_session_the_run_did_not_start_is_never_joined(self):
        # A wineserver of this user's serves the prefix, as a session the
        # caller started before would: it holds its lock, as Wine's does, in
        # Wine's folder for the session or in the one Debian's Wine names in
        # the prefix. The host is never started in it.
        prefix = os.path.join(self.directory, "prefix")
        os.mkdir(prefix)
        status = os.stat(prefix)
        session = f"server-{status.st_dev:x}-{status.st_ino:x}"
        # As Debian's Wine names it (mkdtemp's "wine-XXXXXX"), a name of this
        # test's own: the tests of both widths may run at once.
        debians = "/tmp/wine-" + "".join(random.choice(string.ascii_letters + string.digits) for _ in range(6))
        for layout, top in (("Wine's", f"/tmp/.wine-{os.getuid()}"), ("Debian's", debians)):
            with self.subTest(layout=layout):
                folder = os.path.join(top, session)
                os.makedirs(folder, mode=0o700)
                self.addCleanup(shutil.rmtree, folder, True)
                if layout == "Debian's":
                    self.addCleanup(shutil.rmtree, top, True)
                    with open(os.path.join(prefix, "wineserver"), "w", encoding="utf-8") as named:
                        named.write(os.path.basename(top))
                with open(os.path.join(folder, "lock"), "w", encoding="utf-8") as lock:
                    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    result = subprocess.run(
                        [ARGS.tool, "--virtual", "--virtual-state", os.path.join(self.directory, "board.state"),
                         "run", "--base", "0x300", "--", "wine", "host.exe"], cwd=self.host, capture_output=True,
                        text=True, timeout=60, env={**os.environ, "WINEPREFIX": prefix, "WINEDEBUG": "-all"})
                self.assertEqual((result.returncode, result.stdout), (3, ""), result.stderr)
                self.assertEqual(result.stderr,
                                 f"darozo: run: a Wine session runs in the prefix '{prefix}' (wineserver process "
                                 f"{os.getpid()}), and this run did not start it: a host on the virtual board would be "
                                 "served by its processes, which are outside the host's restrictions; end the session "
                                 f"(WINEPREFIX='{prefix}' wineserver -k) or give the host another prefix (WINEPREFIX)\n")
                os.remove(os.path.join(folder, "lock"))
        self.assert_host_folder_unchanged()

    def test_without_the_folder_of_wine_builtins(self):
        # The tool with its virtual board for Linux hosts and nothing for
        # Wine: a tree of its own, laid out as the build tree is.
        tree = os.path.join(self.directory, "tree")
        top = os.path.dirname(os.path.dirname(ARGS.tool))
        virtual = os.path.relpath(ARGS.virtual_library_dir, top)
        shutil.copytree(ARGS.virtual_library_dir, os.path.join(tree, virtual), symlinks=True)
        os.makedirs(os.path.join(tree, "bin"))
        tool = os.path.join(tree, "bin", "darozo")
        shutil.copy(ARGS.tool, tool)
        for program in (("wine", "host.exe"), ("./host.exe",)):
            with self.subTest(program=program):
                result = self.run_host(*program, tool=tool)
                self.assertEqual((result.returncode, result.out), (3, ""))
                self.assertEqual(result.err, "darozo: run: a Windows host needs the virtual board's DLLs for Wine, "
                                             f"and there is no folder {tree}/lib/darozo32/wine (install the package "
                                             "darozo-wine-support)\n")
        self.assertNoRecords()
        self.assert_host_folder_unchanged()

    def test_a_program_after_wine_is_checked_as_a_program_is(self):
        os.mkfifo(os.path.join(self.directory, "pipe.exe"))
        cases = [
            ("./nosuch.exe", "cannot run it (No such file or directory)"),
            (self.directory, "is a folder, not a program"),
            (os.path.join(self.directory, "pipe.exe"), "is a FIFO, not a regular file, not a program"),
        ]
        for program, says in cases:
            with self.subTest(program=program):
                result = self.run_host("wine", program)
                self.assertEqual((result.returncode, result.out), (2, ""))
                self.assertEqual(result.err, f"darozo: PROGRAM '{program}': {says}\n")
        self.assertNoRecords()
        self.assert_host_folder_unchanged()

    def test_a_windows_program_without_wine(self):
        result = self.run_host("./host.exe", path="/nonexistent")
        self.assertEqual((result.returncode, result.out), (3, ""))
        self.assertEqual(result.err, f"darozo: run: PROGRAM './host.exe' is a {self.bits} Windows program, which "
                                     "runs under Wine, and there is no wine in PATH (Debian's package: wine)\n")
        result = self.run_host("wine", "host.exe", path="/nonexistent")
        self.assertEqual((result.returncode, result.out), (3, ""))
        self.assertEqual(result.err, "darozo: run: PROGRAM 'wine' is Wine, and there is no wine in PATH (Debian's "
                                     "package: wine)\n")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--run-under-wine", "--host", "--hardware-dll", "--virtual-dll", "--builtins",
                   "--golden-decode", "--virtual-library-dir"):
        parser.add_argument(option, required=True)
    parser.add_argument("--width", required=True, choices=sorted(MODULES))
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    for name in ("tool", "run_under_wine", "host", "hardware_dll", "virtual_dll", "builtins", "golden_decode",
                 "virtual_library_dir"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    tool_e2e.ARGS = argparse.Namespace(tool=ARGS.tool, emulator=None, host="")
    tool_e2e.RightWithheld.prefix()
    unittest.main(argv=[sys.argv[0], "-v"] + ARGS.tests)


if __name__ == "__main__":
    main()
