"""What the console shows: names made safe to print, lines that leave nothing
of the line drawn before them, and redraws that fit the terminal."""

import os
import re
import shutil
import subprocess
import sys
import time
import unicodedata
import unittest
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, seeded_text

RED = "\x1b[2J\x1b[31mred.txt"
SHOWN_RED = b"\\x1b[2J\\x1b[..."  # cut to 12 columns and "..."


def columns(text):
    """The columns a terminal gives text."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def screen_lines(output):
    """Each line as a terminal leaves it: every carriage return draws the
    next text over what the line showed, and what it does not cover stays."""
    lines = []
    for raw in output.split(b"\n"):
        shown = b""
        for part in raw.split(b"\r"):
            shown = part + shown[len(part):]
        lines.append(shown)
    return lines


class Names(Sandbox):
    def test_control_characters_are_shown_escaped_and_stored_as_they_are(self):
        content = b"red " * 200
        self.write(RED, content)
        self.write("plain.txt", b"plain\n" * 40)
        result = self.run_program(["out.zip"])
        self.assert_success(result)
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertIn(b"  Adding: " + SHOWN_RED + b" Velmorzing ", result.stdout)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read(RED), content)

        # A failure that names an argument, and the recompression of the member.
        result = self.run_program(["-y", "out.zip", "\x1b[31m*.none"])
        self.assert_failure(result, 'No files found: nothing matches "\\x1b[31m*.none"')
        result = self.run_program(["-y", "out.zip", "\x1b[31mgone"])
        self.assert_failure(result, 'No files found: "\\x1b[31mgone" does not exist')
        result = self.run_program(["-z", "out.zip"])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertIn(b"  Adding: " + SHOWN_RED + b" ", result.stdout)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.read(RED), content)


class Lines(Sandbox):
    def test_a_result_line_keeps_nothing_of_the_longer_progress_line(self):
        # -o's notes and the count of the other files in work make the
        # progress line longer than the result line that ends it.
        names = ["a.txt", "b.txt", "c.txt", "d.txt"]
        for i, name in enumerate(names):
            self.write(name, seeded_text(200000 if i == 0 else 50000, i))
        for threads in ("-t1", "-t4"):
            with self.subTest(threads=threads):
                result = self.run_program(["-y", "-o", threads, "out.zip"] + names, terminal=True)
                self.assert_success(result)
                self.assertIn(b"\r", result.stdout)
                shown = [line for line in screen_lines(result.stdout) if line.startswith(b"  Adding: ")]
                self.assertEqual(len(shown), len(names), shown)
                for line in shown:
                    self.assertRegex(line, rb"^  Adding: [a-d]\.txt {11}Velmorzing [ 0-9,]{14} /[ 0-9,]{14}"
                                           rb"  \( *\d+%\) *$")


def masked_cycles(output):
    return re.sub(rb"[0-9,]+ cycles\. Done!", b"<n> cycles. Done!", output)


class Logs(Sandbox):
    """Output to a file or a pipe is a log: the lines that end, and nothing
    drawn over in place. A terminal still gets the progress line."""

    def test_a_pipe_gets_the_lines_a_terminal_is_left_showing(self):
        names = ["a.txt", "b.txt", "sub/c.txt", "empty.txt"]
        for i, name in enumerate(names):
            self.write(name, seeded_text(60000 if i < 3 else 0, 40 + i))
        for args in (["-t1"], [], ["-o", "-v"]):
            with self.subTest(args=args):
                command = ["-y"] + args + ["out.zip"] + names
                piped = self.run_program(command)
                self.assert_success(piped)
                for control in (b"\r", b"\b"):
                    self.assertNotIn(control, piped.stdout)
                on_terminal = self.run_program(command, terminal=True)
                self.assert_success(on_terminal)
                self.assertIn(b"\r  Adding: a.txt ", on_terminal.stdout)
                if args == ["-t1"]:  # one thread draws every stage
                    self.assertIn(b"\r  Adding: a.txt           Velmorzing  0/8...", on_terminal.stdout)
                # What the screen shows at the end is the log, line for line.
                shown = b"\n".join(line.rstrip(b" ") for line in screen_lines(on_terminal.stdout))
                self.assertEqual(masked_cycles(shown), masked_cycles(piped.stdout))
                results = [line for line in piped.stdout.split(b"\n") if line.startswith(b"  Adding: ")]
                self.assertEqual(len(results), len(names), piped.stdout)

    def test_recompression_logs_its_lines_alone(self):
        self.write("in.txt", seeded_text(60000, 50))
        made = zipfile.ZipFile(self.path("old.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1)
        with made as z:
            z.write(self.path("in.txt"), "in.txt")
            z.writestr("stored.bin", b"", compress_type=zipfile.ZIP_STORED)
        result = self.run_program(["-z", "old.zip"])
        self.assertEqual(result.returncode, 0, result.stdout)
        for control in (b"\r", b"\b"):
            self.assertNotIn(control, result.stdout)
        self.assertRegex(result.stdout, rb"\n  Adding: in\.txt          Velmorzing +[0-9,]+ / +60,000  \( *\d+%\)  "
                                        rb"was [0-9,]+\n")

    def test_a_failure_ends_the_log_with_its_one_line(self):
        self.write("a.txt", seeded_text(60000, 51))
        os.mkdir(self.path("out.zip"))
        result = self.run_program(["-y", "out.zip", "a.txt"])
        self.assert_failure(result, 'Archive name is a directory: "out.zip"')
        self.assertNotIn(b"\r", result.stdout)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class Terminal(Sandbox):
    """The program in an 80-column tmux terminal."""

    def run_in_terminal(self, args):
        socket = "velmorze-console-%d" % os.getpid()
        done = os.path.join(self.root, "done")
        command = "cd '%s' && TMPDIR='%s' '%s' %s; echo $? > '%s'; sleep 600" % (
            self.work, self.tmp, e2e_support.PROGRAM, " ".join("'%s'" % a for a in args), done)
        subprocess.run(["tmux", "-L", socket, "new-session", "-d", "-x", "80", "-y", "50", "-s", "c", command],
                       check=True, stdin=subprocess.DEVNULL, timeout=30)
        self.addCleanup(subprocess.run, ["tmux", "-L", socket, "kill-server"], stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        deadline = time.monotonic() + 300
        while not os.path.exists(done) or not open(done).read().strip():
            self.assertLess(time.monotonic(), deadline, "the run did not end")
            time.sleep(0.1)
        with open(done) as f:
            code = int(f.read())
        screen = subprocess.run(["tmux", "-L", socket, "capture-pane", "-p", "-t", "c"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, check=True, timeout=30).stdout
        return code, [line.rstrip() for line in screen.decode().split("\n")]

    def test_redraws_fit_the_width_and_columns_line_up(self):
        names = ["a.txt", "\u65e5\u672c\u8a9e.txt", "caf\u00e9.txt"]
        for i, name in enumerate(names):
            self.write(name, seeded_text(40000, i))
        code, lines = self.run_in_terminal(["-o", "-t1", "out.zip"] + names)
        self.assertEqual(code, 0, "\n".join(lines))
        body = [line for line in lines if line]
        creating = body.index("Creating zip: out.zip")
        # One line per file, however often its progress line was redrawn.
        self.assertEqual(len(body), creating + 1 + len(names) + 1, "\n".join(lines))
        self.assertTrue(body[-1].endswith("cycles. Done!"), body[-1])
        # The sizes stand in the same columns whatever the names' bytes.
        results = body[creating + 1:creating + 1 + len(names)]
        starts = {columns(line[:line.index("Velmorzing")]) for line in results}
        self.assertEqual(len(starts), 1, results)


if __name__ == "__main__":
    e2e_support.main()
