"""The follower on MuJoCo: Tools/follower's program (quorbilant-follower)
runs the scene Tools/model writes (the arm on position actuators with servo
gains and torque limits, a table, a box it can push) and is driven over a
pipe, a line each way per step:

  host:      step DT Q1..Q6        (s, rad: the follower's command)
  follower:  state T Q1..Q6 QD1..QD6 FX FY FZ TX TY TZ X Y Z BX BY BZ N

(the joints, their velocities, the world's force and torque on the tool in
the base frame, the tool point, the box's centre, and the arm's contacts
with the box). `reset Q1..Q6` puts the arm there at rest; `quit` ends it.
Its interface is the kinematic Follower's: q, tool, tool_velocity, step();
besides, force (the engine's contact force at the tool), torque and box."""
import os
import shutil
import subprocess
from typing import List, Optional, Sequence

from .errors import ArmError

_HERE = os.path.dirname(os.path.abspath(__file__))
_TREE = os.path.normpath(os.path.join(_HERE, "..", "..", ".."))
SCENE = os.path.join(_TREE, "Tools", "model", "quorbilant_follower.xml")
PROGRAM = "quorbilant-follower"


def find_program() -> Optional[str]:
    """The follower's program: $QUORBILANT_FOLLOWER, else the tree's builds
    (release, then test), else one on PATH; None when there is none."""
    env = os.environ.get("QUORBILANT_FOLLOWER")
    if env:
        return env
    for build in ("release", "test"):
        p = os.path.join(_TREE, "build", build, PROGRAM)
        if os.access(p, os.X_OK):
            return p
    return shutil.which(PROGRAM)


def check() -> None:
    """ArmError saying what to do when the follower cannot run here."""
    if find_program() is None:
        raise ArmError("the MuJoCo follower is not built: install libmujoco-dev (scripts/setup-deps test) "
                       "and build (make build), or use --follower kinematic")
    if not os.path.isfile(SCENE):
        raise ArmError("no follower scene %s: run Tools/model/build_urdf.py" % SCENE)


def scene_shapes(scene: str = SCENE) -> list:
    """The table's top and the box at the start, as the view draws shapes."""
    import xml.etree.ElementTree as ET
    root = ET.parse(scene).getroot()
    out = []
    for g in root.iter("geom"):
        if g.get("name") == "table":
            # A plane's top is its position; a box's is half its height above.
            z = float(g.get("pos").split()[2])
            if g.get("type") == "box":
                z += float(g.get("size").split()[2])
            out.append({"kind": "plane", "point": [0.0, 0.0, z], "normal": [0.0, 0.0, 1.0]})
    for b in root.iter("body"):
        if b.get("name") == "box":
            half = [float(x) for x in b.find("geom").get("size").split()]
            out.append({"kind": "box", "center": [float(x) for x in b.get("pos").split()], "half": half})
    return out


class MujocoFollower:
    def __init__(self, start: Sequence[float] = (0.0,) * 6, program: Optional[str] = None,
                 scene: str = SCENE):
        if program is None:
            check()
            program = find_program()
        try:
            self.proc = subprocess.Popen([program, scene], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, bufsize=1)
        except OSError as e:
            raise ArmError("cannot start %s: %s" % (program, e.strerror or e)) from None
        ready = self.proc.stdout.readline()
        if not ready.startswith("ready"):
            self.proc.wait(5)
            raise ArmError("the MuJoCo follower did not start: %s" % (self.proc.stderr.read().strip() or ready))
        self.version = ready.split()[2] if len(ready.split()) > 2 else ""
        self.sim_time = 0.0
        self.q: List[float] = list(start)
        self.qd = [0.0] * 6
        self.force = (0.0, 0.0, 0.0)
        self.torque = (0.0, 0.0, 0.0)
        self.tool = (0.0, 0.0, 0.0)
        self.tool_velocity = (0.0, 0.0, 0.0)
        self.box = (0.0, 0.0, 0.0)
        self.box_contacts = 0
        self._ask("reset " + " ".join("%.9f" % a for a in start))

    def _ask(self, line: str) -> None:
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline()
        except (OSError, ValueError):
            answer = ""
        if not answer.startswith("state "):
            raise ArmError("the MuJoCo follower %s" % (answer.strip() or "ended (%s)" % self.proc.stderr.read()))
        v = [float(x) for x in answer.split()[1:]]
        before = self.tool
        dt = v[0] - self.sim_time
        self.sim_time = v[0]
        self.q, self.qd = v[1:7], v[7:13]
        self.force, self.torque = tuple(v[13:16]), tuple(v[16:19])
        self.tool, self.box = tuple(v[19:22]), tuple(v[22:25])
        self.box_contacts = int(v[25])
        if dt > 0:
            self.tool_velocity = tuple((a - b) / dt for a, b in zip(self.tool, before))

    def step(self, command: Sequence[float], dt: float):
        """Advances dt seconds toward `command`; returns the tool position."""
        self._ask("step %.6f %s" % (max(0.0, min(dt, 1.0)), " ".join("%.9f" % float(a) for a in command)))
        return self.tool

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
            except (OSError, ValueError):
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
