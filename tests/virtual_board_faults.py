#!/usr/bin/env python3
"""The virtual board's state file under faults: kills, concurrent writers, a
full disk, a read-only folder, damage. In every case each write that a reset
or a normal exit committed must still be there, and a damaged file must be
refused, never taken for a blank board.

Usage: virtual_board_faults.py --tool DAROZO --writer STATE_WRITER --library-dir DIR [TestClass...]

Each class prints one line of figures: runs made, faults injected, words lost.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
BASE = "0x300"
STATE_SIZE = 8 + 1 + 5 + 3 * 0x4000 + 4


def figures(name, runs, faults, lost):
    print(f"\n{name}: {runs} runs, {faults} faults injected, {lost} words lost", file=sys.stderr)


class StateTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="darozo-faults-")
        self.state = os.path.join(self.directory, "board.state")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def environment(self):
        return dict(os.environ, DAROZO32_VIRTUAL_STATE=self.state, DAROZO32_VIRTUAL_BASE=BASE,
                    LD_LIBRARY_PATH=ARGS.library_dir)

    def tool(self, *arguments, stdin=b""):
        result = subprocess.run([ARGS.tool, "--virtual", *arguments], input=stdin, capture_output=True,
                                env=self.environment(), timeout=60)
        result.out = result.stdout.decode()
        result.err = result.stderr.decode()
        return result

    def writer(self, first, count, rounds):
        return subprocess.Popen([ARGS.writer, BASE, str(first), str(count), str(rounds)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.environment())

    def cells(self, first, count):
        """The words of a region as the tool reads them; the state must be whole."""
        result = self.tool("dump", "--base", BASE, "--address", str(first), "--count", str(count), "--raw")
        self.assertEqual(result.returncode, 0, f"the state is not whole: {result.err}")
        raw = result.stdout
        return [int.from_bytes(raw[i:i + 3], "little") for i in range(0, len(raw), 3)]

    def load(self, first, words):
        text = " ".join(str(word) for word in words).encode()
        return self.tool("load", "--base", BASE, "--address", str(first), "-", stdin=text)


def last_commit(output):
    rounds = [int(line.split()[1]) for line in output.decode().splitlines() if line.startswith("committed ")]
    return rounds[-1] if rounds else 0


class KilledWhileSaving(StateTest):
    def test_sigkill_at_random_moments(self):
        rng = random.Random(20261218)
        runs = 40
        lost = 0
        committed = 0
        for run in range(runs):
            first = 0x100 * (run % 8)
            before = self.cells(first, 64) if os.path.exists(self.state) else [0] * 64
            writer = self.writer(first, 64, 1_000_000)
            time.sleep(rng.uniform(0.005, 0.12))
            writer.kill()
            out, _ = writer.communicate()
            done = last_commit(out)
            words = self.cells(first, 64)
            # Committed rounds are kept; the round in flight may or may not be.
            allowed = {done, done + 1} if done else set(before) | {1}
            lost += sum(1 for word in words if done and word < done)
            self.assertTrue(set(words) <= allowed, f"run {run}: committed {done}, found {sorted(set(words))}")
            committed += done
        self.assertGreater(committed, 0, "no run committed anything before it was killed")
        leftovers = [name for name in os.listdir(self.directory) if name.endswith(".tmp")]
        figures("killed while saving", runs, runs, lost)
        print(f"({committed} rounds committed in all; {len(leftovers)} temporary files left by kills)", file=sys.stderr)
        self.assertEqual(lost, 0)


class ConcurrentWriters(StateTest):
    def test_two_hosts_and_the_tool_on_different_regions(self):
        rounds = 60
        hosts = [self.writer(0x000, 32, rounds), self.writer(0x800, 32, rounds)]
        tool_rounds = 20
        for round in range(1, tool_rounds + 1):
            result = self.load(0x1000, [round] * 32)
            self.assertEqual(result.returncode, 0, result.err)
        for host in hosts:
            out, err = host.communicate(timeout=120)
            self.assertEqual(host.returncode, 0, err)
            self.assertEqual(last_commit(out), rounds)
        regions = {0x000: rounds, 0x800: rounds, 0x1000: tool_rounds}
        lost = 0
        for first, value in regions.items():
            words = self.cells(first, 32)
            lost += sum(1 for word in words if word != value)
        figures("concurrent writers", 3, 0, lost)
        self.assertEqual(lost, 0)


def can_mount():
    return os.geteuid() == 0 and shutil.which("mount") is not None


@unittest.skipUnless(can_mount(), "mounting a small file system needs root (CI runs as root)")
class OwnFileSystem(StateTest):
    def setUp(self):
        super().setUp()
        self.mount = os.path.join(self.directory, "fs")
        os.mkdir(self.mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160k", "tmpfs", self.mount], check=True)
        self.state = os.path.join(self.mount, "board.state")

    def tearDown(self):
        subprocess.run(["umount", "-l", self.mount])
        super().tearDown()

    def fill(self):
        """Leaves less room than a save needs."""
        filler = os.path.join(self.mount, "filler")
        descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(descriptor, b"\0" * 1024)
        except OSError:
            pass
        finally:
            os.close(descriptor)
        return filler


class FullDisk(OwnFileSystem):
    def test_a_save_that_finds_no_room_loses_nothing_committed(self):
        self.assertEqual(self.load(0x10, [0x111111] * 16).returncode, 0)
        before = open(self.state, "rb").read()
        filler = self.fill()
        faults = 0

        result = self.load(0x20, [0x222222] * 16)
        faults += 1
        self.assertEqual(result.returncode, 3, result.err)
        self.assertIn("was not written out; the words reached the board but not the state, and are lost", result.err)
        self.assertIn("No space left on device", result.err)

        host = self.writer(0x30, 16, 3)
        _, err = host.communicate(timeout=60)
        faults += 3
        self.assertIn(b"No space left on device", err)
        self.assertEqual(open(self.state, "rb").read(), before, "a failed save changed the state")
        self.assertEqual([name for name in os.listdir(self.mount) if name.endswith(".tmp")], [])

        os.remove(filler)
        lost = sum(1 for word in self.cells(0x10, 16) if word != 0x111111)
        self.assertEqual(self.load(0x20, [0x222222] * 16).returncode, 0)
        lost += sum(1 for word in self.cells(0x10, 16) if word != 0x111111)
        figures("full disk", 5, faults, lost)
        self.assertEqual(lost, 0)


class ReadOnlyFolder(OwnFileSystem):
    def test_the_state_can_be_read_and_a_write_is_refused(self):
        self.assertEqual(self.load(0x10, [0x123456] * 4).returncode, 0)
        before = open(self.state, "rb").read()
        subprocess.run(["mount", "-o", "remount,ro", self.mount], check=True)

        self.assertEqual(self.cells(0x10, 4), [0x123456] * 4)
        result = self.load(0x10, [0x654321] * 4)
        self.assertEqual(result.returncode, 3, result.err)
        self.assertIn("Read-only file system", result.err)
        host = self.writer(0x10, 4, 2)
        _, err = host.communicate(timeout=60)
        self.assertIn(b"Read-only file system", err)
        self.assertEqual(open(self.state, "rb").read(), before)
        lost = sum(1 for word in self.cells(0x10, 4) if word != 0x123456)
        figures("read-only folder", 3, 3, lost)
        self.assertEqual(lost, 0)


class Damaged(StateTest):
    def test_a_truncated_or_corrupted_file_is_refused_by_tool_and_host(self):
        self.assertEqual(self.load(0x10, [0x123456] * 4).returncode, 0)
        good = open(self.state, "rb").read()
        self.assertEqual(len(good), STATE_SIZE)
        damages = {
            "truncated": good[:len(good) // 3],
            "a cell flipped": good[:8 + 3 * 0x10] + bytes([good[8 + 3 * 0x10] ^ 0x40]) + good[8 + 3 * 0x10 + 1:],
            "garbage": b"\xff" * len(good),
        }
        for name, damaged in damages.items():
            with self.subTest(damage=name):
                with open(self.state, "wb") as out:
                    out.write(damaged)
                result = self.tool("dump", "--base", BASE, "--address", "0x10", "--count", "4")
                self.assertEqual(result.returncode, 3, result.err)
                host = self.writer(0x10, 4, 1)
                _, err = host.communicate(timeout=60)
                self.assertIn(b"no virtual board answers", err)
                self.assertEqual(open(self.state, "rb").read(), damaged, "a damaged state was overwritten")
        figures("damaged", 2 * len(damages), len(damages), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--library-dir", required=True)
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    unittest.main(argv=[sys.argv[0], "-v"] + ARGS.tests)


if __name__ == "__main__":
    main()
