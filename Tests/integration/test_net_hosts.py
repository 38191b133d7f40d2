#!/usr/bin/python3
"""Host connections through the simulator's user-mode wire in realtime, as
hosts use them: the cable pulled and plugged again while a host reads states
and sends requests. Budgets are the board's time (the world's clock read from
its control socket) where the board's behaviour is judged.

`make net-test` runs the long version (QSIM_NET_LONG=1: 50 replugs of 0.2 to
5 s); `make test` a short one."""

import os
import random
import socket
import tempfile
import threading
import time
import unittest

from simtest import NetBoard, use_host_library

use_host_library()

from quorbilant import pb  # noqa: E402
from quorbilant.client import RequestClient  # noqa: E402
from quorbilant.framing import FrameReader  # noqa: E402

LONG = os.environ.get("QSIM_NET_LONG") == "1"


class StateReader(threading.Thread):
    """Reads the state port, reconnecting when the board closes it; every
    frame must decode as a state (a frame cut off by a close is dropped, as
    a host drops it)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.states = []  # (host time, cycles)
        self.bad = []
        self.connections = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            except OSError:
                time.sleep(0.05)
                continue
            self.connections += 1
            reader = FrameReader(max_frame=508)
            s.settimeout(0.2)
            while not self.stop:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                try:
                    frames = reader.feed(data)
                except Exception as e:  # a length out of range: the stream lost its place
                    self.bad.append(repr(e))
                    break
                for payload in frames:
                    try:
                        st = pb.MainArmStates.FromString(payload)
                    except Exception as e:
                        self.bad.append(repr(e))
                        continue
                    if not st.HasField("angle") or len(st.angle.angle) != 6:
                        self.bad.append("a state without its six angles")
                    self.states.append((time.time(), st.cycles))
            s.close()


class Replug(unittest.TestCase):
    """The cable out and in again: every state frame decodes and states come
    again after each plug; a request sent into the outage is answered within
    1 s of board time after the plug."""

    def test_replugs(self):
        rng = random.Random(25)
        outages = [rng.uniform(0.2, 5.0) for _ in range(50)] if LONG else [0.2, 1.3, 3.0]
        with tempfile.TemporaryDirectory(prefix="qsim-replug-") as tmp:
            b = NetBoard(tmp, [], until=30 + 8 * len(outages))
            try:
                self.assertTrue(b.wait_serial(b"Start ArmStatusTask", 30), b.stderr())
                reader = StateReader(b.base + 6)
                reader.start()
                requests = RequestClient("127.0.0.1", b.base + 7, timeout=30)
                requests.get_id()
                for i, outage in enumerate(outages):
                    b.world("cable unplug")
                    b.let_run(0.1)
                    requests.send_raw(bytes.fromhex("000000020801"))  # GetMainArmId
                    b.let_run(outage)
                    b.world("cable plug")
                    plugged = b.board_time()
                    answer = requests.read_answer()
                    waited = b.board_time() - plugged
                    self.assertEqual(answer.RequestType, 1)
                    self.assertLess(waited, 1.0, "outage %d of %.1f s: answered %.2f s after the plug"
                                    % (i, outage, waited))
                    seen = len(reader.states)
                    b.wait(lambda: len(reader.states) >= seen + 5, 10.0, "no states after the plug of outage %d" % i)
                reader.stop = True
                reader.join(5)
                requests.close()
                self.assertEqual(reader.bad, [], "every state frame decodes")
            finally:
                b.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
