"""Archives the program writes, opened by independent readers."""

import os
import struct
import subprocess
import sys
import time
import zipfile
import zlib

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, Workspace, reader, reader_env, seeded_bytes, seeded_text

# A fixed local time with odd seconds: the archive keeps two-second steps.
MTIME = time.mktime((2021, 6, 15, 12, 34, 57, 0, 0, -1))

# Name on disk -> contents. Names outside ASCII: one that code page 437 holds
# and one that it does not; both are stored as the file system has them.
INPUTS = {
    "text.txt": seeded_text(20000, 1),
    "empty.txt": b"",
    "one.bin": b"\x7f",
    "random.bin": seeded_bytes(3000, 2),
    "with blank.txt": b"blank " * 300,
    "caf\u00e9.txt": "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e\n".encode() * 40,
    "\u65e5\u672c.txt": "\u65e5\u672c\u8a9e\n".encode() * 50,
}


def extracted_files(root):
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            full = os.path.join(directory, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root).encode("utf-8", "surrogateescape")] = f.read()
    return found


class ReadersAgree(Sandbox):
    """One run with every kind of input, checked by four readers."""

    @classmethod
    def setUpClass(cls):
        # Built once: the compression is the slow part.
        cls.shared = Workspace()
        for name, data in INPUTS.items():
            cls.shared.write(name, data, MTIME)
        cls.result = cls.shared.run_program(["-v", "out.zip"] + sorted(INPUTS))
        cls.archive = cls.shared.path("out.zip")

    @classmethod
    def tearDownClass(cls):
        left = cls.shared.staging_files()
        cls.shared.remove()
        assert left == [], "staging files left behind: %r" % left

    def setUp(self):
        super().setUp()
        self.assert_success(self.result)

    def test_python_zipfile_checks_every_member(self):
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())
            infos = {i.filename: i for i in z.infolist()}
            self.assertEqual(sorted(infos), sorted(INPUTS))
            expected_time = time.localtime(MTIME)[:5] + (time.localtime(MTIME)[5] // 2 * 2,)
            for name, data in INPUTS.items():
                with self.subTest(name=name):
                    info = infos[name]
                    self.assertEqual(z.read(name), data)
                    self.assertEqual(info.CRC, zlib.crc32(data))
                    self.assertEqual(info.file_size, len(data))
                    self.assertEqual(info.date_time, expected_time)
                    self.assertEqual(info.create_system, 3)
                    self.assertEqual(info.create_version, 20)
                    self.assertEqual(info.extract_version, 20)
                    mode = os.stat(self.shared.path(name)).st_mode
                    self.assertEqual(info.external_attr, mode << 16 | 0x20)
                    self.assertEqual(info.flag_bits & 0x0008, 0)
                    utf8 = not name.isascii()
                    self.assertEqual(bool(info.flag_bits & 0x0800), utf8)
                    # Empty, one byte, or incompressible: Deflate cannot be smaller.
                    if name in ("empty.txt", "one.bin", "random.bin"):
                        self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                        self.assertEqual(info.flag_bits & ~0x0800, 0)
                        self.assertEqual(info.compress_size, len(data))
                    else:
                        self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                        self.assertEqual(info.flag_bits & ~0x0800, 2)
                        self.assertLess(info.compress_size, len(data))

    def test_names_are_stored_as_the_file_system_has_them(self):
        with open(self.archive, "rb") as f:
            raw = f.read()
        for name in ("caf\u00e9.txt", "\u65e5\u672c.txt"):
            self.assertEqual(raw.count(name.encode()), 2, name)  # local header and central entry

    def test_stored_members_show_no_blocks_and_nothing_saved(self):
        out = self.result.stdout
        self.assertIn(b"  Adding: random.bin      Velmorzing ", out)
        for size in (b"0", b"3,000"):  # the empty file and the incompressible one
            line = b"%14s /%14s  (  0%%)\n    Number of blocks:        0\n\n" % (size, size)
            self.assertIn(line, out)
        self.assertIn(b"      Blocktype:", out)

    def check_extraction(self, command, target):
        os.mkdir(target)
        subprocess.run(command, check=True, cwd=target, env=reader_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertEqual(extracted_files(target), {name.encode(): data for name, data in INPUTS.items()})

    def test_unzip(self):
        unzip = reader("unzip")
        if not unzip:
            self.skipTest("unzip is not installed (scripts/test.sh installs it)")
        subprocess.run([unzip, "-t", self.archive], check=True, env=reader_env(), stdout=subprocess.DEVNULL)
        self.check_extraction([unzip, "-q", self.archive], os.path.join(self.root, "unzip"))

    def test_7zip(self):
        seven = reader("7z", "7zz", "7za")
        if not seven:
            self.skipTest("7-Zip is not installed (scripts/test.sh installs the 7zip package)")
        subprocess.run([seven, "t", self.archive], check=True, env=reader_env(), stdout=subprocess.DEVNULL)
        self.check_extraction([seven, "x", "-y", self.archive], os.path.join(self.root, "7z"))

    def test_bsdtar(self):
        bsdtar = reader("bsdtar")
        if not bsdtar:
            self.skipTest("bsdtar is not installed (scripts/test.sh installs libarchive-tools)")
        self.check_extraction([bsdtar, "-xf", self.archive], os.path.join(self.root, "bsdtar"))


class Layout(Sandbox):
    def test_one_member_is_98_plus_2n_plus_k(self):
        self.write("member.txt", seeded_text(5000, 3))
        result = self.run_program(["out.zip", "member.txt"])
        self.assert_success(result)
        with open(self.path("out.zip"), "rb") as f:
            raw = f.read()
        n = len("member.txt")
        k = struct.unpack_from("<I", raw, 18)[0]
        self.assertEqual(len(raw), 98 + 2 * n + k)
        self.assertEqual(raw[:4], b"PK\x03\x04")
        self.assertEqual(raw[-22:-18], b"PK\x05\x06")
        summary = ("%s / 5,000 bytes" % format(len(raw), ",")).encode()
        self.assertIn(summary, result.stdout)


class Collection(Sandbox):
    def test_tree_with_recursion_and_pattern(self):
        files = {
            "x.c": b"int x;\n" * 30,
            "sub/y.c": b"int y;\n" * 30,
            "sub/deeper/z.c": b"int z;\n" * 30,
            "sub/not.h": b"no\n",
            "top.txt": b"no\n",
        }
        for name, data in files.items():
            self.write(name, data)
        self.assert_success(self.run_program(["-r", "out.zip", "*.c"]))
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["x.c", "sub/y.c", "sub/deeper/z.c"])
            for name in z.namelist():
                self.assertEqual(z.read(name), files[name])

    def test_directory_and_default_pattern(self):
        self.write("src/a.txt", b"a" * 100)
        self.write("src/b.txt", b"b" * 100)
        self.assert_success(self.run_program(["out.zip", "src"]))
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "b.txt"])
        # Without a file argument every file of the current directory is taken.
        self.assert_success(self.run_program(["../all.zip"], cwd=self.path("src")))
        with zipfile.ZipFile(self.path("all.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "b.txt"])


if __name__ == "__main__":
    e2e_support.main()
