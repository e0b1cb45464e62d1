"""Command line: banner, usage, options, archive name, overwrite question."""

import datetime
import os
import re
import shutil
import sys
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import BANNER_RE, Sandbox

USAGE = (
    b"Parameters:\n"
    b"\n"
    b"  [options] <zipname> [<files to compress> [<files to compress> ...]]\n"
    b"\n"
    b"Notes:\n"
    b"\n"
    b"- Option -a: Use Athlon optimised code. May also be best on Pentium III and up.\n"
    b"- Option -e<pattern>: Exclude files whose path matches the pattern (may be given more than once).\n"
    b"- Option -l: Large files: compress files over 64 MiB in parts of 64 MiB.\n"
    b"- Option -n: No pre-partitioning. This is slower, but sometimes better.\n"
    b"- Option -o: Optimal parsing. Slower, and smaller than without it.\n"
    b"- Option -r: Recursively go through all subdirectories.\n"
    b"- Option -s<numsplits>: Number of splits. Default: 120. Allowed: 3-8192.\n"
    b"- Option -t<threads>: Number of threads. Default: one per processor. Allowed: 1-256.\n"
    b"- Option -u: Update the archive: files unchanged since it was made keep their compressed data.\n"
    b"- Option -v: Verbose output.\n"
    b"- Option -y: Answer \"yes\" to every question (forces overwrite).\n"
    b"- Option -z: Recompress the given ZIP archives in place; keeps a member unless it gets smaller.\n"
    b"\n"
    b"- If <zipname> has no extension, \".zip\" is used.\n"
    b"- Wildcards * and ? for filenames are allowed.\n"
    b"- If <files to compress> is not specified, * is assumed.\n"
    b"- If <files to compress> is a directory, all files in that directory are added.\n"
    b"- This program is MEMORY HUNGRY; do not even attempt to zip without having\n"
    b"  more RAM than 64 MB plus 20 times the size of the largest file to compress!\n"
    b"  Files are compressed side by side only while the ones in work (about 20\n"
    b"  times their size each) fit in half of the RAM.\n"
    b"- The archives it makes open in every common ZIP program and are usually\n"
    b"  smaller than the ones those programs make themselves.\n"
    b"\n"
)


class BannerAndUsage(Sandbox):
    def test_no_argument_prints_banner_and_usage_only(self):
        result = self.run_program([])
        self.assertEqual(result.returncode, 1)
        match = BANNER_RE.match(result.stdout)
        self.assertIsNotNone(match, result.stdout[:300])
        self.assertEqual(result.stdout[match.end():], USAGE)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(os.listdir(self.work), [])

    def test_build_timestamp_names_the_right_weekday(self):
        stamp = BANNER_RE.match(self.run_program([]).stdout).group("stamp").decode()
        self.assertEqual(len(stamp), 24)
        built = datetime.datetime.strptime(stamp[4:], "%b %d %H:%M:%S %Y")
        self.assertEqual(stamp[:3], built.strftime("%a"))
        self.assertEqual(stamp[8:10], "%2d" % built.day)


class Messages(Sandbox):
    """Every failure the command line can cause: one error line, code 2, nothing left."""

    CASES = [
        (["-v"], "No <dst zip> specified"),
        (["-s"], "Unexpected end of command line following -S"),
        (["-v", "-s"], "Unexpected end of command line following -S"),
        (["-d"], "Unexpected end of command line following -D"),
        (["-F"], "Unexpected end of command line following -F"),
        (["-x"], "Unexpected end of command line following -X"),
        (["-s2", "a.zip"], "Invalid number of splits specified"),
        (["-s8193", "a.zip"], "Invalid number of splits specified"),
        (["-s", "-5", "a.zip"], "Invalid number of splits specified"),
        (["-sx", "a.zip"], "Invalid number of splits specified"),
        (["-d14", "a.zip"], "Invalid value for experimental switch -D"),
        (["-d-1", "a.zip"], "Invalid value for experimental switch -D"),
        (["-f1", "a.zip"], "Invalid value for experimental switch -F"),
        (["-f259", "a.zip"], "Invalid value for experimental switch -F"),
        (["-x4", "a.zip"], "Invalid value for experimental switch -X"),
        (["-x-1", "a.zip"], "Invalid value for experimental switch -X"),
        (["-t"], "Unexpected end of command line following -T"),
        # -t takes digits only, where the older options read their values as atol does.
        (["-t4x", "a.zip"], "Invalid number of threads specified"),
        (["-t1.5", "a.zip"], "Invalid number of threads specified"),
        (["-t", "", "a.zip"], "Invalid number of threads specified"),
        (["-t-1", "a.zip"], "Invalid number of threads specified"),
        (["-t+2", "a.zip"], "Invalid number of threads specified"),
        (["-t", " 2", "a.zip"], "Invalid number of threads specified"),
        (["-t0", "a.zip"], "Invalid number of threads specified"),
        (["-t257", "a.zip"], "Invalid number of threads specified"),
        (["-t99999999999999999999", "a.zip"], "Invalid number of threads specified"),
        (["-q", "a.zip"], "Invalid switch specified"),
        (["-", "a.zip"], "Invalid switch specified"),
        (["a.zip", "nothing*here"], 'No files found: nothing matches "nothing*here"'),
        (["a.zip"], 'No files found: nothing matches "*"'),  # "*" in an empty directory
        (["x" * 4092 + ".zip"], "Archive name too long"),
        (["x" * 4092, "f"], "Archive name too long"),  # too long only once ".zip" is added
        (["a.zip", "f" * 4096], "File specification too long"),
    ]

    def test_message_table(self):
        for args, message in self.CASES:
            with self.subTest(args=[a[:20] for a in args]):
                result = self.run_program(args)
                self.assert_failure(result, message)
                self.assertEqual(os.listdir(self.work), [])
                self.assertEqual(os.listdir(self.tmp), [])

    # The staging file's name ("VMZ", four hex digits and ".tmp" behind the
    # directory and its "/") may take the host's 4,095 bytes of a path.
    STAGING_SUFFIX = len("/VMZ0000.tmp")

    def long_directory(self, length):
        """A directory below the workspace whose name is length characters long."""
        path = self.tmp
        while len(path) < length:
            path = os.path.join(path, "t" * min(200, length - len(path) - 1))
        self.assertEqual(len(path), length)
        os.makedirs(path)
        return path

    def test_long_temporary_directory_works(self):
        self.write("in.txt", b"a temporary directory deep below\n" * 20)
        for length in (300, 1000, 4095 - self.STAGING_SUFFIX):
            with self.subTest(length=length):
                directory = self.long_directory(length)
                result = self.run_program(["-y", "a.zip", "in.txt"], tmpdir=directory)
                self.assert_success(result)
                self.assertEqual(zipfile.ZipFile(self.path("a.zip")).read("in.txt"),
                                 b"a temporary directory deep below\n" * 20)
                self.assertEqual(os.listdir(directory), [])
                shutil.rmtree(os.path.join(self.tmp, os.listdir(self.tmp)[0]))

    def test_temporary_directory_past_the_host_limit(self):
        # Existing or not, a name one past the limit is refused by its length.
        for tmpdir in ("/" + "t" * (4095 - self.STAGING_SUFFIX), "/" + "t" * 5000):
            with self.subTest(length=len(tmpdir)):
                result = self.run_program(["a.zip"], tmpdir=tmpdir)
                self.assert_failure(result, "Temporary directory name too long")

    def test_missing_temporary_directory(self):
        missing = os.path.join(self.root, "missing")
        result = self.run_program(["a.zip"], tmpdir=missing)
        self.assert_failure(result, 'GetTempFileName() failed: "%s/": No such file or directory' % missing)

    def test_longest_archive_name_is_accepted(self):
        # 256 characters, 260 with the ".zip" that is added, in components short
        # enough for the file system.
        directory = os.path.join("d" * 120, "e" * 120)
        os.makedirs(self.path(directory))
        name = os.path.join(directory, "f" * 14)
        self.assertEqual(len(name), 256)
        self.write("in.txt", b"data data data\n")
        result = self.run_program([name, "in.txt"])
        self.assertIn(b"Creating zip: " + name.encode() + b".zip\n", result.stdout)
        self.assert_success(result)
        self.assertTrue(zipfile.is_zipfile(self.path(name + ".zip")))


class ArchiveName(Sandbox):
    def test_extension_rules(self):
        os.mkdir(self.path("dir.old"))
        self.write("in.txt", b"hello hello hello\n")
        cases = [
            ("out", "out.zip"),
            ("out.bin", "out.bin"),
            ("dir.old/out", "dir.old/out.zip"),
            ("name.", "name."),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                result = self.run_program([given, "in.txt"])
                self.assertIn(b"Creating zip: " + expected.encode() + b"\n", result.stdout)
                self.assert_success(result)
                with zipfile.ZipFile(self.path(expected)) as z:
                    self.assertEqual(z.namelist(), ["in.txt"])
                os.remove(self.path(expected))

    def test_arguments_after_the_name_are_files_to_compress(self):
        self.write("-v", b"a file named like an option\n")
        result = self.run_program(["-y", "out.zip", "-v"])
        self.assert_success(result)
        self.assertNotIn(b"Number of blocks", result.stdout)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["-v"])

    def test_option_spellings_that_are_accepted(self):
        self.write("in.txt", b"abcabcabcabc\n" * 20)
        # The older options read their values as atol does: "-s120x" is -s120, "-s" " +7" is -s7.
        result = self.run_program(["-S3", "-yes", "-verbose", "-D12", "-d12", "-f2", "-x2", "-a", "-s120x", "-s", " +7",
                                   "-T", "0002", "-t256", "out", "in.txt"])
        self.assert_success(result)
        self.assertIn(b"    Number of blocks:", result.stdout)
        self.assertIn(b"Maximum number of passes: ", result.stdout)

    def test_repeated_n_options_lower_the_stage_count_down_to_zero(self):
        self.write("in.txt", b"stage count\n" * 50)
        result = self.run_program(["-n", "-N", "-y", "out", "in.txt"], terminal=True)
        self.assert_success(result)
        for stage in range(5):
            self.assertIn(b" %d/4...    " % stage, result.stdout)
        self.assertEqual(set(re.findall(rb" \d+/(\d+)\.\.\.", result.stdout)), {b"4"})
        # Five of them would take the count below zero: it stays at 0.
        result = self.run_program(["-n"] * 5 + ["-y", "out", "in.txt"], terminal=True)
        self.assert_success(result)
        self.assertEqual(set(re.findall(rb" \d+/(\d+)\.\.\.", result.stdout)), {b"0"})


class OverwriteQuestion(Sandbox):
    """The question and its answer go to standard error, the console, also
    when standard output goes to a file."""

    QUESTION = b'File "out.zip" already exists. Overwrite (Y/N)?'

    def setUp(self):
        super().setUp()
        self.write("in.txt", b"new content\n" * 10)
        self.old = self.write("out.zip", b"old archive")

    def test_declined_answers_leave_the_archive_alone(self):
        for keys in [b"n", b"N", b"\x1b", b"abc n", b"\x00n\x00N", b""]:
            with self.subTest(keys=keys):
                result = self.run_program(["out.zip", "in.txt"], stdin_data=keys)
                self.assertEqual(result.stderr, self.QUESTION + b"N\n\n")
                self.assertNotIn(b"Overwrite", result.stdout)
                self.assert_failure(result, "Aborted")
                self.assertNotIn(b"Creating zip", result.stdout)
                with open(self.old, "rb") as f:
                    self.assertEqual(f.read(), b"old archive")

    def test_accepted_answers_replace_the_archive(self):
        for keys in [b"y", b"Y", b"qy", b"\xe0Y"]:
            with self.subTest(keys=keys):
                self.write("out.zip", b"old archive")
                result = self.run_program(["out.zip", "in.txt"], stdin_data=keys)
                self.assertEqual(result.stderr, self.QUESTION + b"Y\n\n")
                self.assertNotIn(b"Overwrite", result.stdout)
                self.assert_success(result)
                with zipfile.ZipFile(self.old) as z:
                    self.assertEqual(z.read("in.txt"), b"new content\n" * 10)

    def test_yes_option_skips_the_question(self):
        result = self.run_program(["-y", "out.zip", "in.txt"])
        self.assertEqual(result.stderr, b"")
        self.assertNotIn(b"Overwrite", result.stdout)
        self.assert_success(result)
        self.assertTrue(zipfile.is_zipfile(self.old))


if __name__ == "__main__":
    e2e_support.main()
