#!/usr/bin/python3
"""The simulated follower and its world without a board: contact forces of
the plane and the box (spring, damper, never pulling), the first-order lag,
and the teleoperation step's answer to a stale leader."""
import dataclasses
import math
import unittest

from hosttest import quorbilant  # noqa: F401  (the library on the path)

from quorbilant import kinematics
from quorbilant.follower import Box, Environment, Follower, Plane
from quorbilant.states import State
from quorbilant.teleop import Teleop


class Contact(unittest.TestCase):
    def test_plane_spring_damper_never_pulls(self):
        floor = Plane((0, 0, 0.3), (0, 0, 2.0), stiffness=1000, damping=50)
        env = Environment([floor])
        cases = [  # (tool z, tool speed z, expected force z)
            (0.31, 0.0, 0.0),        # above: free
            (0.29, 0.0, 10.0),       # 10 mm in
            (0.29, -0.1, 15.0),      # going in: damper adds
            (0.29, 0.1, 5.0),        # coming out: damper takes away
            (0.29, 1.0, 0.0),        # leaving fast: never a pull
        ]
        for z, vz, fz in cases:
            with self.subTest(z=z, vz=vz):
                f = env.force((0.1, -0.2, z), (0.0, 0.0, vz))
                self.assertAlmostEqual(f[2], fz)
                self.assertEqual(f[:2], (0.0, 0.0))
        with self.assertRaises(ValueError):
            Plane((0, 0, 0), (0, 0, 0))

    def test_box_pushes_out_through_the_nearest_face(self):
        box = Box((0.2, 0.0, 0.3), (0.05, 0.05, 0.05), stiffness=1000, damping=0)
        cases = [
            ((0.16, 0.0, 0.3), (-10.0, 0.0, 0.0)),   # 10 mm behind the -x face
            ((0.2, 0.04, 0.3), (0.0, 10.0, 0.0)),    # 10 mm inside the +y face
            ((0.2, 0.0, 0.345), (0.0, 0.0, 5.0)),    # 5 mm under the top
            ((0.26, 0.0, 0.3), (0.0, 0.0, 0.0)),     # outside
        ]
        for p, want in cases:
            with self.subTest(p=p):
                for got, w in zip(Environment([box]).force(p, (0, 0, 0)), want):
                    self.assertAlmostEqual(got, w)


class Lag(unittest.TestCase):
    def test_first_order_lag_and_stops(self):
        f = Follower(lag=0.1)
        for _ in range(20):  # 0.1 s in 5 ms steps
            f.step([1.0, 0, 0, 0, 0, 0], 0.005)
        self.assertAlmostEqual(f.q[0], 1 - math.exp(-1), places=9)
        self.assertEqual(f.tool, kinematics.tool_position(f.q))
        f.step([9.0] * 6, 10.0)
        self.assertEqual(f.q, [kinematics.JOINT_STOP] * 6, "commands beyond the end stops are held at them")
        self.assertEqual(Follower(lag=0).step([0.3] * 6, 0.005), kinematics.tool_position([0.3] * 6))


class Step(unittest.TestCase):
    def test_stale_leader_gets_zero_force_and_the_follower_waits(self):
        rest = kinematics.tool_position([0.0] * 6)
        loop = Teleop(Environment([Plane((0, 0, rest[2] + 0.01), (0, 0, 1), 2000, 0)]), lag=0.0, max_force=15.0)
        fresh = State(angles=(0.0,) * 6, pose=(), grip_held=True, holding=False, mode="drag",
                      force_feedback_on=True, error="", board_ms=0, host_time=0.0)
        force = loop.step(fresh, 0.005)
        self.assertAlmostEqual(force[2], 15.0, msg="20 N of spring, capped at max_force")
        q_before = list(loop.follower.q)
        stale = dataclasses.replace(fresh, angles=(0.5,) * 6, stale=True)
        self.assertEqual(loop.step(stale, 0.005), (0.0, 0.0, 0.0))
        self.assertEqual(loop.follower.q, q_before)
        self.assertEqual(loop.step(None, 0.005), (0.0, 0.0, 0.0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
