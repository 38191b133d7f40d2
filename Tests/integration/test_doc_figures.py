#!/usr/bin/python3
"""The docs' pictures are drawn from the code: the script still finds every
number it reads (a changed source stops it with the name of what is
missing) and writes the three pictures."""

import os
import struct
import subprocess
import tempfile
import unittest

from simtest import SRC


class DocFigures(unittest.TestCase):
    def test_script_reads_the_code_and_draws_every_picture(self):
        with tempfile.TemporaryDirectory(prefix="qsim-figures-") as d:
            r = subprocess.run(["/usr/bin/python3", os.path.join(SRC, "scripts", "doc-figures"), d],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("joints.png", "drag-states.png", "layers.png"):
                with open(os.path.join(d, name), "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", name)
                width, height = struct.unpack(">II", head[16:24])
                self.assertGreater(width, 800, name)
                self.assertGreater(height, 400, name)


if __name__ == "__main__":
    unittest.main()
