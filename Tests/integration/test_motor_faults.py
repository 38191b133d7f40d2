#!/usr/bin/python3
"""Motor faults, silence and power cuts in every mode of the arm, end to end
in free pacing: each case is a scenario run, judged from the serial text,
the CAN log and the world's trace.

The sweep injects a fault (state 8), silence or a power cycle into one motor
in each mode (idle, holding, drag, sync move, identification, entering and
leaving drag, during `robot init`) and asks: was it noticed and logged within
20 ms, did the other joints keep their last command meanwhile (nothing new
computed from stale data), and did the arm recover once it cleared? By
default each mode and kind is tried on one motor, the motors taking turns;
QSIM_FAULT_SWEEP=full tries all six motors everywhere (`make fault-sweep`
runs each of those cases as a process of its own through scripts/sweep).
"""

import os
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from simtest import LOG_LINE, ScenarioRun, can_frames

FULL = os.environ.get("QSIM_FAULT_SWEEP", "") == "full"
DOWNLINE = "Peroid update status error, motor is downline"

# The hand takes joints 2 and 3 to a posture gravity loads, drag is left
# (the arm holds there); used by the cases that need a loaded arm.
POSE = """
2 type robot init\\r
2.5 grip press
3 type robot enable 0\\r
3.2 move 2 -0.5 1
3.2 move 3 0.4 1
4.8 grip release
"""


class Run(ScenarioRun):
    """One simulator run of a scenario in free pacing."""

    def __init__(self, tmp, name, scenario, until):
        can = os.path.join(tmp, name, "can.log")
        super().__init__(tmp, name, scenario, until, 200, ["--can-log", can, "--epoch", "0"])
        self.can = can

    def run(self):
        p = subprocess.run(self.cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.status = p.returncode
        self.read_outputs(p.stderr)
        self.logs = [(int(m.group(3)), m.group(4).decode(errors="replace")) for m in LOG_LINE.finditer(self.out)]
        self.frames = can_frames(self.can)
        return self

    def ticks(self, text, after_ms=0):
        return [t for t, msg in self.logs if text in msg and t >= after_ms]


def run_all(runs):
    with ThreadPoolExecutor(max_workers=max(2, min(8, os.cpu_count() or 2))) as pool:
        return list(pool.map(lambda r: r.run(), runs))


# ---- the sweep ----------------------------------------------------------------------------

# mode: (set-up lines, injection time, mode the motors end in (None: the
# same one on all six), recovered enable state, a line the run must print
# because the motion failed). A fault ends a drag: the arm then holds in
# the motors' MIT law (mode 1), as it does after drag was left; after `robot
# init` it holds in position mode (2). A fault while drag is being entered
# finds the motors in either.
MODES = {
    "idle": ("", 3.0, 2, 0, None),
    "holding": ("2 type robot init\\r\n", 3.0, 2, 1, None),
    "drag": ("2 type robot init\\r\n2.5 grip press\n3 type robot enable 0\\r\n", 4.0, 1, 1,
             "drag ended by a motor fault"),
    "sync move": (POSE + "5.5 type robot zero\\r\n", 5.9, 1, 1, "RobotZero failed"),
    "identification": ("2 type robot init\\r\n2.5 type robot identify\\r\n", 4.0, 2, 1,
                       "identify motion stopped"),
    "entering drag": ("2 type robot init\\r\n2.5 grip press\n3 type robot enable 0\\r\n", 3.002, None, 1, None),
    "leaving drag": ("2 type robot init\\r\n2.5 grip press\n3 type robot enable 0\\r\n4 type robot enable 1\\r\n",
                     4.002, 1, 1, None),
    "robot init": ("2 type robot init\\r\n3 type robot init\\r\n", 3.002, 2, 1, "RobotInit failed"),
}
# kind: (lines at T and after, what the log shows first, seconds away)
KINDS = {
    "fault": ("{t} motor {m} fault 8\n{c} motor {m} fault 0\n", "occur error", 0.3),
    "silent": ("{t} motor {m} silent\n{c} motor {m} answer\n", "motor {m} offline", 0.3),
    "power cycle": ("{t} motor {m} powercycle 0.3\n", "motor {m} offline", 0.3),
}
SETTLE = 1.2


def sweep_cases(full=FULL):
    """(mode, kind, motor) of every case; QSIM_FAULT_CASE=MODE/KIND/MOTOR
    keeps only that one (scripts/sweep runs each case as a process)."""
    cases = []
    for i, mode in enumerate(MODES):
        for k, kind in enumerate(KINDS):
            motors = range(1, 7) if full else [1 + (3 * i + k) % 6]
            cases += [(mode, kind, m) for m in motors]
    only = os.environ.get("QSIM_FAULT_CASE")
    if only:
        cases = [c for c in cases if f"{c[0]}/{c[1]}/{c[2]}" == only]
        if not cases:
            raise SystemExit(f"test_motor_faults: no case {only} (MODE/KIND/MOTOR, e.g. drag/silent/3)")
    return cases


def case_run(tmp, mode, kind, motor):
    setup, t, _, _, _ = MODES[mode]
    lines, _, away = KINDS[kind]
    scenario = setup + lines.format(t=t, c=round(t + away, 3), m=motor)
    name = f"{mode}-{kind}-{motor}".replace(" ", "_")
    return Run(tmp, name, scenario, round(t + away + SETTLE, 3))


def commands_to(run, motor, t0, t1):
    """Payloads of the control frames a motor received in [t0, t1): MIT
    frames on its node id, position-velocity frames on 0x100 + node (the
    enable, disable and zero commands left out)."""
    out = []
    for t, ident, data in run.frames:
        if t0 <= t < t1 and (ident == motor or (ident == 0x100 + motor and not data.startswith("FF" * 7))):
            out.append(data)
    return out


class FaultSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qsim-faults-")
        cls.cases = sweep_cases()
        cls.runs = run_all([case_run(cls.tmp.name, *c) for c in cls.cases])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_case(self):
        notice = {kind: [] for kind in KINDS}
        for (mode, kind, motor), run in zip(self.cases, self.runs):
            with self.subTest(mode=mode, kind=kind, motor=motor):
                notice[kind].append(self.judge(mode, kind, motor, run))
        print(f"\nfault sweep: {len(self.cases)} cases; noticed and logged after (ms): "
              + ", ".join(f"{k} {min(v)} to {max(v)}" for k, v in notice.items() if v), file=sys.stderr)

    def judge(self, mode, kind, motor, run):
        _, t, end_mode, end_enabled, failed_line = MODES[mode]
        _, first_line, away = KINDS[kind]
        t_ms = round(t * 1000)
        self.assertEqual(run.status, 0, run.stderr[-2000:])

        # Noticed and logged within 20 ms.
        seen = run.ticks(first_line.format(m=motor), t_ms)
        self.assertTrue(seen, run.out[-1500:])
        notice = seen[0] - t_ms
        self.assertLessEqual(notice, 20)
        down = run.ticks(DOWNLINE, t_ms)
        self.assertTrue(down, "the cycle's fault path engaged")
        self.assertLessEqual(down[0] - t_ms, 25)

        # Meanwhile the other joints keep their last command: nothing new is
        # computed while one motor's report cannot be trusted.
        frozen_from = (down[0] + 6) / 1000.0
        frozen_to = down[-1] / 1000.0
        for other in range(1, 7):
            if other != motor:
                cmds = commands_to(run, other, frozen_from, frozen_to)
                self.assertLessEqual(len(set(cmds)), 1, f"motor {other} got new commands: {sorted(set(cmds))}")

        # Recovered once it clears: the fault path ends, the motor is served
        # again in the mode of the state the arm is in.
        clear_ms = round((t + away) * 1000)
        self.assertLessEqual(down[-1], clear_ms + 40)
        if kind != "fault":
            self.assertTrue(run.ticks(f"motor {motor} answers again", clear_ms - 1))
        last = run.rows[-1]
        self.assertEqual(last[f"enabled{motor}"], end_enabled)
        if end_enabled:
            modes = [last[f"mode{j}"] for j in range(1, 7)]
            self.assertEqual(modes, [end_mode if end_mode else modes[0]] * 6)
        if failed_line:
            self.assertIn(failed_line.encode(), run.out, run.out[-1500:])
        if end_enabled:
            # It holds where it is now, not where a motion before the fault
            # wanted it, and no drag resumes (the trace's cmd_pos is the last
            # position or MIT frame's).
            self.assertLess(abs(last[f"cmd_pos{motor}"] - last[f"pos{motor}"]), 0.05)
            self.assertLess(max(abs(r[f"vel{j}"]) for r in run.between(last["time_s"] - 0.3, last["time_s"])
                                for j in range(1, 7)), 0.05, "the arm stands still")
        return notice


# ---- single faults, as the operator meets them ---------------------------------------------

# Hands-off entry into drag where gravity loads joints 2 and 3.
HANDS_OFF = POSE + """
6.5 grip press
7 type robot enable 0\\r
"""
HANDS_OFF_AT, HANDS_OFF_UNTIL = 7.0, 10.0

# Joint 3 held at -0.5 rad faults; the fault clears a second later.
HOLD_FAULT = """
2 type robot init\\r
2.5 grip press
3 type robot enable 0\\r
3.2 move 3 -0.5 1
4.8 grip release
6 motor 3 fault 8
7 motor 3 fault 0
"""
HOLD_FAULT_UNTIL = 9.0

# Drag entered and left at a posture; the joint angles stay live afterwards.
LIVE = POSE + "6 push 5 0.2\n7 push 5 0\n"
LIVE_UNTIL = 8.0

# A fault overlaps `robot init`; once it clears, drag and `robot zero` work.
INIT_FAULT = """
2 motor 2 fault 9
2.05 type robot init\\r
2.5 motor 2 fault 0
3 type robot init\\r
3.5 grip press
4 type robot enable 0\\r
4.2 move 2 0.3 0.5
5 grip release
6 type robot zero\\r
"""
INIT_FAULT_UNTIL = 9.0


class Single(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qsim-fault1-")
        t = cls.tmp.name
        cls.hands_off, cls.hold, cls.live, cls.init = run_all([
            Run(t, "hands_off", HANDS_OFF, HANDS_OFF_UNTIL), Run(t, "hold", HOLD_FAULT, HOLD_FAULT_UNTIL),
            Run(t, "live", LIVE, LIVE_UNTIL), Run(t, "init", INIT_FAULT, INIT_FAULT_UNTIL)])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_hands_off_entry_into_drag_keeps_the_arm_where_it_was(self):
        run = self.hands_off
        start = run.at(HANDS_OFF_AT - 0.05)
        self.assertAlmostEqual(start["pos2"], -0.5, delta=0.03)
        self.assertAlmostEqual(start["pos3"], 0.4, delta=0.03)
        self.assertEqual([run.at(HANDS_OFF_AT + 0.3)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)
        moved = {j: max(abs(r[f"pos{j}"] - start[f"pos{j}"]) for r in run.between(HANDS_OFF_AT - 0.05,
                                                                                  HANDS_OFF_UNTIL))
                 for j in range(1, 7)}
        print(f"\nhands-off drag entry at joint 2 {start['pos2']:.3f}, joint 3 {start['pos3']:.3f} rad: "
              + ", ".join(f"joint {j} {1000 * m:.2f} mrad" for j, m in moved.items()), file=sys.stderr)
        for j, m in moved.items():
            self.assertLess(m, 0.005, f"joint {j}")
        # Every motor's first torque frame follows its mode write at once.
        for m in range(1, 7):
            writes = [t for t, i, d in run.frames if i == 0x7FF and d.startswith(f"{m:02X}00550A01")]
            torques = [t for t, i, d in run.frames if i == m and t > writes[0]]
            self.assertLess(torques[0] - writes[0], 0.002, f"motor {m}")

    def test_fault_while_holding_is_noticed_and_the_motor_holds_again(self):
        run = self.hold
        self.assertAlmostEqual(run.at(5.9)["pos3"], -0.5, delta=0.03)
        noticed = run.ticks("occur error", 6000)
        self.assertTrue(noticed, run.out[-1500:])
        self.assertLessEqual(noticed[0] - 6000, 7, "within one service pass")
        self.assertTrue(run.ticks("Get enableStatus error!", 6000))
        fell = run.at(6.95)["pos3"]
        self.assertLess(fell, -0.7, "the unpowered joint falls")
        self.assertEqual(run.at(7.2)["enabled3"], 1.0, "enabled again once the fault clears")
        self.assertFalse(run.ticks(DOWNLINE, 7050))
        after = run.at(7.3)["pos3"]
        self.assertLess(max(abs(r["pos3"] - after) for r in run.between(7.3, HOLD_FAULT_UNTIL)), 0.01,
                        "it holds where it is")

    def test_joint_angles_stay_live_after_drag_is_left(self):
        run = self.live
        # After the grip release (4.8 s) the motors are polled: feedback
        # frames, not only register replies, keep coming from every motor.
        for m in range(1, 7):
            feedback = [t for t, i, d in run.frames if i == 0x70 + m and 5.2 <= t < 6.2 and d[:2] != f"{m:02X}"]
            self.assertGreater(len(feedback), 100, f"motor {m}")
        # held in the motors' MIT law since the release
        self.assertEqual([run.at(7.5)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6)

    def test_fault_overlapping_init_recovers(self):
        run = self.init
        self.assertIn(b"RobotInit failed", run.out)
        self.assertTrue(run.ticks(DOWNLINE, 2000))
        self.assertFalse(run.ticks(DOWNLINE, 2560), "recovered when the fault cleared")
        self.assertEqual(run.out.count(b"RobotInit\r\n"), 1, "the second init succeeds")
        self.assertEqual([run.at(4.5)[f"mode{j}"] for j in range(1, 7)], [1.0] * 6, "drag works")
        self.assertAlmostEqual(run.at(5.5)["pos2"], 0.3, delta=0.05)
        self.assertIn(b"RobotZero\r\n", run.out)
        self.assertLess(abs(run.rows[-1]["pos2"]), 0.03)


if __name__ == "__main__":
    unittest.main(verbosity=2)
