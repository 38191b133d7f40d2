"""Teleoperation with a simulated follower: the follower takes the leader's
joint angles from the state stream, tracks them with a first-order lag, and
its tool meets a plane and a box; the contact force (base frame) goes back
to the leader as force requests at a fixed rate, so the hand feels the wall.

The board renders a force only in drag with force feedback on, drops each
component inside +-10 N and passes the rest through a 0.5 Hz low-pass filter
(a time constant of 0.32 s). Inside a force loop that lag makes any wall
push back long after the hand has left it; the ForceShaper undoes most of it
by sending, from a model of the board's filter, what makes the rendered
force follow the contact force with a short time constant (`--render-lag`).
A stale state stream (no state for three periods) stops the follower where
it is and sends zero force.

Positions are in the base frame of the arm's model: origin at the shoulder,
z up, the tool at (0.046, 0, 0.448) m at all-zero angles. The board takes
force requests in that frame when its parameter force_type is 0, so teleop
sets it to 0 for its session through the board's TCP console (in memory,
never saved; `--console-port`, default BASE+22) and puts the old value back
at the end; see docs/teleop.md."""
import argparse
import collections
import csv
import math
import sys
import threading
import time
from typing import Optional, Sequence

from .client import Arm
from .errors import ArmError, Refused
from .follower import Box, Environment, Follower, Plane
from .states import StateSubscriber


def _vec(text: str):
    try:
        v = tuple(float(x) for x in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError("not three numbers X,Y,Z: %r" % text) from None
    if len(v) != 3 or not all(math.isfinite(x) for x in v):
        raise argparse.ArgumentTypeError("not three finite numbers X,Y,Z: %r" % text)
    return v


def _num(low: float):
    def parse(text: str) -> float:
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a number: %r" % text) from None
        if not math.isfinite(v) or v < low:
            raise argparse.ArgumentTypeError("must be a finite number of at least %g: %r" % (low, text))
        return v
    return parse


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--follower", choices=("kinematic", "mujoco"), default="kinematic",
                   help="kinematic: the first-order lag with its plane and box (default); mujoco: the arm with "
                        "mass and servo motors on MuJoCo, its table and a box to push (Tools/follower)")
    p.add_argument("--seconds", type=_num(0), default=0.0, help="run this long (default: until Ctrl-C)")
    p.add_argument("--rate", type=_num(1), default=200.0, help="force requests per second (default 200)")
    p.add_argument("--lag", type=_num(0), default=0.02, help="follower's time constant, s (default 0.02)")
    p.add_argument("--delay", type=_num(0), default=0.0,
                   help="hold each leader state this long before the follower sees it, s: an added host "
                        "delay, to try the loop against a slower wire or follower (default 0)")
    p.add_argument("--plane", type=_vec, default=(0.0, 0.0, 0.30), metavar="X,Y,Z",
                   help="a point of the plane (default 0,0,0.30)")
    p.add_argument("--normal", type=_vec, default=(0.0, 0.0, 1.0), metavar="X,Y,Z",
                   help="the plane's outward normal (default 0,0,1: solid below)")
    p.add_argument("--no-plane", action="store_true", help="leave the plane out")
    p.add_argument("--box", type=_vec, default=(0.25, 0.0, 0.35), metavar="X,Y,Z", help="the box's centre")
    p.add_argument("--box-size", type=_vec, default=(0.1, 0.1, 0.1), metavar="X,Y,Z", help="its edges, m")
    p.add_argument("--no-box", action="store_true", help="leave the box out")
    p.add_argument("--stiffness", type=_num(0), default=100.0, help="contact stiffness, N/m (default 100)")
    p.add_argument("--damping", type=_num(0), default=30.0, help="contact damping, N·s/m (default 30)")
    p.add_argument("--no-contact", action="store_true",
                   help="send the contact force as plain force requests instead of the surface the arm "
                        "renders itself (the way of boards without contacts)")
    p.add_argument("--wall-stiffness", type=_num(0), default=WALL_STIFFNESS,
                   help="the wall the leader renders for a contact, N/m (default %g; the arm gives at most "
                        "its joints' stiffness allows)" % WALL_STIFFNESS)
    p.add_argument("--wall-damping", type=_num(0), default=WALL_DAMPING,
                   help="its damping, N·s/m (default %g)" % WALL_DAMPING)
    p.add_argument("--max-force", type=_num(0), default=60.0, help="largest force sent, N (default 60)")
    p.add_argument("--render-lag", type=_num(0.001), default=RENDER_LAG,
                   help="time constant the rendered force follows the contact with, s (default %g)" % RENDER_LAG)
    p.add_argument("--no-shaping", action="store_true",
                   help="send the contact force as it is (the board's 0.32 s filter then lags it)")
    p.add_argument("--csv", help="record time, angles, tool position and force here")
    p.add_argument("--record", metavar="FILE",
                   help="record the session as an HDF5 episode: leader, follower, command, contact force "
                        "(docs/recording.md)")
    from .view import listen_address
    p.add_argument("--view", nargs="?", const="127.0.0.1:0", metavar="HOST:PORT", type=listen_address,
                   help="serve the live view with the follower, its shapes and the contact force "
                        "(default address 127.0.0.1 on a free port; see docs/view.md)")
    p.add_argument("--quiet", action="store_true", help="print no contact events and no summary")


def environment_of(args) -> Environment:
    shapes = []
    if not args.no_plane:
        shapes.append(Plane(args.plane, args.normal, args.stiffness, args.damping))
    if not args.no_box:
        if any(e <= 0 for e in args.box_size):
            raise ValueError("--box-size takes three edges above 0")
        shapes.append(Box(args.box, tuple(e / 2 for e in args.box_size), args.stiffness, args.damping))
    return Environment(shapes)


# The board's force filter and dead band (fixed in its firmware): one step
# of 5 ms multiplies the output by 0.9844144453917, a time constant of
# -0.005 / ln(0.9844144453917) s.
BOARD_FILTER_TAU = -0.005 / math.log(0.9844144453917)
BOARD_DEAD_BAND = 10.0
# How fast the rendered force follows the contact. Faster makes a stiffer
# wall but a harder loop: at 0.02 s a hand resting against the wall (a
# force inside the board's dead band, sent as pulses) kept the leader
# jittering on a loaded host; 0.05 s stops it as near and lets it settle.
RENDER_LAG = 0.05
# The contact the leader renders itself: the surface nearest the follower's
# tool is sent while the tool is this close to it (so the wall is in place
# before the tool reaches it), renewed every period with a lifetime well
# inside the board's default force time-out of 200 ms.
CONTACT_NEAR = 0.03
CONTACT_LIFETIME_MS = 50
WALL_STIFFNESS = 2000.0
WALL_DAMPING = 5.0


class ForceShaper:
    """What to send so that the board's rendered force follows the wanted
    one with time constant render_lag instead of the board's 0.32 s.

    It keeps a model of the board's filter output per component (fed with
    what was actually sent, zero while the board does not render) and sends
    model + (tau / render_lag) * (wanted - model), capped at +-limit; a
    value inside the board's dead band is sent as 0, and the model knows it,
    so a small wanted force comes out as short pulses the filter smooths.
    render_lag None sends the wanted force as it is."""

    def __init__(self, render_lag: Optional[float] = RENDER_LAG, limit: float = 60.0,
                 tau: float = BOARD_FILTER_TAU, dead_band: float = BOARD_DEAD_BAND):
        if render_lag is not None and not render_lag > 0:
            raise ValueError("the render lag must be above 0")
        self.render_lag = render_lag
        self.limit = limit
        self.tau = tau
        self.dead_band = dead_band
        self.model = [0.0, 0.0, 0.0]
        self.sent = [0.0, 0.0, 0.0]

    def command(self, wanted: Sequence[float], dt: float, rendering: bool = True):
        a = 1.0 - math.exp(-max(dt, 0.0) / self.tau)
        out = []
        for i in range(3):
            self.model[i] += a * ((self.sent[i] if rendering else 0.0) - self.model[i])
            if self.render_lag is None:
                u = wanted[i]
            else:
                u = self.model[i] + self.tau / self.render_lag * (wanted[i] - self.model[i])
            u = max(-self.limit, min(self.limit, u))
            if abs(u) < self.dead_band:
                u = 0.0
            out.append(u)
        self.sent = out
        return (out[0], out[1], out[2])


def clamp_norm(f: Sequence[float], limit: float):
    n = math.sqrt(sum(x * x for x in f))
    if n <= limit or n == 0:
        return tuple(f)
    return tuple(x * limit / n for x in f)


class Teleop:
    """One leader, one simulated follower. step() does one period: reads the
    newest state, moves the follower, and returns the force to send."""

    def __init__(self, env: Environment, lag: float = 0.02, max_force: float = 60.0,
                 render_lag: Optional[float] = RENDER_LAG, engine=None):
        """engine: a function of the start angles that makes a follower
        which computes its own contact force (MujocoFollower); None for the
        kinematic follower in env."""
        self.env = env
        self.engine = engine
        self.follower: Optional[Follower] = None
        self.lag = lag
        self.max_force = max_force
        self.shaper = ForceShaper(render_lag, limit=max_force)
        self.contact = (0.0, 0.0, 0.0)
        # (point, normal) of the surface near the follower's tool, or None.
        self.surface = None

    def step(self, state, dt: float):
        """The force request to send now (base frame, N); the contact force
        itself is in self.contact."""
        if state is None or state.stale:
            if self.follower is not None:
                self.follower.tool_velocity = (0.0, 0.0, 0.0)
            self.contact = (0.0, 0.0, 0.0)
            self.surface = None
            self.shaper.command(self.contact, dt, rendering=False)
            self.shaper.sent = [0.0, 0.0, 0.0]
            return (0.0, 0.0, 0.0)
        if self.follower is None:
            self.follower = self.engine(state.angles) if self.engine else Follower(self.lag, state.angles)
        p = self.follower.step(state.angles, dt)
        force = self.follower.force if self.engine else self.env.force(p, self.follower.tool_velocity)
        self.contact = clamp_norm(force, self.max_force)
        self.surface = None if self.engine else self.env.nearest_surface(p, CONTACT_NEAR)
        rendering = (not state.holding) and state.force_feedback_on
        return self.shaper.command(self.contact, dt, rendering)


class DelayedStates:
    """The leader's states as a follower `delay` seconds further away sees
    them: take() gives the newest state that arrived on the host at least
    that long ago (its staleness as it was on arrival), or None before any
    did."""

    def __init__(self, delay: float):
        self.delay = delay
        self._waiting = collections.deque()
        self._out = None

    def take(self, state, now: float):
        """now: time.time(), the clock of a state's host_time."""
        if self.delay <= 0:
            return state
        if state is not None and (not self._waiting or self._waiting[-1].board_ms != state.board_ms):
            self._waiting.append(state)
        while self._waiting and now - self._waiting[0].host_time >= self.delay:
            self._out = self._waiting.popleft()
        return self._out


class BaseFrameSession:
    """force_type 0 on the board while teleop runs, the old value back at
    the end; both in memory only. Without the console (unreachable, busy)
    teleop still runs and says what to set by hand."""

    def __init__(self, host: str, port: int, out, quiet: bool):
        self.host, self.port, self.out, self.quiet = host, port, out, quiet
        self.before: Optional[int] = None

    def _console(self):
        from .console import Console
        return Console(self.host, self.port)

    def start(self) -> None:
        try:
            with self._console() as con:
                before = int(con.params().get("force_type", 1))
                if before != 0:
                    con.set_params({"force_type": 0})
                    self.before = before
        except ArmError as e:
            self.out.write("note: could not set force_type 0 through the console at %s:%d (%s); the leader "
                           "renders these base-frame forces right only with it (console: param set "
                           "{\"force_type\":0})\n" % (self.host, self.port, e))
            return
        if self.before is not None and not self.quiet:
            self.out.write("force_type 0 (base frame) for this session, was %d\n" % self.before)

    def end(self) -> None:
        if self.before is None:
            return
        try:
            with self._console() as con:
                con.set_params({"force_type": self.before})
        except ArmError as e:
            self.out.write("note: could not put force_type back to %d (%s): param set {\"force_type\":%d} "
                           "on the console\n" % (self.before, e, self.before))
            return
        if not self.quiet:
            self.out.write("force_type back to %d\n" % self.before)


def run(args, out=sys.stdout) -> int:
    try:
        env = environment_of(args)
    except ValueError as e:
        from .cli import UsageError
        raise UsageError(str(e)) from None
    engine = None
    if args.follower == "mujoco":
        from .mujoco_follower import MujocoFollower, check
        check()
        env = Environment([])
        engine = MujocoFollower
    loop = Teleop(env, args.lag, args.max_force, None if args.no_shaping else args.render_lag, engine)
    delayed = DelayedStates(args.delay)
    period = 1.0 / args.rate
    box_start = ()
    if engine:
        from .mujoco_follower import scene_shapes
        shapes = scene_shapes()
        box_start = next((b["center"] for b in shapes if b["kind"] == "box"), ())
    else:
        shapes = shapes_of(env)
    view = start_view(args, shapes, out) if args.view else None
    rec = open(args.csv, "w", newline="") if args.csv else None
    writer = csv.writer(rec) if rec else None
    if writer:
        writer.writerow(["host_time", "board_ms", "stale"] + ["leader%d" % i for i in range(1, 7)] +
                        ["follower%d" % i for i in range(1, 7)] + ["tool_x", "tool_y", "tool_z", "fx", "fy", "fz"] +
                        ["sent_x", "sent_y", "sent_z"])
    frame = BaseFrameSession(args.host, args.console_port, out, args.quiet)
    sent = 0
    # Contacts for the kinematic follower's shapes unless asked not to;
    # walled: a contact is in place on the board.
    walls = not args.no_contact and engine is None
    walled = False
    touching = False
    hinted = False
    refusal = None  # the last reason the arm gave, printed once per change
    released_at = 0.0
    shown = 0.0
    arm_lock = threading.Lock()  # the view's buttons use the same connection
    try:
        with Arm(args.host, request_port=args.port, state_port=args.state_port, timeout=args.timeout) as arm, \
                StateSubscriber(args.host, args.state_port) as states:
            frame.start()   # once the arm is reached
            if view is not None:
                view.attach(states, arm, arm_lock)
            # Teleoperation holds control of the arm for its whole run, so
            # it prepares what it needs itself: force feedback on here, drag
            # teaching whenever the operator holds the grip (below).
            try:
                with arm_lock:
                    arm.open_force_feedback(True)
            except Refused as e:
                refusal = e.reason
                if not args.quiet:
                    out.write("note: force feedback not switched on: %s\n" % e.reason)
            with arm_lock:  # the view's buttons may use the connection already
                episode = open_episode(args, arm, args.follower) if args.record else None
            try:
                start = time.monotonic()
                next_t = start
                last = start
                while not args.seconds or time.monotonic() - start < args.seconds:
                    now = time.monotonic()
                    state = delayed.take(states.latest(), time.time())
                    if state is not None and not hinted and not args.quiet:
                        hinted = True
                        if not state.grip_held:
                            out.write("note: the leader renders forces while the operator holds the grip "
                                      "(teleop releases the arm to drag teaching then)\n")
                    if (state is not None and not state.stale and state.grip_held and state.holding
                            and now - released_at > 0.5):
                        released_at = now
                        try:
                            with arm_lock:
                                arm.release()
                        except Refused:
                            pass  # the grip let go meanwhile: tried again while it is held
                    force = loop.step(state, now - last)
                    last = now
                    try:
                        if walls:
                            walled = send_surface(arm, arm_lock, loop.surface, walled, args)
                        else:
                            with arm_lock:
                                arm.force_feedback(force)
                        refusal = None
                    except Refused as e:
                        if walls and e.reason in CONTACT_UNTAKEN:
                            walls = False
                            if not args.quiet:
                                out.write("note: the arm does not take this contact (%s): plain forces\n"
                                          % e.reason)
                        elif e.reason != refusal and not args.quiet:
                            out.write("note: force refused: %s\n" % e.reason)
                        refusal = e.reason
                    sent += 1
                    contact = any(abs(f) > 0 for f in loop.contact)
                    if contact != touching and not args.quiet:
                        out.write("%s at tool %s, force %s N\n" % (
                            "contact" if contact else "free", _fmt(loop.follower.tool if loop.follower else ()),
                            _fmt(loop.contact)))
                        out.flush()
                    touching = contact
                    if view is not None and loop.follower is not None and now - shown >= VIEW_PERIOD:
                        shown = now
                        event = {"type": "follower", "host_ms": time.time() * 1000.0,
                                 "angles": list(loop.follower.q), "tool": list(loop.follower.tool),
                                 "force": list(loop.contact), "sent": list(force)}
                        if engine:
                            event["box"] = list(loop.follower.box)
                        view.publish(event)
                    if episode is not None and state is not None and not state.stale and loop.follower is not None:
                        episode.add(state, follower_q=loop.follower.q, action=state.angles, contact=loop.contact)
                    if writer and state is not None and loop.follower is not None:
                        writer.writerow([round(time.time(), 6), state.board_ms, int(state.stale)] +
                                        ["%.6f" % a for a in state.angles] + ["%.6f" % a for a in loop.follower.q] +
                                        ["%.6f" % a for a in loop.follower.tool] + ["%.3f" % f for f in loop.contact] +
                                        ["%.3f" % f for f in force])
                    next_t += period
                    delay = next_t - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    else:
                        next_t = time.monotonic()
            finally:
                if episode is not None:
                    episode.close(states.rule.period)
                # Never leave the operator pressed by the last force.
                try:
                    with arm_lock:
                        if walled:
                            arm.contact((0, 0, 0), (0, 0, 1), 0, 0, 0)
                        arm.force_feedback((0.0, 0.0, 0.0))
                except ArmError:
                    pass
    except KeyboardInterrupt:
        pass
    finally:
        frame.end()
        if rec:
            rec.close()
        if view is not None:
            view.stop()
        if loop.engine and loop.follower is not None:
            if not args.quiet:
                out.write("box from %s to %s\n" % (_fmt(box_start), _fmt(loop.follower.box)))
            loop.follower.close()
    if not args.quiet:
        out.write("sent %d force requests\n" % sent)
    return 0


# Refusals that mean the board cannot take this contact at all (an older
# board, a force time-out below the lifetime): teleop goes on with plain
# forces.
CONTACT_UNTAKEN = ("unknown request type", "lifetime longer than the force time-out")


def send_surface(arm, lock, surface, walled: bool, args) -> bool:
    """Sends the surface near the follower's tool as a contact (renewed each
    period), or withdraws the last one once there is none; whether a contact
    is now in place."""
    if surface is None:
        if walled:
            with lock:
                arm.contact((0, 0, 0), (0, 0, 1), 0, 0, 0)
        return False
    point, normal = surface
    with lock:
        r = arm.contact(point, normal, args.wall_stiffness, args.wall_damping, CONTACT_LIFETIME_MS)
    return bool(r.success)


def open_episode(args, arm, follower: str):
    """The episode of `--record`, with the board's facts as attributes."""
    from .recording import EpisodeWriter, board_facts
    facts = board_facts(args.host, args.console_port, arm)
    facts.update({"source": "armctl teleop", "teleop_rate_hz": args.rate})
    return EpisodeWriter(args.record, follower, facts)


# The view gets the follower at most this often (s): the page draws at its
# screen's rate, and the plots need no more.
VIEW_PERIOD = 0.01


def shapes_of(env: Environment) -> list:
    out = []
    for s in env.shapes:
        if isinstance(s, Plane):
            out.append({"kind": "plane", "point": list(s.point), "normal": list(s.normal)})
        elif isinstance(s, Box):
            out.append({"kind": "box", "center": list(s.center), "half": list(s.half)})
    return out


def start_view(args, shapes: list, out):
    """The live view in this process, with the follower's events."""
    from . import view
    app = view.App(args.host, args.port, args.state_port, args.view, view.DEFAULT_DIR)
    url = app.start(feed=False)
    app.publish({"type": "environment", "shapes": shapes})
    out.write("live view: %s\n" % url)
    out.flush()
    return app


def _fmt(v) -> str:
    return "(" + ", ".join("%.3f" % x for x in v) + ")"
