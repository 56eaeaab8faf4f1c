#!/usr/bin/env python3
"""End-to-end runs of the built darozo tool.

Every run of the tool goes through `Tool.run`, which on Linux withholds
CAP_SYS_RAWIO (and checks that it is really gone) before starting it: no
test here can reach real ports, even one that leaves out --virtual by
mistake. Every virtual board lives in a state file of the test's own.

Usage: tool_e2e.py --tool PATH [--emulator WORD]... [--host PATH] [--other-width-host PATH]
                   [--environment-host PATH] [--other-width-environment-host PATH] [TestClass...]
"""
import argparse
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
RAWIO_BIT = 1 << 17  # CAP_SYS_RAWIO


def capabilities(status_text):
    caps = {}
    for line in status_text.splitlines():
        if line.startswith("Cap"):
            name, value = line.split(":")
            caps[name] = int(value.strip(), 16)
    return caps


class RightWithheld:
    """The command prefix that starts a process without CAP_SYS_RAWIO."""

    _prefix = None

    @classmethod
    def prefix(cls):
        if cls._prefix is None:
            cls._prefix = cls._find()
        return cls._prefix

    @staticmethod
    def _lacks_rawio(prefix):
        try:
            result = subprocess.run(prefix + ["cat", "/proc/self/status"], capture_output=True, text=True, timeout=30)
        except OSError:
            return False
        if result.returncode != 0:
            return False
        caps = capabilities(result.stdout)
        # A root process regains whatever its bounding set holds when it
        # starts a program; another user's process does not.
        sets = ["CapEff", "CapPrm", "CapAmb"] + (["CapBnd"] if os.geteuid() == 0 else [])
        return all(name in caps and caps[name] & RAWIO_BIT == 0 for name in sets)

    @classmethod
    def _find(cls):
        if not sys.platform.startswith("linux"):
            raise RuntimeError("these tests run on a Linux host")
        candidates = [
            [],
            ["setpriv", "--inh-caps=-sys_rawio", "--bounding-set=-sys_rawio", "--"],
            ["capsh", "--drop=cap_sys_rawio", "--", "-c", 'exec "$@"', "darozo-test"],
        ]
        for prefix in candidates:
            if prefix and shutil.which(prefix[0]) is None:
                continue
            if cls._lacks_rawio(prefix):
                return prefix
        raise RuntimeError("cannot start a process without CAP_SYS_RAWIO; refusing to run the tool at all")


class Tool:
    def __init__(self, directory):
        self.directory = directory

    def command(self, *arguments):
        emulator = ARGS.emulator or []
        return RightWithheld.prefix() + emulator + [ARGS.tool] + list(arguments)

    @staticmethod
    def environment(extra):
        """The test's environment with `extra`'s settings; one set to None is left out."""
        # Never the user's own virtual board, even where a test names none.
        merged = {**os.environ, "DAROZO32_VIRTUAL_STATE": "default-board.state", **(extra or {})}
        return {name: value for name, value in merged.items() if value is not None}

    def run(self, *arguments, stdin=b"", environment=None, before_start=None):
        """`stdin`: bytes, or an open file to read from. `before_start` runs in
        the child process before the tool starts."""
        source = {"stdin": stdin} if hasattr(stdin, "fileno") else {"input": stdin}
        result = subprocess.run(self.command(*arguments), cwd=self.directory, capture_output=True,
                                env=self.environment(environment), timeout=120, preexec_fn=before_start, **source)
        result.out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        result.err = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return result

    def start(self, *arguments):
        """The tool running, its standard output and error pipes, for a test
        that must act while it runs."""
        return subprocess.Popen(self.command(*arguments), cwd=self.directory, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.environment(None))


def windows():
    return bool(ARGS.emulator)


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="darozo-e2e-")
        self.tool = Tool(self.directory)
        self.state = "board.state"

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as out:
            out.write(content)

    def read(self, name):
        with open(self.path(name), "rb") as source:
            return source.read()

    def virtual(self, *arguments, stdin=b"", environment=None):
        return self.tool.run("--virtual", "--virtual-state", self.state, *arguments, stdin=stdin,
                             environment=environment)

    def ok(self, result):
        self.assertEqual(result.returncode, 0, f"stdout: {result.out}\nstderr: {result.err}")
        return result

    def dump(self, address, count, fmt, *extra):
        return self.ok(self.virtual("dump", "--base", "0x300", "--address", address, "--count", str(count),
                                    "--format", str(fmt), *extra)).out


def raw_bytes(words, fmt):
    width = 3 if fmt == 24 else 2
    return b"".join(word.to_bytes(width, "little") for word in words)


def dump_rows(address, words, fmt):
    digits = 6 if fmt == 24 else 4
    rows = []
    for start in range(0, len(words), 8):
        cells = " ".join(f"{word:0{digits}X}" for word in words[start:start + 8])
        rows.append(f"{address + start:04X}: {cells}\n")
    return "".join(rows)


class VirtualBoardSessions(ToolTest):
    def test_version_names_both_versions(self):
        result = self.ok(self.tool.run("version"))
        self.assertRegex(result.out, r"darozo \d+\.\d+\.\d+\n")
        self.assertIn("interface version 3 (library), 3 (header)", result.out)

    def test_clock_reports_frequency_and_counter_with_units(self):
        result = self.ok(self.tool.run("clock"))
        self.assertRegex(result.out, r"frequency: [1-9]\d* Hz\n")
        self.assertRegex(result.out, r"counter: +\d+ ticks \(\d+\.\d{6} s\)\n")
        if not windows():
            self.assertIn("frequency: 1000000000 Hz", result.out)

    def test_text_round_trip_in_both_formats(self):
        cases = {
            16: [0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x1234, 42, 0xBEEF, 7],
            24: [0, 1, 0x7FFFFF, 0x800000, 0xFFFFFF, 0x123456, 42, 0xABCDEF, 7],
        }
        for fmt, words in cases.items():
            with self.subTest(format=fmt):
                text = "# an image\n" + " ".join(hex(w) for w in words[:4]) + "\n" + \
                       "\t".join(str(w) for w in words[4:]) + "   # decimal too\n"
                self.write("image.txt", text)
                result = self.ok(self.virtual("load", "--base", "0x300", "--address", "0x120", "--format", str(fmt),
                                              "--verify", "image.txt"))
                self.assertIn(f"wrote {len(words)} {fmt}-bit words at word address 0x0120 to 0x{0x120 + len(words) - 1:04X}",
                              result.out)
                self.assertIn(f"verified: all {len(words)} words read back as written", result.out)
                self.assertEqual(self.dump("0x120", len(words), fmt), dump_rows(0x120, words, fmt))
                # What dump wrote loads back where its rows say, and nowhere else.
                self.dump("0x120", len(words), fmt, "--output", "dump.txt")
                self.ok(self.virtual("load", "--base", "0x300", "--address", "0x200", "--format", str(fmt),
                                     "--verify", "-", stdin=b"0 " * len(words)))
                self.ok(self.virtual("load", "--base", "0x300", "--address", "0x120", "--format", str(fmt),
                                     "--verify", "dump.txt"))
                self.assertEqual(self.dump("0x120", len(words), fmt), dump_rows(0x120, words, fmt))
                elsewhere = self.virtual("load", "--base", "0x300", "--address", "0x200", "--format", str(fmt),
                                         "dump.txt")
                self.assertEqual(elsewhere.returncode, 2, elsewhere.err)
                self.assertEqual(elsewhere.err, "darozo: FILE 'dump.txt' is a dump whose first row is at word address "
                                                "0x0120, and --address is 0x0200; its rows load where they say (give "
                                                "--address 0x0120)\n")
                self.assertEqual(self.dump("0x200", len(words), fmt), dump_rows(0x200, [0] * len(words), fmt))

    def test_a_byte_order_mark_starts_a_text_file_and_is_a_word_in_a_raw_one(self):
        # As a Windows editor saves a file: a UTF-8 byte-order mark, CR LF.
        self.write("windows.txt", b"\xef\xbb\xbf0x123456 0xABCDEF\r\n7\r\n")
        result = self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "--verify", "windows.txt"))
        self.assertIn("wrote 3 24-bit words at word address 0x0000 to 0x0002", result.out)
        self.assertEqual(self.dump("0", 3, 24), "0000: 123456 ABCDEF 000007\n")
        self.write("mark.bin", b"\xef\xbb\xbf")
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "--raw", "mark.bin"))
        self.assertEqual(self.dump("0", 1, 24), "0000: BFBBEF\n")

    def test_raw_round_trip_in_both_formats(self):
        for fmt, words in {16: [0xFFFF, 0, 0x00FF, 0xFF00, 0x5A5A], 24: [0xFFFFFF, 0, 0x0000FF, 0xFF0000, 0x5A5A5A]}.items():
            with self.subTest(format=fmt):
                self.write("image.bin", raw_bytes(words, fmt))
                self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "--format", str(fmt), "--raw",
                                     "--verify", "image.bin"))
                self.dump("0", len(words), fmt, "--raw", "--output", "back.bin")
                self.assertEqual(self.read("back.bin"), raw_bytes(words, fmt))
                # Binary on standard output as well, with no newline translation.
                result = self.ok(self.virtual("dump", "--base", "0x300", "--address", "0", "--count", str(len(words)),
                                              "--format", str(fmt), "--raw"))
                self.assertEqual(result.stdout, raw_bytes(words, fmt))

    def test_memory_persists_across_invocations_and_a_reset(self):
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0x10", "-", stdin=b"0x111111 0x222222 0x333333\n"))
        before = self.read(self.state)
        self.assertEqual(self.dump("0x10", 3, 24), "0010: 111111 222222 333333\n")
        self.assertIn("reset the board at base port 0x0300", self.ok(self.virtual("reset", "--base", "0x300")).out)
        self.assertEqual(self.read(self.state), before, "a dump or a reset rewrote the state")
        # 16-bit words fill whole cells: the high byte goes.
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0x11", "--format", "16", "-", stdin=b"0xBEEF"))
        self.assertEqual(self.dump("0x10", 3, 24), "0010: 111111 00BEEF 333333\n")
        self.assertEqual(self.dump("0x10", 3, 16), "0010: 1111 BEEF 3333\n")

    def test_the_board_sits_at_the_given_base_only(self):
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "-", stdin=b"0x123456"))
        self.assertEqual(self.dump("0", 1, 24), "0000: 123456\n")
        other = self.ok(self.virtual("dump", "--base", "0x280", "--address", "0", "--count", "1")).out
        self.assertEqual(other, "0000: 123456\n", "the virtual board's memory follows it to any base")

    def test_the_last_word_address_is_usable(self):
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0x3FFE", "--verify", "-", stdin=b"0xAAAAAA 0xBBBBBB"))
        self.assertEqual(self.dump("0x3FF8", 8, 24), "3FF8: 000000 000000 000000 000000 000000 000000 AAAAAA BBBBBB\n")
        whole = self.dump("0", 0x4000, 16)
        self.assertEqual(len(whole.splitlines()), 0x4000 // 8)

    def test_dump_output_replaces_an_existing_file(self):
        self.write("out.txt", "old content that is longer than the dump\n" * 10)
        self.ok(self.virtual("load", "--base", "0x300", "--address", "4", "-", stdin=b"1 2"))
        result = self.dump("4", 2, 24, "--output", "out.txt")
        self.assertEqual(result, "")
        self.assertEqual(self.read("out.txt").replace(b"\r\n", b"\n"), b"0004: 000001 000002\n")
        self.assertEqual(sorted(os.listdir(self.directory)), ["board.state", "board.state.lock", "out.txt"])

    def test_an_output_that_names_an_open_descriptor_is_written_to_it_as_it_is(self):
        if windows():
            self.skipTest("/dev/stdout and /dev/fd are Linux's")
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "-", stdin=b"0x123456 0xABCDEF"))
        dump = "0000: 123456 ABCDEF\n"
        cases = [
            # (the descriptor, how the shell opens it on log.txt, --output, log.txt afterwards)
            (1, ">>", "/dev/stdout", "old\nbefore\n" + dump + "after\n"),
            (2, ">>", "/dev/stderr", "old\nbefore\n" + dump + "after\n"),
            (3, ">>", "/dev/fd/3", "old\nbefore\n" + dump + "after\n"),
            (1, ">>", "/proc/self/fd/1", "old\nbefore\n" + dump + "after\n"),
            (1, ">", "/dev/stdout", "before\n" + dump + "after\n"),
        ]
        for descriptor, redirection, output, after in cases:
            with self.subTest(redirection=f"{descriptor}{redirection}", output=output):
                self.write("log.txt", "old\n")
                tool = " ".join(shlex.quote(word) for word in self.tool.command(
                    "--virtual", "--virtual-state", self.state, "dump", "--base", "0x300", "--address", "0",
                    "--count", "2", "--output", output))
                script = (f"( echo before >&{descriptor}; {tool} || echo failed $? >&{descriptor}; "
                          f"echo after >&{descriptor} ) {descriptor}{redirection} log.txt")
                result = subprocess.run(["sh", "-c", script], cwd=self.directory, capture_output=True, text=True,
                                        timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read("log.txt").decode(), after)
                self.assertEqual(sorted(os.listdir(self.directory)), ["board.state", "board.state.lock", "log.txt"])

    def test_raw_ports_outside_the_board_are_silent_and_say_what_moved(self):
        cases = [
            (("inb", "0x80"), "0x0080: read byte 0xFF\n"),
            (("inw", "0x306"), "0x0306: read word 0xFFFF\n"),
            (("inb", "0xFFFF"), "0xFFFF: read byte 0xFF\n"),
            (("outb", "0x80", "0xA5"), "0x0080: wrote byte 0xA5\n"),
            (("outb", "128", "255"), "0x0080: wrote byte 0xFF\n"),
            (("outw", "0x3FF", "0xBEEF"), "0x03FF: wrote word 0xBEEF\n"),
            (("outw", "0", "0"), "0x0000: wrote word 0x0000\n"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.ok(self.virtual(*arguments)).out, expected)
        self.assertFalse(os.path.exists(self.path(self.state)), "raw port access touched the board's state")

    def test_raw_ports_reach_the_same_board_as_everything_else(self):
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "-", stdin=b"0x123456"))
        # The load's reset left the address register at 0, 24-bit words; the
        # registers are the board's, so each command goes on where the last
        # stopped: the first half, then the second.
        self.assertEqual(self.ok(self.virtual("inw", "0x300")).out, "0x0300: read word 0x1234\n")
        self.assertEqual(self.ok(self.virtual("inw", "0x302")).out, "0x0302: read word 0x0000\n")
        environment = {"DAROZO32_VIRTUAL_BASE": "0x280"}
        self.assertEqual(self.ok(self.virtual("inw", "0x280", environment=environment)).out, "0x0280: read word 0x0056\n")
        self.assertEqual(self.ok(self.virtual("inw", "0x300", environment=environment)).out, "0x0300: read word 0xFFFF\n")

    def test_a_poke_session_of_separate_commands_reaches_the_board_as_on_the_real_one(self):
        # (the commands, the dump's format, what it shows from word 0x10, where the address register ends)
        cases = [
            ([("outw", "0x302", "0x0010"), ("outw", "0x300", "0x1234"), ("outw", "0x300", "0x0056")], 24,
             "0010: 123456 000000\n", "0x0011"),
            ([("outw", "0x302", "0x4010"), ("outw", "0x300", "0x7777"), ("outw", "0x300", "0x8888")], 16,
             "0010: 7777 8888\n", "0x4012"),
            # A reset between the halves: the first is dropped, the address is 0 again.
            ([("outw", "0x302", "0x0010"), ("outw", "0x300", "0x1234"), ("reset", "--base", "0x300"),
              ("outw", "0x300", "0x0056")], 24, "0010: 000000 000000\n", "0x0000"),
        ]
        for number, (commands, bits, shown, address) in enumerate(cases):
            with self.subTest(commands=commands):
                self.state = f"poke{number}.state"
                for command in commands:
                    self.ok(self.virtual(*command))
                self.assertEqual(self.ok(self.virtual("inw", "0x302")).out, f"0x0302: read word {address}\n")
                self.assertEqual(self.dump("0x10", 2, bits), shown)

    def test_a_bad_base_in_the_environment_is_refused(self):
        out_of_range = "a board's base port must lie from 0x101 to 0x7FFF"
        not_a_number = "not a number (write decimal, or hex with 0x)"
        for value, problem in (("0x100", out_of_range), ("0x8000", out_of_range), ("board", not_a_number),
                               ("zz", not_a_number)):
            with self.subTest(value=value):
                result = self.virtual("inw", "0x300", environment={"DAROZO32_VIRTUAL_BASE": value})
                self.assertEqual(result.returncode, 2, result.err)
                self.assertEqual(result.err, f"darozo: DAROZO32_VIRTUAL_BASE '{value}': {problem}\n")

    def test_the_virtual_library_is_the_one_that_answers(self):
        # Nothing but the virtual library serves --virtual: without it the
        # tool refuses rather than reach for ports of its own.
        if windows():
            self.skipTest("the tool's copy here cannot be moved away from its DLLs under Wine")
        alone = self.path("alone")
        os.mkdir(alone)
        shutil.copy(ARGS.tool, alone)
        result = subprocess.run(RightWithheld.prefix() + [os.path.join(alone, os.path.basename(ARGS.tool)), "--virtual",
                                "--virtual-state", self.state, "inw", "0x300"], cwd=self.directory,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("cannot find the virtual board library", result.stderr)

    def test_every_command_has_help(self):
        for command in ["version", "clock", "inb", "inw", "outb", "outw", "dump", "load", "reset", "run"]:
            with self.subTest(command=command):
                result = self.ok(self.tool.run(command, "--help"))
                self.assertIn(f"Usage: darozo {command} ", result.out)

    def test_each_commands_help_names_the_global_options_it_takes(self):
        # `darozo run --virtual --trace t.trace ...`: options of darozo's own,
        # which the command's help would not list.
        for command in ["version", "clock", "inb", "inw", "outb", "outw", "dump", "load", "reset", "run"]:
            with self.subTest(command=command):
                out = self.ok(self.tool.run(command, "--help")).out
                for option in ["--virtual (the virtual board", "--virtual-state FILE", "--trace FILE"]:
                    self.assertIn(option, out)
        self.assertIn("with run, the host's port accesses too", self.ok(self.tool.run("run", "--help")).out)
        self.assertNotIn("--trace FILE", self.ok(self.tool.run("trace", "--help")).out)

    def test_the_help_points_only_at_what_the_tools_package_ships(self):
        out = self.ok(self.tool.run("--help")).out
        self.assertIn("darozo trace FILE reads it back (see darozo(1))", out)
        self.assertNotIn("docs/", out)


WORD_AT_THE_LAST_PORT = ("PORT '0xFFFF': a word at port 0xFFFF would take port 0x10000 too, past the last port, "
                         "0xFFFF; a word's port lies from 0 to 0xFFFE")


class BadInputs(ToolTest):
    """Refused input: the exit code, a message naming the culprit, and nothing written."""

    CASES = [
        # (arguments, standard input, exit code, text the message must hold)
        (["dump", "--base", "0x100", "--address", "0", "--count", "1"], b"", 2, "--base '0x100': a board's base port must lie from 0x101 to 0x7FFF"),
        (["dump", "--base", "0x8000", "--address", "0", "--count", "1"], b"", 2, "--base '0x8000'"),
        (["dump", "--base", "0x30g", "--address", "0", "--count", "1"], b"", 2, "--base '0x30g': not a number"),
        (["dump", "--base", "-1", "--address", "0", "--count", "1"], b"", 2, "--base"),
        (["dump", "--base", "0x300", "--address", "0x4000", "--count", "1"], b"", 2, "--address '0x4000': a word address must lie from 0x0 to 0x3FFF"),
        (["dump", "--base", "0x300", "--address", "0", "--count", "0"], b"", 2, "--count '0'"),
        (["dump", "--base", "0x300", "--address", "0", "--count", "0x4001"], b"", 2, "--count '0x4001'"),
        (["dump", "--base", "0x300", "--address", "0x3FF0", "--count", "0x11"], b"", 2, "17 words from word address 0x3FF0 would pass word address 0x3FFF"),
        (["dump", "--base", "0x300", "--address", "0", "--count", "1", "--format", "32"], b"", 2, "--format '32'"),
        (["dump", "--base", "0x300", "--address", "0", "--count", "4", "--output", "no/such/dir/out.txt"], b"", 2, "--output 'no/such/dir/out.txt': no/such/dir/out.txt: its folder no/such/dir cannot be opened ("),
        (["dump", "--address", "0", "--count", "1"], b"", 2, "--base"),
        (["load", "--base", "0x300", "--address", "0", "-"], b"1 2\n3 4\n5 zz 6\n", 2, "FILE '-' line 3: 'zz' is not a number"),
        (["load", "--base", "0x300", "--address", "0", "--format", "16", "-"], b"1\n0x10000\n", 2, "line 2: '0x10000' does not fit a 16-bit word"),
        (["load", "--base", "0x300", "--address", "0", "-"], b"0xFFFFFF 0x1000000", 2, "line 1: '0x1000000' does not fit a 24-bit word"),
        (["load", "--base", "0x300", "--address", "0", "-"], b"5 -1", 2, "line 1: '-1' is not a number"),
        (["load", "--base", "0x300", "--address", "0", "-"], b"1 99999999999999999999", 2, "'99999999999999999999' does not fit"),
        (["load", "--base", "0x300", "--address", "0x3FFE", "-"], b"1 2 3", 2, "3 words from word address 0x3FFE would pass word address 0x3FFF"),
        (["load", "--base", "0x300", "--address", "0", "-"], b"# only a comment\n\n", 2, "FILE '-' holds no words"),
        (["load", "--base", "0x300", "--address", "0", "-"], b"1\n\xef\xbb\xbf2\n", 2,
         "FILE '-' line 2: '\\xef\\xbb\\xbf2' is not a number (write decimal, or hex with 0x); it holds an invisible "
         "byte-order mark (U+FEFF), which only the very start of the file may hold"),
        # A dump's rows go where they say, in the format they were dumped in.
        (["load", "--base", "0x300", "--address", "0x100", "--verify", "-"], b"0100: 000001 000002\n0200: 000003 000004\n", 2,
         "darozo: FILE '-' line 2: the row '0200:' is at word address 0x0200, and the rows before end at 0x0101; a "
         "dump's rows load where they say, one after another, so this row must start at 0x0102\n"),
        (["load", "--base", "0x300", "--address", "0x300", "-"], b"0100: 000001 000002\n", 2,
         "darozo: FILE '-' is a dump whose first row is at word address 0x0100, and --address is 0x0300; its rows "
         "load where they say (give --address 0x0100)\n"),
        (["load", "--base", "0x300", "--address", "0x100", "-"], b"0100: 000001 000002\n0108 000001\n", 2,
         "darozo: FILE '-' line 2: '0108' starts no row of a dump (a word address in hex and a colon), and the lines "
         "before are rows of a dump; a word file holds one form or the other, not both\n"),
        (["load", "--base", "0x300", "--address", "0x100", "-"], b"0100: 1234 5678\n", 2,
         "darozo: FILE '-' line 1: '1234' is a word of a 16-bit dump (4 hex digits), and this load is of 24-bit "
         "words; load the file with --format 16\n"),
        (["load", "--base", "0x300", "--address", "0x100", "--format", "16", "-"], b"0100: 001234\n", 2,
         "darozo: FILE '-' line 1: '001234' is a word of a 24-bit dump (6 hex digits), and this load is of 16-bit "
         "words; load the file with --format 24\n"),
        (["load", "--base", "0x300", "--address", "0", "missing.txt"], b"", 2, "FILE 'missing.txt': cannot be opened"),
        (["load", "--base", "0x300", "--address", "0", "--raw", "--format", "24", "-"], b"\x01\x02\x03\x04", 2, "4 bytes are not a whole number of 3-byte words"),
        (["load", "--base", "0x300", "--address", "0", "--raw", "--format", "16", "-"], b"\x01\x02\x03", 2, "3 bytes are not a whole number of 2-byte words"),
        (["load", "--base", "0x300", "--address", "0", "--verify"], b"", 2, "FILE is required"),
        (["inb", "0x10000"], b"", 2, "PORT '0x10000': a port must lie from 0x0 to 0xFFFF"),
        (["inw", "port"], b"", 2, "PORT 'port': not a number"),
        (["inw", "0xFFFF"], b"", 2, WORD_AT_THE_LAST_PORT),
        (["outw", "0xFFFF", "1"], b"", 2, WORD_AT_THE_LAST_PORT),
        (["outb", "0x80", "0x100"], b"", 2, "VALUE '0x100': a byte value must lie from 0x0 to 0xFF"),
        (["outw", "0x80", "0x10000"], b"", 2, "VALUE '0x10000': a word value must lie from 0x0 to 0xFFFF"),
        (["outw", "0x80", "-1"], b"", 2,
         "darozo: VALUE '-1': negative numbers are not taken; a word value must lie from 0x0 to 0xFFFF\n"),
        (["dump", "--base", "0x300", "--address", "0", "--count", "-1"], b"", 2,
         "darozo: --count '-1': negative numbers are not taken; the count must lie from 0x1 to 0x4000\n"),
        (["outw", "0x80"], b"", 2, "VALUE is required"),
        (["reset", "--base", "0x40"], b"", 2, "--base '0x40'"),
        (["frobnicate"], b"", 2, "frobnicate"),
        ([], b"", 2, "subcommand"),
    ]

    def setUp(self):
        super().setUp()
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "-", stdin=b"0xAAAAAA 0xBBBBBB 0xCCCCCC 0xDDDDDD"))
        self.write("out.txt", "precious\n")

    def assertNothingWritten(self, state_before):
        self.assertEqual(self.read(self.state), state_before, "the board's state changed")
        self.assertEqual(self.read("out.txt"), b"precious\n", "the output file changed")
        self.assertEqual(sorted(os.listdir(self.directory)), ["board.state", "board.state.lock", "out.txt"])

    def test_table(self):
        state_before = self.read(self.state)
        for arguments, stdin, code, message in self.CASES:
            with self.subTest(arguments=arguments):
                result = self.virtual(*arguments, stdin=stdin)
                self.assertEqual(result.returncode, code, result.err)
                self.assertIn(message, result.err)
                self.assertRegex(result.err, r"^darozo: [^\n]+\n$", "one line, with the tool's name")
                self.assertEqual(result.out, "")
                self.assertNothingWritten(state_before)

    def test_the_parsers_messages_are_the_tools_too(self):
        cases = [
            (["run", "--base", "0x300"], "darozo: PROGRAM is required; see darozo run --help\n"),
            # The global options live in darozo --help.
            (["--virtual-state", "b.state", "version"],
             "darozo: --virtual-state requires --virtual; see darozo --help\n"),
            (["version", "--virtual-state", "b.state"],
             "darozo: --virtual-state requires --virtual; see darozo --help\n"),
            (["dump", "--base"], "darozo: --base: 1 required B missing; see darozo dump --help\n"),
            # An unknown option is named before what its absence leaves missing.
            (["version", "--bog\x1b[2Jus"],
             "darozo: '--bog\\x1b[2Jus' is not an option of darozo version; see darozo version --help\n"),
            (["dump", "--base", "0x300", "--adress", "0", "--count", "1"],
             "darozo: '--adress' is not an option of darozo dump; see darozo dump --help\n"),
            (["dump", "--base", "0x300", "--adress=0", "--count", "1"],
             "darozo: '--adress' is not an option of darozo dump; see darozo dump --help\n"),
            (["dump", "--base", "0x300", "--address", "0", "--count", "1", "-x"],
             "darozo: '-x' is not an option of darozo dump; see darozo dump --help\n"),
            ([], "darozo: A subcommand is required; see darozo --help\n"),
            # A host's options are its own only after --.
            (["run", "--base", "0x300", "./host", "--help"],
             "darozo: run: PROGRAM './host' comes without -- before it; put -- before the program and its arguments "
             "(darozo run --base B -- PROGRAM [ARGS...]), else their options are taken for darozo's\n"),
            (["run", "--base", "0x300", "./host", "--base", "0x280"],
             "darozo: run: PROGRAM './host' comes without -- before it; put -- before the program and its arguments "
             "(darozo run --base B -- PROGRAM [ARGS...]), else their options are taken for darozo's\n"),
            (["run", "./host", "--", "x"],
             "darozo: run: PROGRAM './host' comes without -- before it; put -- before the program and its arguments "
             "(darozo run --base B -- PROGRAM [ARGS...]), else their options are taken for darozo's\n"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.tool.run(*arguments)
                self.assertEqual(result.returncode, 2, result.err)
                self.assertEqual(result.err, message)
                self.assertEqual(result.out, "")

    def test_dump_into_the_output_file_leaves_it_alone_when_refused(self):
        state_before = self.read(self.state)
        result = self.virtual("dump", "--base", "0x300", "--address", "0x3FFF", "--count", "2", "--output", "out.txt")
        self.assertEqual(result.returncode, 2)
        self.assertIn("would pass word address 0x3FFF", result.err)
        self.assertNothingWritten(state_before)

    def test_a_damaged_state_is_refused_not_taken_for_a_blank_board(self):
        self.write(self.state, b"not a board")
        for arguments in (["dump", "--base", "0x300", "--address", "0", "--count", "1"],
                          ["load", "--base", "0x300", "--address", "0", "-"]):
            with self.subTest(arguments=arguments):
                result = self.virtual(*arguments, stdin=b"1 2 3")
                self.assertEqual(result.returncode, 3, result.err)
                self.assertIn("is not a virtual board state file", result.err)
                self.assertIn("board.state", result.err)
                self.assertEqual(self.read(self.state), b"not a board")

    def test_an_unexpected_error_exits_3_and_is_not_taken_for_bad_input(self):
        if windows():
            self.skipTest("the state folder comes from LOCALAPPDATA there")
        # No state folder from the environment and no temporary folder to
        # fall back on: nothing the tool refuses on purpose.
        nowhere = {"DAROZO32_VIRTUAL_STATE": "", "HOME": "", "XDG_STATE_HOME": "", "TMPDIR": "/nonexistent"}
        result = self.tool.run("--virtual", "dump", "--base", "0x300", "--address", "0", "--count", "1",
                               environment=nowhere)
        self.assertEqual(result.returncode, 3, result.err)
        self.assertEqual(result.out, "")
        self.assertRegex(result.err, r"^darozo: [^\n]+\n$")
        self.assertNotRegex(result.err.lower(), r"permission|access|rights")

    def test_the_state_option_needs_the_virtual_board(self):
        result = self.tool.run("--virtual-state", self.state, "inb", "0x80")
        self.assertEqual(result.returncode, 2, result.err)
        self.assertIn("--virtual", result.err)

    def test_run_on_the_real_board_needs_the_right_and_linux(self):
        if windows():
            result = self.tool.run("run", "--base", "0x300", "--", "true")
            self.assertEqual(result.returncode, 2, result.err)
            self.assertIn("run: needs --virtual", result.err)
            result = self.virtual("run", "--base", "0x300", "--", "true")
            self.assertEqual(result.returncode, 2, result.err)
            self.assertIn("on Linux only", result.err)
            return
        # A host of the tool's own width: the tool refuses any other first.
        host = ARGS.host or "true"
        result = self.tool.run("run", "--base", "0x300", "--ports", "0x378-0x37A", "--user", "root", "--", host)
        self.assertEqual(result.returncode, 3, result.err)
        self.assertIn("no permission for ports 0x0300 to 0x0305 (ioperm", result.err)
        self.assertIn("): " + refusal_advice(), result.err)
        result = self.virtual("run", "--base", "0x300", "--ports", "0x378-0x37A", "--", "true")
        self.assertEqual(result.returncode, 2, result.err)
        self.assertIn("--ports is for a real board", result.err)


class TracedRunOnTheRealBoard(ToolTest):
    """run --base --trace says before the run when the host executes IN and
    OUT itself: here the host then gets no port (exit 3), and the warning
    comes first."""

    WARNING = ("asks for port rights itself (it imports ioperm or iopl) and loads no darozo32 library: any IN and "
               "OUT it executes itself are not traced, only the accesses made through the library")

    def test_a_host_that_does_its_own_port_io_is_named(self):
        if not (ARGS.host and ARGS.environment_host and ARGS.own_ports_host):
            self.skipTest("needs the hosts (--host, --environment-host, --own-ports-host)")
        # The environment host asks for ports, executes no IN or OUT, and
        # is named all the same: what it imports is all the tool looks at.
        for host, warned in [(ARGS.own_ports_host, True), (ARGS.environment_host, True), (ARGS.host, False),
                             ("sh", False)]:
            with self.subTest(host=os.path.basename(host)):
                result = self.tool.run("--trace", "t.trace", "run", "--base", "0x300", "--user", "root", "--", host,
                                       "0x300")
                self.assertEqual(result.returncode, 3, result.err)
                lines = result.err.splitlines()
                if warned:
                    self.assertEqual(lines[0], f"darozo: run: PROGRAM '{host}' {self.WARNING}")
                    self.assertTrue(os.path.isabs(host))
                self.assertEqual(sum(self.WARNING in line for line in lines), 1 if warned else 0, result.err)
                self.assertIn("no permission for ports 0x0300 to 0x0305 (ioperm", lines[-1])
        # Without --trace nothing is said of it.
        result = self.tool.run("run", "--base", "0x300", "--user", "root", "--", ARGS.own_ports_host, "0x300")
        self.assertNotIn(self.WARNING, result.err)


class UntrustedInput(ToolTest):
    """Input made to do harm: endless, larger than the board, or full of terminal
    controls. The tool reads no more than its limit, refuses with exit 2 and a
    message that names the limit, and prints no control byte."""

    RAW_LIMIT = "more than 49152 bytes, what the board's 16384 words take as raw 24-bit words (3 bytes each)"
    TEXT_LIMIT = "more than 1048576 bytes, the most a word file may take (64 bytes for each of the board's 16384 words)"

    def setUp(self):
        super().setUp()
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0", "-", stdin=b"0xAAAAAA 0xBBBBBB"))

    def refused(self, arguments, stdin=b""):
        state_before = self.read(self.state)
        result = self.virtual(*arguments, stdin=stdin)
        self.assertEqual(result.returncode, 2, result.err)
        self.assertEqual(result.out, "")
        self.assertEqual(self.read(self.state), state_before, "the board's state changed")
        return result

    def test_an_endless_input_is_refused_at_its_limit(self):
        load = ["load", "--base", "0x300", "--address", "0"]
        cases = [
            (load + ["--raw", "-"], f"FILE '-': {self.RAW_LIMIT}"),
            (load + ["--raw", "--format", "16", "-"], "FILE '-': more than 32768 bytes, what the board's 16384 words "
                                                      "take as raw 16-bit words (2 bytes each)"),
            (load + ["-"], f"FILE '-': {self.TEXT_LIMIT}"),
        ]
        if not windows():
            cases += [
                (load + ["--raw", "/dev/zero"], f"FILE '/dev/zero': {self.RAW_LIMIT}"),
                (load + ["/dev/zero"], f"FILE '/dev/zero': {self.TEXT_LIMIT}"),
            ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments), open("/dev/zero", "rb") as zeros:
                self.assertIn(message, self.refused(arguments, stdin=zeros).err)

    def test_a_file_that_fills_the_board_loads_and_one_word_more_is_refused(self):
        cases = [
            # (format, raw, the whole board's file, one word more, the refusal)
            (24, True, raw_bytes([0x5A5A5A] * 0x3FFF + [0xC0FFEE], 24), b"\x01\x02\x03", self.RAW_LIMIT),
            (16, True, raw_bytes([0x5A5A] * 0x3FFF + [0xBEEF], 16), b"\x01\x02",
             "more than 32768 bytes, what the board's 16384 words take as raw 16-bit words (2 bytes each)"),
            (24, False, b"0x5A5A5A # a word\n" * 0x3FFF + b"0xC0FFEE\n", b"7\n",
             "16385 words are more than the board's memory holds (16384)"),
        ]
        for fmt, raw, whole, more, refusal in cases:
            with self.subTest(format=fmt, raw=raw):
                self.write("whole.image", whole)
                self.write("more.image", whole + more)
                load = ["load", "--base", "0x300", "--address", "0", "--format", str(fmt)] + (["--raw"] if raw else [])
                result = self.ok(self.virtual(*load, "--verify", "whole.image"))
                self.assertIn(f"wrote 16384 {fmt}-bit words at word address 0x0000 to 0x3FFF", result.out)
                last = "C0FFEE" if fmt == 24 else "BEEF"
                self.assertEqual(self.dump("0x3FFF", 1, fmt), f"3FFF: {last}\n")
                self.assertIn(f"FILE 'more.image': {refusal}", self.refused(load + ["more.image"]).err)

    def test_a_quoted_word_is_escaped_and_cut(self):
        load = ["load", "--base", "0x300", "--address", "0", "-"]
        long_word = b"\x1b]0;owned\x07" + b"A" * 1000 + b"\x1b[2J"
        cases = [
            (load, b"1 2\n3 \x1b[31mred\n",
             r"FILE '-' line 2: '\x1b[31mred' is not a number (write decimal, or hex with 0x)"),
            (load, b"1 " + long_word + b" 2",
             r"FILE '-' line 1: '\x1b]0;owned\x07" + "A" * 22 + "..." + "A" * 28 + r"\x1b[2J' is not a number"),
            (load, b"0x" + b"0" * 200 + b"1000000", "'0x" + "0" * 30 + "..." + "0" * 25 + "1000000' does not fit"),
            (["dump", "--base", "\x1b[2J0x300", "--address", "0", "--count", "1"], b"",
             r"--base '\x1b[2J0x300': not a number"),
            (["frob\x1b[2J"], b"", r"darozo: 'frob\x1b[2J' is not a command"),
            (["load", "--base", "0x300", "--address", "0", "no-such-\x1b[5m" + "d" * 100 + ".txt"], b"",
             r"FILE 'no-such-\x1b[5m" + "d" * 20 + "..." + "d" * 28 + ".txt': cannot be opened"),
        ]
        if not windows():
            # Wine hands a program its arguments in a code page without C1 controls.
            cases.append((["dump", "--base", "0x300", "--address", "0", "--count", "1", "--format", "\x9b" + "1"], b"",
                          r"--format '\xc2\x9b1': the word format is 16 or 24"))
        for arguments, stdin, message in cases:
            with self.subTest(arguments=arguments):
                result = self.refused(arguments, stdin=stdin)
                self.assertIn(message, result.err)
                self.assertNotIn("\x1b", result.err)
                self.assertNotIn("\x07", result.err)

    TRACE_HEADER = "#seq\ttime_ns\tpid\tkind\twidth\tport\tvalue\tcall\tfunction\targuments\n"

    @staticmethod
    def begin_record(pid, program="/bin/host"):
        return f"1\t100\t{pid}\tbegin\t-\t-\t-\t-\t-\tformat=1 base=0x0300 program={program}\n"

    def test_a_trace_past_its_limits_is_refused_naming_the_line(self):
        self.write("long.trace", (self.TRACE_HEADER + self.begin_record(7, "p" * 70000)).encode())
        self.write("many.trace", (self.TRACE_HEADER + "".join(self.begin_record(pid) for pid in range(1, 65538))).encode())
        endless = ": more than 65536 bytes without a line end: not a trace record"
        cases = [
            (["trace", "-"], True, f"FILE '-' line 1{endless}"),
            (["trace", "--json", "-"], True, f"FILE '-' line 1{endless}"),
            (["trace", "long.trace"], False, f"FILE 'long.trace' line 2{endless}"),
        ]
        if not windows():
            cases.append((["trace", "/dev/zero"], False, f"FILE '/dev/zero' line 1{endless}"))
        for arguments, zeros, message in cases:
            with self.subTest(arguments=arguments), open("/dev/zero", "rb") as source:
                self.assertIn(message, self.refused(arguments, stdin=source if zeros else b"").err)
        # Read up to the line past a limit, with the same status.
        result = self.virtual("trace", "many.trace")
        self.assertEqual(result.returncode, 2, result.err)
        self.assertEqual(result.err, "darozo: FILE 'many.trace' line 65538: a record of process 65537, past 65536 "
                                     "processes: darozo trace follows at most 65536 in one trace; read up to there: "
                                     "65536 records\n")
        self.assertIn("summary: 65536 processes, 65536 records, 0 port accesses", result.out)

    def test_a_trace_of_65536_processes_decodes(self):
        self.write("many.trace", (self.TRACE_HEADER + "".join(self.begin_record(pid) for pid in range(1, 65537))).encode())
        self.assertIn("summary: 65536 processes, 65536 records, 0 port accesses", self.ok(self.tool.run("trace", "many.trace")).out)

    def test_terminal_controls_in_a_trace_come_out_escaped(self):
        program = "\x1b]0;owned\x07/bin/\x1b[31mh\u00e9st\x7f\u009b2J"
        self.write("controls.trace", (self.TRACE_HEADER + self.begin_record(7, program)).encode())
        text = self.ok(self.tool.run("trace", "controls.trace"))
        self.assertIn(r"begin: \x1b]0;owned\x07/bin/\x1b[31mh" + "\u00e9" + r"st\x7f\xc2\x9b2J, started ?", text.out)
        decoded = json.loads(self.ok(self.tool.run("trace", "--json", "controls.trace")).stdout.decode("utf-8"))
        self.assertEqual(decoded["operations"][0]["program"], program)
        for out in (text.stdout, self.tool.run("trace", "--json", "controls.trace").stdout):
            self.assertFalse(any(byte < 0x20 and byte not in b"\r\n" or byte == 0x7F for byte in out), out[:300])


def plant(root, lines):
    """Makes a folder's contents from lines: "name/" a folder (0755), "name/ 1777" one with that mode,
    "name = text" a file, "name -> target" a symbolic link."""
    for line in lines:
        if " -> " in line:
            name, target = line.split(" -> ", 1)
            os.symlink(target, os.path.join(root, name))
        elif " = " in line:
            name, text = line.split(" = ", 1)
            with open(os.path.join(root, name), "w") as out:
                out.write(text)
        else:
            name, _, mode = line.partition("/ ") if "/ " in line else (line.rstrip("/"), "", "755")
            os.mkdir(os.path.join(root, name))
            os.chmod(os.path.join(root, name), int(mode, 8))


def tree(root):
    """A folder's contents in the lines of `plant` (folders without their modes), sorted."""
    lines = []
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            shown = os.path.relpath(path, root)
            if os.path.islink(path):
                lines.append(f"{shown} -> {os.readlink(path)}")
            elif os.path.isdir(path):
                lines.append(f"{shown}/")
            else:
                with open(path, "rb") as source:
                    content = source.read()
                # A whole state file is shown by its magic.
                whole_state = content.startswith(b"DRZBOARD") and len(content) > 8
                lines.append(f"{shown} = " + ("DRZBOARD ..." if whole_state else content.decode()))
    return sorted(lines)


class PlacesOthersCouldChange(ToolTest):
    """The virtual board's files where another user could replace them, or could have made a link: refused, with
    one line saying why, and nothing written there or through the link."""

    STATE_ADVICE = ("another user could replace the virtual board's state there; choose another folder with"
                    " --virtual-state or DAROZO32_VIRTUAL_STATE")
    TRACE_ADVICE = ("another user could replace the bus trace there; choose another folder with --trace or"
                    " DAROZO32_VIRTUAL_TRACE; no trace is recorded")

    REFUSED = [
        # (the folder before, --virtual-state, --trace, exit code, the line ("@" is the folder), the folder after)
        (["place/", "victim = precious", "place/board.state.lock -> ../victim"], "place/board.state", None, 3,
         "darozo: the lock file @/place/board.state.lock is a symbolic link; refused",
         ["place/", "place/board.state.lock -> ../victim", "victim = precious"]),
        (["victim = precious", "bus.trace -> victim"], "board.state", "bus.trace", 2,
         "darozo: --trace '@/bus.trace': the trace file @/bus.trace is a symbolic link; refused",
         ["bus.trace -> victim", "victim = precious"]),
        (["place/ 777"], "place/board.state", None, 3,
         "darozo: the folder @/place is writable by others and not sticky; " + STATE_ADVICE, ["place/"]),
        (["place/ 775"], "place/board.state", None, 3,
         "darozo: the folder @/place is writable by its group and not sticky; " + STATE_ADVICE, ["place/"]),
        (["tmp/ 1777", "mine/", "tmp/place -> ../mine"], "tmp/place/board.state", None, 3,
         "darozo: the folder @/tmp/place is a symbolic link in a folder where other users can make one; refused",
         ["mine/", "tmp/", "tmp/place -> ../mine"]),
        (["shared/ 777"], "board.state", "shared/bus.trace", 2,
         "darozo: --trace '@/shared/bus.trace': the folder @/shared is writable by others and not sticky; " +
         TRACE_ADVICE.replace("; no trace is recorded", ""),
         ["shared/"]),
    ]

    def setUp(self):
        super().setUp()
        if windows():
            self.skipTest("folder modes and symbolic links as Linux has them")

    def place(self, case, before):
        root = self.path(f"case{case}")
        os.mkdir(root, 0o700)
        plant(root, before)
        return root

    def board(self, root, state, trace, *arguments, stdin=b""):
        options = ["--virtual", "--virtual-state", os.path.join(root, state)]
        if trace:
            options += ["--trace", os.path.join(root, trace)]
        return self.tool.run(*options, *arguments, stdin=stdin)

    def test_refused_with_one_line_and_nothing_written(self):
        for case, (before, state, trace, code, line, after) in enumerate(self.REFUSED):
            with self.subTest(before=before, state=state, trace=trace):
                root = self.place(case, before)
                result = self.board(root, state, trace, "dump", "--base", "0x300", "--address", "0", "--count", "1")
                self.assertEqual(result.returncode, code, result.err)
                self.assertEqual(result.err, line.replace("@", root) + "\n")
                self.assertEqual(tree(root), after)

    def test_a_folder_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("giving a folder to another user needs root")
        root = self.place("-another-user", ["place/"])
        os.chown(os.path.join(root, "place"), 12345, -1)
        result = self.board(root, "place/board.state", None, "dump", "--base", "0x300", "--address", "0",
                            "--count", "1")
        self.assertEqual(result.returncode, 3, result.err)
        self.assertEqual(result.err, f"darozo: the folder {root}/place belongs to another user (uid 12345); "
                                     + self.STATE_ADVICE + "\n")
        self.assertEqual(tree(root), ["place/"])

    def test_a_dump_of_another_users_state_leaves_no_lock_file_beside_it(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        root = self.place("-another-users-state", ["place/ 1777", "place/board.state = DRZBOARD"])
        os.chown(os.path.join(root, "place", "board.state"), 12345, -1)
        result = self.board(root, "place/board.state", None, "dump", "--base", "0x300", "--address", "0",
                            "--count", "1")
        self.assertEqual(result.returncode, 3, result.err)
        self.assertEqual(result.err, f"darozo: the virtual board's state {root}/place/board.state belongs to another "
                                     f"user (uid 12345); refused\n")
        self.assertEqual(tree(root), ["place/", "place/board.state = DRZBOARD"])

    def test_the_users_own_and_sticky_folders_keep_the_board_for_the_user_alone(self):
        for case, before in enumerate([["place/"], ["place/ 1777"], ["place/ 700"]]):
            with self.subTest(before=before):
                root = self.place(case, before)
                self.ok(self.board(root, "place/board.state", "place/bus.trace", "load", "--base", "0x300",
                                   "--address", "0", "-", stdin=b"0x123456"))
                result = self.ok(self.board(root, "place/board.state", None, "dump", "--base", "0x300",
                                            "--address", "0", "--count", "1"))
                self.assertEqual(result.out, "0000: 123456\n")
                for name in ("board.state", "board.state.lock", "bus.trace"):
                    self.assertEqual(os.stat(os.path.join(root, "place", name)).st_mode & 0o777, 0o600, name)


class StateFolderTest(ToolTest):
    """The virtual board's state where its caller may not write: run as the user 65534 when the tests run as root
    (root may write anywhere), as the user running them otherwise."""

    STATE_ADVICE = "choose another folder with --virtual-state or DAROZO32_VIRTUAL_STATE"

    def setUp(self):
        super().setUp()
        if windows():
            self.skipTest("folder modes as Linux has them")
        self.caller = None
        if os.geteuid() == 0:
            try:
                pwd.getpwuid(NOBODY)
            except KeyError:
                self.skipTest("no user 65534 in the user database")
            self.caller = NOBODY
            os.chmod(self.directory, 0o755)

    def folder(self, name, mode):
        """A folder of the caller's own with `mode`."""
        path = self.path(name)
        os.mkdir(path)
        if self.caller is not None:
            os.chown(path, self.caller, self.caller)
        os.chmod(path, mode)
        return path

    def as_caller(self, *arguments, stdin=b"", environment=None):
        environment = dict(environment or {})
        if self.caller is not None:
            environment.update(SUDO_UID=str(self.caller), SUDO_GID=str(self.caller))
        return self.tool.run(*arguments, stdin=stdin, environment=environment)


class NoWritableStateFolder(StateFolderTest):
    """A missing state is a blank board and needs no folder: only a write-out makes one, and one that cannot be
    made says where else the state may go."""

    READERS = [
        (["dump", "--base", "0x300", "--address", "0", "--count", "2"], "0000: 000000 000000\n"),
        (["inw", "0x300"], "0x0300: read word 0x0000\n"),
        (["version"], None),
        (["clock"], None),
    ]

    def places(self):
        """(variables, the first folder that cannot be made, what a load says)"""
        locked = self.folder("locked", 0o555)
        places = [({"XDG_STATE_HOME": f"{locked}/state", "HOME": "/nonexistent"}, f"{locked}/state",
                   f"darozo: the folder {locked}/state/darozo32 for the virtual board's state cannot be made "
                   f"({locked}/state: Permission denied); {self.STATE_ADVICE}\n")]
        # A service's or a cron job's missing home: the user database's home of 65534 when root starts the tool
        # for it; this one otherwise. Root could make it, and must not.
        if not os.path.exists("/nonexistent") and (self.caller is None or
                                                   pwd.getpwuid(self.caller).pw_dir == "/nonexistent"):
            places.append(({"XDG_STATE_HOME": "", "HOME": "/nonexistent"}, "/nonexistent",
                           "darozo: the home folder /nonexistent (HOME) does not exist, and the folder "
                           "/nonexistent/.local/state/darozo32 for the virtual board's state would be in it; name "
                           "another state with --virtual-state or DAROZO32_VIRTUAL_STATE\n"))
        return places

    def test_a_reader_makes_no_folder_and_a_writer_says_where_else(self):
        for variables, first, refusal in self.places():
            environment = dict(variables, DAROZO32_VIRTUAL_STATE="")
            for arguments, out in self.READERS:
                with self.subTest(variables=variables, arguments=arguments):
                    result = self.as_caller("--virtual", *arguments, environment=environment)
                    self.assertEqual(result.returncode, 0, result.err)
                    self.assertEqual(result.err, "")
                    if out is not None:
                        self.assertEqual(result.out, out)
                    self.assertFalse(os.path.exists(first), f"{first} was made")
            with self.subTest(variables=variables, arguments="load"):
                result = self.as_caller("--virtual", "load", "--base", "0x300", "--address", "0", "-",
                                        stdin=b"0x123456", environment=environment)
                self.assertEqual(result.returncode, 3, result.err)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err, refusal)
                self.assertFalse(os.path.exists(first), f"{first} was made")


class ReadOnlyStateFolder(StateFolderTest):
    """A load whose words cannot be written out fails, even when the state already holds them."""

    def test_a_load_that_cannot_be_written_out_says_the_words_are_lost(self):
        place = self.folder("place", 0o700)
        state = os.path.join(place, "board.state")
        load = ["--virtual", "--virtual-state", state, "load", "--base", "0x300", "--address", "0"]
        self.ok(self.as_caller(*load, "-", stdin=b"0x111111 0x222222"))
        os.chmod(place, 0o500)
        before = self.read(state)
        lost = (f"darozo32 virtual board: virtual board state {state}: no new file can be made in its folder {place}"
                f" (Permission denied)\n"
                f"darozo: the virtual board's state {state} was not written out; the words reached the board but not "
                f"the state, and are lost\n")
        for words, extra in ((b"0x111111 0x222222", []), (b"0x111111 0x222222", ["--verify"]),
                             (b"0x333333", ["--verify"])):
            with self.subTest(words=words, extra=extra):
                result = self.as_caller(*load, *extra, "-", stdin=words)
                self.assertEqual(result.returncode, 3, result.err)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err, lost)
                self.assertEqual(self.read(state), before)
        dump = self.ok(self.as_caller("--virtual", "--virtual-state", state, "dump", "--base", "0x300", "--address",
                                      "0", "--count", "2"))
        self.assertEqual(dump.out, "0000: 111111 222222\n")


class ReadOnlyFileSystem(ToolTest):
    """A state nobody can write (a reference image on a read-only file system, a folder no file can be made in)
    is read without a lock and unchanged; a write says which state and why."""

    WORDS = b"0x111111 0x222222"

    def setUp(self):
        super().setUp()
        if windows():
            self.skipTest("mounts as Linux has them")

    def in_namespace(self, script):
        """Runs `script` (sh) as root of a user and mount namespace of its own, where it may mount."""
        probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"no user and mount namespace here: {probe.stderr.strip()}")
        result = subprocess.run(["unshare", "-rm", "sh", "-c", script], cwd=self.directory, capture_output=True,
                                text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def tool_line(self, name, state, *arguments):
        """A line of shell that runs the tool and keeps its output, error and status as NAME.out, .err, .rc."""
        command = " ".join(shlex.quote(word) for word in self.tool.command("--virtual", "--virtual-state", state,
                                                                             *arguments))
        return f"{command} <words >{name}.out 2>{name}.err; echo $? >{name}.rc\n"

    def outcome(self, name):
        return int(self.read(f"{name}.rc")), self.read(f"{name}.out").decode(), self.read(f"{name}.err").decode()

    def test_a_state_on_a_read_only_file_system_is_read_and_never_written(self):
        self.write("words", self.WORDS)
        mount = self.path("ro")
        os.mkdir(mount)
        state = os.path.join(mount, "place", "b.state")
        dump = ["dump", "--base", "0x300", "--address", "0", "--count", "2"]
        script = (f"mount -t tmpfs tmpfs {mount} && mkdir -m 700 {mount}/place || exit 9\n"
                  + self.tool_line("load", state, "load", "--base", "0x300", "--address", "0", "-")
                  + f"rm {state}.lock && mount -o remount,ro {mount} || exit 9\n"
                  + self.tool_line("dump", state, *dump)
                  + self.tool_line("inw", state, "inw", "0x300")
                  + self.tool_line("again", state, "load", "--base", "0x300", "--address", "0", "-")
                  + self.tool_line("outw", state, "outw", "0x302", "0x4010")
                  + self.tool_line("after", state, *dump)
                  + f"ls -A {mount}/place >listing\n")
        self.in_namespace(script)
        self.assertEqual(self.outcome("load")[0], 0, self.outcome("load"))
        self.assertEqual(self.outcome("dump"), (0, "0000: 111111 222222\n", ""))
        self.assertEqual(self.outcome("inw"), (0, "0x0300: read word 0x1111\n", ""))
        cause = (f"virtual board state {state}: no new file can be made in its folder {mount}/place "
                 f"(Read-only file system)")
        self.assertEqual(self.outcome("again"),
                         (3, "", f"darozo32 virtual board: {cause}\ndarozo: the virtual board's state {state} was "
                                 f"not written out; the words reached the board but not the state, and are lost\n"))
        self.assertEqual(self.outcome("outw"), (3, "", f"darozo: {cause}\n"))
        self.assertEqual(self.outcome("after"), (0, "0000: 111111 222222\n", ""))
        self.assertEqual(self.read("listing").decode(), "b.state\n", "a lock file or anything else was left")

    def test_a_folder_where_no_file_can_be_made_is_read_and_never_written(self):
        if os.geteuid() != 0 or not os.path.isdir("/sys/kernel"):
            self.skipTest("needs root and /sys/kernel (root may make files in any other folder)")
        state = "/sys/kernel/darozo-e2e.state"
        dump = self.tool.run("--virtual", "--virtual-state", state, "dump", "--base", "0x300", "--address", "0",
                             "--count", "1")
        self.assertEqual((dump.returncode, dump.out, dump.err), (0, "0000: 000000\n", ""))
        outw = self.tool.run("--virtual", "--virtual-state", state, "outw", "0x302", "0x4010")
        self.assertEqual((outw.returncode, outw.out), (3, ""))
        self.assertEqual(outw.err, f"darozo: virtual board state {state}: no new file can be made in its folder "
                                   f"/sys/kernel (Permission denied)\n")
        self.assertFalse(os.path.exists(state + ".lock"))


class MissingHome(ToolTest):
    """A service's or a cron job's HOME that does not exist: the tool makes no home folder."""

    def test_a_write_says_the_home_is_missing_and_how_to_name_a_state_and_a_read_makes_nothing(self):
        if windows():
            self.skipTest("the state folder comes from LOCALAPPDATA there")
        home = self.path("gone")
        environment = {"HOME": home, "XDG_STATE_HOME": "", "DAROZO32_VIRTUAL_STATE": ""}
        dump = self.tool.run("--virtual", "dump", "--base", "0x300", "--address", "0", "--count", "1",
                             environment=environment)
        self.assertEqual((dump.returncode, dump.out, dump.err), (0, "0000: 000000\n", ""))
        for arguments in (["load", "--base", "0x300", "--address", "0", "-"], ["outw", "0x302", "0x4010"]):
            with self.subTest(arguments=arguments):
                result = self.tool.run("--virtual", *arguments, stdin=b"0x123456", environment=environment)
                self.assertEqual((result.returncode, result.out), (3, ""), result.err)
                self.assertEqual(result.err, f"darozo: the home folder {home} (HOME) does not exist, and the folder "
                                             f"{home}/.local/state/darozo32 for the virtual board's state would be in "
                                             f"it; name another state with --virtual-state or DAROZO32_VIRTUAL_STATE\n")
        self.assertFalse(os.path.exists(home), "the home folder was made")


def refusal_advice():
    """What the tool must say when the kernel refuses ioperm: asks a process
    without CAP_SYS_RAWIO to call it (which cannot succeed, and would move
    no data if it did)."""
    if windows():
        return "a kernel driver must grant the process I/O access"
    probe = ("import ctypes, errno; libc = ctypes.CDLL(None, use_errno=True); "
             "print(libc.ioperm(0x80, 1, 1), ctypes.get_errno() == errno.ENOSYS)")
    result = subprocess.run(RightWithheld.prefix() + [sys.executable, "-c", probe], capture_output=True, text=True)
    if result.stdout.split() == ["-1", "True"]:
        return "this kernel lets no process use I/O ports"
    return "run as root or with CAP_SYS_RAWIO"


class NoPortRights(ToolTest):
    """The real tool, without --virtual, in a process that may not do port I/O."""

    def setUp(self):
        super().setUp()
        self.advice = refusal_advice()

    CASES = [
        ["inb", "0x80"],
        ["inw", "0x1F0"],
        ["outb", "0x80", "0x12"],
        ["outw", "0x2000", "0x1234"],
        ["dump", "--base", "0x300", "--address", "0", "--count", "4", "--output", "out.txt"],
        ["load", "--base", "0x300", "--address", "0", "--verify", "-"],
        ["reset", "--base", "0x300"],
        ["dump", "--base", "0x7F00", "--address", "0", "--count", "4"],
    ]

    def test_every_port_command_exits_3_with_advice_and_writes_nothing(self):
        self.write("out.txt", "precious\n")
        for arguments in self.CASES:
            with self.subTest(arguments=arguments):
                result = self.tool.run(*arguments, stdin=b"1 2 3")
                self.assertEqual(result.returncode, 3, f"stdout: {result.out}\nstderr: {result.err}")
                self.assertEqual(result.out, "")
                self.assertIn(self.advice, result.err)
                if windows():
                    self.assertIn("no I/O permission for port 0x", result.err)
                self.assertEqual(self.read("out.txt"), b"precious\n")
                self.assertEqual(sorted(os.listdir(self.directory)), ["out.txt"])

    def test_the_message_names_the_ports_and_the_call(self):
        if windows():
            result = self.tool.run("outw", "0x302", "1")
            self.assertIn("no I/O permission for port 0x0302", result.err)
            return
        cases = [
            (["inb", "0x80"], "port 0x0080 (ioperm"),
            (["outw", "0x3FE", "1"], "ports 0x03FE to 0x03FF (ioperm"),
            # iopl, or ioperm where the kernel has no iopl.
            (["outw", "0x3FF", "1"], "ports 0x03FF to 0x0400 (io"),
            (["dump", "--base", "0x300", "--address", "0", "--count", "1"], "ports 0x0300 to 0x0303 (ioperm"),
            (["reset", "--base", "0x300"], "ports 0x0304 to 0x0305 (ioperm"),
            (["reset", "--base", "0x3FC"], "ports 0x0400 to 0x0401 (io"),
            (["inb", "0xFFFF"], "port 0xFFFF (io"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.tool.run(*arguments)
                self.assertEqual(result.returncode, 3, result.err)
                self.assertIn(message, result.err)
                self.assertIn("): " + self.advice, result.err)

    def test_bad_input_is_refused_before_the_rights_are_asked_for(self):
        cases = [
            (["load", "--base", "0x300", "--address", "0", "-"], b"1 2 zz", "line 1: 'zz' is not a number"),
            (["dump", "--base", "0x300", "--address", "0x3FFF", "--count", "2"], b"", "would pass word address 0x3FFF"),
            (["outb", "0x80", "256"], b"", "VALUE '256'"),
            (["inw", "0xFFFF"], b"", WORD_AT_THE_LAST_PORT),
            (["outw", "0xFFFF", "0"], b"", WORD_AT_THE_LAST_PORT),
        ]
        for arguments, stdin, message in cases:
            with self.subTest(arguments=arguments):
                result = self.tool.run(*arguments, stdin=stdin)
                self.assertEqual(result.returncode, 2, result.err)
                self.assertIn(message, result.err)
                self.assertNotIn(self.advice, result.err)

    def test_version_and_clock_need_no_rights(self):
        self.ok(self.tool.run("version"))
        self.ok(self.tool.run("clock"))


class HostProgramOnTheVirtualBoard(ToolTest):
    """darozo run: an unchanged host program against the virtual board."""

    def setUp(self):
        super().setUp()
        if not ARGS.host:
            self.skipTest("no host program given")

    def tearDown(self):
        if os.path.isdir(self.path("ro")):
            os.chmod(self.path("ro"), 0o755)
        super().tearDown()

    def test_the_host_sees_what_was_loaded_and_its_writes_persist(self):
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0x100", "-", stdin=b"0x010203 0x040506 0x070809 0x0A0B0C"))
        result = self.ok(self.virtual("run", "--base", "0x300", "--", ARGS.host, "0x300"))
        self.assertIn("loaded: 0x010203 0x040506 0x070809 0x0A0B0C", result.out)
        self.assertIn("round trip: ok", result.out)
        self.assertEqual(self.dump("0x200", 4, 24), "0200: 123456 FFFFFF 000000 ABCDEF\n")
        self.assertEqual(self.dump("0x300", 3, 16), "0300: 1234 FFFF 7FFF\n")
        # 16-bit words written through the library land as whole cells.
        self.assertEqual(self.dump("0x300", 3, 24), "0300: 001234 00FFFF 007FFF\n")

    def test_the_state_path_is_made_absolute_for_the_host(self):
        os.mkdir(self.path("elsewhere"))
        result = self.ok(self.virtual("run", "--base", "0x300", "--", "sh", "-c",
                                      f"cd elsewhere && exec {ARGS.host} 0x300"))
        self.assertIn("round trip: ok", result.out)
        self.assertEqual(self.dump("0x200", 1, 24), "0200: 123456\n")
        self.assertFalse(os.path.exists(self.path("elsewhere/board.state")))

    def test_a_host_at_another_base_finds_no_board(self):
        result = self.virtual("run", "--base", "0x280", "--", ARGS.host, "0x300")
        self.assertEqual(result.returncode, 1, result.err)
        self.assertIn("loaded: 0xFFFFFF 0xFFFFFF 0xFFFFFF 0xFFFFFF", result.out)
        self.assertIn("round trip: MISMATCH", result.out)
        self.assertFalse(os.path.exists(self.path(self.state)), "nothing was written to the board, nothing saved")

    def test_refusals(self):
        os.mkdir(self.path("docs"))
        os.mkfifo(self.path("pipe"))
        os.chmod(self.path("pipe"), 0o755)
        self.write("script", f"#!{self.directory}/no-such-shell\necho hello\n")
        os.chmod(self.path("script"), 0o755)
        cases = [
            (["run", "--base", "0x300", "--", "./no-such-program"], 2,
             "darozo: PROGRAM './no-such-program': cannot run it (No such file or directory)\n"),
            (["run", "--base", "0x300", "--", "./pipe"], 2,
             "darozo: PROGRAM './pipe': is a FIFO, not a regular file, not a program\n"),
            (["run", "--base", "0x300", "--", "./script"], 2,
             f"darozo: PROGRAM './script': it is a script whose interpreter '{self.directory}/no-such-shell' (its #! "
             "line) is missing\n"),
            (["run", "--base", "0x300", "--", "./docs"], 2, "darozo: PROGRAM './docs': is a folder, not a program\n"),
            (["run", "--base", "0x300", "--", self.directory], 2,
             f"darozo: PROGRAM '{self.directory}': is a folder, not a program\n"),
            (["run", "--base", "0x100", "--", ARGS.host or "true"], 2, "--base '0x100'"),
            (["run", "--", ARGS.host or "true"], 2, "--base"),
        ]
        for arguments, code, message in cases:
            with self.subTest(arguments=arguments):
                result = self.virtual(*arguments)
                self.assertEqual(result.returncode, code, result.err)
                self.assertIn(message, result.err)

    def test_a_host_that_asks_for_port_rights_runs_unprivileged(self):
        # This process may not do port I/O, so a real ioperm would fail.
        result = self.ok(self.virtual("run", "--base", "0x300", "--", ARGS.host, "0x300", "ioperm"))
        self.assertIn("round trip: ok", result.out)
        self.assertEqual(self.dump("0x200", 1, 24), "0200: 123456\n")

    def test_a_host_that_runs_its_own_port_instructions_reaches_the_virtual_board_only(self):
        result = self.ok(self.virtual("run", "--base", "0x300", "--", ARGS.host, "0x300", "instructions"))
        # The raw system call is answered without granting anything.
        self.assertIn("iopl(3): 0", result.out)
        self.assertIn("read back: 0xBEEF", result.out)
        self.assertEqual(self.dump("0x10", 1, 16), "0010: BEEF\n")

    def test_the_host_cannot_gain_port_rights_even_by_a_raw_call(self):
        probe = ("import ctypes; libc = ctypes.CDLL(None, use_errno=True); "
                 "print(libc.syscall(172, 3), ctypes.get_errno(), open('/proc/self/status').read())")
        result = self.ok(self.virtual("run", "--base", "0x300", "--", sys.executable, "-c", probe))
        self.assertTrue(result.out.startswith("0 0"), result.out)
        status = dict(line.split(":", 1) for line in result.out.splitlines()[1:] if ":" in line)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2")

    def run_host(self, *words, host=None):
        return self.virtual("run", "--base", "0x300", "--", host or ARGS.host, "0x300", *words)

    def test_the_hosts_status_passes_through_and_a_run_that_loses_nothing_says_nothing(self):
        # (what the host does after its round trip, the tool's exit status)
        cases = [
            ([], 0),
            (["exit", "1"], 1),
            (["exit", "3"], 3),
            (["exit", "42"], 42),
            (["exit", "255"], 255),
            (["fork"], 0),
            (["fork", "exit", "7"], 7),
        ]
        for words, code in cases:
            with self.subTest(words=words):
                result = self.run_host(*words)
                self.assertEqual(result.returncode, code, result.err)
                self.assertEqual(result.err, "")
                self.assertIn("round trip: ok", result.out)
        self.assertEqual(self.dump("0x200", 4, 24), "0200: 123456 FFFFFF 000000 ABCDEF\n")
        # The forked child's words, written out by the child.
        self.assertEqual(self.dump("0x400", 2, 24), "0400: 0A0B0C 0D0E0F\n")

    def test_a_host_ended_by_a_signal_ends_the_tool_by_the_same_signal(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL, signal.SIGHUP, signal.SIGUSR1):
            with self.subTest(signal=number.name):
                result = self.run_host("signal", str(int(number)))
                self.assertEqual(result.returncode, -int(number), result.err)
                self.assertEqual(result.err, "")
        # What a shell makes of it: the usual 128 + N.
        command = self.tool.command("--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--",
                                    ARGS.host, "0x300", "signal", str(int(signal.SIGTERM)))
        shell = subprocess.run(["sh", "-c", '"$@"; echo "status $?"', "sh"] + command, cwd=self.directory,
                               capture_output=True, text=True, env=Tool.environment(None), timeout=120)
        self.assertEqual(shell.stdout.splitlines()[-1], "status 143", shell.stderr)

    def read_only_state(self):
        """A state folder that no process of the host can write to, run as
        root or not: the host holds no capability, so the folder's mode binds
        even a host that runs as root. The host's copy and the state have
        short paths, which messages quote whole."""
        os.mkdir(self.path("ro"))
        self.state = self.path("ro/board.state")
        self.ok(self.virtual("load", "--base", "0x300", "--address", "0x200", "-", stdin=b"1 2 3 4"))
        host = self.path("host")
        shutil.copy(ARGS.host, host)
        os.chmod(self.path("ro"), 0o555)
        for shown in (host, self.state):
            if len(shown) > 64:
                self.skipTest(f"{shown} is longer than a message quotes whole")
        return host

    def lost_words(self, words, process, host):
        return (rf"darozo: run: {words} words that process {process} \('{re.escape(host)}'\) wrote to the virtual "
                rf"board are lost: the state file '{re.escape(self.state)}' could not be written "
                r"\(.*Permission denied.*\)")

    def test_words_the_host_could_not_write_out_are_reported(self):
        host = self.read_only_state()
        # (what the host does after its round trip, the tool's exit status or
        # minus the signal that ended it, the words lost by the host itself and
        # by its forked child). A host ended by a signal writes nothing out and
        # has nothing to report; its child still has.
        cases = [
            ([], 3, 7, None),
            (["exit", "1"], 1, 7, None),
            (["exit", "3"], 3, 7, None),
            (["exit", "42"], 42, 7, None),
            (["fork"], 3, 7, 2),
            (["fork", "exit", "4"], 4, 7, 2),
            (["signal", "15"], -15, None, None),
            (["fork", "signal", "15"], -15, None, 2),
        ]
        for words, code, by_host, by_child in cases:
            with self.subTest(words=words):
                result = self.run_host(*words, host=host)
                self.assertEqual(result.returncode, code, result.err)
                self.assertIn("round trip: ok", result.out)
                process = dict(line.split(": ") for line in result.out.splitlines()
                               if line.startswith(("host pid: ", "child pid: ")))
                expected = ([self.lost_words(by_child, process["child pid"], host)] if by_child else []) + \
                           ([self.lost_words(by_host, process["host pid"], host)] if by_host else [])
                told = [line for line in result.err.splitlines() if line.startswith("darozo: ")]
                self.assertEqual(len(told), len(expected), result.err)
                for line, pattern in zip(told, expected):
                    self.assertRegex(line, f"^{pattern}$")
        self.assertEqual(self.dump("0x200", 4, 24), "0200: 000001 000002 000003 000004\n")
        self.assertEqual(self.dump("0x400", 2, 24), "0400: 000000 000000\n")
        # A host that writes nothing (no board answers where it looks) loses
        # nothing, and fails on its own.
        result = self.virtual("run", "--base", "0x280", "--", host, "0x300")
        self.assertEqual(result.returncode, 1, result.err)
        self.assertEqual(result.err, "")

    def test_a_signal_sent_to_the_tool_reaches_the_host(self):
        catcher = ("import os, signal, sys\n"
                   "number = int(sys.argv[1])\n"
                   "def caught(*_):\n"
                   "    print('caught', number, flush=True)\n"
                   "    os._exit(40 + number)\n"
                   "signal.signal(number, caught)\n"
                   "print('ready', flush=True)\n"
                   "while True:\n"
                   "    signal.pause()\n")
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=number.name):
                tool = self.tool.start("--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--",
                                       sys.executable, "-c", catcher, str(int(number)))
                try:
                    ready = tool.stdout.readline()
                    if ready == b"ready\n":
                        tool.send_signal(number)
                    out, err = tool.communicate(timeout=60)
                finally:
                    if tool.poll() is None:
                        tool.kill()
                        tool.wait()
                self.assertEqual(ready, b"ready\n", err)
                self.assertEqual(tool.returncode, 40 + int(number), err)
                self.assertEqual(out, f"caught {int(number)}\n".encode())

    def test_a_process_the_host_leaves_running_does_not_hold_the_tool(self):
        # The process keeps the channel for reports of lost words open for
        # far longer than the run may take.
        result = self.ok(self.virtual("run", "--base", "0x300", "--", "sh", "-c",
                                      "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"))
        left = int(result.out.split()[0])
        self.addCleanup(lambda: os.kill(left, signal.SIGKILL))
        held = []
        for number in os.listdir(f"/proc/{left}/fd"):
            try:
                held.append(os.readlink(f"/proc/{left}/fd/{number}"))
            except FileNotFoundError:
                pass  # the shell's own, gone as it became sleep
        self.assertTrue(any(name.startswith("socket:") for name in held), held)

    def test_the_hosts_output_ends_when_the_host_closes_it(self):
        tool = self.tool.start("--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--", "sh", "-c",
                               "echo first; exec >&-; while [ ! -e go ]; do sleep 0.05; done")
        output = []
        reader = threading.Thread(target=lambda: output.append(tool.stdout.read()))
        reader.start()
        reader.join(60)
        ended_first = not reader.is_alive()
        self.write("go", "")
        tool.communicate(timeout=60)
        reader.join()
        self.assertTrue(ended_first, "the output stayed open while the host ran")
        self.assertEqual(output, [b"first\n"])
        self.assertEqual(tool.returncode, 0)

    def test_the_waiting_tool_holds_nothing_the_host_could_use(self):
        probe = ("import json, os\n"
                 "def status(process):\n"
                 "    lines = open(f'/proc/{process}/status').read().splitlines()\n"
                 "    return {k: v.strip() for k, v in (line.split(':', 1) for line in lines)\n"
                 "            if k in ('NoNewPrivs', 'Seccomp', 'CapEff', 'CapPrm', 'CapBnd', 'CapAmb', 'Uid')}\n"
                 "def reach(path):\n"
                 "    try:\n"
                 "        return 'reached ' + os.readlink(path)\n"
                 "    except OSError as error:\n"
                 "        return error.strerror\n"
                 "tool = os.getppid()\n"
                 "try:\n"
                 "    open(f'/proc/{tool}/mem', 'rb')\n"
                 "    memory = 'reached'\n"
                 "except OSError as error:\n"
                 "    memory = error.strerror\n"
                 "own = [n for n in os.listdir('/proc/self/fd') if os.path.exists(f'/proc/self/fd/{n}')]\n"
                 "print(json.dumps({'tool': status(tool), 'host': status('self'), 'memory': memory,\n"
                 "                  'held': {n: reach(f'/proc/{tool}/fd/{n}') for n in os.listdir(f'/proc/{tool}/fd')},\n"
                 "                  'own': {n: os.readlink(f'/proc/self/fd/{n}') for n in own},\n"
                 "                  'channel': os.environ.get('DAROZO32_VIRTUAL_LOSS_REPORT', '')}))\n")
        result = self.ok(self.virtual("run", "--base", "0x300", "--", sys.executable, "-c", probe))
        seen = json.loads(result.out)
        zero = "0000000000000000"
        self.assertEqual(seen["tool"], dict(seen["host"], CapEff=zero, CapPrm=zero, CapAmb=zero, NoNewPrivs="1",
                                            Seccomp="2"))
        self.assertEqual(seen["memory"], "Permission denied")
        # Standard error, for what it has to say, and its own three.
        self.assertEqual(len(seen["held"]), 4, seen["held"])
        self.assertIn("2", seen["held"])
        self.assertEqual(set(seen["held"].values()), {"Permission denied"})
        channel = seen["channel"].split(":")[0]
        self.assertGreaterEqual(int(channel), 10)
        self.assertEqual(sorted(seen["own"]), sorted(["0", "1", "2", channel]))
        self.assertTrue(seen["own"][channel].startswith("socket:"), seen["own"])


NOBODY = 65534


class UntrustedCallerTest(ToolTest):
    """Root starting the tool for another user, with exactly the variables
    sudo sets: the tool becomes that user before anything else, and gives
    no port without the board policy."""

    def setUp(self):
        super().setUp()
        if windows() or not hasattr(os, "geteuid") or os.geteuid() != 0:
            self.skipTest("needs root on Linux, to start the tool as sudo would")
        try:
            self.nobody = pwd.getpwuid(NOBODY)
        except KeyError:
            self.skipTest("no user 65534 in the user database")
        # A folder of the caller's own for the virtual board's state.
        os.chmod(self.directory, 0o755)
        os.mkdir(self.path("nobody"))
        os.chown(self.path("nobody"), NOBODY, NOBODY)
        self.state = self.path("nobody/board.state")

    def as_caller(self, *arguments, uid=NOBODY, stdin=b""):
        return self.tool.run(*arguments, stdin=stdin,
                             environment={"SUDO_UID": str(uid), "SUDO_GID": str(uid), "HOME": "/root"})


class UntrustedCaller(UntrustedCallerTest):
    def test_commands_that_need_no_port_run_as_the_caller(self):
        result = self.ok(self.as_caller("version"))
        self.assertIn("interface version", result.out)
        result = self.ok(self.as_caller("--virtual", "--virtual-state", self.state, "reset", "--base", "0x300"))
        self.assertEqual(result.out, "reset the board at base port 0x0300\n")
        self.ok(self.as_caller("--virtual", "--virtual-state", self.state, "outw", "0x302", "0x4010"))
        for made in (self.state, self.state + ".lock"):
            self.assertEqual(os.stat(made).st_uid, NOBODY, made)

    def test_a_file_the_caller_may_not_read_is_not_read(self):
        self.write("root-only.txt", "0x1234\n")
        os.chmod(self.path("root-only.txt"), 0o600)
        for arguments in (["--virtual", "--virtual-state", self.state, "load", "--base", "0x300", "--address", "0",
                           self.path("root-only.txt")], ["trace", self.path("root-only.txt")]):
            with self.subTest(arguments=arguments[:3]):
                result = self.as_caller(*arguments)
                self.assertEqual(result.returncode, 2, result.err)
                self.assertEqual(result.err, f"darozo: FILE '{self.path('root-only.txt')}': cannot be opened "
                                             "(Permission denied)\n")

    def test_a_port_needs_the_board_policy(self):
        if os.path.exists("/etc/darozo32/boards.conf"):
            self.skipTest("this machine has a board policy")
        result = self.as_caller("inb", "0x80")
        self.assertEqual(result.returncode, 3, result.err)
        self.assertEqual(result.err, "darozo: port 0x0080 is not yours: darozo runs with privileges that are not "
                                     "yours, and there is no board policy /etc/darozo32/boards.conf; an "
                                     f"administrator can give it to you there with the line: ports {self.nobody.pw_name} "
                                     "0x0080\n")

    def test_a_word_at_the_last_port_is_refused_as_that(self):
        for arguments in (["inw", "0xFFFF"], ["outw", "0xFFFF", "1"]):
            with self.subTest(arguments=arguments):
                result = self.as_caller(*arguments)
                self.assertEqual(result.returncode, 2, result.err)
                self.assertEqual(result.err, f"darozo: {WORD_AT_THE_LAST_PORT}\n")

    def test_the_caller_chooses_no_user(self):
        result = self.as_caller("run", "--base", "0x300", "--user", "root", "--", "true")
        self.assertEqual(result.returncode, 3, result.err)
        self.assertIn("--user is for root alone", result.err)

    def test_a_sudo_uid_with_no_user_is_refused(self):
        unused = next(uid for uid in range(4242, 5000) if not any(entry.pw_uid == uid for entry in pwd.getpwall()))
        result = self.as_caller("version", uid=unused)
        self.assertEqual(result.returncode, 2, result.err)
        self.assertEqual(result.err, f"darozo: SUDO_UID {unused} names no user in the user database\n")


class UntrustedCallersHost(UntrustedCallerTest):
    """The host that such a caller starts on the virtual board."""

    def test_runs_as_the_caller_with_nothing_to_regain(self):
        probe = ('echo $(id -u) $(id -g) "$HOME" "$USER" "$LOGNAME" "$SHELL"; '
                 "grep -E '^(CapEff|CapPrm|CapBnd|NoNewPrivs):' /proc/self/status | cut -f2")
        result = self.ok(self.as_caller("--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--",
                                        "/bin/sh", "-c", probe))
        entry = self.nobody
        self.assertEqual(result.out.split(), [str(NOBODY), str(entry.pw_gid), entry.pw_dir, entry.pw_name,
                                              entry.pw_name, entry.pw_shell, "0000000000000000", "0000000000000000",
                                              "0000000000000000", "1"])

    def test_root_runs_an_untrusted_host_as_the_user_it_names(self):
        # uid 0 without capabilities still owns root's files: --user makes
        # the host someone else.
        probe = ('echo $(id -u) $(id -g) "$HOME" "$USER"; '
                 "grep -E '^(CapEff|CapPrm|NoNewPrivs):' /proc/self/status | cut -f2")
        result = self.ok(self.tool.run("--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--user",
                                       self.nobody.pw_name, "--", "/bin/sh", "-c", probe,
                                       environment={"HOME": "/root"}))
        entry = self.nobody
        self.assertEqual(result.out.split(), [str(NOBODY), str(entry.pw_gid), entry.pw_dir, entry.pw_name,
                                              "0000000000000000", "0000000000000000", "1"])
        # Whatever the run left beside the state (a reader leaves no lock
        # file) is the named user's, never root's.
        folder = os.path.dirname(self.state)
        self.assertEqual({name: os.stat(os.path.join(folder, name)).st_uid for name in os.listdir(folder)},
                         {name: NOBODY for name in os.listdir(folder)})

    def test_the_caller_chooses_no_user_on_the_virtual_board_either(self):
        result = self.as_caller("--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--user", "root",
                                "--", "true")
        self.assertEqual(result.returncode, 3, result.err)
        self.assertEqual(result.err, "darozo: run: --user is for root alone; darozo runs with privileges that are "
                                     f"not yours, so the host runs as you ({self.nobody.pw_name})\n")


def answer_port_calls_with_nothing():
    """In this process and what it starts: ioperm and iopl succeed and grant
    nothing (a seccomp filter, as the tool's virtual route has), so that the
    tool's real route runs on to its host where no process may have ports.
    Every port access still faults."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)

    class SockFilter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

    load_arch, load_nr, jump_equal, ret = 0x20, 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    allow, succeed = 0x7FFF0000, 0x00050000  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO with errno 0
    x86_64, i386 = 0xC000003E, 0x40000003
    program = [
        (load_arch, 0, 0, 4),
        (jump_equal, 0, 4, x86_64),
        (load_nr, 0, 0, 0),
        (jump_equal, 7, 0, 173),  # ioperm
        (jump_equal, 6, 0, 172),  # iopl
        (ret, 0, 0, allow),
        (jump_equal, 0, 3, i386),
        (load_nr, 0, 0, 0),
        (jump_equal, 2, 0, 101),  # ioperm
        (jump_equal, 1, 0, 110),  # iopl
        (ret, 0, 0, allow),
        (ret, 0, 0, succeed),
    ]
    filters = (SockFilter * len(program))(*[SockFilter(*entry) for entry in program])
    fprog = SockFprog(len(program), filters)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or \
            libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(fprog), 0, 0) != 0:
        os._exit(125)


def elf_bits(path):
    """32 or 64, from an ELF file's class byte."""
    with open(path, "rb") as file:
        header = file.read(5)
    return {1: 32, 2: 64}[header[4]]


# Per width: Debian's multiarch triplet (the libdir's last folder) and architecture.
WIDTHS = {32: ("i386-linux-gnu", "i386"), 64: ("x86_64-linux-gnu", "amd64")}


class HostsOfBothWidths(ToolTest):
    """darozo run: an i386 host and an x86-64 host under the one tool, and a
    host that starts one of the other width, each finding its own width's
    files through the loader's $LIB."""

    def setUp(self):
        super().setUp()
        if not (ARGS.host and ARGS.other_width_host and ARGS.environment_host and ARGS.other_width_environment_host):
            self.skipTest("no hosts of both widths given")
        # The tool lies in <top>/bin, its files for each width below <top>/lib/<triplet>.
        self.top = os.path.dirname(os.path.dirname(ARGS.tool))
        self.own = elf_bits(ARGS.tool)
        self.other = 96 - self.own
        self.hosts = {self.own: ARGS.host, self.other: ARGS.other_width_host}
        self.environment_hosts = {self.own: ARGS.environment_host, self.other: ARGS.other_width_environment_host}
        # Only what the tool sets.
        self.clean = {"LD_PRELOAD": None, "LD_LIBRARY_PATH": None, "DAROZO32_VIRTUAL_LIBRARY": None}

    def libdir(self, bits):
        return os.path.join(self.top, "lib", WIDTHS[bits][0])

    def script(self, name, command):
        self.write(name, "#!/bin/sh\necho script: $$\n" + command + "\n")
        os.chmod(self.path(name), 0o755)
        return "./" + name

    def test_a_host_of_either_width_runs_on_the_virtual_board(self):
        for bits, host in self.hosts.items():
            with self.subTest(bits=bits):
                self.ok(self.virtual("load", "--base", "0x300", "--address", "0x100", "-",
                                     stdin=b"0x010203 0x040506 0x070809 0x0A0B0C"))
                result = self.ok(self.virtual("run", "--base", "0x300", "--", host, "0x300", "ioperm",
                                              environment=self.clean))
                self.assertRegex(result.out, r"^host pid: \d+\nloaded: 0x010203 0x040506 0x070809 0x0A0B0C\n"
                                             r"round trip: ok\n$")
                self.assertEqual(result.err, "")
                self.assertEqual(self.dump("0x200", 4, 24), "0200: 123456 FFFFFF 000000 ABCDEF\n")
                self.assertEqual(self.dump("0x300", 3, 16), "0300: 1234 FFFF 7FFF\n")
                os.remove(self.path(self.state))

    def test_a_64_bit_script_starts_a_32_bit_host_and_a_64_bit_one(self):
        script = self.script("both.sh", f"{self.hosts[32]} 0x300 && exec {self.hosts[64]} 0x300")
        result = self.ok(self.virtual("run", "--base", "0x300", "--", script, environment=self.clean))
        self.assertRegex(result.out, r"^script: \d+\n" + 2 * r"host pid: \d+\nloaded: (0x000000 ){3}0x000000\n"
                                     r"round trip: ok\n" + "$")
        self.assertEqual(result.err, "")
        self.assertEqual(self.dump("0x200", 4, 24), "0200: 123456 FFFFFF 000000 ABCDEF\n")

    def seen(self, bits, preloads, library_path, virtual_library, loaded, ioperm_outside):
        return "".join([f"width: {bits}-bit\n", f"LD_PRELOAD: {preloads}\n", f"LD_LIBRARY_PATH: {library_path}\n",
                        f"DAROZO32_VIRTUAL_LIBRARY: {virtual_library}\n"] +
                       [f"loaded: {os.path.join(self.libdir(bits), name)}\n" for name in loaded] +
                       ["ioperm 0x0300 6: 0\n", f"ioperm 0x0400 1: {ioperm_outside}\n"])

    def test_what_a_host_of_either_width_sees_on_the_virtual_board(self):
        virtual = f"{self.top}/$LIB/darozo32/virtual"
        for bits, host in self.environment_hosts.items():
            with self.subTest(bits=bits):
                result = self.ok(self.virtual("run", "--base", "0x300", "--", host, environment=self.clean))
                self.assertEqual(result.out, self.seen(
                    bits, f"{virtual}/libdarozo32.so.3 {virtual}/libdarozo32-virtual-preload.so", virtual,
                    f"{virtual}/libdarozo32.so.3",
                    ["darozo32/virtual/libdarozo32.so.3", "darozo32/virtual/libdarozo32-virtual-preload.so"], "0"))
                self.assertEqual(result.err, "")

    def real_board(self, *command):
        # The tool may change users only as root; otherwise the host runs as this user.
        user = ["--user", "root"] if os.geteuid() == 0 else []
        return self.tool.run("run", "--base", "0x300", *user, "--", *command, environment=self.clean,
                             before_start=answer_port_calls_with_nothing)

    def test_what_a_host_of_either_width_sees_on_the_real_board(self):
        # The port-grant preload of the host's width answers its own ioperm
        # calls: the board's ports are granted, any other is refused.
        preload = f"{self.top}/$LIB/darozo32/grant/libdarozo32-port-grant.so"
        for bits, host in self.environment_hosts.items():
            with self.subTest(bits=bits):
                result = self.ok(self.real_board(host))
                self.assertEqual(result.out, self.seen(bits, preload, "(unset)", "(unset)",
                                                       ["darozo32/grant/libdarozo32-port-grant.so"], "-1 EPERM"))
                self.assertEqual(result.err, "")
        script = self.script("both.sh", f"{self.environment_hosts[32]} && exec {self.environment_hosts[64]}")
        result = self.ok(self.real_board(script))
        self.assertRegex(result.out, r"^script: \d+\n")
        self.assertEqual(result.out.split("\n", 1)[1], "".join(
            self.seen(bits, preload, "(unset)", "(unset)", ["darozo32/grant/libdarozo32-port-grant.so"], "-1 EPERM")
            for bits in (32, 64)))
        self.assertEqual(result.err, "")

    def test_a_width_whose_files_are_missing_is_refused_before_it_starts(self):
        # A tree as installed, with the tool's own width's files alone.
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "bin"))
        shutil.copy(ARGS.tool, os.path.join(tree, "bin"))
        own_libdir = f"lib/{WIDTHS[self.own][0]}/darozo32"
        shutil.copytree(os.path.join(self.top, own_libdir), os.path.join(tree, own_libdir))
        for bits, host in self.hosts.items():
            shutil.copy(host, self.path(f"host{bits}"))
        tool = os.path.join(tree, "bin", os.path.basename(ARGS.tool))
        triplet, architecture = WIDTHS[self.other]
        missing = (f"darozo: run: PROGRAM './host{self.other}' is a {self.other}-bit program, and darozo has no "
                   f"{{file}} for {self.other}-bit hosts in {tree}/lib/{triplet}/darozo32/{{folder}}: install the "
                   f"package darozo-host-support:{architecture}\n")
        user = ["--user", "root"] if os.geteuid() == 0 else []
        other_host = f"./host{self.other}"
        cases = [
            (["--virtual", "--virtual-state", self.state, "run", "--base", "0x300", "--", other_host, "0x300"],
             missing.format(file="libdarozo32.so.3", folder="virtual")),
            (["run", "--base", "0x300", *user, "--", other_host, "0x300"],
             missing.format(file="libdarozo32-port-grant.so", folder="grant")),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run(RightWithheld.prefix() + [tool, *arguments], cwd=self.directory,
                                        capture_output=True, text=True, timeout=60,
                                        env=Tool.environment(self.clean))
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(result.stderr, message)
                self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(self.path(self.state)), "the host never started")
        # The tree's own width runs.
        result = subprocess.run(RightWithheld.prefix() + [tool, "--virtual", "--virtual-state", self.state, "run",
                                                          "--base", "0x300", "--", f"./host{self.own}", "0x300"],
                                cwd=self.directory, capture_output=True, text=True, timeout=60,
                                env=Tool.environment(self.clean))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("round trip: ok", result.stdout)

    def test_a_tree_whose_path_the_loader_would_split_or_expand_is_refused(self):
        # A blank or a colon ends an LD_PRELOAD entry; a dollar sign starts a
        # token of the loader's.
        for name in ["with blank", "with:colon", "with$LIB"]:
            with self.subTest(name=name):
                tree = self.path(name)
                own_libdir = f"lib/{WIDTHS[self.own][0]}/darozo32"
                shutil.copytree(os.path.join(self.top, own_libdir), os.path.join(tree, own_libdir))
                os.makedirs(os.path.join(tree, "bin"))
                tool = shutil.copy(ARGS.tool, os.path.join(tree, "bin"))
                for route in (["--virtual", "--virtual-state", self.state, "run", "--base", "0x300"],
                              ["run", "--base", "0x300", *(["--user", "root"] if os.geteuid() == 0 else [])]):
                    result = subprocess.run(RightWithheld.prefix() + [tool, *route, "--", ARGS.host, "0x300"],
                                            cwd=self.directory, capture_output=True, text=True, timeout=60,
                                            env=Tool.environment(self.clean))
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assertEqual(result.stderr, f"darozo: run: the path {tree} holds a blank, a colon or a dollar "
                                                    "sign, which LD_PRELOAD cannot carry\n")
                    self.assertEqual(result.stdout, "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--own-ports-host", default="", help="a host that does its own port I/O without the library")
    parser.add_argument("--emulator", action="append", help="one word of the command that runs the tool; repeat")
    parser.add_argument("--host", default="")
    parser.add_argument("--other-width-host", default="", help="the --host program built for the other width")
    parser.add_argument("--environment-host", default="", help="a host that prints what it was started with")
    parser.add_argument("--other-width-environment-host", default="", help="it, built for the other width")
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    ARGS.tool = os.path.abspath(ARGS.tool)
    for name in ("host", "other_width_host", "environment_host", "other_width_environment_host"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    RightWithheld.prefix()
    unittest.main(argv=[sys.argv[0], "-v"] + ARGS.tests)


if __name__ == "__main__":
    main()
