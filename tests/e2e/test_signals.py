"""Signals and limits: what the user ignored stays ignored, every other way a
run is stopped cleans up first, and a file-size limit is a write error."""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import BREAK_MESSAGE, Sandbox, finish, old_archive_bytes, read_until, seeded_text  # noqa: E402

LIMIT_ERROR_RE = re.compile(rb'\n\nERROR: BigFile::[^\n]*WriteFile\(\) failed: "(?P<path>[^"\n]+)": '
                            rb'File size limit exceeded\.\n')


class Signals(Sandbox):
    def setUp(self):
        super().setUp()
        self.input = seeded_text(800000, 30)
        self.write("in.txt", self.input)

    def start(self, command):
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=self.work, env=self.space.env(), preexec_fn=e2e_support.default_break_signals)

    def signal_during_compression(self, process, number, marker=b"Adding: in.txt"):
        seen = read_until(process, marker, 60)
        time.sleep(0.2)
        self.assertIsNone(process.poll(), "the run ended too soon to be interrupted")
        process.send_signal(number)
        return finish(process, seen)

    def test_signals_ignored_at_start_are_left_ignored(self):
        if shutil.which("nohup") is None:
            self.skipTest("no nohup here")
        program = e2e_support.PROGRAM
        cases = [
            (["nohup", program], signal.SIGHUP),
            # A script's background job, or a script that chose to ignore them.
            (["sh", "-c", "trap '' INT QUIT; exec \"$0\" \"$@\"", program], signal.SIGINT),
            (["sh", "-c", "trap '' INT QUIT; exec \"$0\" \"$@\"", program], signal.SIGQUIT),
            (["sh", "-c", "trap '' TERM USR1; exec \"$0\" \"$@\"", program], signal.SIGTERM),
            (["sh", "-c", "trap '' TERM USR1; exec \"$0\" \"$@\"", program], signal.SIGUSR1),
        ]
        for launcher, number in cases:
            with self.subTest(launcher=launcher[0], signal=number.name):
                process = self.start(launcher + ["-t4", "a.zip", "in.txt"])
                # Output to a pipe shows no progress (and nohup sends a
                # terminal's elsewhere): compression begins right after this line.
                out = self.signal_during_compression(process, number, b"Creating zip: a.zip\n")
                self.assertEqual(process.returncode, 0, out[-300:])
                self.assertFalse(BREAK_MESSAGE in out, out[-300:])
                self.assertRegex(out, e2e_support.SUMMARY_END_RE)
                with zipfile.ZipFile(self.path("a.zip")) as z:
                    self.assertEqual(z.namelist(), ["in.txt"])
                    self.assertEqual(z.read("in.txt"), self.input)
                os.remove(self.path("a.zip"))
                self.assertEqual(sorted(os.listdir(self.work)), ["in.txt"])

    def test_other_signals_clean_up_and_end_with_their_status(self):
        old = old_archive_bytes()
        self.write("keep.zip", old)
        for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            with self.subTest(signal=number.name):
                process = self.start_program(["-y", "keep.zip", "in.txt"], terminal=True)
                out = self.signal_during_compression(process, number)
                self.assertIn(process.returncode, (-number, 128 + number), out[-300:])
                self.assertTrue(BREAK_MESSAGE in out and b"ERROR" not in out, out[-300:])
                self.assertNotIn(b"Done!", out)
                with open(self.path("keep.zip"), "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(sorted(os.listdir(self.work)), ["in.txt", "keep.zip"])
                self.assertEqual(self.space.staging_files(), [])


class FileSizeLimit(Sandbox):
    def setUp(self):
        super().setUp()
        self.write("in.txt", seeded_text(300000, 31))

    def run_limited(self, args, limit):
        def lower_the_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return subprocess.run([e2e_support.PROGRAM] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, env=self.space.env(), timeout=120,
                              preexec_fn=lower_the_limit)

    def test_a_file_size_limit_is_one_write_error_and_leaves_nothing(self):
        reference = self.run_program(["ref.zip", "in.txt"])
        self.assert_success(reference)
        archive_size = os.path.getsize(self.path("ref.zip"))
        with zipfile.ZipFile(self.path("ref.zip")) as z:
            member_size = z.getinfo("in.txt").compress_size
        os.remove(self.path("ref.zip"))
        with zipfile.ZipFile(self.path("z.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.write(self.path("in.txt"), "in.txt")
        with open(self.path("z.zip"), "rb") as f:
            recompressed = f.read()

        # (arguments, limit in bytes, the directory of the file that hit it)
        cases = [
            (["out.zip", "in.txt"], member_size // 2, self.tmp),  # the staging file
            (["out.zip", "in.txt"], archive_size - 1, self.work),  # the archive, from its staging file
            (["-z", "z.zip"], member_size // 2, self.tmp),
        ]
        for args, limit, directory in cases:
            with self.subTest(args=args, limit=limit):
                result = self.run_limited(args, limit)
                self.assertEqual(result.returncode, 2, result.stdout[-300:])
                self.assertEqual(result.stdout.count(b"ERROR"), 1, result.stdout[-300:])
                found = LIMIT_ERROR_RE.search(result.stdout)
                self.assertIsNotNone(found, result.stdout[-300:])
                where = os.path.dirname(os.path.join(self.work, found.group("path").decode()))
                self.assertEqual(os.path.realpath(where), os.path.realpath(directory))
                if args[0] != "-z":
                    self.assertTrue(result.stdout.endswith(found.group(0)), result.stdout[-300:])
                self.assertEqual(sorted(os.listdir(self.work)), ["in.txt", "z.zip"])
                with open(self.path("z.zip"), "rb") as f:
                    self.assertEqual(f.read(), recompressed)
                self.assertEqual(self.space.staging_files(), [])


if __name__ == "__main__":
    e2e_support.main()
