"""The per-file result line and the verbose block report, to the byte.

period-185 (1000 bytes repeating one 185-byte pattern) is written as a stored
block and a fixed-code block; its figures are pinned in the fixture table.
"""

import os
import shutil

from e2e_support import Sandbox, main

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "inputs")

EXPECTED_REPORT = (
    b"           201 /         1,000  ( 80%)\n"
    b"    Number of blocks:        2\n"
    b"\n"
    b"      Block    :             1\n"
    b"      Blocktype:             0  (Stored)\n"
    b"      Passes   :             1\n"
    b"      Offset   :             0\n"
    b"      Length   :           183\n"
    b"      Bits     :         1,504  (0.97 bits/bit)\n"
    b"\n"
    b"      Block    :             2\n"
    b"      Blocktype:             1  (Fixed trees)\n"
    b"      Passes   :             1\n"
    b"      Offset   :           183\n"
    b"      Length   :           817\n"
    b"      Bits     :           104  (62.85 bits/bit)\n"
    b"\n"
)


class VerboseReport(Sandbox):
    def test_block_report_and_result_line(self):
        shutil.copy(os.path.join(FIXTURES, "period-185"), self.path("period-185"))
        result = self.run_program(["-v", "out", "period-185"], terminal=True)
        self.assert_success(result)
        out = result.stdout
        self.assertIn(b"\r  Adding: period-185      Velmorzing " + EXPECTED_REPORT, out)
        self.assertIn(b"\nMaximum number of passes: 1\n\n", out)
        # 30 + 10 + 201 + 46 + 10 + 22 bytes of archive.
        self.assertIn(b"\n319 / 1,000 bytes (68%). ", out)

    def test_no_prepartition_shows_six_stages(self):
        shutil.copy(os.path.join(FIXTURES, "pqr-runs"), self.path("pqr-runs"))
        result = self.run_program(["-n", "out", "pqr-runs"], terminal=True)
        self.assert_success(result)
        for stage in range(7):
            self.assertIn(b" %d/6...      0%%" % stage, result.stdout)
        self.assertNotIn(b" 7/6...", result.stdout)


if __name__ == "__main__":
    main()
