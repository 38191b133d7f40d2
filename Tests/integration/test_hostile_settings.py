#!/usr/bin/python3
"""Settings and times a hostile or careless user sends, end to end through
the simulator's TCP console and request port in realtime: parameters that
would make the arm push hard, start no more or let a dead host press for a
minute, a log level and console times that do not fit, host times the
calendar cannot hold. Each is refused with its line and nothing is stored:
the parameters, the clock and the log level are what they were before."""

import os
import tempfile
import time
import unittest

from simtest import NetBoard, use_host_library

use_host_library()
from quorbilant import RequestClient, StateSubscriber  # noqa: E402
from quorbilant.console import Console  # noqa: E402
from quorbilant.messages import RequestType as T  # noqa: E402

# (console line, its reply, the log line that says why)
CONSOLE = [
    ('param set {"scale":1e300}', "set param failed", "set param refused: scale must be from 0 to 1, not 1e+300"),
    ('param set {"scale":-0.5}', "set param failed", "set param refused: scale must be from 0 to 1, not -0.5"),
    ('param set {"force_type":-1e300}', "set param failed",
     "set param refused: force_type must be from 0 to 255, not -1e+300"),
    ('param set {"motors":[{"axis":0,"id":1e300}]}', "set param failed",
     "set param refused: id of axis 0 must be from 1 to 255, not 1e+300"),
    ('param set {"force_timeout_ms":60000}', "set param failed",
     "set param refused: force_timeout_ms must be a whole number from 10 to 2000, not 60000"),
    ('param set {"motors":[{"axis":5,"master_id":120}]}', "set param failed",
     "set param refused: master_id of axis 5 (0x78) has the reply slot of axis 0's (0x71)"),
    ("log lv 260", "err cmd input!", None),
    ("robot enable 256", "err cmd input!", None),
    ("ts -1", "set ts failed", "time -1 refused: before 1970"),
    ("ts 1", "set ts failed", "time 1 refused: before 2000, the first year the calendar holds"),
    ("ts 1700000000", "set ts failed", "time 1700000000 refused: before 2000, the first year the calendar holds"),
]

# (SyncTime timestamp, the log line)
SYNC = [
    (2 ** 63 - 1, "time 9223372036854775807 refused: after 2099, the last year the calendar holds"),
    (4102444800000, "time 4102444800000 refused: after 2099, the last year the calendar holds"),
    (0, "time 0 refused: before 2000, the first year the calendar holds"),
    (1700000000, "time 1700000000 refused: before 2000, the first year the calendar holds"),
    (-1, "time -1 refused: before 1970"),
]


class HostileSettings(unittest.TestCase):
    def test_each_refused_with_its_line_and_nothing_stored(self):
        with tempfile.TemporaryDirectory() as tmp:
            b = NetBoard(tmp, until=120)
            try:
                assert b.wait_serial(b"Start ArmStatusTask", 60), b.log()[-2000:]
                arm = RequestClient(port=b.base + 7)
                self.addCleanup(arm.close)
                with Console("127.0.0.1", b.base + 22) as con:
                    self.assertTrue(arm.sync_time().success)
                    before = con.params()
                    for line, reply, why in CONSOLE:
                        with self.subTest(line=line):
                            out = con.command(line)
                            self.assertIn(reply, out)
                            if why:
                                self.assertIn(why, out)
                    self.assertNotIn("set log lv", con.command("log lv 260"))
                    self.assertNotIn("RobotEnable", con.command("robot enable 256"))
                    for ts, why in SYNC:
                        with self.subTest(timestamp=ts):
                            at = len(b.log())
                            answer = arm.request(arm.message(T.SyncTime, timestamp=ts))
                            self.assertFalse(answer.success)
                            self.assertTrue(b.wait_serial(why.encode(), 5, at), b.log()[at:])
                    # The library refuses a Unix time in seconds before it
                    # sends anything.
                    at = len(b.log())
                    with self.assertRaises(ValueError):
                        arm.sync_time(1700000000)
                    # Nothing stored: the parameters, the clock, the log level.
                    self.assertEqual(con.params(), before)
                    with StateSubscriber("127.0.0.1", b.base + 6) as states:
                        st = states.get(timeout=5)
                    self.assertLess(abs(st.board_ms - time.time() * 1000), 5000, st.board_ms)
                    self.assertNotIn(b"refused", b.log()[at:])
            finally:
                b.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
