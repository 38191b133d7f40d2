"""Episodes: a session with the leader (and a follower, in teleoperation)
as one HDF5 file in the layout imitation-learning datasets use
(docs/recording.md):

  /observations/qpos, qvel, effort   T x 6: the leader's joints, host
                                     convention, rad, rad/s, N·m
  /observations/grip                 T: 1 while the operator holds the grip
  /observations/contact_force        T x 3: the follower's contact force, N
  /observations/follower_qpos        T x 6: the follower's joints, rad
  /action                            T x 6: what the follower was commanded
  /timestamp                         T: Unix seconds when the host took the step
  /board_ms                          T: the arm's clock of the leader's state

The follower's three datasets are there only when a follower ran. The file's
attributes say which arm, its parameter text, the software and the state
period. Rows are written in blocks, so a session cut short keeps all but
its last block."""
import json
import math
import time
from typing import Dict, Optional, Sequence

from .errors import ArmError
from .states import JOINT_NAMES

LEADER = {"observations/qpos": 6, "observations/qvel": 6, "observations/effort": 6, "observations/grip": 0}
FOLLOWER = {"observations/contact_force": 3, "observations/follower_qpos": 6, "action": 6}
CLOCKS = {"timestamp": 0, "board_ms": 0}
FORMAT = "quorbilant-episode 1"
SOFTWARE = "quorbilant host library 0.1.0"


def h5py():
    try:
        import h5py as mod
    except ImportError:
        raise ArmError("recording needs h5py: install Debian's python3-h5py (scripts/setup-deps test)") from None
    return mod


def _dtype(name: str) -> str:
    return {"observations/grip": "u1", "board_ms": "i8"}.get(name, "f8")


class EpisodeWriter:
    """Writes one step per add(); close() writes the last rows and the
    attributes that are known only at the end."""

    BLOCK = 200

    def __init__(self, path: str, follower: Optional[str] = None, attrs: Optional[Dict[str, object]] = None):
        mod = h5py()
        try:
            self.file = mod.File(path, "w")
        except OSError as e:
            raise ArmError("cannot write the episode %s: %s" % (path, e)) from None
        self.path = path
        self.datasets = dict(LEADER, **CLOCKS)
        if follower:
            self.datasets.update(FOLLOWER)
        for name, width in self.datasets.items():
            shape = (width,) if width else ()
            self.file.create_dataset(name, shape=(0,) + shape, maxshape=(None,) + shape, dtype=_dtype(name),
                                     chunks=(256,) + shape)
        self.rows = {name: [] for name in self.datasets}
        self.steps = 0
        # Unix seconds that never step back while the episode runs.
        self._wall0, self._mono0 = time.time(), time.monotonic()
        a = self.file.attrs
        a["format"] = FORMAT
        a["software"] = SOFTWARE
        a["joint_names"] = ",".join(JOINT_NAMES)
        a["convention"] = "host: joints 1, 4 and 6 are the motors' angles negated"
        a["grip"] = "1 while the operator holds the grip button"
        a["follower"] = follower or "none"
        a["created_unix_s"] = self._wall0
        for k, v in (attrs or {}).items():
            a[k] = v

    def now(self) -> float:
        return self._wall0 + (time.monotonic() - self._mono0)

    def add(self, state, follower_q: Optional[Sequence[float]] = None, action: Optional[Sequence[float]] = None,
            contact: Optional[Sequence[float]] = None, when: Optional[float] = None) -> None:
        """One step: the leader's state, and in teleoperation the follower's
        joints, its command and its contact force. A board that sends no
        velocities or torques leaves those rows NaN."""
        row = self.rows
        row["observations/qpos"].append(_six(state.angles))
        row["observations/qvel"].append(_six(state.velocities))
        row["observations/effort"].append(_six(state.torques))
        row["observations/grip"].append(1 if state.grip_held else 0)
        row["timestamp"].append(self.now() if when is None else when)
        row["board_ms"].append(state.board_ms)
        if "action" in row:
            row["observations/follower_qpos"].append(_six(follower_q))
            row["action"].append(_six(action))
            row["observations/contact_force"].append(list(contact or (0.0, 0.0, 0.0)))
        self.steps += 1
        if len(row["timestamp"]) >= self.BLOCK:
            self.flush()

    def flush(self) -> None:
        n = len(self.rows["timestamp"])
        if not n:
            return
        for name, rows in self.rows.items():
            ds = self.file[name]
            start = ds.shape[0]
            ds.resize(start + n, axis=0)
            ds[start:start + n] = rows
            rows.clear()
        self.file.flush()

    def close(self, state_period_s: Optional[float] = None) -> None:
        if self.file is None:
            return
        self.flush()
        if state_period_s is not None:
            self.file.attrs["state_period_s"] = state_period_s
        self.file.attrs["steps"] = self.steps
        self.file.close()
        self.file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _six(values) -> list:
    v = [float(x) for x in (values or ())]
    return v[:6] if len(v) >= 6 else v + [math.nan] * (6 - len(v))


def read_episode(path: str) -> dict:
    """The episode as numpy arrays by dataset name ("qpos", "action",
    "timestamp", ...: the last part of the path) plus "attrs"."""
    mod = h5py()
    try:
        f = mod.File(path, "r")
    except OSError as e:
        raise ArmError("cannot read the episode %s: %s" % (path, e)) from None
    with f:
        out = {}
        for name in list(LEADER) + list(FOLLOWER) + list(CLOCKS):
            if name in f:
                out[name.rsplit("/", 1)[-1]] = f[name][()]
        missing = [n for n in ("qpos", "timestamp", "board_ms") if n not in out]
        if missing:
            raise ArmError("%s is not an episode: no %s" % (path, ", ".join(missing)))
        out["attrs"] = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in f.attrs.items()}
    return out


def board_facts(host: str, console_port: int, request_arm=None) -> Dict[str, str]:
    """The attributes that name the board: its identifier (from the request
    port, when an Arm is given), its parameter text and firmware version
    (from the TCP console). Empty where the board does not give them (the
    console serves one client at a time)."""
    facts = {"arm_id": "", "parameters": "", "firmware_version": ""}
    if request_arm is not None:
        try:
            facts["arm_id"] = request_arm.get_id()
        except ArmError:
            pass
    from .console import Console
    try:
        with Console(host, console_port, connect_timeout=2.0) as con:
            con.wait_ready(3.0)
            line = con.ask("param", lambda l: l.startswith("{") and l.endswith("}"))
            facts["parameters"] = line or ""
            line = con.ask("info", lambda l: l.startswith("fw_ver:"))
            facts["firmware_version"] = line[len("fw_ver:"):].strip() if line else ""
    except ArmError:
        pass
    return facts


# ---- an episode as a scenario for the simulated hand ----------------------------

def motor_signs(parameters: str) -> list:
    """Per joint, the sign that turns a host angle into the simulated
    shaft's: the host negates joints 1, 4 and 6 against the control code,
    and a motor whose `inverse` flag is set (the default on every joint)
    turns the other way again."""
    from .kinematics import HOST_SIGNS
    inverse = [True] * 6
    try:
        for m in json.loads(parameters).get("motors", []):
            axis = int(m.get("axis", -1))   # 0 for joint 1
            if 0 <= axis < 6 and "inverse" in m:
                inverse[axis] = bool(m["inverse"])
    except (ValueError, TypeError, AttributeError):
        pass
    return [s * (-1 if inv else 1) for s, inv in zip(HOST_SIGNS, inverse)]


def scenario_lines(ep: dict, rate: float = 20.0, start: float = 4.0) -> list:
    """A scenario for quorbilant-sim whose operator repeats the episode: the
    arm initialised and in drag, the grip pressed and released as it was,
    and the hand leading every joint through the recorded angles (sampled
    `rate` times a second) from world time `start` on."""
    t = ep["timestamp"]
    q = ep["qpos"]
    grip = ep.get("grip")
    signs = motor_signs(str(ep["attrs"].get("parameters", "")))
    lines = ["# Written by armctl replay --to-scenario from %s steps of an episode" % len(t),
             "# (%s); quorbilant-sim --scenario FILE" % ep["attrs"].get("created_unix_s", ""),
             "%g type robot init\\r" % (start - 2.0)]
    held = None
    step = 1.0 / rate
    next_t = t[0] if len(t) else 0.0
    last_at = None
    for i in range(len(t)):
        at = start + float(t[i] - t[0])
        g = bool(grip[i]) if grip is not None else True
        if g != held:
            # A press: the grip counts after 0.1 s, then drag is asked for
            # as the operator's host did.
            when = at if held is not None else start - 1.0
            lines.append("%.3f grip %s" % (when, "press" if g else "release"))
            if g:
                lines.append("%.3f type robot enable 0\\r" % (when + 0.5))
            held = g
        if t[i] + 1e-9 < next_t or any(math.isnan(float(x)) for x in q[i]):
            continue
        next_t = t[i] + step
        span = step if last_at is None else max(at - last_at, 0.001)
        last_at = at
        for j in range(6):
            lines.append("%.3f move %d %.5f %.3f" % (at, j + 1, signs[j] * float(q[i][j]), span))
    if held:
        lines.append("%.3f grip release" % ((last_at or start) + 0.5))
    return lines
