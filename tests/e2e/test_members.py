"""The program's own members against the committed member table: for each
option set of the table, one archive of all its fixtures, whose every member
has the method, sizes, CRC-32 and SHA-256 the table records. The unit tests
compare the table with the encoder run in-process; this ties the table to the
program that users run, its option parsing and its workers included."""

import hashlib
import os
import shutil
import struct
import sys
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def read_member_table():
    """option set -> [(input, (method, size, compressed size, CRC-32, SHA-256))] in the table's order."""
    groups = {}
    with open(os.path.join(FIXTURES, "members.tsv")) as f:
        next(f)
        for line in f:
            fields = line.rstrip("\n").split("\t")
            recorded = (int(fields[2]), int(fields[3]), int(fields[4]), int(fields[5], 16), fields[6])
            groups.setdefault(fields[1], []).append((fields[0], recorded))
    return groups


def raw_members(path):
    """name -> (method, size, compressed size, CRC-32, SHA-256 of the member's bytes as stored)."""
    with open(path, "rb") as f:
        raw = f.read()
    members = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            name_length, extra_length = struct.unpack_from("<HH", raw, info.header_offset + 26)
            start = info.header_offset + 30 + name_length + extra_length
            data = raw[start:start + info.compress_size]
            members[info.filename] = (info.compress_type, info.file_size, info.compress_size, info.CRC,
                                      hashlib.sha256(data).hexdigest())
    return members


class MemberTable(Sandbox):
    def test_every_option_set_writes_the_recorded_members(self):
        groups = read_member_table()
        self.assertIn("-o", groups)
        for number, (options, rows) in enumerate(groups.items()):
            with self.subTest(options=options):
                folder = self.path("%02d" % number)
                os.mkdir(folder)
                for name, _ in rows:
                    shutil.copyfile(os.path.join(FIXTURES, name), os.path.join(folder, os.path.basename(name)))
                words = [] if options == "-" else options.split()
                # One thread and several in turn: the members must not depend on it.
                threads = "-t1" if number % 2 == 0 else "-t4"
                result = self.run_program(words + [threads, "-y", "out.zip"] +
                                          [os.path.basename(name) for name, _ in rows], cwd=folder)
                self.assert_success(result)
                members = raw_members(os.path.join(folder, "out.zip"))
                self.assertEqual(len(members), len(rows))
                for name, recorded in rows:
                    self.assertEqual(members[os.path.basename(name)], recorded, name)


if __name__ == "__main__":
    e2e_support.main()
