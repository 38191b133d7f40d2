#!/usr/bin/python3
"""The arm end to end, driven only from the console and the operator's hand
and grip button: start with six motors, hold, drag and let go, hold again,
move to zero, the identification motion, and a motor fault in drag mode.
Judged afterwards from the serial text and the world's trace."""

import subprocess
import sys
import tempfile
import unittest

from simtest import LOG_LINE, ScenarioRun

# Drag and let go: the hand takes joint 2 to 0.5 rad and lets go about 6.2 s;
# the arm is judged from 7 s to 17 s. A first `robot enable 0` without the
# grip must not drag.
DRAG = """
2 type robot init\\r
2.5 type robot enable 0\\r
3 grip press
3.5 type robot enable 0\\r
5 move 2 0.5 1
18 grip release
26 type robot zero\\r
"""
DRAG_UNTIL = 32
LET_GO, JUDGED_UNTIL = 7.0, 17.0

# Drag again where gravity loads the arm: the hand takes joints 2 and 3 to
# -0.5 / 0.4 rad, the grip is released (position mode), then drag is entered
# a second time there with the hand still on the arm, as it is when the grip
# is held. While the motors change mode they produce no torque for two or
# three cycles; the hand takes that, and once it lets go (9.7 s) the arm must
# stay.
REDRAG = """
2 type robot init\\r
3 grip press
3.5 type robot enable 0\\r
4 move 2 -0.5 1
4 move 3 0.4 1
6 grip release
8.5 grip press
8.5 move 2 -0.505 1
8.5 move 3 0.4025 1
9 type robot enable 0\\r
"""
REDRAG_UNTIL = 14
REDRAG_LET_GO = 9.7

IDENTIFY = """
1 type robot identify\\r
2 type robot init\\r
3 type robot identify\\r
4 type robot identify\\r
"""
IDENTIFY_UNTIL = 215

# Joint 1 carries no gravity, so its motor may fault without the arm falling.
# The grip is released during the fault: the frozen drag machine acts on it
# only once the motor answers normally again.
FAULT = """
2 type robot init\\r
3 grip press
3.5 type robot enable 0\\r
6 motor 1 fault 9
6.3 grip release
7 motor 1 fault 0
"""
FAULT_UNTIL = 12

# Resets with the arm at rest: first holding where the grip was let go,
# then dragging with no hand on it (the grip held), at postures gravity
# loads. The motors keep their last command while the bus is silent; the
# restarted board finds them enabled and keeps them so.
RESETS = """
2 type robot init\\r
2.5 grip press
3 type robot enable 0\\r
3.2 move 2 0.5 0.5
3.2 move 3 0.2 0.5
3.2 move 4 0.6 0.5
5 grip release
7 reset
10 grip press
10.5 type robot enable 0\\r
11 move 2 -0.8 0.5
11 move 3 0.6 0.5
13 reset
"""
RESETS_UNTIL = 16.0
# Each reset, and until when the operator leaves the arm alone after it.
RESET_SPANS = ((7.0, 10.9), (13.0, RESETS_UNTIL - 0.05))

# The buttons are the world's: held across a system reset, the restarted
# firmware finds the grip pressed at once.
BUTTONS_RESET = """
1 grip press
1 key press
2 key release
3 reset
"""
BUTTONS_UNTIL = 5
BANNER = b"\r\nquorbilant robot arm firmware... \r\n"



class Run(ScenarioRun):
    """One simulator run of a scenario, started at once, judged later."""

    def __init__(self, tmp, name, scenario, until, extra=(), hz=100):
        super().__init__(tmp, name, scenario, until, hz, extra)
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._done = False

    def finish(self):
        if not self._done:
            _, err = self.proc.communicate(timeout=500)
            self.read_outputs(err)
            self.logs = [(int(m.group(3)), m.group(2).decode(), m.group(4).decode(errors="replace"))
                         for m in LOG_LINE.finditer(self.out)]
            self._done = True
        return self

    def first_tick(self, text):
        for tick, _, msg in self.logs:
            if text in msg:
                return tick
        return None


def joints(row, what="pos"):
    return [row[f"{what}{j}"] for j in range(1, 7)]


def drift(run, t0, t1):
    """Largest change of any joint's position from t0 over [t0, t1]."""
    start = joints(run.at(t0))
    return max(abs(p - s) for r in run.between(t0, t1) for p, s in zip(joints(r), start))


RUNS = {}


def setUpModule():
    global TMP
    TMP = tempfile.TemporaryDirectory(prefix="qsim-arm-")
    # All at once: each is one process on the same virtual board.
    RUNS["drag"] = Run(TMP.name, "drag", DRAG, DRAG_UNTIL)
    RUNS["drag5"] = Run(TMP.name, "drag5", DRAG, DRAG_UNTIL, ["--model-error", "5"])
    RUNS["redrag"] = Run(TMP.name, "redrag", REDRAG, REDRAG_UNTIL)
    RUNS["identify"] = Run(TMP.name, "identify", IDENTIFY, IDENTIFY_UNTIL, hz=50)
    RUNS["fault"] = Run(TMP.name, "fault", FAULT, FAULT_UNTIL)
    RUNS["buttons"] = Run(TMP.name, "buttons", BUTTONS_RESET, BUTTONS_UNTIL)
    RUNS["resets"] = Run(TMP.name, "resets", RESETS, RESETS_UNTIL)


def tearDownModule():
    for r in RUNS.values():
        if r.proc.poll() is None:
            r.proc.kill()
    TMP.cleanup()


class Common(unittest.TestCase):
    def test_every_run_ends_and_no_cycle_overruns(self):
        for name, run in RUNS.items():
            with self.subTest(run=name):
                run.finish()
                self.assertEqual(run.proc.returncode, 0, run.stderr)
                self.assertNotIn(b"task execution timeout", run.out)
                self.assertNotIn(b"schedule timeout", run.out)

    def test_start_order(self):
        run = RUNS["drag"].finish()
        ticks = [run.first_tick(t) for t in ("Robot Init suc", "Init suc", "Start ctrl loop")]
        self.assertNotIn(None, ticks, run.out[-3000:])
        # "Init suc" also matches the robot's own line: look for the control
        # task's after it.
        own = [t for t, tag, msg in run.logs if tag == "ROBOT" and msg == "Init suc"]
        self.assertEqual(len(own), 1)
        self.assertLessEqual(ticks[0], own[0])
        self.assertLessEqual(own[0], ticks[2])


class Drag(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = RUNS["drag"].finish()

    def test_init_holds_the_arm(self):
        r = self.sim.at(2.4)
        self.assertEqual([r[f"enabled{j}"] for j in range(1, 7)], [1.0] * 6)
        self.assertEqual([r[f"mode{j}"] for j in range(1, 7)], [2.0] * 6)
        self.assertLess(drift(self.sim, 2.2, 2.9), 0.005)

    def test_no_drag_without_the_grip(self):
        self.assertEqual([self.sim.at(2.9)[f"mode{j}"] for j in range(1, 7)], [2.0] * 6)
        self.assertLess(drift(self.sim, 2.2, 2.9), 0.005)

    def test_grip_and_enable_0_enter_torque_mode(self):
        self.assertEqual(self.sim.at(3.0)["grip"], 1.0)
        self.assertEqual([self.sim.at(4.0)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        self.assertIn(b"GripPress", self.sim.out)

    def test_the_hand_moves_joint_2_and_the_arm_stays_where_it_was_left(self):
        self.assertAlmostEqual(self.sim.at(LET_GO)["pos2"], 0.5, delta=0.02)
        self.assertEqual(self.sim.at(LET_GO)["hand2"], 0.0, "the hand has let go")
        d = drift(self.sim, LET_GO, JUDGED_UNTIL)
        print(f"\ndrag drift over 10 s, no model error: {d:.5f} rad", file=sys.stderr)
        self.assertLess(d, 0.01)

    def test_grip_release_holds_where_left_in_the_motors_own_law(self):
        # The hold replaces the drag in the same (MIT) mode: no mode change,
        # and the arm moves less than 5 mrad from where the grip was let go.
        self.assertIn(b"EnableBtn Loose", self.sim.out)
        released = self.sim.first_tick("EnableBtn Loose") / 1000.0
        self.assertEqual([self.sim.at(19.5)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        moved = drift(self.sim, released, 25.5)
        print(f"\nmotion after the grip was let go: {moved * 1000:.2f} mrad", file=sys.stderr)
        self.assertLess(moved, 0.005)

    def test_zero_brings_every_joint_to_zero(self):
        self.assertIn(b"RobotZero", self.sim.out)
        end = joints(self.sim.rows[-1])
        self.assertLess(max(abs(p) for p in end), 0.03, end)

    def test_five_percent_model_error_is_held_by_the_static_friction(self):
        run = RUNS["drag5"].finish()
        # From the moment the hand lets go (the gravity error acts at once).
        let_go = next(r["time_s"] for r in run.between(5.5, JUDGED_UNTIL) if r["hand2"] == 0.0)
        d = drift(run, let_go, let_go + 10.0)
        moved = [r["time_s"] for r in run.between(let_go, let_go + 10.0) if abs(r["pos2"] - run.at(let_go)["pos2"]) > 0.01]
        print(f"\ndrag drift over 10 s, 5 % model error: {d:.3f} rad (joint 2 from {run.at(let_go)['pos2']:.3f} "
              f"to {run.at(let_go + 10.0)['pos2']:.3f}; 0.01 rad passed {moved[0] - let_go if moved else 0:.2f} s "
              f"after the hand let go)", file=sys.stderr)
        # 5 % of joint 2's gravity there is about 0.18 N·m, inside what the
        # joint's own static friction and the drag's breakaway torque hold.
        self.assertLess(d, 0.01)


class DragAgain(unittest.TestCase):
    def test_entered_again_under_load_with_the_hand_on_the_arm_it_stays(self):
        run = RUNS["redrag"].finish()
        # Held in MIT mode since the release, and dragging in it again.
        self.assertEqual([run.at(8.9)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        self.assertEqual([run.at(9.5)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        # Neither joint sags while the hold gives way to the drag.
        start = run.at(8.9)
        for j in (2, 3):
            sag = max(abs(r[f"pos{j}"] - start[f"pos{j}"]) for r in run.between(8.9, REDRAG_LET_GO))
            self.assertLess(sag, 0.01, f"joint {j}")
        left = run.at(REDRAG_LET_GO + 0.2)
        self.assertEqual((left["hand2"], left["hand3"]), (0.0, 0.0), "the hand has let go")
        self.assertAlmostEqual(left["pos2"], -0.505, delta=0.02)
        self.assertAlmostEqual(left["pos3"], 0.4025, delta=0.02)
        self.assertLess(drift(run, REDRAG_LET_GO + 0.2, REDRAG_UNTIL - 0.1), 0.01)


class Identify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = RUNS["identify"].finish()

    def test_refused_unless_enabled_and_idle(self):
        out = self.sim.out
        self.assertEqual(out.count(b"RobotIdentify refused"), 2, out[:4000])
        self.assertEqual(out.count(b"RobotIdentify\r\n"), 1)
        self.assertLess(out.find(b"RobotIdentify refused"), out.find(b"RobotIdentify\r\n"))

    def test_runs_the_whole_sequence_to_its_end(self):
        start = self.sim.first_tick("identify motion start")
        done = self.sim.first_tick("identify motion done")
        self.assertIsNotNone(done, self.sim.out[-2000:])
        self.assertGreater((done - start) / 1000.0, 190.0)
        rows = self.sim.between(3.0, IDENTIFY_UNTIL)
        # Every sweep reached: the extremes of each joint's command, in the
        # motors' frame (the default joints all turn opposite to their motor).
        for j, (lo, hi) in {2: (-1.2, 1.2), 3: (-1.8, 1.6), 4: (-2.4, 2.4), 5: (-1.6, 1.6)}.items():
            cmds = [r[f"cmd_pos{j}"] for r in rows]
            self.assertAlmostEqual(min(cmds), lo, delta=0.01, msg=f"joint {j}")
            self.assertAlmostEqual(max(cmds), hi, delta=0.01, msg=f"joint {j}")
        self.assertLess(max(abs(p) for p in joints(self.sim.rows[-1])), 0.01)

    def test_every_joint_command_is_continuous(self):
        rows = self.sim.between(3.0, IDENTIFY_UNTIL)
        worst = max(abs(b[f"cmd_pos{j}"] - a[f"cmd_pos{j}"]) for a, b in zip(rows, rows[1:]) for j in range(1, 7))
        # 20 ms samples; the sweeps run at about 0.3 rad/s at most.
        self.assertLess(worst, 0.01)


class Fault(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = RUNS["fault"].finish()

    def test_logged_every_cycle_while_it_lasts(self):
        ticks = [t for t, _, msg in self.sim.logs if msg.startswith("Peroid update status error")]
        self.assertGreater(len(ticks), 190)
        self.assertLess(len(ticks), 206)
        self.assertGreaterEqual(ticks[0], 6000)
        self.assertLessEqual(ticks[-1], 7010)
        self.assertLessEqual(max(b - a for a, b in zip(ticks, ticks[1:])), 6)

    def test_fault_brakes_and_the_arm_holds_after_it(self):
        # The fault ends the drag: the healthy joints are held (MIT mode, the
        # hold's stiffness) from the cycle that found it; after it clears the
        # arm keeps holding, in the same mode, with no drag resumed.
        released = self.sim.first_tick("EnableBtn Loose")
        self.assertIsNotNone(released)
        self.assertLess(released, 6600)
        self.assertIsNotNone(self.sim.first_tick("drag ended by a motor fault"))
        self.assertEqual([self.sim.at(6.95)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        self.assertEqual([self.sim.at(7.5)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        self.assertLess(drift(self.sim, 8.0, FAULT_UNTIL - 0.1), 0.005)
        self.assertLess(drift(self.sim, 5.0, 8.0), 0.02)


class Reset(unittest.TestCase):
    def test_a_reset_at_rest_keeps_the_arm_where_it_was(self):
        run = RUNS["resets"].finish()
        self.assertEqual(run.out.count(BANNER), 3, "started, then two resets")
        self.assertEqual(run.out.count(b"motor 2 found enabled in mode 1: kept as it is"), 2)
        for at, until in RESET_SPANS:
            with self.subTest(reset=at):
                before = joints(run.at(at - 0.01))
                moved = max(abs(p - b) for r in run.between(at, until) for p, b in zip(joints(r), before))
                print(f"\nreset at {at} s: joints moved {moved * 1000:.2f} mrad at most", file=sys.stderr)
                self.assertLess(moved, 0.020)
                after = run.at(until - 0.5)
                self.assertEqual([after[f"enabled{j}"] for j in range(1, 7)], [1.0] * 6)
                self.assertEqual([after[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        self.assertEqual(run.rows[-1]["stop_hits"], 0.0)


class Buttons(unittest.TestCase):
    def test_grip_stays_held_across_a_reset(self):
        run = RUNS["buttons"].finish()
        second = run.out.find(BANNER, 1)
        self.assertGreater(second, 0, "the board restarted")
        before, after = run.out[:second], run.out[second:]
        self.assertEqual(before.count(b"GripPress"), 1)
        self.assertEqual(before.count(b"TestKeyPress"), 1)
        self.assertEqual(before.count(b"TestKeyLoose"), 1)
        self.assertEqual(after.count(b"GripPress"), 1, after[-2000:])
        self.assertEqual(after.count(b"TestKeyPress"), 0)
        self.assertEqual([r["grip"] for r in run.between(1.1, BUTTONS_UNTIL - 0.1)],
                         [1.0] * len(run.between(1.1, BUTTONS_UNTIL - 0.1)))
        self.assertEqual(run.at(0.5)["grip"], 0.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
