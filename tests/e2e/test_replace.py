"""The replace touches no file but the archive's own: a rival process that
swaps the run's temporary file for a link gets nothing written through it,
what another program writes to an archive during -z is never lost, and a
replaced archive keeps its owner, group, mode, extended attributes, times,
links and name."""

import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, seeded_text  # noqa: E402

NOBODY = 65534

# Run as nobody: every run-file name that shows up in the directory is moved
# away and replaced by a link to the target, until the stop file appears.
RIVAL = r"""
import os, sys, time
directory, target, stop = sys.argv[1:4]
taken = set()
while not os.path.exists(stop):
    for name in os.listdir(directory):
        if name.startswith("VMZ") and name.endswith(".tmp") and name not in taken:
            path = os.path.join(directory, name)
            try:
                os.rename(path, path + ".moved")
            except OSError:
                pass
            try:
                os.symlink(target, path)
                taken.add(name)
            except OSError:
                pass
    time.sleep(0.0005)
"""


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def zip_members(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def make_zip(path, members, level=1):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for name, data in members.items():
            z.writestr(name, data)


def run_files(directory):
    return [n for n in os.listdir(directory) if n.startswith("VMZ")]


def needs_root(test):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        test.skipTest("needs root and setpriv to act as another user")


def as_nobody(command):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + command


class ReplaceSandbox(Sandbox):
    def assert_done(self, result):
        """Either kind of run succeeded: the plain run's summary or -z's."""
        self.assertEqual(result.returncode, 0, result.stdout[-400:])
        self.assertNotIn(b"ERROR", result.stdout)
        self.assertTrue(result.stdout.endswith(b" cycles. Done!\n\n"), result.stdout[-300:])

    def assert_refused(self, result, recompress, text, name):
        """One error line, naming the archive as the run shows it (-z: its full path)."""
        shown = self.path(name) if recompress else name
        message = '\n\nERROR: %s: "%s"' % (text, shown)
        self.assertEqual(result.returncode, 2, result.stdout[-400:])
        self.assertEqual(result.stdout.count(b"ERROR:"), 1, result.stdout[-400:])
        self.assertIn(message.encode(), result.stdout)


class RivalInTheDirectory(ReplaceSandbox):
    """Root replaces an archive in a directory that nobody may write too."""

    def test_a_swapped_temporary_file_writes_nothing_through_the_link(self):
        needs_root(self)
        os.chmod(self.root, 0o755)
        secret = os.path.join(self.root, "secret")
        os.mkdir(secret, 0o700)
        self.write("a.txt", seeded_text(3000000, 1))
        self.write("b.txt", seeded_text(3000000, 2))
        for kind, mode, owner in (("plain", 0o755, NOBODY), ("sticky", 0o1777, 0)):
            with self.subTest(directory=kind):
                target = os.path.join(secret, kind + ".conf")
                with open(target, "wb") as f:
                    f.write(b"root's own settings\n")
                os.chmod(target, 0o600)
                shared = os.path.join(self.root, kind)
                os.mkdir(shared)
                os.chown(shared, owner, owner)
                os.chmod(shared, mode)
                stop = os.path.join(self.root, kind + ".stop")
                rival = subprocess.Popen(as_nobody([sys.executable, "-c", RIVAL, shared, target, stop]))
                try:
                    result = self.run_program(["-t4", "-y", os.path.join(shared, "backup.zip"), "a.txt", "b.txt"],
                                              tmpdir=shared)
                finally:
                    open(stop, "w").close()
                    rival.wait(timeout=30)
                self.assertEqual(read_bytes(target), b"root's own settings\n")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                self.assertEqual(os.stat(target).st_uid, 0)
                archive = os.path.join(shared, "backup.zip")
                if result.returncode == 0:
                    self.assertFalse(os.path.islink(archive))
                    self.assertEqual(zip_members(archive), {"a.txt": read_bytes(self.path("a.txt")),
                                                            "b.txt": read_bytes(self.path("b.txt"))})
                else:
                    self.assertEqual(result.returncode, 2, result.stdout[-400:])
                    self.assertRegex(result.stdout, rb'\n\nERROR: The temporary archive was replaced by another '
                                                    rb'file: "[^"]*/VMZ[0-9A-F]{4}\.tmp": the archive stays as it '
                                                    rb'was\.\n\Z')
                    self.assertFalse(os.path.lexists(archive))
                # What the rival made stays its own; nothing of the run is written through it.
                for name in os.listdir(shared):
                    path = os.path.join(shared, name)
                    if os.path.islink(path):
                        self.assertEqual(os.readlink(path), target)


class ChangedDuringRecompress(ReplaceSandbox):
    """Runs whose output goes to files, so that none waits on a full pipe."""

    def start(self, args):
        log = os.path.join(self.root, "run%d.log" % len(os.listdir(self.root)))
        with open(log, "wb") as out:
            process = subprocess.Popen([e2e_support.PROGRAM] + args, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, cwd=self.work, env=self.space.env())
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, log

    def wait_for(self, log, marker, timeout=60):
        deadline = time.monotonic() + timeout
        while marker not in read_bytes(log):
            self.assertLess(time.monotonic(), deadline, "no %r in time" % marker)
            time.sleep(0.01)

    def output(self, run):
        process, log = run
        process.wait(timeout=300)
        return process.returncode, read_bytes(log)

    def big_archive(self, name, seed):
        path = self.path(name)
        make_zip(path, {"text.txt": seeded_text(2500000, seed), "more.txt": seeded_text(200000, seed + 1)})
        return path

    def test_an_archive_changed_meanwhile_is_left_as_the_other_program_made_it(self):
        path = self.big_archive("a.zip", 10)
        run = self.start(["-z", "-t1", "a.zip"])
        self.wait_for(run[1], b"Adding: ")
        with zipfile.ZipFile(path, "a") as z:
            z.writestr("extra.txt", b"added while the run was busy\n")
        changed = read_bytes(path)
        code, out = self.output(run)
        self.assertEqual(code, 2, out[-400:])
        self.assertIn(b'\n\nERROR: Archive changed while it was recompressed: "%s".\n' % path.encode(), out)
        self.assertEqual(read_bytes(path), changed)
        self.assertIn("extra.txt", zip_members(path))
        self.assertEqual(run_files(self.work), [])

    def test_two_runs_on_one_archive(self):
        # The second reads the archive it opened, whatever the first puts in its place.
        path = self.path("a.zip")
        make_zip(path, {"m%02d.txt" % i: seeded_text(60000, 40 + i) for i in range(40)})
        members = zip_members(path)
        first = self.start(["-z", "-t4", "a.zip"])
        self.wait_for(first[1], b"Adding: ")
        # One member after another: most are read after the first run is done.
        second = self.start(["-z", "-t1", "a.zip"])
        results = [self.output(first), self.output(second)]
        self.assertIn(0, [code for code, _ in results], results)
        for code, out in results:
            if code != 0:
                self.assertEqual(code, 2, out[-400:])
                self.assertIn(b'\n\nERROR: Archive changed while it was recompressed: "%s".\n' % path.encode(), out)
        self.assertEqual(zip_members(path), members)
        self.assertEqual(run_files(self.work), [])

    def test_two_runs_at_once(self):
        paths = [self.big_archive("one.zip", 20), self.big_archive("two.zip", 30)]
        before = [zip_members(p) for p in paths]
        runs = [self.start(["-z", "-t2", os.path.basename(p)]) for p in paths]
        for run, path, members in zip(runs, paths, before):
            code, out = self.output(run)
            self.assertEqual(code, 0, out[-400:])
            self.assertTrue(out.endswith(b" cycles. Done!\n\n"), out[-300:])
            self.assertEqual(zip_members(path), members)
        self.assertEqual(run_files(self.work), [])


class KeptOnReplace(ReplaceSandbox):
    """What an archive has beyond its bytes stays, on overwrite and with -z."""

    def setUp(self):
        super().setUp()
        self.write("in.txt", seeded_text(60000, 5))

    def old_archive(self, name):
        path = self.path(name)
        make_zip(path, {"old.txt": seeded_text(80000, 6)})
        return path

    def runs(self, name):
        return [("overwrite", ["-y", name, "in.txt"], {"in.txt": read_bytes(self.path("in.txt"))}),
                ("-z", ["-z", name], None)]

    def test_owner_group_and_mode(self):
        needs_root(self)
        for label, args, expected in self.runs("o.zip"):
            with self.subTest(run=label):
                path = self.old_archive("o.zip")
                members = expected or zip_members(path)
                os.chown(path, NOBODY, NOBODY)
                os.chmod(path, 0o640)
                self.assert_done(self.run_program(args))
                info = os.stat(path)
                self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (NOBODY, NOBODY, 0o640))
                self.assertEqual(zip_members(path), members)
                self.assertEqual(run_files(self.work), [])

    def test_extended_attributes(self):
        probe = self.write("probe", b"")
        try:
            os.setxattr(probe, "user.note", b"x")
        except OSError:
            self.skipTest("the file system keeps no user extended attributes")
        for label, args, _ in self.runs("x.zip"):
            with self.subTest(run=label):
                path = self.old_archive("x.zip")
                os.setxattr(path, "user.note", b"keep me")
                self.assert_done(self.run_program(args))
                self.assertEqual(os.getxattr(path, "user.note"), b"keep me")

    def test_a_linked_name_replaces_the_file_it_leads_to(self):
        os.mkdir(self.path("real"))
        for label, args, expected in self.runs("link.zip"):
            with self.subTest(run=label):
                target = self.old_archive(os.path.join("real", "arch.zip"))
                members = expected or zip_members(target)
                before = read_bytes(target)
                if os.path.lexists(self.path("link.zip")):
                    os.remove(self.path("link.zip"))
                os.symlink(os.path.join("real", "arch.zip"), self.path("link.zip"))
                self.assert_done(self.run_program(args))
                self.assertTrue(os.path.islink(self.path("link.zip")))
                self.assertEqual(zip_members(target), members)
                self.assertNotEqual(read_bytes(target), before)
                self.assertEqual(run_files(self.work) + run_files(self.path("real")), [])

    def test_links_to_one_file_are_recompressed_once_through_to_it(self):
        target = self.old_archive("real.zip")
        before = read_bytes(target)
        os.symlink("real.zip", self.path("alias.zip"))
        result = self.run_program(["-z", "alias.zip", "real.zip"])
        self.assertEqual(result.returncode, 0, result.stdout[-400:])
        self.assertEqual(result.stdout.count(b"Recompressing: "), 1)
        self.assertTrue(os.path.islink(self.path("alias.zip")))
        self.assertLess(os.path.getsize(target), len(before))
        self.assertEqual(zip_members(target), {"old.txt": seeded_text(80000, 6)})

    def test_an_archive_with_other_hard_links_is_refused(self):
        for label, args, _ in self.runs("h1.zip"):
            with self.subTest(run=label):
                path = self.old_archive("h1.zip")
                if os.path.exists(self.path("h2.zip")):
                    os.remove(self.path("h2.zip"))
                os.link(path, self.path("h2.zip"))
                before = read_bytes(path)
                result = self.run_program(args)
                self.assert_refused(result, label == "-z", "Archive has other hard links", "h1.zip")
                self.assertIn(b'": a new archive in its place would leave the other 1 name with the old one.\n',
                              result.stdout)
                self.assertEqual(read_bytes(path), before)
                self.assertEqual(os.stat(path).st_nlink, 2)
                self.assertEqual(run_files(self.work), [])

    def test_z_keeps_access_and_modification_times(self):
        path = self.old_archive("t.zip")
        # An access time before the modification time is updated by every read, relatime or not.
        access_ns, write_ns = 1000000000123456789, 1200000000987654321
        os.utime(path, ns=(access_ns, write_ns))
        self.assert_done(self.run_program(["-z", "t.zip"]))
        info = os.stat(path)
        self.assertEqual((info.st_atime_ns, info.st_mtime_ns), (access_ns, write_ns))


class ReadOnlyArchives(ReplaceSandbox):
    def setUp(self):
        super().setUp()
        self.write("in.txt", seeded_text(60000, 7))

    def run_as(self, user, args):
        command = [e2e_support.PROGRAM] + args
        if user == "nobody":
            # nobody owns the workspace; the program is a copy nobody can reach.
            os.chmod(self.root, 0o755)
            for directory in (self.work, self.tmp):
                os.chown(directory, NOBODY, NOBODY)
            for name in os.listdir(self.work):
                os.chown(self.path(name), NOBODY, NOBODY)
            command = e2e_support.nobody_command(self, args)
        return subprocess.run(command, input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work,
                              env=self.space.env(), timeout=120)

    def test_read_only_is_refused_unless_y_for_root_and_for_its_owner(self):
        users = ["root", "nobody"] if os.geteuid() == 0 and shutil.which("setpriv") else ["self"]
        for user in users:
            for label, args in (("overwrite", ["r.zip", "in.txt"]), ("-z", ["-z", "r.zip"])):
                with self.subTest(user=user, run=label):
                    path = self.path("r.zip")
                    if os.path.exists(path):
                        os.chmod(path, 0o644)
                        os.remove(path)
                    make_zip(path, {"old.txt": seeded_text(80000, 8)})
                    os.chmod(path, 0o444)
                    before = read_bytes(path)
                    result = self.run_as(user, args)
                    self.assert_refused(result, label == "-z", "Archive is read-only", "r.zip")
                    self.assertNotIn(b"Adding: ", result.stdout)
                    self.assertEqual(read_bytes(path), before)

                    result = self.run_as(user, ["-y"] + args)
                    self.assert_done(result)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o444)
                    self.assertNotEqual(read_bytes(path), before)
                    self.assertEqual(run_files(self.work), [])

    def test_z_in_a_directory_it_cannot_write_fails_before_any_work(self):
        needs_root(self)
        shared = os.path.join(self.root, "shelf")
        os.mkdir(shared)
        path = os.path.join(shared, "theirs.zip")
        make_zip(path, {"text.txt": seeded_text(80000, 9)})
        os.chmod(path, 0o666)
        os.chmod(shared, 0o555)
        os.chmod(self.root, 0o755)
        os.chmod(self.tmp, 0o777)
        result = subprocess.run(e2e_support.nobody_command(self, ["-z", path]), input=b"", stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.root, env=self.space.env(), timeout=120)
        os.chmod(shared, 0o755)
        self.assertEqual(result.returncode, 2, result.stdout[-400:])
        self.assertIn(b'\n\nERROR: Could not create the staging file beside the archive', result.stdout)
        self.assertNotIn(b"Adding: ", result.stdout)


if __name__ == "__main__":
    e2e_support.main()
