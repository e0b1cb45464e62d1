"""-e<pattern>: files and whole directories left out by their stored names."""

import os
import shutil
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, reader, reader_env, seeded_text

NOBODY = 65534

TREE = [
    ".git/config",
    ".git/objects/ab/cdef01",
    ".gitignore",
    "README.md",
    "dist/app.js",
    "dist/app.js.map",
    "dist/tmp/junk.o",
    "lib/tmp/deep/cache.bin",
    "lib/tmp/note.txt",
    "lib/tmpfile.txt",
    "src/map.c",
    "src/nested/.git/HEAD",
    "src/nested/style.css.map",
    "tmp/top.o",
]


class Exclude(Sandbox):
    def setUp(self):
        super().setUp()
        for i, name in enumerate(TREE):
            self.write("tree/" + name, seeded_text(300 + 10 * i, i))

    def run_as_nobody(self, args, cwd=None):
        """As root every directory is readable: the unreadable one must be unreadable to the run."""
        drop = None
        if os.geteuid() == 0:
            for directory in (self.root, self.work, self.tmp):
                os.chmod(directory, 0o777)

            def drop():
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
        return subprocess.run([e2e_support.PROGRAM] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=cwd or self.work, env=self.space.env(), preexec_fn=drop,
                              timeout=120)

    def names(self, archive):
        with zipfile.ZipFile(self.path(archive)) as z:
            self.assertIsNone(z.testzip())
            return z.namelist()

    def test_gitignore_patterns_leave_out_files_and_directories_unread(self):
        locked = self.path("tree", ".git", "locked")
        os.mkdir(locked)
        self.write("tree/.git/locked/secret", b"never read\n")
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o755)

        patterns = ["-e.git/", "-e", "*.map", "-e**/tmp/*"]
        result = self.run_as_nobody(["-r"] + patterns + ["../out.zip"], cwd=self.path("tree"))
        self.assert_success(result)
        self.assertEqual(self.names("out.zip"), [
            ".gitignore", "README.md", "dist/app.js", "lib/tmpfile.txt", "src/map.c"])
        for name in (b".git", b".map", b"tmp/"):
            self.assertNotIn(name, result.stdout.replace(b".gitignore", b""))
        unzip = reader("unzip")
        if unzip:
            subprocess.run([unzip, "-tq", self.path("out.zip")], check=True, env=reader_env(),
                           stdout=subprocess.DEVNULL)

        # The locked directory does fail a run that enters it.
        result = self.run_as_nobody(["-r", "-y", "-e*.map", "../out.zip"], cwd=self.path("tree"))
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn(b"locked", result.stdout)

    def test_patterns_match_the_stored_name(self):
        cases = [
            # Tied to the top by a "/" inside: only the top directory's tmp.
            (["-r", "-etmp/*"], "tree", [n for n in TREE if not n.startswith("tmp/")]),
            (["-r", "-e/tmp"], "tree", [n for n in TREE if not n.startswith("tmp/")]),
            # A name without "/" at any depth, a directory of that name with everything in it.
            (["-r", "-etmp"], "tree", [n for n in TREE if "tmp/" not in n]),
            # Names below the argument's directory, as they are stored.
            (["-r", "-eapp.*"], "tree/dist", ["tmp/junk.o"]),
            (["-r", "-etmp/"], "tree/lib", ["tmpfile.txt"]),
            # Without -r the files of the directory named.
            (["-e*.map", "-eREADME*"], "tree", [".gitignore"]),
            (["-e", "*.js"], "tree/dist/app.js*", ["app.js.map"]),
        ]
        for args, spec, expected in cases:
            with self.subTest(args=args, spec=spec):
                result = self.run_program(["-y"] + args + ["out.zip", spec])
                self.assert_success(result)
                self.assertEqual(sorted(self.names("out.zip")), sorted(expected))

    def test_excluding_everything_finds_no_files(self):
        result = self.run_program(["-r", "-e*", "out.zip", "tree"])
        self.assert_failure(result, 'No files found: "%s/" is excluded by -e' % self.path("tree", "tmp"))
        result = self.run_program(["-e*.md", "out.zip", "tree/README.md"])
        self.assert_failure(result, 'No files found: "%s" is excluded by -e' % self.path("tree", "README.md"))
        self.assertFalse(os.path.exists(self.path("out.zip")))

    def test_option_faults(self):
        shutil.copy(self.path("tree", "README.md"), self.path("in.txt"))
        with zipfile.ZipFile(self.path("old.zip"), "w") as z:
            z.writestr("a.map", b"kept\n")
        cases = [
            (["-e"], "Unexpected end of command line following -E"),
            (["-E"], "Unexpected end of command line following -E"),
            (["-e/", "out.zip", "in.txt"], "Invalid exclude pattern specified"),
            (["-e", "", "out.zip", "in.txt"], "Invalid exclude pattern specified"),
            (["-z", "-e*.map", "old.zip"], "Option -e cannot be used with -z"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_failure(self.run_program(args), message)
        self.assertFalse(os.path.exists(self.path("out.zip")))
        with zipfile.ZipFile(self.path("old.zip")) as z:
            self.assertEqual(z.namelist(), ["a.map"])


if __name__ == "__main__":
    e2e_support.main()
