"""The arm's kinematic model, in the host's convention.

Lengths are the board's: upper arm A2 = 0.2 m, forearm D4 = 0.202 m, wrist
offset D5 = 0.046 m along the fifth joint's axis, tool D6 = 0.046 m along
the sixth joint's axis; the fourth joint carries a fixed 3.14 rad twist (the
board adds 3.14, not pi, to it), which the tool frame carries too. The host
sees the motors' angles with joints 1, 4 and 6 negated (HOST_SIGNS).

Base frame: origin at the shoulder (where the axes of joints 1 and 2 meet),
z up along joint 1's axis, the arm upright at all-zero angles with the tool
D5 ahead in +x. This is the frame the board renders force requests in: a
host force (Fx, Fy, Fz) is taken by the board as (Fy, -Fx, -Fz) in its own
frame, which is this one's mirror image (x_b = y, y_b = -x, z_b = -z).

Every link frame is parallel to the base frame at all-zero angles; each
joint is a rotation about a fixed axis through a fixed point of that pose
(CHAIN), which is also how the URDF (Tools/model) is written. The tool
frame alone is turned, by TOOL_TWIST about the tool axis."""
import math
from typing import List, NamedTuple, Sequence, Tuple

A2 = 0.2
D4 = 0.202
D5 = 0.046
D6 = 0.046
WRIST_TWIST = 3.14
HOST_SIGNS = (-1, 1, 1, -1, 1, -1)
# The simulated arm's hard end stops (rad, both sides); the board's own
# parameter limits are carried but not enforced.
JOINT_STOP = 3.0
# The board limits every commanded drag torque to this (N·m).
TORQUE_LIMIT = 20.0

Vec = Tuple[float, float, float]
Mat = Tuple[Vec, Vec, Vec]


class Joint(NamedTuple):
    name: str
    point: Vec   # a point of the axis at all-zero angles, base frame (m)
    axis: Vec    # unit axis at all-zero angles; positive host angle turns about it


def _chain() -> List[Joint]:
    c, s = math.cos(WRIST_TWIST), math.sin(WRIST_TWIST)
    wrist = (0.0, 0.0, A2 + D4)
    # The fifth joint's axis, turned about the forearm by the fixed twist.
    a5 = (c, s, 0.0)
    return [
        Joint("joint1", (0.0, 0.0, 0.0), (0.0, 0.0, -1.0)),
        Joint("joint2", (0.0, 0.0, 0.0), (1.0, 0.0, 0.0)),
        Joint("joint3", (0.0, 0.0, A2), (-1.0, 0.0, 0.0)),
        Joint("joint4", wrist, (0.0, 0.0, -1.0)),
        Joint("joint5", wrist, a5),
        # Negated for the host like joints 1 and 4, and like them turning
        # about +z at zero for a positive motor angle.
        Joint("joint6", (wrist[0] - D5 * a5[0], wrist[1] - D5 * a5[1], wrist[2]), (0.0, 0.0, -1.0)),
    ]


CHAIN = _chain()
# The tool point at all-zero angles: D6 along the sixth joint's axis.
TOOL_ZERO: Vec = (CHAIN[5].point[0], CHAIN[5].point[1], CHAIN[5].point[2] + D6)
# The tool frame (the frame of force requests with force_type non-zero) is
# the last link's turned about the tool axis (+z at zero) by the wrist's
# fixed twist: its x points along the base's -x at all-zero angles.
TOOL_TWIST = WRIST_TWIST


def motor_angles(host: Sequence[float]) -> List[float]:
    """Host angles to the motors' sign convention (and back: it is its own
    inverse)."""
    return [s * q for s, q in zip(HOST_SIGNS, host)]


def _rot(axis: Vec, q: float) -> Mat:
    x, y, z = axis
    c, s = math.cos(q), math.sin(q)
    t = 1.0 - c
    return ((t * x * x + c, t * x * y - s * z, t * x * z + s * y),
            (t * x * y + s * z, t * y * y + c, t * y * z - s * x),
            (t * x * z - s * y, t * y * z + s * x, t * z * z + c))


def _mul(a: Mat, b: Mat) -> Mat:
    return tuple(tuple(sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)) for i in range(3))  # type: ignore


def _apply(m: Mat, v: Vec) -> Vec:
    return (m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2])


def _add(a: Vec, b: Vec) -> Vec:
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def _sub(a: Vec, b: Vec) -> Vec:
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


_EYE: Mat = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


def transform(host: Sequence[float], point: Vec) -> Vec:
    """Where a point fixed to the last link (given at all-zero angles) is at
    host angles `host`, base frame."""
    r, p = _EYE, (0.0, 0.0, 0.0)
    for j, q in zip(CHAIN, host):
        # x -> R (x - c) + c about this joint, composed outward to inward.
        rj = _rot(j.axis, q)
        tj = _sub(j.point, _apply(rj, j.point))
        p = _add(_apply(r, tj), p)
        r = _mul(r, rj)
    return _add(_apply(r, point), p)


def tool_rotation(host: Sequence[float]) -> Mat:
    """The tool frame's axes as the columns of a rotation, base frame, at six
    host joint angles (rad): a force f along the tool frame's axes is
    R f in the base frame."""
    r = _EYE
    for j, q in zip(CHAIN, host):
        r = _mul(r, _rot(j.axis, q))
    return _mul(r, _rot((0.0, 0.0, 1.0), TOOL_TWIST))


def tool_position(host: Sequence[float]) -> Vec:
    """The tool point, base frame (m), at six host joint angles (rad)."""
    return transform(host, TOOL_ZERO)


def position_jacobian(host: Sequence[float], h: float = 1e-6) -> List[Vec]:
    """d(tool position)/d(host angle i) for each joint, by central
    differences: column i is the tool's velocity per rad/s of joint i."""
    cols = []
    for i in range(6):
        qp, qm = list(host), list(host)
        qp[i] += h
        qm[i] -= h
        a, b = tool_position(qp), tool_position(qm)
        cols.append(tuple((x - y) / (2 * h) for x, y in zip(a, b)))
    return cols  # type: ignore


def joint_torques(host: Sequence[float], force: Vec) -> List[float]:
    """Host-convention joint torques that a force at the tool (base frame, N)
    exerts: tau_i = column_i . force."""
    return [sum(c * f for c, f in zip(col, force)) for col in position_jacobian(host)]
