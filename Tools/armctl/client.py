"""Framing, the request client and the state stream."""
import socket
import struct
import time

from .proto import pb

REQUEST_PORT = 8007
STATE_PORT = 8006
MAX_FRAME = 1500

T = pb.MainArmClientRequestType


class ArmError(Exception):
    """The connection failed or an answer did not come."""


def encode_frame(payload):
    return struct.pack(">I", len(payload)) + payload


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ArmError("connection closed by the arm")
        data += chunk
    return data


def read_frame(sock):
    """One frame's payload (blocking, within the socket's timeout)."""
    (length,) = struct.unpack(">I", _recv_exact(sock, 4))
    if length > MAX_FRAME:
        raise ArmError("frame length %d out of range" % length)
    return _recv_exact(sock, length)


class _Connection:
    """One TCP connection to the arm in self.sock, closed by close() or at
    the end of a with-statement."""

    def __init__(self, host, port, connect_timeout, timeout):
        try:
            self.sock = socket.create_connection((host, port), timeout=connect_timeout)
        except OSError as e:
            raise ArmError("cannot reach %s:%d: %s" % (host, port, e))
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ArmClient(_Connection):
    """One connection to the request port. Each call sends one request and
    waits for its answer; the arm answers in order, one answer a request.
    A pose synchronisation answers only when the move has ended (up to about
    20 s), hence the default timeout."""

    def __init__(self, host="127.0.0.1", port=REQUEST_PORT, timeout=30.0, connect_timeout=5.0):
        super().__init__(host, port, connect_timeout, timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_answer(self):
        resp = pb.MainArmRespMsg()
        try:
            resp.ParseFromString(read_frame(self.sock))
        except socket.timeout:
            raise ArmError("no answer from the arm")
        return resp

    def request(self, msg):
        """Sends a MainArmRequestMsg and returns the MainArmRespMsg."""
        self.send_raw(encode_frame(msg.SerializeToString()))
        return self.read_answer()

    @staticmethod
    def message(kind, **fields):
        msg = pb.MainArmRequestMsg(RequestType=kind)
        for name, value in fields.items():
            if name == "angle":
                msg.angle.angle.extend(value)
            elif name == "wrench":
                f, t = value
                if f is not None:
                    msg.forceFeedback.Force.x, msg.forceFeedback.Force.y, msg.forceFeedback.Force.z = f
                if t is not None:
                    msg.forceFeedback.Torque.x, msg.forceFeedback.Torque.y, msg.forceFeedback.Torque.z = t
                if f is None and t is None:
                    msg.forceFeedback.SetInParent()
            else:
                setattr(msg, name, value)
        return msg

    # The requests a host makes. Each returns the answer message; its
    # `success` (or `id`) field says how it went, `error` why it was refused.
    def get_id(self):
        return self.request(self.message(T.GetMainArmId))

    def enable_power(self, hold):
        return self.request(self.message(T.PostEnablePower, enablePower=bool(hold)))

    def init(self):
        return self.request(self.message(T.MainArmInit))

    def set_zero(self):
        return self.request(self.message(T.SetZero))

    def sync_pose(self, angles):
        return self.request(self.message(T.PostJointAngle, angle=[float(a) for a in angles]))

    def open_force_feedback(self, on):
        return self.request(self.message(T.OpenForceFeedback, openForceFeedback=bool(on)))

    def force_feedback(self, force, torque=(0.0, 0.0, 0.0)):
        return self.request(self.message(T.ForceFeedback, wrench=(tuple(force), tuple(torque))))

    def sync_time(self, ms=None):
        """Sets the arm's wall clock; ms since 1970 UTC, default the host's
        clock now."""
        if ms is None:
            ms = int(time.time() * 1000)
        return self.request(self.message(T.SyncTime, timestamp=int(ms)))


class StateStream(_Connection):
    """The state port: iterating yields (host_arrival_time, MainArmStates),
    one every 30 ms while connected."""

    def __init__(self, host="127.0.0.1", port=STATE_PORT, timeout=5.0):
        super().__init__(host, port, timeout, timeout)

    def read(self):
        try:
            payload = read_frame(self.sock)
        except socket.timeout:
            raise ArmError("no state message from the arm")
        st = pb.MainArmStates()
        st.ParseFromString(payload)
        return time.time(), st

    def __iter__(self):
        while True:
            yield self.read()
