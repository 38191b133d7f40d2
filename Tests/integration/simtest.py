"""What the test scripts share, the whole-board scripts here and the host
library's in Tests/host: where the source, the build and the simulator are,
the serial console's log lines, reading a socket up to a marker, and a
simulator started in realtime on the user-mode wire with forwarded ports
chosen per run so scripts can go in parallel, with its control socket; the
one way a test waits on such a board (wait_for, and NetBoard's wait, wait_log,
wait_state and let_run), with budgets in board time; for the host library's
tests, the library on the path and a fake state port."""

import csv
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time

SRC = os.environ.get("QSIM_SRC", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("QSIM_BUILD", os.path.join(SRC, "build", "test"))
SIM = os.environ.get("QSIM_BIN", "quorbilant-sim")
HOST_LIBRARY = os.path.join(SRC, "Tools", "python")

# One log line: level, tag (padded to 15 characters, longer ones whole),
# board tick, message. A shell prompt may stand in front of it on the same
# row.
LOG_LINE = re.compile(rb"([AEWIDV])/(\S+)\s*\[(\d+)\] ([^\r\n]*)")


def log_lines(data):
    """(level, tag, tick, message) of every log line in serial output."""
    out = []
    for raw in data.split(b"\r\n"):
        m = LOG_LINE.search(raw)
        if m:
            out.append((m.group(1).decode(), m.group(2).decode().rstrip(), int(m.group(3)),
                        m.group(4).decode(errors="replace")))
    return out


def free_base():
    """A port base whose three forwarded ports are free on 127.0.0.1."""
    for _ in range(200):
        base = random.randrange(20000, 60000)
        socks = []
        try:
            for off in (6, 7, 22):
                s = socket.socket()
                s.bind(("127.0.0.1", base + off))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free port base")


def read_until(sock, needle, timeout, after=b""):
    """Bytes read until needle was seen (after the first `after`, if given),
    or the time ran out."""
    sock.settimeout(0.1)
    data = b""
    end = time.time() + timeout

    def seen():
        i = data.find(after) if after else 0
        return i >= 0 and needle in data[i + len(after):]

    while time.time() < end and not seen():
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


# A frame of a --can-log file (candump -L): its stamp in seconds and
# microseconds, identifier, data.
CAN_LINE = re.compile(r"^\((\d+)\.(\d{6})\) can0 ([0-9A-F]{3})#([0-9A-F]*)$")


def can_log(path):
    """The frames of a --can-log file: (stamp in microseconds, identifier,
    data hex) each; a line of another form fails the reading."""
    out = []
    with open(path) as f:
        for line in f:
            m = CAN_LINE.match(line.rstrip("\n"))
            assert m, "not a candump -L line: %r" % line
            out.append((int(m.group(1)) * 1000000 + int(m.group(2)), int(m.group(3), 16), m.group(4)))
    return out


def can_frames(path):
    """The same with the stamp in seconds (world time in a run with --epoch 0)."""
    return [(us / 1e6, ident, data) for us, ident, data in can_log(path)]


def _field(u, span, bits):
    """A feedback or MIT field of `bits` bits over -span..span."""
    return -span + u * 2.0 * span / ((1 << bits) - 1)


def wall_reaction(frames, surface, normal, stiffness, t0, t1):
    """How fast the board puts a contact's wall into its motor frames, from a
    --can-log's frames (stamps in world seconds): from the first feedback
    frame (0x71..0x76) after t0 whose angle, with the latest of the other
    joints', puts the tool past the surface (point and outward normal, the
    model's base frame) to the first MIT command frame of joints 1 to 5 whose
    kp rose by more than half the wall's joint gain (stiffness * |J^T n|^2
    at that pose, at most the field's 500; the drag's own spring changes by
    far less). (ms, the feedback frame's time), or None up to t1."""
    use_host_library()
    from quorbilant import kinematics
    from quorbilant.recording import motor_signs
    signs = motor_signs("{}")  # the board's default motor directions
    shaft, kp = [None] * 6, [None] * 6
    past_at = jump = None
    for t, ident, data in frames:
        if t > t1:
            break
        if 0x71 <= ident <= 0x76 and len(data) == 16:
            shaft[ident - 0x71] = _field(int(data[2:6], 16), 12.5, 16)
            if past_at is None and t >= t0 and None not in shaft:
                host = [s * a for s, a in zip(signs, shaft)]
                p = kinematics.tool_position(host)
                if sum((a - b) * c for a, b, c in zip(surface, p, normal)) > 0:
                    past_at = t
                    cols = kinematics.position_jacobian(host)
                    lever = sum(sum(x * c for x, c in zip(cols[i], normal)) ** 2 for i in range(5))
                    jump = 0.5 * min(stiffness * lever, 500.0)
        elif 1 <= ident <= 5 and len(data) == 16:
            k = (((int(data[6:8], 16) & 0x0F) << 8) | int(data[8:10], 16)) * 500.0 / 4095
            j = ident - 1
            if past_at is not None and kp[j] is not None and k - kp[j] > jump:
                return (t - past_at) * 1000.0, past_at
            kp[j] = k
    return None


def trace_rows(path):
    """The rows of a trace file, every column a number."""
    with open(path) as f:
        return [{k: float(v) for k, v in r.items()} for r in csv.DictReader(f)]


class ScenarioRun:
    """One simulator run of a scenario in free pacing, in a folder of its own
    below tmp: its serial output, its trace (hz rows a second) and its state
    there. cmd is the command line, extra appended; read_outputs() takes in
    what the run left (stderr, the serial bytes as out, the trace as rows)."""

    def __init__(self, tmp, name, scenario, until, hz, extra=()):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.serial = os.path.join(self.dir, "serial.log")
        self.trace = os.path.join(self.dir, "trace.csv")
        scn = os.path.join(self.dir, "scenario.scn")
        with open(scn, "w") as f:
            f.write(scenario)
        self.cmd = [SIM, "--time", "free", "--until", str(until), "--serial", self.serial, "--usb", "off",
                    "--state", os.path.join(self.dir, "state"), "--scenario", scn, "--trace", f"{self.trace}:{hz}",
                    *extra]

    def read_outputs(self, stderr):
        self.stderr = stderr.decode(errors="replace")
        with open(self.serial, "rb") as f:
            self.out = f.read()
        self.rows = trace_rows(self.trace)

    def at(self, t):
        """The trace row nearest board time t."""
        return min(self.rows, key=lambda r: abs(r["time_s"] - t))

    def between(self, t0, t1):
        """The trace rows from board time t0 to t1."""
        return [r for r in self.rows if t0 <= r["time_s"] <= t1]


def control_lines(path, command):
    """The answer lines of a simulator's control socket at path to one
    command, up to its "ok" or "error: " line."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        s.sendall((command + "\n").encode())
        lines = []
        for line in s.makefile("r"):
            lines.append(line.rstrip("\n"))
            if line == "ok\n" or line.startswith("error: "):
                break
        return lines
    finally:
        s.close()


def world_status(path):
    """The world's status through the control socket at path, as a dict
    (`time` is the world clock: board time)."""
    lines = control_lines(path, "status")
    assert lines and lines[-1] == "ok", lines
    return dict(line.split(" ", 1) for line in lines[:-1])


# The host-time safety net of every wait on a board: a simulator whose clock
# stands still (hung, or starved) must not hang the suite. It is not what a
# test judges, so it is generous: a loaded machine slows realtime pacing many
# times over before a board-time budget runs out.
HOST_CAP_S = 120.0


def wait_for(cond, budget, clock, what, poll=0.02):
    """The tests' one way of waiting on the board: calls cond() until it
    gives something true and returns that. budget is in seconds of clock, a
    callable reading the board's time (NetBoard.board_time: the world clock);
    once that much has passed since the call and cond() is still false, the
    wait fails with what. A realtime board that the machine's load slows
    down thus gets the board time the test means, not the host's."""
    t0 = clock()
    host_end = time.monotonic() + HOST_CAP_S + 20 * budget
    while True:
        # The clock before the look: a false look taken after the budget
        # had passed is a fair verdict.
        now = clock()
        got = cond()
        if got:
            return got
        if now - t0 > budget:
            raise AssertionError("%s (waited %.3f s of board time)" % (what, now - t0))
        if time.monotonic() > host_end:
            raise AssertionError("%s: the board's clock ran only %.3f s in %.0f s of host time"
                                 % (what, now - t0, HOST_CAP_S + 20 * budget))
        if poll:
            time.sleep(poll)


class NetBoard:
    """One simulator process with the slirp wire on a free port base, its
    serial output in a file of the folder tmp and its control socket there
    (world() sends a command, status() reads the world, and the waits below
    count their budgets on its clock)."""

    def __init__(self, tmp, args=(), until=300, pacing="realtime", control=True):
        self.tmp = tmp
        self.base = free_base()
        self.serial = os.path.join(tmp, "serial.log")
        self.control = os.path.join(tmp, "ctl.sock") if control else None
        cmd = [SIM, "--time", pacing, "--net", "slirp", "--ports", str(self.base), "--serial", self.serial,
               "--usb", "off", "--state", os.path.join(tmp, "state"), "--until", str(until)]
        if control:
            cmd += ["--control", self.control]
        cmd += list(args)
        self.stderr_path = os.path.join(tmp, "stderr.txt")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log(self):
        try:
            with open(self.serial, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_serial(self, needle, timeout, start=0):
        """Whether needle showed on the serial port (past byte start) within
        timeout seconds of host time. For the boot only (the control socket
        may not be there yet), where the budgets are generous; once the
        board runs, wait_log counts board time."""
        end = time.time() + timeout
        while time.time() < end:
            if needle in self.log()[start:]:
                return True
            if self.proc.poll() is not None:
                raise AssertionError("simulator ended: " + self.stderr())
            time.sleep(0.05)
        return False

    def world(self, command):
        """Sends one command to the control socket; it must be taken."""
        answer = control_lines(self.control, command)
        assert answer == ["ok"], (command, answer)

    def status(self):
        """The world's status (`status` on the control socket) as a dict."""
        if self.proc.poll() is not None:
            raise AssertionError("simulator ended: " + self.stderr())
        return world_status(self.control)

    def board_time(self):
        """The world clock, seconds: board time, which realtime pacing lets
        fall behind the wall clock on a loaded machine."""
        return float(self.status()["time"])

    def wait(self, cond, board_s, what, poll=0.02):
        """cond()'s first true answer within board_s seconds of board time
        (see wait_for)."""
        def look():
            if self.proc.poll() is not None:
                raise AssertionError("simulator ended: " + self.stderr())
            return cond()
        return wait_for(look, board_s, self.board_time, what, poll)

    def wait_log(self, needle, board_s, start=0, count=1):
        """The serial output past byte start once needle shows there count
        times, within board_s seconds of board time."""
        def look():
            tail = self.log()[start:]
            return tail if tail.count(needle) >= count else None
        return self.wait(look, board_s, "%r x%d not on the serial port; its end: %r"
                         % (needle, count, self.log()[-600:]))

    def wait_state(self, cond, board_s, what, read=None):
        """The first state for which cond(state) holds, within board_s
        seconds of board time. read() gives the next state of a stream the
        test has open (the state port serves one client at a time); without
        it, one is opened for the wait (states as the host library's
        StateStream reads them: pb.MainArmStates)."""
        if read is not None:
            def look():
                st = read()
                return (st,) if cond(st) else None
            return wait_for(look, board_s, self.board_time, what, poll=0)[0]
        use_host_library()
        from quorbilant import StateStream
        with StateStream("127.0.0.1", self.base + 6) as stream:
            return self.wait_state(cond, board_s, what, read=lambda: stream.read()[1])

    def let_run(self, board_s):
        """Returns once board_s seconds of board time have passed: where a
        test needs the board to have run for a while (a filter to build up,
        a trace window to fill, a late second answer to have had its
        chance), not as a stand-in for a signal."""
        t0 = self.board_time()
        wait_for(lambda: self.board_time() - t0 >= board_s, board_s + 1, self.board_time,
                 "%.3f s of board time never passed" % board_s)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def use_host_library():
    """The host library (Tools/python, its message module compiled by the
    build) importable, from the source tree; returns the package."""
    if HOST_LIBRARY not in sys.path:
        sys.path.insert(0, HOST_LIBRARY)
    import quorbilant
    return quorbilant


def state_frame(board_ms, angles=(0.0,) * 6, grip_released=True, holding=True):
    """One state message as the board frames it on the state port."""
    from quorbilant import pb
    st = pb.MainArmStates(timestamp=board_ms, gripSignal=grip_released, enablePower=holding, state=1)
    st.angle.angle.extend(angles)
    payload = st.SerializeToString()
    return struct.pack(">I", len(payload)) + payload


class FakeStatePort:
    """A listening socket on 127.0.0.1 that accepts one client; send()
    writes raw bytes to it."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self._accepted = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.conn, _ = self.server.accept()
        self._accepted.set()

    def send(self, data):
        assert self._accepted.wait(5), "the subscriber did not connect"
        self.conn.sendall(data)

    def close(self):
        if self.conn:
            self.conn.close()
        self.server.close()
