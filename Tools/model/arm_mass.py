"""The arm's masses, centres of mass and inertias, and its collision shapes,
for the URDF and the follower's MuJoCo scene.

The masses are chosen; the centres of mass follow from them so that gravity
loads the joints as the arm does: with g = 9.81 m/s², the moments (N·m)
about joint 2 (the upper arm and all it carries), joint 3 (the forearm and
the wrist), and the wrist's three terms: its centre of mass beyond joint
5's axis along the forearm, and sideways from the forearm's axis. Those
moments are the simulated arm's (4.9907, 2.499, 0.173 and 0.175 for the
wrist beyond joint 5, 0.355 sideways); the board's gravity compensation has
the same two large moments and a wrist within a few hundredths of a N·m of
these. One rigid wrist cannot give 0.173 and 0.175 at once; it takes their
mean. Everything is in the link frames of the URDF (parallel to the base
frame at all-zero angles, each at its joint's point)."""
import math
from typing import Dict, List, NamedTuple, Tuple

G = 9.81
# Moments m·g·r of the arm's gravity (N·m).
MOMENT_SHOULDER = 4.9907
MOMENT_ELBOW = 2.499
MOMENT_WRIST_AXIS = (0.173 + 0.175) / 2
MOMENT_WRIST_SIDE = 0.355

# Chosen masses (kg): the turntable, upper arm, forearm, wrist housing (joint
# 5's motor), the wrist's fork and the tool flange.
MASS = (1.0, 1.3, 0.6, 0.5, 0.3, 0.15)
# The flange's centre of mass on joint 6's axis, this far toward the tool.
FLANGE_COM_Z = 0.03
# Rotor inertias (kg·m²) the motors add to their joints, as MuJoCo's armature.
ARMATURE = (0.01, 0.01, 0.01, 0.002, 0.002, 0.002)


class Link(NamedTuple):
    mass: float
    com: Tuple[float, float, float]       # link frame (m)
    inertia: Tuple[float, float, float]   # principal, about the centre of mass, along x y z (kg·m²)


def _rod(mass: float, radius: float, length: float, axis: int) -> Tuple[float, float, float]:
    """A solid cylinder's principal inertias, its length along `axis`."""
    across = mass * (3 * radius * radius + length * length) / 12
    along = mass * radius * radius / 2
    return tuple(along if i == axis else across for i in range(3))  # type: ignore


def links(k) -> List[Link]:
    """The six links (link1..link6 of the URDF) for the kinematics k."""
    a2, d4 = k.A2, k.D4
    m1, m2, m3, m4, m5, m6 = MASS
    wrist = m4 + m5 + m6
    # Joint 6's point lies D5 along joint 5's axis from the wrist point: the
    # flange's weight there turns joint 4 too, so the housing's offset
    # carries the rest of the sideways moment.
    j6 = k.CHAIN[5].point
    j5 = k.CHAIN[4].point
    flange_x = j6[0] - j5[0]
    side_x = (-MOMENT_WRIST_SIDE / G - m6 * flange_x) / m4
    fork_z = (MOMENT_WRIST_AXIS / G - m6 * FLANGE_COM_Z) / m5
    upper_r = (MOMENT_SHOULDER / G - (m3 + wrist) * a2) / m2
    fore_r = (MOMENT_ELBOW / G - wrist * d4) / m3
    return [
        Link(m1, (0.0, 0.0, -0.03), _rod(m1, 0.045, 0.06, 2)),
        Link(m2, (0.0, 0.0, upper_r), _rod(m2, 0.03, a2, 2)),
        Link(m3, (0.0, 0.0, fore_r), _rod(m3, 0.025, d4, 2)),
        Link(m4, (side_x, 0.0, 0.0), _rod(m4, 0.03, 0.06, 0)),
        Link(m5, (0.0, 0.0, fork_z), _rod(m5, 0.02, 0.05, 2)),
        Link(m6, (0.0, 0.0, FLANGE_COM_Z), _rod(m6, 0.015, k.D6, 2)),
    ]


# Collision shapes per link: capsules (from, to, radius) in the link frame,
# from the joint's point along the link; the tool is a sphere of its own.
def collision(k) -> Dict[int, List[Tuple[Tuple[float, float, float], Tuple[float, float, float], float]]]:
    j5, j6 = k.CHAIN[4].point, k.CHAIN[5].point
    return {
        2: [((0.0, 0.0, 0.03), (0.0, 0.0, k.A2 - 0.03), 0.03)],
        3: [((0.0, 0.0, 0.03), (0.0, 0.0, k.D4 - 0.02), 0.025)],
        5: [((0.0, 0.0, 0.0), (j6[0] - j5[0], j6[1] - j5[1], 0.0), 0.022)],
        6: [((0.0, 0.0, 0.0), (0.0, 0.0, k.D6 - TOOL_RADIUS), 0.015)],
    }


TOOL_RADIUS = 0.02


def potential(k, host) -> float:
    """The links' gravitational potential (J) at host angles, from their
    masses and centres of mass through the kinematics: what a physics
    engine loading the URDF computes."""
    total = 0.0
    for i, link in enumerate(links(k)):
        p0 = k.CHAIN[i].point
        at = tuple(p0[j] + link.com[j] for j in range(3))
        total += link.mass * G * _transform_upto(k, host, i, at)[2]
    return total


def _transform_upto(k, host, n, point):
    """Where a point of link n+1 (given at all-zero angles) is at host angles."""
    q = list(host[:n + 1]) + [0.0] * (5 - n)
    return k.transform(q, point)


def gravity_torques(k, host, h: float = 1e-6) -> List[float]:
    """Joint torques gravity puts on the arm (host convention): -dV/dq."""
    out = []
    for i in range(6):
        qp, qm = list(host), list(host)
        qp[i] += h
        qm[i] -= h
        out.append(-(potential(k, qp) - potential(k, qm)) / (2 * h))
    return out

