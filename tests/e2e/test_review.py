"""What a user and a careful engineer found by trying the program: each test
shows one fault that the program no longer has."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import BREAK_MESSAGE, Sandbox, old_archive_bytes, seeded_text  # noqa: E402


class BreakJustBeforeTheReplacement(Sandbox):
    """The partial archive is complete and only waits to take the archive's
    name: a break then must still leave the old archive as it was."""

    def test_a_break_after_the_archive_is_written_keeps_the_old_one(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        old = old_archive_bytes()
        self.write("keep.zip", old)
        self.write("in.txt", seeded_text(2000, 3))
        trace = os.path.join(self.root, "trace")
        # The permissions are given to the partial archive right before it
        # replaces the old one; the run is held there while the break comes.
        command = [strace, "-f", "-qq", "-o", trace, "-e", "trace=chmod,fchmodat",
                   "-e", "inject=chmod,fchmodat:delay_enter=3000000",
                   e2e_support.PROGRAM, "-y", "keep.zip", "in.txt"]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.work, env=self.space.env())
        pid = None
        while pid is None and process.poll() is None:
            time.sleep(0.01)
            if os.path.exists(trace):
                with open(trace) as f:
                    for line in f:
                        if "VMZ" in line:
                            pid = int(line.split()[0])
        if pid is None:
            out, err = process.communicate()
            self.skipTest("the run could not be traced here: %r" % err[-300:])
        os.kill(pid, signal.SIGINT)
        out, _ = process.communicate(timeout=60)
        self.assertIn(BREAK_MESSAGE, out)
        self.assertNotIn(b"Done!", out)
        self.assertEqual(process.returncode, -signal.SIGINT, out[-300:])
        with open(self.path("keep.zip"), "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(sorted(os.listdir(self.work)), ["in.txt", "keep.zip"])


class ArchiveInAReadOnlyDirectory(Sandbox):
    def test_the_directory_is_named_when_a_writable_archive_cannot_be_replaced(self):
        # The archive itself may be written; what fails is making the new one
        # beside it, and the error line must say so.
        old = old_archive_bytes()
        self.write("in.txt", b"data\n")
        self.write("shelf/keep.zip", old)
        shelf = self.path("shelf")
        args = ["-y", "shelf/keep.zip", "in.txt"]
        command = [e2e_support.PROGRAM] + args
        if os.geteuid() == 0:
            os.chmod(self.root, 0o755)
            for directory in (self.work, self.tmp):
                os.chown(directory, e2e_support.NOBODY, e2e_support.NOBODY)
            os.chown(self.path("shelf", "keep.zip"), e2e_support.NOBODY, e2e_support.NOBODY)
            command = e2e_support.nobody_command(self, args)
        os.chmod(shelf, 0o555)
        self.addCleanup(os.chmod, shelf, 0o755)
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.work, env=self.space.env(), timeout=120)
        self.assert_failure(result, 'GetTempFileName() failed: "shelf/": Permission denied')
        with open(self.path("shelf", "keep.zip"), "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(shelf), ["keep.zip"])


class TooDeepATree(Sandbox):
    def test_the_directory_where_the_path_limit_is_passed_is_named(self):
        self.write("in.txt", b"data\n")
        fd = os.open(self.work, os.O_RDONLY)
        try:
            for _ in range(45):  # 4,500 bytes below the working directory
                os.mkdir("d" * 99, dir_fd=fd)
                inner = os.open("d" * 99, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
        finally:
            os.close(fd)
        result = self.run_program(["-r", "out.zip"])
        self.assertEqual(result.returncode, 2, result.stdout[-300:])
        named = re.search(rb'\n\nERROR: Path too long: "([^"\n]*)"\.\n\Z', result.stdout)
        self.assertIsNotNone(named, result.stdout[-300:])
        directory = named.group(1).decode()
        self.assertTrue(directory.startswith(self.work + "/" + "d" * 99 + "/"), directory[:200])
        self.assertGreater(len(directory) + 100, 4095)
        self.assertEqual(sorted(os.listdir(self.work)), ["d" * 99, "in.txt"])


if __name__ == "__main__":
    e2e_support.main()
