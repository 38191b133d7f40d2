#!/usr/bin/python3
"""What a run writes, read with the outside tools people use on it: the CAN
log with python-can and can-utils' log2asc, the trace with pandas; the one
time base (epoch + world time) both share, a fresh file per run, both files
reaching the disk while the board runs and before a reset, and every line
written up to a SIGTERM that ends the run."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import can
import pandas

from simtest import SIM, SRC, can_log

SIMCTL = os.path.join(SRC, "Tools", "simctl")
FREE_EPOCH = 1767225600  # 2026-01-01T00:00:00Z, the documented default of free runs
ASC_LINE = re.compile(r"^\s*(\d+\.\d{6}) 1\s+([0-9A-F]+)\s+Rx\s+d (\d) ?(.*)$")


class Outputs(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-outputs-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def free_run(self, until, scenario="", extra=()):
        """A free run with the CAN log and a 10 Hz trace; their bytes."""
        args = [SIM, "--time", "free", "--until", str(until), "--serial", self.path("serial.txt"),
                "--usb", "off", "--state", self.path("state"), "--can-log", self.path("can.log"),
                "--trace", self.path("trace.csv") + ":10"] + list(extra)
        if scenario:
            with open(self.path("run.scn"), "w") as f:
                f.write(scenario)
            args += ["--scenario", self.path("run.scn")]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(self.path("can.log"), "rb") as f, open(self.path("trace.csv"), "rb") as g:
            return f.read(), g.read()

    def test_free_runs_share_the_fixed_epoch_and_outside_tools_read_them(self):
        # A reset in the middle: both files go on across it, and the frames
        # buffered just before it are not lost.
        can_bytes, trace_bytes = self.free_run(3, "1.5 reset\n")
        frames = can_log(self.path("can.log"))
        epoch_us = FREE_EPOCH * 1000000
        world = [(t - epoch_us) / 1e6 for t, _, _ in frames]
        self.assertGreater(len(frames), 1000)
        self.assertTrue(0 < world[0] < 0.5 and world[-1] <= 3.0, (world[0], world[-1]))
        self.assertEqual(world, sorted(world))
        before = [w for w in world if 1.4 <= w < 1.5]
        after = [w for w in world if 1.5 <= w < 3.0]
        self.assertGreater(len(before), 50, "frames just before the reset lost")
        self.assertTrue(after, "the log did not go on after the reset")

        # python-can reads every line with its stamp and identifier.
        msgs = list(can.LogReader(self.path("can.log")))
        self.assertEqual(len(msgs), len(frames))
        for m, (t, ident, data) in zip(msgs, frames):
            self.assertAlmostEqual(m.timestamp, t / 1e6, delta=2e-6)
            self.assertEqual((m.arbitration_id, m.data.hex().upper()), (ident, data))

        # log2asc: one line per frame, times counted from the first frame,
        # and the log's date is the epoch's.
        r = subprocess.run(["log2asc", "-I", self.path("can.log"), "can0"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Jan  1 00:00:00 2026", r.stdout.splitlines()[0])
        asc = [ASC_LINE.match(l) for l in r.stdout.splitlines()[3:]]
        self.assertTrue(all(asc), [l for l, m in zip(r.stdout.splitlines()[3:], asc) if not m][:3])
        self.assertEqual(len(asc), len(frames))
        for m, (t, ident, _) in zip(asc, frames):
            self.assertAlmostEqual(float(m.group(1)), (t - frames[0][0]) / 1e6, delta=2e-6)
            self.assertEqual(int(m.group(2), 16), ident)

        # pandas: one header, numbers in every column, unix_s on the CAN
        # log's clock.
        tr = pandas.read_csv(self.path("trace.csv"))
        self.assertEqual(list(tr.columns[:2]), ["time_s", "pos1"])
        self.assertEqual(tr.columns[-1], "unix_s")
        self.assertTrue(all(k.kind == "f" or k.kind == "i" for k in tr.dtypes), tr.dtypes)
        self.assertEqual(len(tr), 30)  # 0.0 .. 2.9 s; the run ends at 3.0
        self.assertTrue((tr["time_s"].diff().dropna() > 0).all())
        self.assertTrue(((tr["unix_s"] - tr["time_s"] - FREE_EPOCH).abs() < 1e-5).all())

        # A second run writes both files afresh, byte for byte the same.
        self.assertEqual(self.free_run(3, "1.5 reset\n"), (can_bytes, trace_bytes))

    def test_epoch_option_and_the_wall_clock_in_realtime(self):
        self.free_run(0.5, extra=["--epoch", "1000000000.25"])
        t0 = can_log(self.path("can.log"))[0][0]
        self.assertTrue(1000000000250000 < t0 < 1000000000750000, t0)
        self.assertAlmostEqual(pandas.read_csv(self.path("trace.csv"))["unix_s"][0], 1000000000.25, places=5)

        wall = time.time()
        r = subprocess.run([SIM, "--time", "realtime", "--net", "off", "--until", "0.5", "--serial",
                            self.path("serial.txt"), "--usb", "off", "--state", self.path("state"),
                            "--trace", self.path("rt.csv")], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        start = pandas.read_csv(self.path("rt.csv"))["unix_s"][0]
        self.assertTrue(wall - 1 < start < time.time(), (wall, start))

    def test_can_log_reaches_the_disk_while_the_board_runs(self):
        # No motors: a few frames a second, far too few to fill a buffer, so
        # only the periodic flush brings them out before the end.
        sock = self.path("ctl.sock")
        sim = subprocess.Popen([SIM, "--time", "realtime", "--net", "off", "--until", "30", "--motors", "none",
                                "--serial", self.path("serial.txt"), "--usb", "off", "--state",
                                self.path("state"), "--control", sock, "--can-log", self.path("can.log")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            seen_at = None
            deadline = time.time() + 20
            while seen_at is None and time.time() < deadline:
                time.sleep(0.05)
                if not os.path.exists(sock):
                    continue
                r = subprocess.run(["/usr/bin/python3", SIMCTL, sock, "status"], capture_output=True, text=True,
                                   timeout=30)
                if r.returncode != 0:
                    continue
                now = float(dict(l.split(" ", 1) for l in r.stdout.splitlines()[:-1])["time"])
                if os.path.getsize(self.path("can.log")) > 0:
                    seen_at = now
            self.assertIsNotNone(seen_at, "no frame reached the file")
            # The first frames go out at about 0.25 s of world time.
            self.assertLess(seen_at, 1.5)
        finally:
            sim.kill()
            sim.wait()
            sim.stderr.close()


    def status_time(self, sock):
        """The world time the control socket reports, or None before it answers."""
        if not os.path.exists(sock):
            return None
        r = subprocess.run(["/usr/bin/python3", SIMCTL, sock, "status"], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            return None
        return float(dict(l.split(" ", 1) for l in r.stdout.splitlines()[:-1])["time"])

    def last_trace_time(self):
        with open(self.path("trace.csv"), "rb") as f:
            lines = f.read().split(b"\n")
        rows = [l for l in lines[1:] if l]
        return float(rows[-1].split(b",")[0]) if rows else None, lines[-1]

    def test_a_followed_trace_is_nearly_live_and_complete_after_sigterm(self):
        # The trace's rows reach the disk while the board runs (well within
        # 0.3 s of world time in realtime pacing, far less than its buffer
        # holds), and a SIGTERM leaves every row up to the moment it came,
        # each whole, in both files.
        sock = self.path("ctl.sock")
        sim = subprocess.Popen([SIM, "--time", "realtime", "--net", "off", "--until", "60", "--motors", "none",
                                "--serial", self.path("serial.txt"), "--usb", "off", "--state", self.path("state"),
                                "--control", sock, "--can-log", self.path("can.log"),
                                "--trace", self.path("trace.csv") + ":100"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 30
            lags = []
            while len(lags) < 5 and time.time() < deadline:
                time.sleep(0.05)
                now = self.status_time(sock)
                if now is None or now < 1.0:
                    continue
                last, _ = self.last_trace_time()
                self.assertIsNotNone(last, "no row reached the file")
                lags.append(now - last)
            self.assertEqual(len(lags), 5, "the board did not reach 1 s of world time")
            self.assertLess(max(lags), 0.3, lags)

            stopped_at = self.status_time(sock)
            sim.send_signal(signal.SIGTERM)
            self.assertEqual(sim.wait(30), -signal.SIGTERM)
            last, tail = self.last_trace_time()
            self.assertEqual(tail, b"", "the last row is cut short")
            # Every row due before the status answer was written.
            self.assertGreaterEqual(last, stopped_at - 0.0101)
            with open(self.path("can.log"), "rb") as f:
                self.assertTrue(f.read().endswith(b"\n"))
        finally:
            if sim.poll() is None:
                sim.kill()
            sim.wait()
            sim.stderr.close()


if __name__ == "__main__":
    unittest.main()
