"""Parallel compression (-t): every thread count writes the archive that one
thread writes, the console keeps the file table's order, and a failure or a
break stops every worker and leaves nothing behind."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import (BREAK_MESSAGE, BANNER_RE, Sandbox, finish, mount_small_tmpfs, old_archive_bytes,  # noqa: E402
                         partial_archive_name, read_until, reader, reader_env, seeded_bytes, seeded_text)
from test_archives import extracted_files  # noqa: E402
from test_safety import run_unprivileged  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

# Compared with -t1; no option at all is one thread per processor.
THREAD_OPTIONS = (["-t2"], ["-t8"], [])

RESULT_LINE_END = b"%)"
SUMMARY_RE = re.compile(rb"\n([0-9,]+) / ([0-9,]+) bytes \((-?\d+)%\)\. [0-9,]+ cycles\. Done!\n")


def shown_lines(out):
    """The console as it ends up on screen: of each line, what follows its last carriage return."""
    return [line.rsplit(b"\r", 1)[-1] for line in out.split(b"\n")]


def result_lines(out):
    return [line for line in shown_lines(out) if line.endswith(RESULT_LINE_END)]


def summary_sizes(out):
    found = SUMMARY_RE.search(out)
    return found.groups() if found else None


def digest(data):
    return "%d bytes, sha256 %s" % (len(data), hashlib.sha256(data).hexdigest()[:16])


class ThreadedSandbox(Sandbox):
    def write_inputs(self, files, directory="in"):
        for name, data in files.items():
            self.write(os.path.join(directory, name), data)

    def archive_and_console(self, options):
        """The archive that one run writes from the folder "in", and what the run printed."""
        archive = self.path("out.zip")
        if os.path.exists(archive):
            os.remove(archive)
        result = self.run_program(["-y"] + options + ["out.zip", "in"], timeout=600)
        self.assert_success(result)
        with open(archive, "rb") as f:
            return f.read(), result.stdout

    def assert_extracts(self, archive, files):
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(sorted(z.namelist()), sorted(files))
            for name, data in files.items():
                self.assertEqual(z.read(name), data, name)
        unzip = reader("unzip")
        if unzip is None:
            self.skipTest("Info-ZIP unzip is not installed (scripts/test.sh installs it)")
        target = os.path.join(self.root, "unzipped")
        shutil.rmtree(target, True)
        extracted = subprocess.run([unzip, "-q", "-d", target, archive], env=reader_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(extracted.returncode, 0, extracted.stdout)
        self.assertEqual(extracted_files(target), {name.encode(): data for name, data in files.items()})

    def assert_same_archive_for_every_thread_count(self, options, files):
        single, _ = self.archive_and_console(["-t1"] + options)
        archive = self.path("out.zip")
        self.assert_extracts(archive, files)
        for threads in THREAD_OPTIONS:
            with self.subTest(threads=threads):
                threaded, _ = self.archive_and_console(threads + options)
                self.assertTrue(threaded == single, "%s: %s, with -t1 %s"
                                % (threads or "default", digest(threaded), digest(single)))
                self.assert_extracts(archive, files)


class SameArchive(ThreadedSandbox):
    def test_fixtures_under_several_option_sets(self):
        files = {}
        for folder in ("corpus", "inputs"):
            for name in sorted(os.listdir(os.path.join(FIXTURES, folder))):
                with open(os.path.join(FIXTURES, folder, name), "rb") as f:
                    files[name] = f.read()
        self.write_inputs(files)
        for options in ([], ["-s8"], ["-n", "-x3"], ["-d4", "-f8"]):
            with self.subTest(options=options):
                self.assert_same_archive_for_every_thread_count(options, files)

    def test_small_and_large_files_mixed(self):
        # Large and small alternate in the table, so that small files finish
        # while a large one before them is still in work.
        runs = (b"a" * 5000 + b"b" * 3000 + b"xyz" * 700 + b"\0" * 9000) * 8
        files = {
            "00-text.txt": seeded_text(200000, 31),
            "01-empty": b"",
            "02-small.txt": seeded_text(30, 32),
            "03-random.bin": seeded_bytes(300000, 33),
            "04-small.bin": seeded_bytes(30, 34),
            "05-runs.bin": runs,
            "06-empty": b"",
        }
        for i in range(7, 20):
            files["%02d-small.txt" % i] = seeded_text(30, 40 + i)
        files["20-text.txt"] = seeded_text(200000, 35)
        files["21-small.txt"] = seeded_text(30, 36)
        files["22-text.txt"] = seeded_text(200000, 37)
        self.write_inputs(files)
        self.assert_same_archive_for_every_thread_count([], files)


class Console(ThreadedSandbox):
    def setUp(self):
        super().setUp()
        files = {"a-large.txt": seeded_text(200000, 51)}
        for i in range(10):
            files["b-small-%d.txt" % i] = seeded_text(2000 + 300 * i, 52 + i)
        files["c-runs.bin"] = (b"q" * 7000 + seeded_bytes(500, 63)) * 12
        files["d-small.txt"] = seeded_text(900, 64)
        self.write_inputs(files)
        self.count = len(files)

    def test_result_lines_come_in_table_order_as_with_one_thread(self):
        _, single = self.archive_and_console(["-t1"])
        _, threaded = self.archive_and_console(["-t4"])
        expected = result_lines(single)
        self.assertEqual(len(expected), self.count, single[-300:])
        self.assertEqual(result_lines(threaded), expected)
        self.assertIsNotNone(summary_sizes(single))
        self.assertEqual(summary_sizes(threaded), summary_sizes(single))

    def test_verbose_reports_come_whole_and_in_order(self):
        def screen(out):
            return re.sub(rb"[0-9,]+ cycles", b"N cycles", b"\n".join(shown_lines(out)))
        _, single = self.archive_and_console(["-t1", "-v"])
        _, threaded = self.archive_and_console(["-t4", "-v"])
        self.assertIn(b"    Number of blocks:", single)
        self.assertEqual(screen(threaded).decode("latin-1"), screen(single).decode("latin-1"))


class Options(Sandbox):
    def setUp(self):
        super().setUp()
        self.write("in.txt", seeded_text(3000, 71))

    def test_accepted_spellings_write_the_same_archive(self):
        archives = {}
        for args in (["-t1"], ["-t", "3"], ["-T2"], ["-T", "256"]):
            with self.subTest(args=args):
                result = self.run_program(["-y"] + args + ["out.zip", "in.txt"])
                self.assert_success(result)
                with open(self.path("out.zip"), "rb") as f:
                    archives[" ".join(args)] = f.read()
        self.assertEqual(len(set(archives.values())), 1, {k: digest(v) for k, v in archives.items()})

    def test_message_table(self):
        cases = [
            (["-t"], "Unexpected end of command line following -T"),
            (["-T"], "Unexpected end of command line following -T"),
            (["-v", "-t"], "Unexpected end of command line following -T"),
            (["-t0", "a.zip"], "Invalid number of threads specified"),
            (["-t257", "a.zip"], "Invalid number of threads specified"),
            (["-T", "257", "a.zip"], "Invalid number of threads specified"),
            (["-t", "-5", "a.zip"], "Invalid number of threads specified"),
            (["-tx", "a.zip"], "Invalid number of threads specified"),
            (["-t", "a.zip", "in.txt"], "Invalid number of threads specified"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_program(args)
                left = sorted(os.listdir(self.work))
                for name in left:
                    if name != "in.txt":
                        os.remove(self.path(name))  # so that one failure stays one
                self.assert_failure(result, message)
                self.assertEqual(left, ["in.txt"])

    def test_usage_names_the_option_after_the_splits(self):
        result = self.run_program([])
        self.assertEqual(result.returncode, 1)
        self.assertTrue(BANNER_RE.match(result.stdout), result.stdout[:300])
        self.assertIn(b"- Option -s<numsplits>: Number of splits. Default: 120. Allowed: 3-8192.\n"
                      b"- Option -t<threads>: Number of threads. Default: one per processor. Allowed: 1-256.\n"
                      b"- Option -u: Update the archive: files unchanged since it was made keep their compressed "
                      b"data.\n"
                      b"- Option -v: Verbose output.\n", result.stdout)


class Stopping(Sandbox):
    """Every worker stops, the old archive stays, nothing of the run's own is left."""

    def setUp(self):
        super().setUp()
        self.old = old_archive_bytes()
        self.write("keep.zip", self.old)

    def assert_old_archive_kept(self):
        with open(self.path("keep.zip"), "rb") as f:
            self.assertEqual(f.read(), self.old)
        self.assertEqual(sorted(os.listdir(self.work)), ["in", "keep.zip"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_signals_stop_every_worker(self):
        for i in range(40):
            self.write("in/f%02d.txt" % i, seeded_text(200000, 100 + i))
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number):
                process = self.start_program(["-y", "-t4", "keep.zip", "in"], terminal=True)
                seen = read_until(process, b"Adding: ", 60)
                time.sleep(0.3)  # the workers are under way
                process.send_signal(number)
                out = finish(process, seen)
                self.assertNotIn(b"Done!", out, "the run ended before the signal")
                self.assertEqual(process.returncode, -number, out[-300:])
                self.assertIn(BREAK_MESSAGE, out)
                self.assertNotIn(b"ERROR", out)
                self.assert_old_archive_kept()

    def test_an_unreadable_file_among_many(self):
        for i in range(30):
            self.write("in/f%02d.txt" % i, seeded_text(50000, 200 + i))
        os.chmod(self.path("in", "f15.txt"), 0)
        if os.geteuid() == 0:
            os.chown(self.path("keep.zip"), e2e_support.NOBODY, e2e_support.NOBODY)  # a run as nobody may replace it
        result = run_unprivileged(self, ["-y", "-t4", "keep.zip", "in"])
        self.assert_failure(result, 'BigFile::fopen(): CreateFile() failed: "%s": Permission denied'
                            % self.path("in", "f15.txt"))
        self.assert_old_archive_kept()

    def test_files_too_large_among_many(self):
        # Taken first as the largest, they fail on every worker there is:
        # the files before them still need one.
        for i in range(30):
            self.write("in/f%02d.txt" % i, seeded_text(50000, 300 + i))
        for threads, names in (("-t4", ["f15.bin"]), ("-t2", ["f10.bin", "f20.bin"])):
            with self.subTest(threads=threads, names=names):
                for name in names:
                    with open(self.path("in", name), "wb") as f:
                        f.truncate(64 * 1024 * 1024 + 1)  # sparse: costs no disk
                # The first of them in the archive's order is the one named.
                self.assert_failure(self.run_program(["-y", threads, "keep.zip", "in"]),
                                    'File too large: "%s" is over 64 MiB; -l compresses it in parts' % self.path("in", names[0]))
                self.assert_old_archive_kept()
                for name in names:
                    os.remove(self.path("in", name))


class FullDisk(Sandbox):
    def setUp(self):
        super().setUp()
        self.small = os.path.join(self.root, "small")
        mount_small_tmpfs(self, self.small)
        # Incompressible: stored whole, the members outgrow the disk together.
        for i in range(30):
            self.write("in/f%02d.bin" % i, seeded_bytes(10000, 400 + i))

    def test_archive_on_a_full_disk(self):
        result = self.run_program(["-y", "-t4", os.path.join(self.small, "out.zip"), "in"])
        self.assert_failure(result, 'BigFile::FlushBuffer(): WriteFile() failed: "%s": No space left on device'
                            % os.path.join(self.small, partial_archive_name(result)))
        self.assertEqual(os.listdir(self.small), [])
        self.assertEqual(os.listdir(self.work), ["in"])

    def test_staging_file_on_a_full_disk(self):
        result = self.run_program(["-y", "-t4", "out.zip", "in"], tmpdir=self.small)
        self.assertEqual(result.returncode, 2, result.stdout[-300:])
        self.assertRegex(result.stdout, rb'\n\nERROR: BigFile::fwrite\(\): WriteFile\(\) failed: "%s/VMZ[0-9A-F]{4}\.tmp": '
                         rb"No space left on device\.\n\Z" % re.escape(self.small.encode()))
        self.assertEqual(result.stdout.count(b"ERROR:"), 1)
        self.assertEqual(os.listdir(self.small), [])
        self.assertEqual(os.listdir(self.work), ["in"])


if __name__ == "__main__":
    e2e_support.main()
