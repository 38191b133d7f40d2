#!/usr/bin/python3
"""The host protocol end to end, driven by the host client (Tools/armctl)
against the simulator in realtime through its user-mode wire: not-ready
answers before the arm starts; the identifier; refused requests (unknown
types, a body of another type); hold, release with the grip held and a
wrench in drag changing the commanded joint torques; pose synchronisation;
the time set from the host; state messages on their 30 ms grid with the
arm's angles and switches; a request on the state port answered on the
request port; a half frame left by a client that went away; malformed input
in a bounded loop while states stream. Ports are chosen per test."""

import csv
import os
import random
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from simtest import SRC, NetBoard

TOOLS = os.path.join(SRC, "Tools")
sys.path.insert(0, TOOLS)

from armctl import ArmClient, StateStream, encode_frame, pb, read_frame  # noqa: E402

T = pb.MainArmClientRequestType
# Seconds of the malformed-input soak (a minute for the figures, short here).
SOAK_S = float(os.environ.get("QSIM_PROTO_SOAK_S", "8"))
# Pause between two connections of the misbehaving client.
BAD_PAUSE_S = float(os.environ.get("QSIM_PROTO_BAD_PAUSE_S", "0.1"))
# Pause between two connections of the well-formed client.
GOOD_PAUSE_S = float(os.environ.get("QSIM_PROTO_GOOD_PAUSE_S", "0.2"))


class Board(NetBoard):
    """One simulator in realtime with the slirp wire, a trace and a control
    socket."""

    def __init__(self, tmp, extra=(), until=300):
        self.trace = os.path.join(tmp, "trace.csv")
        super().__init__(tmp, ["--trace", self.trace + ":200", "--uid", "0x11223344,0x55667788,0x99AABBCC"]
                         + list(extra), until=until, control=True)
        assert self.wait_serial(b"TCPs8006 server start!", 30), self.log()[-2000:]

    def client(self, timeout=30):
        return ArmClient("127.0.0.1", self.base + 7, timeout=timeout)

    def states(self):
        return StateStream("127.0.0.1", self.base + 6)

    def trace_rows(self):
        with open(self.trace) as f:
            return list(csv.DictReader(f))

    def armctl(self, *args):
        return subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "bin", "armctl"), "--base", str(self.base)]
                              + list(args), capture_output=True, text=True, timeout=60)


class Collector(threading.Thread):
    """Reads states in the background: (host_time, message) pairs."""

    def __init__(self, board):
        super().__init__(daemon=True)
        self.stream = board.states()
        self.items = []
        self.stop_flag = False

    def run(self):
        try:
            while not self.stop_flag:
                self.items.append(self.stream.read())
        except Exception:
            pass

    def stop(self):
        self.stop_flag = True
        self.join(3)
        self.stream.close()


class NotReady(unittest.TestCase):
    def test_every_request_not_ready_without_motors(self):
        with tempfile.TemporaryDirectory() as tmp:
            b = Board(tmp, ["--motors", "none"], until=60)
            try:
                with b.client(timeout=10) as arm:
                    for kind in range(0, 10):
                        msg = ArmClient.message(kind)
                        if kind == T.SyncTime:
                            msg.timestamp = 1
                        raw = msg.SerializeToString()
                        arm.send_raw(encode_frame(raw))
                        payload = read_frame(arm.sock)
                        r = pb.MainArmRespMsg.FromString(payload)
                        self.assertEqual(r.RequestType, kind)
                        self.assertEqual(r.WhichOneof("RespBody"), "success")
                        self.assertFalse(r.success)
                        self.assertEqual(r.error, "not ready")
                        if kind == T.SyncTime:
                            self.assertEqual(payload, bytes.fromhex("08071800 2209") + b"not ready")
                # The command line reports the refusal with status 1.
                out = b.armctl("id")
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn("not ready", out.stdout)
                self.assertNotIn(b"I/CALL", b.log())
            finally:
                b.stop()


class Protocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory()
        cls.b = Board(cls.tmpdir.name)
        assert cls.b.wait_serial(b"Start ArmStatusTask", 30), cls.b.log()[-2000:]

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmpdir.cleanup()

    def test_1_identifier_and_refused_requests(self):
        out = self.b.armctl("id")
        self.assertEqual(out.returncode, 0, out.stderr)
        ident = out.stdout.strip()
        self.assertRegex(ident, r"^2510[0-9A-F]{24}DAEF$")
        self.assertEqual(ident, "2510112233445566778899AABBCCDAEF")
        with self.b.client() as arm:
            r = arm.get_id()
            self.assertEqual((r.RequestType, r.WhichOneof("RespBody"), r.error), (1, "id", ""))
            # Right after an identifier answer: unknown types carry their type
            # back and success false, never the identifier.
            for kind in (0, 10, 200):
                r = arm.request(ArmClient.message(kind))
                self.assertEqual(r.RequestType, kind)
                self.assertEqual(r.WhichOneof("RespBody"), "success")
                self.assertFalse(r.success)
            # A body of another type is refused and not acted on.
            start = len(self.b.log())
            r = arm.request(ArmClient.message(T.PostEnablePower, openForceFeedback=True))
            self.assertEqual((r.RequestType, r.success), (T.PostEnablePower, False))
            r = arm.request(ArmClient.message(T.PostJointAngle, enablePower=True))
            self.assertFalse(r.success)
            self.b.wait_log(b"refused", 1.0, start, count=2)
            self.b.let_run(0.2)  # what the refused bodies did would be in the log by now
            tail = self.b.log()[start:]
            self.assertNotIn(b"ARM Enable", tail)
            self.assertNotIn(b"Sync Arm Pose", tail)
            self.assertIn(b"refused", tail)

    def test_2_states_grid_time_and_port_8006_request(self):
        host_ms = int(time.time() * 1000)
        with self.b.client() as arm:
            self.assertTrue(arm.sync_time(host_ms).success)
        c = Collector(self.b)
        c.start()
        try:
            self.b.let_run(3.0)
            # A request on the state port: handled and answered on that
            # connection, among its states (an answer begins with field 1 as
            # a number, a state with field 1 as bytes), while another
            # subscriber's stream goes on.
            with socket.create_connection(("127.0.0.1", self.b.base + 6), timeout=5) as s:
                s.sendall(encode_frame(ArmClient.message(T.GetMainArmId).SerializeToString()))
                for _ in range(100):
                    payload = read_frame(s)
                    if payload[:1] == b"\x08":
                        break
                r = pb.MainArmRespMsg.FromString(payload)
                self.assertEqual(r.WhichOneof("RespBody"), "id")
            self.b.let_run(0.5)
        finally:
            c.stop()
        states = [s for _, s in c.items]
        self.assertGreater(len(states), 80)
        stamps = [s.timestamp for s in states]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(all(30 <= g <= 35 for g in gaps), sorted(set(gaps)))
        self.assertLess(abs(stamps[0] - host_ms), 2000, "the time set from the host")
        last = states[-1]
        self.assertEqual(len(last.angle.angle), 6)
        self.assertEqual(len(last.pose), 6)
        self.assertTrue(last.enablePower)
        self.assertTrue(last.gripSignal, "grip released")
        self.assertEqual(last.state, pb.MainArmState.Value("IDLE"))
        arrivals = [t for t, _ in c.items]
        spacing = [1000 * (b - a) for a, b in zip(arrivals, arrivals[1:])]
        print("\nstates: %.1f/s; arrival spacing ms median %.1f, p1 %.1f, p99 %.1f" % (
            len(arrivals) / (arrivals[-1] - arrivals[0]), statistics.median(spacing),
            sorted(spacing)[len(spacing) // 100], sorted(spacing)[-len(spacing) // 100 - 1]), file=sys.stderr)

    def test_4_sync_pose(self):
        target = [0.3, -0.2, 0.25, 0.1, -0.1, 0.4]
        with self.b.client() as arm:
            self.assertTrue(arm.init().success)
            c = Collector(self.b)
            c.start()
            try:
                self.b.wait(lambda: c.items, 1.0, "no state came")
                r = arm.sync_pose(target)
                # The state after the move: idle again.
                n = len(c.items)
                self.b.wait(lambda: len(c.items) > n and c.items[-1][1].state == pb.MainArmState.Value("IDLE"), 1.0,
                            "no idle state after the move")
            finally:
                c.stop()
            self.assertTrue(r.success)
            self.assertFalse(arm.sync_pose(target[:5]).success)
        self.assertIn(b"Sync Arm Pose. angle num:5", self.b.log())
        kinds = [s.state for _, s in c.items]
        self.assertIn(pb.MainArmState.Value("SYNCPOSE"), kinds)
        final = c.items[-1][1]
        self.assertEqual(final.state, pb.MainArmState.Value("IDLE"))
        for got, want in zip(final.angle.angle, target):
            self.assertAlmostEqual(got, want, delta=0.035)
        # And back home for the next test.
        with self.b.client() as arm:
            self.assertTrue(arm.sync_pose([0.0] * 6).success)

    def test_3_release_with_grip_wrench_and_hold(self):
        b = self.b
        with b.client() as arm:
            self.assertTrue(arm.init().success)
            self.assertTrue(arm.open_force_feedback(True).success)
            b.world("grip press")
            b.wait_state(lambda st: not st.gripSignal, 1.0, "the board never saw the grip held")
            self.assertTrue(arm.enable_power(False).success)
            # Settled in drag for 1.5 s of board time.
            b.let_run(1.5)
            with b.states() as st:
                _, s = st.read()
            self.assertFalse(s.enablePower)
            self.assertFalse(s.gripSignal, "grip pressed")
            self.assertTrue(s.isForceFeedbackOpen)
            self.assertEqual(s.state, pb.MainArmState.Value("MANUALCONTROL"))
            before = b.trace_rows()[-1]
            # Inside the 10 N dead band: nothing to render.
            self.assertTrue(arm.force_feedback((0.0, 0.0, 5.0)).success)
            b.let_run(1.5)
            small = b.trace_rows()[-1]
            # At the zero posture the torque model maps a vertical force onto
            # no joint (runs before any move, so the arm is exactly there).
            self.assertTrue(arm.force_feedback((0.0, 0.0, 20.0)).success)
            b.let_run(1.5)
            vertical = b.trace_rows()[-1]
            # A sideways one does, on the shoulder and elbow, building up
            # through the low-pass.
            self.assertTrue(arm.force_feedback((0.0, 20.0, 0.0)).success)
            b.let_run(0.5)
            sideways = b.trace_rows()[-1]
            self.assertTrue(arm.force_feedback((0.0, 0.0, 0.0)).success)
            self.assertTrue(arm.open_force_feedback(False).success)
            self.assertTrue(arm.enable_power(True).success)
            b.world("grip release")
            s = b.wait_state(lambda st: st.enablePower and st.gripSignal, 1.0, "the arm never held again")
            self.assertTrue(s.enablePower)
            self.assertFalse(s.isForceFeedbackOpen)
        # In drag the joints run in torque mode; the wrench adds to the
        # compensation torques (low-passed, so it builds up over seconds).
        self.assertEqual([before["mode%d" % j] for j in range(1, 7)], ["1"] * 6)
        def change(a, b):
            return [float(b["cmd_tau%d" % j]) - float(a["cmd_tau%d" % j]) for j in range(1, 7)]
        inside, up, side = change(before, small), change(small, vertical), change(vertical, sideways)
        print("\ncmd_tau change: (0,0,5) N %s; (0,0,20) N %s; (0,20,0) N %s" % tuple(
            ["%.3f" % d for d in x] for x in (inside, up, side)), file=sys.stderr)
        self.assertLess(max(abs(d) for d in inside), 0.05, inside)
        self.assertLess(max(abs(d) for d in up), 0.05, up)
        # Built up over 0.5 s of board time.
        self.assertGreater(abs(side[1]), 0.3, side)
        self.assertGreater(abs(side[2]), 0.1, side)
        with b.client() as arm:
            arm.sync_pose([0.0] * 6)

    def test_5_half_frame_then_reconnect_and_cli_states(self):
        start = len(self.b.log())
        with self.b.client(timeout=5) as arm:
            arm.send_raw(struct.pack(">I", 40) + b"\x08\x01")
        # The board has given the half frame's connection up.
        self.b.wait(lambda: re.search(rb"header = 40,.*? close\r\n", self.b.log()[start:], re.S), 1.0,
                    "the half frame's connection was not closed: %r" % self.b.log()[-500:])
        with self.b.client(timeout=5) as arm:
            r = arm.get_id()
            self.assertEqual(r.WhichOneof("RespBody"), "id")
        out_csv = os.path.join(self.tmpdir.name, "states.csv")
        out_png = os.path.join(self.tmpdir.name, "angles.png")
        out = self.b.armctl("states", "--count", "20", "--csv", out_csv, "--plot", out_png, "--quiet")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(out_csv) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 20)
        self.assertEqual(set(rows[0]) >= {"timestamp", "angle1", "angle6", "enablePower", "state"}, True)
        with open(out_png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_6_round_trip_and_malformed_input_soak(self):
        b = self.b
        start = len(b.log())
        stop = threading.Event()
        bad_rounds = [0]

        def bad_client():
            rng = random.Random(7)
            while not stop.is_set():
                try:
                    s = socket.create_connection(("127.0.0.1", b.base + 7), timeout=2)
                    kind = rng.randrange(4)
                    if kind == 0:
                        s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 60))))
                    elif kind == 1:
                        s.sendall(struct.pack(">I", rng.choice([1501, 0x7fffffff, 0xffffffff])) + b"\x08\x05")
                    elif kind == 2:
                        s.sendall(struct.pack(">I", 50) + b"\x08\x05\x22")
                    else:
                        s.sendall(struct.pack(">I", 7) + b"\x08\x03\x1a\x09\x09\x00\x00")
                    if rng.randrange(2):
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    bad_rounds[0] += 1
                except OSError:
                    pass
                time.sleep(BAD_PAUSE_S)

        c = Collector(b)
        c.start()
        # Round trip of a force request, measured on a quiet connection.
        with b.client(timeout=5) as arm:
            rtt = []
            for _ in range(300):
                t0 = time.perf_counter()
                self.assertTrue(arm.force_feedback((0.0, 0.0, 0.0)).success)
                rtt.append(1000 * (time.perf_counter() - t0))
        rtt.sort()
        print("\nforce request round trip ms: median %.3f, p99 %.3f" % (statistics.median(rtt), rtt[int(len(rtt) * 0.99)]),
              file=sys.stderr)

        # The bad client takes the request port between well-formed requests
        # of another client, which waits its turn and gets one answer each.
        t = threading.Thread(target=bad_client, daemon=True)
        t.start()
        answered = 0
        try:
            end = time.time() + SOAK_S
            while time.time() < end:
                with b.client(timeout=10) as arm:
                    for _ in range(5):
                        r = arm.force_feedback((0.0, 0.0, 0.0))
                        self.assertEqual((r.RequestType, r.success), (T.ForceFeedback, True))
                        answered += 1
                    arm.sock.settimeout(0.2)
                    with self.assertRaises((socket.timeout, OSError)):
                        read_frame(arm.sock)  # nothing more than one answer each
                time.sleep(GOOD_PAUSE_S)
        finally:
            stop.set()
            t.join(5)
            self.b.let_run(0.3)
            c.stop()
        self.assertIsNone(b.proc.poll())
        tail = b.log()[start:]
        self.assertNotIn(b"task execution timeout", tail)
        stamps = [s.timestamp for _, s in c.items]
        gaps = [y - x for x, y in zip(stamps, stamps[1:])]
        self.assertTrue(gaps and all(30 <= g <= 35 for g in gaps), sorted(set(gaps)))
        print("soak %.0f s: %d bad connections, %d requests answered, %d states, gaps %s" % (
            SOAK_S, bad_rounds[0], answered, len(stamps), sorted(set(gaps))), file=sys.stderr)
        self.assertGreater(bad_rounds[0], 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
