#!/usr/bin/python3
"""The board on the network, through the simulator's user-mode wire: the TCP
console on BASE+22 (prompt, commands, log lines, two clients and the serial
console each with its own line, the close log line), a cable pulled and plugged back, and clients that misbehave
(never read, flood, reset at once, connect and close in a loop) while the
board keeps serving and its control cycle keeps time. Realtime, with ports
chosen per test so runs can go in parallel."""

import os
import random
import re
import socket
import struct
import tempfile
import time
import unittest

from simtest import NetBoard, read_until

PROMPT = b"mirewind@quorbilant: \0"


class Board(NetBoard):
    """One simulator process in realtime with the slirp wire."""

    def __init__(self, tmp, extra=(), scenario=None, trace=None, until=300, pacing="realtime", control=True):
        args = []
        if scenario:
            path = os.path.join(tmp, "events.scn")
            with open(path, "w") as f:
                f.write(scenario)
            args += ["--scenario", path]
        if trace:
            args += ["--trace", trace]
        super().__init__(tmp, args + list(extra), until=until, pacing=pacing, control=control)
        self.port = self.base + 22
        self.wait_serial(b"TCPs8022 ssh server start!", 30)

    def connect(self, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


def command(sock, text, timeout=5):
    """Sends one command line; what the console printed from its echo up to
    the next prompt."""
    sock.sendall(text.encode() + b"\r")
    echo = text.encode() + b"\r\n"
    data = read_until(sock, PROMPT, timeout, after=echo)
    i = data.find(echo)
    return data[i:] if i >= 0 else data


class Console(unittest.TestCase):
    """One board for the console cases, which run in order."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qsim-net-")
        cls.board = Board(cls._tmp.name, control=True)
        # Past the start-up chatter (the last of it: the state publisher's
        # start a second in, and its first calendar read), so replies come in
        # one piece.
        cls.board.wait_serial(b"Start ArmStatusTask", 30)
        cls.board.let_run(0.3)

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()
        cls._tmp.cleanup()

    def test_1_prompt_help_info_and_log_lines(self):
        b = self.board
        c = b.connect()
        try:
            hello = read_until(c, b"connected", 5)
            self.assertRegex(hello, rb"I/TCPs +\[\d+\] socket:\d+ con:\d+ connected \(192\.168\.23\.2, \d+\)\r\n")
            self.assertTrue(command(c, "").endswith(PROMPT), "an empty line gets the prompt")
            cmds = (b"help", b"clear", b"reboot", b"info", b"log", b"param", b"ts", b"robot")
            # A client that reads gets the whole reply the first time, even
            # while the boot's log lines are still going out to it.
            reply = command(c, "help")
            self.assertIn(b"help\r\n", reply)
            for cmd in cmds:
                self.assertRegex(reply, rb"[\0\n]" + cmd + rb"\t")
            self.assertTrue(reply.endswith(PROMPT))
            reply = command(c, "info")
            self.assertRegex(reply, rb"UUID:[0-9A-F]{32}\r\n")
            self.assertIn(b"FreeHeapSize: ", reply)
            self.assertIn(b"TCPs8022", reply)
            # Log lines reach the TCP console too: a time the calendar cannot
            # hold is refused with a warning, then a sound one is set back.
            reply = command(c, "ts 1")
            self.assertRegex(reply, rb"W/TS +\[\d+\] time 1 refused: before 2000, the first year the calendar holds")
            self.assertIn(b"set ts failed", reply)
            self.assertIn(b"set ts suc ", command(c, "ts %d" % int(time.time() * 1000)))
            # What was typed over TCP is answered there alone (its log
            # lines still reach the serial port).
            self.assertIn(b"time 1 refused", b.log())
            self.assertNotIn(b"UUID:", b.log())
        finally:
            c.close()
        b.wait_log(b" close\r\n", 5)

    def test_2_two_clients_and_the_serial_console_each_have_their_own_line(self):
        b = self.board
        first = b.connect()
        read_until(first, b"connected", 5)
        second = b.connect()
        read_until(second, b"connected", 5)
        start = len(b.log())
        # Three commands typed in interleaved pieces on three consoles.
        for piece_1, piece_2, piece_s in ((b"in", b"he", "t"), (b"fo", b"lp", "s"), (b"\r", b"\r", "\\r")):
            first.sendall(piece_1)
            second.sendall(piece_2)
            b.world('type "%s"' % piece_s)
        one = read_until(first, PROMPT, 5, after=b"info\r\n")
        two = read_until(second, PROMPT, 5, after=b"help\r\n")
        # The serial console's reply, within the board's own time.
        b.wait_log(b"ts\r\n\0ts ", 5, start)
        b.wait_log(PROMPT, 5, b.log().find(b"ts\r\n\0ts ", start))
        self.assertIn(b"UUID:", one)
        self.assertNotIn(b"-" * 44, one)
        self.assertIn(b"-" * 44 + b"\r\n", two)
        self.assertNotIn(b"UUID:", two)
        serial = b.log()[start:]
        self.assertRegex(serial, rb"ts\r\n\0ts \d{13} ")
        for other in (b"UUID:", b"-" * 44, b"can't find", b"inhe", b"help", b"info"):
            self.assertNotIn(other, serial)
        for reply in (one, two):
            self.assertNotIn(b"can't find", reply)
            self.assertNotIn(b"ts\r\n\0ts ", reply)

        # A third client waits in the backlog while both slots are taken,
        # and is served once one of them closes.
        third = b.connect()
        third.sendall(b"info\r")
        early = read_until(third, PROMPT, 1.5)
        self.assertNotIn(b"UUID:", early, "a third client was served while two are connected")
        self.assertTrue(command(second, "").endswith(PROMPT))
        first.close()
        later = read_until(third, b"UUID:", 5) + read_until(third, PROMPT, 3)
        self.assertIn(b"connected", later)
        self.assertIn(b"UUID:", later, "the waiting client is served once a slot is free")
        self.assertNotIn(b"UUID:", read_until(second, b"UUID:", 0.5), "the reply went to the third client alone")
        for c in (second, third):
            c.close()
        b.wait_serial(b" close\r\n", 5, len(b.log()) - 200)

    def test_3_a_client_that_never_reads_does_not_stall_the_board(self):
        b = self.board
        slow = b.connect()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        read_until(slow, b"connected", 5)
        start = len(b.log())
        # About 300 KB of console and log output for this client piles up
        # unread. Its replies go to it alone; the refused time's log line
        # shows on the serial port that each pair of commands ran.
        slow.sendall(b"info\rts 1\r" * 400)
        deadline = time.time() + 30
        while b.log()[start:].count(b"time 1 refused") < 400 and time.time() < deadline:
            time.sleep(0.2)
        log = b.log()[start:]
        self.assertEqual(log.count(b"time 1 refused"), 400, "the board kept executing the slow client's commands")
        self.assertNotIn(b"task execution timeout", log, "the control cycle kept its 5 ms")
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        slow.close()
        b.wait_log(b" close\r\n", 10, start)
        c = b.connect()
        read_until(c, b"connected", 5)
        self.assertIn(b"UUID:", command(c, "info"))
        closing = len(b.log())
        c.close()
        b.wait_log(b" close\r\n", 5, closing)

    def test_4_flood_resets_and_connect_close_cycles_leave_the_console_working(self):
        b = self.board
        c = b.connect()
        read_until(c, b"connected", 5)
        # A flood of 1500-byte chunks without line ends, then one line.
        rnd = random.Random(7)
        for _ in range(200):
            c.sendall(bytes(rnd.choice(b"abcdefghij0123456789 ") for _ in range(1500)))
        c.sendall(b"\r")
        self.assertTrue(read_until(c, PROMPT, 20).endswith(PROMPT), "the flood was worked through")
        c.close()
        start = len(b.log())
        heaps = []
        for batch in range(2):
            self.cycles(500)
            reply = self.info_when_free()
            self.assertIn(b"UUID:", reply)
            heaps.append(int(re.search(rb"FreeHeapSize: (\d+)", reply).group(1)))
        # The stack's per-connection objects are reused: the heap moves only
        # by the few extra ones a busier moment kept in use at once (a leak
        # would take hundreds of bytes per connection).
        self.assertLess(heaps[0] - heaps[1], 2048, "500 more connections left the kernel heap where it was")
        self.assertGreater(b.log()[start:].count(b" close\r\n"), 300)
        self.assertNotIn(b"task execution timeout", b.log())
        self.assertIsNone(b.proc.poll())

    def cycles(self, n):
        """Clients that reset at once and clients that type a line end and
        close. (Paced a little: the user-mode wire's host listener has a
        backlog of one, and a dropped host SYN costs the client a one-second
        retry.)"""
        for i in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", self.board.port), timeout=5)
            except OSError as e:
                # Refused means nobody listens: say whether the simulator ended.
                ended = self.board.proc.poll()
                raise AssertionError("connection %d of %d: %s; simulator %s; serial end: %r"
                                     % (i, n, e, "ended %s: %s" % (ended, self.board.stderr()[-2000:])
                                        if ended is not None else "running", self.board.log()[-600:]))
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                s.sendall(b"\r")
            s.close()
            time.sleep(0.01)

    def info_when_free(self):
        """The board works through its backlog of connections; then a new
        client is served."""
        deadline = time.time() + 60
        while time.time() < deadline:
            c = self.board.connect()
            try:
                if b"connected" in read_until(c, b"connected", 3):
                    return command(c, "info")
            finally:
                c.close()
        return b""


class Cable(unittest.TestCase):
    """Unplugging the cable stops the MAC within 100 ms; plugging it back
    brings the link up again and the console connection carries on."""

    UNPLUG = 8.0
    PLUG = 11.0

    def test_unplug_and_plug(self):
        with tempfile.TemporaryDirectory(prefix="qsim-cable-") as tmp:
            trace = os.path.join(tmp, "trace.csv")
            b = Board(tmp, scenario=f"{self.UNPLUG} cable unplug\n{self.PLUG} cable plug\n", trace=trace + ":1000",
                      until=16)
            try:
                c = b.connect()
                read_until(c, b"connected", 5)
                # The boot's log lines reach the new client first, and then
                # the whole reply.
                command(c, "")
                self.assertIn(b"UUID:", command(c, "info"))
                # Typed during the outage: answered once the link is back.
                b.wait(lambda: b.board_time() >= self.UNPLUG + 0.5, self.UNPLUG + 0.5, "the board's clock stopped")
                c.sendall(b"info\r")
                later = read_until(c, b"UUID:", 10)
                self.assertIn(b"UUID:", later)
                c.close()
                b.proc.wait(30)
            finally:
                b.stop()
            t = self.column(trace, "time_s")
            mac = self.column(trace, "eth_mac")
            link = self.column(trace, "eth_link")
            self.assertEqual(mac[t.index(min(x for x in t if x >= self.UNPLUG - 0.5))], 1.0)
            down = next(x for x, m in zip(t, mac) if x >= self.UNPLUG and m == 0.0)
            self.assertLessEqual(down - self.UNPLUG, 0.1 + 0.002, "MAC stopped within 100 ms of the unplug")
            phy_up = next(x for x, l in zip(t, link) if x >= self.PLUG and l == 1.0)
            up = next(x for x, m in zip(t, mac) if x >= self.PLUG and m == 1.0)
            self.assertLessEqual(up - phy_up, 0.1 + 0.002, "MAC started within 100 ms of the PHY's link")

    @staticmethod
    def column(path, name):
        with open(path) as f:
            rows = f.read().splitlines()
        head = rows[0].split(",")
        i = head.index(name)
        out = []
        for r in rows[1:]:
            cells = r.split(",")
            if len(cells) == len(head):
                out.append(float(cells[i]))
        return out


class KeepAlive(unittest.TestCase):
    """A host that vanishes (the cable pulled while a quiet client is
    connected) frees the console after the keep-alive probes: idle 10 s,
    then 3 probes 5 s apart. Board time runs 4 times as fast as the wall."""

    UNPLUG = 8.0

    def test_vanished_host_frees_the_console(self):
        with tempfile.TemporaryDirectory(prefix="qsim-keepalive-") as tmp:
            b = Board(tmp, scenario=f"{self.UNPLUG} cable unplug\n", until=50, pacing="realtime:4")
            try:
                c = b.connect()
                self.assertIn(b"connected", read_until(c, b"connected", 5))
                b.proc.wait(60)
                c.close()
            finally:
                b.stop()
            log = b.log()
            m = re.search(rb"\[(\d+)\] socket:\d+ con:(\d+) connected", log)
            self.assertIsNotNone(m)
            closed = re.search(rb"\[(\d+)\] con:" + m.group(2) + rb" close", log[m.end():])
            self.assertIsNotNone(closed, "the console was not freed")
            connected_s, closed_s = int(m.group(1)) / 1000, int(closed.group(1)) / 1000
            # Silent since the connection's first line: idle 10 s + 3 x 5 s.
            self.assertGreaterEqual(closed_s, connected_s + 20)
            self.assertLessEqual(closed_s, max(connected_s, self.UNPLUG) + 10 + 15 + 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
