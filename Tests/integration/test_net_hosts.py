#!/usr/bin/python3
"""Host connections through the simulator's user-mode wire in realtime, as
hosts use them: the cable pulled and plugged again while a host reads states
and sends requests; answers that carry their reasons. Budgets are the board's time (the world's clock read from
its control socket) where the board's behaviour is judged.

`make net-test` runs the long version (QSIM_NET_LONG=1: 50 replugs of 0.2 to
5 s); `make test` a short one."""

import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from simtest import NetBoard, use_host_library

use_host_library()

from quorbilant import Arm, Refused, pb  # noqa: E402
from quorbilant.client import RequestClient  # noqa: E402
from quorbilant.console import Console  # noqa: E402
from quorbilant.framing import FrameReader, encode_frame  # noqa: E402
from simtest import SRC, log_lines  # noqa: E402

ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")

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


def ask(port, kind, **fields):
    """One request on a fresh connection: its answer."""
    with RequestClient("127.0.0.1", port, timeout=30) as c:
        return c.request(RequestClient.message(kind, **fields))


T = pb.MainArmClientRequestType


class Hosts(unittest.TestCase):
    """Several hosts at once: one in control, the others refused for what
    acts on the arm and answered for the rest; four subscribers and four
    request clients with every state and answer accounted for; hosts that
    never read beside a normal one; twenty clients at once; connect-and-close
    churn; hosts that vanish while they hold every slot."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qsim-hosts-")
        cls.b = NetBoard(cls.tmp.name, [], until=600, control=True)
        assert cls.b.wait_serial(b"Start ArmStatusTask", 30), cls.b.stderr()
        cls.req = cls.b.base + 7
        cls.st = cls.b.base + 6

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmp.cleanup()

    def test_1_one_host_in_control(self):
        a = RequestClient("127.0.0.1", self.req, timeout=30)
        b = RequestClient("127.0.0.1", self.req, timeout=30)
        try:
            self.assertTrue(a.request(a.message(T.OpenForceFeedback, openForceFeedback=False)).success)
            r = b.request(b.message(T.OpenForceFeedback, openForceFeedback=False))
            self.assertEqual((r.success, r.error), (False, "another host has control"))
            r = b.contact((0, 0, 0.2), (0, 0, 1), 1000, 5, 100)
            self.assertEqual((r.success, r.error), (False, "another host has control"), "a contact acts on the arm")
            self.assertEqual(len(b.get_id().id), 32, "answered for what does not act on the arm")
            self.assertTrue(b.enable_power(True).success, "holding is always allowed")
            at = len(self.b.log())
            a.close()
            self.b.wait_log(b" close\r\n", 5, at)  # the board has seen the connection go
            self.assertTrue(b.request(b.message(T.OpenForceFeedback, openForceFeedback=False)).success,
                            "released when its connection closes")
            # B goes quiet: after 2 s of the board's time another host takes over.
            t0 = self.b.board_time()
            c = RequestClient("127.0.0.1", self.req, timeout=30)
            r = c.request(c.message(T.OpenForceFeedback, openForceFeedback=False))
            self.assertEqual(r.error, "another host has control")
            while self.b.board_time() - t0 < 2.1:
                time.sleep(0.05)
            self.assertTrue(c.request(c.message(T.OpenForceFeedback, openForceFeedback=False)).success,
                            "released after 2 s without a control request")
            c.close()
        finally:
            a.close()
            b.close()

    def test_1b_control_handed_on_and_the_hosts_allowed_to_take_it(self):
        def force_off(c):
            r = c.request(c.message(T.OpenForceFeedback, openForceFeedback=False))
            return r.success, r.error

        a = RequestClient("127.0.0.1", self.req, timeout=30)
        b = RequestClient("127.0.0.1", self.req, timeout=30)
        con = Console("127.0.0.1", self.b.base + 22, timeout=10)
        try:
            self.assertEqual(force_off(a), (True, ""))
            self.assertEqual(force_off(b), (False, "another host has control"))
            r = b.release_control()
            self.assertEqual((r.success, r.error), (False, "another host has control"), "only the holder hands on")
            r = a.release_control()
            self.assertEqual((r.success, r.error), (True, ""))
            self.assertEqual(force_off(b), (True, ""), "taken at once after the hand-over")
            self.assertEqual(force_off(a), (False, "another host has control"))
            self.assertTrue(b.release_control().success)
            self.assertTrue(b.release_control().success, "nothing held: nothing to give up")

            # Through the user-mode wire every host is 192.168.23.2 to the board.
            for text in ('"1.2.3"', '"192.168.23.9,"', '"1.2.3.256"', '"1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,5.5.5.5"',
                         '"+1.2.3.4"', '"1..2.3"', '7'):
                at = len(self.b.log())
                reply = con.command('param set {"control_hosts":%s}' % text)
                self.assertIn("set param failed", reply, text)
                self.assertTrue(self.b.wait_serial(b"set param refused: control_hosts must be up to 4 IPv4 "
                                                   b"addresses separated by commas", 5, at), text)
            self.assertNotIn("control_hosts", con.command("param"))
            self.assertNotIn("failed", con.command('param set {"control_hosts":"10.0.0.1,192.168.23.9"}'))
            self.assertIn('"control_hosts":"10.0.0.1,192.168.23.9"', con.command("param"))
            self.assertEqual(force_off(a), (False, "this host may not take control"))
            self.assertTrue(a.enable_power(True).success, "holding is always allowed")
            self.assertEqual(len(a.get_id().id), 32)
            self.assertNotIn("failed", con.command('param set {"control_hosts":"192.168.23.2"}'))
            self.assertEqual(force_off(a), (True, ""))
            self.assertTrue(a.release_control().success)
            self.assertNotIn("failed", con.command('param set {"control_hosts":""}'))
            self.assertNotIn("control_hosts", con.command("param"))
        finally:
            con.close()
            a.close()
            b.close()

    def test_2_four_subscribers_and_four_request_clients(self):
        readers = [StateReader(self.st) for _ in range(4)]
        for r in readers:
            r.start()
        answers = [0] * 4

        def asker(i):
            with RequestClient("127.0.0.1", self.req, timeout=30) as c:
                for _ in range(50):
                    if len(c.get_id().id) == 32:
                        answers[i] += 1

        askers = [threading.Thread(target=asker, args=(i,)) for i in range(4)]
        for t in askers:
            t.start()
        for t in askers:
            t.join(60)
        # Each subscriber's stream runs on for a while after the askers: a
        # subscriber whose connection the host's side of the wire held back
        # must still gather its states (board time, not host time).
        self.b.wait(lambda: all(len(r.states) > 60 for r in readers), 10, "every subscriber's states")
        for r in readers:
            r.stop = True
        for r in readers:
            r.join(5)
        self.assertEqual(answers, [50] * 4)
        for k, r in enumerate(readers):
            self.assertEqual(r.bad, [], k)
            self.assertEqual(r.connections, 1, "never dropped")
            cycles = [c for _, c in r.states]
            self.assertGreater(len(cycles), 50, k)
            gaps = [b - a for a, b in zip(cycles, cycles[1:])]
            # Every state: consecutive states are one state period (6 control
            # cycles, 7 when the publisher's check fell late) apart.
            self.assertTrue(all(5 <= g <= 7 for g in gaps), (k, sorted(set(gaps))))

    def test_3_hosts_that_never_read_beside_a_normal_one(self):
        # A subscriber that never reads. The user-mode wire and this host
        # buffer for it longer than this test runs (the board has not seen
        # its window shut within a minute), so its drop after 3 s of a full
        # queue is judged in Tests/unit/firmware/test_pb_hosts.cpp.
        deaf_states = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        deaf_states.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        deaf_states.connect(("127.0.0.1", self.st))
        deaf_requests = socket.create_connection(("127.0.0.1", self.req))
        # Requests whose answers it never takes (each one also a log line on
        # the board's serial port, which every thread that logs waits for:
        # a flood of them slows every host, see docs/network.md).
        deaf_requests.sendall(encode_frame(bytes.fromhex("0801")) * 200)
        reader = StateReader(self.st)
        reader.start()
        try:
            with RequestClient("127.0.0.1", self.req, timeout=30) as c:
                end = time.time() + 8
                n = 0
                while time.time() < end:
                    self.assertEqual(len(c.get_id().id), 32)
                    n += 1
                    time.sleep(0.05)
            self.assertGreater(n, 20)
        finally:
            reader.stop = True
            reader.join(5)
            deaf_states.close()
            deaf_requests.close()
        self.assertEqual(reader.bad, [])
        self.assertEqual(reader.connections, 1)
        gaps = [b - a for (_, a), (_, b) in zip(reader.states, reader.states[1:])]
        self.assertTrue(all(5 <= g <= 7 for g in gaps), sorted(set(gaps)))

    def test_4_twenty_clients_at_once(self):
        took = []

        def one():
            t0 = time.time()
            ask(self.req, T.GetMainArmId)
            took.append(time.time() - t0)

        threads = [threading.Thread(target=one) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(took), 20, "every client answered")
        print("20 clients at once: slowest answered after %.2f s (host time)" % max(took), file=sys.stderr)

    def test_5_connect_and_close_churn(self):
        cycles = 10000 if LONG else 200
        for i in range(cycles):
            s = socket.create_connection(("127.0.0.1", self.req if i % 2 else self.st), timeout=10)
            s.close()
        t0 = self.b.board_time()
        self.assertEqual(len(ask(self.req, T.GetMainArmId).id), 32)
        took = self.b.board_time() - t0
        print("after %d connect-and-close cycles: answered %.3f s of board time later" % (cycles, took),
              file=sys.stderr)
        # The board closes the waiting connections whose hosts are gone
        # without serving them and serves a host that has sent a request
        # first: 0.01 to 0.03 s of board time on two cores.
        self.assertLess(took, 0.1, "answered after %d connect-and-close cycles" % cycles)

    def test_6_hosts_that_vanish_while_holding_every_slot(self):
        # Four clients take the four request slots, then their hosts vanish:
        # the wire drops every frame of their connections (no FIN, no RST
        # reaches the board). Once they have been quiet for the give-way
        # time, a new host is answered at once, and again after that.
        holders = [RequestClient("127.0.0.1", self.req, timeout=30) for _ in range(4)]
        for c in holders:
            self.assertEqual(len(c.get_id().id), 32)
        at = len(self.b.log())
        ports = [c.sock.getsockname()[1] for c in holders]
        for c, port in zip(holders, ports):
            self.b.world("wire blackhole %d" % port)
            c.close()
        self.b.let_run(1.0)  # the give-way rule's idle time
        cons = []
        for port in ports:
            m = re.findall(rb"con:(\d+) connected \(192\.168\.23\.2, %d\)" % port, self.b.log())
            self.assertTrue(m, port)
            cons.append(int(m[-1]))
        for con in cons:
            self.assertNotIn(b"con:%d close" % con, self.b.log()[at:], "the board saw none of the closes")
        for _ in range(2):
            t0 = self.b.board_time()
            self.assertEqual(len(ask(self.req, T.GetMainArmId).id), 32)
            took = self.b.board_time() - t0
            print("with every slot held by a vanished host: answered %.3f s of board time later" % took,
                  file=sys.stderr)
            self.assertLess(took, 0.1)
        gave_way = [con for con in cons if b"con:%d idle for " % con in self.b.log()[at:]]
        self.assertEqual(len(gave_way), 1, "a vanished host gave way, once")


class Answers(unittest.TestCase):
    """Answers that say what happened: a release to drag teaching without
    the grip held is refused with the reason, which armctl prints; a request
    that does not decode is refused where its type can be read, with one
    warning for the connection; a normal close and a request in pieces are
    not faults in the log."""

    def test_answers_and_log(self):
        with tempfile.TemporaryDirectory(prefix="qsim-answers-") as tmp:
            b = NetBoard(tmp, [], until=120, control=True)
            try:
                self.assertTrue(b.wait_serial(b"Start ArmStatusTask", 30), b.stderr())
                with Arm("127.0.0.1", b.base) as arm:
                    arm.init()
                    with self.assertRaises(Refused) as cm:
                        arm.release()
                    self.assertEqual(cm.exception.reason, "grip not held")
                    with arm.states(period=None) as sub:
                        self.assertTrue(sub.get(timeout=5).holding, "the arm still holds")
                r = subprocess.run(["/usr/bin/python3", ARMCTL, "--ports", str(b.base), "release"],
                                   capture_output=True, text=True, timeout=60, cwd="/")
                self.assertEqual((r.returncode, r.stdout), (1, "refused: grip not held\n"), r.stderr)
                b.world("grip press")
                time.sleep(0.5)
                r = subprocess.run(["/usr/bin/python3", ARMCTL, "--ports", str(b.base), "release"],
                                   capture_output=True, text=True, timeout=60, cwd="/")
                self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)

                start = len(b.log())
                c = RequestClient("127.0.0.1", b.base + 7, timeout=30)
                seven = bytes.fromhex("0802") + bytes([0x1a, 58, 0x0a, 56]) + bytes(56)  # seven angles
                c.send_raw(encode_frame(seven) * 2)
                for _ in range(2):
                    a = c.read_answer()
                    self.assertEqual((a.RequestType, a.success, a.error), (2, False, "the request does not decode"))
                # Two frames cut into pieces, each piece its own segment.
                stream = encode_frame(bytes.fromhex("0801")) * 2
                for piece in (stream[:3], stream[3:7], stream[7:]):
                    c.send_raw(piece)
                    time.sleep(0.05)
                self.assertEqual([c.read_answer().RequestType for _ in range(2)], [1, 1])
                c.close()
                self.assertTrue(b.wait_serial(b"more requests did not decode", 10, start))
                lines = log_lines(b.log()[start:])
                tcps = [(lv, m) for lv, tag, _, m in lines if tag == "TCPs"]
                self.assertEqual([m for lv, m in tcps if "does not decode" in m and lv == "W"].__len__(), 1, tcps)
                self.assertIn("1 more requests did not decode", " ".join(m for _, m in tcps))
                self.assertTrue([m for lv, m in tcps if lv == "I" and m.endswith("Parse err")], tcps)
                self.assertFalse([m for lv, m in tcps if lv == "E" or "too few data" in m], tcps)
            finally:
                b.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
