#!/usr/bin/python3
"""Bad input from the host end to end, through the simulator's user-mode
wire in realtime: forces that are not finite or absurd sent in drag, which
must leave the compensation and force feedback working; requests whose
length prefix is cut into two TCP segments
at every position of a few pipelined frames, a frame announced longer than
the arm takes, and requests with numbers the arm must refuse (NaN, infinite
or absurd forces, pose targets that are not numbers or lie past a joint's
limit, a time before 1970), each answered false at once with its reason in
the log, the arm not moving. Ports are chosen per run."""

import csv
import math
import os
import socket
import struct
import sys
import tempfile
import unittest

from simtest import SRC, NetBoard, log_lines

sys.path.insert(0, os.path.join(SRC, "Tools"))

from armctl import ArmClient, encode_frame, pb, read_frame  # noqa: E402

T = pb.MainArmClientRequestType


def setUpModule():
    global TMP, BOARD, TRACE
    TMP = tempfile.TemporaryDirectory(prefix="qsim-bad-")
    TRACE = os.path.join(TMP.name, "trace.csv")
    BOARD = NetBoard(TMP.name, ["--trace", TRACE + ":100"])
    assert BOARD.wait_serial(b"Start ArmStatusTask", 60), BOARD.log()[-2000:]


def world(command):
    BOARD.world(command)


def trace_rows():
    with open(TRACE) as f:
        return [{k: float(v) for k, v in r.items()} for r in csv.DictReader(f) if r.get("grip")]


def tearDownModule():
    BOARD.stop()
    TMP.cleanup()


def client(timeout=10):
    arm = ArmClient("127.0.0.1", BOARD.base + 7, timeout=timeout)
    arm.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return arm


def answer(arm):
    return pb.MainArmRespMsg.FromString(read_frame(arm.sock))


class Drag(unittest.TestCase):
    def test_refused_forces_leave_the_floating_arm_as_it_was(self):
        """In drag (at the zero posture, where the arm floats still), a NaN
        and a 1e300 N force are refused: the commanded torques stay what the
        compensation gives (none goes to the zero code or to the limit), the
        arm stays, and a good force afterwards is still rendered."""
        nan = float("nan")
        with client(timeout=30) as arm:
            self.assertTrue(arm.init().success)
            self.assertTrue(arm.open_force_feedback(True).success)
            world("grip press")
            BOARD.wait_state(lambda st: not st.gripSignal, 1.0, "the board never saw the grip held")
            self.assertTrue(arm.enable_power(False).success)
            # Settled in drag: a second of board time floating still.
            BOARD.wait(lambda: trace_rows()[-1]["mode2"] == 1.0, 1.0, "drag: torque mode")
            BOARD.let_run(1.0)
            before = trace_rows()[-1]
            self.assertEqual(before["mode2"], 1.0, "drag: torque mode")
            for force in ((nan, 0.0, 0.0), (0.0, 0.0, 1e300)):
                m = ArmClient.message(T.ForceFeedback)
                m.forceFeedback.Force.x, m.forceFeedback.Force.y, m.forceFeedback.Force.z = force
                self.assertFalse(arm.request(m).success, force)
            # The torques judged over a second of board time after the refusals.
            BOARD.let_run(1.0)
            t_refused = before["time_s"]
            after = [r for r in trace_rows() if r["time_s"] > t_refused]
            self.assertGreater(len(after), 20)
            for r in after:
                for j in range(1, 7):
                    tau = r["cmd_tau%d" % j]
                    self.assertFalse(math.isnan(tau))
                    self.assertLess(abs(tau - before["cmd_tau%d" % j]), 0.3, (j, r["time_s"], tau))
                    self.assertLess(abs(r["pos%d" % j] - before["pos%d" % j]), 0.02, (j, r["time_s"]))
            # Force feedback still works: a sideways force builds up on the
            # shoulder through the low-pass (briefly: nobody holds the arm).
            t_pushed = BOARD.board_time()
            self.assertTrue(arm.force_feedback((0.0, 20.0, 0.0)).success)
            BOARD.let_run(0.5)
            pushed = [r for r in trace_rows() if r["time_s"] <= t_pushed + 0.5][-1]
            self.assertGreater(abs(pushed["cmd_tau2"] - after[-1]["cmd_tau2"]), 0.3, (after[-1], pushed))
            self.assertTrue(arm.force_feedback((0.0, 0.0, 0.0)).success)
            self.assertTrue(arm.open_force_feedback(False).success)
            self.assertTrue(arm.enable_power(True).success)
            world("grip release")
            BOARD.wait_state(lambda st: st.gripSignal and st.enablePower, 1.0,
                             "the arm never held again with the grip released")


class Framing(unittest.TestCase):
    def test_prefix_cut_at_every_position_of_pipelined_frames(self):
        frames = [encode_frame(ArmClient.message(T.GetMainArmId).SerializeToString()),
                  encode_frame(ArmClient.message(T.OpenForceFeedback, openForceFeedback=False).SerializeToString()),
                  encode_frame(ArmClient.message(T.SyncTime, timestamp=1797601161200).SerializeToString())]
        stream = b"".join(frames)
        kinds = [T.GetMainArmId, T.OpenForceFeedback, T.SyncTime]
        before = len(BOARD.log())
        with client() as arm:
            # Once this client is served, the previous one's end of stream
            # (reported as "Parse err", as it should be) is in the log.
            arm.send_raw(frames[0])
            self.assertEqual(answer(arm).RequestType, T.GetMainArmId)
            self.assertTrue(BOARD.wait_serial(b"connected (", 5, before))
            self.assertTrue(BOARD.wait_serial(b"I/CALL", 5, before + BOARD.log()[before:].find(b"connected (")))
            start = len(BOARD.log())
            for cut in range(1, len(stream)):
                arm.send_raw(stream[:cut])
                # Its own segment: the board reads it before the rest comes
                # (20 ms of its time; the stack takes it in well within).
                BOARD.let_run(0.02)
                arm.send_raw(stream[cut:])
                got = [answer(arm).RequestType for _ in kinds]
                self.assertEqual(got, kinds, "cut after %d bytes" % cut)
            # Read while still connected: closing ends the stream, which the
            # board reports too. Every round's id request is logged once.
            seen = BOARD.wait_log(b"I/CALL", 5.0, start, count=len(stream) - 1)
        self.assertEqual(seen.count(b"I/CALL"), len(stream) - 1, seen.decode(errors="replace"))
        self.assertNotIn(b"Parse err", seen)

    def test_frame_longer_than_the_arm_takes_is_skipped_whole(self):
        start = len(BOARD.log())
        with client() as arm:
            # Zeros would read as hundreds of empty requests if taken as frames.
            arm.send_raw(struct.pack(">I", 1501) + bytes(1501))
            arm.send_raw(encode_frame(ArmClient.message(T.GetMainArmId).SerializeToString()))
            r = answer(arm)
            self.assertEqual((r.RequestType, r.WhichOneof("RespBody")), (T.GetMainArmId, "id"))
            # Half a second of board time for a stray answer to come.
            BOARD.let_run(0.5)
            arm.sock.settimeout(0.1)
            with self.assertRaises(socket.timeout):
                arm.sock.recv(1)
        BOARD.wait_log(b"skipped", 1.0, start)
        BOARD.let_run(0.2)  # a second warning would be in the log by now
        warned = [m for _, tag, _, m in log_lines(BOARD.log()[start:]) if "skipped" in m]
        self.assertEqual(len(warned), 1, BOARD.log()[start:].decode(errors="replace"))
        self.assertIn("frame of 1501 bytes above 1500, skipped", warned[0])


class Numbers(unittest.TestCase):
    def refused(self, arm, msg, reason):
        start = len(BOARD.log())
        t0 = BOARD.board_time()
        r = arm.request(msg)
        took = BOARD.board_time() - t0
        self.assertEqual(r.WhichOneof("RespBody"), "success")
        self.assertFalse(r.success, reason)
        self.assertLess(took, 1.0, reason + ": answered at once (board seconds)")
        BOARD.wait_log(b"W/", 1.0, start)
        BOARD.let_run(0.1)  # a second warning would be in the log by now
        tail = BOARD.log()[start:]
        warnings = [m for level, _, _, m in log_lines(tail) if level == "W"]
        self.assertEqual(len(warnings), 1, tail.decode(errors="replace"))
        self.assertIn(reason, warnings[0])

    def test_requests_with_bad_numbers_answer_false_at_once(self):
        nan, inf = float("nan"), float("inf")
        with client(timeout=30) as arm:
            self.assertTrue(arm.init().success)
            cases = [
                (ArmClient.message(T.PostJointAngle, angle=[nan, 0, 0, 0, 0, 0]),
                 "sync refused: joint 1 target is not a finite number"),
                (ArmClient.message(T.PostJointAngle, angle=[10.0, 0, 0, 0, 0, 0]),
                 "sync refused: joint 1 target 10.000000 outside its limits -6.280000 to 6.280000"),
                (ArmClient.message(T.PostJointAngle, angle=[0, 0, 0, 0, 0, -inf]),
                 "sync refused: joint 6 target is not a finite number"),
                (ArmClient.message(T.SyncTime, timestamp=-1), "time -1 refused: before 1970"),
            ]
            for force, reason in (((nan, 0, 0), "force request refused: not a finite number"),
                                  ((0, 0, 1e300), "force refused: 1e+300 N above 1000 N")):
                m = ArmClient.message(T.ForceFeedback)
                m.forceFeedback.Force.x, m.forceFeedback.Force.y, m.forceFeedback.Force.z = force
                cases.append((m, reason))
            for msg, reason in cases:
                with self.subTest(reason=reason):
                    self.refused(arm, msg, reason)
            # A good pose target still moves the arm and answers true.
            r = arm.sync_pose([0.1, 0, 0, 0, 0, 0])
            self.assertTrue(r.success)


if __name__ == "__main__":
    unittest.main()
