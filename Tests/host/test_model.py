#!/usr/bin/python3
"""The arm's URDF (Tools/model): Debian's check_urdf accepts it, it is what
the build script writes today, and its forward kinematics, evaluated here
from the XML alone, agrees with the board's own force mapping (the
firmware's code run as Tests/host/firmware_jacobian.cpp) at random poses
wherever that mapping is a true Jacobian of one arm."""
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
FIRMWARE_JACOBIAN = os.path.join(BUILD, "firmware_jacobian")
HOST_SIGNS = (-1, 1, 1, -1, 1, -1)

# Entries of the board's mapping that are not derivatives of the arm's tool
# position, as (host force axis, joint): the forearm's sin(q2 - q3) terms of
# joint 1, the 0.248 of joint 3 along y, and joint 5 (its cos(5 rad)
# constant and mixed signs; along z it is exactly the negated derivative).
# Every other entry must agree.
KNOWN_DEVIATIONS = {("x", 1), ("y", 1), ("y", 3), ("x", 5), ("y", 5), ("z", 5)}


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

    def tip(self, q):
        r = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        p = [0.0, 0.0, 0.0]
        qi = iter(q)
        for _, kind, xyz, orig, axis, _ in self.joints:
            p = [a + b for a, b in zip(p, apply(r, xyz))]
            r = matmul(r, orig)
            if kind != "fixed":
                r = matmul(r, rot(axis, next(qi)))
        return p

    def jacobian(self, q, h=1e-6):
        cols = []
        for i in range(len(q)):
            qp, qm = list(q), list(q)
            qp[i] += h
            qm[i] -= h
            a, b = self.tip(qp), self.tip(qm)
            cols.append([(x - y) / (2 * h) for x, y in zip(a, b)])
        return cols


def firmware_rows(poses_motor):
    """The board's joint torques of unit forces along its own x, y, z."""
    text = "".join(" ".join("%.17g" % a for a in q) + "\n" for q in poses_motor)
    out = subprocess.run([FIRMWARE_JACOBIAN], input=text, capture_output=True, text=True, check=True, timeout=60)
    rows = []
    for line in out.stdout.splitlines():
        v = [float(x) for x in line.split()]
        rows.append((v[0:6], v[6:12], v[12:18]))
    return rows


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

    def test_forward_kinematics_against_the_boards_force_mapping(self):
        chain = UrdfChain(URDF)
        self.assertEqual(chain.movable, ["joint%d" % i for i in range(1, 7)])
        # Upright at zero, tool 46 mm ahead: 0.2 + 0.202 + 0.046 m above the shoulder.
        for got, want in zip(chain.tip([0.0] * 6), (0.046, 0.0, 0.448)):
            self.assertAlmostEqual(got, want, delta=1e-4)
        rng = random.Random(16)
        poses = [[rng.uniform(-3.0, 3.0) for _ in range(6)] for _ in range(200)]
        fw = firmware_rows([[s * q for s, q in zip(HOST_SIGNS, pose)] for pose in poses])
        worst = {}
        for pose, (jx, jy, jz) in zip(poses, fw):
            cols = chain.jacobian(pose)
            # The board takes a host force (Fx, Fy, Fz) as (Fy, -Fx, -Fz):
            # per unit host force, its motor torques are -jy, jx and -jz.
            board = {"x": [-v for v in jy], "y": jx, "z": [-v for v in jz]}
            for a, axis in enumerate("xyz"):
                for i in range(6):
                    # A host-convention torque is the motor's times its sign.
                    urdf_tau = HOST_SIGNS[i] * cols[i][a]
                    key = (axis, i + 1)
                    worst[key] = max(worst.get(key, 0.0), abs(urdf_tau - board[axis][i]))
                    if key == ("z", 5):
                        self.assertAlmostEqual(board[axis][i], -urdf_tau, delta=1e-6)
        agreeing = {k for k, v in worst.items() if v < 1e-6}
        deviating = {k for k, v in worst.items() if v > 1e-3}
        self.assertEqual(agreeing | deviating, set(worst), worst)
        self.assertEqual(deviating, KNOWN_DEVIATIONS, worst)


if __name__ == "__main__":
    unittest.main(verbosity=2)
