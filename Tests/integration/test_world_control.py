#!/usr/bin/python3
"""The simulated arm from outside: world commands on the control socket
through Tools/simctl, their effect in the trace, the joint columns, scenario
world commands across a system reset, and the world's options."""

import csv
import os
import signal
import subprocess
import tempfile
import time
import unittest

from simtest import SIM, SRC

SIMCTL = os.path.join(SRC, "Tools", "simctl")

JOINT_COLUMNS = [c + str(j) for j in range(1, 7)
                 for c in ("pos", "vel", "tau", "mode", "enabled", "hand", "cmd_pos", "cmd_tau")]


def simctl(sock, *args, stdin=None):
    return subprocess.run(["/usr/bin/python3", SIMCTL, sock] + list(args), input=stdin,
                          capture_output=True, text=True, timeout=30)


def read_trace(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    return header, [dict(zip(header, map(float, r))) for r in rows[1:]]


class WorldControl(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-world-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def base_args(self):
        # No motors: whatever the firmware commands, the joints are moved by
        # the hand and gravity alone.
        return ["--serial", self.path("serial.txt"), "--usb", "off", "--state", self.path("state"),
                "--motors", "none"]

    def test_commands_on_the_control_socket_move_the_arm(self):
        sock = self.path("ctl.sock")
        trace = self.path("trace.csv")
        sim = subprocess.Popen([SIM, "--time", "realtime", "--until", "4", "--control", sock,
                                "--trace", trace + ":50"] + self.base_args(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 10
            while not os.path.exists(sock) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(sock), "control socket not created")

            r = simctl(sock, "push", "1", "0.5")
            self.assertEqual((r.returncode, r.stdout), (0, "ok\n"))
            r = simctl(sock, "push", "9", "1")
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stdout.startswith("error: "), r.stdout)
            r = simctl(sock, stdin="push 2 0\nbogus\nbus ok\n")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout.splitlines()[0], "ok")
            self.assertTrue(r.stdout.splitlines()[1].startswith("error: unknown command"))
            self.assertEqual(r.stdout.splitlines()[2], "ok")
            time.sleep(0.5)
            self.assertEqual(simctl(sock, "push", "1", "0").returncode, 0)
            self.assertEqual(sim.wait(timeout=30), 0, sim.stderr.read())
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait()
            sim.stderr.close()
        self.assertFalse(os.path.exists(sock), "socket left behind")
        self.assertEqual(simctl(sock, "push", "1", "0").returncode, 2)

        header, rows = read_trace(trace)
        self.assertEqual(header[1:1 + len(JOINT_COLUMNS)], JOINT_COLUMNS)
        pushed = [r for r in rows if r["hand1"] == 0.5]
        self.assertTrue(pushed, "hand torque never in the trace")
        self.assertGreater(rows[-1]["pos1"], pushed[0]["pos1"], "pushed joint did not turn")
        self.assertEqual(rows[-1]["hand1"], 0.0)

    def test_a_killed_simulator_removes_its_control_socket(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                sock = self.path("ctl-%s.sock" % sig.name)
                sim = subprocess.Popen([SIM, "--time", "realtime", "--until", "60", "--control", sock]
                                       + self.base_args(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    # The socket answering is the simulator's own sign that it serves it.
                    deadline = time.time() + 20
                    while simctl(sock, "status").returncode != 0 and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(simctl(sock, "status").returncode, 0, "control socket never served")
                    sim.send_signal(sig)
                    self.assertEqual(sim.wait(timeout=30), -sig)
                finally:
                    if sim.poll() is None:
                        sim.kill()
                        sim.wait()
                self.assertFalse(os.path.exists(sock), "socket left behind after %s" % sig.name)

    def test_motor_command_usage_names_what_each_action_takes(self):
        sock = self.path("ctl.sock")
        sim = subprocess.Popen([SIM, "--time", "realtime", "--until", "60", "--control", sock]
                               + self.base_args()[:-2], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 20
            while simctl(sock, "status").returncode != 0 and time.time() < deadline:
                time.sleep(0.05)
            cases = [(("fault", "12", "1"), "only powercycle takes SECONDS"),
                     (("fault", "3"), "fault CODE must be 8..14"),
                     (("silent", "2"), "silent takes nothing after it"),
                     (("fault", "12"), None), (("fault", "0"), None), (("powercycle", "0.2"), None)]
            for words, error in cases:
                with self.subTest(words=words):
                    r = simctl(sock, "motor", "2", *words)
                    if error is None:
                        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"))
                    else:
                        self.assertEqual(r.returncode, 1)
                        self.assertIn(error, r.stdout)
        finally:
            sim.terminate()
            sim.wait(timeout=30)
        r = subprocess.run(["/usr/bin/python3", SIMCTL, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn("type 'help\\r'", r.stdout, "the example's escape is shown as typed")
        self.assertNotIn("\r", r.stdout.replace("\\r", ""))

    def test_scenario_world_commands_and_a_reset_carry_the_arm_on(self):
        scenario = self.path("scenario.txt")
        with open(scenario, "w") as f:
            f.write("0.2 move 6 1.0 0.3\n"
                    "1.0 push 1 0.3\n"
                    "1.3 reset\n"
                    "1.6 push 1 0\n")
        trace = self.path("trace.csv")
        r = subprocess.run([SIM, "--time", "free", "--until", "3", "--scenario", scenario,
                            "--trace", trace + ":20"] + self.base_args(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows = read_trace(trace)
        at = {round(row["time_s"], 2): row for row in rows}
        self.assertAlmostEqual(at[1.0]["pos6"], 1.0, delta=0.02)
        self.assertAlmostEqual(at[2.5]["pos6"], 1.0, delta=0.02, msg="joint 6 lost across the reset")
        # The push began before the reset and went on after it.
        self.assertGreater(at[1.25]["pos1"], at[1.05]["pos1"])
        self.assertGreater(at[1.55]["pos1"], at[1.35]["pos1"])
        self.assertEqual(at[1.5]["hand1"], 0.3)
        self.assertEqual(at[2.0]["hand1"], 0.0)

    def test_bad_world_options_and_commands_stop_the_simulator(self):
        for args in (["--motors", "7"], ["--motors", "two"], ["--model-error", "x"],
                     ["--can-log", self.path("no/such/dir/can.log")]):
            r = subprocess.run([SIM, "--time", "free", "--until", "0.1"] + args + self.base_args(),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 2, args)
        scenario = self.path("bad.txt")
        with open(scenario, "w") as f:
            f.write("0.5 motor 1 fault 3\n")
        r = subprocess.run([SIM, "--time", "free", "--until", "1", "--scenario", scenario]
                           + self.base_args(), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"bad.txt:1", r.stderr)


if __name__ == "__main__":
    unittest.main()
