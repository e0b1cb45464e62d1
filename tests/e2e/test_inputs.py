"""Input files as the run finds them: changed under the program, dated outside
the archive's range, or failing to open and read."""

import calendar
import os
import re
import signal
import subprocess
import sys
import unittest
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, finish, read_until, reader, reader_env, seeded_bytes


class ChangedDuringTheRun(Sandbox):
    def test_stored_member_is_the_analysed_content(self):
        analysed = seeded_bytes(600000, 11)
        self.write("noise.bin", analysed)
        process = self.start_program(["out.zip", "noise.bin"], terminal=True)
        # Stage 3 starts once the file has been read and analysed; the member is
        # copied into the staging file only after the last stage.
        seen = read_until(process, b"Velmorzing  3/8", 120)
        process.send_signal(signal.SIGSTOP)
        try:
            os.set_blocking(process.stdout.fileno(), False)
            seen += process.stdout.read() or b""
            self.assertNotIn(b"7/8", seen, "the file was written before it could be changed")
            self.write("noise.bin", seeded_bytes(600000, 12))
        finally:
            process.send_signal(signal.SIGCONT)
        out = finish(process, seen)
        self.assert_success(subprocess.CompletedProcess(process.args, process.returncode, out, b""))

        with zipfile.ZipFile(self.path("out.zip")) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.getinfo("noise.bin").compress_type, zipfile.ZIP_STORED)
            self.assertEqual(archive.read("noise.bin"), analysed)
        unzip = reader("unzip")
        if unzip:
            tested = subprocess.run([unzip, "-t", "out.zip"], cwd=self.work, env=reader_env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(tested.returncode, 0, tested.stdout)


class SizeAndContentDisagree(Sandbox):
    @unittest.skipUnless(os.path.exists("/proc/self/status"), "no /proc here")
    def test_a_pseudo_file_is_read_to_its_end(self):
        # /proc tells a size of 0 for what it holds.
        self.assertEqual(os.stat("/proc/self/status").st_size, 0)
        self.assert_success(self.run_program(["out.zip", "/proc/self/status"]))
        with zipfile.ZipFile(self.path("out.zip")) as archive:
            self.assertIsNone(archive.testzip())
            content = archive.read("status")
        self.assertTrue(content.startswith(b"Name:\t"), content[:40])
        self.assertIn(b"\nPid:\t", content)


class TimeStamps(Sandbox):
    """Modification times the archive's DOS fields cannot hold are clamped to
    the nearest they can; times inside the range are kept as local time."""

    EARLIEST = (1980, 1, 1, 0, 0, 0)
    LATEST = (2107, 12, 31, 23, 59, 58)

    def test_times_outside_the_dos_range_are_clamped(self):
        # New York is five hours behind UTC in winter, four in summer.
        cases = [
            ("epoch.txt", 0, self.EARLIEST),
            ("1979-last-day.txt", calendar.timegm((1979, 12, 31, 5, 0, 0)), self.EARLIEST),
            ("1980-utc.txt", calendar.timegm((1980, 1, 1, 0, 0, 0)), self.EARLIEST),
            ("1980-local.txt", calendar.timegm((1980, 1, 1, 5, 0, 0)), self.EARLIEST),
            ("2000-summer.txt", calendar.timegm((2000, 6, 15, 12, 34, 56)), (2000, 6, 15, 8, 34, 56)),
            ("2107-last-second.txt", calendar.timegm((2108, 1, 1, 4, 59, 59)), self.LATEST),
            ("2110.txt", calendar.timegm((2110, 1, 1, 0, 0, 0)), self.LATEST),
        ]
        for name, mtime, _ in cases:
            self.write(name, name.encode() * 3, mtime=mtime)
        env = self.space.env()
        env["TZ"] = "America/New_York" if os.path.exists("/usr/share/zoneinfo/America/New_York") \
            else "EST5EDT,M3.2.0,M11.1.0"
        result = subprocess.run([e2e_support.PROGRAM, "out.zip"] + [name for name, _, _ in cases],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=self.work, env=env,
                                timeout=120)
        self.assert_success(result)
        with zipfile.ZipFile(self.path("out.zip")) as archive:
            self.assertIsNone(archive.testzip())
            for name, _, expected in cases:
                with self.subTest(name=name):
                    self.assertEqual(archive.getinfo(name).date_time, expected)
                    self.assertEqual(archive.read(name), name.encode() * 3)
        unzip = reader("unzip")
        if unzip:
            tested = subprocess.run([unzip, "-t", "out.zip"], cwd=self.work, env=reader_env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(tested.returncode, 0, tested.stdout)


class UnreadableInput(Sandbox):
    """A file the run may not read fails the run with its path and the
    system's reason. Root reads everything, so as root the program runs as
    nobody."""

    def run_unprivileged(self, args):
        command = [e2e_support.PROGRAM] + args
        if os.geteuid() == 0:
            for directory in (self.root, self.work, self.tmp):
                os.chmod(directory, 0o777)
            command = e2e_support.nobody_command(self, args)
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, env=self.space.env(), timeout=120)

    def test_failure_names_the_file_and_the_reason(self):
        self.write("tree/a.txt", b"readable\n" * 50)
        secret = self.write("tree/deep/secret.txt", b"not for you\n")
        self.write("secret-too.txt", b"nor this\n")
        cases = [
            (["-r", "out.zip", "tree"], secret),
            (["out.zip", "tree/a.txt", "secret-too.txt"], self.path("secret-too.txt")),
        ]
        for args, unreadable in cases:
            with self.subTest(args=args):
                os.chmod(unreadable, 0)
                try:
                    result = self.run_unprivileged(args)
                finally:
                    os.chmod(unreadable, 0o644)
                self.assertEqual(result.returncode, 2, result.stdout[-300:])
                named = re.search(rb'\n\nERROR: BigFile::fopen\(\): CreateFile\(\) failed: "([^"]+)": '
                                  rb"Permission denied\.\n\Z", result.stdout)
                self.assertIsNotNone(named, result.stdout[-300:])
                self.assertTrue(os.path.samefile(os.path.join(self.work, named.group(1).decode()), unreadable))
                self.assertEqual(result.stdout.count(b"ERROR:"), 1)
                self.assertNotIn("out.zip", os.listdir(self.work))


if __name__ == "__main__":
    e2e_support.main()
