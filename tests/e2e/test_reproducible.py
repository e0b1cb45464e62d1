"""Reproducible archives: with SOURCE_DATE_EPOCH set, the same tree gives the
same archive byte for byte, however and whenever its files were made."""

import os
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, seeded_bytes, seeded_text

# 2024-03-09 16:00:00 UTC: an even second, as DOS times count in twos.
EPOCH = 1710000000
OLDER = EPOCH - 86400 * 400  # a file last written before the build's moment

TREE = {
    "README": seeded_text(3000, 1),
    "src/main.c": seeded_text(20000, 2),
    "src/util/strings.c": seeded_text(9000, 3),
    "src/util/Strings.h": seeded_text(700, 4),
    "src/_private.c": seeded_text(500, 5),
    "assets/logo.bin": seeded_bytes(4000, 6),
    "assets/empty": b"",
    "docs/old.txt": seeded_text(2500, 7),
    "zzz/a/b/c/deep.txt": seeded_text(1200, 8),
}


class Reproducible(Sandbox):
    def make_tree(self, root, names, newest):
        """The tree with its files (and so its directories) created in the order of names;
        each file dated newest less its place, docs/old.txt dated OLDER."""
        for place, name in enumerate(names):
            path = os.path.join(self.work, root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(TREE[name])
            os.chmod(path, 0o755 if name.endswith(".c") else 0o644)
            stamp = OLDER if name == "docs/old.txt" else newest - place * 7
            os.utime(path, (stamp, stamp))

    def pack(self, root, archive, args=(), epoch=str(EPOCH)):
        env = self.space.env()
        env["TZ"] = "UTC"
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        return subprocess.run([e2e_support.PROGRAM, "-y", "-r"] + list(args) + [os.path.join(self.work, archive)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=os.path.join(self.work, root), env=env, timeout=300)

    def read(self, archive):
        with open(self.path(archive), "rb") as f:
            return f.read()

    def test_two_copies_made_apart_give_one_archive(self):
        names = sorted(TREE)
        now = int(time.time())
        self.make_tree("first", names, now)
        self.make_tree("second", list(reversed(names)), now + 3 * 86400 + 11)
        archives = []
        for root in ("first", "second"):
            for args in (["-t1"], []):
                archive = "%s%s.zip" % (root, "".join(args))
                self.assert_success(self.pack(root, archive, args))
                archives.append(archive)
        reference = self.read(archives[0])
        for archive in archives[1:]:
            self.assertEqual(self.read(archive), reference, "%s differs from %s" % (archive, archives[0]))

        with zipfile.ZipFile(self.path(archives[0])) as z:
            self.assertIsNone(z.testzip())
            # A directory's files first, then its subdirectories, each by name.
            self.assertEqual(z.namelist(), ["README", "assets/empty", "assets/logo.bin", "docs/old.txt",
                                            "src/_private.c", "src/main.c", "src/util/strings.c",
                                            "src/util/Strings.h", "zzz/a/b/c/deep.txt"])
            for info in z.infolist():
                self.assertEqual(z.read(info), TREE[info.filename])
                stamp = OLDER if info.filename == "docs/old.txt" else EPOCH
                self.assertEqual(info.date_time, time.gmtime(stamp)[:6], info.filename)

        # Without it each copy keeps its own times, and the archives differ.
        self.assert_success(self.pack("first", "plain-first.zip", epoch=None))
        self.assert_success(self.pack("second", "plain-second.zip", epoch=None))
        self.assertNotEqual(self.read("plain-first.zip"), self.read("plain-second.zip"))
        # An empty value is no value.
        self.assert_success(self.pack("first", "empty-epoch.zip", epoch=""))
        self.assertEqual(self.read("empty-epoch.zip"), self.read("plain-first.zip"))
        # A moment later than every file changes nothing either.
        self.assert_success(self.pack("first", "late-epoch.zip", epoch=str(now + 10 ** 6)))
        self.assertEqual(self.read("late-epoch.zip"), self.read("plain-first.zip"))

    def test_an_invalid_value_fails_before_any_work(self):
        self.make_tree("tree", sorted(TREE), int(time.time()))
        for value in ("soon", "12.5", "-1", " 1710000000", "1710000000 ", "0x10"):
            with self.subTest(value=value):
                result = self.pack("tree", "out.zip", epoch=value)
                self.assert_failure(result, 'Invalid SOURCE_DATE_EPOCH "%s": decimal seconds since 1970 expected'
                                    % value)
                self.assertNotIn(b"Creating zip", result.stdout)
                self.assertFalse(os.path.exists(self.path("out.zip")))

    def test_recompression_keeps_the_members_times(self):
        self.make_tree("tree", sorted(TREE), int(time.time()))
        self.assert_success(self.pack("tree", "out.zip", epoch=None))
        with zipfile.ZipFile(self.path("out.zip")) as z:
            before = [(info.filename, info.date_time) for info in z.infolist()]
        env = self.space.env()
        env["SOURCE_DATE_EPOCH"] = str(EPOCH)
        result = subprocess.run([e2e_support.PROGRAM, "-z", "out.zip"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work, env=env,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual([(info.filename, info.date_time) for info in z.infolist()], before)


if __name__ == "__main__":
    e2e_support.main()
