#!/usr/bin/python3
"""The simulated follower and its world without a board: contact forces of
the plane and the box (spring, damper, never pulling), the first-order lag,
the force shaping against the board's filter and dead band, and the
teleoperation step's answer to a stale leader."""
import dataclasses
import math
import os
import sys
import unittest

# The test scripts' shared module is in Tests/integration.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from simtest import use_host_library  # noqa: E402

use_host_library()
from quorbilant import kinematics  # noqa: E402
from quorbilant.follower import Box, Environment, Follower, Plane  # noqa: E402
from quorbilant.states import State  # noqa: E402
from quorbilant.teleop import DelayedStates, ForceShaper, Teleop  # noqa: E402


def board_render(commands):
    """What the board makes of one force component sent every 5 ms, its
    filter having run on zeros since start: its 10 N dead band, then its
    0.5 Hz filter (the firmware's coefficients)."""
    out, prev_in, y = [], 0.0, 0.0
    for u in commands:
        u = 0.0 if -10.0 < u < 10.0 else u
        y = 0.9844144453917 * y + 0.00779277730415 * u + 0.00779277730415 * prev_in
        prev_in = u
        out.append(y)
    return out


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
    def test_surface_sent_as_a_contact_is_the_nearest_within_reach(self):
        floor = Plane((0, 0, 0.3), (0, 0, 1))
        box = Box((0.25, 0, 0.35), (0.05, 0.05, 0.05))
        env = Environment([floor, box])
        cases = [  # (tool, expected (point, normal) or None)
            ((0.0, 0.1, 0.32), ((0.0, 0.1, 0.3), (0, 0, 1))),         # 2 cm above the floor
            ((0.0, 0.1, 0.29), ((0.0, 0.1, 0.3), (0, 0, 1))),         # 1 cm into it
            ((0.0, 0.1, 0.40), None),                                 # out of reach
            ((0.18, 0.01, 0.37), ((0.2, 0.01, 0.37), (-1, 0, 0))),    # 2 cm before the box's -x face
            ((0.21, 0.01, 0.37), ((0.2, 0.01, 0.37), (-1, 0, 0))),    # 1 cm into the box through it
            ((0.25, 0.0, 0.41), ((0.25, 0.0, 0.4), (0, 0, 1))),       # above the box, the floor further
        ]
        for tool, want in cases:
            got = env.nearest_surface(tool, 0.03)
            if want is None:
                self.assertIsNone(got, tool)
                continue
            self.assertIsNotNone(got, tool)
            for a, b in zip(got[0] + got[1], want[0] + want[1]):
                self.assertAlmostEqual(a, b, places=9, msg=str(tool))

    def test_first_order_lag_and_stops(self):
        f = Follower(lag=0.1)
        for _ in range(20):  # 0.1 s in 5 ms steps
            f.step([1.0, 0, 0, 0, 0, 0], 0.005)
        self.assertAlmostEqual(f.q[0], 1 - math.exp(-1), places=9)
        self.assertEqual(f.tool, kinematics.tool_position(f.q))
        f.step([9.0] * 6, 10.0)
        self.assertEqual(f.q, [kinematics.JOINT_STOP] * 6, "commands beyond the end stops are held at them")
        self.assertEqual(Follower(lag=0).step([0.3] * 6, 0.005), kinematics.tool_position([0.3] * 6))


class Shaping(unittest.TestCase):
    def shaped(self, wanted, n, **kw):
        shaper = ForceShaper(**kw)
        return [shaper.command((wanted, 0.0, 0.0), 0.005)[0] for _ in range(n)]

    def test_rendered_force_follows_fast_and_settles(self):
        raw = board_render([20.0] * 200)
        shaped = board_render(self.shaped(20.0, 200, render_lag=0.02, limit=60.0))
        # 63 % of a 20 N step: after about 0.32 s sent as it is; shaped with
        # commands capped at 60 N, within 0.08 s; it settles at 20 N
        # without overshoot.
        self.assertLess(next(i for i, y in enumerate(raw) if y >= 12.6) * 0.005, 0.35)
        self.assertGreater(next(i for i, y in enumerate(raw) if y >= 12.6) * 0.005, 0.28)
        self.assertLess(next(i for i, y in enumerate(shaped) if y >= 12.6) * 0.005, 0.08)
        self.assertAlmostEqual(shaped[-1], 20.0, delta=0.2)
        self.assertLess(max(shaped), 20.5)

    def test_small_force_through_the_dead_band_and_the_limit(self):
        sent = self.shaped(5.0, 400, render_lag=0.02, limit=30.0)
        rendered = board_render(sent)
        self.assertTrue(all(u == 0.0 or 10.0 <= abs(u) <= 30.0 for u in sent))
        # 5 N sent as it is renders nothing; shaped it comes out as pulses
        # whose filtered mean is close to 5 N.
        self.assertEqual(max(board_render([5.0] * 400)), 0.0)
        tail = rendered[200:]
        self.assertAlmostEqual(sum(tail) / len(tail), 5.0, delta=0.6)
        self.assertLess(max(tail) - min(tail), 2.0)

    def test_model_decays_while_the_board_does_not_render(self):
        shaper = ForceShaper(render_lag=0.02, limit=60.0)
        for _ in range(100):
            shaper.command((30.0, 0.0, 0.0), 0.005)
        for _ in range(400):
            shaper.command((0.0, 0.0, 0.0), 0.005, rendering=False)
        self.assertLess(abs(shaper.model[0]), 0.1)
        self.assertEqual(ForceShaper(render_lag=None).command((4.0, -12.0, 70.0), 0.005), (0.0, -12.0, 60.0))


class Step(unittest.TestCase):
    def test_stale_leader_gets_zero_force_and_the_follower_waits(self):
        rest = kinematics.tool_position([0.0] * 6)
        loop = Teleop(Environment([Plane((0, 0, rest[2] + 0.01), (0, 0, 1), 2000, 0)]), lag=0.0, max_force=15.0,
                      render_lag=None)
        fresh = State(angles=(0.0,) * 6, pose=(), grip_held=True, holding=False, mode="drag",
                      force_feedback_on=True, error="", board_ms=0, host_time=0.0)
        force = loop.step(fresh, 0.005)
        self.assertAlmostEqual(force[2], 15.0, msg="20 N of spring, capped at max_force")
        self.assertEqual(loop.contact, force)
        q_before = list(loop.follower.q)
        stale = dataclasses.replace(fresh, angles=(0.5,) * 6, stale=True)
        self.assertEqual(loop.step(stale, 0.005), (0.0, 0.0, 0.0))
        self.assertEqual(loop.follower.q, q_before)
        self.assertEqual(loop.step(None, 0.005), (0.0, 0.0, 0.0))

    def test_an_added_delay_shows_each_state_that_much_later_as_it_arrived(self):
        def state(ms, arrived, stale=False):
            return State(angles=(ms / 1000.0,) * 6, pose=(), grip_held=True, holding=False, mode="drag",
                         force_feedback_on=True, error="", board_ms=ms, host_time=arrived, stale=stale)

        late = DelayedStates(0.045)
        # The stream polled every 10 ms, a new state every 30 ms; the third
        # goes stale on the host before the delay is over.
        seen = []
        for i in range(20):
            now = 100.0 + i * 0.01
            k = i // 3
            latest = state(k * 30, 100.0 + k * 0.03, stale=(k == 2 and i % 3 == 2))
            out = late.take(latest, now)
            seen.append(out.board_ms if out is not None else None)
            if out is not None:
                self.assertGreaterEqual(now - out.host_time, 0.045)
                self.assertFalse(out.stale, "a state keeps the staleness it had on arrival")
        self.assertEqual(seen[:5], [None] * 5)
        self.assertEqual(seen[5:9], [0, 0, 0, 30])
        self.assertEqual(seen[-1], 120)
        fresh = state(0, 0.0)
        self.assertIs(DelayedStates(0).take(fresh, 5.0), fresh)


if __name__ == "__main__":
    unittest.main(verbosity=2)
