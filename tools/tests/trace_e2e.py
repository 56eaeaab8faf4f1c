#!/usr/bin/env python3
"""End-to-end runs of the bus trace: a host program on the virtual library
records one, `darozo trace` reads it back; `darozo --virtual --trace` records.

Every program runs through tool_e2e's harness, which withholds
CAP_SYS_RAWIO first: nothing here can reach a real port.

Usage: trace_e2e.py --tool PATH --trace-host PATH [--library-path DIR]
                    [--emulator WORD]... [TestClass...]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_e2e  # noqa: E402  (the tool's own end-to-end harness)

ARGS = None


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="darozo-trace-e2e-")
        self.tool = tool_e2e.Tool(self.directory)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as source:
            return source.read()

    def write(self, name, content):
        with open(self.path(name), "w", encoding="utf-8", newline="") as out:
            out.write(content)

    def ok(self, result):
        self.assertEqual(result.returncode, 0, f"stdout: {result.out}\nstderr: {result.err}")
        return result

    def record_host(self, trace, *arguments):
        """Runs the host program on the virtual library, tracing to `trace` (in the test's directory)."""
        environment = dict(os.environ, DAROZO32_VIRTUAL_STATE="board.state", DAROZO32_VIRTUAL_TRACE=trace,
                           DAROZO32_VIRTUAL_BASE="")
        if ARGS.library_path:
            environment["LD_LIBRARY_PATH"] = ARGS.library_path
        command = tool_e2e.RightWithheld.prefix() + (ARGS.emulator or []) + [ARGS.trace_host] + list(arguments)
        result = subprocess.run(command, cwd=self.directory, env=environment, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        self.assertTrue(os.path.exists(self.path(trace)), "the host recorded no trace")


class ReadingATrace(TraceTest):
    def setUp(self):
        super().setUp()
        self.record_host("every.trace", "every", "0x300")

    def test_prints_the_hosts_calls_as_board_operations(self):
        out = self.ok(self.tool.run("trace", "every.trace")).out
        for expected in ["VexaPortSet(base=0x0300): selects the board at 0x0300",
                         "VexaMemoryWrite(address=0x4010 count=3)",
                         "address load 0x0010: word 0x0010, 24-bit words",
                         "write 3 24-bit words 0x0010-0x0012 in 6 port cycles",
                         "read 2 16-bit words 0x0022-0x0023 in 2 port cycles",
                         "! no device answers at 0x0379: the read gives all ones",
                         "summary: 1 process, 42 records, 32 port accesses",
                         "address writes: 7, not needed: 2"]:
            self.assertIn(expected, out)

    def test_json_is_json_with_the_same_figures(self):
        decoded = json.loads(self.ok(self.tool.run("trace", "--json", "every.trace")).out)
        self.assertEqual(decoded["format"], 1)
        summary = decoded["summary"]
        self.assertEqual((summary["processes"], summary["records"], summary["accesses"]), (1, 42, 32))
        flows = {(flow["format"], flow["direction"]): (flow["words"], flow["cycles"]) for flow in summary["flows"]}
        self.assertEqual(flows, {(16, "read"): (4, 5), (16, "write"): (5, 7), (24, "read"): (3, 7),
                                 (24, "write"): (3, 7)})
        blocks = [operation for operation in decoded["operations"] if operation["type"] == "block"]
        self.assertEqual(blocks[0]["function"], "VexaMemoryWrite")
        self.assertEqual((blocks[0]["first_word"], blocks[0]["words"], blocks[0]["format"]), (0x10, 3, 24))
        self.assertEqual(summary["marks"]["no-device"], 1)

    def test_reads_standard_input(self):
        with open(self.path("every.trace"), "rb") as trace:
            result = self.ok(self.tool.run("trace", "-", stdin=trace.read()))
        self.assertIn("summary: 1 process", result.out)

    def test_the_base_option_moves_the_board(self):
        out = self.ok(self.tool.run("trace", "--base", "0x280", "every.trace")).out
        self.assertIn("VexaPortSet(base=0x0300): selects a board at 0x0300", out)
        self.assertIn("! the board sits at 0x0280", out)

    def test_a_truncated_trace_gives_exit_2_naming_its_last_line(self):
        text = self.read("every.trace")
        self.write("cut.trace", text[:-10])
        result = self.tool.run("trace", "cut.trace")
        self.assertEqual(result.returncode, 2, result.out)
        lines = text.count("\n")
        self.assertIn(f"darozo: FILE 'cut.trace' line {lines}: the record is cut short", result.err)
        self.assertEqual(result.out, "", "nothing decoded from a damaged trace")

    def test_a_lost_record_gives_exit_2_naming_the_line_after_it(self):
        lines = self.read("every.trace").splitlines(keepends=True)
        self.write("gap.trace", "".join(lines[:10] + lines[11:]))
        result = self.tool.run("trace", "gap.trace")
        self.assertEqual(result.returncode, 2)
        self.assertIn("FILE 'gap.trace' line 11: record 11 of process", result.err)

    def test_a_trace_without_records_gives_exit_2(self):
        header = self.read("every.trace").splitlines(keepends=True)[0]
        self.assertTrue(header.startswith("#seq\t"), header)
        self.write("empty.trace", "")
        self.write("header.trace", header)
        no_records = " holds no records, so no host reached the virtual board while tracing to it (or the trace was " \
                     "not recorded)\n"
        for arguments, stdin, shown in [(("trace", "empty.trace"), b"", "empty.trace"),
                                        (("trace", "header.trace"), b"", "header.trace"),
                                        (("trace", "--json", "header.trace"), b"", "header.trace"),
                                        (("trace", "-"), b"", "-"),
                                        (("trace", "-"), header.encode(), "-")]:
            with self.subTest(arguments=arguments, stdin=stdin):
                result = self.tool.run(*arguments, stdin=stdin)
                self.assertEqual(result.returncode, 2, result.out)
                self.assertEqual(result.err, f"darozo: FILE '{shown}'" + no_records)
                self.assertEqual(result.out, "")

    def test_bad_arguments_give_exit_2(self):
        for arguments in [("trace", "missing.trace"), ("trace", "--base", "0x80", "every.trace"), ("trace",),
                          ("--trace", "t.trace", "version")]:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.tool.run(*arguments).returncode, 2)


class TwoHostsOnOneTrace(TraceTest):
    def test_both_hosts_decode_side_by_side(self):
        self.record_host("both.trace", "every", "0x300")
        self.record_host("both.trace", "marks", "0x300")
        out = self.ok(self.tool.run("trace", "both.trace")).out
        self.assertIn("summary: 2 processes", out)
        self.assertIn("1 wrap", out)


class ToolRecordsATrace(TraceTest):
    """Needs a tool whose --virtual runs on the virtual library."""

    def virtual(self, *arguments, stdin=b""):
        return self.ok(self.tool.run("--virtual", "--virtual-state", "board.state", "--trace", "tool.trace",
                                     *arguments, stdin=stdin))

    def test_a_raw_port_command(self):
        self.virtual("outw", "0x378", "0x12")
        out = self.ok(self.tool.run("trace", "tool.trace")).out
        self.assertIn("write word 0x0012 to 0x0378 (VexaOutpw)", out)

    def test_a_load_and_a_dump(self):
        self.virtual("load", "--base", "0x300", "--address", "0x10", "--format", "24", "-", stdin=b"1 2 3")
        self.virtual("dump", "--base", "0x300", "--address", "0x10", "--count", "3")
        out = self.ok(self.tool.run("trace", "tool.trace")).out
        self.assertIn("write 3 24-bit words 0x0010-0x0012 in 6 port cycles", out)
        self.assertIn("read 3 24-bit words 0x0010-0x0012 in 6 port cycles", out)
        self.assertIn("summary: 2 processes", out)

    def test_a_host_program_under_run(self):
        if tool_e2e.windows():
            self.skipTest("darozo run is for Linux hosts")
        self.virtual("run", "--base", "0x300", "--", ARGS.trace_host, "every", "0x300")
        out = self.ok(self.tool.run("trace", "tool.trace")).out
        self.assertIn("VexaMemoryWrite(address=0x4010 count=3)", out)

    def test_a_host_of_either_width_under_run_records_the_golden_conversation(self):
        if tool_e2e.windows() or not ARGS.golden:
            self.skipTest("darozo run is for Linux hosts")
        with open(ARGS.golden, encoding="utf-8") as golden:
            expected = golden.read()
        for host in [ARGS.trace_host] + ([ARGS.other_width_trace_host] if ARGS.other_width_trace_host else []):
            with self.subTest(bits=tool_e2e.elf_bits(host)):
                if os.path.exists(self.path("tool.trace")):
                    os.remove(self.path("tool.trace"))
                result = self.virtual("run", "--base", "0x300", "--", host, "every", "0x300")
                self.assertEqual(result.err, "")
                out = self.ok(self.tool.run("trace", "tool.trace")).out
                # The golden decode numbers its one process 1000, starts at
                # time 0 and names the program alone.
                out = re.sub(r"^( *[0-9-]+) +[0-9]+ +[0-9]+\.[0-9]{6}  ", lambda m: f"{m.group(1)}    1000     0.000000  ",
                             out, flags=re.MULTILINE)
                out = re.sub(r"begin: \S*/trace_host, started \S+,", "begin: trace_host, started 2000-01-01T00:00:00.000Z,",
                             out)
                self.assertEqual(out, expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--trace-host", required=True)
    parser.add_argument("--other-width-trace-host", default="", help="its build of the other width, which the tool runs too")
    parser.add_argument("--golden", default="", help="the decode of `trace_host every` (tests/trace/every.decoded.txt)")
    parser.add_argument("--library-path", default="")
    parser.add_argument("--emulator", action="append", help="one word of the command that runs a program; repeat")
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    ARGS.tool = os.path.abspath(ARGS.tool)
    ARGS.trace_host = os.path.abspath(ARGS.trace_host)
    if ARGS.other_width_trace_host:
        ARGS.other_width_trace_host = os.path.abspath(ARGS.other_width_trace_host)
    tool_e2e.ARGS = argparse.Namespace(tool=ARGS.tool, emulator=ARGS.emulator, host="")
    tool_e2e.RightWithheld.prefix()
    unittest.main(argv=[sys.argv[0], "-v"] + ARGS.tests)


if __name__ == "__main__":
    main()
