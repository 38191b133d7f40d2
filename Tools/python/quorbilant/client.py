"""The request port: one request, one answer, in order.

RequestClient speaks the protocol as it is (every method returns the answer
message, success or not); Arm is what an application uses: it connects to
both ports, returns what a request yields and raises Refused with the arm's
reason when a request is refused."""
import socket
from typing import TYPE_CHECKING, Iterable, Optional, Sequence, Tuple

from .errors import ArmError, Refused
from .framing import encode_frame, read_frame
from .messages import RequestType as T
from .messages import pb
from .timebase import sync_ms

if TYPE_CHECKING:  # the subscriber imports this module
    from .states import StateSubscriber

DEFAULT_HOST = "127.0.0.1"
DEFAULT_BASE = 8000
REQUEST_OFFSET = 7
STATE_OFFSET = 6
REQUEST_PORT = DEFAULT_BASE + REQUEST_OFFSET
STATE_PORT = DEFAULT_BASE + STATE_OFFSET

Vector3 = Tuple[float, float, float]


def open_socket(host: str, port: int, connect_timeout: float, timeout: Optional[float]) -> socket.socket:
    try:
        sock = socket.create_connection((host, port), timeout=connect_timeout)
    except OSError as e:
        raise ArmError("cannot reach %s:%d: %s (is the arm or `make run` up, and the port base right?)"
                       % (host, port, e.strerror or e)) from None
    sock.settimeout(timeout)
    return sock


class RequestClient:
    """One connection to the request port. Each call sends one request and
    waits for its answer. A pose synchronisation answers only when the move
    has ended (up to about 20 s), hence the default timeout."""

    def __init__(self, host: str = DEFAULT_HOST, port: int = REQUEST_PORT, timeout: float = 30.0,
                 connect_timeout: float = 5.0):
        self.sock = open_socket(host, port, connect_timeout, timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read_answer(self) -> "pb.MainArmRespMsg":
        resp = pb.MainArmRespMsg()
        try:
            payload = read_frame(self.sock)
        except socket.timeout:
            raise ArmError("no answer from the arm within %.1f s" % self.sock.gettimeout()) from None
        try:
            resp.ParseFromString(payload)
        except Exception:
            raise ArmError("the arm's answer does not decode (%d bytes)" % len(payload)) from None
        return resp

    def request(self, msg: "pb.MainArmRequestMsg") -> "pb.MainArmRespMsg":
        """Sends a MainArmRequestMsg and returns the MainArmRespMsg."""
        self.send_raw(encode_frame(msg.SerializeToString()))
        return self.read_answer()

    @staticmethod
    def message(kind: int, **fields) -> "pb.MainArmRequestMsg":
        """A request of type kind; fields are the message's own (angle= a
        sequence, wrench= (force, torque), either may be None)."""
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

    # The requests, answers as they come: `success` (or `id`) says how it
    # went, `error` why it was refused.
    def get_id(self):
        return self.request(self.message(T.GetMainArmId))

    def enable_power(self, hold: bool):
        return self.request(self.message(T.PostEnablePower, enablePower=bool(hold)))

    def init(self):
        return self.request(self.message(T.MainArmInit))

    def set_zero(self):
        return self.request(self.message(T.SetZero))

    def release_control(self):
        return self.request(self.message(T.ReleaseControl))

    def sync_pose(self, angles: Iterable[float]):
        return self.request(self.message(T.PostJointAngle, angle=[float(a) for a in angles]))

    def open_force_feedback(self, on: bool):
        return self.request(self.message(T.OpenForceFeedback, openForceFeedback=bool(on)))

    def force_feedback(self, force: Sequence[float], torque: Sequence[float] = (0.0, 0.0, 0.0)):
        return self.request(self.message(T.ForceFeedback, wrench=(tuple(force), tuple(torque))))

    def contact(self, point: Sequence[float], normal: Sequence[float], stiffness: float, damping: float,
                lifetime_ms: int):
        """A surface for the arm to render as a wall (point and outward
        normal in the frame of force requests, N/m, N·s/m); lifetime_ms 0
        withdraws it."""
        msg = pb.MainArmRequestMsg(RequestType=T.PostContact)
        msg.contact.point.x, msg.contact.point.y, msg.contact.point.z = (float(v) for v in point)
        msg.contact.normal.x, msg.contact.normal.y, msg.contact.normal.z = (float(v) for v in normal)
        msg.contact.stiffness = float(stiffness)
        msg.contact.damping = float(damping)
        msg.contact.lifetime_ms = int(lifetime_ms)
        return self.request(msg)

    def sync_time(self, ms=None, unix_s: Optional[float] = None):
        """Sets the arm's wall clock: ms since 1970 UTC (or a timezone-aware
        datetime), or unix_s in seconds; default the host's clock now.
        ValueError, before anything is sent, for a time outside the years
        the arm's calendar holds (timebase.sync_ms)."""
        return self.request(self.message(T.SyncTime, timestamp=sync_ms(ms, unix_s)))


def ports(base: int = DEFAULT_BASE, request_port: Optional[int] = None,
          state_port: Optional[int] = None) -> Tuple[int, int]:
    """(request port, state port) of a port base, as the simulator's
    --ports BASE forwards them."""
    return (base + REQUEST_OFFSET if request_port is None else request_port,
            base + STATE_OFFSET if state_port is None else state_port)


class Arm:
    """The arm over its protocol.

        with Arm.connect(base=31000) as arm:
            print(arm.get_id())
            arm.hold()
            for state in arm.states():
                print(state.angles, state.grip_held)

    Every request method waits for the arm's answer and raises Refused (an
    ArmError) with the arm's reason when it answers success false, ArmError
    when it cannot be reached or does not answer. States come from a
    StateSubscriber on the state port (see states())."""

    def __init__(self, host: str = DEFAULT_HOST, base: int = DEFAULT_BASE, request_port: Optional[int] = None,
                 state_port: Optional[int] = None, timeout: float = 30.0, connect_timeout: float = 5.0):
        self.host = host
        self.request_port, self.state_port = ports(base, request_port, state_port)
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self._client = RequestClient(host, self.request_port, timeout, connect_timeout)

    @classmethod
    def connect(cls, host: str = DEFAULT_HOST, base: int = DEFAULT_BASE, **kw) -> "Arm":
        return cls(host, base, **kw)

    def close(self) -> None:
        self._client.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def raw(self) -> RequestClient:
        """The underlying request connection (answers returned, not raised)."""
        return self._client

    @staticmethod
    def _checked(name: str, answer):
        if answer.WhichOneof("RespBody") == "id" or answer.success:
            return answer
        raise Refused(name, answer.error or "the arm answered success false (no reason given)", answer)

    def get_id(self) -> str:
        """The arm's identifier (32 hex digits)."""
        answer = self._client.get_id()
        if answer.WhichOneof("RespBody") != "id":
            self._checked("GetMainArmId", answer)
            raise Refused("GetMainArmId", "the answer carries no identifier", answer)
        return answer.id

    def enable_power(self, hold: bool):
        """Hold the arm (True) or let the hand drag it (False; granted only
        while the grip is held)."""
        return self._checked("PostEnablePower", self._client.enable_power(hold))

    def hold(self):
        return self.enable_power(True)

    def release(self):
        return self.enable_power(False)

    def init(self):
        """Re-initialises the arm control (position mode, holding)."""
        return self._checked("MainArmInit", self._client.init())

    def set_zero(self):
        """Takes the present posture as the joint zero."""
        return self._checked("SetZero", self._client.set_zero())

    def release_control(self):
        """Gives control of the arm up, for another host to take at once.
        Refused while another host has control."""
        return self._checked("ReleaseControl", self._client.release_control())

    def sync_pose(self, angles: Sequence[float]):
        """Moves to six joint angles (rad, host convention); returns when the
        move has ended. Refused when the arm did not arrive."""
        angles = [float(a) for a in angles]
        if len(angles) != 6:
            raise ValueError("sync_pose takes six angles, got %d" % len(angles))
        return self._checked("PostJointAngle", self._client.sync_pose(angles))

    def open_force_feedback(self, on: bool):
        """Switches force feedback on or off."""
        return self._checked("OpenForceFeedback", self._client.open_force_feedback(on))

    def contact(self, point: Sequence[float], normal: Sequence[float], stiffness: float, damping: float,
                lifetime_ms: int):
        """A wall for the arm to render (RequestClient.contact); refused for
        numbers out of range."""
        return self._checked("PostContact", self._client.contact(point, normal, stiffness, damping, lifetime_ms))

    def force_feedback(self, force: Sequence[float], torque: Sequence[float] = (0.0, 0.0, 0.0)):
        """The force (N, base frame) and torque to render."""
        force = tuple(float(v) for v in force)
        torque = tuple(float(v) for v in torque)
        if len(force) != 3 or len(torque) != 3:
            raise ValueError("force and torque take three values each")
        return self._checked("ForceFeedback", self._client.force_feedback(force, torque))

    def sync_time(self, ms=None, unix_s: Optional[float] = None) -> int:
        """Sets the arm's wall clock: ms since 1970 UTC, a timezone-aware
        datetime, or unix_s in seconds (a float); default the host's clock
        now. Returns the ms sent. ValueError, naming the unit, for a time
        outside the years 2000 to 2099 the arm's calendar holds (seconds
        given as ms land in 1970)."""
        value = sync_ms(ms, unix_s)
        self._checked("SyncTime", self._client.sync_time(value))
        return value

    def states(self, **kw) -> "StateSubscriber":
        """A subscriber on this arm's state port (keywords as
        StateSubscriber's)."""
        from .states import StateSubscriber
        return StateSubscriber(self.host, self.state_port, **kw)
