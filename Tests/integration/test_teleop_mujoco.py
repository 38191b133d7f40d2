#!/usr/bin/python3
"""A teleoperation with the follower on MuJoCo, in the simulator, realtime:
the operator's hand (scenario commands) leads the dragged leader into the
pose that holds the follower's tool out over the table and then turns the
base, so the follower's tool pushes the box along; `armctl teleop
--follower mujoco --record` records it. The episode, read with h5py, has
every step's fields, time that only runs forward, the engine's contact force
while the box moved, and a follower that tracked its command; it replays as
a scenario in which the simulated hand takes the leader along the same
path."""
import os
import re
import subprocess
import tempfile
import unittest

import h5py
import numpy as np

from simtest import BUILD, SIM, SRC, NetBoard, trace_rows

ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")
FOLLOWER = os.path.join(BUILD, "quorbilant-follower")
# The pose (shaft angles of the simulated arm: the host's, with joints 2, 3
# and 5 negated) with the shoulder tipped toward +y, the forearm level and
# the wrist turning the tool down over the table; then the base turns. The
# hand's half-cosine moves peak at pi/2 times their mean speed: over 2 s the
# wrist's 1.571 rad stays below the drag's 1.5 rad/s speed limit.
POSE = {1: 0.0, 2: 0.9, 3: -0.6708, 4: 0.0, 5: -1.5708, 6: 0.0}
TURN = 0.6
SCENARIO = "\n".join(
    ["2 type robot init\\r", "3 grip press", "3.5 type robot enable 0\\r"]
    + ["4.5 move %d %g 2" % (j, a) for j, a in POSE.items()]
    + ["6.5 move %d %g 4" % (j, a) for j, a in POSE.items() if j != 1]
    + ["6.5 move 1 %g 3" % TURN]) + "\n"


@unittest.skipUnless(os.access(FOLLOWER, os.X_OK), "quorbilant-follower not built (libmujoco-dev missing)")
class MujocoTeleop(unittest.TestCase):
    def test_the_follower_pushes_the_box_recorded_and_replayed(self):
        with tempfile.TemporaryDirectory(prefix="qsim-mj-") as tmp:
            scen = os.path.join(tmp, "scenario.txt")
            with open(scen, "w") as f:
                f.write(SCENARIO)
            episode = os.path.join(tmp, "push.h5")
            b = NetBoard(tmp, ["--scenario", scen], until=14)
            try:
                assert b.wait_serial(b"RobotEnable:0", 30), b.log()[-2000:]
                r = subprocess.run(["/usr/bin/python3", ARMCTL, "--ports", str(b.base), "teleop", "--follower",
                                    "mujoco", "--seconds", "7", "--record", episode],
                                   capture_output=True, text=True, timeout=90,
                                   env=dict(os.environ, QUORBILANT_FOLLOWER=FOLLOWER))
            finally:
                b.stop()
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            m = re.search(r"box from \(([^)]*)\) to \(([^)]*)\)", r.stdout)
            self.assertIsNotNone(m, r.stdout)
            start, end = (np.array([float(x) for x in g.split(",")]) for g in m.groups())
            print("box from %s to %s" % (start, end))
            self.assertGreater(float(np.linalg.norm((end - start)[:2])), 0.03, "the box was not pushed")
            self.assertAlmostEqual(float(end[2]), float(start[2]), delta=0.01, msg="the box slides, upright")

            with h5py.File(episode, "r") as f:
                T = f["timestamp"].shape[0]
                self.assertGreater(T, 500, "7 s of steps at 200 a second, less the start")
                for name, width in (("observations/qpos", 6), ("observations/qvel", 6), ("observations/effort", 6),
                                    ("observations/follower_qpos", 6), ("action", 6),
                                    ("observations/contact_force", 3)):
                    self.assertEqual(f[name].shape, (T, width), name)
                    self.assertTrue(np.isfinite(f[name][()]).all(), name)
                self.assertEqual(f["observations/grip"].shape, (T,))
                self.assertEqual(f["board_ms"].shape, (T,))
                self.assertTrue((np.diff(f["timestamp"][()]) > 0).all(), "time runs forward")
                self.assertTrue((np.diff(f["board_ms"][()]) >= 0).all())
                self.assertEqual(f.attrs["follower"], "mujoco")
                force = np.linalg.norm(f["observations/contact_force"][()], axis=1)
                action, follower = f["action"][()], f["observations/follower_qpos"][()]
                qpos = f["observations/qpos"][()]
            self.assertGreater(int((force > 0.5).sum()), 20, "the engine's contact force at the tool")
            self.assertTrue(np.array_equal(action, qpos), "the follower is commanded the leader's angles")
            # The servos track their command; gravity and the box bend them a little.
            self.assertLess(float(np.abs(follower[-100:] - action[-100:]).max()), 0.05)
            self.assertAlmostEqual(float(qpos[-1][0]), TURN, delta=0.05)

            scen2 = os.path.join(tmp, "repeat.txt")
            r = subprocess.run(["/usr/bin/python3", ARMCTL, "replay", episode, "--to-scenario", scen2],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            trace = os.path.join(tmp, "trace.csv")
            with h5py.File(episode, "r") as f:
                span = float(f["timestamp"][-1] - f["timestamp"][0])
            sim = subprocess.run([SIM, "--time", "free", "--until", str(4 + span + 1), "--scenario", scen2, "--trace",
                                  trace + ":50", "--serial", os.path.join(tmp, "repeat.log"), "--usb", "off",
                                  "--state", os.path.join(tmp, "state2")],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
            self.assertEqual(sim.returncode, 0, sim.stderr)
            last = trace_rows(trace)[-1]
            self.assertAlmostEqual(last["pos1"], TURN, delta=0.05)
            self.assertAlmostEqual(last["pos2"], POSE[2], delta=0.05)


if __name__ == "__main__":
    unittest.main(verbosity=2)
