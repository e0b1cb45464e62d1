"""Nothing of the user's is lost: an archive being replaced survives every
failure, break and signal byte for byte, and a run leaves none of its own files."""

import io
import os
import signal
import stat
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import (BREAK_MESSAGE, Sandbox, finish, mount_small_tmpfs, old_archive_bytes,  # noqa: E402
                         partial_archive_name, read_until, reader, reader_env, seeded_bytes, seeded_text)

QUESTION = b'File "keep.zip" already exists. Overwrite (Y/N)?'


def run_unprivileged(sandbox, args, keys=b"", tmpdir=None):
    """Runs as nobody when we are root, for whom every file is readable and writable."""
    command = [e2e_support.PROGRAM] + args
    if os.geteuid() == 0:
        os.chmod(sandbox.root, 0o755)
        for directory in (sandbox.work, sandbox.tmp):
            os.chown(directory, e2e_support.NOBODY, e2e_support.NOBODY)
        command = e2e_support.nobody_command(sandbox, args)
    return subprocess.run(command, input=keys, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=sandbox.work, env=sandbox.space.env(tmpdir), timeout=120)


class Replacement(Sandbox):
    def setUp(self):
        super().setUp()
        self.old = old_archive_bytes()
        self.write("keep.zip", self.old)
        self.write("in.txt", seeded_text(800000, 11))

    def assert_old_archive_kept(self, *others):
        with open(self.path("keep.zip"), "rb") as f:
            self.assertEqual(f.read(), self.old)
        self.assertEqual(sorted(os.listdir(self.work)), sorted(("in.txt", "keep.zip") + others))

    def test_failures_keep_the_old_archive(self):
        huge = self.path("huge.bin")
        with open(huge, "wb") as f:
            f.truncate(64 * 1024 * 1024 + 1)  # sparse: costs no disk
        cases = [
            (["-y", "keep.zip", "in.txt", "huge.bin"], b"", 'File too large: "%s" is over 64 MiB; -l compresses it in parts' % huge),
            (["keep.zip", "in.txt", "huge.bin"], b"y", 'File too large: "%s" is over 64 MiB; -l compresses it in parts' % huge),
            (["keep.zip", "in.txt"], b"n", "Aborted"),
        ]
        for args, keys, message in cases:
            with self.subTest(args=args, keys=keys):
                self.assert_failure(self.run_program(args, stdin_data=keys), message)
                self.assert_old_archive_kept("huge.bin")

    def test_signals_during_compression_keep_the_old_archive(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                process = self.start_program(["-y", "keep.zip", "in.txt"], terminal=True)
                seen = read_until(process, b"Adding: in.txt", 60)
                time.sleep(0.2)
                process.send_signal(number)
                out = finish(process, seen)
                self.assertEqual(process.returncode, -number, out[-300:])
                self.assertIn(BREAK_MESSAGE, out)
                self.assertNotIn(b"ERROR", out)
                self.assertNotIn(b"Done!", out)
                self.assert_old_archive_kept()

    def test_signals_at_the_question_keep_the_old_archive(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                process = self.start_program(["keep.zip", "in.txt"])
                read_until(process, QUESTION, 30, process.stderr)
                seen = b""
                process.send_signal(number)
                out = finish(process, seen)
                self.assertEqual(process.returncode, -number, out[-300:])
                self.assertIn(BREAK_MESSAGE, out)
                self.assertNotIn(b"Creating zip", out)
                self.assert_old_archive_kept()

    def test_break_right_after_yes_keeps_the_old_archive(self):
        # A directory of many files takes a while to collect; the break comes
        # once the answer is taken and lands there, or at the latest during
        # compression: the old archive stays either way.
        os.mkdir(self.path("many"))
        for i in range(8000):
            open(self.path("many", "f%05d" % i), "wb").close()
        process = self.start_program(["keep.zip", "in.txt", "many"])
        read_until(process, QUESTION, 30, process.stderr)
        process.stdin.write(b"y")
        process.stdin.flush()
        read_until(process, b"Y\n\n", 30, process.stderr)
        seen = b""
        process.send_signal(signal.SIGINT)
        out = finish(process, seen)
        self.assertEqual(process.returncode, -signal.SIGINT, out[-300:])
        self.assertNotIn(b"Done!", out)
        self.assert_old_archive_kept("many")

    def test_a_break_never_removes_what_another_run_finished(self):
        slow = self.start_program(["-y", "keep.zip", "in.txt"], terminal=True)
        seen = read_until(slow, b"Adding: in.txt", 60)
        self.write("quick.txt", b"the second run's member\n")
        self.assert_success(self.run_program(["-y", "keep.zip", "quick.txt"]))
        self.assertIsNone(slow.poll(), "the first run ended too soon to be interrupted")
        with open(self.path("keep.zip"), "rb") as f:
            finished = f.read()
        slow.send_signal(signal.SIGINT)
        finish(slow, seen)
        self.assertEqual(slow.returncode, -signal.SIGINT)
        with open(self.path("keep.zip"), "rb") as f:
            self.assertEqual(f.read(), finished)
        with zipfile.ZipFile(self.path("keep.zip")) as z:
            self.assertEqual(z.read("quick.txt"), b"the second run's member\n")
        self.assertEqual(sorted(os.listdir(self.work)), ["in.txt", "keep.zip", "quick.txt"])

    def test_a_closed_output_is_a_write_error_that_leaves_nothing(self):
        # As with "| head -n 6", closed while the file is compressed: the
        # result line that follows cannot be written.
        process = self.start_program(["p.zip", "in.txt"])
        read_until(process, b"Creating zip: p.zip\n", 60)
        process.stdout.close()
        process.wait(timeout=120)
        process.stdin.close()
        process.stderr.close()
        self.assertEqual(process.returncode, 2)
        self.assert_old_archive_kept()


class Permissions(Sandbox):
    def setUp(self):
        super().setUp()
        self.content = seeded_text(5000, 12)
        self.write("in.txt", self.content)

    def assert_extracts(self, archive):
        unzip = reader("unzip")
        if unzip is None:
            self.skipTest("Info-ZIP unzip is not installed")
        out = os.path.join(self.root, "out")
        extracted = subprocess.run([unzip, "-o", "-d", out, archive], env=reader_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(extracted.returncode, 0, extracted.stdout)
        with open(os.path.join(out, "in.txt"), "rb") as f:
            self.assertEqual(f.read(), self.content)

    def test_a_replaced_archive_keeps_its_permissions(self):
        for mode in (0o600, 0o640, 0o604):
            with self.subTest(mode=oct(mode)):
                archive = self.write("keep.zip", old_archive_bytes())
                os.chmod(archive, mode)
                self.assert_success(self.run_program(["-y", "keep.zip", "in.txt"]))
                self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), mode)
                self.assert_extracts(archive)

    def test_a_new_archive_gets_what_the_umask_leaves(self):
        for mask, mode in ((0o022, 0o644), (0o027, 0o640), (0o077, 0o600)):
            with self.subTest(umask=oct(mask)):
                previous = os.umask(mask)
                try:
                    result = self.run_program(["new.zip", "in.txt"])
                finally:
                    os.umask(previous)
                self.assert_success(result)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("new.zip")).st_mode), mode)
                self.assert_extracts(self.path("new.zip"))
                os.remove(self.path("new.zip"))

    def test_a_write_only_archive_is_asked_about(self):
        archive = self.write("keep.zip", b"write-only archive")
        if os.geteuid() == 0:
            os.chown(archive, e2e_support.NOBODY, e2e_support.NOBODY)
        os.chmod(archive, 0o200)

        def archive_bytes():
            # Its owner may be the test's own user, who may not read it either.
            os.chmod(archive, 0o600)
            try:
                with open(archive, "rb") as f:
                    return f.read()
            finally:
                os.chmod(archive, 0o200)

        result = run_unprivileged(self, ["keep.zip", "in.txt"], b"n")
        self.assertIn(QUESTION + b"N\n\n", result.stderr)
        self.assert_failure(result, "Aborted")
        self.assertEqual(archive_bytes(), b"write-only archive")

        result = run_unprivileged(self, ["keep.zip", "in.txt"], b"y")
        self.assertIn(QUESTION + b"Y\n\n", result.stderr)
        self.assert_success(result)
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o200)
        with zipfile.ZipFile(io.BytesIO(archive_bytes())) as z:
            self.assertEqual(z.read("in.txt"), self.content)
        self.assertEqual(sorted(os.listdir(self.work)), ["in.txt", "keep.zip"])


class ArchiveNames(Sandbox):
    def test_names_that_cannot_be_an_archive_fail_at_once(self):
        self.write("in.txt", b"data\n")
        self.write("d.zip/inside.txt", b"keep me\n")
        os.mkdir(self.path("outdir"))
        os.mkfifo(self.path("p.zip"))
        cases = [
            (["d.zip", "in.txt"], 'Archive name is a directory: "d.zip"'),
            (["-y", "d", "in.txt"], 'Archive name is a directory: "d.zip"'),
            (["p.zip", "in.txt"], 'Archive name is not a regular file: "p.zip"'),
            (["-y", "p.zip", "in.txt"], 'Archive name is not a regular file: "p.zip"'),
            (["", "in.txt"], 'Archive name has no file name: ""'),
            (["-y", "outdir/", "in.txt"], 'Archive name has no file name: "outdir/"'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_program(args, timeout=30)
                self.assert_failure(result, message)
                self.assertNotIn(b"Overwrite", result.stdout)
                self.assertNotIn(b"Creating zip", result.stdout)
                self.assertEqual(sorted(os.listdir(self.work)), ["d.zip", "in.txt", "outdir", "p.zip"])
                self.assertEqual(os.listdir(self.path("d.zip")), ["inside.txt"])
                self.assertEqual(os.listdir(self.path("outdir")), [])


class TemporaryDirectory(Sandbox):
    def test_a_relative_temporary_directory(self):
        self.write("sub/in.txt", seeded_text(3000, 13))
        self.assert_success(self.run_program(["-r", "out.zip"], tmpdir="../tmp"))
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["sub/in.txt"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_failure_deep_in_a_subdirectory_with_a_relative_temporary_directory(self):
        # Deeper than any host's path limit, so that collection fails while
        # the current directory is far below the one TMPDIR is relative to.
        self.write("in.txt", b"data\n")
        fd = os.open(self.work, os.O_RDONLY)
        try:
            for _ in range(50):
                os.mkdir("d" * 100, dir_fd=fd)
                inner = os.open("d" * 100, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
            with open(os.open("deep.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"deep\n")
        finally:
            os.close(fd)
        result = self.run_program(["-r", "out.zip"], tmpdir="../tmp")
        self.assertEqual(result.returncode, 2, result.stdout[-300:])
        self.assertEqual(result.stdout.count(b"\n\nERROR: "), 1, result.stdout[-300:])
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(sorted(os.listdir(self.work)), ["d" * 100, "in.txt"])

    def test_read_only_directories_are_named(self):
        read_only = os.path.join(self.root, "ro")
        os.mkdir(read_only)
        os.chmod(read_only, 0o555)
        target = self.path("target")
        os.mkdir(target)
        os.chmod(target, 0o555)
        self.write("in.txt", b"data\n")
        cases = [
            (["out.zip", "in.txt"], read_only,
             'GetTempFileName() failed: "%s/": Permission denied' % read_only),
            (["target/out.zip", "in.txt"], None,
             'BigFile::fopen(): CreateFile() failed: "target/out.zip": Permission denied'),
        ]
        for args, tmpdir, message in cases:
            with self.subTest(args=args):
                self.assert_failure(run_unprivileged(self, args, tmpdir=tmpdir), message)
                self.assertEqual(os.listdir(target), [])
                self.assertEqual(os.listdir(read_only), [])


class SmallFileSystem(Sandbox):
    """A tiny tmpfs of its own, mounted for the test."""

    def setUp(self):
        super().setUp()
        self.small = os.path.join(self.root, "small")
        mount_small_tmpfs(self, self.small)
        self.write("in.bin", seeded_bytes(100000, 14))  # stored whole: outgrows the disk

    def test_a_full_disk_keeps_the_old_archive(self):
        old = old_archive_bytes()
        archive = os.path.join(self.small, "keep.zip")
        with open(archive, "wb") as f:
            f.write(old)
        result = self.run_program(["-y", archive, "in.bin"])
        self.assert_failure(result, 'BigFile::FlushBuffer(): WriteFile() failed: "%s": No space left on device'
                            % os.path.join(self.small, partial_archive_name(result)))
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(self.small), ["keep.zip"])
        self.assertEqual(os.listdir(self.work), ["in.bin"])

    def test_a_file_that_cannot_be_removed_is_named(self):
        # The staging file's directory turns read-only during the run: the
        # staging file can be neither written nor deleted.
        self.write("in.txt", seeded_text(800000, 15))
        process = self.start_program(["-y", "out.zip", "in.txt"], tmpdir=self.small, terminal=True)
        seen = read_until(process, b"Adding: in.txt", 60)
        remounted = subprocess.run(["mount", "-o", "remount,ro", self.small],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if remounted.returncode != 0:
            finish(process, seen)
            self.skipTest("cannot make the small tmpfs read-only: %s" % remounted.stdout.decode(errors="replace"))
        out = finish(process, seen)
        subprocess.run(["mount", "-o", "remount,rw", self.small], check=True)
        (staging,) = os.listdir(self.small)
        self.assertEqual(process.returncode, 4, out[-300:])
        self.assertEqual(out.count(b"\n\nERROR: "), 2, out[-300:])
        self.assertTrue(out.endswith(b'\n\nERROR: Could not delete the temporary file: "%s": Read-only file system.\n'
                                     % os.path.join(self.small, staging).encode()), out[-300:])
        self.assertEqual(sorted(os.listdir(self.work)), ["in.bin", "in.txt"])


if __name__ == "__main__":
    e2e_support.main()
