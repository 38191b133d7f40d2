#!/usr/bin/python3
"""The host library (Tools/python/quorbilant) against the simulator in
realtime, ports chosen per test: refusals raised with the arm's reason, the
requests as methods, the state subscriber (period, angles, grip, stale
when the cable is pulled and fresh again after), the time base against the
host clock, and armctl on the library with --ports, including a short
teleoperation run whose follower touches a plane."""
import csv
import os
import socket
import subprocess
import tempfile
import time
import unittest

from simtest import SRC, NetBoard, use_host_library

use_host_library()

from quorbilant import Arm, Refused, kinematics  # noqa: E402

ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")


class Board(NetBoard):
    def __init__(self, tmp, extra=(), until=300):
        super().__init__(tmp, extra, until=until, control=True)
        assert self.wait_serial(b"TCPs8006 server start!", 30), self.log()[-2000:]

    def arm(self, **kw):
        return Arm("127.0.0.1", self.base, **kw)

    def armctl(self, *args, timeout=60):
        return subprocess.run(["/usr/bin/python3", ARMCTL, "--ports", str(self.base)] + list(args),
                              capture_output=True, text=True, timeout=timeout, cwd="/")


class NotStarted(unittest.TestCase):
    def test_refusal_raises_with_the_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            b = Board(tmp, ["--motors", "none"], until=60)
            try:
                with b.arm(timeout=10) as arm:
                    for call in (arm.get_id, arm.init, arm.hold, lambda: arm.sync_pose([0.0] * 6)):
                        with self.assertRaises(Refused) as cm:
                            call()
                        self.assertEqual(cm.exception.reason, "not ready")
                    # The raw connection still hands out the answer as it came.
                    self.assertFalse(arm.raw.init().success)
                # The identification goes through the console, which refuses it too.
                r = b.armctl("identify")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("refused: Arm not ready", r.stdout)
            finally:
                b.stop()

    def test_request_and_state_connections_made_together_are_both_taken_at_once(self):
        # A fresh board has not resolved the host's address yet: both
        # answers to the connections wait for it, neither is lost until the
        # peer retries its connection (seconds later).
        with tempfile.TemporaryDirectory() as tmp:
            b = Board(tmp, ["--motors", "none"], until=60)
            try:
                start = len(b.log())
                t0 = time.time()
                with socket.create_connection(("127.0.0.1", b.base + 7), timeout=5), \
                        socket.create_connection(("127.0.0.1", b.base + 6), timeout=5):
                    while b.log()[start:].count(b"connected (") < 2 and time.time() < t0 + 5:
                        time.sleep(0.02)
                    took = time.time() - t0
                self.assertEqual(b.log()[start:].count(b"connected ("), 2, b.log()[start:].decode(errors="replace"))
                self.assertLess(took, 1.5)
            finally:
                b.stop()


class Running(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.b = Board(cls.tmp.name)
        # The arm answers once it has started (about 1 s after its servers).
        end = time.time() + 40
        while True:
            try:
                with cls.b.arm(timeout=10) as arm:
                    arm.get_id()
                break
            except Refused:
                if time.time() > end:
                    raise
                time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmp.cleanup()

    def test_1_requests_and_states(self):
        with self.b.arm() as arm:
            ident = arm.get_id()
            self.assertRegex(ident, r"^[0-9A-F]{32}$")
            sent = arm.sync_time()
            self.assertAlmostEqual(sent / 1000.0, time.time(), delta=5)
            arm.init()
            arm.hold()
            target = [0.2, -0.1, 0.15, 0.1, -0.1, 0.2]
            arm.sync_pose(target)
            with self.assertRaises(ValueError):
                arm.sync_pose(target[:5])
            with arm.states(period=None) as sub:
                states = [s for s in (sub.get(timeout=5) for _ in range(40)) if not s.stale]
                self.assertGreaterEqual(len(states), 30)
                self.assertAlmostEqual(sub.rule.period, 0.030, places=3)
                last = states[-1]
                for got, want in zip(last.angles, target):
                    self.assertAlmostEqual(got, want, delta=0.03)
                self.assertEqual((last.grip_held, last.holding, last.mode), (False, True, "idle"))
                # The arm's clock was set from this host: the time base maps a
                # state's sampling to a moment just before its arrival.
                lag = last.host_time - sub.timebase.board_to_host(last.board_ms)
                self.assertGreaterEqual(lag, -0.002)
                self.assertLess(lag, 0.5)
                self.assertLess(abs(sub.timebase.offset()), 1.0)
                self.b.world("grip press")
                end = time.time() + 3
                while not sub.get(timeout=5).grip_held:
                    self.assertLess(time.time(), end, "grip never showed held")
                self.b.world("grip release")

    def test_2_stale_while_the_cable_is_out(self):
        events = []
        with self.b.arm() as arm, arm.states(callback=events.append) as sub:
            sub.get(timeout=5)
            self.b.world("cable unplug")
            s = sub.get(timeout=5)
            while not s.stale:
                s = sub.get(timeout=5)
            # Marked three periods after the last state came, not sooner.
            self.assertGreaterEqual(time.time() - s.host_time, 0.09)
            self.assertTrue(sub.latest().stale)
            time.sleep(0.5)
            self.b.world("cable plug")
            # TCP retransmits what was held back: fresh states come again
            # after a retransmission timeout, 1.4 to 1.9 s as a rule. In full
            # test runs it has now and then taken longer than 9.5 s (a backed
            # off retransmission; not traced yet), so the budget is what a
            # user would still call coming back, short of the keep-alive's
            # 25 s give-up.
            end = time.time() + 20
            while sub.latest().stale:
                self.assertLess(time.time(), end, "states did not come back after the cable")
                time.sleep(0.05)
            self.assertTrue(any(e.stale for e in events), "the callback saw the stale event")
            self.assertFalse(events[-1].stale or sub.latest().stale)

    def test_3_armctl_on_the_library(self):
        r = self.b.armctl("id")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.strip(), r"^[0-9A-F]{32}$")
        r = self.b.armctl("hold")
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        r = self.b.armctl("states", "--count", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 3, r.stdout)
        # A move shows where it is on standard error (one line a second
        # when that is no terminal), then how it ended.
        with self.b.arm() as arm, arm.states() as sub:
            target = list(sub.get(timeout=5).angles)
        target[0] += 0.3
        r = self.b.armctl("sync", *["%.4f" % a for a in target])
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        lines = r.stderr.splitlines()
        self.assertRegex(lines[0], r"^moving: 0\.\d s, 0\.[123]\d\d rad to go \(joint 1 base\)$")
        self.assertRegex(lines[-1], r"^move ended after \d+\.\d s$")
        # Its reader gone, armctl ends without a traceback.
        r = subprocess.run("/usr/bin/python3 %s --ports %d states | head -n 2" % (ARMCTL, self.b.base), shell=True,
                           capture_output=True, text=True, timeout=30, executable="/bin/bash")
        self.assertEqual(len(r.stdout.splitlines()), 2, r.stdout)
        self.assertEqual(r.stderr, "")
        r = subprocess.run(["/usr/bin/python3", ARMCTL, "--base", str(self.b.base), "wrench", "0", "0", "1"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)

    def test_4_teleop_touches_a_plane(self):
        # A plane (solid below) 8 mm above the tool where the arm stands
        # presses it up with about 8 mm x 2000 N/m = 16 N, straight up.
        with self.b.arm() as arm, arm.states() as sub:
            angles = sub.get(timeout=5).angles
        plane_z = kinematics.tool_position(angles)[2] + 0.008
        with tempfile.TemporaryDirectory() as tmp:
            rec = os.path.join(tmp, "teleop.csv")
            r = self.b.armctl("teleop", "--seconds", "1.5", "--plane", "0,0,%.6f" % plane_z, "--no-box", "--stiffness", "2000",
                              "--csv", rec)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("contact at tool", r.stdout)
            with open(rec) as f:
                rows = list(csv.DictReader(f))
        self.assertGreater(len(rows), 50)
        for row in rows[-20:]:
            self.assertAlmostEqual(float(row["fz"]), 2000 * (plane_z - float(row["tool_z"])), delta=0.5)
            self.assertAlmostEqual(float(row["fz"]), 16.0, delta=2.0)
        self.assertTrue(all(float(x["fx"]) == 0 and float(x["fy"]) == 0 for x in rows))

    def test_5_calibrate_refuses_a_joint_off_its_mark_then_sets_zero(self):
        def run(answers, pose):
            """calibrate with the hand putting the joints at pose (shaft angles) once it asks."""
            p = subprocess.Popen(["/usr/bin/python3", ARMCTL, "--ports", str(self.b.base), "calibrate"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            seen = []
            for line in p.stdout:
                seen.append(line)
                if line.startswith("2. Put every joint"):
                    break
            for j, a in enumerate(pose):
                self.b.world("move %d %g 0.4" % (j + 1, a))
            # calibrate reads the pose once the arm has stood still a while.
            out, err = p.communicate("\n" + answers, timeout=60)
            return p.returncode, "".join(seen) + out, err

        self.b.world("grip press")
        rc, out, err = run("", [0.4, 0, 0, 0, 0, 0])
        self.assertEqual(rc, 1, out + err)
        self.assertIn("refused: joint 1 base is 0.40", out)
        self.assertIn("nothing changed", out)
        rc, out, err = run("y\n", [0.0, 0.05, -0.04, 0.02, 0.0, 0.03])
        self.assertEqual(rc, 0, out + err)
        self.assertRegex(out, r"3\. Each joint's offset[^\n]*\n(.*\n){1}  joint 2 shoulder\s+-0\.05\d\d rad")
        self.assertIn("ok: zero set", out)
        with self.b.arm() as arm, arm.states() as sub:
            st = sub.get(timeout=5)
        self.assertLess(max(abs(a) for a in st.angles), 0.01, st.angles)
        self.assertTrue(st.holding)


if __name__ == "__main__":
    unittest.main(verbosity=2)
