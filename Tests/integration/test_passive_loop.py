#!/usr/bin/python3
"""Loops that could pump energy into the dragged arm, in the whole simulator,
realtime, from scenario commands and armctl teleop only (drag with force
feedback on, the board's parameters as they come, the default 30 ms state
period):

- the default teleop (contacts, the default plane and box) with every joint
  free: the hand pushes joint 2 alone until the tool meets the plane, and
  the arm comes to rest against it, never near an end stop;
- a hostile host: plain forces closing a 2000 N/m spring (20 N·s/m) through
  itself, the host's 30 ms states, the board's filter and the follower's lag
  (`armctl teleop --no-contact`), against the hand of the loop test (joints
  1 and 3 to 6 held, joint 2 pushed towards a plane 2 cm from the tool), and
  with every joint free. Without the force path's energy books the arm
  swings there at the drag's speed limit for as long as the push lasts (with
  free joints it wanders along the plane as fast); with them it comes to
  rest.

Each case prints its figures: the fastest joint per half second from the
push, the rest, and the board's force-path lines."""
import csv
import os
import re
import subprocess
import tempfile
import unittest

from simtest import SRC, NetBoard

ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")
PUSH_AT, LET_GO_AT, END = 6.0, 14.0, 16.0
START = """2 type robot init\\r
3 grip press
3.5 type robot enable 0\\r
3.7 type robot force 1\\r
"""
HELD = "".join("%g move %d 0 %g\n" % (PUSH_AT, j, END - PUSH_AT) for j in (1, 3, 4, 5, 6))
PUSH = "%g push 2 0.5\n%g push 2 0\n" % (PUSH_AT, LET_GO_AT)
HOSTILE = ["--no-contact", "--stiffness", "2000", "--damping", "20", "--plane", "0,0.02,0", "--normal", "0,-1,0",
           "--no-box"]
CASES = {
    "default teleop, free joints": (START + PUSH, []),
    "hostile plain-force spring": (START + HELD + PUSH, HOSTILE),
    "hostile plain-force spring, free joints": (START + PUSH, HOSTILE),
}


def run(scenario, options):
    with tempfile.TemporaryDirectory() as tmp:
        scen = os.path.join(tmp, "scenario.txt")
        with open(scen, "w") as f:
            f.write(scenario)
        trace = os.path.join(tmp, "trace.csv")
        b = NetBoard(tmp, ["--scenario", scen, "--trace", trace + ":100"], until=END + 0.5)
        try:
            assert b.wait_serial(b"RobotForce:1", 30), b.log()[-2000:]
            r = subprocess.run(["/usr/bin/python3", ARMCTL, "--ports", str(b.base), "teleop", "--seconds",
                                str(END - 4.5), "--quiet"] + options, capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            b.proc.wait(60)
            log = b.log().decode(errors="replace")
        finally:
            b.stop()
        with open(trace) as f:
            rows = [{k: float(v) for k, v in x.items()} for x in csv.DictReader(f)]
    return rows, log


def fastest(row):
    return max(abs(row["vel%d" % j]) for j in range(1, 7))


class PassiveLoop(unittest.TestCase):
    def test_the_arm_comes_to_rest_and_never_reaches_an_end_stop(self):
        for name, (scenario, options) in CASES.items():
            with self.subTest(name):
                rows, log = run(scenario, options)
                pushed = [r for r in rows if PUSH_AT <= r["time_s"] < LET_GO_AT]
                env = [max(fastest(r) for r in pushed if t <= r["time_s"] < t + 0.5)
                       for t in [PUSH_AT + 0.5 * i for i in range(int((LET_GO_AT - PUSH_AT) / 0.5))]]
                rest = [r for r in pushed if r["time_s"] >= LET_GO_AT - 2.0]
                lines = [l for l in log.splitlines() if "force path" in l]
                print("\n%s: fastest joint per 0.5 s from the push %s rad/s; at rest joint 2 %.3f rad, tool "
                      "(%.3f, %.3f, %.3f) m; end-stop hits %d; %s" % (
                          name, " ".join("%.2f" % e for e in env), rest[-1]["pos2"], rest[-1]["tool_x"],
                          rest[-1]["tool_y"], rest[-1]["tool_z"], rows[-1]["stop_hits"],
                          "; ".join(re.sub(r"^.*\] ", "", l) for l in lines) or "no force-path line"))
                self.assertEqual(rows[-1]["stop_hits"], 0, "an end stop was reached")
                self.assertLess(max(abs(r["pos%d" % j]) for r in rows for j in range(1, 7)), 2.7,
                                "a joint went past the working range")
                # Never thrown: no joint faster than the drag's speed limit
                # (1.5 rad/s) with room for its braking.
                self.assertLess(max(env), 2.0, env)
                # At rest over the last two seconds of the push.
                self.assertLess(max(fastest(r) for r in rest), 0.05, "the arm still moves: %s" % env)
                if name.startswith("default"):
                    # Against the default plane (z = 0.30): within a few
                    # millimetres of it, not floating above.
                    self.assertLess(abs(rest[-1]["tool_z"] - 0.30), 0.005, rest[-1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
