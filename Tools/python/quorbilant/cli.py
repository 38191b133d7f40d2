"""armctl: drive the arm from the host over its protocol.

  armctl [--host H] [--ports BASE | --port P --state-port P] COMMAND [ARGS]

Commands:
  id                       print the arm's identifier
  hold | release           hold the arm, or let the hand move it (granted
                           while the grip is held)
  init                     re-initialise the arm control (holds the arm)
  zero                     take the present posture as the joint zero
  sync A1 A2 A3 A4 A5 A6   move to six joint angles (radians); answers when
                           the move has ended
  force on|off             switch force feedback on or off
  wrench FX FY FZ [TX TY TZ]
                           the force (N) and torque to render
  time [MS]                set the arm's clock (ms since 1970 UTC; default
                           the host's clock now)
  states [--count N] [--seconds S] [--csv FILE] [--plot FILE.png] [--quiet]
                           stream state messages: printed, recorded to CSV,
                           and/or the joint angles plotted
  teleop [options]         run a simulated follower arm on the leader's
                           states and send its contact forces back (see
                           `armctl teleop --help`, docs/teleop.md)
  view [--listen 127.0.0.1:PORT]
                           serve the arm's live view to a browser (prints
                           its URL; see docs/view.md)
  identify                 run the dynamics identification motion (about
                           200 s, wide sweeps) through the board's console
  record FILE [--seconds S]
                           record the leader's states as an HDF5 episode
                           (docs/recording.md); `teleop --record FILE`
                           records the follower too
  calibrate [--max-offset RAD]
                           set the joints' zero with the operator: guided,
                           offsets shown and bounded, asked, then checked
  replay FILE [--listen ADDR] [--to-scenario OUT]
                           play an episode into the live view, or write a
                           scenario in which the simulated hand repeats it

`armctl COMMAND --help` describes each command's options. A move and the
identification show a progress line on standard error.

Ports: the request port is BASE+7 and the state port BASE+6 (BASE 8000 by
default; --ports and --base are the same option, as the simulator's
--ports). Exit status: 0 when the arm answered success, 1 when it refused
(its error text is printed), 2 when it cannot be reached or a usage error.
Output cut short by its reader (`armctl states | head`) ends armctl quietly
with status 141, as a program stopped by SIGPIPE.
"""
import argparse
import csv
import math
import os
import sys
import time
from typing import List, Optional

from .client import Arm
from .errors import ArmError, Refused
from .progress import ProgressLine, Watcher
from .states import JOINT_NAMES, StateSubscriber
from .timebase import sync_ms

STATE_FIELDS = ["host_time", "timestamp"] + ["angle%d" % i for i in range(1, 7)] + \
    ["pose%d" % i for i in range(1, 7)] + ["gripSignal", "enablePower", "state", "isForceFeedbackOpen"] + \
    ["motor%d_%s" % (i, k) for i in range(1, 7) for k in ("online", "fault", "temp")] + \
    ["bus_tx_refused", "bus_errors", "bus_missed_replies", "cycles", "overruns", "last_force_ms"]


class UsageError(Exception):
    """A bad option, value or path: one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError("%s (see `%s --help`)" % (message, self.prog))


def finite(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError("not a finite number: %r" % text)
    return v


def positive(text: str) -> float:
    v = finite(text)
    if v <= 0:
        raise argparse.ArgumentTypeError("must be above 0: %r" % text)
    return v


def non_negative(text: str) -> float:
    v = finite(text)
    if v < 0:
        raise argparse.ArgumentTypeError("must not be negative: %r" % text)
    return v


def count(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
    if v < 0:
        raise argparse.ArgumentTypeError("must not be negative: %r" % text)
    return v


def port(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a port number: %r" % text) from None
    if not 1 <= v <= 65535:
        raise argparse.ArgumentTypeError("port %d out of range 1..65535" % v)
    return v


def base(text: str) -> int:
    v = port(text)
    if v + 22 > 65535:
        raise argparse.ArgumentTypeError("port base %d too high (BASE+22 must be a port)" % v)
    return v


def writable(path: str) -> str:
    """Fails early, before anything is connected or recorded, when the file
    cannot be written."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError("cannot write %s: no folder %s" % (path, folder))
    if os.path.isdir(path):
        raise UsageError("cannot write %s: it is a folder" % path)
    try:
        with open(path, "ab"):
            pass
    except OSError as e:
        raise UsageError("cannot write %s: %s" % (path, e.strerror or e)) from None
    return path


def state_row(host_time, st) -> list:
    angles = list(st.angle.angle) + [0.0] * (6 - len(st.angle.angle))
    pose = list(st.pose) + [0.0] * (6 - len(st.pose))
    motors = []
    for i in range(6):
        m = st.motors[i] if i < len(st.motors) else None
        motors += [int(m.online), m.fault, m.temperature] if m is not None else ["", "", ""]
    return [round(host_time, 6), st.timestamp] + angles[:6] + pose[:6] + \
        [int(st.gripSignal), int(st.enablePower), int(st.state), int(st.isForceFeedbackOpen)] + motors + \
        [st.bus.tx_refused, st.bus.errors, st.bus.missed_replies, st.cycles, st.overruns, st.lastForceTimestamp]


def health_text(h) -> str:
    """One state's health in a line: per motor online/offline, fault and
    temperature, then the bus counters, cycles and overruns, and the time of
    the last force request."""
    if h is None:
        return "health=none"
    motors = " ".join("%d:%s%s/%dC" % (i + 1, "on" if m.online else "OFF", "" if not m.fault else "/fault%d" % m.fault,
                                        m.temperature) for i, m in enumerate(h.motors))
    return "motors=[%s] bus tx_refused=%d errors=%d missed=%d cycles=%d overruns=%d last_force=%d" % (
        motors, h.bus_tx_refused, h.bus_errors, h.bus_missed_replies, h.cycles, h.overruns, h.last_force_ms)


def contact_text(c) -> str:
    """The contact the arm renders, for a state's line; empty when none."""
    if c is None:
        return ""
    return " contact=[fade %.2f depth %.1f mm stiffness %.0f N/m proxy (%s) normal (%s)]" % (
        c.fade, c.depth * 1000.0, c.stiffness, ", ".join("%.4f" % v for v in c.proxy),
        ", ".join("%.3f" % v for v in c.normal))


def plot_angles(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UsageError("--plot needs matplotlib (Debian package python3-matplotlib)") from None
    if not rows:
        raise ArmError("no states to plot")
    t0 = rows[0][1]
    t = [(r[1] - t0) / 1000.0 for r in rows]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for j in range(6):
        ax.plot(t, [r[2 + j] for r in rows], label="joint %d (%s)" % (j + 1, JOINT_NAMES[j]))
    ax.set_xlabel("time (s, arm clock)")
    ax.set_ylabel("angle (rad)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    fig.tight_layout()
    try:
        fig.savefig(path, dpi=100)
    except (OSError, ValueError) as e:
        raise UsageError("cannot write the plot %s: %s" % (path, e)) from None
    finally:
        plt.close(fig)


def run_states(args, out) -> int:
    rows = []
    writer = None
    csv_file = open(args.csv, "w", newline="") if args.csv else None
    try:
        if csv_file:
            writer = csv.writer(csv_file)
            writer.writerow(STATE_FIELDS)
        end = time.time() + args.seconds if args.seconds else None
        with StateSubscriber(args.host, args.state_port) as sub:
            while True:
                left = None if end is None else end - time.time()
                if left is not None and left <= 0:
                    break
                try:
                    state = sub.get(timeout=5.0 if left is None else min(5.0, left + 0.1))
                except ArmError:
                    if end is not None and time.time() >= end:
                        break
                    raise
                if state.stale:
                    if not args.quiet:
                        out.write("stale: no state for %.0f ms\n" % ((time.time() - state.host_time) * 1000))
                    continue
                st = state.message
                row = state_row(state.host_time, st)
                rows.append(row)
                if writer:
                    writer.writerow(row)
                if not args.quiet:
                    out.write("%d angles=[%s] grip=%d hold=%d state=%d ff=%d %s%s\n" % (
                        st.timestamp, ", ".join("%.4f" % a for a in row[2:8]), row[14], row[15], row[16],
                        row[17], health_text(state.health), contact_text(state.contact)))
                    out.flush()
                if args.count and len(rows) >= args.count:
                    break
    except KeyboardInterrupt:
        pass
    finally:
        if csv_file:
            csv_file.close()
    if args.plot:
        plot_angles(rows, args.plot)
    return 0


def run_request(args, out) -> int:
    with Arm(args.host, request_port=args.port, state_port=args.state_port, timeout=args.timeout) as arm:
        try:
            if args.cmd == "id":
                out.write(arm.get_id() + "\n")
                return 0
            if args.cmd in ("hold", "release"):
                arm.enable_power(args.cmd == "hold")
            elif args.cmd == "init":
                arm.init()
            elif args.cmd == "zero":
                arm.set_zero()
            elif args.cmd == "sync":
                sync_with_progress(arm, args)
            elif args.cmd == "force":
                arm.open_force_feedback(args.switch == "on")
            elif args.cmd == "wrench":
                v = args.values + [0.0] * (6 - len(args.values))
                arm.force_feedback(v[:3], v[3:])
            else:
                arm.sync_time(args.ms)
        except Refused as e:
            # The arm's refusal without a reason is printed as before: "refused".
            reason = e.answer.error if e.answer is not None else e.reason
            out.write("refused" + (": " + reason if reason else "") + "\n")
            return 1
    out.write("ok\n")
    return 0


def move_progress(target):
    def describe(state, elapsed):
        if state is None or state.stale:
            return "moving: %.1f s (no state stream to follow)" % elapsed
        left = [abs(t - a) for t, a in zip(target, state.angles)]
        j = max(range(6), key=lambda i: left[i])
        return "moving: %.1f s, %.3f rad to go (joint %d %s)" % (elapsed, left[j], j + 1, JOINT_NAMES[j])
    return describe


def sync_with_progress(arm, args) -> None:
    if args.quiet:
        arm.sync_pose(args.angles)
        return
    watcher = Watcher(ProgressLine(), args.host, args.state_port, move_progress(args.angles))
    watcher.start()
    outcome = "move refused or not arrived"
    try:
        arm.sync_pose(args.angles)
        outcome = "move ended"
    finally:
        watcher.stop("%s after %.1f s" % (outcome, time.monotonic() - watcher.start_time))


IDENTIFY_DONE = "identify motion done"
IDENTIFY_STOPPED = "identify motion stopped"
IDENTIFY_REFUSED = "RobotIdentify refused"
# The motion's own limit is the travel to zero at 0.25 rad/s plus 242 s;
# this covers it from any pose within the end stops.
IDENTIFY_LIMIT_S = 242 + 6 * 3.0 / 0.25 + 30


def run_identify(args, out) -> int:
    from .console import Console
    with Console(args.host, args.console_port) as con:
        con.wait_ready(20.0)
        con.send("robot identify")
        first = con.wait_for(["RobotIdentify", "Arm not ready"], 10.0)
        if first is None:
            raise ArmError("the console did not answer `robot identify` within 10 s")
        if first.startswith(IDENTIFY_REFUSED) or "Arm not ready" in first:
            out.write("refused: %s\n" % first)
            return 1
        watcher = None
        if not args.quiet:
            watcher = Watcher(ProgressLine(), args.host, args.state_port,
                              lambda st, t: "identification: %.0f s of about 200 s" % t)
            watcher.start()
        end = con.wait_for([IDENTIFY_DONE, IDENTIFY_STOPPED], IDENTIFY_LIMIT_S)
        if watcher is not None:
            watcher.stop("identification: %s" % (end or "no end seen within %.0f s" % IDENTIFY_LIMIT_S))
    if end is not None and IDENTIFY_DONE in end:
        out.write("ok\n")
        return 0
    out.write("failed: %s\n" % (end or "no end seen"))
    return 1


def run_record(args, out) -> int:
    from .recording import EpisodeWriter, board_facts
    with Arm(args.host, request_port=args.port, state_port=args.state_port, timeout=args.timeout) as arm:
        facts = board_facts(args.host, args.console_port, arm)
    facts["source"] = "armctl record"
    writer = EpisodeWriter(args.file, None, facts)
    end = time.monotonic() + args.seconds if args.seconds else None
    sub = None
    try:
        sub = StateSubscriber(args.host, args.state_port)
        while end is None or time.monotonic() < end:
            try:
                state = sub.get(timeout=1.0 if end is None else max(0.05, min(1.0, end - time.monotonic())))
            except ArmError:
                if sub.ended:
                    raise
                continue
            if not state.stale:
                writer.add(state)
                if args.count and writer.steps >= args.count:
                    break
    except KeyboardInterrupt:
        pass
    finally:
        writer.close(sub.rule.period if sub is not None else None)
        if sub is not None:
            sub.close()
    if not args.quiet:
        out.write("recorded %d states to %s\n" % (writer.steps, args.file))
    return 0


def run_replay(args, out) -> int:
    from .recording import read_episode, scenario_lines
    ep = read_episode(args.file)
    if args.to_scenario:
        lines = scenario_lines(ep, rate=args.rate, start=args.start)
        with open(args.to_scenario, "w") as f:
            f.write("\n".join(lines) + "\n")
        out.write("wrote %d scenario lines to %s (quorbilant-sim --scenario %s)\n" % (
            len(lines), args.to_scenario, args.to_scenario))
        return 0
    from . import replay
    return replay.run(ep, args, out)


def view_dir() -> str:
    from .view import DEFAULT_DIR
    return DEFAULT_DIR


def build_parser() -> argparse.ArgumentParser:
    p = Parser(prog="armctl", description="Drive the arm over its protocol.",
               epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="the arm's address (default 127.0.0.1, the simulator)")
    p.add_argument("--ports", "--base", dest="base", type=base, default=8000, metavar="BASE",
                   help="port base: requests on BASE+7, states on BASE+6, console on BASE+22")
    p.add_argument("--port", type=port, help="request port (overrides --ports)")
    p.add_argument("--state-port", type=port, help="state port (overrides --ports)")
    p.add_argument("--console-port", type=port, help="TCP console port (overrides --ports)")
    p.add_argument("--timeout", type=positive, default=30.0, help="seconds to wait for an answer (default 30)")
    sub = p.add_subparsers(dest="cmd", required=True, parser_class=Parser, metavar="COMMAND")

    def command(name, text):
        return sub.add_parser(name, help=text, description=text)
    command("id", "Print the arm's identifier (32 hex digits).")
    command("hold", "Hold the arm where it stands (drag teaching off).")
    command("release", "Let the hand move the arm (drag teaching); granted only while the grip is held.")
    command("init", "Re-initialise the arm control: position mode, motors enabled, holding.")
    command("zero", "Take the present posture as every joint's zero (no check; `armctl calibrate` guides it).")
    s = command("sync", "Move to six joint angles along jerk-limited profiles; answers when the move has "
                        "ended (up to about 20 s), with a progress line on standard error.")
    s.add_argument("angles", type=finite, nargs=6, metavar="A", help="joint angles 1 to 6, rad, host convention")
    s.add_argument("--quiet", action="store_true", help="no progress line")
    s = command("force", "Switch force feedback on or off.")
    s.add_argument("switch", choices=["on", "off"], help="on or off")
    s = command("wrench", "Send a force (N) and torque to render (rendered in drag with force feedback on).")
    s.add_argument("values", type=finite, nargs="+", metavar="V", help="FX FY FZ, or FX FY FZ TX TY TZ")
    s = command("time", "Set the arm's clock.")
    s.add_argument("ms", type=count, nargs="?", help="ms since 1970 UTC (default: the host's clock now)")
    s = command("states", "Stream state messages: printed, recorded to CSV, and/or the angles plotted.")
    s.add_argument("--count", type=count, default=0, metavar="N", help="stop after N states (default: no limit)")
    s.add_argument("--seconds", type=non_negative, default=0.0, metavar="S", help="stop after S seconds (default: no limit)")
    s.add_argument("--csv", metavar="FILE", help="write every state as a CSV row here")
    s.add_argument("--plot", metavar="FILE.png", help="plot the joint angles over time into this picture")
    s.add_argument("--quiet", action="store_true", help="print nothing per state")
    s = command("identify", "Run the motion that identifies the arm's dynamics (about 200 s of wide sweeps: "
                            "clear the space around the arm) through the TCP console, with a progress line.")
    s.add_argument("--quiet", action="store_true", help="no progress line")
    s = command("record", "Record the leader's state stream as an HDF5 episode (docs/recording.md): joints, "
                          "grip and clocks, with the arm's identifier, parameters and firmware version.")
    s.add_argument("file", metavar="FILE", help="the episode to write (.h5)")
    s.add_argument("--seconds", type=non_negative, default=0.0, metavar="S",
                   help="stop after S seconds (default: until Ctrl-C)")
    s.add_argument("--count", type=count, default=0, metavar="N", help="stop after N states")
    s.add_argument("--quiet", action="store_true", help="no summary at the end")
    s = command("replay", "Play an episode into the live view at its own pace, or write a scenario "
                          "in which the simulated operator's hand repeats it.")
    s.add_argument("file", metavar="FILE", help="an episode written by armctl record or teleop --record")
    from .view import listen_address
    s.add_argument("--listen", type=listen_address, default="127.0.0.1:8080", metavar="HOST:PORT",
                   help="address of the view (default 127.0.0.1:8080; port 0 picks one)")
    s.add_argument("--dir", default=os.environ.get("QUORBILANT_VIEW_DIR", view_dir()),
                   help="the built page (default Tools/view/dist, made by `make view`)")
    s.add_argument("--speed", type=positive, default=1.0, help="times as fast as recorded (default 1)")
    s.add_argument("--loop", action="store_true", help="start again at the end (until Ctrl-C)")
    s.add_argument("--wait", type=non_negative, default=0.0, metavar="S",
                   help="seconds to wait for a page to open before playing (default 0)")
    s.add_argument("--to-scenario", metavar="OUT", help="write a scenario for quorbilant-sim instead")
    s.add_argument("--rate", type=positive, default=20.0,
                   help="with --to-scenario: hand moves per second and joint (default 20)")
    s.add_argument("--start", type=positive, default=4.0, metavar="S",
                   help="with --to-scenario: world time of the episode's first step (default 4; the arm is "
                        "initialised 2 s before and put in drag)")
    from . import calibrate
    calibrate.add_arguments(sub.add_parser("calibrate", help="set the joints' zero with the operator, checked",
                                           description=calibrate.__doc__,
                                           formatter_class=argparse.RawDescriptionHelpFormatter))
    from . import teleop
    teleop.add_arguments(sub.add_parser("teleop", help="a simulated follower on the leader's states", description=teleop.__doc__,
                                        formatter_class=argparse.RawDescriptionHelpFormatter))
    from . import view
    view.add_arguments(sub.add_parser("view", help="live view in a browser", description=view.__doc__,
                                      formatter_class=argparse.RawDescriptionHelpFormatter))
    return p


def main(argv: Optional[List[str]] = None, out=sys.stdout) -> int:
    try:
        args = build_parser().parse_args(argv)
        if args.port is None:
            args.port = args.base + 7
        if args.state_port is None:
            args.state_port = args.base + 6
        if args.console_port is None:
            args.console_port = args.base + 22
        if args.cmd == "wrench" and len(args.values) not in (3, 6):
            raise UsageError("wrench takes FX FY FZ or FX FY FZ TX TY TZ")
        if args.cmd == "time" and args.ms is not None:
            try:
                sync_ms(args.ms)   # before anything is connected
            except ValueError as e:
                raise UsageError(str(e)) from None
        for opt in ("csv", "plot", "to_scenario", "record"):
            if getattr(args, opt, None):
                writable(getattr(args, opt))
        if args.cmd == "states":
            return run_states(args, out)
        if args.cmd == "teleop":
            from . import teleop
            return teleop.run(args, out)
        if args.cmd == "view":
            from . import view
            return view.run(args, out)
        if args.cmd == "identify":
            return run_identify(args, out)
        if args.cmd == "record":
            writable(args.file)
            return run_record(args, out)
        if args.cmd == "replay":
            return run_replay(args, out)
        if args.cmd == "calibrate":
            from . import calibrate
            return calibrate.run(args, out)
        return run_request(args, out)
    except UsageError as e:
        sys.stderr.write("armctl: %s\n" % e)
        return 2
    except ArmError as e:
        sys.stderr.write("armctl: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return closed_pipe()


def closed_pipe() -> int:
    """The reader of standard output went away (`armctl states | head`):
    nothing more to say, and nothing for the interpreter's last flush to
    trip over."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 141
