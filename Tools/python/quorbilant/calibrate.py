"""armctl calibrate: the joints' zero set with the operator, step by step.

1. The operator holds the grip; the arm is let go (drag) so it can be moved.
2. The operator puts every joint on its zero mark (the arm upright, as the
   model's all-zero pose) and says so (Enter).
3. Each joint's offset (what it reads there) is shown. An offset beyond the
   bound (--max-offset, default 0.2 rad) is refused: that is not a joint a
   little off its zero but one on the wrong mark, or a wrong pose.
4. Asked first, the arm holds the pose and the motors take it as their
   zero and keep it (the set-zero request, which they confirm). It holds
   first because a zero set in drag lets the arm fall.
5. The result is checked: every joint then reads within --tolerance of 0.
   The arm is left holding there.

Exit status 0 when the zero was set and checked, 1 when refused, declined
or the check failed (nothing changed unless the check failed), 2 when the
arm cannot be reached."""
import math
import sys
import time
from typing import Callable, List, Optional

from .client import Arm
from .errors import ArmError, Refused
from .states import JOINT_NAMES, StateSubscriber

MAX_OFFSET = 0.2    # rad
TOLERANCE = 0.01    # rad, after the zero is set
STILL = 0.05        # rad/s: slower than this on every joint is standing still
SETTLE_S = 0.3      # for this long


def offsets_text(angles) -> List[str]:
    return ["  joint %d %-11s %+.4f rad (%+.2f°)" % (i + 1, JOINT_NAMES[i], a, math.degrees(a))
            for i, a in enumerate(angles)]


def too_far(angles, bound: float) -> Optional[str]:
    """The refusal for offsets beyond bound, or None."""
    far = [(i, a) for i, a in enumerate(angles) if not abs(a) <= bound]
    if not far:
        return None
    i, a = max(far, key=lambda x: abs(x[1]))
    return ("joint %d %s is %.3f rad (%.1f°) from its zero, more than the %.3f rad a calibration may move it: "
            "put it on its zero mark (or give --max-offset)" % (i + 1, JOINT_NAMES[i], abs(a), math.degrees(abs(a)),
                                                               bound))


class Calibration:
    def __init__(self, arm: Arm, states: StateSubscriber, out, ask: Callable[[str], str], max_offset: float,
                 tolerance: float):
        self.arm, self.states, self.out, self.ask = arm, states, out, ask
        self.max_offset, self.tolerance = max_offset, tolerance

    def say(self, text: str) -> None:
        self.out.write(text + "\n")
        self.out.flush()

    def fresh(self, timeout: float = 3.0):
        """A state that came after this call."""
        end = time.monotonic() + timeout
        seen = self.states.received
        while time.monotonic() < end:
            s = self.states.latest()
            if s is not None and not s.stale and self.states.received > seen:
                return s
            time.sleep(0.01)
        raise ArmError("no state from the arm within %.0f s" % timeout)

    def settled(self, timeout: float = 10.0):
        """The first state after the arm stood still for SETTLE_S, or None."""
        end = time.monotonic() + timeout
        since = None
        while time.monotonic() < end:
            s = self.fresh()
            still = not s.velocities or max(abs(v) for v in s.velocities) < STILL
            if not still:
                since = None
            elif since is None:
                since = time.monotonic()
            elif time.monotonic() - since >= SETTLE_S:
                return s
        return None

    def wait_grip(self, timeout: float = 120.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.fresh()
            if s.grip_held:
                return s
        raise ArmError("the grip was not held within %.0f s" % timeout)

    def run(self) -> int:
        s = self.fresh()
        self.say("Calibrating the joints' zero. The arm reads now:")
        for line in offsets_text(s.angles):
            self.say(line)
        self.say("1. Hold the grip (the arm is then let go, so you can move it).")
        if not s.grip_held:
            s = self.wait_grip()
        self.arm.release()
        self.say("2. Put every joint on its zero mark: the arm upright, the tool ahead, as in the model's "
                 "all-zero pose. Keep holding the grip.")
        self.ask("   Press Enter when the arm stands in its zero pose: ")
        self.say("   waiting for the arm to stand still")
        s = self.settled()
        if s is None:
            self.say("refused: the arm did not stand still for %.1f s within 10 s; hold it still in the pose "
                     "and start again; nothing changed" % SETTLE_S)
            return 1
        self.say("3. Each joint's offset from its zero (what it reads in the zero pose):")
        for line in offsets_text(s.angles):
            self.say(line)
        why = too_far(s.angles, self.max_offset)
        if why:
            self.say("refused: " + why + "; nothing changed")
            return 1
        answer = self.ask("4. Set this pose as every joint's zero? The motors keep it. [y/N] ").strip().lower()
        if answer not in ("y", "yes"):
            self.say("nothing changed")
            return 1
        self.arm.hold()
        try:
            self.arm.set_zero()
        except Refused as e:
            self.say("refused: %s; the motors did not all confirm the zero: check them and start again" % e.reason)
            return 1
        s = self.settled() or self.fresh()
        self.say("5. After the zero, the joints read:")
        for line in offsets_text(s.angles):
            self.say(line)
        worst = max(range(6), key=lambda i: abs(s.angles[i]))
        if abs(s.angles[worst]) > self.tolerance:
            self.say("failed: joint %d %s reads %.4f rad, not within %.3f rad of 0" % (
                worst + 1, JOINT_NAMES[worst], s.angles[worst], self.tolerance))
            return 1
        self.say("ok: zero set, every joint within %.3f rad of 0; the arm holds there" % self.tolerance)
        return 0


def add_arguments(p) -> None:
    from .cli import non_negative, positive
    p.add_argument("--max-offset", type=positive, default=MAX_OFFSET, metavar="RAD",
                   help="refuse a joint further than this from its zero (default %g rad)" % MAX_OFFSET)
    p.add_argument("--tolerance", type=non_negative, default=TOLERANCE, metavar="RAD",
                   help="how near 0 every joint must read afterwards (default %g rad)" % TOLERANCE)


def run(args, out=sys.stdout) -> int:
    def ask(prompt: str) -> str:
        out.write(prompt)
        out.flush()
        line = sys.stdin.readline()
        if not line:
            raise ArmError("standard input ended before an answer")
        return line
    with Arm(args.host, request_port=args.port, state_port=args.state_port, timeout=args.timeout) as arm, \
            StateSubscriber(args.host, args.state_port) as states:
        return Calibration(arm, states, out, ask, args.max_offset, args.tolerance).run()
