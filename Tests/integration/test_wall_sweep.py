#!/usr/bin/python3
"""The wall sweep's short version (`make wall-sweep` runs the whole grid):
four cases of scripts/wall-case through the sweep runner, one a pose, the
grid's corners spread over them (loose and stiff hands, 500 to 5000 N/m,
state periods 5 and 30 ms, added delays 0 to 50 ms), and one slide along the
wall. Each must come to rest against the wall with no end stop (the slide:
slide, with no end stop); the report's figures (felt stiffness beside the kp
bound and the hand's own stiffness, penetration at 10 N, the time from the
first feedback frame past the surface to the first changed motor frame, the
drag) are printed."""
import json
import os
import subprocess
import tempfile
import unittest

from simtest import SIM, SRC


class WallSweep(unittest.TestCase):
    def test_every_case_comes_to_rest_against_the_wall(self):
        with tempfile.TemporaryDirectory(prefix="qsim-wall-sweep-") as tmp:
            p = subprocess.run(["/usr/bin/python3", os.path.join(SRC, "scripts", "sweep"), "wall", "--quick",
                                "--workers", "2", "--sim", os.path.abspath(SIM) if os.sep in SIM else SIM,
                                "--report", tmp], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=900)
            print(p.stdout[-4000:])
            with open(os.path.join(tmp, "report.json")) as f:
                report = json.load(f)
        self.assertEqual(len(report["results"]), 5)
        for r in report["results"]:
            with self.subTest(case=r["id"]):
                self.assertEqual(r["verdict"], "pass", r["output"][-3000:])
                self.assertTrue({"felt", "drag_N"} & set(r["figures"]), "the case reported no figures")
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
