#!/usr/bin/python3
"""The arm's URDF (Tools/model): Debian's check_urdf accepts it, it is what
the build script writes today, and its forward kinematics, evaluated here
from the XML alone, gives the torques the board's force path commands (the
firmware's code run as Tests/host/firmware_jacobian.cpp) at random poses,
for forces in the base frame and in the tool link's frame."""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import re
import xml.etree.ElementTree as ET

# The test scripts' shared module is in Tests/integration.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from simtest import BUILD, SRC, use_host_library  # noqa: E402

use_host_library()

URDF = os.path.join(SRC, "Tools", "model", "quorbilant_arm.urdf")
MJCF = os.path.join(SRC, "Tools", "model", "quorbilant_follower.xml")
ARM_DYNAMICS = os.path.join(SRC, "Sim", "World", "arm_dynamics.h")
FOLLOWER = os.path.join(BUILD, "quorbilant-follower")
BUILDER = os.path.join(SRC, "Tools", "model", "build_urdf.py")
# QSIM_FIRMWARE_JACOBIAN: another build of the program, e.g. of an older tree.
FIRMWARE_JACOBIAN = os.environ.get("QSIM_FIRMWARE_JACOBIAN") or os.path.join(BUILD, "firmware_jacobian")
HOST_SIGNS = (-1, 1, 1, -1, 1, -1)

# Poses where the tool point can barely move along some direction (the
# smallest singular value of its Jacobian below this, m) say little about
# a force's direction and are left out.
MIN_SINGULAR = 0.05


def rot(axis, q):
    x, y, z = axis
    n = math.sqrt(x * x + y * y + z * z)
    x, y, z = x / n, y / n, z / n
    c, s, t = math.cos(q), math.sin(q), 1 - math.cos(q)
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def rpy_matrix(r, p, y):
    return matmul(rot((0, 0, 1), y), matmul(rot((0, 1, 0), p), rot((1, 0, 0), r)))


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def apply(m, v):
    return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]


class UrdfChain:
    """Forward kinematics of a serial URDF read from its XML."""

    def __init__(self, path, tip="tool"):
        root = ET.parse(path).getroot()
        by_child = {j.find("child").get("link"): j for j in root.findall("joint")}
        self.joints = []
        link = tip
        while link in by_child:
            j = by_child[link]
            o = j.find("origin")
            xyz = [float(v) for v in o.get("xyz", "0 0 0").split()]
            rpy = [float(v) for v in o.get("rpy", "0 0 0").split()]
            axis = [float(v) for v in j.find("axis").get("xyz").split()] if j.find("axis") is not None else None
            self.joints.append((j.get("name"), j.get("type"), xyz, rpy_matrix(*rpy), axis, link))
            link = j.find("parent").get("link")
        self.joints.reverse()
        self.movable = [j[0] for j in self.joints if j[1] != "fixed"]
        self.inertial = {}
        for lk in root.findall("link"):
            i = lk.find("inertial")
            if i is not None:
                com = [float(v) for v in i.find("origin").get("xyz").split()]
                self.inertial[lk.get("name")] = (float(i.find("mass").get("value")), com)

    def potential(self, q, g=9.81):
        """The links' weight times the height of their centres of mass (J)."""
        r = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        p = [0.0, 0.0, 0.0]
        qi = iter(q)
        total = 0.0
        for _, kind, xyz, orig, axis, child in self.joints:
            p = [a + b for a, b in zip(p, apply(r, xyz))]
            r = matmul(r, orig)
            if kind != "fixed":
                r = matmul(r, rot(axis, next(qi)))
            if child in self.inertial:
                mass, com = self.inertial[child]
                total += mass * g * (p[2] + apply(r, com)[2])
        return total

    def frame(self, q):
        """The tip link's origin and orientation (its axes as columns)."""
        r = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        p = [0.0, 0.0, 0.0]
        qi = iter(q)
        for _, kind, xyz, orig, axis, _ in self.joints:
            p = [a + b for a, b in zip(p, apply(r, xyz))]
            r = matmul(r, orig)
            if kind != "fixed":
                r = matmul(r, rot(axis, next(qi)))
        return p, r

    def tip(self, q):
        return self.frame(q)[0]

    def jacobian(self, q, h=1e-6):
        cols = []
        for i in range(len(q)):
            qp, qm = list(q), list(q)
            qp[i] += h
            qm[i] -= h
            a, b = self.tip(qp), self.tip(qm)
            cols.append([(x - y) / (2 * h) for x, y in zip(a, b)])
        return cols


def smallest_singular(cols):
    """Smallest singular value of the 3 x 6 Jacobian whose columns are cols:
    the root of the smallest eigenvalue of J J^T (closed form for a
    symmetric 3 x 3)."""
    m = [[sum(c[i] * c[j] for c in cols) for j in range(3)] for i in range(3)]
    p1 = m[0][1] ** 2 + m[0][2] ** 2 + m[1][2] ** 2
    tr = (m[0][0] + m[1][1] + m[2][2]) / 3
    p2 = sum((m[i][i] - tr) ** 2 for i in range(3)) + 2 * p1
    p = math.sqrt(p2 / 6)
    if p == 0:
        return math.sqrt(max(tr, 0.0))
    b = [[(m[i][j] - (tr if i == j else 0)) / p for j in range(3)] for i in range(3)]
    det = (b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) - b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
           b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]))
    phi = math.acos(max(-1.0, min(1.0, det / 2))) / 3
    return math.sqrt(max(tr + 2 * p * math.cos(phi + 2 * math.pi / 3), 0.0))


def usable_poses(chain, seed, count):
    """count random host poses (+-3 rad, the end stops) and their Jacobians,
    leaving out those near a singularity."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        pose = [rng.uniform(-3.0, 3.0) for _ in range(6)]
        cols = chain.jacobian(pose)
        if smallest_singular(cols) >= MIN_SINGULAR:
            out.append((pose, cols))
    return out


def board_force(f):
    """A host force as the board's force request handling stores it
    (docs/protocol.md): (Fx, Fy, Fz) along its own axes (Fy, -Fx, -Fz)."""
    return (f[1], -f[0], -f[2])


def firmware_torques(cases):
    """The board's motor torques of its force path, one list of six per
    case (force_type, host pose, host force), scale 1, before the limit."""
    lines = []
    for force_type, pose, force in cases:
        motor = [s * q for s, q in zip(HOST_SIGNS, pose)]
        lines.append("%d %s %s\n" % (force_type, " ".join("%.17g" % a for a in motor),
                                     " ".join("%.17g" % v for v in board_force(force))))
    out = subprocess.run([FIRMWARE_JACOBIAN], input="".join(lines), capture_output=True, text=True, check=True,
                         timeout=60)
    rows = [[float(x) for x in line.split()] for line in out.stdout.splitlines()]
    assert len(rows) == len(cases), out.stdout
    return rows


def jacobian_transpose_torques(cols, base_force):
    """Motor-convention torques of a base-frame force at the tool point:
    (dp/dq_i) . F per host angle, times the joint's sign."""
    return [HOST_SIGNS[i] * sum(c * f for c, f in zip(cols[i], base_force)) for i in range(6)]


def rendered_force(cols, torques):
    """The force at the tool point whose J^T best gives these motor torques
    (least squares: (J J^T)^-1 J tau)."""
    jm = [[HOST_SIGNS[i] * c for c in cols[i]] for i in range(6)]
    m = [[sum(jm[k][i] * jm[k][j] for k in range(6)) for j in range(3)] for i in range(3)]
    rhs = [sum(jm[k][i] * torques[k] for k in range(6)) for i in range(3)]
    return solve3(m, rhs)


def solve3(m, b):
    det = lambda a: (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]))
    d = det(m)
    out = []
    for c in range(3):
        mc = [[b[i] if j == c else m[i][j] for j in range(3)] for i in range(3)]
        out.append(det(mc) / d)
    return out


def angle_deg(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    cross = (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])
    return math.degrees(math.atan2(math.sqrt(sum(c * c for c in cross)), dot))


def transpose(m):
    return [list(r) for r in zip(*m)]


class Model(unittest.TestCase):
    def test_check_urdf_accepts_it(self):
        tool = shutil.which("check_urdf")
        self.assertIsNotNone(tool, "check_urdf missing: Debian package liburdfdom-tools (scripts/setup-deps)")
        r = subprocess.run([tool, URDF], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Successfully Parsed XML", r.stdout)

    def test_file_is_what_the_script_writes(self):
        with tempfile.TemporaryDirectory() as tmp:
            fresh = os.path.join(tmp, "arm.urdf")
            subprocess.run(["/usr/bin/python3", BUILDER, fresh], check=True, timeout=30)
            for ours, kept in ((fresh, URDF), (os.path.join(tmp, "quorbilant_follower.xml"), MJCF)):
                with open(ours) as a, open(kept) as b:
                    self.assertEqual(a.read(), b.read(), "%s is stale: run %s" % (kept, BUILDER))

    def test_masses_load_the_joints_as_the_simulated_arm_does(self):
        # The simulated arm's gravity moments, read from its own header: the
        # potential m2 cos q2 + m3 cos(q2-q3) + w_axis cos(q2-q3) cos q5
        # - w_off sin(q2-q3) sin q4 + w_tilt sin(q2-q3) cos q4 sin q5 in its
        # joint coordinates (the host's with joints 1, 4, 6 negated).
        with open(ARM_DYNAMICS) as f:
            text = f.read()
        w = {k: float(re.search(r"double %s = ([0-9.]+);" % k, text).group(1))
             for k in ("m2", "m3", "w_axis", "w_off", "w_tilt")}

        def world(host):
            q = [s * a for s, a in zip(HOST_SIGNS, host)]
            t = q[1] - q[2]
            return (w["m2"] * math.cos(q[1]) + w["m3"] * math.cos(t) + w["w_axis"] * math.cos(t) * math.cos(q[4])
                    - w["w_off"] * math.sin(t) * math.sin(q[3])
                    + w["w_tilt"] * math.sin(t) * math.cos(q[3]) * math.sin(q[4]))

        def grad(fn, q, h=1e-6):
            out = []
            for i in range(6):
                qp, qm = list(q), list(q)
                qp[i] += h
                qm[i] -= h
                out.append((fn(qp) - fn(qm)) / (2 * h))
            return out

        chain = UrdfChain(URDF)
        self.assertEqual(len(chain.inertial), 6)
        rng = random.Random(5)
        worst = 0.0
        for _ in range(200):
            q = [rng.uniform(-2.5, 2.5) for _ in range(6)]
            for a, b in zip(grad(chain.potential, q), grad(world, q)):
                worst = max(worst, abs(a - b))
        # One rigid wrist takes the mean of the arm's 0.173 and 0.175.
        self.assertLess(worst, 0.005, "the URDF's gravity torques differ from the arm's by %.4f N·m" % worst)

    @unittest.skipUnless(os.access(FOLLOWER, os.X_OK), "quorbilant-follower not built (libmujoco-dev missing)")
    def test_the_follower_holds_a_pose_against_its_weight(self):
        # Held with joint 2 at 1 rad, the position servos (500 N·m/rad) give
        # way by gravity's torque over their stiffness; bad lines are refused.
        chain = UrdfChain(URDF)
        pose = [0.0, 1.0, 0.0, 0.0, 0.0, 0.0]
        h = 1e-6
        tau2 = -(chain.potential([0, 1 + h, 0, 0, 0, 0]) - chain.potential([0, 1 - h, 0, 0, 0, 0])) / (2 * h)
        lines = "reset %s\nstep 1.0 %s\nstep 2 0 0 0 0 0 0\nstep 0.1 0 0 nan 0 0 0\nfly\nquit\n" % (
            " ".join(map(str, pose)), " ".join(map(str, pose)))
        r = subprocess.run([FOLLOWER, MJCF], input=lines, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.splitlines()
        self.assertTrue(out[0].startswith("ready mujoco"), out[0])
        held = [float(x) for x in out[2].split()[1:]]
        self.assertAlmostEqual(held[0], 1.0, places=3)
        sag = held[2] - 1.0
        self.assertAlmostEqual(sag, tau2 / 500.0, delta=abs(tau2 / 500.0) * 0.1)
        self.assertLess(max(abs(v) for v in held[7:13]), 0.01, "at rest")
        self.assertLess(max(abs(v) for v in held[13:16]), 0.05, "nothing touches the tool")
        self.assertEqual([x.split(":")[0] for x in out[3:]], ["error"] * 3, out)

    @unittest.skipUnless(os.access(FOLLOWER, os.X_OK), "quorbilant-follower not built (libmujoco-dev missing)")
    def test_the_box_stands_still_on_the_table_at_any_turn(self):
        # The box as the arm may leave it, turned about the vertical, for a
        # second with nothing touching it: it stays where it stands.
        with open(MJCF) as f:
            scene = f.read()
        place = '<body name="box" pos="0.182 0.316 0.0175">'
        self.assertIn(place, scene)
        moved = []
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "turned.xml")
            for deg in range(-45, 45, 3):
                half = math.radians(deg) / 2
                with open(path, "w") as f:
                    f.write(scene.replace(place, place[:-1] + ' quat="%.9f 0 0 %.9f">' % (
                        math.cos(half), math.sin(half))))
                r = subprocess.run([FOLLOWER, path], input="reset 0 0 0 0 0 0\nstep 1 0 0 0 0 0 0\nquit\n",
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                last = r.stdout.splitlines()[-1].split()
                self.assertEqual(last[0], "state", r.stdout)
                box = [float(x) for x in last[23:26]]
                if math.dist(box, (0.182, 0.316, 0.0175)) > 0.001:
                    moved.append((deg, box))
        self.assertEqual(moved, [], "turned by these degrees the box went off on its own")

    @unittest.skipUnless(os.access(FOLLOWER, os.X_OK), "quorbilant-follower not built (libmujoco-dev missing)")
    def test_an_engine_that_drops_contacts_is_answered_with_an_error(self):
        # Room for two contacts while the box stands on the table with four:
        # the step is refused, and so is the next; the engine's message is on
        # standard error, not among the protocol's lines, and it left no log.
        with open(MJCF) as f:
            scene = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "small.xml")
            with open(path, "w") as f:
                f.write(scene.replace("<option ", '<size nconmax="2"/><option ', 1))
            r = subprocess.run([FOLLOWER, path], input="reset 0 0 0 0 0 0\nstep 0.01 0 0 0 0 0 0\n"
                               "step 0.01 0 0 0 0 0 0\nquit\n", capture_output=True, text=True, timeout=30, cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.splitlines()
            self.assertEqual([x.split()[0] for x in out], ["ready", "state", "error:", "error:"], out)
            self.assertIn("contact", out[2])
            self.assertIn("MuJoCo", r.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["small.xml"])

    def test_force_path_is_the_tool_points_jacobian_transposed(self):
        chain = UrdfChain(URDF)
        self.assertEqual(chain.movable, ["joint%d" % i for i in range(1, 7)])
        # Upright at zero, tool 46 mm ahead: 0.2 + 0.202 + 0.046 m above the shoulder.
        for got, want in zip(chain.tip([0.0] * 6), (0.046, 0.0, 0.448)):
            self.assertAlmostEqual(got, want, delta=1e-4)
        rng = random.Random(24)
        cases, expected = [], []
        for pose, cols in usable_poses(chain, 16, 200):
            force = [rng.uniform(-40.0, 40.0) for _ in range(3)]
            tool = chain.frame(pose)[1]
            # force_type 0: the force as given, base frame; any other: along
            # the URDF tool link's axes.
            for force_type, base in ((0, force), (1, apply(tool, force)), (7, apply(tool, force))):
                cases.append((force_type, pose, force))
                expected.append(jacobian_transpose_torques(cols, base))
        worst = 0.0
        for case, want, got in zip(cases, expected, firmware_torques(cases)):
            for i in range(6):
                worst = max(worst, abs(got[i] - want[i]))
                self.assertAlmostEqual(got[i], want[i], delta=1e-6, msg="joint %d, case %r" % (i + 1, case))
        print("force path against J^T F of the URDF: %d cases, worst %.2g N·m" % (len(cases), worst))

    def test_rendered_force_points_where_it_was_asked(self):
        """The direction figure of docs/arm.md: at 100 poses a unit force
        along each host axis, asked in the base frame (force_type 0) and in
        the tool frame (force_type 1, the same force expressed along the
        tool link's axes); the force the commanded torques render at the
        tool point is taken back through J^T by least squares."""
        chain = UrdfChain(URDF)
        poses = usable_poses(chain, 100, 100)
        cases = []
        for pose, _ in poses:
            tool_t = transpose(chain.frame(pose)[1])
            for axis in range(3):
                unit = [1.0 if k == axis else 0.0 for k in range(3)]
                cases.append((0, pose, unit))
                cases.append((1, pose, apply(tool_t, unit)))
        torques = firmware_torques(cases)
        angles = {}
        for n, (case, tau) in enumerate(zip(cases, torques)):
            force_type, pose, _ = case
            axis = (n // 2) % 3
            wanted = [1.0 if k == axis else 0.0 for k in range(3)]
            got = rendered_force(poses[n // 6][1], tau)
            angles.setdefault((force_type, "xyz"[axis]), []).append(angle_deg(got, wanted))
        for (force_type, axis), a in sorted(angles.items()):
            a = sorted(a)
            print("force_type %d, host %s: median %.2e deg, worst %.2e deg, reversed %d of %d" % (
                force_type, axis, a[len(a) // 2], a[-1], sum(x > 90 for x in a), len(a)))
        for key, a in angles.items():
            self.assertLess(max(a), 1.0, key)


if __name__ == "__main__":
    unittest.main(verbosity=2)
