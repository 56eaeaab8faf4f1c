"""The Python binding against the shipped shared library, on the virtual board.

DAROZO32_LIBRARY names the library, DAROZO32_TEST_TRAP the test-only trap
library that serves the library's faulting IN/OUT instructions from a board
model at BOARD_BASE and scripted ports elsewhere, DAROZO32_HEADER the header.
"""
import array
import ctypes
import os
import re
import sysconfig
import unittest

import darozo32

BOARD_BASE = 0x300
DATA, ADDRESS = BOARD_BASE, BOARD_BASE + 2


class Access(ctypes.Structure):
    _fields_ = [("is_out", ctypes.c_uint8), ("width_bits", ctypes.c_uint8),
                ("port", ctypes.c_uint16), ("value", ctypes.c_uint16)]

    def as_tuple(self):
        return ("out" if self.is_out else "in", self.width_bits, self.port, self.value)


def load_trap():
    trap = ctypes.CDLL(os.environ["DAROZO32_TEST_TRAP"], mode=ctypes.RTLD_GLOBAL)
    trap.darozo32_test_trap_start.argtypes = [ctypes.c_uint16]
    trap.darozo32_test_trap_start.restype = ctypes.c_int
    trap.darozo32_test_trap_stop.restype = None
    trap.darozo32_test_trap_queue_read.argtypes = [ctypes.c_uint16, ctypes.c_uint16]
    trap.darozo32_test_trap_queue_read.restype = ctypes.c_int
    trap.darozo32_test_trap_take_trace.argtypes = [ctypes.POINTER(Access), ctypes.c_size_t]
    trap.darozo32_test_trap_take_trace.restype = ctypes.c_size_t
    trap.darozo32_test_trap_cell.argtypes = [ctypes.c_uint16]
    trap.darozo32_test_trap_cell.restype = ctypes.c_uint32
    trap.darozo32_test_trap_set_cell.argtypes = [ctypes.c_uint16, ctypes.c_uint32]
    trap.darozo32_test_trap_set_cell.restype = None
    return trap


TRAP = load_trap()
LIB = darozo32.load()


class VirtualBoardTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(TRAP.darozo32_test_trap_start(BOARD_BASE), 0)
        self.addCleanup(TRAP.darozo32_test_trap_stop)
        self.addCleanup(LIB.VexaPortSet, 0)

    def trace(self):
        entries = (Access * 4096)()
        count = TRAP.darozo32_test_trap_take_trace(entries, len(entries))
        self.assertLessEqual(count, len(entries))
        return [entry.as_tuple() for entry in entries[:count]]

    def cells(self, first, count):
        return [TRAP.darozo32_test_trap_cell(first + i) for i in range(count)]


class SignRulesTest(VirtualBoardTest):
    def test_inpb_sign_extends_the_byte(self):
        for port, byte, expected in [(0x378, 0x00, 0), (0x378, 0x7F, 127), (0x379, 0x80, -128),
                                     (0x379, 0xFF, -1), (0xFFFF, 0xA5, -91), (0x0000, 0x01, 1)]:
            with self.subTest(port=hex(port), byte=hex(byte)):
                self.assertEqual(TRAP.darozo32_test_trap_queue_read(port, byte), 0)
                self.assertEqual(LIB.VexaInpb(port), expected)
                self.assertEqual(self.trace(), [("in", 8, port, byte)])

    def test_outpb_writes_and_returns_the_low_byte(self):
        for value, byte in [(0x12, 0x12), (0xFF, 0xFF), (0x1FF, 0xFF), (-1, 0xFF), (-256, 0x00),
                            (0x7FFFFFFF, 0xFF), (-0x80000000, 0x00), (0x12345680, 0x80)]:
            with self.subTest(value=value):
                self.assertEqual(LIB.VexaOutpb(0x378, value), byte)
                self.assertEqual(self.trace(), [("out", 8, 0x378, byte)])

    def test_inpw_returns_the_word_signed(self):
        for word, expected in [(0x0000, 0), (0x7FFF, 32767), (0x8000, -32768), (0xFFFF, -1)]:
            with self.subTest(word=hex(word)):
                TRAP.darozo32_test_trap_queue_read(0xFFFE, word)
                self.assertEqual(LIB.VexaInpw(0xFFFE), expected)
                self.assertEqual(self.trace(), [("in", 16, 0xFFFE, word)])

    def test_outpw_writes_the_word_and_returns_it(self):
        for value in [0, 0x1234, -1, -32768]:
            with self.subTest(value=value):
                self.assertEqual(LIB.VexaOutpw(0x8000, value), value)
                self.assertEqual(self.trace(), [("out", 16, 0x8000, value & 0xFFFF)])


class BoardRoundTripTest(VirtualBoardTest):
    def setUp(self):
        super().setUp()
        self.assertEqual(LIB.VexaPortSet(BOARD_BASE), BOARD_BASE)

    def test_16_bit_format(self):
        words = array.array("h", [0, 1, -1, 0x7FFF, -0x8000, 0x1234])
        LIB.write16(0x0100, words)
        self.assertEqual(self.cells(0x0100, len(words)), [w & 0xFFFF for w in words])
        self.assertEqual(LIB.read16(0x0100, len(words)), words)
        self.assertEqual(list(LIB.read(0x0100, len(words))), [w & 0xFFFF for w in words])

    def test_24_bit_format(self):
        values = array.array("i", [0, 0x123456, 0xFFFFFF, 0x7F0000FF, -1, 0x800000])
        stored = [v & 0xFFFFFF for v in values]
        LIB.write(darozo32.FORMAT_24BIT | 0x0200, values)
        self.assertEqual(self.cells(0x0200, len(values)), stored)
        self.assertEqual(list(LIB.read(darozo32.FORMAT_24BIT | 0x0200, len(values))), stored)
        self.assertEqual(list(LIB.read16(darozo32.FORMAT_24BIT | 0x0200, len(values))),
                         [ctypes.c_int16(v).value for v in stored])

    def test_write16_in_24_bit_format_sign_extends(self):
        LIB.write16(darozo32.FORMAT_24BIT | 0x0300, [-1, 0x7FFF, -0x8000, 5])
        self.assertEqual(self.cells(0x0300, 4), [0xFFFFFF, 0x007FFF, 0xFF8000, 5])

    def test_a_16_bit_word_costs_one_port_access(self):
        self.trace()
        LIB.write16(0x0010, array.array("h", range(8)))
        accesses = self.trace()
        self.assertEqual(accesses[0], ("out", 16, ADDRESS, 0x4010))
        self.assertEqual(accesses[1:], [("out", 16, DATA, w) for w in range(8)])

    def test_ctypes_arrays_and_partial_counts(self):
        for i, value in enumerate([11, 22, 33, 44]):
            TRAP.darozo32_test_trap_set_cell(0x40 + i, value)
        into16 = (ctypes.c_int16 * 4)(-7, -7, -7, -7)
        LIB.read16_into(0x40, into16, count=2)
        self.assertEqual(list(into16), [11, 22, -7, -7])
        into32 = (ctypes.c_int32 * 4)()
        LIB.read_into(0x40, into32)
        self.assertEqual(list(into32), [11, 22, 33, 44])
        LIB.write(0x40, (ctypes.c_int32 * 2)(0x10000 | 5, 6))
        self.assertEqual(self.cells(0x40, 4), [5, 6, 33, 44])

    def test_no_board_selected_touches_no_port(self):
        LIB.VexaPortSet(0x7FFF + 1)
        self.trace()
        LIB.write16(0x0100, [1, 2, 3])
        self.assertEqual(list(LIB.read(0x0100, 3)), [0, 0, 0])
        LIB.VexaReset()
        self.assertEqual(self.trace(), [])

    def test_reset_writes_the_reset_register_and_releases_the_board(self):
        self.trace()
        LIB.VexaReset()
        self.assertEqual(self.trace(), [("out", 16, BOARD_BASE + 4, 0)])
        LIB.write16(0, [1])
        self.assertEqual(self.trace(), [])


class BufferCheckTest(unittest.TestCase):
    """Buffers that do not fit the call are refused before the library sees them."""

    def test_refused_buffers(self):
        cases = [
            (LIB.read16_into, array.array("i", [0]), {}, TypeError),
            (LIB.read_into, array.array("h", [0]), {}, TypeError),
            (LIB.read_into, (ctypes.c_uint32 * 2)(), {}, TypeError),
            (LIB.read_into, [0, 0], {}, TypeError),
            (LIB.read16_into, array.array("h", [0, 0]), {"count": 3}, ValueError),
            (LIB.write16, [0x10000], {}, ValueError),
            (LIB.write16, array.array("h", bytes(2 * (darozo32.MAX_COUNT + 1))), {}, ValueError),
            (LIB.read16_into, array.array("h", [0]), {"count": -1}, ValueError),
        ]
        for function, buffer, options, error in cases:
            with self.subTest(function=function.__name__, buffer=type(buffer).__name__, options=options):
                with self.assertRaises(error):
                    function(0, buffer, **options)


class PlatformTest(unittest.TestCase):
    def test_version_and_clock(self):
        self.assertEqual(LIB.version(), darozo32.INTERFACE_VERSION)
        self.assertEqual(LIB.frequency(), 1_000_000_000)
        self.assertEqual(LIB.QueryFrequency(-1), ctypes.c_int32(1_000_000_000 << 8).value)
        first = LIB.counter()
        self.assertGreater(LIB.counter(), first)

    def test_library_named_by_the_environment_or_argument(self):
        self.assertEqual(darozo32.load(os.environ["DAROZO32_LIBRARY"]).path, os.environ["DAROZO32_LIBRARY"])
        self.assertEqual(LIB.path, os.environ["DAROZO32_LIBRARY"])


class WhereTheLibraryIsTest(unittest.TestCase):
    """Without a path or DAROZO32_LIBRARY: the DLL of the interpreter's width,
    and where the installed tree keeps it (the layouts are literal here)."""

    def test_each_width_of_windows_has_its_dll(self):
        self.assertEqual(darozo32._windows_dll(4), "darozo32.dll")
        self.assertEqual(darozo32._windows_dll(8), "darozo64.dll")

    def test_the_windows_zip_keeps_it_in_bin_beside_bindings(self):
        self.assertEqual(darozo32._in_tree("darozo64.dll", windows=True, here="/unpacked/darozo32-3.1-win64/bindings"),
                         "/unpacked/darozo32-3.1-win64/bin/darozo64.dll")

    def test_debian_keeps_it_in_the_lib_folder_of_the_interpreters_width(self):
        multiarch = sysconfig.get_config_var("MULTIARCH") or ""
        self.assertEqual(darozo32._in_tree("ignored", windows=False, here="/usr/lib/python3/dist-packages"),
                         os.path.normpath(os.path.join("/usr/lib", multiarch, "libdarozo32.so.3")))


class SignatureTest(unittest.TestCase):
    """Every declaration of the header, with the same widths, and nothing else."""

    C_TYPES = {"int16_t": ctypes.c_int16, "uint16_t": ctypes.c_uint16, "int32_t": ctypes.c_int32,
               "int16_t*": ctypes.POINTER(ctypes.c_int16), "int32_t*": ctypes.POINTER(ctypes.c_int32),
               "void": None}

    def header_declarations(self):
        text = open(os.environ["DAROZO32_HEADER"], encoding="utf-8").read()
        found = {}
        for result, name, arguments in re.findall(
                r"DAROZO32_API\s+(\w+)\s+DAROZO32_CALL\s+(\w+)\s*\(([^)]*)\)", text):
            types = []
            for argument in arguments.split(","):
                argument = argument.replace("const", "").strip()
                if argument == "void":
                    continue
                base = re.match(r"(\w+)\s*(\*?)", argument)
                types.append(self.C_TYPES[base.group(1) + base.group(2)])
            found[name] = (self.C_TYPES[result], tuple(types))
        return found

    def test_signatures_match_the_header(self):
        declared = self.header_declarations()
        self.assertEqual(len(declared), 13)
        self.assertEqual(set(darozo32.SIGNATURES), set(declared))
        for name, (restype, argtypes) in declared.items():
            with self.subTest(name=name):
                self.assertEqual(darozo32.SIGNATURES[name], (restype, argtypes))
                function = getattr(LIB, name)
                self.assertEqual(function.restype, restype)
                self.assertEqual(tuple(function.argtypes), argtypes)


if __name__ == "__main__":
    unittest.main()
