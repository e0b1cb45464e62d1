"""-z with the 32-bit Windows program under wine, held against the Linux program.

Usage: test_wine_recompress.py <velmorze.exe> <linux velmorze> [unittest options]
(wine set up as for test_wine.py)
"""

import os
import re
import shutil
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_wine  # noqa: E402

ZIPS = os.path.join(test_wine.FIXTURES, "zips")
ARCHIVE_MTIME = 1_600_000_000
# Crafted so that their records disagree: refused on both hosts, left as they are.
REFUSED = {"undercounted.zip", "overcounted.zip", "short-directory.zip", "long-directory.zip",
           "misplaced-directory.zip", "gap-between-members.zip", "gap-before-directory.zip",
           "gap-after-directory.zip"}


def shown(result):
    """The screen with each archive named by its file name alone: the hosts spell full paths apart."""
    text = test_wine.screen_text(result.stdout)
    return re.sub(rb'(Recompressing: |sign ")[^\n"]*[/\\]', rb"\1", text)


class RecompressUnderWine(test_wine.Sandbox):
    def run_both(self, args, prepare):
        runs = {}
        for system, runner in (("windows", test_wine.run_windows), ("linux", test_wine.run_linux)):
            work = self.directory(system)
            prepare(work)
            runs[system] = (runner(args, work), work)
        self.assertEqual(shown(runs["windows"][0]), shown(runs["linux"][0]))
        self.assertEqual(runs["windows"][0].returncode, runs["linux"][0].returncode)
        return runs

    def test_archives_come_out_as_on_linux(self):
        names = sorted(n for n in os.listdir(ZIPS) if n.endswith(".zip"))

        def prepare(work):
            for name in names:
                shutil.copy(os.path.join(ZIPS, name), os.path.join(work, name))
                os.utime(os.path.join(work, name), (ARCHIVE_MTIME, ARCHIVE_MTIME))

        runs = self.run_both(["-z", "-y", "*.zip"], prepare)
        self.assertEqual(runs["windows"][0].returncode, 2, runs["windows"][0].stdout[-400:])
        done = f"Recompressed {len(names) - len(REFUSED)} of {len(names)} archives".encode()
        self.assertIn(done, runs["windows"][0].stdout)
        for name in names:
            with self.subTest(name):
                archives = []
                for system in ("windows", "linux"):
                    path = os.path.join(runs[system][1], name)
                    with open(path, "rb") as f:
                        archives.append(f.read())
                    self.assertEqual(os.stat(path).st_mtime, ARCHIVE_MTIME, system)
                self.assertTrue(archives[0] == archives[1], "the hosts wrote different archives")
            with open(os.path.join(ZIPS, name), "rb") as f:
                original = f.read()
            if name in REFUSED:
                self.assertEqual(archives[0], original)
            else:
                self.assertLessEqual(len(archives[0]), len(original))
        self.assertEqual(sorted(os.listdir(runs["windows"][1])), names)

    def test_refused_archives_fail_as_on_linux(self):
        with open(os.path.join(ZIPS, "infozip.zip"), "rb") as f:
            infozip = f.read()

        def prepare(work):
            shutil.copy(os.path.join(ZIPS, "signed.zip"), os.path.join(work, "signed.zip"))
            with open(os.path.join(work, "cut.zip"), "wb") as f:
                f.write(infozip[:-30])

        runs = self.run_both(["-z", "signed.zip", "cut.zip"], prepare)
        self.assertEqual(runs["windows"][0].returncode, 2)
        self.assertEqual(shown(runs["windows"][0]).count(b"\n\nERROR: "), 2)
        with open(os.path.join(runs["windows"][1], "cut.zip"), "rb") as f:
            self.assertTrue(f.read() == infozip[:-30], "the cut archive changed")
        self.assertEqual(sorted(os.listdir(runs["windows"][1])), ["cut.zip", "signed.zip"])


if __name__ == "__main__":
    test_wine.main()
