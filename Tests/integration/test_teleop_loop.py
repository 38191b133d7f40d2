#!/usr/bin/python3
"""The force loop end to end in the simulator, realtime, from scenario
commands only (the board's parameters as they come; teleop itself sets the
force frame for its session): in drag with force feedback on, the operator's hand holds
joints 1 and 3 to 6 where they are and pushes joint 2 toward a plane 2 cm
from the tool; `armctl teleop` (default gains) runs the follower on the
state stream. On the plain path (`--no-contact`, as boards and hosts without
contacts work) the follower touches the plane, the commanded torque of
joint 2 rises against the hand, the leader stops near the plane and stays
(the joint's velocity envelope decays to rest); the hand lets go and the
arm floats off the plane, the contact force gone. On the contact path (the
default) the board renders the plane itself: the leader stops at it within
a few millimetres and rests there."""
import csv
import os
import subprocess
import tempfile
import unittest

from simtest import SRC, NetBoard

ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")

PUSH_AT, LET_GO_AT, HELD_UNTIL = 6.0, 12.0, 16.0
PUSH_NM = 0.5
EXTRA = os.environ.get("QSIM_TELEOP_ARGS", "").split()  # other teleop options, for trying gains by hand
# The world's joint 2 turns opposite to the host's: a positive push tilts
# the arm toward +y in the base frame, where the plane stands 2 cm from
# the tool, solid beyond.
PLANE = "0,0.02,0"
NORMAL = "0,-1,0"
SCENARIO = """
2 type robot init\\r
3 grip press
3.5 type robot enable 0\\r
3.7 type robot force 1\\r
%(push)s move 1 0 %(hold)s
%(push)s move 3 0 %(hold)s
%(push)s move 4 0 %(hold)s
%(push)s move 5 0 %(hold)s
%(push)s move 6 0 %(hold)s
%(push)s push 2 %(nm)s
%(go)s push 2 0
""" % {"push": PUSH_AT, "hold": HELD_UNTIL - PUSH_AT, "nm": PUSH_NM, "go": LET_GO_AT}


def window(rows, t0, t1):
    return [r for r in rows if t0 <= r["t"] < t1]


class ForceLoop(unittest.TestCase):
    def run_loop(self, options):
        """teleop with options on the scenario: its run, the trace's joint 2
        rows, the follower's y forces, the board's log."""
        with tempfile.TemporaryDirectory() as tmp:
            scen = os.path.join(tmp, "scenario.txt")
            with open(scen, "w") as f:
                f.write(SCENARIO)
            trace = os.path.join(tmp, "trace.csv")
            rec = os.path.join(tmp, "teleop.csv")
            b = NetBoard(tmp, ["--scenario", scen, "--trace", trace + ":100"], until=LET_GO_AT + 4)
            try:
                assert b.wait_serial(b"RobotForce:1", 30), b.log()[-2000:]
                r = subprocess.run(["/usr/bin/python3", ARMCTL, "--ports", str(b.base), "teleop", "--seconds",
                                    str(LET_GO_AT + 3.5 - 4.0), "--plane", PLANE, "--normal", NORMAL, "--no-box",
                                    "--csv", rec] + options + EXTRA, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                b.proc.wait(30)
                log = b.log()
            finally:
                b.stop()
            with open(trace) as f:
                rows = [{"t": float(x["time_s"]), "pos": float(x["pos2"]), "vel": float(x["vel2"]),
                         "cmd": float(x["cmd_tau2"])} for x in csv.DictReader(f)]
            with open(rec) as f:
                forces = [float(x["fy"]) for x in csv.DictReader(f)]
        return r, rows, forces, log

    def test_plain_forces_push_into_the_plane_stop_and_let_go(self):
        r, rows, forces, log = self.run_loop(["--no-contact"])

        # The board's default frame is the tool's: teleop sends base-frame
        # forces and sets force_type 0 for its session only, in memory.
        self.assertIn("force_type 0 (base frame) for this session, was 1", r.stdout)
        self.assertIn("force_type back to 1", r.stdout)
        at0 = log.find(b'param set {"force_type":0}')
        self.assertGreaterEqual(at0, 0, log[-3000:])
        self.assertGreater(log.find(b'param set {"force_type":1}', at0), at0)
        self.assertNotIn(b"param save", log)
        self.assertIn("contact at tool", r.stdout)
        self.assertLess(min(forces), -3.0, "the plane pushed the follower's tool back")
        pushed = window(rows, PUSH_AT, LET_GO_AT)
        onset = next(x for x in pushed if x["pos"] > 0.02 / 0.448)   # the tool at the plane
        peak = max(x["pos"] for x in pushed)
        # The torque against the hand: more than the hand's push beyond what
        # the joint was commanded as it reached the plane (gravity over the
        # few hundredths of a radian past it changes it far less).
        against = min(x["cmd"] for x in window(rows, onset["t"], onset["t"] + 1.0))
        self.assertLess(against, onset["cmd"] - 2 * PUSH_NM)
        # Stops near the plane instead of passing it: seen at 0.24 to 0.25
        # rad (about 8 cm of the tool past the plane); a loop that does not
        # hold ends at the end stop (3 rad), so half a radian leaves room for
        # a loaded machine.
        self.assertLess(peak, 0.5)
        rest = window(rows, LET_GO_AT - 2.0, LET_GO_AT)
        self.assertLess(max(abs(x["vel"]) for x in rest), 0.02, "the joint still moves: no rest at the plane")
        self.assertGreater(min(x["pos"] for x in rest), 0.02 / 0.448, "it rests in contact, held by the plane")
        # The velocity envelope decays: no half second of the push grows
        # much over the one before, once the first contact is over (a lone
        # stir of a few hundredths of a rad/s at rest, seen on a loaded
        # machine, is not an oscillation; one that persists fails the rest
        # check above, one that grows fails here).
        env = [max(abs(x["vel"]) for x in window(rows, t, t + 0.5)) for t in
               [onset["t"] + 0.5 * i for i in range(int((LET_GO_AT - onset["t"]) / 0.5))]]
        for a, b_ in zip(env[1:], env[2:]):
            self.assertLessEqual(b_, a + 0.1, env)
        # The hand lets go: the plane's stored push sends it off, and it
        # floats on without force.
        after = window(rows, LET_GO_AT, LET_GO_AT + 2.0)
        self.assertLess(after[-1]["pos"], rest[-1]["pos"] - 0.05)
        self.assertEqual(forces[-40:], [0.0] * 40, "no contact force once the arm has left the plane")
        print("\nforce loop: first contact %.2f s after the push, commanded torque %.2f -> %.2f N·m, joint 2 "
              "peak %.3f rad, rest %.3f rad, velocity envelope per 0.5 s %s" % (
                  onset["t"] - PUSH_AT, onset["cmd"], against, peak, rest[-1]["pos"],
                  " ".join("%.2f" % e for e in env)))

    def test_contact_the_board_renders_stops_the_tool_at_the_plane(self):
        r, rows, forces, log = self.run_loop([])
        self.assertIn("contact at tool", r.stdout)
        self.assertNotIn("does not take this contact", r.stdout)
        self.assertNotIn(b"contact refused", log)
        at_plane = 0.02 / 0.448
        pushed = window(rows, PUSH_AT, LET_GO_AT)
        onset = next(x for x in pushed if x["pos"] > at_plane)
        peak = max(x["pos"] for x in pushed)
        # The wall in the motors' fields: joint 2 alone moves (the hand holds
        # the others), kp 500 against the 0.5 N·m push is 1 mrad at rest;
        # the approach's overshoot (4.5 mm seen) stays within 20 mrad (9 mm
        # at the tool) where the plain path goes some 0.16 rad (7 cm) past.
        self.assertLess(peak, at_plane + 0.02, "the tool went %.1f mm past the plane" % ((peak - at_plane) * 448))
        rest = window(rows, LET_GO_AT - 2.0, LET_GO_AT)
        self.assertLess(max(abs(x["vel"]) for x in rest), 0.02, "the joint still moves: no rest at the plane")
        self.assertLess(abs(rest[-1]["pos"] - at_plane), 0.005, "rests at the plane")
        env = [max(abs(x["vel"]) for x in window(rows, t, t + 0.5)) for t in
               [onset["t"] + 0.5 * i for i in range(int((LET_GO_AT - onset["t"]) / 0.5))]]
        for a, b_ in zip(env[1:], env[2:]):
            self.assertLessEqual(b_, a + 0.1, env)
        print("\ncontact loop: joint 2 peak %.1f mm past the plane, rest %.2f mm past it, velocity envelope per "
              "0.5 s %s" % ((peak - at_plane) * 448, (rest[-1]["pos"] - at_plane) * 448,
                            " ".join("%.3f" % e for e in env)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
