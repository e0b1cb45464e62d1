"""Optimal parsing (-o): archives every reader opens, with each member no larger than
without -o, and the same archive for every thread count."""

import os
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import reader, seeded_bytes, seeded_text  # noqa: E402
from test_threads import ThreadedSandbox  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def fixture_files():
    files = {}
    for folder in ("corpus", "inputs"):
        for name in sorted(os.listdir(os.path.join(FIXTURES, folder))):
            with open(os.path.join(FIXTURES, folder, name), "rb") as f:
                files[folder + "-" + name] = f.read()
    # Runs between random bytes and repeats of text: where the parse has most to choose from.
    runs = bytearray()
    noise = seeded_bytes(20000, 11)
    for part in range(40):
        runs += bytes(50 + 37 * (part % 7)) + noise[part * 300:part * 300 + 300]
    files["runs.bin"] = bytes(runs)
    files["words.txt"] = seeded_text(60000, 5)
    # Long enough that a pool finds its sources in parts.
    files["words-long.txt"] = seeded_text(140000, 9)
    return files


class OptimalParsing(ThreadedSandbox):
    def archive(self, options):
        return self.archive_and_console(options)[0]

    def members(self, raw):
        path = self.path("check.zip")
        with open(path, "wb") as f:
            f.write(raw)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            return {i.filename: (i.compress_size, z.read(i.filename)) for i in z.infolist()}

    def check_readers(self, raw, files):
        """Python's zipfile and Info-ZIP unzip extract every file; 7z tests the archive."""
        path = self.path("check.zip")
        with open(path, "wb") as f:
            f.write(raw)
        self.assert_extracts(path, files)
        seven = reader("7z", "7za")
        if seven is not None:
            tested = subprocess.run([seven, "t", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(tested.returncode, 0, tested.stdout)

    def test_every_fixture_round_trips_no_larger_and_alike_for_every_thread_count(self):
        files = fixture_files()
        self.write_inputs(files)
        plain = self.members(self.archive([]))
        optimal_raw = self.archive(["-o"])
        optimal = self.members(optimal_raw)
        self.assertEqual(sorted(optimal), sorted(files))
        for name, data in files.items():
            with self.subTest(name=name):
                self.assertEqual(optimal[name][1], data)
                self.assertLessEqual(optimal[name][0], plain[name][0])
        self.assertLess(sum(size for size, _ in optimal.values()), sum(size for size, _ in plain.values()))
        self.check_readers(optimal_raw, files)
        for options in (["-o", "-t1"], ["-O", "-t3"]):
            with self.subTest(options=options):
                self.assertEqual(self.archive(options), optimal_raw)

    def test_with_the_other_options(self):
        files = {name: data for name, data in fixture_files().items()
                 if name in ("corpus-paper4", "corpus-obj1", "inputs-pqr-runs", "runs.bin")}
        self.write_inputs(files)
        for options in (["-n", "-s30"], ["-x3", "-f2"], ["-d", "9"]):
            with self.subTest(options=options):
                plain = self.members(self.archive(options))
                optimal = self.members(self.archive(["-o"] + options))
                for name, data in files.items():
                    self.assertEqual(optimal[name][1], data, name)
                    self.assertLessEqual(optimal[name][0], plain[name][0], name)


if __name__ == "__main__":
    e2e_support.main()
