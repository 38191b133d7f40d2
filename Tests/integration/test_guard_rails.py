#!/usr/bin/python3
"""Guard rails around a running simulator: one simulator per state folder,
a --control path that is never something else's, simctl's reset, type and
status, and scenario escapes outside quotes."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from simtest import SIM, SRC

SIMCTL = os.path.join(SRC, "Tools", "simctl")


def simctl(sock, *args):
    return subprocess.run(["/usr/bin/python3", SIMCTL, sock] + list(args), capture_output=True, text=True,
                          timeout=30)


def status(sock):
    r = simctl(sock, "status")
    assert r.returncode == 0 and r.stdout.endswith("ok\n"), (r.returncode, r.stdout, r.stderr)
    return dict(l.split(" ", 1) for l in r.stdout.splitlines()[:-1])


class GuardRails(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-guard-")
        self.dir = self._tmp.name
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stderr.close()
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, state, sock, *extra):
        """A realtime simulator that stays up; waits for its control socket."""
        p = subprocess.Popen([SIM, "--time", "realtime", "--net", "off", "--until", "60", "--usb", "off",
                              "--serial", self.path("serial.txt"), "--state", self.path(state),
                              "--control", sock] + list(extra),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        deadline = time.time() + 15
        while time.time() < deadline and p.poll() is None:
            if os.path.exists(sock) and simctl(sock, "status").returncode == 0:
                return p
            time.sleep(0.05)
        self.fail("simulator did not come up: %s" % p.stderr.read().decode(errors="replace"))

    def quick(self, state, *extra):
        return subprocess.run([SIM, "--time", "free", "--until", "0.2", "--usb", "off", "--serial",
                               self.path("quick.txt"), "--state", self.path(state)] + list(extra),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def serial(self):
        with open(self.path("serial.txt"), "rb") as f:
            return f.read()

    def wait_serial(self, needle, start=0, count=1, timeout=15):
        """Whether needle showed count times on the serial port past byte start."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.serial()[start:].count(needle) >= count:
                return True
            time.sleep(0.05)
        return False

    def test_one_simulator_per_state_folder_also_after_its_reset(self):
        sock = self.path("a.sock")
        a = self.start("state", sock)
        for boots, when in ((1, "running"), (2, "after its reset")):
            self.assertTrue(self.wait_serial(b"elog start", count=boots), "boot %d not seen" % boots)
            with self.subTest(when=when):
                r = self.quick("state")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("in use by another quorbilant-sim (process %d)" % a.pid, r.stderr.decode())
                self.assertFalse(os.path.exists(self.path("quick.txt")), "the second board ran")
            if boots == 1:
                self.assertEqual(simctl(sock, "reset").returncode, 0)
        a.terminate()
        a.wait(10)
        # The lock went with the process; its file left behind does not block.
        self.assertEqual(self.quick("state").returncode, 0)

    def test_control_path_is_never_something_elses(self):
        live = self.path("live.sock")
        self.start("state-a", live)
        regular = self.path("notes.txt")
        with open(regular, "w") as f:
            f.write("keep me\n")
        for path, said in ((regular, "not a socket"), (live, "another simulator is listening")):
            with self.subTest(path=path):
                r = self.quick("state-b", "--control", path)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr.decode())
        with open(regular) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.assertIn("time", status(live), "the first simulator's socket was taken")

        # A socket nobody listens on is what an earlier run left: replaced.
        stale = self.path("stale.sock")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(stale)
        s.close()
        r = self.quick("state-b", "--control", stale)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(stale), "the run's own socket stays after its end")

    def test_simctl_reset_type_and_status(self):
        sock = self.path("ctl.sock")
        self.start("state", sock)
        self.assertEqual(status(sock)["bus"], "ok")
        for args in (("motor", "2", "fault", "9"), ("motor", "3", "silent"), ("bus", "stuck")):
            self.assertEqual(simctl(sock, *args).stdout, "ok\n")
        st = status(sock)
        self.assertEqual((st["pacing"], st["bus"], st["motors"], st["motor2"], st["motor3"], st["serial"], st["usb"]),
                         ("realtime:1", "stuck", "6", "fault 9", "disabled, silent", self.path("serial.txt"), "off"))
        self.assertEqual(st["state"], os.path.realpath(self.path("state")))
        t0 = float(st["time"])

        self.assertTrue(self.wait_serial(b"elog start"))
        r = simctl(sock, "reset")
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        self.assertTrue(self.wait_serial(b"elog start", count=2), "no boot after the reset")
        deadline = time.time() + 15
        while time.time() < deadline and simctl(sock, "status").returncode != 0:
            time.sleep(0.05)
        st = status(sock)
        self.assertGreater(float(st["time"]), t0, "the world clock did not carry on")
        self.assertEqual(st["motor2"], "fault 9", "the world's motors were not kept")

        mark = len(self.serial())
        self.assertEqual(simctl(sock, "type", "help\\r").stdout, "ok\n")
        self.assertTrue(self.wait_serial(b"\0reboot\t", start=mark), "Enter was not sent")
        r = simctl(sock, "status", "now")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("error: "), r.stdout)


class ScenarioEscapes(unittest.TestCase):
    def test_escapes_work_outside_quotes_as_inside(self):
        with tempfile.TemporaryDirectory(prefix="qsim-escapes-") as d:
            scn = os.path.join(d, "s.scn")
            with open(scn, "w") as f:
                f.write('1.5 type param set {\\"scale\\":0.5}\\r\n'
                        '2.0 type "log \\"x\\"\\r"\n')
            serial = os.path.join(d, "serial.txt")
            r = subprocess.run([SIM, "--time", "free", "--until", "2.5", "--usb", "off", "--motors", "none",
                                "--serial", serial, "--state", os.path.join(d, "state"), "--scenario", scn],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(serial, "rb") as f:
                out = f.read()
            self.assertIn(b'param set {"scale":0.5}\r\n', out)
            self.assertIn(b'log "x"\r\n', out)


if __name__ == "__main__":
    unittest.main()
