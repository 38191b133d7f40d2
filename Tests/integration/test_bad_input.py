#!/usr/bin/python3
"""Bad input from the host end to end, through the simulator's user-mode
wire in realtime: requests whose length prefix is cut into two TCP segments
at every position of a few pipelined frames, a frame announced longer than
the arm takes, and requests with numbers the arm must refuse (NaN, infinite
or absurd forces, pose targets that are not numbers or lie past a joint's
limit, a time before 1970), each answered false at once with its reason in
the log, the arm not moving. Ports are chosen per run."""

import os
import socket
import struct
import sys
import tempfile
import time
import unittest

from simtest import SRC, NetBoard, log_lines

sys.path.insert(0, os.path.join(SRC, "Tools"))

from armctl import ArmClient, encode_frame, pb, read_frame  # noqa: E402

T = pb.MainArmClientRequestType


def setUpModule():
    global TMP, BOARD
    TMP = tempfile.TemporaryDirectory(prefix="qsim-bad-")
    BOARD = NetBoard(TMP.name, ["--trace", os.path.join(TMP.name, "trace.csv") + ":100"])
    assert BOARD.wait_serial(b"Start ArmStatusTask", 60), BOARD.log()[-2000:]


def tearDownModule():
    BOARD.stop()
    TMP.cleanup()


def client(timeout=10):
    arm = ArmClient("127.0.0.1", BOARD.base + 7, timeout=timeout)
    arm.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return arm


def answer(arm):
    return pb.MainArmRespMsg.FromString(read_frame(arm.sock))


class Framing(unittest.TestCase):
    def test_prefix_cut_at_every_position_of_pipelined_frames(self):
        frames = [encode_frame(ArmClient.message(T.GetMainArmId).SerializeToString()),
                  encode_frame(ArmClient.message(T.OpenForceFeedback, openForceFeedback=False).SerializeToString()),
                  encode_frame(ArmClient.message(T.SyncTime, timestamp=1797601161200).SerializeToString())]
        stream = b"".join(frames)
        kinds = [T.GetMainArmId, T.OpenForceFeedback, T.SyncTime]
        start = len(BOARD.log())
        with client() as arm:
            for cut in range(1, len(stream)):
                arm.send_raw(stream[:cut])
                # Its own segment: the board reads it before the rest comes.
                time.sleep(0.02)
                arm.send_raw(stream[cut:])
                got = [answer(arm).RequestType for _ in kinds]
                self.assertEqual(got, kinds, "cut after %d bytes" % cut)
        self.assertNotIn(b"Parse err", BOARD.log()[start:])

    def test_frame_longer_than_the_arm_takes_is_skipped_whole(self):
        start = len(BOARD.log())
        with client() as arm:
            # Zeros would read as hundreds of empty requests if taken as frames.
            arm.send_raw(struct.pack(">I", 1501) + bytes(1501))
            arm.send_raw(encode_frame(ArmClient.message(T.GetMainArmId).SerializeToString()))
            r = answer(arm)
            self.assertEqual((r.RequestType, r.WhichOneof("RespBody")), (T.GetMainArmId, "id"))
            arm.sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                arm.sock.recv(1)
        time.sleep(0.2)
        warned = [m for _, tag, _, m in log_lines(BOARD.log()[start:]) if "skipped" in m]
        self.assertEqual(len(warned), 1, BOARD.log()[start:].decode(errors="replace"))
        self.assertIn("frame of 1501 bytes above 1500, skipped", warned[0])


class Numbers(unittest.TestCase):
    def refused(self, arm, msg, reason):
        start = len(BOARD.log())
        t0 = time.time()
        r = arm.request(msg)
        took = time.time() - t0
        self.assertEqual(r.WhichOneof("RespBody"), "success")
        self.assertFalse(r.success, reason)
        self.assertLess(took, 1.0, reason + ": answered at once")
        time.sleep(0.1)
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
