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
                         "the virtual board's own work: load, ",
                         "the virtual board's own work: write-out, ",
                         "summary: 1 process, 45 records, 32 port accesses",
                         "address writes: 7, not needed: 2"]:
            self.assertIn(expected, out)

    def test_json_is_json_with_the_same_figures(self):
        decoded = json.loads(self.ok(self.tool.run("trace", "--json", "every.trace")).out)
        self.assertEqual(decoded["format"], 2)
        summary = decoded["summary"]
        self.assertEqual((summary["processes"], summary["records"], summary["accesses"]), (1, 45, 32))
        works = [operation["work"] for operation in decoded["operations"] if operation["type"] == "board"]
        self.assertEqual(works, ["load", "write-out", "trace-write"])
        self.assertEqual(summary["board_work_ns"],
                         sum(operation["took_ns"] for operation in decoded["operations"] if operation["type"] == "board"))
        self.assertNotIn("damage", decoded)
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

    def test_a_truncated_trace_is_read_up_to_its_last_line_with_exit_2(self):
        text = self.read("every.trace")
        self.write("cut.trace", text[:-10])
        lines = text.count("\n")
        whole = lines - 2  # the header, and the record cut short
        reason = "the record is cut short: the trace ends inside it"
        result = self.tool.run("trace", "cut.trace")
        self.assertEqual(result.returncode, 2, result.out)
        self.assertEqual(result.err, f"darozo: FILE 'cut.trace' line {lines}: {reason}; read up to there: "
                                     f"{whole} records\n")
        self.assertIn(f"summary: 1 process, {whole} records, 32 port accesses", result.out)
        self.assertTrue(result.out.endswith(f"stopped at line {lines}, damaged: {reason}; the records before it are "
                                            "shown\n"), result.out)
        result = self.tool.run("trace", "--json", "cut.trace")
        self.assertEqual(result.returncode, 2, result.out)
        decoded = json.loads(result.out)
        self.assertEqual(decoded["damage"], {"line": lines, "message": reason})
        self.assertEqual(decoded["summary"]["records"], whole)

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

    def test_a_file_that_is_no_trace_says_so(self):
        # The virtual board's own state file, the likeliest mix-up.
        self.ok(self.tool.run("--virtual", "--virtual-state", "board.state", "load", "--base", "0x300", "--address",
                              "0", "-", stdin=b"1 2 3"))
        self.write("notes.txt", "# a note\nhello world\n")
        for name, line in (("board.state", 1), ("notes.txt", 2)):
            with self.subTest(name=name):
                result = self.tool.run("trace", name)
                self.assertEqual((result.returncode, result.out), (2, ""))
                self.assertEqual(result.err, f"darozo: FILE '{name}' is not a bus trace: its first record, line "
                                             f"{line}, is no trace record (a trace's records are lines of 10 fields "
                                             "between tabs); darozo trace reads what --trace recorded\n")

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


def value_changes(vcd):
    """The value changes of a VCD as sigrok-cli -O vcd writes it, with each
    bus of 1-bit wires (port[15] ... port[0]) read back as one number:
    [(time, {signal: value})], only the signals that changed."""
    names = {}
    for line in vcd.splitlines():
        words = line.split()
        if words[:1] == ["$var"]:
            names[words[3]] = words[4]
    wires = dict.fromkeys(names.values(), 0)
    changes = []
    before = {}
    for line in vcd.splitlines():
        if not line.startswith("#"):
            continue
        words = line.split()
        for change in words[1:]:
            wires[names[change[1:]]] = int(change[0])
        now = {}
        for name, bit in wires.items():
            bus, _, index = name.partition("[")
            now[bus] = now.get(bus, 0) | bit << int(index.rstrip("]") or 0)
        changed = {name: value for name, value in now.items() if before.get(name) != value}
        if changed or len(words) > 1:
            changes.append((int(words[0][1:]), changed))
        before = now
    return changes


class ReadingValues(TraceTest):
    """`darozo trace` on tests/trace/values.trace, written by hand: a host
    writes ten 24-bit words and reads back two of them otherwise, writes two
    16-bit words by VexaOutpw and reads one back otherwise, and leaves half a
    24-bit word. Each view is the literal file beside it."""

    def golden(self, name):
        with open(os.path.join(ARGS.source_dir, "tests", "trace", name), encoding="utf-8", newline="") as golden:
            return golden.read()

    def setUp(self):
        super().setUp()
        self.write("values.trace", self.golden("values.trace"))

    def test_each_view_shows_what_the_host_wrote_and_what_the_board_answered(self):
        for arguments, expected in [((), "values.decoded.txt"), (("--all-words",), "values.all-words.txt"),
                                    (("--json",), "values.json")]:
            with self.subTest(view=expected):
                out = self.ok(self.tool.run("trace", *arguments, "values.trace")).out
                self.assertEqual(out, self.golden(expected))

    def test_the_json_holds_every_word_the_text_shows_in_part(self):
        blocks = [operation for operation in json.loads(self.golden("values.json"))["operations"]
                  if operation["type"] == "block"]
        self.assertEqual([block["values"] for block in blocks[:2]], [
            [0x000001, 0x000002, 0x123456, 0xABCDEF, 0x7FFFFF, 0x800000, 0x0F0F0F, 0xF0F0F0, 0x55AA55, 0xFFFFFF],
            [0x000001, 0x000002, 0x123457, 0xABCDEF, 0x7FFFFF, 0x800000, 0x0F0F0F, 0xF0F0F0, 0x55AA55, 0x00FFFF]])

    def test_a_view_that_cannot_be_written_out_ends_non_zero(self):
        if tool_e2e.windows() or not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for arguments in ((), ("--all-words",), ("--json",)):
            with self.subTest(arguments=arguments), open("/dev/full", "wb") as full:
                result = subprocess.run(self.tool.command("trace", *arguments, "values.trace"), cwd=self.directory,
                                        stdout=full, stderr=subprocess.PIPE, env=self.tool.environment(None),
                                        timeout=120)
                self.assertEqual(result.returncode, 2)
                self.assertIn("standard output cannot be written (No space left on device)", result.stderr.decode())

    def test_all_words_goes_with_the_text_alone(self):
        for other in (("--json",), ("--vcd", "values.vcd")):
            with self.subTest(other=other[0]):
                result = self.tool.run("trace", "--all-words", *other, "values.trace")
                self.assertEqual(result.returncode, 2, result.err)
                self.assertIn("excludes", result.err)
        self.assertFalse(os.path.exists(self.path("values.vcd")))


class WritingAWaveform(TraceTest):
    """`darozo trace --vcd` on tests/trace/waveform.trace: a 24-bit block read
    (two of its records share a time stamp, a third is 1 ns later), a byte
    written by VexaOutpb, a reset."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(ARGS.source_dir, "tests", "trace", "waveform.trace"), encoding="utf-8") as golden:
            self.write("waveform.trace", golden.read())
        self.assertEqual(self.ok(self.tool.run("trace", "--vcd", "waveform.vcd", "waveform.trace")).out, "")

    def test_sigrok_reads_back_every_access_as_a_pulse_of_its_strobe(self):
        if not shutil.which("sigrok-cli"):
            self.skipTest("no sigrok-cli (scripts/install-deps installs it)")
        result = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", self.path("waveform.vcd"), "-O", "vcd"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Unknown wires and anything sigrok could not read would show here;
        # the string signals' changes are all it skips.
        strings = [line.split()[3] for line in self.read("waveform.vcd").splitlines()
                   if line.startswith("$var string ")]
        self.assertEqual(len(strings), 2)
        for line in result.stderr.splitlines():
            skipped = re.fullmatch(r"sr: input/vcd: Skipping unknown token '(.*)'\.", line)
            self.assertTrue(skipped and (skipped[1].startswith("s") or skipped[1] in strings), line)
        self.assertIn("Acquisition with 55/55 channels at 1 GHz", result.stdout)
        # sigrok reads an unknown bit (the address register before its first
        # load and after a reset) as 0, and counts its samples from the
        # dump's start, 1 ns before the first call.
        changes = [(time + 99 if time else 0, values) for time, values in value_changes(result.stdout)]
        self.assertEqual(changes, [
            (0, {"read": 0, "write": 0, "width": 0, "port": 0, "data": 0, "address": 0}),
            (300, {"write": 1, "width": 16, "port": 0x0302, "data": 0x0010, "address": 0x0010}),
            (301, {"write": 0}),
            (400, {"read": 1, "port": 0x0300, "data": 0x3456}),
            (401, {"read": 0}),
            (402, {"read": 1, "data": 0x0012, "address": 0x0011}),
            (403, {"read": 0}),
            (404, {"read": 1, "data": 0xCDEF}),
            (405, {"read": 0}),
            (500, {"read": 1, "data": 0x00AB, "address": 0x0012}),
            (501, {"read": 0}),
            (600, {"write": 1, "width": 8, "port": 0x0080, "data": 0x0042}),
            (601, {"write": 0}),
            (702, {"write": 1, "width": 16, "port": 0x0304, "data": 0x0000, "address": 0}),
            (703, {"write": 0}),
        ])

    def test_gtkwave_loads_it_and_the_save_file_groups_the_wires_into_vectors(self):
        if not shutil.which("gtkwave") or not shutil.which("xvfb-run"):
            self.skipTest("no gtkwave or xvfb-run (scripts/install-deps installs them)")
        times = [99, 150, 250, 300, 301, 402, 404, 600, 702, 704]
        self.write("values.tcl", "puts \"window [gtkwave::getWindowStartTime] [gtkwave::getWindowEndTime]\"\n"
                   "puts [gtkwave::getDisplayedSignals]\n"
                   "foreach t {%s} {\n"
                   "  gtkwave::setMarker $t\n"
                   "  set row $t\n"
                   "  foreach s [gtkwave::getDisplayedSignals] {\n"
                   "    append row \" [gtkwave::getTraceValueAtMarkerFromName $s]\"\n"
                   "  }\n"
                   "  puts $row\n"
                   "}\n"
                   "gtkwave::/File/Quit\n" % " ".join(map(str, times)))
        result = subprocess.run(["xvfb-run", "-a", "gtkwave", "-S", "values.tcl", "waveform.vcd",
                                 os.path.join(ARGS.source_dir, "docs", "trace.gtkw")],
                                cwd=self.directory, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        # GTKWave names a problem on standard error and still exits 0: its
        # banner and the time range are all it may say.
        for line in result.stderr.splitlines():
            self.assertRegex(line, r"^(|GTKWave Analyzer v.*|\[\d+\] (start|end) time\.|"
                                   r"GTKWAVE \| Executing Tcl script 'values\.tcl')$")
        self.assertIn("[704] end time.", result.stderr)
        # It opens on the accesses, from just before the first call, with
        # the save file's zoom (some microseconds across).
        window = result.stdout.splitlines()[0].split()
        self.assertEqual(window[:2], ["window", "99"], result.stdout)
        self.assertGreater(int(window[2]), 704)
        self.assertEqual(result.stdout.splitlines()[1:], [
            "process_1.pid process_1.export process_1.read process_1.write process_1.width[4:0] "
            "process_1.port[15:0] process_1.data[15:0] process_1.address[15:0] ",
            "99 7 - 0 0 XXX xxxx xxxx xxxx",
            "150 7 VexaPortSet 0 0 XXX xxxx xxxx xxxx",
            "250 7 VexaMemoryRead 0 0 XXX xxxx xxxx xxxx",
            "300 7 VexaMemoryRead 0 1 16 0302 0010 0010",
            "301 7 VexaMemoryRead 0 0 16 0302 0010 0010",
            "402 7 VexaMemoryRead 1 0 16 0300 0012 0011",
            "404 7 VexaMemoryRead 1 0 16 0300 CDEF 0011",
            "600 7 VexaOutpb 0 1 8 0080 0042 0012",
            "702 7 VexaReset 0 1 16 0304 0000 xxxx",
            "704 7 VexaReset 0 0 16 0304 0000 xxxx",
            "Exiting.",
        ])

    def test_each_process_is_a_scope_of_its_own_with_a_pulse_for_each_access(self):
        self.record_host("both.trace", "every", "0x300")
        self.record_host("both.trace", "marks", "0x300")
        self.ok(self.tool.run("trace", "--vcd", "both.vcd", "both.trace"))
        # The trace's own count: a pulse for each in and out record, in the
        # scope of its process's last begin record (Wine may give the second
        # host the first one's pid).
        pids, scope_of, expected = [], {}, {}
        for line in self.read("both.trace").splitlines():
            fields = line.split("\t")
            if fields[0].startswith("#"):
                continue
            if fields[3] == "begin":
                pids.append(fields[2])
                scope_of[fields[2]] = f"process_{len(pids)}"
            elif fields[3] in ("in", "out"):
                key = (scope_of[fields[2]], "read" if fields[3] == "in" else "write")
                expected[key] = expected.get(key, 0) + 1
        self.assertEqual(len(pids), 2)
        signals, scope, pulses, times, pid_values = {}, None, {}, [], {}
        for line in self.read("both.vcd").splitlines():
            words = line.split()
            if words[:1] == ["$scope"]:
                scope = words[2]
            elif words[:1] == ["$var"]:
                signals[words[3]] = (scope, words[4])
            elif line.startswith("#"):
                times.append(int(line[1:]))
            elif line.startswith("1") and signals[line[1:]][1] in ("read", "write"):
                pulses[signals[line[1:]]] = pulses.get(signals[line[1:]], 0) + 1
            elif line.startswith("s") and signals[words[1]][1] == "pid":
                pid_values[signals[words[1]][0]] = words[0][1:]
        self.assertEqual(sorted({scope for scope, _ in signals.values()}), ["process_1", "process_2"])
        self.assertEqual(pid_values, {"process_1": pids[0], "process_2": pids[1]})
        self.assertEqual(pulses, expected)
        self.assertEqual(times, sorted(set(times)), "time stamps go forward, each once")

    def test_errors_name_the_file_and_leave_no_waveform(self):
        self.write("empty.trace", "")
        # GTKWave's times are signed 64-bit numbers.
        lines = self.read("waveform.trace").splitlines(keepends=True)
        self.write("late.trace", "".join(lines[:1]) + lines[1].replace("\t0\t", "\t4611686018427387905\t"))
        no_records = " holds no records, so no host reached the virtual board while tracing to it (or the trace " \
                     "was not recorded)\n"
        for arguments, message in [
            (("--vcd", "out.vcd", "missing.trace"),
             "darozo: FILE 'missing.trace': cannot be opened (No such file or directory)\n"),
            (("--vcd", "out.vcd", "empty.trace"), "darozo: FILE 'empty.trace'" + no_records),
            (("--vcd", "no-folder/out.vcd", "waveform.trace"),
             "darozo: --vcd 'no-folder/out.vcd': no-folder/out.vcd: its folder no-folder cannot be opened "
             f"({'Path not found' if tool_e2e.windows() else 'No such file or directory'})\n"),
            (("--vcd", "", "waveform.trace"), "darozo: --vcd: needs a file name\n"),
            (("--vcd", "out.vcd", "late.trace"),
             "darozo: FILE 'late.trace' line 2: a time stamp of 4611686018427387905 ns, past the 4611686018427387904 "
             "ns that --vcd writes\n"),
            (("--vcd", "out.vcd", "--json", "waveform.trace"),
             "darozo: --json excludes --vcd; see darozo trace --help\n"),
        ]:
            with self.subTest(arguments=arguments):
                result = self.tool.run("trace", *arguments)
                self.assertEqual((result.returncode, result.err, result.out), (2, message, ""))
                self.assertFalse(os.path.exists(self.path("out.vcd")))

    def test_a_damaged_trace_gives_the_waveform_up_to_the_damage_with_exit_2(self):
        lines = self.read("waveform.trace").splitlines(keepends=True)
        self.write("gap.trace", "".join(lines[:5] + lines[6:]))
        result = self.tool.run("trace", "--vcd", "gap.vcd", "gap.trace")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.err, "darozo: FILE 'gap.trace' line 6: record 6 of process 7 where record 5 was "
                                     "due: records are missing or out of order; read up to there: 4 records\n")
        # Everything before line 6, as the trace of those lines alone gives it.
        self.write("before.trace", "".join(lines[:5]))
        self.ok(self.tool.run("trace", "--vcd", "before.vcd", "before.trace"))
        self.assertEqual(self.read("gap.vcd"), self.read("before.vcd"))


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

    def test_a_trace_file_that_cannot_be_opened_is_refused_before_the_command_starts(self):
        if tool_e2e.windows():
            self.skipTest("the places are Linux's")
        os.mkdir(self.path("folder"))
        for trace, reason in [("folder", "cannot open the trace file {}: Is a directory"),
                              ("missing/bus.trace", "cannot open the folder {}: No such file or directory"),
                              # refused for its owner, or by the system
                              ("/sys/bus.trace", "")]:
            shown = trace if trace.startswith("/") else self.path(trace)
            if trace.startswith("missing"):
                shown = self.path("missing")
            for command in [("dump", "--base", "0x300", "--address", "0", "--count", "1"),
                            ("run", "--base", "0x300", "--", "sh", "-c", "echo > ran")]:
                with self.subTest(trace=trace, command=command[0]):
                    result = self.tool.run("--virtual", "--virtual-state", "board.state", "--trace", trace, *command)
                    self.assertEqual(result.returncode, 2, result.err)
                    self.assertTrue(result.err.startswith(f"darozo: --trace '{trace}': " + reason.format(shown)),
                                    result.err)
                    self.assertEqual(result.out, "")
                    self.assertFalse(os.path.exists(self.path("ran")), "the host ran")

    def test_a_trace_cut_at_its_limit_fails_the_command_or_the_run_keeping_a_hosts_own_failure(self):
        limit = {"DAROZO32_VIRTUAL_TRACE_LIMIT": "8K"}
        # The file as the tool names it (under Wine, Z:\ and backslashes).
        shown = r"Z:\S*\\tool\.trace" if tool_e2e.windows() else re.escape(self.path("tool.trace"))
        cut = "the trace file " + shown + re.escape(" reached its limit of 8192 bytes; this process's records from ") + \
            r"\d+ on are not in it\n"
        result = self.tool.run("--virtual", "--virtual-state", "board.state", "--trace", "tool.trace",
                               "dump", "--base", "0x300", "--address", "0", "--count", "0x400", environment=limit)
        self.assertEqual(result.returncode, 3, result.err)
        self.assertRegex(result.err, "^darozo: dump: the bus trace is not whole: " + cut + "$")
        self.assertIn("cut: the trace reached its limit of 8192 bytes", self.ok(self.tool.run("trace", "tool.trace")).out)
        if tool_e2e.windows():
            return  # darozo run is for Linux hosts
        for script, status in [(f"exec {ARGS.trace_host} stream 0x300 4096", 3),
                               (f"{ARGS.trace_host} stream 0x300 4096; exit 5", 5)]:
            with self.subTest(status=status):
                os.remove(self.path("tool.trace"))
                result = self.tool.run("--virtual", "--virtual-state", "board.state", "--trace", "tool.trace",
                                       "run", "--base", "0x300", "--", "sh", "-c", script, environment=limit)
                self.assertEqual(result.returncode, status, result.err)
                self.assertRegex(result.err, r"^darozo: run: the bus trace of process \d+ \('[^']*/trace_host'\) is "
                                             "not whole: " + cut + "$")

    def test_a_trace_cut_by_a_full_file_system_keeps_whole_records_and_fails_the_command(self):
        if tool_e2e.windows() or not shutil.which("unshare"):
            self.skipTest("a small file system of its own needs Linux's unshare")
        os.mkdir(self.path("full"))
        mount = "mount -t tmpfs -o size=40k tmpfs full"
        probe = subprocess.run(["unshare", "-rm", "sh", "-c", mount], cwd=self.directory, capture_output=True,
                               text=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest("no mount namespace with a tmpfs here: " + probe.stderr.strip())
        command = self.tool.command("--virtual", "--virtual-state", "board.state", "--trace", "full/big.trace",
                                    "dump", "--base", "0x300", "--address", "0", "--count", "0x4000")
        # The file system goes with the namespace: the trace is kept outside it.
        script = mount + ' && "$@" >/dev/null; status=$?; cp full/big.trace big.trace; exit $status'
        result = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh"] + command, cwd=self.directory,
                                capture_output=True, text=True, env=tool_e2e.Tool.environment(None), timeout=120)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertRegex(result.stderr, "darozo: dump: the bus trace is not whole: cannot write to the trace file " +
                         re.escape(self.path("full/big.trace") + " (No space left on device); this process's records "
                                   "from ") + r"\d+ on are not in it\n$")
        text = self.read("big.trace")
        self.assertTrue(text.endswith("\n"), "only whole records")
        last = text.splitlines()[-1].split("\t")
        self.assertEqual((last[3], last[9]), ("cut", "limit=268435456 error=No space left on device"))
        out = self.ok(self.tool.run("trace", "big.trace")).out
        self.assertIn("cut: the system refused the trace file (No space left on device); the rest of this "
                      "process's records are not in it", out)
        self.assertIn(f"summary: 1 process, {len(text.splitlines()) - 1} records", out)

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
                # and gives the board's own work no time.
                out = re.sub(r"own work: (\S+), [0-9]+\.[0-9]{3} ms,", r"own work: \1, 0.000 ms,", out)
                out = re.sub(r"^  the virtual board's own work: .*\n", "", out, flags=re.MULTILINE)
                self.assertEqual(out, expected)


class ToolTracesTheRealPorts(TraceTest):
    """--trace without --virtual: the tool's own accesses through the real
    board's traced library. Here no process gets I/O permission, so each IN
    and OUT faults, the tool's trap answers it as no device would (all ones)
    and the command fails; the trace shows the accesses as the library made
    them, in a file of the caller's alone."""

    def traced(self, *arguments):
        if os.path.exists(self.path("real.trace")):
            os.remove(self.path("real.trace"))
        result = self.tool.run("--trace", "real.trace", *arguments)
        self.assertEqual(result.returncode, 3, result.err)
        self.assertRegex(result.err, r"no (I/O )?permission for ports? 0x")
        return [line.split("\t") for line in self.read("real.trace").splitlines()
                if not line.startswith("#")]

    def test_the_begin_record_says_the_real_board_and_where_it_sits(self):
        for arguments, base in [(("reset", "--base", "0x300"), "0x0300"), (("inb", "0x80"), "0x0000")]:
            with self.subTest(arguments=arguments):
                begin = self.traced(*arguments)[0]
                self.assertEqual(begin[3], "begin")
                self.assertIn(f"base={base} board=real ", begin[9])

    def test_each_access_is_recorded_with_the_value_the_bus_gave(self):
        if tool_e2e.windows():
            self.skipTest("the values of a faulting IN under Wine are Wine's")
        accesses = [record[3:7] for record in self.traced("inb", "0x80") if record[3] in ("in", "out")]
        self.assertEqual(accesses, [["in", "8", "0x0080", "0xFF"]])
        accesses = [record[3:7] for record in self.traced("outw", "0x378", "0x1234") if record[3] in ("in", "out")]
        self.assertEqual(accesses, [["out", "16", "0x0378", "0x1234"]])

    def test_a_trace_file_that_cannot_be_opened_is_refused_before_a_port_is_touched(self):
        os.mkdir(self.path("folder"))
        for trace, reason in [("folder", "Is a directory"), ("missing/bus.trace", "No such file or directory")]:
            with self.subTest(trace=trace):
                result = self.tool.run("--trace", trace, "inb", "0x80")
                self.assertEqual((result.returncode, result.out), (2, ""), result.err)
                self.assertTrue(result.err.startswith(f"darozo: --trace '{trace}': "), result.err)
                if not tool_e2e.windows():
                    self.assertIn(reason, result.err)
                self.assertNotIn("permission for port", result.err)

    def test_the_decoded_trace_says_only_the_librarys_accesses_are_recorded(self):
        self.traced("dump", "--base", "0x300", "--address", "0", "--count", "2")
        out = self.ok(self.tool.run("trace", "real.trace")).out
        self.assertIn("the real board at 0x0300", out)
        self.assertIn("the real board: 1 process; only the accesses made through the library are recorded, "
                      "not a host's own IN and OUT", out)
        if not tool_e2e.windows():
            status = os.stat(self.path("real.trace"))
            self.assertEqual((status.st_uid, status.st_mode & 0o777), (os.getuid(), 0o600))

    def test_a_command_that_touches_no_port_is_refused(self):
        for command in ["version", "clock"]:
            with self.subTest(command=command):
                result = self.tool.run("--trace", "real.trace", command)
                self.assertEqual(result.returncode, 2)
                self.assertIn(f"--trace: {command} touches no port of the real board", result.err)
                self.assertFalse(os.path.exists(self.path("real.trace")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--trace-host", required=True)
    parser.add_argument("--other-width-trace-host", default="", help="its build of the other width, which the tool runs too")
    parser.add_argument("--golden", default="", help="the decode of `trace_host every` (tests/trace/every.decoded.txt)")
    parser.add_argument("--library-path", default="")
    parser.add_argument("--source-dir", required=True, help="the project's sources: golden trace, save file")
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
