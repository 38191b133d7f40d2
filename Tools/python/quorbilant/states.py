"""The state port: the arm pushes a MainArmStates every state period (30 ms
unless the board says otherwise).

StateStream reads messages one by one as they come. StateSubscriber runs a
reader thread and hands out State records, by iteration or by callback, and
marks the stream stale when no state came for three periods: a follower or a
recorder must not act on an old posture as if it were fresh."""
import collections
import dataclasses
import socket
import statistics
import threading
import time
from typing import Callable, Deque, Iterator, List, Optional, Tuple

from .client import DEFAULT_HOST, STATE_PORT, open_socket
from .errors import ArmError, ConnectionClosed
from .framing import FrameReader, read_frame
from .messages import pb
from .timebase import TimeBase

DEFAULT_PERIOD_S = 0.030
STALE_PERIODS = 3

_MODES = {1: "idle", 2: "drag", 3: "sync"}

# The six joints by what they turn, joint 1 first: the names the library,
# armctl's outputs, recordings and the view use (the URDF's joints are
# joint1..joint6 in the same order).
JOINT_NAMES = ("base", "shoulder", "elbow", "wrist_roll", "wrist_pitch", "tool_roll")


@dataclasses.dataclass(frozen=True)
class MotorHealth:
    """One joint motor as the board last heard from it: online (it answers
    on the bus), fault (its fault code, 4001 to 5003; 0 when none) and
    temperature (degrees Celsius, as it last reported)."""
    online: bool
    fault: int
    temperature: int


@dataclasses.dataclass(frozen=True)
class Health:
    """The board's health as a state carries it.

    motors: one MotorHealth a joint, joint 1 first.
    bus_tx_refused, bus_errors, bus_missed_replies: motor-bus counters since
    start (frames the controller did not take, its error events, frames a
    motor left unanswered).
    cycles, overruns: control cycles run since start, and those that overran.
    last_force_ms: the arm's wall clock (ms since 1970 UTC) when it last took
    a force request; 0 when none.
    rendered_force: the force the arm renders at the tool (N, x y z in the
    frame of force requests: the host's force after the arm's filter, fade
    and scale), zeros while force feedback is off or from a board that does
    not report it.
    force_path_trips: times the arm faded its force path out for driving the
    arm (its energy watchdog); 0 from a board that does not report it."""
    motors: Tuple[MotorHealth, ...]
    bus_tx_refused: int
    bus_errors: int
    bus_missed_replies: int
    cycles: int
    overruns: int
    last_force_ms: int
    rendered_force: Tuple[float, float, float] = (0.0, 0.0, 0.0)
    force_path_trips: int = 0

    @classmethod
    def from_message(cls, msg: "pb.MainArmStates") -> Optional["Health"]:
        """None for a board that does not send health."""
        if not msg.motors and not msg.HasField("bus") and not msg.cycles:
            return None
        return cls(motors=tuple(MotorHealth(bool(m.online), int(m.fault), int(m.temperature)) for m in msg.motors),
                   bus_tx_refused=int(msg.bus.tx_refused), bus_errors=int(msg.bus.errors),
                   bus_missed_replies=int(msg.bus.missed_replies), cycles=int(msg.cycles),
                   overruns=int(msg.overruns), last_force_ms=int(msg.lastForceTimestamp),
                   rendered_force=(float(msg.renderedForce.x), float(msg.renderedForce.y),
                                   float(msg.renderedForce.z)),
                   force_path_trips=int(msg.forcePathTrips))


@dataclasses.dataclass(frozen=True)
class RenderedContact:
    """The contact (PostContact) the arm rendered in its last control cycle,
    in the frame of force requests, as the board holds it (single precision
    on the wire).

    fade: 1 while the host renews it, falling to 0 over 100 ms once it
    lapsed or was withdrawn.
    normal: unit, out of the wall.
    proxy: m, the tool point's nearest point on the surface, where the
    wall's spring pulls the tool; the surface is the plane through it with
    that normal.
    depth: m the tool point is past the surface (< 0: outside, by that far).
    stiffness: N/m along the normal as the motors render it (the one asked,
    times the fade, at most what the kp field holds at this pose); 0 outside."""
    fade: float
    normal: Tuple[float, float, float]
    proxy: Tuple[float, float, float]
    depth: float
    stiffness: float

    @property
    def tool(self) -> Tuple[float, float, float]:
        """The tool point the board measures: proxy - depth * normal (m)."""
        return tuple(p - self.depth * n for p, n in zip(self.proxy, self.normal))

    @property
    def penetration_mm(self) -> float:
        """How far the tool is in the wall, mm (0 outside)."""
        return max(0.0, self.depth) * 1000.0

    @classmethod
    def from_message(cls, msg: "pb.MainArmStates") -> Optional["RenderedContact"]:
        """None while the arm renders no contact (or does not report one)."""
        if not msg.HasField("contact"):
            return None
        c = msg.contact
        return cls(fade=float(c.fade), normal=_xyz(c.normal), proxy=_xyz(c.proxy), depth=float(c.depth),
                   stiffness=float(c.stiffness))


def _xyz(values) -> Tuple[float, float, float]:
    """Three numbers of a repeated field (zeros for any left out)."""
    v = [float(x) for x in values[:3]]
    return tuple(v + [0.0] * (3 - len(v)))


@dataclasses.dataclass(frozen=True)
class State:
    """One state message as a host uses it.

    angles: six joint angles, rad, joint 1 first, in the host's convention
    (joints 1, 4 and 6 negated against the motors); named_angles() gives
    them by name (JOINT_NAMES: base, shoulder, elbow, wrist_roll,
    wrist_pitch, tool_roll).
    grip_held: the operator holds the grip button (the message's gripSignal
    is true when released).
    holding: the arm holds its posture (drag teaching off).
    mode: "idle", "drag", "sync" or "unknown".
    board_ms: the arm's wall clock when sampled (ms since 1970 UTC).
    host_time: arrival on the host (time.time()).
    stale: no newer state came for three periods; this is the last one seen.
    health: the board's Health, or None from a board that sends none.
    message: the decoded message, for fields added later.
    velocities, torques: six joint velocities (rad/s) and torques (N·m, the
    motors' reports as the board's control cycle filters them), host
    convention; empty from a board that does not send them.
    contact: the RenderedContact the arm rendered in its last cycle, None
    while it renders none (or from a board that does not report it)."""
    angles: Tuple[float, ...]
    pose: Tuple[float, ...]
    grip_held: bool
    holding: bool
    mode: str
    force_feedback_on: bool
    error: str
    board_ms: int
    host_time: float
    stale: bool = False
    health: Optional[Health] = None
    message: Optional["pb.MainArmStates"] = dataclasses.field(default=None, compare=False, repr=False)
    velocities: Tuple[float, ...] = ()
    torques: Tuple[float, ...] = ()
    contact: Optional[RenderedContact] = None

    @classmethod
    def from_message(cls, msg: "pb.MainArmStates", host_time: float) -> "State":
        return cls(angles=tuple(msg.angle.angle), pose=tuple(msg.pose), grip_held=not msg.gripSignal,
                   holding=bool(msg.enablePower), mode=_MODES.get(int(msg.state), "unknown"),
                   force_feedback_on=bool(msg.isForceFeedbackOpen), error=msg.error, board_ms=int(msg.timestamp),
                   host_time=host_time, health=Health.from_message(msg), message=msg,
                   velocities=tuple(msg.velocity), torques=tuple(msg.torque),
                   contact=RenderedContact.from_message(msg))

    def named_angles(self) -> dict:
        """The angles by joint name (JOINT_NAMES), rad, host convention."""
        return dict(zip(JOINT_NAMES, self.angles))

    def as_stale(self) -> "State":
        return dataclasses.replace(self, stale=True)


def decode_state(payload: bytes) -> "pb.MainArmStates":
    st = pb.MainArmStates()
    try:
        st.ParseFromString(payload)
    except Exception:
        raise ArmError("a state message does not decode (%d bytes)" % len(payload)) from None
    return st


class StaleRule:
    """Stale when more than `periods` state periods passed since the last
    state arrived. The period is fixed, or (period None) the median of the
    last gaps of the arm's own timestamps, 30 ms until two states came."""

    def __init__(self, period: Optional[float] = None, periods: int = STALE_PERIODS, window: int = 16):
        self.fixed = period
        self.periods = periods
        self._gaps: Deque[float] = collections.deque(maxlen=window)
        self._last_board_ms: Optional[int] = None
        self.last_arrival: Optional[float] = None

    @property
    def period(self) -> float:
        if self.fixed is not None:
            return self.fixed
        if not self._gaps:
            return DEFAULT_PERIOD_S
        return statistics.median(self._gaps)

    def arrived(self, board_ms: int, host_time: float) -> None:
        if self._last_board_ms is not None and board_ms > self._last_board_ms:
            self._gaps.append((board_ms - self._last_board_ms) / 1000.0)
        self._last_board_ms = board_ms
        self.last_arrival = host_time

    def deadline(self) -> Optional[float]:
        """Host time from which the last state is stale (None before any)."""
        if self.last_arrival is None:
            return None
        return self.last_arrival + self.periods * self.period

    def is_stale(self, now: float) -> bool:
        d = self.deadline()
        return d is not None and now > d


class StateStream:
    """The state port read message by message: iterating yields
    (host_arrival_time, MainArmStates)."""

    def __init__(self, host: str = DEFAULT_HOST, port: int = STATE_PORT, timeout: float = 5.0):
        self.sock = open_socket(host, port, timeout, timeout)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read(self) -> Tuple[float, "pb.MainArmStates"]:
        try:
            payload = read_frame(self.sock)
        except socket.timeout:
            raise ArmError("no state message from the arm within %.1f s" % self.sock.gettimeout()) from None
        return time.time(), decode_state(payload)

    def __iter__(self):
        while True:
            yield self.read()


class StateSubscriber:
    """States of the arm, read by a thread of its own.

    Iterator form:   for state in sub: ...   (each new State in order; when
                     the stream goes stale, the last State once more with
                     stale=True, again every three periods while it stays so)
    Callback form:   StateSubscriber(..., callback=fn) or sub.subscribe(fn):
                     fn(state) in the reader thread, for the same events.
    latest():        the newest State, stale as of now, or None.

    The connection ending ends the iteration with the ArmError that ended it
    (ConnectionClosed when the arm closed it); close() ends it quietly."""

    def __init__(self, host: str = DEFAULT_HOST, port: int = STATE_PORT, period: Optional[float] = None,
                 callback: Optional[Callable[[State], None]] = None, connect_timeout: float = 5.0,
                 queue_size: int = 4096, timebase: Optional[TimeBase] = None):
        self.rule = StaleRule(period)
        self.timebase = timebase if timebase is not None else TimeBase()
        self._callbacks: List[Callable[[State], None]] = [callback] if callback else []
        self._events: Deque[State] = collections.deque(maxlen=queue_size)
        self._cond = threading.Condition()
        self._latest: Optional[State] = None
        self._error: Optional[BaseException] = None
        self._closed = False
        self._ended = False
        self.received = 0
        self.sock = open_socket(host, port, connect_timeout, 0.01)
        self._thread = threading.Thread(target=self._run, name="quorbilant-states", daemon=True)
        self._thread.start()

    def subscribe(self, fn: Callable[[State], None]) -> None:
        with self._cond:
            self._callbacks.append(fn)

    def latest(self) -> Optional[State]:
        with self._cond:
            s = self._latest
            if s is not None and not s.stale and self.rule.is_stale(time.time()):
                s = s.as_stale()
            return s

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()
        self._thread.join(2.0)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _emit(self, state: State) -> None:
        with self._cond:
            self._latest = state
            self._events.append(state)
            self._cond.notify_all()
            callbacks = list(self._callbacks)
        for fn in callbacks:
            try:
                fn(state)
            except Exception as e:
                # Ends the subscriber with the reason instead of a thread
                # that died without a word.
                raise ArmError("a state callback raised %s: %s" % (type(e).__name__, e)) from e

    def _run(self) -> None:
        reader = FrameReader()
        next_stale: Optional[float] = None
        try:
            while not self._closed:
                try:
                    data = self.sock.recv(4096)
                except socket.timeout:
                    data = None
                if data == b"":
                    raise ConnectionClosed("the arm closed the state connection")
                now = time.time()
                for payload in reader.feed(data) if data else ():
                    msg = decode_state(payload)
                    self.received += 1
                    self.rule.arrived(int(msg.timestamp), now)
                    self.timebase.add(int(msg.timestamp), now)
                    next_stale = self.rule.deadline()
                    self._emit(State.from_message(msg, now))
                if next_stale is not None and now > next_stale and self._latest is not None:
                    self._emit(self._latest.as_stale())
                    next_stale = now + self.rule.periods * self.rule.period
        except (ArmError, OSError) as e:
            if not self._closed:
                with self._cond:
                    self._error = e if isinstance(e, ArmError) else ArmError("state connection: %s" % e)
        finally:
            with self._cond:
                self._ended = True
                self._cond.notify_all()

    @property
    def ended(self) -> bool:
        """The connection has ended: get() raises the error that ended it."""
        return self._ended

    def get(self, timeout: Optional[float] = None) -> State:
        """The next event (a State, fresh or stale); ArmError at the end of
        the stream or after timeout seconds without one."""
        end = None if timeout is None else time.time() + timeout
        with self._cond:
            while not self._events:
                if self._ended or self._closed:
                    if self._error is not None:
                        raise self._error
                    raise ArmError("the state subscriber is closed")
                left = None if end is None else end - time.time()
                if left is not None and left <= 0:
                    raise ArmError("no state event within %.1f s" % timeout)
                self._cond.wait(left)
            return self._events.popleft()

    def __iter__(self) -> Iterator[State]:
        while True:
            try:
                yield self.get()
            except ArmError:
                if self._closed and self._error is None:
                    return
                raise
