"""Shared helpers for the end-to-end tests.

Every test runs the real program in a private working directory with a private
TMPDIR, so that a staging file left behind is seen at once. The program's path
is the first command-line argument of each test script.
"""

import io
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import zipfile

PROGRAM = None

BANNER_RE = re.compile(
    rb"\A\n"
    rb"\*\*\*              Velmorze V1\.54              \*\*\*\n"
    rb"\*\*\*    Built on (?P<stamp>[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})     \*\*\*\n"
    rb"\*\*\*     Deflate squeezed to the last bit     \*\*\*\n"
    rb"\n\n"
)

SUMMARY_END_RE = re.compile(
    rb"\n[0-9,]+ / [0-9,]+ bytes \(-?\d+%\)\. [0-9,]+ cycles\. Done!\n"
    rb"(Maximum number of passes: \d+\n)?\n\Z")

BREAK_MESSAGE = b"\n\nBreak detected... please wait while cleaning up...\n\n"


def main():
    """Takes the program's path from the command line and runs the tests."""
    global PROGRAM
    if len(sys.argv) < 2:
        sys.exit("usage: %s <path-to-velmorze> [unittest options]" % sys.argv[0])
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


def old_archive_bytes():
    """A real archive made by another tool, to be kept or replaced."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("old.txt", b"the user's only copy\n" * 30)
    return buffer.getvalue()


NOBODY = 65534  # the user and group ids of nobody and nogroup


def setpriv_as_nobody(test):
    """The command prefix that drops root's rights for nobody's; skips the test without setpriv."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        test.skipTest("needs setpriv to run the program as nobody")
    return [setpriv, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def nobody_program(test):
    """The path of a copy of the program that nobody may run, for a Sandbox test run as root, whom
    permissions do not bind.

    The copy is kept in a directory of the test's own and removed after it: the checkout may lie where
    nobody cannot go (root's home is private). Skips the test where nobody cannot reach the copy or the
    test's files."""
    copy = getattr(test, "nobody_copy", None)
    if copy is None:
        folder = tempfile.mkdtemp(prefix="velmorze-nobody-")
        test.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(PROGRAM))
        shutil.copyfile(PROGRAM, copy)
        os.chmod(copy, 0o755)
        # setpriv still holds root's rights when it starts a program, and nothing after that: ask nobody.
        parent = os.path.dirname(test.root)
        reached = subprocess.run(setpriv_as_nobody(test) + ["test", "-x", copy, "-a", "-x", parent],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if reached.returncode != 0:
            test.skipTest("nobody cannot reach %s, where the test keeps its files and a copy of the program "
                          "(set TMPDIR to a directory that every user may enter)" % parent)
        test.nobody_copy = copy
    return copy


def nobody_command(test, args):
    """The command that runs the program with args as nobody (see nobody_program)."""
    return setpriv_as_nobody(test) + [nobody_program(test)] + list(args)


def mount_small_tmpfs(test, path):
    """A 64 KiB tmpfs at path for the rest of the test; skips the test where mounting is not allowed."""
    os.mkdir(path)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", path],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        test.skipTest("cannot mount a small tmpfs here (needs root and mount rights): %s"
                      % mounted.stdout.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["umount", "-l", path])


def partial_archive_name(result):
    """The name of the partial archive that a failed run's last error line names."""
    found = re.search(rb'/(VMZ[0-9A-F]{4}\.tmp)": [^\n]*\.\n\Z', result.stdout)
    return found.group(1).decode() if found else "<no partial archive named>"


def seeded_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def seeded_text(n, seed):
    """Word salad: compressible, but not trivially."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "file", "zip", "deflate", "block", "tree",
             "the", "of", "and", "match", "literal", "length", "distance", "\n"]
    out = []
    size = 0
    while size < n:
        w = rng.choice(words) + " "
        out.append(w)
        size += len(w)
    return "".join(out).encode()[:n]


BREAK_SIGNALS = ("SIGINT", "SIGQUIT", "SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM")


def default_break_signals():
    """The program keeps what it was started with ignored; a suite run under
    nohup or as a background job must still be able to break it."""
    for name in BREAK_SIGNALS:
        signal.signal(getattr(signal, name), signal.SIG_DFL)


class TerminalOutput:
    """A pseudo-terminal for a child's standard output, so that the program
    draws its progress as on a screen. Output processing is off: the bytes
    read are the bytes written, with no carriage return added before a line
    feed. The terminal reports no width, as a pipe does not. What the child
    writes is copied into memory (collect) or into a pipe to read as a
    child's stdout is read (stream)."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        attributes = termios.tcgetattr(self.slave)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        self.chunks = []
        self.pipe_write = None
        self.thread = threading.Thread(target=self._copy, daemon=True)

    def _copy(self):
        try:
            while True:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: the child and every copy of its end are gone
                    break
                if not chunk:
                    break
                if self.pipe_write is None:
                    self.chunks.append(chunk)
                else:
                    os.write(self.pipe_write, chunk)
        finally:
            os.close(self.master)
            if self.pipe_write is not None:
                os.close(self.pipe_write)

    def started(self):
        """Called once the child has its end: the copy runs until the child is gone."""
        os.close(self.slave)
        self.thread.start()

    def stream(self):
        """A file to read the child's output from, as a Popen's stdout."""
        read_end, self.pipe_write = os.pipe()
        return os.fdopen(read_end, "rb")

    def collected(self, timeout=60):
        self.thread.join(timeout)
        return b"".join(self.chunks)


class Workspace:
    """A private working directory and TMPDIR, and the program run inside them."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velmorze-e2e-")
        self.work = os.path.join(self.root, "work")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.work)
        os.mkdir(self.tmp)

    def remove(self):
        shutil.rmtree(self.root, True)

    def staging_files(self):
        return [n for n in os.listdir(self.tmp) if n.startswith("VMZ")]

    def env(self, tmpdir=None):
        env = dict(os.environ)
        env["TMPDIR"] = tmpdir if tmpdir is not None else self.tmp
        return env

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data, mtime=None):
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(full, (mtime, mtime))
        return full

    def run_program(self, args, stdin_data=None, tmpdir=None, timeout=120, cwd=None, terminal=False):
        """Runs the program to its end; stdin is empty unless given. With
        terminal, its standard output is a pseudo-terminal (TerminalOutput)."""
        if not terminal:
            return subprocess.run(
                [PROGRAM] + list(args),
                input=stdin_data if stdin_data is not None else b"",
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                cwd=cwd or self.work,
                env=self.env(tmpdir),
                timeout=timeout,
            )
        output = TerminalOutput()
        with subprocess.Popen([PROGRAM] + list(args), stdin=subprocess.PIPE, stdout=output.slave,
                              stderr=subprocess.PIPE, cwd=cwd or self.work, env=self.env(tmpdir)) as process:
            output.started()
            try:
                _, stderr = process.communicate(stdin_data if stdin_data is not None else b"", timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                raise
        return subprocess.CompletedProcess(process.args, process.returncode, output.collected(), stderr)

    def start_program(self, args, tmpdir=None, terminal=False):
        """Starts the program with a pipe kept open as its standard input.
        With terminal, its standard output is a pseudo-terminal, read back
        through the process's stdout as a pipe would be."""
        output = TerminalOutput() if terminal else None
        process = subprocess.Popen(
            [PROGRAM] + list(args),
            stdin=subprocess.PIPE,
            stdout=output.slave if output else subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=self.work,
            env=self.env(tmpdir),
            preexec_fn=default_break_signals,
        )
        if output:
            process.stdout = output.stream()
            output.started()
        return process


class Sandbox(unittest.TestCase):
    """A fresh workspace per test; no staging file may be left in its TMPDIR."""

    def setUp(self):
        # Runs as nobody read what the test wrote, whatever umask the caller keeps.
        self.addCleanup(os.umask, os.umask(0o022))
        self.space = Workspace()
        self.addCleanup(self.space.remove)
        self.root = self.space.root
        self.work = self.space.work
        self.tmp = self.space.tmp
        self.path = self.space.path
        self.write = self.space.write
        self.run_program = self.space.run_program
        self.start_program = self.space.start_program

    def tearDown(self):
        self.assertEqual(self.space.staging_files(), [], "staging files left behind")

    def assert_failure(self, result, message, code=2):
        """The run ended with exactly this error line as its last output."""
        self.assertEqual(result.returncode, code, result.stdout)
        self.assertTrue(BANNER_RE.match(result.stdout), result.stdout[:300])
        expected = b"\n\nERROR: " + message.encode() + b".\n"
        self.assertTrue(result.stdout.endswith(expected),
                        "expected %r at the end of %r" % (expected, result.stdout[-300:]))
        self.assertEqual(result.stdout.count(b"ERROR:"), 1)

    def assert_success(self, result):
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1"))
        self.assertNotIn(b"ERROR", result.stdout)
        self.assertRegex(result.stdout, SUMMARY_END_RE)


def read_until(process, marker, timeout, pipe=None):
    """Reads the child's stdout (or the pipe given) until marker shows up;
    returns what was read."""
    pipe = pipe or process.stdout
    os.set_blocking(pipe.fileno(), False)
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen:
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %r; got %r" % (marker, seen[-300:]))
        chunk = pipe.read()
        if chunk:
            seen += chunk
        elif process.poll() is not None:
            raise AssertionError("program ended before %r: %r" % (marker, seen[-300:]))
        else:
            time.sleep(0.01)
    return seen


def finish(process, seen, timeout=60):
    """Waits for the child and returns everything it printed."""
    process.wait(timeout=timeout)
    os.set_blocking(process.stdout.fileno(), True)
    rest = process.stdout.read()
    for pipe in (process.stdin, process.stdout, process.stderr):
        pipe.close()
    return seen + (rest or b"")


def reader_env():
    """Readers convert names to the locale's character set: make that UTF-8."""
    env = dict(os.environ)
    env["LC_ALL"] = "C.UTF-8"
    return env


def reader(*names):
    """The first of the named programs that is installed, or None."""
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None
