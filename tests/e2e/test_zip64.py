"""More members than the end record counts: the archive gets the ZIP64 end
record, and every reader and -z take it as it is."""

import os
import struct
import subprocess
import sys
import unittest
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Workspace, reader, reader_env

# Past 65,535 by enough that the low 16 bits of the count are no answer.
MEMBER_COUNT = 70000
PER_DIRECTORY = 2000


def member_name(i):
    return "d%02d/f%05d" % (i // PER_DIRECTORY, i)


def member_data(i):
    # Empty files cost nearly nothing to compress; a few hold bytes to compare.
    return b"member %d\n" % i if i % 1000 == 0 else b""


def extracted_files(root):
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            full = os.path.join(directory, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = f.read()
    return found


class ManyMembers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.space = Workspace()
        for i in range(MEMBER_COUNT):
            full = cls.space.path("tree", member_name(i))
            if i % PER_DIRECTORY == 0:
                os.makedirs(os.path.dirname(full))
            with open(full, "wb") as f:
                f.write(member_data(i))
        cls.result = cls.space.run_program(["-r", "out.zip", "tree"], timeout=600)
        cls.archive = cls.space.path("out.zip")
        cls.expected = {member_name(i): member_data(i) for i in range(MEMBER_COUNT)}

    @classmethod
    def tearDownClass(cls):
        cls.space.remove()

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout[-2000:])
        self.assertRegex(self.result.stdout, e2e_support.SUMMARY_END_RE)

    def check_extraction(self, command, name):
        target = os.path.join(self.space.root, name)
        os.mkdir(target)
        subprocess.run(command, check=True, cwd=target, env=reader_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertEqual(extracted_files(target), self.expected)

    def test_only_the_end_records_use_zip64(self):
        with open(self.archive, "rb") as f:
            data = f.read()
        end = len(data) - 22
        self.assertEqual(data[end:end + 4], b"PK\x05\x06")
        entries, total, size, offset = struct.unpack("<HHII", data[end + 8:end + 20])
        self.assertEqual((entries, total), (0xFFFF, 0xFFFF))
        locator = end - 20
        self.assertEqual(data[locator:locator + 4], b"PK\x06\x07")
        zip64_end = struct.unpack("<Q", data[locator + 8:locator + 16])[0]
        self.assertEqual(zip64_end, locator - 56)
        self.assertEqual(data[zip64_end:zip64_end + 4], b"PK\x06\x06")
        self.assertEqual(struct.unpack("<QHHIIQQQQ", data[zip64_end + 4:zip64_end + 56]),
                         (44, 45 | 3 << 8, 45, 0, 0, MEMBER_COUNT, MEMBER_COUNT, size, offset))
        self.assertEqual(offset + size, zip64_end)
        with zipfile.ZipFile(self.archive) as z:
            infos = z.infolist()
            self.assertIsNone(z.testzip())
            self.assertEqual({i.filename: z.read(i) for i in infos}, self.expected)
            # Sizes and offsets all fit: the members are as they always were.
            self.assertEqual({(i.extract_version, i.create_version, i.extra) for i in infos}, {(20, 20, b"")})

    def test_unzip(self):
        unzip = reader("unzip")
        if not unzip:
            self.skipTest("unzip is not installed (scripts/test.sh installs it)")
        subprocess.run([unzip, "-tq", self.archive], check=True, env=reader_env(), stdout=subprocess.DEVNULL)
        self.check_extraction([unzip, "-q", self.archive], "unzip")

    def test_7zip(self):
        seven = reader("7z", "7zz", "7za")
        if not seven:
            self.skipTest("7-Zip is not installed (scripts/test.sh installs the 7zip package)")
        subprocess.run([seven, "t", self.archive], check=True, env=reader_env(), stdout=subprocess.DEVNULL)
        self.check_extraction([seven, "x", "-y", self.archive], "7z")

    def test_bsdtar(self):
        bsdtar = reader("bsdtar")
        if not bsdtar:
            self.skipTest("bsdtar is not installed (scripts/test.sh installs libarchive-tools)")
        self.check_extraction([bsdtar, "-xf", self.archive], "bsdtar")

    def test_recompressing_keeps_it(self):
        copy = self.space.path("copy.zip")
        with open(self.archive, "rb") as f:
            before = f.read()
        with open(copy, "wb") as f:
            f.write(before)
        result = self.space.run_program(["-z", "copy.zip"], timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    e2e_support.main()
