#!/usr/bin/python3
"""A short soak of the arm with no host (scripts/soak: random operator
actions, motor faults, resets; `make soak` runs an hour of it), and the
soak's judge on small fixtures, so that a soak that passes means something."""

import importlib.machinery
import os
import subprocess
import sys
import types
import unittest

from simtest import SIM, SRC

SOAK = os.path.join(SRC, "scripts", "soak")


def load_soak():
    # The script has no .py ending: its loader is named outright.
    loader = importlib.machinery.SourceFileLoader("soak", SOAK)
    mod = types.ModuleType("soak")
    mod.__file__ = SOAK
    loader.exec_module(mod)
    return mod


def row(t, pos=0.0, enabled="1", mode="2"):
    r = {"time_s": f"{t:.6f}"}
    for j in range(1, 7):
        r[f"pos{j}"], r[f"enabled{j}"], r[f"mode{j}"] = str(pos if j == 3 else 0.0), enabled, mode
    return r


class Soak(unittest.TestCase):
    def test_short_soaks_leave_the_board_sane(self):
        for seed in (1, 2):
            with self.subTest(seed=seed):
                r = subprocess.run([sys.executable, SOAK, "--sim", SIM, "--seconds", "90", "--seed", str(seed)],
                                   capture_output=True, text=True, timeout=500)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("stayed sane", r.stdout)

    def test_the_judge_names_each_way_of_going_wrong(self):
        soak = load_soak()
        good = [row(t / 10) for t in range(0, 101)]
        self.assertEqual(soak.judge(b"quorbilant robot arm firmware... \r\n", good, 10.0), [])
        cases = [
            (b"unknown error", good, "fatal error handler"),
            (b"E/ROBOT [5] task execution timeout. 7", good, "overruns"),
            (b"", good[:50] + [row(5.0, pos=-2.9)] + good[51:], "joint 3 reached 2.90 rad"),
            (b"", good[:95] + [row(t / 10, enabled="0") for t in range(95, 101)], "motor 1 is not enabled"),
            (b"", good[:95] + [row(t / 10, mode="1") for t in range(95, 101)], "not holding"),
            (b"", good[:80], "trace stops"),
            (b"quorbilant robot arm firmware\r\nE/ARM [9] motor is downline!!!!", good, "offline at the end"),
        ]
        for serial, rows, want in cases:
            with self.subTest(want=want):
                problems = soak.judge(serial, rows, 10.0)
                self.assertTrue(any(want in p for p in problems), problems)


if __name__ == "__main__":
    unittest.main()
