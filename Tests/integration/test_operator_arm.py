#!/usr/bin/python3
"""The operator's arm on the grip (`hand hold|force|free`) in the whole
simulator: the trace's tool point is the URDF's at the angles the board reports,
a push held by the arm reaches the tool through the grip, and a floating arm
follows the push the way it points."""

import os
import subprocess
import sys
import tempfile
import unittest

from simtest import SRC, NetBoard, ScenarioRun, trace_rows

sys.path.insert(0, os.path.join(SRC, "Tests", "host"))
from test_model import HOST_SIGNS, URDF, UrdfChain  # noqa: E402


def run(tmp, name, scenario, until, extra=()):
    r = ScenarioRun(tmp, name, scenario, until, 100, extra)
    p = subprocess.run(r.cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    r.read_outputs(p.stderr)
    return r


class OperatorArm(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-operator-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_the_traces_tool_point_is_the_urdfs_at_the_angles_the_board_reports(self):
        # The host's angles are what the board's state stream says; the URDF
        # is written in them. Whatever sign the world gives a shaft, its tool
        # point must be the URDF's at the angles the board reads: the hand
        # takes every joint but the sixth away from zero in drag, the grip is
        # let go and the arm holds the pose.
        scenario = ("2 type robot init\\r\n3 grip press\n3.5 type robot enable 0\\r\n"
                    "4 move 1 0.6 0.5\n4 move 2 -0.5 0.5\n4 move 3 0.9 0.5\n4 move 4 -0.7 0.5\n4 move 5 0.8 0.5\n"
                    "5.2 grip release\n")
        scn = os.path.join(self.tmp, "pose.scn")
        with open(scn, "w") as f:
            f.write(scenario)
        trace = os.path.join(self.tmp, "pose.csv")
        b = NetBoard(self.tmp, ["--scenario", scn, "--trace", trace + ":50"], until=7.5)
        try:
            assert b.wait_serial(b"RobotEnable:0", 60), b.log()[-2000:]
            st = b.wait_state(lambda s: b.board_time() >= 6.5, 30, "no state after 6.5 s of board time")
            host = list(st.angle.angle)
            b.proc.wait(60)
        finally:
            b.stop()
        rows = [r for r in trace_rows(trace) if 6.0 <= r["time_s"] <= 7.4]
        for j in range(1, 6):
            self.assertLess(max(r["pos%d" % j] for r in rows) - min(r["pos%d" % j] for r in rows), 1e-3,
                            "joint %d not held still" % j)
            self.assertGreater(abs(host[j - 1]), 0.3, "joint %d was not moved" % j)
        p = UrdfChain(URDF).tip(host)
        tool = [rows[-1][c] for c in ("tool_x", "tool_y", "tool_z")]
        # The board's angles come from the replies' 16-bit fields (0.38 mrad
        # a step): well under a millimetre at the tool.
        self.assertLess(max(abs(a - b) for a, b in zip(tool, p)), 1e-3,
                        "world tool point %s, the URDF's at the board's angles %s" % (tool, p))

    def test_a_push_reaches_the_tool_held_by_the_arm_and_moves_a_floating_one(self):
        r = run(self.tmp, "held", "2 type robot init\\r\n3 hand hold\n3.5 hand force 0 8 0 1\n6 hand free\n", 7)
        rest = r.at(3.4)
        pushed = r.at(5.9)
        # The arm holds (its motors' position loops, stiffer than the hand's
        # 600 N/m and integrating), so most of the push passes the grip.
        self.assertGreater(pushed["grip_fy"], 5.0)
        self.assertLess(abs(pushed["grip_fx"]) + abs(pushed["grip_fz"]), 1.0)
        self.assertGreater(pushed["tool_y"], rest["tool_y"])
        self.assertEqual(r.at(6.5)["grip_fy"], 0.0)

        # In drag the arm floats: a push sideways takes the tool that way.
        d = run(self.tmp, "drag", "2 type robot init\\r\n3 grip press\n3.5 type robot enable 0\\r\n4.5 hand hold 1.5 300 10\n"
                "5 hand force 0 -4 0 0.5\n", 8)
        self.assertLess(d.at(7.5)["tool_y"], d.at(4.9)["tool_y"] - 0.003)
        self.assertEqual(d.rows[-1]["stop_hits"], 0)

    def test_the_mit_hold_feels_as_stiff_as_its_joint_springs_in_series(self):
        # The felt-stiffness measurement on the motors' own springs: the arm
        # upright in the MIT hold (kp 500 on every joint), the hand pushing
        # along host y with 2 N, then a ramp to 10 N over 2 s, 0.5 s of
        # settling each. A wall of joint springs k along n is 1 / sum((J_i.n)^2 / k)
        # stiff, J from the URDF at the pose the arm holds.
        scenario = ("2 type robot init\\r\n3 grip press\n3.5 type robot enable 0\\r\n4.5 grip release\n"
                    "6 hand hold\n6 hand force 0 2 0\n6.5 hand force 0 10 0 2\n")
        for rate in ("10000", "2500"):
            with self.subTest(motor_rate=rate):
                r = run(self.tmp, "felt" + rate, scenario, 9.2, ["--motor-rate", rate])
                low, high = r.at(6.5), r.at(9.0)
                self.assertEqual(high["mode2"], 1, "not in the MIT hold")
                moved = high["tool_y"] - low["tool_y"]
                felt = 8.0 / moved
                grip = (high["grip_fy"] - low["grip_fy"]) / moved
                # The arm's joints run against their shafts (the board's
                # inverse flag), the host negates 1, 4 and 6 of them.
                host = [-s * high[f"pos{j}"] for j, s in zip(range(1, 7), HOST_SIGNS)]
                jac = UrdfChain(URDF).jacobian(host)
                springs = 1.0 / sum(col[1] ** 2 / 500.0 for col in jac)
                print(f"\nMIT hold at {rate} Hz, along host y: {felt:.0f} N/m by the push (the hand's own 600 N/m "
                      f"included), {grip:.0f} N/m by the grip's force, joint springs in series {springs:.0f} N/m")
                self.assertAlmostEqual(grip / springs, 1.0, delta=0.1)
                self.assertLess(max(abs(row["vel2"]) for row in r.between(8.7, 9.0)), 0.01)

    def test_bad_hand_commands_and_options_stop_the_simulator(self):
        for scenario, extra, what in (("1 hand hold 5 300 10\n", [], "KG (1..3)"),
                                      ("1 hand force 1 2\n", [], "FX FY FZ"),
                                      ("1 hand grab\n", [], "hand hold|force|free"),
                                      ("1 hand move 0 0.1 0\n", [], "DX DY DZ"),
                                      ("", ["--hand-stiffness", "2000"], "from 200 to 1000"),
                                      ("", ["--motor-rate", "fast"], "or ideal")):
            with self.subTest(what=what):
                r = ScenarioRun(self.tmp, "bad%d" % len(os.listdir(self.tmp)), scenario or "1 type x\n", 1, 10, extra)
                p = subprocess.run(r.cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 2)
                self.assertIn(what, p.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
