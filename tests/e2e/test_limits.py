"""Memory and thread limits: a run either writes the archive one thread would
write or ends with one line that names what found no memory; more threads
never fail where one thread succeeds, and nothing ends as an unnamed
exception (exit 3)."""

import os
import re
import resource
import shutil
import subprocess
import time
import zipfile

import e2e_support  # noqa: E402
from e2e_support import BANNER_RE, Sandbox, reader, reader_env, seeded_text  # noqa: E402

MiB = 1 << 20
SHORTAGE_RE = re.compile(rb'\n\nERROR: Could not allocate [^\n"]*: "(?P<path>[^\n"]*)"\.\n\Z')
# Before any file: the store of the names takes its first 16 MiB.
START_SHORTAGE = b"\n\nERROR: TextBuffers::AllocateTextBlock(): Could not allocate text block.\n"


def sanitized_build():
    """Sanitizer builds map terabytes of shadow memory: no address-space limit leaves them room."""
    with open(e2e_support.PROGRAM, "rb") as program:
        image = program.read()
    return b"__asan_init" in image or b"__tsan_init" in image


class Limits(Sandbox):
    def setUp(self):
        super().setUp()
        if sanitized_build():
            self.skipTest("a sanitizer build cannot run under an address-space limit")
        self.names = []

    def files(self, count, size, seed):
        self.names = []
        for i in range(count):
            name = "f%d.txt" % i
            self.write(name, seeded_text(size, seed + i), mtime=1700000000)
            self.names.append(name)

    def run_limited(self, args, limits=()):
        def limit():
            for which, value in limits:
                soft, hard = resource.getrlimit(which)
                resource.setrlimit(which, (value, hard))
        return subprocess.run([e2e_support.PROGRAM] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, env=self.space.env(), preexec_fn=limit,
                              timeout=300)

    def reference(self, options):
        """The archive of one thread without limits."""
        result = self.run_program(options + ["-t1", "-y", "ref.zip"] + self.names)
        self.assert_success(result)
        with open(self.path("ref.zip"), "rb") as archive:
            data = archive.read()
        os.remove(self.path("ref.zip"))
        return data

    def check_outcome(self, result, reference, what):
        """Success with the reference archive, or one line saying what found no memory."""
        self.assertIn(result.returncode, (0, 2), what + ": " + result.stdout[-400:].decode("latin-1"))
        self.assertTrue(BANNER_RE.match(result.stdout), what)
        if result.returncode == 2:
            self.assertEqual(result.stdout.count(b"ERROR:"), 1, what)
            self.assertFalse(os.path.exists(self.path("out.zip")), what)
            if result.stdout.endswith(START_SHORTAGE):
                return False
            found = SHORTAGE_RE.search(result.stdout)
            self.assertIsNotNone(found, what + ": " + result.stdout[-300:].decode("latin-1"))
            self.assertIn(os.path.basename(found.group("path")).decode(), self.names, what)
            return False
        self.assertNotIn(b"ERROR", result.stdout, what)
        with open(self.path("out.zip"), "rb") as archive:
            self.assertEqual(archive.read(), reference, what)
        with zipfile.ZipFile(self.path("out.zip")) as archive:
            self.assertIsNone(archive.testzip(), what)
        os.remove(self.path("out.zip"))
        return True

    def sweep(self, options, limits_in_mib):
        reference = self.reference(options)
        unzip = reader("unzip")
        for limit in limits_in_mib:
            passed = {}
            for threads in (1, 4, 8):
                what = "%s -t%d under %d MiB of address space" % (" ".join(options), threads, limit)
                result = self.run_limited(options + ["-t%d" % threads, "-y", "out.zip"] + self.names,
                                          [(resource.RLIMIT_AS, limit * MiB)])
                if result.returncode == 0 and unzip:
                    tested = subprocess.run([unzip, "-tq", "out.zip"], cwd=self.work, env=reader_env(),
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(tested.returncode, 0, what + ": " + tested.stdout.decode("latin-1"))
                passed[threads] = self.check_outcome(result, reference, what)
            if passed[1]:
                self.assertEqual(passed, {1: True, 4: True, 8: True}, "more threads fail under %d MiB" % limit)
        # Not a test of refusals alone: the largest limit leaves room for all.
        self.assertTrue(passed[1] and passed[8], "nothing passed under %d MiB" % limits_in_mib[-1])

    def test_address_space_limits(self):
        self.files(3, 128 * 1024, 40)
        self.sweep([], [48, 70, 120])

    def test_address_space_limits_with_optimal_parsing(self):
        self.files(3, 12 * 1024, 50)
        self.sweep(["-o"], [50, 70, 160])

    def test_data_segment_limit(self):
        self.files(3, 128 * 1024, 60)
        reference = self.reference([])
        for threads in (1, 8):
            result = self.run_limited(["-t%d" % threads, "-y", "out.zip"] + self.names,
                                      [(resource.RLIMIT_DATA, 90 * MiB)])
            self.assertTrue(self.check_outcome(result, reference, "-t%d under 90 MiB of data" % threads),
                            result.stdout[-300:])

    def test_recompression_under_a_limit(self):
        self.files(3, 128 * 1024, 65)
        with zipfile.ZipFile(self.path("in.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
            for name in self.names:
                archive.write(self.path(name), name)
        shutil.copy(self.path("in.zip"), self.path("ref.zip"))
        self.assertEqual(self.run_program(["-t1", "-z", "ref.zip"]).returncode, 0)
        with open(self.path("ref.zip"), "rb") as archive:
            reference = archive.read()
        for threads in (1, 8):
            shutil.copy(self.path("in.zip"), self.path("out.zip"))
            result = self.run_limited(["-t%d" % threads, "-z", "out.zip"], [(resource.RLIMIT_AS, 70 * MiB)])
            self.assertEqual(result.returncode, 0, result.stdout[-300:])
            self.assertNotIn(b"ERROR", result.stdout)
            with open(self.path("out.zip"), "rb") as archive:
                self.assertEqual(archive.read(), reference)

    def test_a_file_without_memory_alone_is_named(self):
        # Its analysis alone takes 17 bytes per byte and a 64 MiB table.
        self.write("small.txt", seeded_text(50000, 70))
        self.write("big.txt", seeded_text(8 * MiB, 71))
        self.names = ["small.txt", "big.txt"]
        for threads in (1, 4, 8):
            result = self.run_limited(["-t%d" % threads, "out.zip"] + self.names,
                                      [(resource.RLIMIT_AS, 130 * MiB)])
            self.assertEqual(result.returncode, 2, result.stdout[-300:])
            found = SHORTAGE_RE.search(result.stdout)
            self.assertIsNotNone(found, result.stdout[-300:])
            self.assertEqual(found.group("path").decode(), self.path("big.txt"))
            self.assertEqual(result.stdout.count(b"ERROR:"), 1)
            self.assertEqual(sorted(os.listdir(self.work)), ["big.txt", "small.txt"])


class ThreadLimit(Sandbox):
    """Threads the system refuses (a process limit of nobody's) are workers fewer."""

    def test_refused_threads_leave_fewer(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as nobody under a process limit")
        if sanitized_build():
            self.skipTest("a sanitizer's own threads need places under the process limit too")
        for i in range(3):
            self.write("f%d.txt" % i, seeded_text(64 * 1024, 80 + i), mtime=1700000000)
        names = ["f0.txt", "f1.txt", "f2.txt"]
        result = self.run_program(["-t1", "ref.zip"] + names)
        self.assert_success(result)
        with open(self.path("ref.zip"), "rb") as archive:
            reference = archive.read()
        # nobody must reach the program and write the archive.
        program = e2e_support.nobody_program(self)
        os.chmod(self.root, 0o755)
        for directory in (self.work, self.tmp):
            os.chown(directory, e2e_support.NOBODY, e2e_support.NOBODY)

        def drop(processes):
            def limit():
                resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
                os.setgroups([])
                os.setgid(e2e_support.NOBODY)
                os.setuid(e2e_support.NOBODY)
            return limit

        for processes in (2, 4):
            for options in ([], ["-o"]):
                with self.subTest(processes=processes, options=options):
                    if options:
                        result = self.run_program(["-t1", "-o", "-y", "ref.zip"] + names)
                        with open(self.path("ref.zip"), "rb") as archive:
                            expected = archive.read()
                    else:
                        expected = reference
                    # Another of nobody's processes (a test beside this one) may take the
                    # places the program needs to start at all: its signal thread's, or
                    # its own.
                    for attempt in range(10):
                        try:
                            result = subprocess.run([program, "-t8", "-y"] + options + ["out.zip"] + names,
                                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, cwd=self.work, env=self.space.env(),
                                                    preexec_fn=drop(processes), timeout=300)
                            if not result.stdout.endswith(b"\n\nERROR: Could not set Ctrl-handler.\n"):
                                break
                        except (OSError, subprocess.SubprocessError):
                            pass
                        time.sleep(0.5)
                    else:
                        self.skipTest("nobody has too many processes here")
                    self.assert_success(result)
                    with open(self.path("out.zip"), "rb") as archive:
                        self.assertEqual(archive.read(), expected)


if __name__ == "__main__":
    e2e_support.main()
