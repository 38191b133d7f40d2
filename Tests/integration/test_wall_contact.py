#!/usr/bin/python3
"""The wall a contact renders, felt by the operator's arm on the grip, in the
whole simulator, realtime: drag with force feedback on, the arm upright, a
host renewing a contact at the tool point (normal along host y; lifetime
200 ms, so a loaded host's late renewal does not lapse it), the hand
(`hand hold`, its default 2 kg, 600 N/m, 17.5 N·s/m) pushing into it with
2 N and then a ramp to 10 N over 2 s. The felt stiffness is the grip's force
over the tool's travel between the settled 2 N and 10 N, the tool point from
the world's own joints (trace tool_y). A wall the motors' kp field can give is
felt as asked; one above it at the bound 500 / sum (J_i . n)^2 from the
host library's kinematics; the arm comes to rest against it in every case."""
import csv
import os
import tempfile
import time
import unittest

from simtest import NetBoard, use_host_library

use_host_library()
from quorbilant import kinematics  # noqa: E402
from quorbilant.client import RequestClient  # noqa: E402
from quorbilant.states import StateSubscriber  # noqa: E402

SCENARIO = """2 type robot init\\r
3 grip press
3.5 type robot enable 0\\r
3.7 type robot force 1\\r
4.5 hand hold
5 hand force 0 2 0 0.5
6.5 hand force 0 10 0 2
10 hand free
"""
# The hand pushes along host +y, into the wall: its outward normal is -y.
NORMAL = (0.0, -1.0, 0.0)


def kp_bound(q, n):
    """500 / sum over joints 1 to 5 of (dp/dq_i . n)^2, by central differences."""
    s = 0.0
    for i in range(5):
        up, down = list(q), list(q)
        up[i] += 1e-6
        down[i] -= 1e-6
        pu, pd = kinematics.tool_position(up), kinematics.tool_position(down)
        a = sum((x - y) / 2e-6 * c for x, y, c in zip(pu, pd, n))
        s += a * a
    return 500.0 / s


def felt(stiffness):
    with tempfile.TemporaryDirectory() as tmp:
        scen = os.path.join(tmp, "s.txt")
        with open(scen, "w") as f:
            f.write(SCENARIO)
        trace = os.path.join(tmp, "trace.csv")
        b = NetBoard(tmp, ["--scenario", scen, "--trace", trace + ":200"], until=11)
        try:
            assert b.wait_serial(b"RobotForce:1", 30), b.log()[-2000:]
            c = RequestClient("127.0.0.1", b.base + 7, timeout=10)
            with StateSubscriber("127.0.0.1", b.base + 6) as states:
                st = None
                while st is None:
                    st = states.latest()
                    time.sleep(0.01)
                q, start = list(st.angles), st.board_ms
                p = kinematics.tool_position(q)
                # Renewed at the host's pace until the board's clock is past
                # the push.
                while states.latest().board_ms - start < 6300:
                    r = c.contact(p, NORMAL, stiffness, 5.0, 200)
                    assert r.success, r.error
                    time.sleep(0.02)
            c.close()
            b.proc.wait(30)
        finally:
            b.stop()
        with open(trace) as f:
            rows = [{k: float(v) for k, v in x.items()} for x in csv.DictReader(f)]
    at = lambda t: min(rows, key=lambda r: abs(r["time_s"] - t))  # noqa: E731
    two, ten = at(6.4), at(9.9)
    travel = ten["tool_y"] - two["tool_y"]
    span = lambda t0, t1: (lambda v: max(v) - min(v))([r["tool_y"] for r in rows if t0 <= r["time_s"] <= t1])  # noqa: E731
    return {"grip": (ten["grip_fy"] - two["grip_fy"]) / travel, "push": 8.0 / travel,
            "depth_mm": (ten["tool_y"] - at(4.4)["tool_y"]) * 1000, "still_mm": span(9.4, 9.9) * 1000, "before_mm": span(8.9, 9.4) * 1000,
            "bound": kp_bound(q, NORMAL)}


class WallContact(unittest.TestCase):
    def test_felt_stiffness_as_asked_or_at_the_bound_and_at_rest(self):
        for asked in (500.0, 5000.0):
            with self.subTest(asked=asked):
                f = felt(asked)
                print("\nwall %g N/m: felt %.0f N/m by the grip, %.0f N/m by the push (hand 600 N/m), kp bound "
                      "%.0f N/m, %.1f mm at 10 N, %.3f mm of motion over the last 0.5 s" % (
                          asked, f["grip"], f["push"], f["bound"], f["depth_mm"], f["still_mm"]))
                want = min(asked, f["bound"])
                self.assertGreater(f["grip"], 0.9 * want)
                self.assertLess(f["grip"], 1.15 * want)
                # At rest: within a few of the motor reply's angle steps (0.38 mrad,
                # 0.17 mm at the tool) over the last half second, and not growing.
                self.assertLess(f["still_mm"], 0.5, "not at rest against the wall")
                self.assertLessEqual(f["still_mm"], f["before_mm"] + 0.05, "the motion grows")


if __name__ == "__main__":
    unittest.main(verbosity=2)
