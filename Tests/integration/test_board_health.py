#!/usr/bin/python3
"""The board's side of a force loop, end to end in the simulator (realtime,
user-mode wire, ports chosen per run): the state period set with `param
set` takes effect at once and `param save` keeps it over a restart; the
health fields of the state stream (motors online, bus counters, control
cycles) as the host library reads them; a force the host stops renewing
fades out of the commanded torques with one warning, and the next request
renders again."""
import csv
import os
import sys
import tempfile
import time
import unittest

from simtest import NetBoard, log_lines, use_host_library

use_host_library()

from quorbilant import Arm  # noqa: E402


class Board(NetBoard):
    def __init__(self, tmp, extra=(), until=300):
        self.trace = os.path.join(tmp, "trace.csv")
        super().__init__(tmp, ["--trace", self.trace + ":200"] + list(extra), until=until, control=True)
        assert self.wait_serial(b"TCPs8006 server start!", 30), self.log()[-2000:]

    def console(self, line):
        """Types a console line and waits for its echo and then the prompt
        after its reply: the command has run."""
        start = len(self.log())
        self.world('type "%s\\r"' % line.replace('"', '\\"'))
        echoed = self.wait_log(b"\r\n", 10, start)
        self.wait_log(PROMPT, 10, start + echoed.index(b"\r\n"))

    def arm(self, **kw):
        return Arm("127.0.0.1", self.base, **kw)

    def trace_rows(self):
        with open(self.trace) as f:
            return [{k: float(v) for k, v in r.items() if v != ""} for r in csv.DictReader(f)]

    def warnings(self, text):
        return [m for lvl, tag, tick, m in log_lines(self.log()) if text in m]


PROMPT = b"mirewind@quorbilant: \0"


def gaps(states):
    return [b.board_ms - a.board_ms for a, b in zip(states, states[1:])]


def collect(sub, n):
    out = []
    while len(out) < n:
        s = sub.get(timeout=5)
        if not s.stale:
            out.append(s)
    return out


class StatePeriod(unittest.TestCase):
    def test_period_from_the_parameters_at_once_and_kept_by_save(self):
        with tempfile.TemporaryDirectory() as tmp:
            b = Board(tmp, until=120)
            try:
                with b.arm() as arm, arm.states() as sub:
                    first = collect(sub, 20)
                    self.assertGreaterEqual(sum(g == 30 for g in gaps(first)), 17, gaps(first))
                    for period in (5, 10):
                        b.console('param set {"state_period_ms":%d}' % period)
                        # Within a period of the set (plus the console's echo
                        # wait): the states already come at the new spacing.
                        got = collect(sub, 200)[10:]
                        g = gaps(got)
                        self.assertGreaterEqual(sum(x == period for x in g) / len(g), 0.9, (period, g[:50]))
                        self.assertGreaterEqual(min(g), period, g)
                    b.console('param set {"state_period_ms":4}')
                    self.assertTrue(b.warnings("state_period_ms must be a whole number from 5 to 1000"))
                    b.console("param save")
                b.stop()
                os.remove(b.serial)
                # The same flash, a new boot: the saved period without a set.
                b = Board(tmp, until=60)
                with b.arm() as arm, arm.states() as sub:
                    g = gaps(collect(sub, 100))
                    self.assertGreaterEqual(sum(x == 10 for x in g) / len(g), 0.9, g[:50])
            finally:
                b.stop()


class HealthAndStaleForce(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.b = Board(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmp.cleanup()

    def test_1_health_in_the_stream(self):
        b = self.b
        with b.arm() as arm, arm.states() as sub:
            a = collect(sub, 1)[0]
            self.assertIsNotNone(a.health)
            self.assertEqual([(m.online, m.fault) for m in a.health.motors], [(True, 0)] * 6)
            self.assertEqual(a.health.last_force_ms, 0, "no force asked for yet")

            def state(cond, what):
                return b.wait_state(cond, 5.0, what, read=lambda: collect(sub, 1)[0])

            # A second of the arm's clock later (the states' own stamps: no
            # time is set on this board).
            z = state(lambda s: s.board_ms - a.board_ms >= 1000, "no state a second later")
            # One control cycle every 5 ms of the arm's clock.
            cycles = z.health.cycles - a.health.cycles
            self.assertAlmostEqual(cycles, (z.board_ms - a.board_ms) / 5.0, delta=6)
            b.world("motor 4 silent")
            state(lambda s: not s.health.motors[3].online, "motor 4 never showed offline")
            s = collect(sub, 1)[0]
            self.assertEqual([m.online for m in s.health.motors], [True, True, True, False, True, True])
            self.assertGreater(s.health.bus_missed_replies, z.health.bus_missed_replies)
            b.world("motor 4 answer")
            state(lambda s: s.health.motors[3].online, "motor 4 never came back")
            self.assertEqual(s.health.overruns, 0)

    def test_2_stale_force_fades_and_the_next_renders(self):
        b = self.b
        with b.arm(timeout=30) as arm:
            arm.sync_time()
            arm.init()
            arm.open_force_feedback(True)
            b.world("grip press")
            b.wait_state(lambda st: not st.gripSignal, 1.0, "the board never saw the grip held")
            arm.enable_power(False)
            # The hand holds every joint where it is, so the commanded
            # torques change only with the rendered force.
            for j in range(1, 7):
                b.world("move %d 0 30" % j)
            b.let_run(1.0)
            base = b.trace_rows()[-1]["cmd_tau2"]
            # Renewed every 20 ms of the host's time for 1.5 s of the
            # board's; the host's longest pause between two is kept, since
            # a pause past the board's 200 ms timeout fades the force.
            pause = self.renew(b, arm, 1.5)
            pressed = b.trace_rows()[-1]["cmd_tau2"]
            stopped, log_stopped = b.board_time(), len(b.log())
            self.assertGreater(abs(pressed - base), 0.3, (base, pressed))
            with arm.states() as sub:
                s = collect(sub, 1)[0]
            # The last renewal's time on the arm's clock, just before this
            # state's (both on the time set from the host).
            self.assertLess(abs(s.board_ms - s.health.last_force_ms), 500, (s.board_ms, s.health.last_force_ms))
            fx, fy, fz = s.health.rendered_force
            self.assertGreater(fy, 1.0, "the state carries the force being rendered")
            self.assertLessEqual(fy, 20.0 + 1e-9)
            self.assertEqual((fx, fz), (0.0, 0.0))
            # Judged over the board's second after the last renewal.
            b.wait(lambda: b.trace_rows()[-1]["time_s"] >= stopped + 1.0, 1.5, "the trace stopped")
            rows = [r for r in b.trace_rows() if r["time_s"] <= stopped + 1.0]
            end_t = rows[-1]["time_s"]
            faded = [r["cmd_tau2"] for r in rows if r["time_s"] > end_t - 0.5]
            self.assertLess(max(abs(x - base) for x in faded), 0.05, (base, faded[:5]))
            # One warning for the fade, none while the force was renewed
            # (unless the host itself paused near the timeout).
            log = b.log()
            self.assertEqual(log[log_stopped:].count(b"force not renewed for"), 1, log[-1500:])
            if pause < 0.15:
                self.assertEqual(len(b.warnings("force not renewed for")), 1, log[-1500:])
            else:
                print("the host paused %.3f s while renewing the force" % pause, file=sys.stderr)
            with arm.states() as sub:
                self.assertEqual(collect(sub, 1)[0].health.rendered_force, (0.0, 0.0, 0.0), "faded out")
            # The next request renders again (building up through the filter).
            self.renew(b, arm, 0.5)
            self.assertGreater(abs(b.trace_rows()[-1]["cmd_tau2"] - base), 0.1)
            arm.force_feedback((0.0, 0.0, 0.0))
            arm.open_force_feedback(False)
            arm.enable_power(True)
            b.world("grip release")

    @staticmethod
    def renew(board, arm, board_s):
        """The same force sent every 20 ms of host time until board_s of
        board time passed; the longest host pause between two sends."""
        t0, last, pause = board.board_time(), time.time(), 0.0
        while board.board_time() - t0 < board_s:
            arm.force_feedback((0.0, 20.0, 0.0))
            now = time.time()
            pause, last = max(pause, now - last), now
            time.sleep(0.02)
        return pause


if __name__ == "__main__":
    unittest.main(verbosity=2)
