#!/usr/bin/env python3
"""guest_checks.py's closing figures, on this machine: with no Windows
builds given (--windows is optional) the module ends as it does with them,
its figures printed and no error."""
import contextlib
import io
import os
import sys
import unittest
from types import SimpleNamespace

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest_checks  # noqa: E402


def finished_guest(windows):
    step = SimpleNamespace(name="x86-64: board transfers", out="", seconds=1.0)
    build = SimpleNamespace(name="x86-64")
    plan = SimpleNamespace(steps=[step])
    planned = SimpleNamespace(builds=[build], board={"x86-64": (step, [("stream", "mark", None)])}, windows=windows,
                              plan=plan, steps={})
    boot = SimpleNamespace(accelerator="tcg", seconds=2.0, guest_up=0.5, guest_done=1.5)
    return SimpleNamespace(boot=boot, planned=planned, seconds_to_pack=0.1, accesses_checked=7,
                           seconds_for_prefixes=None)


class Ending(unittest.TestCase):
    def test_without_windows_builds_the_figures_are_printed_and_nothing_fails(self):
        guest_checks.GUEST = finished_guest(windows=[])
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            guest_checks.tearDownModule()
        self.assertEqual(said.getvalue(), "\nguest (tcg): initramfs 0.1 s, QEMU start to exit 2.0 s (kernel up 0.5 s, "
                                          "checks 1.0 s), 1 steps, 7 bus accesses checked\n")


if __name__ == "__main__":
    unittest.main()
