"""-z: archives made by other tools, recompressed in place and opened by real readers."""

import io
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import (BREAK_MESSAGE, Sandbox, finish, mount_small_tmpfs, read_until, reader, reader_env,
                         seeded_bytes, seeded_text)

MTIME = time.mktime((2022, 3, 4, 5, 6, 8, 0, 0, -1))
ARCHIVE_MTIME = time.mktime((2023, 7, 8, 9, 10, 11, 0, 0, -1))
SUMMARY_RE = re.compile(rb"\nRecompressed (\d+) of (\d+) archives: [0-9,]+ -> [0-9,]+ bytes, saved [0-9,]+ bytes "
                        rb"\(-?[0-9.]+%\)\. [0-9,]+ cycles\. Done!\n\n\Z")
ZIP64_ID = 0x0001
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "corpus")


def corpus(name):
    """Real text and code, on which the encoder beats zlib's best."""
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


def tool(test, *names):
    found = reader(*names)
    if not found:
        test.skipTest("%s is not installed (scripts/test.sh installs it)" % names[0])
    return found


def without_zip64(extra):
    """An extra field less its ZIP64 field, whose sizes change with the data."""
    kept, i = b"", 0
    while i + 4 <= len(extra):
        ident, size = struct.unpack_from("<HH", extra, i)
        if ident != ZIP64_ID:
            kept += extra[i:i + 4 + size]
        i += 4 + size
    return kept + extra[i:]


def local_header(data, info):
    """The local header's flags, method, time, date, name and extra field (ZIP64 field left out)."""
    at = info.header_offset
    fields = struct.unpack_from("<IHHHHHIIIHH", data, at)
    assert fields[0] == 0x04034B50
    name_size, extra_size = fields[9], fields[10]
    name = data[at + 30:at + 30 + name_size]
    extra = data[at + 30 + name_size:at + 30 + name_size + extra_size]
    return fields[1:6], name, without_zip64(extra)


def raw_data(data, info):
    name_size, extra_size = struct.unpack_from("<HH", data, info.header_offset + 26)
    start = info.header_offset + 30 + name_size + extra_size
    return data[start:start + info.compress_size]


def snapshot(path):
    """Everything about an archive that recompressing must keep, member data aside."""
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        members = []
        for info in z.infolist():
            members.append({
                "name": info.orig_filename, "time": info.date_time, "external": info.external_attr,
                "internal": info.internal_attr, "system": info.create_system, "made by": info.create_version,
                "needs": info.extract_version, "flags": info.flag_bits, "method": info.compress_type,
                "crc": info.CRC, "size": info.file_size, "comment": info.comment,
                "extra": without_zip64(info.extra), "local": local_header(data, info),
                # Encrypted data is compared as it lies in the archive.
                "content": z.read(info) if not info.flag_bits & 1 else raw_data(data, info),
            })
        return {"comment": z.comment, "members": members, "prefix": data[:z.infolist()[0].header_offset]
                if z.infolist() else b""}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def assert_same_bytes(test, path, expected):
    test.assertTrue(read_bytes(path) == expected, "%s changed" % path)


def assert_same_snapshot(test, after, before):
    """Names the first field that differs rather than printing whole archives."""
    test.assertEqual(after["comment"], before["comment"])
    test.assertTrue(after["prefix"] == before["prefix"], "the data before the archive changed")
    test.assertEqual([m["name"] for m in after["members"]], [m["name"] for m in before["members"]])
    for a, b in zip(after["members"], before["members"]):
        for key in b:
            test.assertTrue(a[key] == b[key], "%s of %s changed" % (key, b["name"]))


def extracted(root):
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            full = os.path.join(directory, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = f.read()
    return found


def write_tree(space, files, mode=None):
    for name, data in files.items():
        full = space.write(name, data, MTIME)
        if mode and name in mode:
            os.chmod(full, mode[name])


TEXT_FILES = {
    "src/main.c": corpus("fields.c"),
    "src/util/strings.lsp": corpus("grammar.lsp"),
    "docs/readme.txt": b"read me first\n" * 400,
    "run.sh": b"#!/bin/sh\necho hello\n" * 20,
    "data/random.bin": seeded_bytes(4000, 13),
    "tiny.txt": b"x",
    "empty.txt": b"",
}


def make_infozip(test):
    """zip -9 with directories, a member comment and the archive comment."""
    zip_tool = tool(test, "zip")
    write_tree(test.space, TEXT_FILES, {"run.sh": 0o755})
    os.makedirs(test.path("empty-dir"))
    subprocess.run([zip_tool, "-q", "-9", "-r", "-z", "infozip.zip", "src", "docs", "run.sh", "data", "tiny.txt",
                    "empty.txt", "empty-dir"], cwd=test.work, input=b"made by zip -9\n", check=True)
    subprocess.run([tool(test, "zipnote"), "-w", "infozip.zip"], cwd=test.work, check=True,
                   input=b"@ docs/readme.txt\nthe member's own comment\n@ (comment above this line)\n")
    return test.path("infozip.zip")


def make_zip64(test):
    """Python's zipfile with ZIP64 forced on a member and its ZIP64 limit lowered, so that
    the central entries and the end record go through ZIP64 records too."""
    path = test.path("zip64.zip")
    limit = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 1000
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            info = zipfile.ZipInfo("forced.txt", (2020, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as f:
                f.write(corpus("paper4"))
            z.writestr(zipfile.ZipInfo("second.txt", (2020, 1, 2, 3, 4, 8)), corpus("paper5"),
                       compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)
            z.writestr("kept/stored.txt", b"stored as it is\n" * 50, compress_type=zipfile.ZIP_STORED)
            z.comment = b"zipfile with ZIP64"
    finally:
        zipfile.ZIP64_LIMIT = limit
    return path


def make_7zip(test):
    seven = tool(test, "7z", "7zz", "7za")
    write_tree(test.space, {"s/a.html": corpus("cp.html"), "s/b.1": corpus("xargs.1")})
    subprocess.run([seven, "a", "-tzip", "-mx=5", "seven.zip", "s"], cwd=test.work, check=True,
                   stdout=subprocess.DEVNULL)
    return test.path("seven.zip")


def make_jar(test):
    """A jar's layout: the manifest first, a v1 signature beside it, then classes."""
    path = test.path("app.jar")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/", b"")
        z.writestr("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\nCreated-By: 17 (test)\r\n\r\n")
        z.writestr("META-INF/CERT.SF", b"Signature-Version: 1.0\r\nSHA-256-Digest-Manifest: abc=\r\n\r\n" * 3)
        z.writestr("META-INF/CERT.RSA", seeded_bytes(1500, 41))
        z.writestr("com/example/Main.class", b"\xca\xfe\xba\xbe" + corpus("obj1"))
        z.writestr("com/example/Util.class", b"\xca\xfe\xba\xbe" + corpus("fields.c"))
    return path


def make_epub(test):
    """An EPUB's layout: mimetype stored first, without extra fields, then the rest."""
    zip_tool = tool(test, "zip")
    write_tree(test.space, {"book/mimetype": b"application/epub+zip",
                            "book/META-INF/container.xml": b"<container>" + b"<rootfile/>" * 50 + b"</container>",
                            "book/OEBPS/chapter1.xhtml": corpus("cp.html"),
                            "book/OEBPS/content.opf": corpus("xargs.1")})
    book = test.path("book")
    subprocess.run([zip_tool, "-q", "-X", "-0", "../book.epub", "mimetype"], cwd=book, check=True)
    subprocess.run([zip_tool, "-q", "-X", "-9", "-r", "-D", "../book.epub", "META-INF", "OEBPS"], cwd=book,
                   check=True)
    return test.path("book.epub")


def make_streamed(test):
    """zipfile writing to a pipe: every member followed by a data descriptor."""

    class Pipe(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    pipe = Pipe()
    with zipfile.ZipFile(pipe, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("one.txt", corpus("paper4"))
        z.writestr("two.txt", corpus("grammar.lsp"))
    return test.write("streamed.zip", bytes(pipe.data))


def make_sfx(test):
    """A stub in front of a zip -9 archive, its offsets moved with zip -A."""
    zip_tool = tool(test, "zip")
    write_tree(test.space, {"x/p.txt": corpus("paper5")})
    subprocess.run([zip_tool, "-q", "-9", "-r", "inner.zip", "x"], cwd=test.work, check=True)
    with open(test.path("inner.zip"), "rb") as f:
        inner = f.read()
    os.remove(test.path("inner.zip"))
    path = test.write("sfx.exe", b"MZ stub that would extract the archive\n" * 10 + inner)
    subprocess.run([zip_tool, "-q", "-A", "sfx.exe"], cwd=test.work, check=True)
    return path


def make_aligned_apk(test):
    """An APK's layout after an aligner: each stored member's data at a multiple of 4 (zero bytes closing
    its extra field), the stored native library at 4096 (the aligner's 0xD935 field), Deflate members
    between them that -z shrinks."""
    path = test.path("app.apk")
    members = [("AndroidManifest.xml", corpus("xargs.1"), zipfile.ZIP_DEFLATED),
               ("resources.arsc", seeded_bytes(3001, 51), zipfile.ZIP_STORED),
               ("classes.dex", corpus("obj1"), zipfile.ZIP_DEFLATED),
               ("res/raw/sound.ogg", seeded_bytes(777, 52), zipfile.ZIP_STORED),
               ("res/layout/main.xml", corpus("cp.html"), zipfile.ZIP_DEFLATED),
               ("lib/x86/libfoo.so", seeded_bytes(5000, 53), zipfile.ZIP_STORED),
               ("assets/notes.txt", corpus("paper5"), zipfile.ZIP_DEFLATED),
               ("res/drawable/icon.png", seeded_bytes(123, 54), zipfile.ZIP_STORED),
               ("assets/empty", b"", zipfile.ZIP_STORED)]
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in members:
            info = zipfile.ZipInfo(name, (2021, 6, 7, 8, 9, 10))
            info.compress_type = method
            if method == zipfile.ZIP_STORED:
                start = z.fp.tell() + 30 + len(name)
                if name.endswith(".so"):
                    pad = -(start + 6) % 4096
                    info.extra = struct.pack("<HHH", 0xD935, 2 + pad, 4096) + bytes(pad)
                else:
                    info.extra = bytes(-start % 4)
            z.writestr(info, data, compresslevel=1)
    return path


def stored_data_offsets(path):
    """Where each stored member's data starts, by name."""
    data = read_bytes(path)
    with zipfile.ZipFile(path) as z:
        return {info.filename: info.header_offset + 30 + sum(struct.unpack_from("<HH", data, info.header_offset + 26))
                for info in z.infolist() if info.compress_type == zipfile.ZIP_STORED}


MAKERS = [("zip -9", make_infozip), ("zipfile ZIP64", make_zip64), ("7-Zip", make_7zip), ("jar", make_jar),
          ("EPUB", make_epub), ("data descriptors", make_streamed), ("self-extracting", make_sfx)]


class ReadersAccept(Sandbox):
    """Each kind of archive: readers accept it after -z, and only member data changed."""

    def check_readers(self, path, before):
        unzip = tool(self, "unzip")
        subprocess.run([unzip, "-tq", path], check=True, env=reader_env(), stdout=subprocess.DEVNULL)
        seven = tool(self, "7z", "7zz", "7za")
        subprocess.run([seven, "t", path], check=True, env=reader_env(), stdout=subprocess.DEVNULL)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
        files = {m["name"]: m["content"] for m in before["members"] if not m["name"].endswith("/")}
        for name, command in (("unzip", [unzip, "-q", path]), ("bsdtar", [tool(self, "bsdtar"), "-xf", path])):
            target = os.path.join(self.root, "x-" + name)
            os.mkdir(target)
            subprocess.run(command, check=True, cwd=target, env=reader_env(), stdout=subprocess.DEVNULL)
            self.assertEqual(extracted(target), files, name)
            shutil.rmtree(target)

    def test_archives_of_other_tools(self):
        for label, make in MAKERS:
            with self.subTest(label):
                for name in os.listdir(self.work):
                    full = self.path(name)
                    shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
                path = make(self)
                os.chmod(path, 0o640)
                os.utime(path, (ARCHIVE_MTIME, ARCHIVE_MTIME))
                before = snapshot(path)
                old_size = os.path.getsize(path)
                listing = sorted(os.listdir(self.work))

                result = self.run_program(["-z", path])
                self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
                self.assertNotIn(b"ERROR", result.stdout)
                self.assertRegex(result.stdout, SUMMARY_RE)
                self.assertIn(b"Recompressing: %s\n" % path.encode(), result.stdout)

                assert_same_snapshot(self, snapshot(path), before)
                self.assertLess(os.path.getsize(path), old_size, "nothing got smaller")
                self.assertEqual(sorted(os.listdir(self.work)), listing, "a file left beside the archive")
                info = os.stat(path)
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
                self.assertEqual(info.st_mtime, ARCHIVE_MTIME)
                self.check_readers(path, before)

    def test_aligned_archive_stays_aligned(self):
        path = make_aligned_apk(self)
        offsets = stored_data_offsets(path)
        self.assertEqual(offsets["lib/x86/libfoo.so"] % 4096, 0)
        self.assertTrue(all(offset % 4 == 0 for offset in offsets.values()), offsets)
        before = snapshot(path)
        old_size = os.path.getsize(path)
        result = self.run_program(["-z", path])
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
        self.assertLess(os.path.getsize(path), old_size)

        offsets_after = stored_data_offsets(path)
        self.assertNotEqual(offsets_after, offsets, "no stored member moved")
        for name, offset in offsets_after.items():
            self.assertEqual(offset % (4096 if name.endswith(".so") else 4), 0, name)
        # Only the padding in the local headers' extra fields changed.
        after = snapshot(path)
        for member in before["members"] + after["members"]:
            fields, name, _ = member.pop("local")
            member["local"] = (fields, name)
        assert_same_snapshot(self, after, before)
        self.check_readers(path, before)

    def test_stored_members_stay_stored_and_first(self):
        path = make_epub(self)
        self.run_program(["-z", path])
        with open(path, "rb") as f:
            data = f.read()
        # Readers find the type at a fixed place: right after a 30-byte header and the name.
        self.assertEqual(data[:4] + data[8:10], b"PK\x03\x04\x00\x00")
        self.assertEqual(data[30:58], b"mimetypeapplication/epub+zip")

    def test_patterns_and_member_lines(self):
        make_infozip(self)
        make_jar(self)
        result = self.run_program(["-z", "*.zip", "*.jar", "none*.zip"])
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
        out = result.stdout
        self.assertIn(b'WARNING: No files found for "none*.zip".\n', out)
        self.assertEqual(SUMMARY_RE.search(out).groups(), (b"2", b"2"))
        self.assertRegex(out, rb"\n  Adding: main\.c          Velmorzing  +[0-9,]+ /        11,150  \( *\d+%\)  "
                              rb"was [0-9,]+\n")
        self.assertIn(b"\n  Adding: empty-dir       Keeping                 0 /             0  (  0%)  kept: stored\n", out)
        self.assertRegex(out, rb"Old size: [0-9,]+ bytes, new size: [0-9,]+ bytes, saved [0-9,]+ bytes "
                              rb"\([0-9.]+%\)\.\n")

    def test_options_apply_to_every_member(self):
        path = make_7zip(self)
        first = self.space.root + "/first.zip"
        shutil.copy(path, first)
        self.run_program(["-z", "-t1", "-s8", "-n", first])
        result = self.run_program(["-z", "-v", "-t3", "-s8", "-n", path])
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"    Number of blocks:", result.stdout)
        with open(first, "rb") as a, open(path, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the thread count changed the archive")
        os.remove(first)


class Refusals(Sandbox):
    """Archives that must be left alone, each with its reason; the others still go on."""

    def run_on(self, args):
        result = self.run_program(args)
        self.assertRegex(result.stdout, SUMMARY_RE)
        return result

    def assert_error(self, result, message):
        self.assertIn(b"\n\nERROR: " + message.encode() + b".\n\n", result.stdout)

    def test_damaged_archives_are_left_alone_and_the_rest_done(self):
        good = make_jar(self)
        data = read_bytes(make_streamed(self))
        with zipfile.ZipFile(self.path("streamed.zip")) as z:
            first = z.infolist()[0]
        spoilt = bytearray(data)
        # The CRC-32 in both the central entry and the descriptor, so the records agree with each other.
        crc = struct.pack("<I", first.CRC)
        bad = struct.pack("<I", first.CRC ^ 1)
        spoilt = spoilt.replace(crc, bad)
        cases = {
            "badcrc.zip": (bytes(spoilt), 'Damaged archive: "%s": member "one.txt" does not match its CRC-32'),
            "truncated.zip": (data[:len(data) - 30],
                              'Not a ZIP archive: "%s": no end of central directory record found'),
            "text.zip": (b"this is not an archive\n" * 20,
                         'Not a ZIP archive: "%s": no end of central directory record found'),
        }
        for name, (content, _) in cases.items():
            self.write(name, content)
        before_good = read_bytes(good)
        result = self.run_on(["-z", "badcrc.zip", "app.jar", "truncated.zip", "text.zip"])
        self.assertEqual(result.returncode, 2)
        self.assertEqual(SUMMARY_RE.search(result.stdout).groups(), (b"1", b"4"))
        for name, (content, message) in cases.items():
            self.assert_error(result, message % self.path(name))
            with open(self.path(name), "rb") as f:
                self.assertTrue(f.read() == content, name + " changed")
        self.assertTrue(read_bytes(good) != before_good, "the good archive was not recompressed")
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(["app.jar", "badcrc.zip", "streamed.zip", "text.zip", "truncated.zip"]))

    def test_end_record_that_counts_too_few_entries(self):
        """Readers disagree on such an archive; a rewrite once moved the first member only and broke the second."""
        self.write("a.txt", corpus("paper4"))
        self.write("b.txt", corpus("paper5"))
        subprocess.run([tool(self, "zip"), "-q", "-9", "two.zip", "a.txt", "b.txt"], cwd=self.work, check=True)
        data = bytearray(read_bytes(self.path("two.zip")))
        struct.pack_into("<HH", data, len(data) - 14, 1, 1)
        path = self.write("two.zip", bytes(data))
        result = self.run_on(["-z", "two.zip"])
        self.assertEqual(result.returncode, 2, result.stdout.decode("latin-1"))
        self.assert_error(result, 'Inconsistent archive: "%s": its end record counts 1 entry, but its central '
                                  'directory holds 2' % path)
        assert_same_bytes(self, path, bytes(data))
        self.assertEqual(sorted(os.listdir(self.work)), ["a.txt", "b.txt", "two.zip"])

    def test_encrypted_and_other_methods_are_kept_and_reported(self):
        path = self.path("mixed.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("plain.txt", corpus("paper4"), compress_type=zipfile.ZIP_DEFLATED, compresslevel=1)
            z.writestr("bzip2.txt", seeded_text(5000, 82), compress_type=zipfile.ZIP_BZIP2)
        zip_tool = tool(self, "zip")
        self.write("secret.txt", b"the secret\n" * 100)
        subprocess.run([zip_tool, "-q", "-P", "password", "mixed.zip", "secret.txt"], cwd=self.work, check=True)
        before = snapshot(path)
        old_size = os.path.getsize(path)
        result = self.run_on(["-z", "mixed.zip"])
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
        self.assertRegex(result.stdout, rb"\n  Adding: bzip2\.txt       Keeping  +[0-9,]+ /         5,000  "
                                        rb"\( *\d+%\)  kept: compression method 12\n")
        self.assertRegex(result.stdout, rb"\n  Adding: secret\.txt      Keeping  +[0-9,]+ /         1,100  "
                                        rb"\( *\d+%\)  kept: encrypted\n")
        after = snapshot(path)
        assert_same_snapshot(self, after, before)
        unzip = tool(self, "unzip")
        out = subprocess.run([unzip, "-p", "-P", "password", path, "secret.txt"], check=True,
                             stdout=subprocess.PIPE).stdout
        self.assertEqual(out, b"the secret\n" * 100)
        self.assertLess(os.path.getsize(path), old_size, "plain.txt beside them was not recompressed")

    def test_member_above_64_mib_is_kept_with_a_note(self):
        path = self.path("large.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("zeros.bin", bytes(64 * 1024 * 1024 + 1))
            z.writestr("small.txt", corpus("xargs.1"))
        before = snapshot(path)
        result = self.run_on(["-z", path])
        self.assertEqual(result.returncode, 0, result.stdout[-400:])
        self.assertRegex(result.stdout, rb"\n  Adding: zeros\.bin       Keeping  +[0-9,]+ /    67,108,865  "
                                        rb"\(100%\)  kept: larger than 64 MiB\n")
        self.assertRegex(result.stdout, rb"\n  Adding: small\.txt       Velmorzing  +[0-9,]+ /         4,227  "
                                        rb"\( *\d+%\)  was [0-9,]+\n")
        assert_same_snapshot(self, snapshot(path), before)

    def test_directory_takes_its_zip_archives_and_skips_the_rest(self):
        """ZIP-based files by their end record, whatever their names; an archive behind a stub too."""
        os.mkdir(self.path("box"))
        os.rename(make_jar(self), self.path("box", "app.jar.bak"))
        os.rename(make_sfx(self), self.path("box", "setup.exe"))
        others = {"notes.txt": b"no archive\n" * 50, "random.bin": seeded_bytes(3000, 61), "empty": b"",
                  "ends.zip": b"PK\x05\x06 but no room for an end record"}
        for name, data in others.items():
            self.write(os.path.join("box", name), data)
        result = self.run_on(["-z", "box"])
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
        self.assertNotIn(b"ERROR", result.stdout)
        self.assertIn(b"\nSkipped 4 files that are not ZIP archives.\n", result.stdout)
        self.assertEqual(SUMMARY_RE.search(result.stdout).groups(), (b"2", b"2"))
        for name in ("app.jar.bak", "setup.exe"):
            self.assertIn(b"Recompressing: %s\n" % self.path("box", name).encode(), result.stdout)
        for name, data in others.items():
            assert_same_bytes(self, self.path("box", name), data)

        # Named by itself, a file is meant to be an archive.
        named = self.path("box", "notes.txt")
        result = self.run_on(["-z", named])
        self.assertEqual(result.returncode, 2)
        self.assert_error(result, 'Not a ZIP archive: "%s": no end of central directory record found' % named)
        self.assertNotIn(b"Skipped", result.stdout)

        for name in ("app.jar.bak", "setup.exe"):
            os.remove(self.path("box", name))
        result = self.run_program(["-z", "box"])
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stdout.endswith(b"Skipped 4 files that are not ZIP archives.\n\n\nERROR: No ZIP "
                                               b"archives found.\n"), result.stdout[-200:])

    def test_r_is_rejected_and_no_archive_is_an_error(self):
        self.write("a.zip", b"")
        for args, message in ((["-z", "-r", "a.zip"], "Option -r cannot be used with -z"),
                              (["-r", "-z", "a.zip"], "Option -r cannot be used with -z"),
                              (["-z"], "No archives specified for -z"),
                              (["-z", "missing*.zip"], 'No files found: nothing matches "missing*.zip"'),
                              (["-z", "missing.zip"], 'No files found: "missing.zip" does not exist')):
            with self.subTest(args=args):
                result = self.run_program(args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stdout.endswith(b"\n\nERROR: " + message.encode() + b".\n"),
                                result.stdout[-200:])
        self.assertEqual(os.listdir(self.work), ["a.zip"])


def add_signing_block(data):
    """An APK signature scheme block put before the central directory, the offsets moved."""
    end = data.rindex(b"PK\x05\x06")
    central = struct.unpack_from("<I", data, end + 16)[0]
    pairs = struct.pack("<QI", 4 + 12, 0x7109871A) + b"signed bytes"
    size = len(pairs) + 8 + 16
    block = struct.pack("<Q", size) + pairs + struct.pack("<Q", size) + b"APK Sig Block 42"
    out = bytearray(data[:central] + block + data[central:])
    struct.pack_into("<I", out, end + len(block) + 16, central + len(block))
    return bytes(out)


class SignedApk(Sandbox):
    def test_signing_block_refused_without_y_and_dropped_with_it(self):
        plain = make_jar(self)
        with open(plain, "rb") as f:
            signed = add_signing_block(f.read())
        apk = self.write("app.apk", signed)
        result = self.run_program(["-z", "app.apk"])
        self.assertEqual(result.returncode, 2)
        self.assertIn(b'\n\nERROR: Archive has an APK signing block: "%s": recompressing would break that '
                      b'signature; -y drops the block, and the APK must then be signed again.\n' % apk.encode(),
                      result.stdout)
        assert_same_bytes(self, apk, signed)

        before = snapshot(apk)
        result = self.run_program(["-z", "-y", "app.apk"])
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
        self.assertIn(b'NOTE: The APK signing block was dropped: sign "%s" again.\n' % apk.encode(), result.stdout)
        after = read_bytes(apk)
        self.assertNotIn(b"APK Sig Block 42", after)
        assert_same_snapshot(self, snapshot(apk), before)
        self.assertLess(len(after), len(signed) - 60)


class Faults(Sandbox):
    """A failure part way leaves the original byte for byte and nothing beside it."""

    def test_full_disk(self):
        small = os.path.join(self.root, "small")
        mount_small_tmpfs(self, small)
        # About 40 KiB of archive on a 64 KiB disk: its new copy cannot fit beside it.
        path = os.path.join(small, "full.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("text.txt", seeded_text(170000, 91))
        original = read_bytes(path)
        self.assertGreater(len(original), 33 * 1024)
        result = self.run_program(["-z", path])
        self.assertEqual(result.returncode, 2, result.stdout.decode("latin-1"))
        self.assertRegex(result.stdout, rb'\n\nERROR: BigFile::[A-Za-z]+\(\): WriteFile\(\) failed: "%s/VMZ[0-9A-F]{4}'
                         rb'\.tmp": No space left on device\.\n' % re.escape(small.encode()))
        assert_same_bytes(self, path, original)
        self.assertEqual(os.listdir(small), ["full.zip"])

    def test_read_only_directory(self):
        small = os.path.join(self.root, "small")
        mount_small_tmpfs(self, small)
        path = os.path.join(small, "ro.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("text.txt", seeded_text(5000, 92))
        original = read_bytes(path)
        remount = subprocess.run(["mount", "-o", "remount,ro", small], stderr=subprocess.PIPE)
        if remount.returncode != 0:
            self.skipTest("cannot remount read-only: %s" % remount.stderr.decode(errors="replace"))
        result = self.run_program(["-z", path])
        self.assertEqual(result.returncode, 2, result.stdout.decode("latin-1"))
        self.assertIn(b'\n\nERROR: BigFile::fopen(): CreateFile() failed: "%s": Read-only file system.\n'
                      % path.encode(), result.stdout)
        assert_same_bytes(self, path, original)
        self.assertEqual(os.listdir(small), ["ro.zip"])

    def test_unwritable_directory_for_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user")
        shared = os.path.join(self.root, "shared")
        os.mkdir(shared)
        path = os.path.join(shared, "theirs.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("text.txt", seeded_text(5000, 93))
        original = read_bytes(path)
        command = e2e_support.nobody_command(self, ["-z", path])
        for folder in (self.root, self.tmp):
            os.chmod(folder, 0o777)
        os.chmod(shared, 0o555)
        os.chmod(path, 0o666)
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, input=b"",
                                env=self.space.env(), cwd=self.root, timeout=120)
        os.chmod(shared, 0o755)
        self.assertEqual(result.returncode, 2, result.stdout.decode("latin-1"))
        self.assertIn(b'\n\nERROR: Could not create the staging file beside the archive: "%s/": Permission denied.\n'
                      % shared.encode(), result.stdout)
        assert_same_bytes(self, path, original)
        self.assertEqual(os.listdir(shared), ["theirs.zip"])

    def test_ctrl_c(self):
        path = self.path("long.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("first.txt", seeded_text(1500000, 94))
            z.writestr("second.txt", seeded_text(1500000, 95))
        original = read_bytes(path)
        process = self.start_program(["-z", "-t1", path], terminal=True)
        seen = read_until(process, b"Adding: first.txt", 60)
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        out = finish(process, seen)
        self.assertIn(process.returncode, (-signal.SIGINT, 128 + signal.SIGINT), out[-300:])
        self.assertIn(BREAK_MESSAGE, out)
        self.assertNotIn(b"ERROR", out)
        self.assertNotIn(b"Done!", out)
        assert_same_bytes(self, path, original)
        self.assertEqual(os.listdir(self.work), ["long.zip"])


if __name__ == "__main__":
    e2e_support.main()
