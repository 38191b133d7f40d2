"""A simulated follower arm and the small world it touches.

The follower has the leader's kinematics (kinematics.py) and is position
controlled: its joints follow the commanded angles through a first-order lag
of time constant `lag` (s). Its tool point meets rigid shapes through a
spring-damper contact: force = stiffness * depth - damping * (approach
speed), along the shape's outward normal, never pulling. Everything is in
the base frame of kinematics.py, SI units."""
import dataclasses
import math
from typing import List, Optional, Sequence, Tuple

from . import kinematics

Vec = Tuple[float, float, float]


def _dot(a: Vec, b: Vec) -> float:
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _unit(v: Sequence[float]) -> Vec:
    n = math.sqrt(sum(x * x for x in v))
    if not n > 0 or not math.isfinite(n):
        raise ValueError("a normal must be a non-zero finite vector")
    return (v[0] / n, v[1] / n, v[2] / n)


@dataclasses.dataclass
class Plane:
    """The half space behind a plane: solid where (p - point) . normal < 0."""
    point: Vec
    normal: Vec
    stiffness: float = 100.0    # N/m
    damping: float = 30.0       # N·s/m

    def __post_init__(self):
        self.normal = _unit(self.normal)

    def contact(self, p: Vec) -> Optional[Tuple[float, Vec]]:
        """(depth > 0, outward normal) when p is inside, else None."""
        d = -_dot((p[0] - self.point[0], p[1] - self.point[1], p[2] - self.point[2]), self.normal)
        return (d, self.normal) if d > 0 else None

    def surface(self, p: Vec) -> Tuple[float, Vec, Vec]:
        """(distance of p outside, negative inside; the point of the surface
        nearest p; the outward normal there)."""
        d = _dot((p[0] - self.point[0], p[1] - self.point[1], p[2] - self.point[2]), self.normal)
        return d, tuple(p[i] - d * self.normal[i] for i in range(3)), self.normal  # type: ignore


@dataclasses.dataclass
class Box:
    """An axis-aligned solid box; inside, the contact is on the nearest face."""
    center: Vec
    half: Vec                   # half sizes (m)
    stiffness: float = 100.0
    damping: float = 30.0

    def __post_init__(self):
        if any(not h > 0 for h in self.half):
            raise ValueError("a box's half sizes must be above 0")

    def contact(self, p: Vec) -> Optional[Tuple[float, Vec]]:
        best = None
        for i in range(3):
            rel = p[i] - self.center[i]
            depth = self.half[i] - abs(rel)
            if depth <= 0:
                return None
            if best is None or depth < best[0]:
                n = [0.0, 0.0, 0.0]
                n[i] = 1.0 if rel >= 0 else -1.0
                best = (depth, (n[0], n[1], n[2]))
        return best

    def surface(self, p: Vec) -> Tuple[float, Vec, Vec]:
        """As Plane.surface: outside, the face the nearest point of the box
        lies on (the axis p is furthest out along); inside, the nearest
        face as contact() takes it."""
        hit = self.contact(p)
        if hit is not None:
            depth, n = hit
            return -depth, tuple(p[i] + depth * n[i] for i in range(3)), n  # type: ignore
        near = [max(self.center[i] - self.half[i], min(self.center[i] + self.half[i], p[i])) for i in range(3)]
        out = [p[i] - near[i] for i in range(3)]
        axis = max(range(3), key=lambda i: abs(out[i]))
        n = [0.0, 0.0, 0.0]
        n[axis] = 1.0 if out[axis] >= 0 else -1.0
        face = list(p)
        face[axis] = self.center[axis] + n[axis] * self.half[axis]
        return math.sqrt(sum(x * x for x in out)), (face[0], face[1], face[2]), (n[0], n[1], n[2])


@dataclasses.dataclass
class Environment:
    shapes: List[object] = dataclasses.field(default_factory=list)

    def force(self, p: Vec, v: Vec) -> Vec:
        """The contact force on a tool at p moving at v (base frame, N)."""
        total = [0.0, 0.0, 0.0]
        for shape in self.shapes:
            hit = shape.contact(p)
            if hit is None:
                continue
            depth, n = hit
            # Spring on the depth, damper on the speed into the shape; a
            # contact pushes, it never pulls the tool in.
            mag = shape.stiffness * depth - shape.damping * _dot(v, n)
            if mag > 0:
                for i in range(3):
                    total[i] += mag * n[i]
        return (total[0], total[1], total[2])

    def nearest_surface(self, p: Vec, within: float) -> Optional[Tuple[Vec, Vec]]:
        """(point, outward normal) of the surface nearest p, if p is inside
        a shape or no further than within from it; else None."""
        best = None
        for shape in self.shapes:
            d, point, n = shape.surface(p)
            if d <= within and (best is None or d < best[0]):
                best = (d, point, n)
        return None if best is None else (best[1], best[2])


class Follower:
    """Joint angles (host convention) that follow a command with a first-
    order lag, and the tool's position and velocity."""

    def __init__(self, lag: float = 0.05, start: Sequence[float] = (0.0,) * 6,
                 stop: float = kinematics.JOINT_STOP):
        if not lag >= 0:
            raise ValueError("the lag must not be negative")
        self.lag = lag
        self.stop = stop
        self.q = [float(a) for a in start]
        self.tool = kinematics.tool_position(self.q)
        self.tool_velocity: Vec = (0.0, 0.0, 0.0)

    def step(self, command: Sequence[float], dt: float) -> Vec:
        """Advances dt seconds toward `command`; returns the tool position."""
        if dt <= 0:
            return self.tool
        # Exact discretisation of dq/dt = (command - q) / lag over dt.
        a = 1.0 if self.lag == 0 else 1.0 - math.exp(-dt / self.lag)
        for i in range(6):
            target = max(-self.stop, min(self.stop, float(command[i])))
            self.q[i] += a * (target - self.q[i])
        p = kinematics.tool_position(self.q)
        self.tool_velocity = tuple((x - y) / dt for x, y in zip(p, self.tool))  # type: ignore
        self.tool = p
        return p
