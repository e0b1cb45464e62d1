"""The 32-bit Windows program under wine, held against the Linux program.

Usage: test_wine.py <velmorze.exe> <linux velmorze> [unittest options]

The caller sets up wine (WINEPREFIX, a running wineserver, WINEDEBUG=-all,
LC_ALL=C.UTF-8); scripts/windows-test.sh does. VELMORZE_WINE_KEEPER may name
an .exe that holds the wine desktop open for the terminal tests.
"""

import concurrent.futures
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

sys.dont_write_bytecode = True  # keep the source tree clean

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2e_support  # noqa: E402
import test_cli  # noqa: E402

WINDOWS_PROGRAM = None
LINUX_PROGRAM = None
WINE_TEMP = None

# A fixed local time with odd seconds, as the other end-to-end tests use.
MTIME = time.mktime((2021, 6, 15, 12, 34, 57, 0, 0, -1))
RUN_TIMEOUT = 300
BREAK_MESSAGE = e2e_support.BREAK_MESSAGE


def wine_temp_dir():
    """The temporary directory wine gives its programs, as a Linux path."""
    shown = subprocess.run(["wine", "cmd", "/c", "echo", "%TEMP%"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, check=True, timeout=60).stdout
    windows_path = shown.decode("latin-1").strip()
    linux_path = subprocess.run(["winepath", "-u", windows_path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, check=True, timeout=60).stdout
    return os.path.realpath(linux_path.decode().strip())


def staging_files():
    return {n for n in os.listdir(WINE_TEMP) if n.startswith("VMZ")}


def screen_text(output):
    """What the terminal shows once the run is over: line ends as on Linux,
    each line as its last redraw left it, and the figures that depend on the
    build, the clock or the processor masked."""
    text = output.replace(b"\r\n", b"\n")
    # Blanks that clear what a longer redraw left show as nothing.
    lines = [line.rsplit(b"\r", 1)[-1].rstrip(b" ") for line in text.split(b"\n")]
    text = b"\n".join(lines)
    text = re.sub(rb"Built on [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}",
                  b"Built on <time>", text)
    text = re.sub(rb"[0-9,]+ cycles\. Done!", b"<n> cycles. Done!", text)
    # Paths are spelled, and reasons worded, by each system in its own way.
    text = re.sub(rb'(\n\nERROR: [^\n"]*): "[^\n]*"((: | is )[^\n]*)?\.\n', rb"\1: <path>.\n", text)
    return text


def run(argv, cwd, timeout=RUN_TIMEOUT):
    return subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def run_windows(args, cwd):
    return run(["wine", WINDOWS_PROGRAM] + list(args), cwd)


def run_linux(args, cwd):
    return run([LINUX_PROGRAM] + list(args), cwd)


def zip_members(path):
    """name -> (method, flags, crc, compressed size, size, raw member data)."""
    with open(path, "rb") as f:
        raw = f.read()
    members = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            start = info.header_offset
            name_length, extra_length = struct.unpack_from("<HH", raw, start + 26)
            data_start = start + 30 + name_length + extra_length
            members[info.filename] = (info.compress_type, info.flag_bits, info.CRC, info.compress_size,
                                      info.file_size, raw[data_start:data_start + info.compress_size])
    return members


def without_host_fields(path):
    """The archive with what depends on the host zeroed: the MS-DOS time and
    date of every record, and the "made by" host and external attributes of
    every central entry (MS-DOS and its attributes on Windows, Unix and the
    file's mode elsewhere)."""
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    central = raw.rfind(b"PK\x05\x06")
    directory = struct.unpack_from("<I", raw, central + 16)[0]
    for info in infos:
        raw[info.header_offset + 10:info.header_offset + 14] = b"\0\0\0\0"
    position = directory
    for _ in infos:
        raw[position + 5] = 0
        raw[position + 12:position + 16] = b"\0\0\0\0"
        raw[position + 38:position + 42] = b"\0\0\0\0"
        lengths = struct.unpack_from("<HHH", raw, position + 28)
        position += 46 + sum(lengths)
    return bytes(raw)


def read_member_table():
    """option set -> [(input, sha256)] in the table's order."""
    groups = {}
    with open(os.path.join(FIXTURES, "members.tsv")) as f:
        next(f)
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 7:
                groups.setdefault(fields[1], []).append((fields[0], fields[6]))
    return groups


class Sandbox(unittest.TestCase):
    """A fresh directory per test; no staging file may be left in wine's temporary directory."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmorze-wine-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.staged_before = staging_files()

    def tearDown(self):
        self.assertEqual(staging_files() - self.staged_before, set(), "staging files left behind")

    def directory(self, *parts):
        path = os.path.join(self.root, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def write(self, directory, name, data):
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (MTIME, MTIME))
        return path

    def assert_same_run(self, windows, linux, context="", names_differ=False):
        """names_differ: the hosts store non-ASCII names in their own ways (OEM
        code page or UTF-8), so the archives' sizes, not their members, differ."""
        shown = [screen_text(run.stdout) for run in (windows, linux)]
        if names_differ:
            shown = [re.sub(rb"\n[0-9,]+ / ([0-9,]+) bytes \(-?\d+%\)", rb"\n<archive> / \1 bytes", text)
                     for text in shown]
        self.assertEqual(shown[0], shown[1], context)
        self.assertEqual(windows.returncode, linux.returncode, context)


class MemberData(Sandbox):
    """Every fixture under every option set of the member table, in one
    archive per option set: the same members, the same bytes, the same screen,
    with one thread on one side and four on the other."""

    def test_every_option_set_gives_the_linux_program_s_archive(self):
        groups = read_member_table()
        self.assertEqual(len(groups), 13)
        jobs = []
        for number, (options, rows) in enumerate(groups.items()):
            words = [] if options == "-" else options.split()
            for system in ("windows", "linux"):
                work = self.directory("%02d" % number, system)
                for name, _ in rows:
                    with open(os.path.join(FIXTURES, name), "rb") as f:
                        self.write(work, os.path.basename(name), f.read())
                threads = "-t1" if (number % 2 == 0) == (system == "windows") else "-t4"
                args = words + [threads, "-v", "-y", "out.zip"] + [os.path.basename(name) for name, _ in rows]
                jobs.append((options, system, work, args))

        def execute(job):
            _, system, work, args = job
            return (run_windows if system == "windows" else run_linux)(args, work)

        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(execute, jobs))

        by_key = {(job[0], job[1]): (job[2], result) for job, result in zip(jobs, results)}
        for options, rows in groups.items():
            with self.subTest(options=options):
                windows_dir, windows = by_key[(options, "windows")]
                linux_dir, linux = by_key[(options, "linux")]
                self.assertEqual(windows.returncode, 0, windows.stdout[-500:])
                self.assert_same_run(windows, linux)
                windows_zip = os.path.join(windows_dir, "out.zip")
                linux_zip = os.path.join(linux_dir, "out.zip")
                members = zip_members(windows_zip)
                self.assertEqual(members, zip_members(linux_zip))
                for name, sha256 in rows:
                    data = members[os.path.basename(name)][5]
                    self.assertEqual(hashlib.sha256(data).hexdigest(), sha256, name)
                self.assertEqual(without_host_fields(windows_zip), without_host_fields(linux_zip))
                with zipfile.ZipFile(windows_zip) as z:
                    for info in z.infolist():
                        self.assertEqual((info.create_system, info.external_attr >> 16), (0, 0))
                self.check_with_readers(windows_zip, rows)

    def check_with_readers(self, archive, rows):
        env = e2e_support.reader_env()
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            for name, _ in rows:
                with open(os.path.join(FIXTURES, name), "rb") as f:
                    self.assertEqual(z.read(os.path.basename(name)), f.read(), name)
        checks = [(("unzip",), ["-t", "-q"]), (("7z", "7zz", "7za"), ["t"]), (("bsdtar",), ["-tf"])]
        for names, args in checks:
            tool = e2e_support.reader(*names)
            if tool is None:
                continue  # scripts/windows-test.sh installs all three
            subprocess.run([tool] + args + [archive], check=True, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


class Messages(Sandbox):
    """The banner, the usage text and every error line, byte for byte as on Linux."""

    def compare(self, args, prepare=None):
        runs = {}
        for system, runner in (("windows", run_windows), ("linux", run_linux)):
            work = self.directory(system, "work")
            if prepare:
                prepare(work)
            before = sorted(os.listdir(work))
            runs[system] = runner(args, work)
            self.assertEqual(sorted(os.listdir(work)), before, system)
        self.assert_same_run(runs["windows"], runs["linux"], args)
        shutil.rmtree(os.path.join(self.root, "windows"))
        shutil.rmtree(os.path.join(self.root, "linux"))
        return runs["windows"]

    def test_banner_and_usage(self):
        result = self.compare([])
        self.assertEqual(result.returncode, 1)
        self.assertTrue(screen_text(result.stdout).endswith(test_cli.USAGE))

    def test_every_command_line_message(self):
        for args, message in test_cli.Messages.CASES:
            if message in ("File specification too long", "Archive name too long"):
                continue  # the path limits are the host's own
            with self.subTest(args=[a[:20] for a in args]):
                result = self.compare(args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(screen_text(result.stdout).endswith(
                    b"\n\nERROR: " + message.encode() + b".\n"), result.stdout[-200:])

    def test_input_faults_and_the_question_without_a_console(self):
        def prepare(work):
            self.write(work, "in.txt", b"some input\n" * 20)
            with open(os.path.join(work, "big.bin"), "wb") as f:
                f.truncate(64 * 1024 * 1024 + 1)

        def old_archive(work):
            prepare(work)
            self.write(work, "out.zip", b"old archive")

        cases = [
            (["out.zip", "missing/*.txt"], prepare, "SetCurrentDirectory() failed: <path>"),
            (["out.zip", "missing/"], prepare, "SetCurrentDirectory() failed: <path>"),
            (["out.zip", "in.txt", "big.bin"], prepare, "File too large: <path>"),
            (["-y", "out.zip", "in.txt", "big.bin"], old_archive, "File too large: <path>"),
            # No console to read: the question is answered no.
            (["out.zip", "in.txt"], old_archive, "Aborted"),
        ]
        for args, setup, message in cases:
            with self.subTest(args=args):
                result = self.compare(args, setup)
                self.assertTrue(screen_text(result.stdout).endswith(
                    b"\n\nERROR: " + message.encode() + b".\n"), result.stdout[-200:])
        # The system's reason comes in each host's own words.
        for system, runner in (("windows", run_windows), ("linux", run_linux)):
            work = self.directory(system, "missing-directory")
            prepare(work)
            result = runner(["nodir/out.zip", "in.txt"], work)
            self.assertEqual(result.returncode, 2, system)
            self.assertRegex(result.stdout.replace(b"\r\n", b"\n"),
                             rb'\n\nERROR: BigFile::fopen\(\): CreateFile\(\) failed: "nodir/out\.zip": [^\n]+\.\n\Z')
            self.assertEqual(sorted(os.listdir(work)), ["big.bin", "in.txt"], system)

    def test_temporary_directory_faults(self):
        key = r"HKCU\Environment"
        saved = {}
        for name in ("TEMP", "TMP"):
            shown = subprocess.run(["wine", "reg", "query", key, "/v", name], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, timeout=60, check=True).stdout.decode("latin-1")
            match = re.search(name + r"\s+(REG_\w+)\s+(.*)", shown)
            saved[name] = (match.group(1), match.group(2).strip())

        def set_temp(value, kind="REG_SZ"):
            for name in ("TEMP", "TMP"):
                subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60, check=True)

        cases = [
            ("Z:" + os.path.join(self.root, "missing").replace("/", "\\"), os.path.join(self.root, "missing"),
             "GetTempFileName() failed: <path>"),
            # A long name is no fault of its own: it is missing like any other.
            ("Z:\\" + "t" * 250, "/" + "t" * 250, "GetTempFileName() failed: <path>"),
        ]
        try:
            for windows_dir, linux_dir, message in cases:
                with self.subTest(message=message):
                    set_temp(windows_dir)
                    work = self.directory("work")
                    windows = run_windows(["a.zip"], work)
                    linux = subprocess.run([LINUX_PROGRAM, "a.zip"], cwd=work, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, env=dict(os.environ, TMPDIR=linux_dir),
                                           timeout=RUN_TIMEOUT)
                    self.assert_same_run(windows, linux)
                    self.assertTrue(screen_text(windows.stdout).endswith(
                        b"\n\nERROR: " + message.encode() + b".\n"), windows.stdout[-200:])
                    self.assertEqual(os.listdir(work), [])
        finally:
            for name, (kind, value) in saved.items():
                subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60, check=True)


def extra_fields(path):
    """Stored name -> (local header's extra field, central entry's)."""
    with open(path, "rb") as f:
        raw = f.read()
    fields = {}
    position = struct.unpack_from("<I", raw, raw.rfind(b"PK\x05\x06") + 16)[0]
    while raw[position:position + 4] == b"PK\x01\x02":
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", raw, position + 28)
        local = struct.unpack_from("<I", raw, position + 42)[0]
        name = raw[position + 46:position + 46 + name_length]
        central_extra = raw[position + 46 + name_length:position + 46 + name_length + extra_length]
        local_name_length, local_extra_length = struct.unpack_from("<HH", raw, local + 26)
        local_extra = raw[local + 30 + local_name_length:local + 30 + local_name_length + local_extra_length]
        fields[name] = (local_extra, central_extra)
        position += 46 + name_length + extra_length + comment_length
    return fields


def unicode_path_field(stored, name):
    """The Unicode Path extra field: version 1, the CRC-32 of the stored name, the UTF-8 name."""
    utf8 = name.encode("utf-8")
    return struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(stored)) + utf8


def member_data(path):
    """Decoded name -> (method, crc, compressed size, size, raw member data):
    what a member holds, whatever the encoding of its stored name."""
    return {name: (method, crc, compressed, size, data)
            for name, (method, _, crc, compressed, size, data) in zip_members(path).items()}


def tree(directory):
    """Relative name -> content of every file under directory."""
    files = {}
    for parent, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return files


def fits_oem(name):
    """True when code page 437, wine's OEM code page under LC_ALL=C.UTF-8, holds name."""
    try:
        name.encode("cp437")
        return True
    except UnicodeEncodeError:
        return False


class NamesOutsideTheAnsiCodePage(Sandbox):
    """Names that the ANSI code page lacks, in the folders and on the command
    line, archived under their own names and opened by real readers."""

    JAPANESE = "\u65e5\u672c\u8a9e"
    FILES = {
        JAPANESE + "/" + JAPANESE + ".txt": b"nihongo\n" * 30,
        "\U0001F600.txt": b"emoji\n",
        "caf\u00e9.txt": b"cafe\n" * 5,  # OEM code page 437 holds it
        "\u00dcn\u00ef/\u00f1/deep.txt": b"nested non-ASCII folders\n",
        "plain.txt": b"ascii\n",
    }

    def populate(self, work):
        for name, data in self.FILES.items():
            self.write(os.path.join(work, "in"), name, data)

    def run_both(self, args):
        runs = {}
        for system, runner in (("windows", run_windows), ("linux", run_linux)):
            work = self.directory(system)
            self.populate(work)
            runs[system] = (work, runner(args, work))
        return runs

    def test_folders_and_files_are_archived_under_their_own_names(self):
        runs = self.run_both(["-y", "-r", "out.zip", "in"])
        windows_dir, windows = runs["windows"]
        linux_dir, linux = runs["linux"]
        self.assertEqual(windows.returncode, 0, windows.stdout[-500:])
        self.assert_same_run(windows, linux, names_differ=True)
        archive = os.path.join(windows_dir, "out.zip")
        # The same members as on Linux, byte for byte.
        self.assertEqual(member_data(archive), member_data(os.path.join(linux_dir, "out.zip")))
        with zipfile.ZipFile(archive) as z:
            flags = {info.filename: info.flag_bits & 0x800 for info in z.infolist()}
            self.assertEqual({info.create_system for info in z.infolist()}, {0})
        self.assertEqual(flags, {name: 0 if fits_oem(name) else 0x800 for name in self.FILES})
        self.check_extracted(archive)

    def check_extracted(self, archive):
        env = e2e_support.reader_env()
        expected = {os.path.normpath(name): data for name, data in self.FILES.items()}
        readers = [("zipfile", None)]
        # bsdtar told the code page; bsdtar and 7-Zip not told it take an
        # unflagged name from its Unicode Path field.
        for names, command in ((("bsdtar",), ["-x", "--options", "hdrcharset=CP437", "-f", archive]),
                               (("bsdtar",), ["-x", "-f", archive]),
                               (("7z", "7zz", "7za"), ["x", "-y", archive])):
            tool = e2e_support.reader(*names)
            if tool is not None:  # scripts/windows-test.sh installs both
                readers.append((tool, command))
        for tool, command in readers:
            with self.subTest(reader=tool, command=command):
                out = tempfile.mkdtemp(dir=self.root)
                if command is None:
                    with zipfile.ZipFile(archive) as z:
                        z.extractall(out)
                else:
                    subprocess.run([tool] + command, cwd=out, check=True, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(tree(out), expected)
        unzip = e2e_support.reader("unzip")
        if unzip is not None:
            # Info-ZIP's unzip 6.0 reads a flagged name of an MS-DOS host through
            # the OEM code page all the same (the others it takes from their
            # Unicode Path field, as the test below shows): the data is what it checks.
            subprocess.run([unzip, "-t", "-q", archive], check=True, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

    def test_names_in_the_code_page_carry_their_own_and_no_mode(self):
        """For readers on Unix, which know neither the OEM code page nor
        MS-DOS attributes: a name the code page holds comes with its UTF-8
        form in a Unicode Path field in both headers, an ASCII or flagged
        name with nothing, and no member carries a Unix mode, so that unzip
        extracts the real names under the umask."""
        runs = self.run_both(["-y", "-r", "out.zip", "in"])
        windows_dir, windows = runs["windows"]
        self.assertEqual(windows.returncode, 0, windows.stdout[-500:])
        archive = os.path.join(windows_dir, "out.zip")
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertEqual({info.filename for info in infos}, set(self.FILES))
        self.assertEqual({(info.create_system, info.external_attr >> 16) for info in infos}, {(0, 0)})
        fields = extra_fields(archive)
        for info in infos:
            with self.subTest(name=info.filename):
                flagged = info.flag_bits & 0x800
                stored = info.filename.encode("utf-8" if flagged else "cp437")
                ascii_only = all(ord(c) < 0x80 for c in info.filename)
                wanted = b"" if flagged or ascii_only else unicode_path_field(stored, info.filename)
                self.assertEqual(fields[stored], (wanted, wanted))
        # The same member data as the Linux program's, whose names need no field.
        linux_archive = os.path.join(runs["linux"][0], "out.zip")
        self.assertEqual(member_data(archive), member_data(linux_archive))
        self.assertEqual({local + central for local, central in extra_fields(linux_archive).values()}, {b""})

        unzip = e2e_support.reader("unzip")
        if unzip is None:
            self.skipTest("unzip is not installed (scripts/windows-test.sh installs it)")
        out = tempfile.mkdtemp(dir=self.root)
        oem_names = [name for name in self.FILES if fits_oem(name)]
        subprocess.run([unzip, "-q", archive] + oem_names, cwd=out, check=True, env=e2e_support.reader_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                       preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(tree(out), {os.path.normpath(name): self.FILES[name] for name in oem_names})
        for name in oem_names:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode), 0o600, name)

    def test_names_on_the_command_line(self):
        archive_name = "\u30a2\u30fc\u30ab\u30a4\u30d6.zip"
        nested = self.JAPANESE + "/" + self.JAPANESE + ".txt"
        runs = self.run_both(["-y", archive_name, "in/" + nested, "in/\U0001F600*", "in/caf\u00e9.txt"])
        windows_dir, windows = runs["windows"]
        linux_dir, linux = runs["linux"]
        self.assertEqual(windows.returncode, 0, windows.stdout[-500:])
        self.assert_same_run(windows, linux, names_differ=True)
        self.assertIn(("Creating zip: " + archive_name + "\n").encode(), windows.stdout.replace(b"\r\n", b"\n"))
        archive = os.path.join(windows_dir, archive_name)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()), sorted([self.JAPANESE + ".txt", "\U0001F600.txt", "caf\u00e9.txt"]))
            self.assertEqual(z.read(self.JAPANESE + ".txt"), self.FILES[nested])
        self.assertEqual(member_data(archive), member_data(os.path.join(linux_dir, archive_name)))

    def test_an_existing_archive_so_named_is_asked_about(self):
        archive_name = "\u30a2\u30fc\u30ab\u30a4\u30d6.zip"
        runs = {}
        for system, runner in (("windows", run_windows), ("linux", run_linux)):
            work = self.directory(system)
            self.write(work, "in.txt", b"input\n")
            self.write(work, archive_name, b"old archive")
            runs[system] = (work, runner([archive_name, "in.txt"], work))
        windows_dir, windows = runs["windows"]
        self.assert_same_run(windows, runs["linux"][1])
        # Without a console the answer is no.
        self.assertIn(('File "%s" already exists. Overwrite (Y/N)?N' % archive_name).encode(), windows.stderr)
        self.assertTrue(screen_text(windows.stdout).endswith(b"\n\nERROR: Aborted.\n"), windows.stdout[-200:])
        with open(os.path.join(windows_dir, archive_name), "rb") as f:
            self.assertEqual(f.read(), b"old archive")

    def test_a_missing_folder_fails_in_utf8(self):
        work = self.directory("work")
        result = run_windows(["-y", "out.zip", "in/" + self.JAPANESE + "-missing/*"], work)
        self.assertEqual(result.returncode, 2)
        text = result.stdout.decode("utf-8")  # a name, where one is shown, in UTF-8 as given
        self.assertIn("\n\nERROR: SetCurrentDirectory() failed", text.replace("\r\n", "\n"))
        self.assertNotIn("?", text)
        self.assertEqual(os.listdir(work), [])

    def test_paths_longer_than_260_characters(self):
        levels = [c * 60 + self.JAPANESE for c in "abcde"]
        deep = "/".join(["in"] + levels) + "/file.txt"
        runs = {}
        for system, runner in (("windows", run_windows), ("linux", run_linux)):
            work = self.directory(system)
            self.write(work, deep, b"deep\n" * 10)
            runs[system] = (work, runner(["-y", "-r", "out.zip", "in"], work))
        self.assertGreater(len(os.path.join(runs["windows"][0], deep)), 300)
        linux = runs["linux"][1]
        if b"Path too long" in linux.stdout:
            self.skipTest("the file table still stops at 260 bytes")
        windows_dir, windows = runs["windows"]
        self.assertEqual(windows.returncode, 0, windows.stdout[-500:])
        self.assert_same_run(windows, linux, names_differ=True)
        archive = os.path.join(windows_dir, "out.zip")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.namelist(), ["/".join(levels) + "/file.txt"])
        self.assertEqual(member_data(archive), member_data(os.path.join(runs["linux"][0], "out.zip")))


class LargeAddressAware(unittest.TestCase):
    def test_32_bit_program_may_use_more_than_2_gib(self):
        with open(WINDOWS_PROGRAM, "rb") as f:
            head = f.read(4096)
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        self.assertEqual(head[pe:pe + 4], b"PE\0\0")
        machine, characteristics = struct.unpack_from("<H", head, pe + 4)[0], struct.unpack_from(
            "<H", head, pe + 22)[0]
        self.assertEqual(machine, 0x14C)  # i386
        self.assertTrue(characteristics & 0x20, hex(characteristics))


class Terminal:
    """The program in a tmux pseudo-terminal: its console is the terminal, so
    keys and Ctrl+C come through the console as they would on Windows. The
    output goes to a file so that it can be compared byte for byte; the exit
    code goes to another."""

    counter = 0

    def __init__(self, work, args, screen=False):
        Terminal.counter += 1
        self.socket = "velmorze-wine-%d-%d" % (os.getpid(), Terminal.counter)
        self.out = os.path.join(os.path.dirname(work), "out-%d.txt" % Terminal.counter)
        self.rc = self.out + ".rc"
        quoted = " ".join("'%s'" % a for a in ["wine", WINDOWS_PROGRAM] + list(args))
        # The question goes to standard error: the file takes both, in order.
        redirect = "" if screen else " > '%s' 2>&1" % self.out
        # The shell waits through the break and records the exit code.
        command = "trap : INT; cd '%s' && %s%s; echo $? > '%s'; sleep 600" % (work, quoted, redirect, self.rc)
        subprocess.run(["tmux", "-L", self.socket, "new-session", "-d", "-x", "150", "-y", "40", "-s", "w",
                        command], check=True, stdin=subprocess.DEVNULL, timeout=30)

    def screen(self):
        return subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p", "-t", "w"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30).stdout

    def output(self):
        try:
            with open(self.out, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_for(self, marker, timeout, screen=False):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if marker in (self.screen() if screen else self.output()):
                return True
            if self.exit_code() is not None:
                return False
            time.sleep(0.05)
        return False

    def keys(self, *keys):
        for key in keys:
            subprocess.run(["tmux", "-L", self.socket, "send-keys", "-t", "w", key], check=True,
                           stdin=subprocess.DEVNULL, timeout=30)
            time.sleep(0.1)

    def exit_code(self):
        try:
            with open(self.rc) as f:
                text = f.read().strip()
            return int(text) if text else None
        except FileNotFoundError:
            return None

    def wait_exit(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            code = self.exit_code()
            if code is not None:
                return code
            time.sleep(0.05)
        return None

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


# Wine ends a process whose Ctrl+C no handler took with exit code 0; Windows
# with STATUS_CONTROL_C_EXIT, whose low byte is 0x3A.
BREAK_EXIT_CODES = (0, 0x3A)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (scripts/windows-test.sh installs it)")
class ThroughTheTerminal(Sandbox):
    QUESTION = b'File "out.zip" already exists. Overwrite (Y/N)?'

    @classmethod
    def setUpClass(cls):
        cls.keeper = None
        keeper = os.environ.get("VELMORZE_WINE_KEEPER")
        if keeper:
            cls.keeper = subprocess.Popen(["wine", keeper], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        cls.warm_up()

    @classmethod
    def tearDownClass(cls):
        if cls.keeper:
            cls.keeper.kill()
            cls.keeper.wait(timeout=30)

    @classmethod
    def warm_up(cls):
        """Wine's console drops the first keys for a while after its desktop
        starts: answer the question until a key comes through."""
        before = staging_files()
        root = tempfile.mkdtemp(prefix="velmorze-wine-warm-")
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                work = os.path.join(root, "w%d" % Terminal.counter)
                os.makedirs(work)
                for name, data in (("in.txt", b"warm\n"), ("out.zip", b"old")):
                    with open(os.path.join(work, name), "wb") as f:
                        f.write(data)
                terminal = Terminal(work, ["out.zip", "in.txt"])
                try:
                    if terminal.wait_for(cls.QUESTION, 60):
                        terminal.keys("n")
                        if terminal.wait_exit(3) is not None:
                            return
                finally:
                    terminal.close()
            raise AssertionError("no key reached the program through the terminal")
        finally:
            time.sleep(0.5)
            for name in staging_files() - before:  # from the runs that waited for ever
                os.remove(os.path.join(WINE_TEMP, name))
            shutil.rmtree(root, True)

    def start(self, work, args, screen=False):
        terminal = Terminal(work, args, screen)
        self.addCleanup(terminal.close)
        return terminal

    def test_question_answered_with_keys(self):
        cases = [
            (("y",), True),
            (("n",), False),
            (("q", "Y"), True),
            (("S-n",), False),
            (("Up", "y"), True),  # an extended key first: 0xE0 and its code
        ]
        for keys, accepted in cases:
            with self.subTest(keys=keys):
                work = self.directory("q%d" % len(os.listdir(self.root)), "work")
                self.write(work, "in.txt", b"new content\n" * 10)
                self.write(work, "out.zip", b"old archive")
                terminal = self.start(work, ["out.zip", "in.txt"])
                self.assertTrue(terminal.wait_for(self.QUESTION, 60), terminal.output())
                terminal.keys(*keys)
                code = terminal.wait_exit(60)
                out = screen_text(terminal.output())
                self.assertIn(self.QUESTION + (b"Y\n\n" if accepted else b"N\n\n"), out)
                self.assertEqual(sorted(os.listdir(work)), ["in.txt", "out.zip"])
                if accepted:
                    self.assertEqual(code, 0, out[-300:])
                    with zipfile.ZipFile(os.path.join(work, "out.zip")) as z:
                        self.assertEqual(z.read("in.txt"), b"new content\n" * 10)
                else:
                    self.assertEqual(code, 2, out[-300:])
                    self.assertTrue(out.endswith(b"\n\nERROR: Aborted.\n"), out[-300:])
                    with open(os.path.join(work, "out.zip"), "rb") as f:
                        self.assertEqual(f.read(), b"old archive")

    def test_question_on_the_screen(self):
        work = self.directory("work")
        self.write(work, "in.txt", b"new content\n" * 10)
        self.write(work, "out.zip", b"old archive")
        terminal = self.start(work, ["out.zip", "in.txt"], screen=True)
        self.assertTrue(terminal.wait_for(self.QUESTION, 60, screen=True), terminal.screen())
        terminal.keys("y")
        self.assertEqual(terminal.wait_exit(60), 0, terminal.screen())
        shown = terminal.screen()
        self.assertIn(self.QUESTION + b"Y", shown)
        self.assertIn(b"Done!", shown)

    def test_ctrl_c_during_compression_leaves_nothing(self):
        work = self.directory("work")
        self.write(work, "in.txt", e2e_support.seeded_text(800000, 6))
        terminal = self.start(work, ["out.zip", "in.txt"])
        # The output goes to a file, which gets no progress line: compression
        # begins right after this line.
        self.assertTrue(terminal.wait_for(b"Creating zip: out.zip", 60), terminal.output())
        time.sleep(0.3)
        terminal.keys("C-c")
        code = terminal.wait_exit(60)
        out = terminal.output().replace(b"\r\n", b"\n")
        self.assertIn(code, BREAK_EXIT_CODES, out[-300:])
        self.assertIn(BREAK_MESSAGE, out)
        self.assertNotIn(b"ERROR", out)
        self.assertNotIn(b"Done!", out)
        self.assertEqual(os.listdir(work), ["in.txt"])

    def test_ctrl_c_at_the_question_leaves_the_old_archive(self):
        work = self.directory("work")
        self.write(work, "in.txt", b"input\n")
        self.write(work, "out.zip", b"old archive")
        terminal = self.start(work, ["out.zip", "in.txt"])
        self.assertTrue(terminal.wait_for(self.QUESTION, 60), terminal.output())
        time.sleep(0.3)
        terminal.keys("C-c")
        code = terminal.wait_exit(60)
        out = terminal.output().replace(b"\r\n", b"\n")
        self.assertIn(code, BREAK_EXIT_CODES, out[-300:])
        self.assertIn(self.QUESTION + BREAK_MESSAGE, out)
        self.assertNotIn(b"ERROR", out)
        with open(os.path.join(work, "out.zip"), "rb") as f:
            self.assertEqual(f.read(), b"old archive")


def main():
    global WINDOWS_PROGRAM, LINUX_PROGRAM, WINE_TEMP
    if len(sys.argv) < 3:
        sys.exit("usage: %s <velmorze.exe> <linux velmorze> [unittest options]" % sys.argv[0])
    WINDOWS_PROGRAM = os.path.abspath(sys.argv.pop(1))
    LINUX_PROGRAM = os.path.abspath(sys.argv.pop(1))
    WINE_TEMP = wine_temp_dir()
    outcome = unittest.main(verbosity=2, exit=False).result
    failed = len(outcome.failures) + len(outcome.errors) + len(outcome.unexpectedSuccesses)
    skipped = len(outcome.skipped)
    print("wine: %d passed, %d failed, %d skipped" % (outcome.testsRun - failed - skipped, failed, skipped))
    sys.exit(0 if outcome.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
