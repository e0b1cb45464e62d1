"""Which files a run collects, the names they are stored under and the modes
they keep, checked with the readers people extract with."""

import os
import stat
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, reader, reader_env, seeded_text

# Name on disk -> contents: accents, CJK, an emoji, and a non-ASCII directory
# holding a non-ASCII directory.
UNICODE_TREE = {
    "caf\u00e9.txt": seeded_text(3000, 11),
    "\u65e5\u672c\u8a9e.txt": "\u65e5\u672c\u8a9e\n".encode() * 60,
    "smile \U0001F600.txt": b"emoji " * 100,
    "plain.txt": b"ascii only\n" * 20,
    "r\u00e9sum\u00e9s/\u5e74/na\u00efve.txt": b"nested " * 50,
}


def tree_of(root):
    """relative path (bytes) -> contents, for every file below root."""
    found = {}
    for directory, _, files in os.walk(os.fsencode(root)):
        for name in files:
            full = os.path.join(directory, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, os.fsencode(root))] = f.read()
    return found


def directories_of(root):
    """relative path (bytes) of every directory below root."""
    found = set()
    for directory, subdirectories, _ in os.walk(os.fsencode(root)):
        for name in subdirectories:
            found.add(os.path.relpath(os.path.join(directory, name), os.fsencode(root)))
    return found


def expected_tree(files):
    return {name.encode(): data for name, data in files.items()}


def extract(tool, archive, target):
    """Extracts with one of the readers; None when it is not installed."""
    commands = {
        "unzip": (("unzip",), lambda t: [t, "-q", archive]),
        "bsdtar": (("bsdtar",), lambda t: [t, "-xf", archive]),
        "7z": (("7z", "7zz", "7za"), lambda t: [t, "x", "-y", archive]),
    }
    names, command = commands[tool]
    found = reader(*names)
    if found is None:
        return None
    os.makedirs(target)
    subprocess.run(command(found), check=True, cwd=target, env=reader_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return tree_of(target)


class StoredNames(Sandbox):
    def archive_names(self, archive="out.zip"):
        with zipfile.ZipFile(self.path(archive)) as z:
            return [i.filename for i in z.infolist()]

    def test_non_ascii_names_extract_under_their_own_names(self):
        for name, data in UNICODE_TREE.items():
            self.write(name, data)
        self.assert_success(self.run_program(["-r", "out.zip"]))
        archive = self.path("out.zip")
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({i.filename: z.read(i) for i in z.infolist()},
                             {n: d for n, d in UNICODE_TREE.items()})
            for info in z.infolist():
                self.assertEqual(info.create_system, 3, info.filename)
                self.assertEqual(bool(info.flag_bits & 0x800), not info.filename.isascii(), info.filename)
        for tool in ("unzip", "bsdtar", "7z"):
            with self.subTest(reader=tool):
                found = extract(tool, archive, os.path.join(self.root, tool))
                if found is None:
                    self.skipTest("%s is not installed (scripts/test.sh installs it)" % tool)
                self.assertEqual(found, expected_tree(UNICODE_TREE))

    def test_modes_survive_unzip(self):
        unzip = reader("unzip")
        if not unzip:
            self.skipTest("unzip is not installed (scripts/test.sh installs it)")
        modes = {"private.txt": 0o600, "script.sh": 0o755, "shared.txt": 0o644, "locked.txt": 0o444}
        for name, mode in modes.items():
            os.chmod(self.write(name, b"#!/bin/sh\necho " + name.encode() + b"\n"), mode)
        self.assert_success(self.run_program(["out.zip"] + sorted(modes)))
        with zipfile.ZipFile(self.path("out.zip")) as z:
            for info in z.infolist():
                read_only = 0x01 if not modes[info.filename] & 0o200 else 0
                self.assertEqual(info.external_attr, (stat.S_IFREG | modes[info.filename]) << 16 | 0x20 | read_only)
        target = os.path.join(self.root, "unzip")
        os.mkdir(target)
        subprocess.run([unzip, "-q", self.path("out.zip")], check=True, cwd=target, env=reader_env(),
                       stdout=subprocess.DEVNULL)
        for name, mode in modes.items():
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, name)).st_mode), mode, name)

    def test_empty_directories_come_back_from_every_reader(self):
        self.write("tree/full/a.txt", b"a\n")
        self.write("tree/outer/inner/deep/b.txt", b"b\n")
        os.makedirs(self.path("tree", "outer", "inner", "empty"))
        os.makedirs(self.path("tree", "full", "sub", "leaf"))
        os.mkdir(self.path("tree", "private"), 0o750)
        os.chmod(self.path("tree", "private"), 0o750)
        self.assert_success(self.run_program(["plain.zip", "tree/full"]))
        self.assertEqual(self.archive_names("plain.zip"), ["a.txt"])
        self.assert_success(self.run_program(["-r", "out.zip", "tree"]))
        archive = self.path("out.zip")
        self.assertEqual(self.archive_names(), ["full/a.txt", "full/sub/leaf/", "outer/inner/deep/b.txt",
                                                "outer/inner/empty/", "private/"])
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                if info.is_dir():
                    self.assertEqual((info.compress_type, info.file_size, info.compress_size), (0, 0, 0))
                    self.assertEqual(info.external_attr & 0xFFFF0010, (stat.S_IFDIR | (0o750 if info.filename ==
                                     "private/" else 0o755)) << 16 | 0x10, info.filename)
        # An update keeps them as they are.
        with open(archive, "rb") as f:
            before = f.read()
        self.assert_success(self.run_program(["-u", "-r", "-y", "out.zip", "tree"]))
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), before)
        expected_directories = {b"private", b"full", b"full/sub", b"full/sub/leaf", b"outer", b"outer/inner",
                                b"outer/inner/empty", b"outer/inner/deep"}
        expected_files = {b"full/a.txt": b"a\n", b"outer/inner/deep/b.txt": b"b\n"}
        for tool in ("unzip", "bsdtar", "7z", "zipfile"):
            with self.subTest(reader=tool):
                target = os.path.join(self.root, tool)
                if tool == "zipfile":
                    with zipfile.ZipFile(archive) as z:
                        z.extractall(target)
                elif extract(tool, archive, target) is None:
                    self.skipTest("%s is not installed (scripts/test.sh installs it)" % tool)
                self.assertEqual(tree_of(target), expected_files)
                self.assertEqual(directories_of(target), expected_directories)
                if tool in ("unzip", "bsdtar"):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, "private")).st_mode), 0o750)

    def test_letter_case_tells_names_apart(self):
        self.write("A.txt", b"upper\n")
        self.write("a.txt", b"lower\n")
        self.assert_success(self.run_program(["one.zip", "a.txt"]))
        with zipfile.ZipFile(self.path("one.zip")) as z:
            self.assertEqual([(i.filename, z.read(i)) for i in z.infolist()], [("a.txt", b"lower\n")])
        self.assert_success(self.run_program(["both.zip", "*.txt"]))
        found = extract("unzip", self.path("both.zip"), os.path.join(self.root, "unzip"))
        if found is None:
            self.skipTest("unzip is not installed (scripts/test.sh installs it)")
        self.assertEqual(found, {b"A.txt": b"upper\n", b"a.txt": b"lower\n"})

    def test_a_backslash_is_part_of_the_name(self):
        self.write("back\\slash.txt", b"one name\n")
        self.write("d/inner.txt", b"not reached\n")
        result = self.run_program(["out.zip", "back\\slash.txt", "d\\inner.txt"])
        self.assert_success(result)
        self.assertIn(b'WARNING: No files found for "d\\inner.txt".\n', result.stdout)
        self.assertEqual(self.archive_names(), ["back\\slash.txt"])
        found = extract("unzip", self.path("out.zip"), os.path.join(self.root, "unzip"))
        if found is None:
            self.skipTest("unzip is not installed (scripts/test.sh installs it)")
        self.assertEqual(found, {b"back\\slash.txt": b"one name\n"})

    def test_paths_past_260_characters(self):
        deep = "/".join(["d" * 200] * 3 + ["f" * 255])
        self.write(deep, b"deep down\n")
        self.assert_success(self.run_program(["-r", "out.zip"]))
        self.assertEqual(self.archive_names(), [deep])
        found = extract("unzip", self.path("out.zip"), os.path.join(self.root, "unzip"))
        if found is not None:
            self.assertEqual(found, {deep.encode(): b"deep down\n"})


class WhatIsCollected(Sandbox):
    def members(self, archive="out.zip"):
        with zipfile.ZipFile(self.path(archive)) as z:
            self.assertIsNone(z.testzip())
            return {i.filename: z.read(i) for i in z.infolist()}

    def test_the_archive_and_the_staging_file_are_never_members(self):
        self.write("a.txt", b"first\n" * 30)
        self.assert_success(self.run_program(["-y", "out.zip"]))
        self.assertEqual(self.members(), {"a.txt": b"first\n" * 30})
        # Again with the old archive in place, named every way, and the
        # staging file in the same directory.
        os.symlink("out.zip", self.path("alias.zip"))
        for args in (["-y", "out.zip"], ["-y", "out.zip", "alias.zip", "a.txt", "out.zip", "./out.zip"],
                     ["-y", "out.zip", self.path("out.zip"), "*"]):
            with self.subTest(args=args):
                self.assert_success(self.run_program(args, tmpdir=self.work))
                self.assertEqual(self.members(), {"a.txt": b"first\n" * 30})
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith("VMZ")], [])

    def test_a_file_named_as_its_own_archive_is_left_alone(self):
        self.write("data.txt", b"the only copy\n")
        result = self.run_program(["-y", "data.txt", "data.txt"])
        self.assert_failure(result, 'No files found: "%s" is the archive being written' % self.path("data.txt"))
        with open(self.path("data.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the only copy\n")

    def test_two_files_under_one_stored_name_fail_before_any_work(self):
        self.write("d1/x.txt", b"one\n")
        self.write("d2/x.txt", b"two\n")
        result = self.run_program(["out.zip", "d1/x.txt", "d2/x.txt"])
        self.assert_failure(result, 'Two files would be stored as "x.txt": "%s" and "%s"'
                            % (self.path("d1", "x.txt"), self.path("d2", "x.txt")))
        self.assertNotIn(b"Creating zip", result.stdout)
        self.assertFalse(os.path.exists(self.path("out.zip")))

    def test_one_file_by_several_spellings_is_one_member(self):
        self.write("a", b"once\n")
        self.write("sub/keep.txt", b"")
        self.assert_success(self.run_program(["out.zip", "./a", "a", self.path("a"), "sub/../a"]))
        self.assertEqual(self.members(), {"a": b"once\n"})

    def test_a_link_back_up_the_tree_is_not_followed_again(self):
        self.write("tree/top.txt", b"top\n")
        self.write("tree/sub/low.txt", b"low\n")
        os.symlink("..", self.path("tree", "sub", "up"))
        self.assert_success(self.run_program(["-r", "out.zip", "tree"]))
        self.assertEqual(self.members(), {"top.txt": b"top\n", "sub/low.txt": b"low\n"})

    def test_an_argument_without_matches_is_named_and_the_run_goes_on(self):
        self.write("two.txt", b"two\n" * 40)
        result = self.run_program(["out.zip", "two.txt", "nosuchfile", "*.none"])
        self.assert_success(result)
        body = result.stdout[e2e_support.BANNER_RE.match(result.stdout).end():]
        self.assertTrue(body.startswith(b'WARNING: No files found for "nosuchfile".\n'
                                        b'WARNING: No files found for "*.none".\n'
                                        b"Creating zip: out.zip\n"), body[:200])
        self.assertEqual(self.members(), {"two.txt": b"two\n" * 40})
        # With nothing at all to pack the run fails, naming the argument
        # when there is one, else each in its warning.
        self.assert_failure(self.run_program(["-y", "out.zip", "nosuchfile"]),
                            'No files found: "nosuchfile" does not exist')
        result = self.run_program(["-y", "out.zip", "nosuchfile", "*.none"])
        self.assert_failure(result, "No files found")
        self.assertIn(b'WARNING: No files found for "nosuchfile".\n'
                      b'WARNING: No files found for "*.none".\n\n\nERROR: ', result.stdout)

    def test_an_argument_that_collects_nothing_is_named_with_the_reason(self):
        os.mkfifo(self.path("pipe"))
        os.symlink("gone.txt", self.path("dangling"))
        os.symlink("pipe", self.path("to-pipe"))
        os.makedirs(self.path("empty", "sub"))
        self.write("empty/sub/low.txt", b"low\n")
        # An empty directory below would be stored (an entry of its own).
        os.makedirs(self.path("bare"))
        cases = [
            (["pipe"], '"pipe" is a FIFO, not a regular file'),
            (["to-pipe"], '"to-pipe" is a FIFO, not a regular file'),
            (["dangling"], '"dangling" is a dangling symbolic link'),
            (["missing.txt"], '"missing.txt" does not exist'),
            (["/dev/null"], '"/dev/null" is a device, not a regular file'),
            (["empty"], '"empty" holds no files'),
            (["empty/"], '"empty/" holds no files'),
            (["-r", "bare"], '"bare" holds no files, nor do its subdirectories'),
            (["-r", "empty/sub/*.c"], 'nothing matches "empty/sub/*.c"'),
            (["-r", "empty/*.c"], 'nothing matches "empty/*.c"'),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                options = [a for a in args if a.startswith("-")]
                names = [a for a in args if not a.startswith("-")]
                result = self.run_program(options + ["out.zip"] + names)
                self.assert_failure(result, "No files found: " + reason)
                self.assertFalse(os.path.exists(self.path("out.zip")))

    def test_patterns_match_as_the_shells_do(self):
        for name in ("notes", "notes.", "log", "log1", "log10", "a.b", "readme", ".hidden"):
            self.write(name, name.encode() * 20)
        cases = [
            (["notes."], {"notes."}),
            (["log?"], {"log1"}),
            (["log??"], {"log10"}),
            (["*."], {"notes."}),
            (["*.*"], {"notes.", "a.b", ".hidden"}),
            (["?o*"], {"notes", "notes.", "log", "log1", "log10"}),
            (["*"], {"notes", "notes.", "log", "log1", "log10", "a.b", "readme", ".hidden"}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assert_success(self.run_program(["-y", "out.zip"] + args))
                members = self.members()
                self.assertEqual(set(members), expected)
                for name, data in members.items():
                    self.assertEqual(data, name.encode() * 20)

    def test_an_unreadable_directory_is_named_with_the_reason(self):
        self.write("tree/a.txt", b"a\n")
        closed = self.path("tree", "closed")
        os.mkdir(closed)
        os.chmod(closed, 0o600)
        args = ["-r", "out.zip", "tree"]
        command = [e2e_support.PROGRAM] + args
        if os.geteuid() == 0:
            # Permissions do not bind the superuser: run as nobody.
            for directory in (self.root, self.work, self.tmp, self.path("tree")):
                os.chmod(directory, 0o777)
            command = e2e_support.nobody_command(self, args)
        result = subprocess.run(command, cwd=self.work, env=self.space.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, timeout=120)
        self.assert_failure(result, 'SetCurrentDirectory() failed: "%s/": Permission denied' % closed)
        self.assertFalse(os.path.exists(self.path("out.zip")))


if __name__ == "__main__":
    e2e_support.main()
