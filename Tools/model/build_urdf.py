#!/usr/bin/python3
"""Writes the arm's URDF (quorbilant_arm.urdf beside this script, or the
path given) from the kinematic model of the host library
(Tools/python/quorbilant/kinematics.py: the board's link lengths, its
3.14 rad wrist twist and the host's joint signs).

  Tools/model/build_urdf.py [OUT.urdf [OUT.xml]]

It also writes the follower's MuJoCo scene (quorbilant_follower.xml, see
mjcf.py). The links carry masses, centres of mass and inertias (arm_mass.py)
and collision capsules beside their visual cylinders.

Every link frame is parallel to the base frame at all-zero angles, so each
joint's origin is the step from the previous joint's point and its axis is
the axis of that pose. The tool link alone is turned, by the model's
TOOL_TWIST about the tool axis: it is the frame of the board's tool-frame
force requests. Limits: the simulated arm's end stops (+-3 rad),
the smaller of the board's 20 N·m drag limit and the motor's torque range,
and the motor's speed limit."""
import importlib.machinery
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import arm_mass  # noqa: E402
import mjcf  # noqa: E402

KIN = os.path.join(HERE, "..", "python", "quorbilant", "kinematics.py")
OUT = os.path.join(HERE, "quorbilant_arm.urdf")
OUT_MJCF = os.path.join(HERE, "quorbilant_follower.xml")

# Motor models of joints 1 to 6 by default, and of each model the torque
# range (N·m) and the speed limit (rad/s) the joint driver works with.
MOTOR_OF_JOINT = (4340, 4340, 4340, 4310, 4310, 4310)
MOTOR_LIMITS = {4340: (28.0, 3.768), 4310: (10.0, 12.56)}


def load_kinematics():
    loader = importlib.machinery.SourceFileLoader("quorbilant_kinematics", KIN)
    mod = types.ModuleType("quorbilant_kinematics")
    mod.__file__ = KIN
    loader.exec_module(mod)
    return mod


def f(x: float) -> str:
    s = "%.9f" % x
    s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def vec(v) -> str:
    return " ".join(f(x) for x in v)


def cylinder(name, start, end, radius):
    """A visual cylinder from start to end (link frame), along x, y or z."""
    d = [e - s for s, e in zip(start, end)]
    length = max(abs(x) for x in d)
    if length == 0:
        return ""
    axis = max(range(3), key=lambda i: abs(d[i]))
    rpy = {0: "0 1.570796327 0", 1: "1.570796327 0 0", 2: "0 0 0"}[axis]
    mid = [(s + e) / 2 for s, e in zip(start, end)]
    return ('    <visual name="%s">\n      <origin xyz="%s" rpy="%s"/>\n'
            '      <geometry><cylinder radius="%s" length="%s"/></geometry>\n'
            '      <material name="grey"/>\n    </visual>\n') % (name, vec(mid), rpy, f(radius), f(length))


def inertial(link) -> str:
    ixx, iyy, izz = link.inertia
    return ('    <inertial>\n      <origin xyz="%s" rpy="0 0 0"/>\n      <mass value="%s"/>\n'
            '      <inertia ixx="%s" ixy="0" ixz="0" iyy="%s" iyz="0" izz="%s"/>\n    </inertial>') % (
        vec(link.com), f(link.mass), f(ixx), f(iyy), f(izz))


def capsule(name, start, end, radius) -> str:
    """A collision shape from start to end (link frame), along one axis: the
    follower's capsule as a cylinder with its caps' length (URDF has no
    capsule)."""
    d = [e - s for s, e in zip(start, end)]
    axis = max(range(3), key=lambda i: abs(d[i]))
    rpy = {0: "0 1.570796327 0", 1: "1.570796327 0 0", 2: "0 0 0"}[axis]
    mid = [(s + e) / 2 for s, e in zip(start, end)]
    return ('    <collision name="%s">\n      <origin xyz="%s" rpy="%s"/>\n'
            '      <geometry><cylinder radius="%s" length="%s"/></geometry>\n    </collision>') % (
        name, vec(mid), rpy, f(radius), f(abs(d[axis]) + 2 * radius))


def build(k) -> str:
    chain = k.CHAIN
    points = [j.point for j in chain] + [k.TOOL_ZERO]
    out = ['<?xml version="1.0"?>',
           "<!-- Written by Tools/model/build_urdf.py from the arm's kinematic model; edit that, not this. -->",
           "<!-- Base frame: origin at the shoulder, z up along joint 1, tool ahead in +x at all-zero angles.",
           "     Angles in the host's convention (the state stream's): joints 1, 4 and 6 are the motors'",
           "     negated. Every link frame is parallel to the base frame at all-zero angles, except the",
           "     tool's: turned %s rad about the tool axis, it is the frame of tool-frame force requests. -->"
           % f(k.TOOL_TWIST),
           '<robot name="quorbilant_arm">',
           '  <material name="grey"><color rgba="0.6 0.62 0.65 1"/></material>',
           '  <link name="base_link">',
           cylinder("plinth", (0, 0, -0.06), (0, 0, 0), 0.045).rstrip("\n"),
           "  </link>"]
    for i, j in enumerate(chain):
        here, nxt = points[i], points[i + 1]
        local_next = tuple(b - a for a, b in zip(here, nxt))
        out.append('  <link name="link%d">' % (i + 1))
        vis = cylinder("link%d" % (i + 1), (0, 0, 0), local_next, 0.03 if i < 3 else 0.02)
        if vis:
            out.append(vis.rstrip("\n"))
        out.append(inertial(arm_mass.links(k)[i]))
        for n, (a, b, r) in enumerate(arm_mass.collision(k).get(i + 1, [])):
            out.append(capsule("link%d_%d" % (i + 1, n), a, b, r))
        out.append("  </link>")
        prev = points[i - 1] if i > 0 else (0.0, 0.0, 0.0)
        effort = min(k.TORQUE_LIMIT, MOTOR_LIMITS[MOTOR_OF_JOINT[i]][0])
        velocity = MOTOR_LIMITS[MOTOR_OF_JOINT[i]][1]
        out += ['  <joint name="%s" type="revolute">' % j.name,
                '    <parent link="%s"/>' % ("base_link" if i == 0 else "link%d" % i),
                '    <child link="link%d"/>' % (i + 1),
                '    <origin xyz="%s" rpy="0 0 0"/>' % vec(tuple(b - a for a, b in zip(prev, here))),
                '    <axis xyz="%s"/>' % vec(j.axis),
                '    <limit lower="%s" upper="%s" effort="%s" velocity="%s"/>' % (
                    f(-k.JOINT_STOP), f(k.JOINT_STOP), f(effort), f(velocity)),
                "  </joint>"]
    out += ['  <link name="tool">',
            '    <collision name="tool">',
            '      <geometry><sphere radius="%s"/></geometry>' % f(arm_mass.TOOL_RADIUS),
            '    </collision>',
            '  </link>',
            '  <joint name="tool_point" type="fixed">',
            '    <parent link="link6"/>',
            '    <child link="tool"/>',
            '    <origin xyz="%s" rpy="0 0 %s"/>' % (vec(tuple(b - a for a, b in zip(points[5], points[6]))),
                                                  f(k.TOOL_TWIST)),
            "  </joint>",
            "</robot>", ""]
    return "\n".join(out)


def main(argv):
    path = argv[1] if len(argv) > 1 else OUT
    # The scene goes beside the URDF unless named.
    scene = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(path)),
                                                      os.path.basename(OUT_MJCF))
    k = load_kinematics()
    with open(path, "w") as fh:
        fh.write(build(k))
    with open(scene, "w") as fh:
        fh.write(mjcf.build(k))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
