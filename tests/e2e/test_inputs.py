"""Input files as the run finds them: changed under the program, dated outside
the archive's range, or failing to open and read."""

import io
import os
import signal
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import Sandbox, finish, read_until, reader, reader_env, seeded_bytes


class ChangedDuringTheRun(Sandbox):
    def test_stored_member_is_the_analysed_content(self):
        analysed = seeded_bytes(600000, 11)
        self.write("noise.bin", analysed)
        process = self.start_program(["out.zip", "noise.bin"])
        # Stage 3 starts once the file has been read and analysed; the member is
        # copied into the staging file only after the last stage.
        seen = read_until(process, b"Velmorzing  3/8", 120)
        process.send_signal(signal.SIGSTOP)
        try:
            os.set_blocking(process.stdout.fileno(), False)
            seen += process.stdout.read() or b""
            self.assertNotIn(b"7/8", seen, "the file was written before it could be changed")
            self.write("noise.bin", seeded_bytes(600000, 12))
        finally:
            process.send_signal(signal.SIGCONT)
        out = finish(process, seen)
        self.assert_success(subprocess.CompletedProcess(process.args, process.returncode, out, b""))

        with zipfile.ZipFile(self.path("out.zip")) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.getinfo("noise.bin").compress_type, zipfile.ZIP_STORED)
            self.assertEqual(archive.read("noise.bin"), analysed)
        unzip = reader("unzip")
        if unzip:
            tested = subprocess.run([unzip, "-t", "out.zip"], cwd=self.work, env=reader_env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(tested.returncode, 0, tested.stdout)


if __name__ == "__main__":
    e2e_support.main()
