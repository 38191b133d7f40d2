#!/usr/bin/python3
"""The host library without a simulator: frame reassembly, the state
subscriber's stale rule against a fake state port, the time base on a
synthetic clock, and armctl's one-line errors."""
import os
import random
import socket
import struct
import subprocess
import sys
import time
import unittest

# The test scripts' shared module is in Tests/integration.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from simtest import SRC, FakeStatePort, state_frame, use_host_library  # noqa: E402

use_host_library()
from quorbilant import (ArmError, ConnectionClosed, FrameError, FrameReader, StaleRule, State, StateSubscriber,  # noqa: E402
                        TimeBase, encode_frame, pb, read_frame)
from quorbilant.timebase import sync_ms  # noqa: E402


class Framing(unittest.TestCase):
    def test_reassembly_in_any_pieces(self):
        payloads = [b"", b"\x08\x01", bytes(range(256)) * 5, b"x" * 1500]
        stream = b"".join(encode_frame(p) for p in payloads)
        rng = random.Random(7)
        for _ in range(50):
            reader, got, i = FrameReader(), [], 0
            while i < len(stream):
                n = rng.choice([1, 2, 3, 5, 64, 1000])
                got += reader.feed(stream[i:i + n])
                i += n
            self.assertEqual(got, payloads)
            self.assertEqual(reader.pending, 0)

    def test_limits(self):
        reader = FrameReader()
        self.assertEqual(reader.feed(struct.pack(">I", 1500)), [])
        self.assertEqual(reader.pending, 4)
        for length in (1501, 0x7FFFFFFF, 0xFFFFFFFF):
            with self.subTest(length=length), self.assertRaises(FrameError):
                FrameReader().feed(struct.pack(">I", length) + b"\x08")
        with self.assertRaises(FrameError):
            encode_frame(b"x" * 1501)

    def test_read_frame_from_a_socket(self):
        a, b = socket.socketpair()
        try:
            a.sendall(encode_frame(b"\x08\x03\x18\x01")[:3])
            a.sendall(encode_frame(b"\x08\x03\x18\x01")[3:] + struct.pack(">I", 10) + b"abc")
            self.assertEqual(read_frame(b), b"\x08\x03\x18\x01")
            a.close()
            with self.assertRaises(ConnectionClosed):  # closed inside the second frame
                read_frame(b)
        finally:
            b.close()


class Stale(unittest.TestCase):
    def test_rule(self):
        fixed = StaleRule(period=0.03)
        self.assertFalse(fixed.is_stale(100.0), "nothing seen yet is not stale")
        fixed.arrived(1000, 10.0)
        self.assertFalse(fixed.is_stale(10.09))
        self.assertTrue(fixed.is_stale(10.0901))
        # The period followed from the arm's own timestamps: 5 ms states go
        # stale after 15 ms, 1 s states after 3 s.
        for period_ms in (5, 30, 1000):
            with self.subTest(period_ms=period_ms):
                rule = StaleRule()
                for i in range(20):
                    rule.arrived(5000 + i * period_ms, 50.0 + i * period_ms / 1000.0)
                last = 50.0 + 19 * period_ms / 1000.0
                self.assertAlmostEqual(rule.period, period_ms / 1000.0)
                self.assertFalse(rule.is_stale(last + 2.9 * period_ms / 1000.0))
                self.assertTrue(rule.is_stale(last + 3.1 * period_ms / 1000.0))

    def test_subscriber_marks_and_clears_stale(self):
        port = FakeStatePort()
        seen = []
        try:
            with StateSubscriber("127.0.0.1", port.port, period=0.05, callback=seen.append) as sub:
                # Four states in two writes, one split inside a frame.
                data = b"".join(state_frame(1000 + 50 * i, angles=(0.1 * i,) * 6, grip_released=(i != 2))
                                for i in range(4))
                port.send(data[:37])
                port.send(data[37:])
                fresh = [sub.get(timeout=2) for _ in range(4)]
                self.assertEqual([s.board_ms for s in fresh], [1000, 1050, 1100, 1150])
                self.assertEqual([s.grip_held for s in fresh], [False, False, True, False])
                self.assertFalse(any(s.stale for s in fresh))
                self.assertAlmostEqual(fresh[3].angles[0], 0.3)
                # Counted from the last state's arrival as the subscriber
                # stamped it: a test thread slow to take it from the queue
                # must not shorten the wait it measures.
                stale = sub.get(timeout=2)
                waited = time.time() - fresh[3].host_time
                self.assertTrue(stale.stale)
                self.assertEqual(stale.board_ms, 1150, "the stale event repeats the last state")
                self.assertGreaterEqual(waited, 0.14, "stale only after three periods")
                self.assertTrue(sub.latest().stale)
                port.send(state_frame(1200))
                s = sub.get(timeout=2)
                while s.stale:  # a repeat may have been queued before the new state
                    s = sub.get(timeout=2)
                self.assertEqual(s.board_ms, 1200)
                self.assertFalse(sub.latest().stale)
                # The callback form saw the same events, in the same order.
                self.assertEqual([(x.board_ms, x.stale) for x in seen[:5]],
                                 [(1000, False), (1050, False), (1100, False), (1150, False), (1150, True)])
                self.assertEqual([x.board_ms for x in seen[5:] if not x.stale], [1200])
        finally:
            port.close()

    def test_subscriber_ends_with_the_connection(self):
        port = FakeStatePort()
        with StateSubscriber("127.0.0.1", port.port) as sub:
            port.send(state_frame(1) + struct.pack(">I", 20) + b"half")
            port.conn.close()
            states = []
            with self.assertRaises(ConnectionClosed):
                for s in sub:
                    states.append(s)
            self.assertEqual([s.board_ms for s in states if not s.stale], [1])
        port.close()

    def test_undecodable_state_is_an_error_not_a_crash(self):
        port = FakeStatePort()
        with StateSubscriber("127.0.0.1", port.port) as sub:
            port.send(struct.pack(">I", 3) + b"\xff\xff\xff")
            with self.assertRaises(ArmError):
                sub.get(timeout=2)
        port.close()

    def test_state_fields(self):
        st = pb.MainArmStates(timestamp=5, enablePower=False, state=2, isForceFeedbackOpen=True)
        st.angle.angle.extend([0.5] * 6)
        s = State.from_message(st, 1.0)
        self.assertEqual((s.grip_held, s.holding, s.mode, s.force_feedback_on), (True, False, "drag", True))
        self.assertIsNone(s.health, "a board without health fields")
        # Health by name, and in armctl's line: an offline motor and a fault
        # stand out.
        st.motors.add(online=True, temperature=31)
        st.motors.add(online=False, fault=4005, temperature=88)
        st.bus.tx_refused, st.bus.errors, st.bus.missed_replies = 1, 2, 3
        st.cycles, st.overruns, st.lastForceTimestamp = 1000, 4, 1797000000123
        h = State.from_message(pb.MainArmStates.FromString(st.SerializeToString()), 1.0).health
        self.assertEqual([(m.online, m.fault, m.temperature) for m in h.motors], [(True, 0, 31), (False, 4005, 88)])
        self.assertEqual((h.bus_tx_refused, h.bus_errors, h.bus_missed_replies, h.cycles, h.overruns,
                          h.last_force_ms), (1, 2, 3, 1000, 4, 1797000000123))
        from quorbilant.cli import health_text
        self.assertEqual(health_text(h), "motors=[1:on/31C 2:OFF/fault4005/88C] bus tx_refused=1 errors=2 "
                                         "missed=3 cycles=1000 overruns=4 last_force=1797000000123")


    def test_rendered_contact(self):
        # Absent: no contact. Present, even with every number zero (a tool
        # on the surface of a contact that has just lapsed), it is there.
        wire = lambda st: State.from_message(pb.MainArmStates.FromString(st.SerializeToString()), 1.0)  # noqa: E731
        st = pb.MainArmStates(timestamp=5)
        self.assertIsNone(wire(st).contact)
        st.contact.SetInParent()
        self.assertEqual(wire(st).contact.proxy, (0.0, 0.0, 0.0))
        st.contact.fade, st.contact.depth, st.contact.stiffness = 0.5, 0.004, 1860.0
        st.contact.normal.extend([0.0, 0.6, 0.8])
        st.contact.proxy.extend([0.1, 0.2, 0.3])
        c = wire(st).contact
        self.assertAlmostEqual(c.fade, 0.5)
        self.assertEqual(c.stiffness, 1860.0)
        self.assertAlmostEqual(c.penetration_mm, 4.0, places=4)
        # The tool point is inside the wall, 4 mm against the normal.
        for got, want in zip(c.tool, (0.1, 0.2 - 0.0024, 0.3 - 0.0032)):
            self.assertAlmostEqual(got, want, places=6)
        from quorbilant.cli import contact_text
        self.assertEqual(contact_text(c), " contact=[fade 0.50 depth 4.0 mm stiffness 1860 N/m proxy "
                                          "(0.1000, 0.2000, 0.3000) normal (0.000, 0.600, 0.800)]")
        self.assertEqual(contact_text(None), "")
        st.contact.depth = -0.01
        self.assertEqual(wire(st).contact.penetration_mm, 0.0, "outside the wall")


class Clock(unittest.TestCase):
    def test_offset_and_drift_from_delayed_arrivals(self):
        rng = random.Random(3)
        for drift in (0.0, 50e-6, -50e-6):
            with self.subTest(drift=drift):
                tb = TimeBase(window=30.0)
                offset = 1234.5  # host seconds minus board seconds at host 0
                host0 = 1.0e6
                for i in range(1000):  # 30 s of states, 30 ms apart
                    board_s = 1.0e6 - offset + i * 0.03
                    true_host = board_s + offset + drift * (board_s - (host0 - offset))
                    tb.add(round(board_s * 1000), true_host + rng.expovariate(1 / 0.002))
                board_s = 1.0e6 - offset + 999 * 0.03
                true_host = board_s + offset + drift * (board_s - (host0 - offset))
                self.assertAlmostEqual(tb.board_to_host(board_s * 1000), true_host, delta=0.002)
                self.assertAlmostEqual(tb.host_to_board(true_host), board_s * 1000, delta=2.0)

    def test_nothing_seen(self):
        with self.assertRaises(ValueError):
            TimeBase().board_to_host(0)


class SyncTimeValue(unittest.TestCase):
    """What sync_time() sends: milliseconds kept, seconds and datetimes
    converted, and a time outside the arm's calendar (2000 to 2099) refused
    before anything is sent, naming the unit it was given in."""

    def test_units_and_the_calendars_years(self):
        import datetime
        utc = datetime.timezone.utc
        taken = [
            ((1700000000123, None), 1700000000123),
            ((None, 1700000000.123), 1700000000123),
            ((datetime.datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=utc), None), 1700000000123),
            ((datetime.datetime(2023, 11, 15, 0, 13, 20, tzinfo=datetime.timezone(datetime.timedelta(hours=2))), None),
             1700000000000),
            ((946684800000, None), 946684800000),        # 2000-01-01, the first
            ((None, 4102444799.999), 4102444799999),     # the last millisecond of 2099
        ]
        for (ms, unix_s), want in taken:
            with self.subTest(ms=ms, unix_s=unix_s):
                self.assertEqual(sync_ms(ms, unix_s), want)
        now = sync_ms()
        self.assertLess(abs(now - time.time() * 1000), 5000)
        refused = [
            ((1700000000, None), "ms=1700000000 ms is before (1970-01-20 16:13:20 UTC), outside the years 2000 to "
                                 "2099 the arm's calendar holds; a Unix time in seconds goes in unix_s="),
            ((0, None), "ms=0 ms is before (1970-01-01 00:00:00 UTC)"),
            ((-1, None), "ms=-1 ms is before"),
            ((2 ** 63 - 1, None), "ms=9223372036854775807 ms is after, outside"),
            ((None, 1700000000123.0), "unix_s=1700000000123.0 s is after"),
            ((None, 1.0), "unix_s=1.0 s is before (1970-01-01 00:00:01 UTC)"),
            ((None, float("nan")), "unix_s=nan is not a time in seconds"),
            ((1.5, None), "ms=1.5 is not a whole number"),
            ((datetime.datetime(2023, 11, 14), None), "has no time zone"),
            ((datetime.datetime(1999, 12, 31, 23, 59, 59, tzinfo=utc), None), "the datetime 1999-12-31T23:59:59+00:00 "
                                                                              "is before"),
            ((1700000000123, 1700000000.0), "give ms or unix_s, not both"),
        ]
        for (ms, unix_s), text in refused:
            with self.subTest(ms=ms, unix_s=unix_s):
                with self.assertRaises(ValueError) as cm:
                    sync_ms(ms, unix_s)
                self.assertIn(text, str(cm.exception))


class CommandLine(unittest.TestCase):
    ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")

    def run_armctl(self, *args):
        return subprocess.run(["/usr/bin/python3", self.ARMCTL] + list(args), capture_output=True, text=True,
                              timeout=30, cwd="/")

    def test_bad_values_and_paths_give_one_line_and_status_2(self):
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        unused = free.getsockname()[1]
        free.close()
        cases = [
            ["sync", "1", "2"], ["sync", "0", "0", "nan", "0", "0", "0"], ["wrench", "1", "2"],
            ["wrench", "1", "x", "3"], ["--ports", "70000", "id"], ["--ports", "abc", "id"], ["--port", "0", "id"],
            ["--timeout", "-1", "id"], ["states", "--count", "-3"], ["states", "--csv", "/no/such/folder/s.csv"],
            ["states", "--plot", "/"], ["time", "soon"], ["time", "1700000000"], ["force", "maybe"],
            ["teleop", "--rate", "0"],
            ["teleop", "--plane", "1,2"], ["teleop", "--box-size", "0,1,1"], ["frobnicate"],
            ["--port", str(unused), "id"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_armctl(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("armctl: "), r.stderr)

    def test_every_command_and_option_says_what_it_does(self):
        from quorbilant.cli import build_parser
        import argparse
        parser = build_parser()
        commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
        self.assertIn("identify", commands.choices)
        for name, sub in [("armctl", parser)] + sorted(commands.choices.items()):
            for action in sub._actions:
                if isinstance(action, (argparse._HelpAction, argparse._SubParsersAction)):
                    continue
                with self.subTest(command=name, option=action.dest):
                    self.assertTrue(action.help, "no help for %s %s" % (name, action.dest))
        for choice in commands._choices_actions:
            with self.subTest(command=choice.dest):
                self.assertTrue(choice.help, "no summary for %s" % choice.dest)

    def test_help_names_every_command(self):
        r = self.run_armctl("--help")
        self.assertEqual(r.returncode, 0)
        for cmd in ("id", "hold", "release", "init", "zero", "sync", "force", "wrench", "time", "states", "teleop",
                    "--ports"):
            self.assertIn(cmd, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
