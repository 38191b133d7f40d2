#!/usr/bin/python3
"""The joint motors on the CAN bus of the whole board: their initialisation
at arm start, the motor service's frames, and what the serial console and
the CAN log show with no motors, a stuck bus, a motor fault and a motor that
answers only later."""

import os
import subprocess
import tempfile
import unittest

from simtest import SIM, can_frames, log_lines

def ticks_of(lines, text):
    return [tick for _, _, tick, msg in lines if msg == text]


class MotorBus(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-motors-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def boot(self, until, motors="6", scenario=()):
        """Runs the board; returns (serial bytes, CAN frames)."""
        serial = os.path.join(self.dir, "serial.log")
        can = os.path.join(self.dir, "can.log")
        args = [SIM, "--time", "free", "--until", str(until), "--serial", serial, "--usb", "off",
                "--motors", motors, "--state", os.path.join(self.dir, "state"), "--can-log", can,
                "--epoch", "0"]  # stamps are then world time
        if scenario:
            path = os.path.join(self.dir, "motors.scn")
            with open(path, "w") as f:
                f.write("\n".join(scenario) + "\n")
            args += ["--scenario", path]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(serial, "rb") as f:
            data = f.read()
        return data, can_frames(can)

    def test_six_motors_initialised_then_served_one_frame_a_millisecond(self):
        data, frames = self.boot(2.5)
        lines = log_lines(data)
        suc = [msg for _, tag, _, msg in lines if tag == "MOTOR" and msg.startswith("disable motor")]
        self.assertEqual(suc, ["disable motor %d suc" % n for n in range(1, 7)])

        # Each motor's first frame is a disable frame, answered at once on its
        # reply identifier.
        for n in range(1, 7):
            first = next(i for i, f in enumerate(frames) if f[1] == 0x100 + n)
            self.assertEqual(frames[first][2], "FFFFFFFFFFFFFFFD")
            reply = next(f for f in frames[first + 1:] if f[1] == 0x70 + n)
            self.assertLess(reply[0] - frames[first][0], 0.0005)
            self.assertEqual(reply[2][0], "0", "reports disabled")

        # Once the arm runs: one frame per motor per pass, in order, each
        # answered, about 1 ms apart, so a pass takes about 6 ms. The window
        # starts after the state publisher's first lines: a log line from a
        # more urgent thread holds the service while it is transmitted.
        late = [f for f in frames if f[0] >= 1.4]
        cmds = [f for f in late if f[1] >= 0x100]
        self.assertGreater(len(cmds), 400)
        start = next(i for i, f in enumerate(cmds) if f[1] == 0x101)
        cmds = cmds[start:]
        for i, f in enumerate(cmds):
            self.assertEqual(f[1], 0x101 + i % 6, i)
        gaps = sorted(b[0] - a[0] for a, b in zip(cmds, cmds[1:]))
        # The 1 ms wait is one kernel tick: a frame sent late in a tick (after
        # a more urgent thread's log line) is followed by a shorter wait.
        self.assertGreater(gaps[0], 0.0002)
        self.assertAlmostEqual(gaps[len(gaps) // 2], 0.001, delta=0.0002)
        self.assertLess(gaps[-1], 0.0013)
        passes = (len(cmds) - 1) // 6
        self.assertAlmostEqual((cmds[6 * passes][0] - cmds[0][0]) / passes, 0.006, delta=0.0003)
        replies = sum(1 for f in late if 0x71 <= f[1] <= 0x76)
        self.assertGreaterEqual(replies + 1, len(cmds) - start)
        self.assertNotIn(b"Can err", data)

    def test_no_motors_each_init_gives_up_after_100_ms_and_frames_are_not_repeated(self):
        data, frames = self.boot(1.0, motors="none")
        lines = log_lines(data)
        failed = ticks_of(lines, "disable motor 1 failed")
        self.assertEqual(len(failed), 3, "three attempts on axis 1")
        self.assertTrue(all(b - a >= 100 for a, b in zip(failed, failed[1:])), failed)
        self.assertGreaterEqual(len(ticks_of(lines, "disable motor 2 failed")), 1)
        self.assertEqual(ticks_of(lines, "disable motor 1 suc"), [])

        self.assertTrue(frames)
        self.assertTrue(all(f[1] >= 0x100 for f in frames), "nobody answers")
        ones = [f[0] for f in frames if f[1] == 0x101]
        # One disable frame per 5-tick poll, about 20 per attempt; the
        # controller does not retransmit the unacknowledged ones (a repeat
        # would follow within a frame time).
        self.assertGreaterEqual(len(ones), 57)
        self.assertLessEqual(len(ones), 63)
        self.assertGreater(min(b - a for a, b in zip(ones, ones[1:])), 0.0039)
        first_fail_s = failed[0] / 1000.0
        self.assertGreaterEqual(first_fail_s - ones[0], 0.099)

    def test_stuck_bus_refuses_sends_and_the_error_line_ends_with_the_fault(self):
        data, frames = self.boot(1.6, scenario=["1.0 bus stuck", "1.3 bus ok"])
        lines = log_lines(data)
        stuck = [(tick, msg) for _, tag, tick, msg in lines if 1000 <= tick < 1300]
        refused = [tick for tick, msg in stuck if msg.startswith("send failed! ")]
        self.assertGreater(len(refused), 20)
        self.assertTrue(any(tag == "CAN" and lvl == "E" for lvl, tag, _, _ in lines))
        self.assertEqual(data.count(b"Can err: "), 1, "a run of errors prints its first")
        # Motors become unreachable for the arm after 20 refused writes each.
        self.assertTrue(any("error_code=<5004>" in msg for _, _, tick, msg in lines if 1000 <= tick < 1300))
        self.assertFalse([t for t, _, _ in frames if 1.0005 < t < 1.3], "nothing goes out while stuck")

        # Afterwards no send is refused any more, and the run of errors ends
        # with one line that counts them.
        self.assertFalse([t for _, _, t, m in lines if t >= 1350 and m.startswith("send failed!")])
        tail = data[data.rfind(b"send failed! "):]
        self.assertEqual(tail.count(b"Can err cleared after "), 1, tail[-2000:])
        self.assertNotIn(b"Can err: ", tail)
        self.assertTrue([f for f in frames if f[0] > 1.35 and 0x71 <= f[1] <= 0x76], "motors answer again")

    def test_over_voltage_fault_is_reported_with_code_4003(self):
        data, _ = self.boot(1.2, scenario=["1.0 motor 3 fault 8"])
        self.assertIn("nodeID_:{}  超压\r\n".encode(), data)
        self.assertIn(b"nodeID_: {} occur error: {}\r\n", data)
        lines = log_lines(data)
        self.assertTrue(any("<3>" in msg and "error_code=<4003>" in msg for _, _, _, msg in lines))

    def test_motor_that_answers_only_later_is_served_after_the_next_arm_start(self):
        data, frames = self.boot(11.5, scenario=["0 motor 2 silent", "5 motor 2 answer"])
        lines = log_lines(data)
        self.assertEqual(len(ticks_of(lines, "disable motor 2 failed")), 3)
        later = ticks_of(lines, "disable motor 2 suc")
        self.assertEqual(len(later), 1)
        self.assertGreater(later[0], 10000)
        self.assertTrue(ticks_of(lines, "Robot Init suc"))

        # After the second start all six are served, each once per pass.
        last = [f[1] for f in frames if f[0] >= 11.0 and f[1] >= 0x100]
        counts = {n: last.count(0x100 + n) for n in range(1, 7)}
        self.assertGreater(counts[2], 50, counts)
        self.assertLessEqual(max(counts.values()) - min(counts.values()), 1, counts)


if __name__ == "__main__":
    unittest.main()
