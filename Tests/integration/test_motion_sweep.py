#!/usr/bin/python3
"""The arm under control in motion, end to end in free pacing: flicks of
every joint let go in drag, host forces with no hand on the arm, resets with
the arm at rest, and motor faults in drag, at several postures, with the
world's friction and gravity off the firmware's model. Judged from the trace:

  - no joint ever reaches an end stop (the trace's stop_hits stays 0; in a
    fault run the faulted joint may fall, as nothing drives it);
  - let go at up to 2 rad/s with no model error, a joint travels under
    0.3 rad, and with no model error the joints the hand did not move stay
    within 10 mrad; 50 ms after any let-go every joint is below the drag
    speed limit and stays below;
  - a reset keeps every joint within 20 mrad; a fault moves no healthy
    joint more than 20 mrad;
  - a 0.3 N·m push on joint 2 at (0.5, 0.2) reaches 0.3 rad/s within 0.5 s.

By default a sample runs (`make test`); QSIM_MOTION_SWEEP=full (`make
motion-sweep`) runs every posture, speed, friction and model error. The
figures go to stderr as a table (docs/arm.md has them).
"""

import os
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor


from simtest import ScenarioRun

FULL = os.environ.get("QSIM_MOTION_SWEEP", "") == "full"
# (q2, q3) in the motors' frame.
POSES = [(0.0, 0.0), (0.5, 0.2), (1.0, 0.3), (-0.8, 0.6)] if FULL else [(0.5, 0.2), (1.0, 0.3)]
# Rated speeds of the joints' motors (4340 on joints 1 to 3, 4310 on 4 to 6).
RATED = [3.77, 3.77, 3.77, 12.56, 12.56, 12.56]
SPEEDS = [0.5, 1.0, 2.0, "rated"] if FULL else [2.0, "rated"]
FRICTION = [0.7, 1.0, 1.3] if FULL else [0.7, 1.3]
MODEL_ERROR = [0, -5, 5] if FULL else [0, 5]
VMAX = 1.5          # the drag speed limit's default (rad/s)
HAND_TRAVEL = 0.4   # how far the hand swings a joint before it lets go (rad)
SETTLE = 1.5
HZ = 200


def setup(pose):
    """Drag entered and the hand takes joints 2 and 3 to the posture; hands
    off from 4.2 s."""
    q2, q3 = pose
    return ("2 type robot init\\r\n2.5 grip press\n3 type robot enable 0\\r\n"
            f"3.2 move 2 {q2} 0.8\n3.2 move 3 {q3} 0.8\n")


class Run(ScenarioRun):
    def __init__(self, tmp, name, scenario, until, extra=()):
        super().__init__(tmp, name, scenario, until, HZ, list(extra))
        self.name = name

    def run(self):
        p = subprocess.run(self.cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        self.status = p.returncode
        self.read_outputs(p.stderr)
        return self


def run_all(runs):
    with ThreadPoolExecutor(max_workers=max(2, min(8, os.cpu_count() or 2))) as pool:
        return list(pool.map(lambda r: r.run(), runs))


def world(friction, error):
    return ["--friction-scale", str(friction), "--model-error", str(error)]


# ---- the runs ---------------------------------------------------------------------------

def flick_run(tmp, pose, friction, error):
    """Every joint flicked at every speed in turn, alternately either way."""
    lines, flicks, t, sign = [setup(pose)], [], 6.0, 1
    for j in range(1, 7):
        for s in SPEEDS:
            v = RATED[j - 1] if s == "rated" else s
            secs = max(0.03, HAND_TRAVEL / v)
            lines.append(f"{t:.3f} flick {j} {sign * v} {secs:.3f}\n")
            flicks.append((j, v, t))
            t += secs + SETTLE
            sign = -sign
    name = f"flick-{pose[0]}-{pose[1]}-f{friction}-e{error}"
    r = Run(tmp, name, "".join(lines), round(t + 0.1, 3), world(friction, error))
    r.pose, r.friction, r.error, r.flicks = pose, friction, error, flicks
    return r


FORCES = [(40, 0, 0), (-40, 0, 0), (0, 40, 0), (0, -40, 0), (0, 0, 40), (0, 0, -40),
          (1000, 0, 0), (0, -1000, 0), (0, 0, 1000), (0, 0, -1000), (-577, 577, 577)]


def force_run(tmp, pose, force_type):
    """Host forces renewed every 0.1 s for 2.5 s each, no hand on the arm."""
    lines = [setup(pose), f'4.5 type param set {{\\"force_type\\":{force_type}}}\\r\n', "4.8 type robot force 1\\r\n"]
    t = 5.0
    for f in FORCES:
        end = t + 2.5
        while t < end:
            lines.append(f"{t:.2f} type robot tor {f[0]} {f[1]} {f[2]}\\r\n")
            t += 0.1
        t += 0.5
    r = Run(tmp, f"force-{pose[0]}-{pose[1]}-t{force_type}", "".join(lines), round(t, 2))
    r.pose, r.force_type = pose, force_type
    return r


def reset_run(tmp, pose):
    """A reset holding where the grip was let go, then one dragging with no
    hand."""
    s = setup(pose) + "5 grip release\n6 reset\n9 grip press\n9.5 type robot enable 0\\r\n11 reset\n"
    r = Run(tmp, f"reset-{pose[0]}-{pose[1]}", s, 14.0)
    r.pose, r.spans = pose, ((6.0, 8.9), (11.0, 13.9))
    return r


FAULT_KINDS = {"fault": "{t} motor {m} fault 8\n{c} motor {m} fault 0\n",
               "silent": "{t} motor {m} silent\n{c} motor {m} answer\n",
               "power cycle": "{t} motor {m} powercycle 0.3\n"}


def fault_run(tmp, pose, motor, kind):
    s = setup(pose) + FAULT_KINDS[kind].format(t=5.0, c=5.3, m=motor)
    r = Run(tmp, f"fault-{pose[0]}-{pose[1]}-m{motor}-{kind.replace(' ', '_')}", s, 7.0)
    r.pose, r.motor, r.kind = pose, motor, kind
    return r


# The torque each joint's motor gives (4340 on joints 1 to 3, 4310 on 4 to 6).
MOTOR_MAX = [28.0, 28.0, 28.0, 10.0, 10.0, 10.0]


def hand_push_run(tmp, pose, gravity):
    """Each joint pushed towards either end with 0.8 x (what its motor gives
    less the gravity on it) for 2 s, then let go; gravity holds the largest
    gravity torque on the joint at the posture (N·m, from the sweep's own
    rough bound)."""
    lines, t = [setup(pose)], 5.0
    for j in range(1, 7):
        for sign in (1, -1):
            nm = sign * 0.8 * (MOTOR_MAX[j - 1] - gravity[j - 1])
            lines.append(f"{t:.2f} push {j} {nm:.2f}\n{t + 2.0:.2f} push {j} 0\n")
            t += 3.0
    r = Run(tmp, f"hand-{pose[0]}-{pose[1]}", "".join(lines), round(t, 2))
    r.pose = pose
    return r


def push_run(tmp):
    s = setup((0.5, 0.2)) + "5 push 2 0.3\n5.5 push 2 0\n7 push 2 -0.3\n7.5 push 2 0\n"
    return Run(tmp, "push", s, 9.0)


# ---- judging ---------------------------------------------------------------------------

def pos(r, j):
    return r[f"pos{j}"]


def flick_figures(run, j, v, t0):
    """Speed at let-go, travel after it, when every joint was below the
    speed limit for good, and how far the other joints moved."""
    rows = run.between(t0, t0 + max(0.03, HAND_TRAVEL / v) + SETTLE)
    held = [r for r in rows if r[f"hand{j}"] != 0.0]
    let_go = next(r for r in rows if held and r["time_s"] > held[0]["time_s"] and r[f"hand{j}"] == 0.0)
    tl = let_go["time_s"]
    after = [r for r in rows if r["time_s"] >= tl]
    travel = max(abs(pos(r, j) - pos(let_go, j)) for r in after)
    fast = [r["time_s"] for r in after if max(abs(r[f"vel{k}"]) for k in range(1, 7)) >= VMAX]
    below = (fast[-1] - tl + 1.0 / HZ) if fast else 0.0
    others = max(abs(pos(r, k) - pos(let_go, k)) for r in after for k in range(1, 7) if k != j)
    return abs(let_go[f"vel{j}"]), travel, below, others


class MotionSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qsim-motion-")
        t = cls.tmp.name
        cls.flicks = [flick_run(t, p, f, e) for p in POSES for f in FRICTION for e in MODEL_ERROR]
        if not FULL:
            cls.flicks.append(flick_run(t, (0.5, 0.2), 1.0, 0))
        cls.forces = [force_run(t, p, ft) for p in POSES for ft in ((0, 1) if FULL else (0,))]
        cls.resets = [reset_run(t, p) for p in POSES]
        motors = range(1, 7) if FULL else (2, 5)
        fault_poses = POSES if FULL else POSES[:1]
        cls.faults = [fault_run(t, p, m, k) for p in fault_poses for m in motors for k in FAULT_KINDS]
        cls.push = push_run(t)
        # Gravity bounds: joint 2 carries at most 7.7 N·m, joint 3 2.7, the
        # wrist's 0.4; joints 1 and 6 none.
        cls.hands = [hand_push_run(t, p, (0.0, 7.7, 2.7, 0.4, 0.4, 0.0)) for p in POSES]
        run_all(cls.flicks + cls.forces + cls.resets + cls.faults + [cls.push] + cls.hands)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def ran(self, run):
        self.assertEqual(run.status, 0, f"{run.name}: {run.stderr[-1500:]}")
        self.assertTrue(run.rows, run.name)

    def test_flicks_let_go_come_to_rest(self):
        table = {}
        for run in self.flicks:
            self.ran(run)
            with self.subTest(run=run.name):
                self.assertEqual(run.rows[-1]["stop_hits"], 0.0, "an end stop was reached")
                for j, v, t0 in run.flicks:
                    v_go, travel, below, others = flick_figures(run, j, v, t0)
                    self.assertLessEqual(below, 0.05, f"joint {j} at {v}: above the speed limit {below:.3f} s")
                    if run.error == 0 and v <= 2.0:
                        self.assertLess(travel, 0.3, f"joint {j} let go at {v_go:.2f} rad/s")
                    if run.error == 0:
                        self.assertLess(others, 0.01, f"joints the hand did not move, flicking {j} at {v}")
                    key = (run.error, "rated" if v in RATED and v > 2.0 else v)
                    worst = table.get(key, (0, 0, 0, 0))
                    table[key] = tuple(max(a, b) for a, b in zip(worst, (v_go, travel, below, others)))
        print("\nflicks let go in drag (worst over postures, joints and friction "
              + "/".join(map(str, FRICTION)) + "):", file=sys.stderr)
        print("| model error | hand speed | speed at let-go | travel after it | over the limit after it "
              "| other joints moved |\n|---|---|---|---|---|---|", file=sys.stderr)
        for (e, v), (v_go, travel, below, others) in sorted(table.items(), key=lambda kv: (kv[0][0], str(kv[0][1]))):
            print(f"| {e:+d} % | {v} | {v_go:.2f} rad/s | {travel:.3f} rad | {below * 1000:.0f} ms "
                  f"| {others * 1000:.1f} mrad |", file=sys.stderr)

    def test_model_error_at_rest(self):
        # Hands off from 4.2 s; the first flick at 6 s.
        lines = []
        for run in self.flicks:
            self.ran(run)
            drift = max(abs(pos(r, j) - pos(run.at(4.5), j)) for r in run.between(4.5, 5.95) for j in (2, 3))
            lines.append((run.error, run.pose, run.friction, drift))
            if run.error == 0:
                self.assertLess(drift, 0.002, run.name)
        print("\ndrift at rest over 1.45 s, joints 2 and 3: "
              + ", ".join(f"{e:+d} % at {p} (friction {f}): {d * 1000:.2f} mrad" for e, p, f, d in sorted(lines)),
              file=sys.stderr)

    def test_host_forces_with_no_hand(self):
        worst = 0.0
        for run in self.forces:
            self.ran(run)
            with self.subTest(run=run.name):
                self.assertEqual(run.rows[-1]["stop_hits"], 0.0, "an end stop was reached")
                worst = max(worst, max(abs(r[f"vel{j}"]) for r in run.rows for j in range(1, 7)))
                reach = max(abs(pos(r, j)) for r in run.rows for j in range(1, 7))
                self.assertLess(reach, 2.95)
        print(f"\nhost forces up to 1000 N, no hand: fastest joint {worst:.2f} rad/s, no end stop", file=sys.stderr)

    def test_a_hand_pushing_a_joint_to_its_limit_does_not_reach_the_end_stop(self):
        reach = 0.0
        for run in self.hands:
            self.ran(run)
            with self.subTest(run=run.name):
                self.assertEqual(run.rows[-1]["stop_hits"], 0.0, "an end stop was reached")
                reach = max(reach, max(abs(pos(r, j)) for r in run.rows for j in range(1, 7)))
        print(f"\nhand torque 0.8 x (motor's torque less gravity) towards each end: furthest joint at {reach:.3f} rad "
              "(soft limits at 2.7, end stops at 3.0)", file=sys.stderr)
        self.assertLess(reach, 2.95)

    def test_resets_keep_the_arm_where_it_was(self):
        worst = 0.0
        for run in self.resets:
            self.ran(run)
            for at, until in run.spans:
                before = run.at(at - 0.01)
                moved = max(abs(pos(r, j) - pos(before, j)) for r in run.between(at, until) for j in range(1, 7))
                worst = max(worst, moved)
                self.assertLess(moved, 0.020, f"{run.name} at {at}")
        print(f"\nresets at rest: joints moved {worst * 1000:.2f} mrad at most", file=sys.stderr)

    def test_faults_in_drag_leave_the_healthy_joints_where_they_were(self):
        worst = 0.0
        for run in self.faults:
            self.ran(run)
            before = run.at(4.99)
            moved = max(abs(pos(r, j) - pos(before, j)) for r in run.between(5.0, 6.9) for j in range(1, 7)
                        if j != run.motor)
            worst = max(worst, moved)
            self.assertLess(moved, 0.020, run.name)
            self.assertIn(b"drag ended by a motor fault", run.out, run.name)
        print(f"\nfaults in drag: healthy joints moved {worst * 1000:.2f} mrad at most", file=sys.stderr)

    def test_a_light_push_floats_the_arm(self):
        run = self.push
        self.ran(run)
        for t0 in (5.0, 7.0):
            fast = [r["time_s"] - t0 for r in run.between(t0, t0 + 0.5) if abs(r["vel2"]) >= 0.3]
            self.assertTrue(fast, f"0.3 N·m at {t0} s did not reach 0.3 rad/s within 0.5 s")
            print(f"\n0.3 N·m push on joint 2 at (0.5, 0.2): 0.3 rad/s after {fast[0]:.3f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
