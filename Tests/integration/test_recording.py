#!/usr/bin/python3
"""Record and replay: `armctl record` of a dragged arm whose joint 2 the
operator's hand moves, read back with h5py (every step's fields, monotonic
time, the joints' velocity and torque from the state message, the board's
attributes); `armctl replay --to-scenario` played in a fresh simulator,
whose hand takes the arm along the same path; `armctl replay` into the
view's event stream."""
import json
import os
import subprocess
import tempfile
import unittest
import urllib.request

import h5py
import numpy as np

from simtest import SIM, SRC, NetBoard, trace_rows

ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")
DRAG = """
2 type robot init\\r
3 grip press
3.5 type robot enable 0\\r
"""
MOVE_RAD = 0.4      # joint 2's shaft angle the hand goes to; the host sees it negated


def armctl(*args, timeout=60):
    return subprocess.run(["/usr/bin/python3", ARMCTL] + list(args), capture_output=True, text=True,
                          timeout=timeout, cwd="/")


class Recording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qsim-rec-")
        tmp = cls.tmp = cls._tmp.name
        scen = os.path.join(tmp, "drag.txt")
        with open(scen, "w") as f:
            f.write(DRAG)
        cls.episode = os.path.join(tmp, "ep.h5")
        b = NetBoard(tmp, ["--scenario", scen], until=60, control=True)
        try:
            assert b.wait_serial(b"RobotEnable:0", 30), b.log()[-2000:]
            rec = subprocess.Popen(["/usr/bin/python3", ARMCTL, "--ports", str(b.base), "record", cls.episode,
                                    "--seconds", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The recorder is connected once the board's console has answered
            # it (its answers go to the recorder alone): the identifier
            # request, then the console's close.
            assert b.wait_serial(b"I/CALL", 20), b.log()[-2000:]
            assert b.wait_serial(b" close\r\n", 20, b.log().find(b"I/CALL")), b.log()[-2000:]
            b.world("move 2 %g 1.0" % MOVE_RAD)
            cls.out, cls.err = rec.communicate(timeout=60)
            cls.rc = rec.returncode
        finally:
            b.stop()

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_1_the_episode_holds_every_step(self):
        self.assertEqual(self.rc, 0, self.out + self.err)
        with h5py.File(self.episode, "r") as f:
            T = f["timestamp"].shape[0]
            self.assertGreater(T, 60, "3 s of states at 30 ms")
            for name in ("observations/qpos", "observations/qvel", "observations/effort"):
                self.assertEqual(f[name].shape, (T, 6), name)
                self.assertTrue(np.isfinite(f[name][()]).all(), name)
            for name in ("observations/grip", "board_ms"):
                self.assertEqual(f[name].shape, (T,), name)
            for name in ("action", "observations/follower_qpos", "observations/contact_force"):
                self.assertNotIn(name, f, "no follower in armctl record")
            t, board = f["timestamp"][()], f["board_ms"][()]
            self.assertTrue((np.diff(t) > 0).all(), "time runs forward")
            self.assertTrue((np.diff(board) > 0).all(), "one row per state")
            self.assertAlmostEqual(float(np.median(np.diff(board))), 30.0)
            self.assertTrue((f["observations/grip"][()] == 1).all(), "the grip was held throughout")
            q, v = f["observations/qpos"][:, 1], f["observations/qvel"][:, 1]
            self.assertAlmostEqual(float(q[-1]), -MOVE_RAD, delta=0.03)
            # The velocity the board reports is the angle's rate of change.
            rate = np.gradient(q, board / 1000.0)
            self.assertLess(v.min(), -0.2)
            self.assertLess(abs(float(np.trapz(v, board / 1000.0)) - float(q[-1] - q[0])), 0.05)
            self.assertLess(float(np.abs(rate - v).mean()), 0.1)
            a = dict(f.attrs)
        self.assertRegex(a["arm_id"], r"^[0-9A-F]{32}$")
        self.assertIn("motors", json.loads(a["parameters"]))
        self.assertTrue(a["firmware_version"])
        self.assertAlmostEqual(a["state_period_s"], 0.03)
        self.assertEqual((a["steps"], a["follower"]), (T, "none"))

    def test_2_a_scenario_repeats_it_in_the_simulated_hand(self):
        scen = os.path.join(self.tmp, "repeat.txt")
        r = armctl("replay", self.episode, "--to-scenario", scen)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        trace = os.path.join(self.tmp, "trace.csv")
        with h5py.File(self.episode, "r") as f:
            t = f["timestamp"][()] - f["timestamp"][0]
            q2 = f["observations/qpos"][:, 1]
        sim = subprocess.run([SIM, "--time", "free", "--until", str(4 + t[-1] + 1), "--scenario", scen,
                              "--trace", trace + ":100", "--serial", os.path.join(self.tmp, "repeat.log"),
                              "--usb", "off", "--state", os.path.join(self.tmp, "state2")],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(sim.returncode, 0, sim.stderr)
        rows = trace_rows(trace)
        at = np.array([float(x["time_s"]) for x in rows])
        pos2 = np.array([float(x["pos2"]) for x in rows])
        # Joint 2's shaft turns against the host's angle; the hand follows
        # the recording a step (50 ms) behind.
        replayed = np.interp(4 + t + 0.1, at, -pos2)
        self.assertLess(float(np.abs(replayed - q2).max()), 0.06, "the hand strayed from the recording")
        self.assertAlmostEqual(float(-pos2[-1]), float(q2[-1]), delta=0.03)

    def test_3_a_replay_feeds_the_view(self):
        page = os.path.join(self.tmp, "page")
        os.makedirs(page, exist_ok=True)
        with open(os.path.join(page, "index.html"), "w") as f:
            f.write("<html></html>")
        p = subprocess.Popen(["/usr/bin/python3", ARMCTL, "replay", self.episode, "--listen", "127.0.0.1:0",
                              "--dir", page, "--wait", "10"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        try:
            first = p.stdout.readline()
            self.assertTrue(first.startswith("replay: http://127.0.0.1:"), first)
            url = first.split()[1]
            with h5py.File(self.episode, "r") as f:
                q0 = f["observations/qpos"][0]
                T = f["timestamp"].shape[0]
            states = []
            with urllib.request.urlopen(url + "events", timeout=10) as ev:
                for raw in ev:
                    line = raw.decode().strip()
                    if line.startswith("data: "):
                        e = json.loads(line[6:])
                        if e["type"] == "state":
                            states.append(e)
                            if len(states) == 5:
                                break
            self.assertEqual(np.round(states[0]["angles"], 9).tolist(), np.round(q0, 9).tolist())
            self.assertTrue(states[0]["grip_held"])
            self.assertEqual(len(states[0]["fields"]["velocity"]), 6)
            r = urllib.request.Request(url + "request/init", method="POST", data=b"")
            with urllib.request.urlopen(r, timeout=10) as answer:
                body = json.loads(answer.read())
            self.assertFalse(body["ok"])
            self.assertIn("plays a recording", body["answer"])
            out, _ = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0)
            self.assertIn("replayed %d steps" % T, out)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
