"""-l: files over the limit compressed in parts into one member, which every
reader takes and which is the same at every -t; -z -l recompresses such
members the same way.

Most cases set VELMORZE_TEST_PART_BYTES, the program's test hook that
lowers the limit and the part length, so that small files make many parts;
one case packs a real 70 MiB file in parts of 64 MiB."""

import os
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Workspace, finish, read_until, reader, reader_env, seeded_bytes, seeded_text

PART = 65536


def mixed_bytes(n, seed):
    """Text with stretches of random bytes: stored blocks land at every bit offset of the joined stream."""
    text = seeded_text(n, seed)
    noise = seeded_bytes(n, seed + 1)
    out = bytearray(text)
    step = 40000
    for start in range(5000, n - 9000, step):
        length = 3000 + start % 7000
        out[start:start + length] = noise[start:start + length]
    return bytes(out)


class Readers:
    """Every reader accepts the archive and extracts the expected bytes."""

    def check_readers(self, space, archive, expected):
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({i.filename: z.read(i) for i in z.infolist()}, expected)
        tools = [
            (reader("unzip"), lambda tool: [tool, "-q", archive], lambda tool: [tool, "-tq", archive]),
            (reader("7zz", "7z", "7za"), lambda tool: [tool, "x", "-y", archive], lambda tool: [tool, "t", archive]),
            (reader("bsdtar"), lambda tool: [tool, "-xf", archive], None),
        ]
        for tool, extract, test in tools:
            if not tool:
                continue
            with self.subTest(reader=os.path.basename(tool)):
                if test:
                    subprocess.run(test(tool), check=True, env=reader_env(), stdout=subprocess.DEVNULL)
                target = space.path("x-" + os.path.basename(tool))
                os.mkdir(target)
                subprocess.run(extract(tool), check=True, cwd=target, env=reader_env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
                found = {}
                for name in os.listdir(target):
                    with open(os.path.join(target, name), "rb") as f:
                        found[name] = f.read()
                self.assertEqual(found, expected)


class PartsOfSmallFiles(unittest.TestCase, Readers):
    def setUp(self):
        self.space = Workspace()
        os.environ["VELMORZE_TEST_PART_BYTES"] = str(PART)

    def tearDown(self):
        del os.environ["VELMORZE_TEST_PART_BYTES"]
        self.space.remove()

    def run_large(self, args, terminal=False):
        return self.space.run_program(args, timeout=600, terminal=terminal)

    def test_parts_join_into_one_member_the_same_at_every_thread_count(self):
        # Over the limit by a part and a byte, by exact parts, and below it (one member as ever).
        files = {
            "mixed.bin": mixed_bytes(5 * PART + 1, 3),
            "exact.txt": seeded_text(3 * PART, 5),
            "small.txt": seeded_text(PART, 6),
        }
        for name, data in files.items():
            self.space.write(name, data)
        archives = {}
        for threads in ("-t1", "-t3", None):
            args = ["-l", "-y"] + ([threads] if threads else []) + ["out.zip"] + sorted(files)
            result = self.run_large(args)
            self.assertEqual(result.returncode, 0, result.stdout[-2000:])
            with open(self.space.path("out.zip"), "rb") as f:
                archives[threads] = f.read()
        self.assertEqual(len(set(archives.values())), 1)
        self.check_readers(self.space, self.space.path("out.zip"), files)
        # A file of at most the limit is compressed as without -l.
        result = self.run_large(["-y", "plain.zip", "small.txt"])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        with zipfile.ZipFile(self.space.path("out.zip")) as z, zipfile.ZipFile(self.space.path("plain.zip")) as p:
            self.assertEqual(z.getinfo("small.txt").compress_size, p.getinfo("small.txt").compress_size)

    def test_optimal_parsing_applies_to_every_part(self):
        data = mixed_bytes(3 * PART + 777, 11)
        self.space.write("in.bin", data)
        sizes = {}
        for args in (["-l"], ["-l", "-o"], ["-l", "-o", "-t1"]):
            result = self.run_large(["-y"] + args + ["out.zip", "in.bin"])
            self.assertEqual(result.returncode, 0, result.stdout[-2000:])
            self.check_readers(self.space, self.space.path("out.zip"), {"in.bin": data})
            with open(self.space.path("out.zip"), "rb") as f:
                sizes[" ".join(args)] = f.read()
            for name in os.listdir(self.space.work):
                if name.startswith("x-"):
                    shutil.rmtree(self.space.path(name))
        self.assertEqual(sizes["-l -o"], sizes["-l -o -t1"])
        self.assertLessEqual(len(sizes["-l -o"]), len(sizes["-l"]))

    def test_recompressing_with_l_compresses_large_members_in_parts(self):
        files = {"big.txt": seeded_text(4 * PART + 5, 21), "note.txt": b"a small member\n"}
        archive = self.space.path("fast.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            for name, data in files.items():
                z.writestr(name, data)
        with zipfile.ZipFile(archive) as z:
            before = z.getinfo("big.txt").compress_size
        # Without -l the member over the limit is still one to compress
        # whole: the hook only cuts files into parts under -l.
        result = self.run_large(["-z", "-l", "fast.zip"])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        self.assertRegex(result.stdout, rb"big\.txt.*was ")
        with zipfile.ZipFile(archive) as z:
            self.assertLess(z.getinfo("big.txt").compress_size, before)
        self.check_readers(self.space, archive, files)
        # Once more: no member gets smaller, and the archive stays as it is.
        with open(archive, "rb") as f:
            once = f.read()
        result = self.run_large(["-z", "-l", "fast.zip"])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), once)

    def test_a_file_that_grows_past_the_limit_before_it_is_read_goes_in_parts(self):
        # It is found small and grows while the files before it are
        # compressed; the files behind it (done or not, at -t3) follow it.
        before = {"a%02d.txt" % i: seeded_text(PART, 40 + i) for i in range(24)}
        after = {"z%d.txt" % i: seeded_text(PART // 2, 70 + i) for i in range(3)}
        grown = mixed_bytes(3 * PART + 777, 13)
        names = sorted(before) + ["grow.bin"] + sorted(after)
        for threads in ("-t1", "-t3"):
            with self.subTest(threads):
                for name in os.listdir(self.space.work):
                    if name.startswith("x-"):
                        shutil.rmtree(self.space.path(name))
                for name, data in {**before, **after, "grow.bin": grown[:1000]}.items():
                    self.space.write(name, data)
                process = self.space.start_program(["-l", "-y", threads, "out.zip"] + names)
                seen = read_until(process, b"Adding: a00.txt", 60)
                with open(self.space.path("grow.bin"), "ab") as f:
                    f.write(grown[1000:])
                out = finish(process, seen, 600)
                self.assertEqual(process.returncode, 0, out[-2000:])
                expected = {**before, **after, "grow.bin": grown}
                self.check_readers(self.space, self.space.path("out.zip"), expected)
                # The archive of a run that found it large from the start.
                result = self.run_large(["-l", "-y", threads, "again.zip"] + names)
                self.assertEqual(result.returncode, 0, result.stdout[-2000:])
                with open(self.space.path("out.zip"), "rb") as f, open(self.space.path("again.zip"), "rb") as g:
                    self.assertEqual(f.read(), g.read())
        # In parts, not whole as without -l.
        result = self.run_large(["-y", "whole.zip", "grow.bin"])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        with zipfile.ZipFile(self.space.path("out.zip")) as z, zipfile.ZipFile(self.space.path("whole.zip")) as w:
            self.assertNotEqual(z.getinfo("grow.bin").compress_size, w.getinfo("grow.bin").compress_size)

    def test_progress_line_names_the_part(self):
        self.space.write("in.txt", seeded_text(3 * PART + 1, 31))
        result = self.run_large(["-l", "-t1", "out.zip", "in.txt"], terminal=True)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        self.assertRegex(result.stdout, rb"in\.txt +Velmorzing +part 1/4 .*part 4/4 ")


class SeventyMebibytes(unittest.TestCase, Readers):
    """A real file past 64 MiB in parts of 64 MiB: text, the fastest kind to pack."""

    def test_a_70_mib_file(self):
        space = Workspace()
        try:
            data = seeded_text(70 * 1024 * 1024 + 12345, 7)
            space.write("big.txt", data)
            result = space.run_program(["-l", "out.zip", "big.txt"], timeout=1800)
            self.assertEqual(result.returncode, 0, result.stdout[-2000:])
            self.check_readers(space, space.path("out.zip"), {"big.txt": data})
        finally:
            space.remove()


if __name__ == "__main__":
    e2e_support.main()
