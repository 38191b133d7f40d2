#!/usr/bin/python3
"""The board's network within its own memory limits (12 receive buffers,
segment 536, window 2144, a 12 KB stack heap), through the simulator's
user-mode wire in realtime: requests queued behind a pose synchronisation,
ten clients at once, a thousand pipelined requests, a force-feedback flood,
a client that never reads, hundreds of reconnects, and the cable pulled for
35 s. Each time every well-formed request is answered, the console and the
state stream keep going, and afterwards a request is answered at once and
the kernel heap is where it was. Ports are chosen per run."""

import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

from simtest import SRC, NetBoard, log_lines, read_until

sys.path.insert(0, os.path.join(SRC, "Tools"))

from armctl import ArmClient, StateStream, encode_frame, pb, read_frame  # noqa: E402

T = pb.MainArmClientRequestType
PROMPT = b"mirewind@quorbilant: \0"
ID_FRAME = encode_frame(ArmClient.message(T.GetMainArmId).SerializeToString())
FORCE_FRAME = encode_frame(ArmClient.message(T.ForceFeedback, wrench=((1.0, 2.0, 3.0), (0.0, 0.0, 0.0)))
                           .SerializeToString())
# An answer once nothing is queued ahead of it, in board seconds.
PROMPT_ANSWER_S = 0.1


class Board(NetBoard):
    def __init__(self, tmp, extra=(), until=300, pacing="realtime"):
        super().__init__(tmp, extra, until=until, pacing=pacing)
        assert self.wait_serial(b"TCPs8022 ssh server start!", 30), self.log()[-2000:]

    def client(self, timeout=10):
        return ArmClient("127.0.0.1", self.base + 7, timeout=timeout)

    def console(self):
        s = socket.create_connection(("127.0.0.1", self.base + 22), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


def console_info_s(board):
    """Board seconds the console took to answer `info` on a fresh
    connection (up to its prompt; 10 s of host time at most), and the free
    kernel heap it reported."""
    c = board.console()
    try:
        read_until(c, b"connected", 5)
        t0 = board.board_time()
        c.sendall(b"info\r")
        reply = read_until(c, PROMPT, 10)
        took = board.board_time() - t0 if PROMPT in reply else float("inf")
    finally:
        c.close()
    m = re.search(rb"FreeHeapSize: (\d+)", reply)
    return took, int(m.group(1)) if m else None


def prompt_answer_s(board):
    """Board seconds from sending one identifier request on a new
    connection to its answer (the connection already taken by the server)."""
    with board.client() as arm:
        arm.sock.settimeout(10)
        arm.get_id()  # the server has taken this connection
        t0 = board.board_time()
        r = arm.get_id()
        took = board.board_time() - t0
    assert len(r.id) == 32, r
    return took


class Answers(threading.Thread):
    """Reads answers on a connection in the background: their arrival in
    board time and the answers, until `expected` have come."""

    def __init__(self, board, sock, expected):
        super().__init__(daemon=True)
        self.board, self.sock, self.expected, self.times, self.msgs = board, sock, expected, [], []

    def run(self):
        try:
            while len(self.times) < self.expected:
                self.msgs.append(pb.MainArmRespMsg.FromString(read_frame(self.sock)))
                self.times.append(self.board.board_time())
        except Exception:
            pass

    def settle(self, board_s):
        """Waits until `expected` answers came, or none for 3 s of board
        time (a loaded host may hold the reader back for a while), board_s
        at most."""
        t0 = self.board.board_time()
        while len(self.times) < self.expected and self.board.board_time() - t0 < board_s:
            n = len(self.times)
            self.board.let_run(3.0)
            if len(self.times) == n:
                break


class States(threading.Thread):
    """Arrival of state messages in board time while it runs."""

    def __init__(self, board):
        super().__init__(daemon=True)
        self.board = board
        self.stream = StateStream("127.0.0.1", board.base + 6)
        self.times, self.stop_flag = [], False

    def run(self):
        try:
            while not self.stop_flag:
                self.stream.read()
                self.times.append(self.board.board_time())
        except Exception:
            pass

    def wait_first(self, board_s=5):
        """Until the stream has started."""
        self.board.wait(lambda: self.times, board_s, "no state came")

    def stop(self):
        self.stop_flag = True
        self.join(5)
        self.stream.close()

    def longest_gap(self, start, end):
        t = [x for x in self.times if start <= x <= end]
        return max((b - a for a, b in zip(t, t[1:])), default=float("inf"))


class Limits(unittest.TestCase):
    """One board for the cases below, which run in order; each ends with
    the board answering at once."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qsim-netlim-")
        cls.b = Board(cls._tmp.name)
        assert cls.b.wait_serial(b"Start ArmStatusTask", 30), cls.b.log()[-2000:]
        cls.heap_at_start = console_info_s(cls.b)[1]

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls._tmp.cleanup()

    def tearDown(self):
        self.assertIsNone(self.b.proc.poll(), self.b.stderr())
        self.assertLess(prompt_answer_s(self.b), PROMPT_ANSWER_S, "a request right after the case")

    def test_1_requests_queued_behind_a_pose_sync(self):
        states = States(self.b)
        states.start()
        states.wait_first()
        try:
            with self.b.client(timeout=30) as arm:
                self.assertTrue(arm.init().success)
                move = ArmClient.message(T.PostJointAngle, angle=[0.6, -0.5, 0.6, 0.4, -0.4, 0.7])
                t_sent = self.b.board_time()
                arm.send_raw(encode_frame(move.SerializeToString()) + ID_FRAME * 5)
                # The server thread is busy with the move: the console is not.
                console_s, _ = console_info_s(self.b)
                answers = Answers(self.b, arm.sock, 6)
                answers.run()
                self.assertEqual(len(answers.times), 6, "the move's answer and the five queued ones")
                self.assertGreater(answers.times[0] - t_sent, 1.0, "the sync answer comes after the move")
                self.assertLess(answers.times[-1] - answers.times[0], PROMPT_ANSWER_S,
                                "the queued requests are answered as soon as the move ends")
                self.assertTrue(arm.sync_pose([0.0] * 6).success)
        finally:
            states.stop()
        self.assertLess(console_s, 1.0, "the console answered during the move")
        self.assertLess(states.longest_gap(t_sent, answers.times[0]), 0.5, "states kept coming during the move")

    def test_2_ten_clients_at_once(self):
        results = [None] * 10

        def one(i):
            t0 = time.time()
            try:
                with self.b.client(timeout=30) as arm:
                    ok = len(arm.get_id().id) == 32
                results[i] = (ok, time.time() - t0)
            except Exception as e:
                results[i] = (False, repr(e))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual([r[0] for r in results], [True] * 10, results)
        # Beyond the listen backlog of 5 a client's SYN waits for its retry:
        # the user-mode wire resends it 6 s after the first and again 12 s
        # later (seen as 6.0 and 18.3 s waits), and on a loaded machine a
        # client can miss the first retry too.
        self.assertLess(max(r[1] for r in results), 25.0, results)

    def split_prefixes_dropped(self, start):
        """Whether the request parser threw away a length prefix that a read
        ended inside of (logged "Parse err" for the connection taken after
        start, while it is still open): the stream is then out of step and
        answers cannot be counted."""
        lines = log_lines(self.b.log()[start:])
        for i, (_, tag, _, msg) in enumerate(lines):
            m = re.search(r" con:(\d+) connected", msg)
            if tag == "TCPs" and m:
                mine = "con:%s Parse err" % m.group(1)
                return any(t == "TCPs" and x == mine for _, t, _, x in lines[i + 1:])
        return False

    def test_3_thousand_pipelined_requests(self):
        start = len(self.b.log())
        with self.b.client(timeout=30) as arm:
            answers = Answers(self.b, arm.sock, 1000)
            answers.start()
            arm.send_raw(ID_FRAME * 1000)
            answers.settle(60)
            dropped = self.split_prefixes_dropped(start)
        self.assertFalse(dropped, "the request parser kept the length prefixes split across reads")
        self.assertEqual(len(answers.msgs), 1000, "every pipelined request answered")
        self.assertTrue(all(len(m.id) == 32 for m in answers.msgs), "each with the identifier")

    def test_4_force_flood(self):
        start = len(self.b.log())
        with self.b.client(timeout=30) as arm:
            arm.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            self.assertTrue(arm.open_force_feedback(True).success)
            sent = 0
            answers = Answers(self.b, arm.sock, 1 << 30)
            answers.start()
            t0 = time.time()
            # 3000 a second for 2 s of the host's time, in bursts every half
            # millisecond: the host's sending rate is the point here.
            while time.time() - t0 < 2.0:
                due = int((time.time() - t0) * 3000)
                if due > sent:
                    arm.send_raw(FORCE_FRAME * (due - sent))
                    sent = due
                time.sleep(0.0005)
            rate = sent / (time.time() - t0)
            t_end = self.b.board_time()
            answers.expected = sent
            answers.settle(30)
            drained_s = (answers.times[-1] - t_end) if answers.times else None
            dropped = self.split_prefixes_dropped(start)
            # The reader may wait for one more answer: shutting the socket
            # wakes it, and only then does closing reach the board.
            at = len(self.b.log())
            arm.sock.shutdown(socket.SHUT_RDWR)
        # The flood's client held control: the next host may take it once
        # the board has seen that connection close.
        self.b.wait_log(b" close\r\n", 5, at)
        with self.b.client(timeout=30) as arm:
            r = arm.open_force_feedback(False)
            self.assertTrue(r.success, r.error)
        self.assertGreater(rate, 2000)
        self.assertFalse(dropped, "the request parser kept the length prefixes split across reads")
        self.assertEqual(len(answers.times), sent, "every request of the flood answered")
        self.assertTrue(all(m.RequestType == T.ForceFeedback and m.success for m in answers.msgs))
        # What the host had queued ahead is worked off at the board's pace
        # (board seconds).
        self.assertLess(drained_s, 15.0)

    def test_5_client_that_never_reads(self):
        """Its answers pile up unread until the wire's buffers are full; the
        board's other ports go on, and once the client goes the next one is
        served at once. (Through the user-mode wire the board sees the stuck
        client as merely quiet; on a direct link its window shuts and the
        send time-out gives it up, which the unit tests show.)"""
        states = States(self.b)
        states.start()
        states.wait_first()
        slow = socket.create_connection(("127.0.0.1", self.b.base + 7), timeout=5)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            t0 = self.b.board_time()
            # About 50 KB of answers that nobody reads, piling up for a
            # second of board time.
            slow.sendall(ID_FRAME * 2500)
            self.b.let_run(1.0)
            console_s, _ = console_info_s(self.b)
            gap = states.longest_gap(t0 + 0.5, self.b.board_time())
        finally:
            states.stop()
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            slow.close()
        self.assertLess(console_s, 1.0, "the console answered while the request port was stuck")
        self.assertLess(gap, 0.5, "states kept coming")
        t_close = self.b.board_time()
        with self.b.client(timeout=10) as arm:
            self.assertEqual(len(arm.get_id().id), 32)
        self.assertLess(self.b.board_time() - t_close, 1.0, "the next client was served once the stuck one went")

    def test_6_reconnects_leave_nothing_behind(self):
        start = len(self.b.log())
        for i in range(300):
            s = socket.create_connection(("127.0.0.1", self.b.base + 7), timeout=10)
            if i % 3 == 0:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                s.sendall(ID_FRAME)
                pb.MainArmRespMsg.FromString(read_frame(s))
            s.close()
            time.sleep(0.005)
        # Every request answered and the last connection closed on the
        # board (it serves them one after another; a reset one may end on
        # the wire before the board sees it), and a second of its time for
        # the stack to let go of them; then compare with the start.
        def last_closed():
            tail = self.b.log()[start:]
            conns = list(re.finditer(rb"con:(\d+) connected \(", tail))
            return (tail.count(b"I/CALL") >= 200 and conns
                    and re.search(rb"con:" + conns[-1].group(1) + rb" close\r\n", tail[conns[-1].end():]))
        self.b.wait(last_closed, 10.0, "the last connection was not closed on the board")
        self.b.let_run(1.0)
        _, heap = console_info_s(self.b)
        self.assertIsNotNone(heap)
        self.assertLess(abs(self.heap_at_start - heap), 2048, "300 connections left the kernel heap where it was")


class CablePulled(unittest.TestCase):
    """The cable out for 35 s of board time (board time runs 4 times as fast
    as the wall): no state is written into the pulled cable (so no send
    fails), the stack's keep-alive drops the dead connection, and after the
    cable is back new clients are served at once."""

    UNPLUG, PLUG = 8.0, 43.0

    def test_cable_out_for_35_s(self):
        with tempfile.TemporaryDirectory(prefix="qsim-netcable-") as tmp:
            scn = os.path.join(tmp, "events.scn")
            with open(scn, "w") as f:
                f.write(f"{self.UNPLUG} cable unplug\n{self.PLUG} cable plug\n")
            b = Board(tmp, ["--scenario", scn], until=60, pacing="realtime:4")
            try:
                assert b.wait_serial(b"Start ArmStatusTask", 30)
                states = States(b)
                states.start()
                b.wait(lambda: b.board_time() >= self.PLUG + 2, self.PLUG + 2, "the board's clock stopped")
                states.stop()
                with b.client(timeout=10) as arm:
                    arm.get_id()
                    t0 = b.board_time()
                    self.assertEqual(len(arm.get_id().id), 32)
                    # The way through the host's wire takes its wall-clock
                    # time, which is 4 times as much board time here.
                    self.assertLess(b.board_time() - t0, 4 * PROMPT_ANSWER_S)
                fresh = States(b)
                fresh.start()
                b.wait(lambda: len(fresh.times) > 5, 4.0, "no new state stream after the cable is back")
                fresh.stop()
            finally:
                b.stop()
            lines = log_lines(b.log())
            failed = [m for lv, tag, tick, m in lines if tag == "TCPs" and "send failed" in m]
            self.assertEqual(failed, [], "no state is sent into a pulled cable")
            dropped = [tick for lv, tag, tick, m in lines
                       if tag == "TCPs" and re.fullmatch(r"con:\d+ close", m)
                       and self.UNPLUG * 1000 < tick < self.PLUG * 1000]
            self.assertTrue(dropped, "keep-alive drops the state connection while the cable is out")


if __name__ == "__main__":
    unittest.main(verbosity=2)
