"""The follower's MuJoCo scene (MJCF), from the same kinematics and mass
model as the URDF: the arm with collision capsules, each joint driven by a
position actuator with a servo motor's stiffness and torque range, a tool
body whose site carries a force and a torque sensor, a table the arm stands
on and a box on it that the tool can push.

Collision groups: the arm's shapes meet the table and the box, never each
other; the box meets the table and the arm."""
import arm_mass

# The servo's position loop as its MIT frame runs it on this arm (the
# board's default gains, N·m/rad and N·m·s/rad), and the motors' torque
# ranges (4340 on joints 1 to 3, 4310 on 4 to 6).
KP = 500.0
KD = 3.0
TORQUE_RANGE = (28.0, 28.0, 28.0, 10.0, 10.0, 10.0)
TIMESTEP = 0.001
# The table: its top at the foot of the arm's plinth, a plane (drawn 1 m
# square). Not a thin box: the engine's box-box test (MuJoCo 2.2) reports
# contacts some 0.8 m deep for a box standing flat on another at many of
# its turns about the vertical, and launches it; a box on a plane is sound.
TABLE_TOP = -0.06
TABLE_HALF = (0.5, 0.5)
TABLE_GRID = 0.05
# The box stands on the table beside the arm, lower than the wrist held
# out level above it (shoulder -0.9 rad, elbow 0.671, wrist 1.571, the tool
# pointing down at 0.078 m): turning the base from there pushes it.
BOX_CENTER = (0.182, 0.316)
BOX_HALF = (0.06, 0.06, 0.0775)
BOX_MASS = 0.3
ARM_BITS = 'contype="1" conaffinity="2"'
TABLE_BITS = 'contype="2" conaffinity="1"'
BOX_BITS = 'contype="2" conaffinity="3"'


def _f(x: float) -> str:
    s = ("%.9f" % x).rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def _v(v) -> str:
    return " ".join(_f(x) for x in v)


def _capsule(a, b, r, name) -> str:
    return '<geom name="%s" type="capsule" fromto="%s %s" size="%s" %s rgba="0.55 0.6 0.7 1"/>' % (
        name, _v(a), _v(b), _f(r), ARM_BITS)


def build(k) -> str:
    links = arm_mass.links(k)
    shapes = arm_mass.collision(k)
    points = [j.point for j in k.CHAIN]
    box_z = TABLE_TOP + BOX_HALF[2]
    out = ['<!-- Written by Tools/model/build_urdf.py (mjcf.py); edit those, not this. -->',
           '<!-- The follower of armctl teleop on MuJoCo (Tools/follower): angles in the host\'s convention,',
           '     base frame at the shoulder, z up, as in quorbilant_arm.urdf. -->',
           '<mujoco model="quorbilant_follower">',
           '  <compiler angle="radian"/>',
           '  <option timestep="%s" gravity="0 0 -%s" integrator="implicit"/>' % (_f(TIMESTEP), _f(arm_mass.G)),
           '  <default><geom friction="0.3 0.005 0.0001" solref="0.005 1"/></default>',
           '  <worldbody>',
           '    <light pos="0.5 0.5 1.5" dir="-0.3 -0.3 -1"/>',
           '    <geom name="table" type="plane" pos="0 0 %s" size="%s %s" %s rgba="0.8 0.7 0.55 1"/>' % (
               _f(TABLE_TOP), _v(TABLE_HALF), _f(TABLE_GRID), TABLE_BITS),
           '    <geom name="plinth" type="cylinder" fromto="0 0 %s 0 0 0" size="0.045" contype="0" conaffinity="0"/>'
           % _f(TABLE_TOP)]
    indent = "    "
    for i, j in enumerate(k.CHAIN):
        prev = points[i - 1] if i > 0 else (0.0, 0.0, 0.0)
        link = links[i]
        out.append('%s<body name="link%d" pos="%s">' % (indent, i + 1, _v(b - a for a, b in zip(prev, j.point))))
        indent += "  "
        out.append('%s<joint name="%s" axis="%s" limited="true" range="-%s %s" damping="%s" armature="%s"/>' % (
            indent, j.name, _v(j.axis), _f(k.JOINT_STOP), _f(k.JOINT_STOP), _f(KD), _f(arm_mass.ARMATURE[i])))
        out.append('%s<inertial pos="%s" mass="%s" diaginertia="%s"/>' % (indent, _v(link.com), _f(link.mass),
                                                                         _v(link.inertia)))
        for n, (a, b, r) in enumerate(shapes.get(i + 1, [])):
            out.append(indent + _capsule(a, b, r, "link%d_%d" % (i + 1, n)))
    tool = tuple(b - a for a, b in zip(points[5], k.TOOL_ZERO))
    out += ['%s<body name="tool" pos="%s">' % (indent, _v(tool)),
            '%s  <inertial pos="0 0 0" mass="0.001" diaginertia="1e-7 1e-7 1e-7"/>' % indent,
            '%s  <geom name="tool" type="sphere" size="%s" %s rgba="0.85 0.2 0.2 1"/>' % (
                indent, _f(arm_mass.TOOL_RADIUS), ARM_BITS),
            '%s  <site name="tool" size="0.005"/>' % indent,
            '%s</body>' % indent]
    for _ in k.CHAIN:
        indent = indent[:-2]
        out.append('%s</body>' % indent)
    out += ['    <body name="box" pos="%s %s %s">' % (_f(BOX_CENTER[0]), _f(BOX_CENTER[1]), _f(box_z)),
            '      <freejoint name="box"/>',
            '      <geom name="box" type="box" size="%s" mass="%s" %s rgba="0.3 0.5 0.9 1"/>' % (
                _v(BOX_HALF), _f(BOX_MASS), BOX_BITS),
            '    </body>',
            '  </worldbody>',
            '  <actuator>']
    for i, j in enumerate(k.CHAIN):
        out.append('    <position name="%s" joint="%s" kp="%s" forcelimited="true" forcerange="-%s %s"/>' % (
            j.name, j.name, _f(KP), _f(TORQUE_RANGE[i]), _f(TORQUE_RANGE[i])))
    out += ['  </actuator>',
            '  <sensor>',
            '    <force name="tool_force" site="tool"/>',
            '    <torque name="tool_torque" site="tool"/>',
            '  </sensor>',
            '</mujoco>', '']
    return "\n".join(out)
