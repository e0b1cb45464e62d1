"""Failures during a run: one error line, its exit code, and nothing left behind."""

import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import (BREAK_MESSAGE, Sandbox, finish, mount_small_tmpfs, partial_archive_name, read_until,
                         seeded_bytes, seeded_text)


class InputFaults(Sandbox):
    def setUp(self):
        super().setUp()
        self.write("in.txt", b"some input\n" * 20)

    def assert_nothing_left(self, *allowed):
        self.assertEqual(sorted(os.listdir(self.work)), sorted(("in.txt",) + allowed))

    def test_fault_table(self):
        too_large = self.path("big.bin")
        with open(too_large, "wb") as f:
            f.truncate(64 * 1024 * 1024 + 1)  # sparse: costs no disk
        cases = [
            (["out.zip", "missing/*.txt"], 'SetCurrentDirectory() failed: "missing/": No such file or directory'),
            (["out.zip", "missing/"], 'SetCurrentDirectory() failed: "missing/": No such file or directory'),
            (["nodir/out.zip", "in.txt"],
             'BigFile::fopen(): CreateFile() failed: "nodir/out.zip": No such file or directory'),
            (["out.zip", "in.txt", "big.bin"], 'File too large: "%s" is over 64 MiB; -l compresses it in parts' % too_large),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_failure(self.run_program(args), message)
                self.assert_nothing_left("big.bin")
                self.assertEqual(os.listdir(self.tmp), [])

    def test_file_removed_between_collection_and_analysis(self):
        self.write("a-first.txt", seeded_text(800000, 4))
        self.write("b-second.txt", b"gone before it is read\n")
        # One worker, so that the second file is read only after the first.
        process = self.start_program(["-t1", "out.zip", "a-first.txt", "b-second.txt"], terminal=True)
        seen = read_until(process, b"Adding: a-first.txt", 60)
        os.remove(self.path("b-second.txt"))
        out = finish(process, seen)
        self.assertNotIn(b"Adding: b-second.txt", seen, "first file done too soon to remove the second")
        result = subprocess.CompletedProcess(process.args, process.returncode, out, b"")
        self.assert_failure(result, 'BigFile::fopen(): CreateFile() failed: "%s": No such file or directory'
                            % self.path("b-second.txt"))
        self.assert_nothing_left("a-first.txt")


class FullDisk(Sandbox):
    """A tiny file system of its own, mounted for the test."""

    def setUp(self):
        super().setUp()
        self.small = os.path.join(self.root, "small")
        mount_small_tmpfs(self, self.small)
        # Incompressible, so that the member is stored whole and outgrows the disk.
        self.write("in.bin", seeded_bytes(100000, 5))

    def test_archive_on_a_full_disk(self):
        result = self.run_program(["-y", os.path.join(self.small, "out.zip"), "in.bin"])
        # The archive's unwritten buffer goes with the file: one write error, no
        # failed clean-up.
        # The partial archive is the file that failed; it goes with its buffer.
        self.assert_failure(result, 'BigFile::FlushBuffer(): WriteFile() failed: "%s": No space left on device'
                            % os.path.join(self.small, partial_archive_name(result)))
        self.assertEqual(os.listdir(self.small), [])
        self.assertEqual(sorted(os.listdir(self.work)), ["in.bin"])

    def test_staging_file_on_a_full_disk(self):
        result = self.run_program(["out.zip", "in.bin"], tmpdir=self.small)
        self.assertEqual(result.returncode, 2, result.stdout[-300:])
        self.assertRegex(result.stdout, rb'\n\nERROR: BigFile::fwrite\(\): WriteFile\(\) failed: "%s/VMZ[0-9A-F]{4}\.tmp": '
                         rb"No space left on device\.\n\Z" % re.escape(self.small.encode()))
        self.assertEqual(os.listdir(self.small), [])
        self.assertEqual(sorted(os.listdir(self.work)), ["in.bin"])


class Break(Sandbox):
    def test_ctrl_c_during_compression(self):
        self.write("in.txt", seeded_text(800000, 6))
        process = self.start_program(["out.zip", "in.txt"], terminal=True)
        seen = read_until(process, b"Adding: in.txt", 60)
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        out = finish(process, seen)
        self.assertIn(process.returncode, (-signal.SIGINT, 128 + signal.SIGINT), out[-300:])
        self.assertIn(BREAK_MESSAGE, out)
        self.assertNotIn(b"ERROR", out)
        self.assertNotIn(b"Done!", out)
        self.assertEqual(os.listdir(self.work), ["in.txt"])

    def test_ctrl_c_at_the_question_leaves_the_old_archive(self):
        self.write("in.txt", b"input\n")
        self.write("out.zip", b"old archive")
        process = self.start_program(["out.zip", "in.txt"])
        read_until(process, b"Overwrite (Y/N)?", 30, process.stderr)
        seen = b""
        process.send_signal(signal.SIGINT)
        out = finish(process, seen)
        self.assertIn(process.returncode, (-signal.SIGINT, 128 + signal.SIGINT), out[-300:])
        self.assertIn(BREAK_MESSAGE, out)
        self.assertNotIn(b"ERROR", out)
        with open(self.path("out.zip"), "rb") as f:
            self.assertEqual(f.read(), b"old archive")


if __name__ == "__main__":
    e2e_support.main()
