"""-u: an archive updated from its tree keeps the members of unchanged files
byte for byte and is the archive a full run makes."""

import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, reader, reader_env, seeded_bytes, seeded_text

MTIME = time.mktime((2022, 3, 4, 5, 6, 8, 0, 0, -1))
LATER = time.mktime((2024, 5, 6, 7, 8, 10, 0, 0, -1))
SUMMARY_RE = re.compile(rb"\nKept (\d+) members?, compressed (\d+), dropped (\d+)\.\n")


def member_data(archive):
    """Each member's compressed bytes, by name, as found behind its local header."""
    with open(archive, "rb") as f:
        raw = f.read()
    found = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            at = info.header_offset
            name_size = int.from_bytes(raw[at + 26:at + 28], "little")
            extra_size = int.from_bytes(raw[at + 28:at + 30], "little")
            start = at + 30 + name_size + extra_size
            found[info.filename] = raw[start:start + info.compress_size]
    return found


def contents(archive):
    with zipfile.ZipFile(archive) as z:
        return {info.filename: z.read(info) for info in z.infolist()}


def result_lines(stdout):
    """The lines left on the screen after the archive's name, each past the progress frames drawn before it."""
    return [line.split(b"\r")[-1] for line in stdout.split(b"Creating zip:")[1].split(b"\n")]


def result_line(stdout, name):
    for line in result_lines(stdout):
        if line.startswith(b"  Adding: " + name.encode() + b" "):
            return line
    raise AssertionError("no result line for %s in %r" % (name, stdout[-500:]))


class UpdateSandbox(Sandbox):
    def make_tree(self, files):
        for name, data in files.items():
            self.write(os.path.join("tree", name), data, MTIME)

    def run_in_tree(self, args):
        return self.run_program(args, cwd=self.path("tree"))

    def summary(self, result):
        found = SUMMARY_RE.search(result.stdout)
        self.assertIsNotNone(found, result.stdout[-500:])
        return tuple(int(n) for n in found.groups())

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def check_readers(self, archive, expected):
        wanted = {name.encode(): data for name, data in expected.items()}
        commands = {
            "unzip": lambda tool: [tool, "-q", archive],
            "7zz": lambda tool: [tool, "x", "-y", archive],
            "bsdtar": lambda tool: [tool, "-xf", archive],
        }
        for name, command in commands.items():
            tool = reader(name, "7z", "7za") if name == "7zz" else reader(name)
            if not tool:
                continue
            target = os.path.join(self.root, "out-" + name)
            os.mkdir(target)
            subprocess.run(command(tool), check=True, cwd=target, env=reader_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            found = {}
            for directory, _, files in os.walk(target):
                for file_name in files:
                    full = os.path.join(directory, file_name)
                    with open(full, "rb") as f:
                        found[os.path.relpath(full, target).encode()] = f.read()
            self.assertEqual(found, wanted, name)


class UpdateEqualsFullRun(UpdateSandbox):
    FILES = {
        "a.txt": seeded_text(20000, 1),
        "b.txt": seeded_text(9000, 2),
        "sub/c.txt": seeded_text(15000, 3),
        "sub/d.bin": seeded_bytes(3000, 4),  # stored: Deflate cannot be smaller
        "e.txt": b"",
        "f.txt": seeded_text(12000, 5),
    }

    def test_changed_added_and_removed_files_under_o(self):
        self.make_tree(self.FILES)
        self.assert_success(self.run_in_tree(["-o", "-r", "../old.zip"]))
        shutil.copy(self.path("old.zip"), self.path("updated.zip"))
        self.write("tree/b.txt", seeded_text(9000, 20), LATER)
        self.write("tree/sub/added.txt", seeded_text(7000, 21), MTIME)
        os.remove(self.path("tree/f.txt"))

        result = self.run_in_tree(["-u", "-o", "-r", "../updated.zip"])
        self.assert_success(result)
        self.assertNotIn(b"Overwrite", result.stderr)
        self.assertEqual(self.summary(result), (4, 2, 1))
        for name in ("a.txt", "c.txt", "d.bin", "e.txt"):
            line = result_line(result.stdout, name)
            self.assertIn(b"Keeping ", line)
            self.assertTrue(line.endswith(b"  kept"), line)
        for name in ("b.txt", "added.txt"):
            line = result_line(result.stdout, name)
            self.assertIn(b"Velmorzing ", line)
            self.assertNotIn(b"kept", line)
        # The result lines come in the archive's order.
        shown = [re.match(rb"  Adding: (\S+)", line).group(1) for line in result_lines(result.stdout)
                 if line.startswith(b"  Adding: ")]
        with zipfile.ZipFile(self.path("updated.zip")) as z:
            order = [os.path.basename(n).encode() for n in z.namelist()]
        self.assertEqual(shown, order)

        old, new = member_data(self.path("old.zip")), member_data(self.path("updated.zip"))
        for name in ("a.txt", "sub/c.txt", "sub/d.bin", "e.txt"):
            self.assertEqual(new[name], old[name], name)
        self.assertNotEqual(new["b.txt"], old["b.txt"])
        self.assertNotIn("f.txt", new)

        self.assert_success(self.run_in_tree(["-o", "-r", "../full.zip"]))
        self.assertEqual(self.read("updated.zip"), self.read("full.zip"))
        expected = dict(self.FILES)
        expected["b.txt"] = seeded_text(9000, 20)
        expected["sub/added.txt"] = seeded_text(7000, 21)
        del expected["f.txt"]
        self.assertEqual(contents(self.path("updated.zip")), expected)
        self.check_readers(self.path("updated.zip"), expected)
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("VMZ")), [])

    def test_a_new_time_or_new_bytes_alone_recompress(self):
        """Either of the two that a name and size leave to tell a change."""
        original = seeded_text(8000, 6)
        same_size = original[:100] + bytes([original[100] ^ 0x20]) + original[101:]
        for label, data, mtime in (("a new time", original, LATER), ("new bytes", same_size, MTIME)):
            with self.subTest(label):
                self.make_tree({"a.txt": original, "b.txt": seeded_text(6000, 7)})
                self.assert_success(self.run_in_tree(["-y", "../out.zip"]))
                self.write("tree/a.txt", data, mtime)
                result = self.run_in_tree(["-u", "-t1", "../out.zip"])
                self.assert_success(result)
                self.assertEqual(self.summary(result), (1, 1, 0))
                self.assertNotIn(b"kept", result_line(result.stdout, "a.txt"))
                with zipfile.ZipFile(self.path("out.zip")) as z:
                    self.assertEqual(z.getinfo("a.txt").date_time, time.localtime(mtime)[:6])
                    self.assertEqual(z.read("a.txt"), data)
                self.assert_success(self.run_in_tree(["-y", "../full.zip"]))
                self.assertEqual(self.read("out.zip"), self.read("full.zip"))

    def test_nothing_changed_keeps_every_member(self):
        self.make_tree({"a.txt": seeded_text(8000, 8), "b.txt": seeded_text(6000, 9)})
        self.assert_success(self.run_in_tree(["../out.zip"]))
        before = self.read("out.zip")
        result = self.run_in_tree(["-u", "../out.zip"])
        self.assert_success(result)
        self.assertEqual(self.summary(result), (2, 0, 0))
        self.assertEqual(self.read("out.zip"), before)


class UpdateOfOtherArchives(UpdateSandbox):
    def test_missing_archive_is_a_plain_run(self):
        self.make_tree({"a.txt": seeded_text(5000, 10)})
        result = self.run_in_tree(["-u", "../new.zip"])
        self.assert_success(result)
        self.assertIsNone(SUMMARY_RE.search(result.stdout))
        self.assert_success(self.run_in_tree(["../plain.zip"]))
        self.assertEqual(self.read("new.zip"), self.read("plain.zip"))

    def test_members_of_another_tool(self):
        """Stored and deflated members of the same name, size, time and
        CRC-32 are kept as that tool wrote them; other methods are not."""
        files = {"stored.txt": seeded_text(4000, 11), "deflated.txt": seeded_text(5000, 12),
                 "bzip2.txt": seeded_text(6000, 13)}
        self.make_tree(files)
        methods = {"stored.txt": zipfile.ZIP_STORED, "deflated.txt": zipfile.ZIP_DEFLATED,
                   "bzip2.txt": zipfile.ZIP_BZIP2}
        with zipfile.ZipFile(self.path("other.zip"), "w") as z:
            for name, data in files.items():
                info = zipfile.ZipInfo(name, time.localtime(MTIME)[:6])
                info.compress_type = methods[name]
                z.writestr(info, data, compresslevel=1 if name == "deflated.txt" else None)
            z.writestr("gone.txt", b"no file has this name any more\n")
            z.writestr("dir/", b"")
        old = member_data(self.path("other.zip"))
        result = self.run_in_tree(["-u", "../other.zip"])
        self.assert_success(result)
        self.assertEqual(self.summary(result), (2, 1, 2))
        new = member_data(self.path("other.zip"))
        self.assertEqual(new["stored.txt"], files["stored.txt"])
        self.assertEqual(new["deflated.txt"], old["deflated.txt"])
        with zipfile.ZipFile(self.path("other.zip")) as z:
            self.assertEqual(z.getinfo("stored.txt").compress_type, zipfile.ZIP_STORED)
            self.assertEqual(z.getinfo("bzip2.txt").compress_type, zipfile.ZIP_DEFLATED)
            self.assertIsNone(z.testzip())
        self.assertEqual(contents(self.path("other.zip")), files)

    def test_members_over_64_mib_are_kept_with_or_without_l(self):
        """A file past 64 MiB that did not change keeps its member as a
        smaller one does: not compressed again under -l, not refused
        without it."""
        big = self.path("tree/big.bin")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:  # sparse: text at the start, in the middle and at the end
            for at in (0, 40 << 20, (64 << 20) - 4000):
                f.seek(at)
                f.write(seeded_text(5000, 22))
        os.utime(big, (MTIME, MTIME))
        self.make_tree({"note.txt": seeded_text(3000, 23)})
        with zipfile.ZipFile(self.path("other.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.write(big, "big.bin")
            z.write(self.path("tree/note.txt"), "note.txt")
        old = member_data(self.path("other.zip"))
        with open(big, "rb") as f:
            expected = {"big.bin": f.read(), "note.txt": seeded_text(3000, 23)}
        for args in (["-u"], ["-u", "-l"]):
            with self.subTest(" ".join(args)):
                result = self.run_in_tree(args + ["../other.zip"])
                self.assert_success(result)
                self.assertEqual(self.summary(result), (2, 0, 0))
                self.assertTrue(result_line(result.stdout, "big.bin").endswith(b"  kept"))
                self.assertEqual(member_data(self.path("other.zip")), old)
        self.assertEqual(contents(self.path("other.zip")), expected)
        self.check_readers(self.path("other.zip"), expected)

    def test_refused_archives_stay_as_they_are(self):
        self.make_tree({"a.txt": seeded_text(5000, 14), "b.txt": seeded_text(3000, 15)})
        self.assert_success(self.run_in_tree(["-t1", "../good.zip"]))
        raw = self.read("good.zip")
        end = raw.rindex(b"PK\x05\x06")
        data = raw.index(b"a.txt") + len(b"a.txt")  # a.txt's data follows its name
        for label, damaged, message in (
            ("not a zip", b"just some text\n",
             'Not a ZIP archive: "../bad.zip": no end of central directory record found'),
            ("empty", b"", 'Not a ZIP archive: "../bad.zip"'),
            ("end record miscounts", raw[:end + 10] + b"\x03\x00" + raw[end + 12:], '"../bad.zip": '),
            ("a kept member's data damaged", raw[:data + 40] + bytes([raw[data + 40] ^ 0x10]) + raw[data + 41:],
             'Damaged archive: "../bad.zip": member "a.txt" '),
        ):
            with self.subTest(label):
                with open(self.path("bad.zip"), "wb") as f:
                    f.write(damaged)
                result = self.run_in_tree(["-u", "../bad.zip"])
                self.assertEqual(result.returncode, 2, result.stdout)
                last = result.stdout.rstrip(b"\n").split(b"\n")[-1]
                self.assertTrue(last.startswith(b"ERROR: "), last)
                self.assertIn(message.encode(), last)
                self.assertEqual(result.stdout.count(b"ERROR"), 1)
                self.assertNotIn(b"Adding:", result.stdout)
                self.assertEqual(self.read("bad.zip"), damaged)
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith("VMZ")], [])
                self.assertEqual(self.space.staging_files(), [])

    def test_read_only_archive_is_updated_only_with_y(self):
        self.make_tree({"a.txt": seeded_text(5000, 17), "b.txt": seeded_text(4000, 18)})
        self.assert_success(self.run_in_tree(["../ro.zip"]))
        os.chmod(self.path("ro.zip"), 0o444)
        before = self.read("ro.zip")
        self.write("tree/b.txt", seeded_text(4000, 19), LATER)
        self.assert_failure(self.run_in_tree(["-u", "../ro.zip"]), 'Archive is read-only: "../ro.zip"')
        self.assertEqual(self.read("ro.zip"), before)
        result = self.run_in_tree(["-u", "-y", "../ro.zip"])
        self.assert_success(result)
        self.assertEqual(self.summary(result), (1, 1, 0))
        self.assertEqual(os.stat(self.path("ro.zip")).st_mode & 0o777, 0o444)
        self.assertEqual(contents(self.path("ro.zip"))["b.txt"], seeded_text(4000, 19))

    def test_with_z_is_refused(self):
        self.make_tree({"a.txt": seeded_text(5000, 16)})
        self.assert_success(self.run_in_tree(["../a.zip"]))
        before = self.read("a.zip")
        result = self.run_in_tree(["-u", "-z", "../a.zip"])
        self.assert_failure(result, "Option -u cannot be used with -z")
        self.assertEqual(self.read("a.zip"), before)


if __name__ == "__main__":
    e2e_support.main()
