"""armctl: drive the arm from the host over its protocol.

  armctl [--host H] [--base BASE | --port P --state-port P] COMMAND [ARGS]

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

Ports: the request port is BASE+7 and the state port BASE+6 (BASE 8000 by
default, as the simulator's --ports). Exit status: 0 when the arm answered
success, 1 when it refused (its error text is printed), 2 when it cannot be
reached or a usage error.
"""
import argparse
import csv
import sys
import time

from .client import ArmClient, ArmError, StateStream

STATE_FIELDS = ["host_time", "timestamp"] + ["angle%d" % i for i in range(1, 7)] + \
    ["pose%d" % i for i in range(1, 7)] + ["gripSignal", "enablePower", "state", "isForceFeedbackOpen"]


def state_row(host_time, st):
    angles = list(st.angle.angle) + [0.0] * (6 - len(st.angle.angle))
    pose = list(st.pose) + [0.0] * (6 - len(st.pose))
    return [round(host_time, 6), st.timestamp] + angles[:6] + pose[:6] + \
        [int(st.gripSignal), int(st.enablePower), int(st.state), int(st.isForceFeedbackOpen)]


def answer_status(resp, out):
    if resp.WhichOneof("RespBody") == "id":
        out.write(resp.id + "\n")
        return 0
    if resp.success:
        out.write("ok\n")
        return 0
    out.write("refused" + (": " + resp.error if resp.error else "") + "\n")
    return 1


def plot_angles(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    if not rows:
        raise ArmError("no states to plot")
    t0 = rows[0][1]
    t = [(r[1] - t0) / 1000.0 for r in rows]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for j in range(6):
        ax.plot(t, [r[2 + j] for r in rows], label="joint %d" % (j + 1))
    ax.set_xlabel("time (s, arm clock)")
    ax.set_ylabel("angle (rad)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def run_states(args, out):
    rows = []
    writer = None
    csv_file = open(args.csv, "w", newline="") if args.csv else None
    try:
        if csv_file:
            writer = csv.writer(csv_file)
            writer.writerow(STATE_FIELDS)
        end = time.time() + args.seconds if args.seconds else None
        with StateStream(args.host, args.state_port) as stream:
            for host_time, st in stream:
                row = state_row(host_time, st)
                rows.append(row)
                if writer:
                    writer.writerow(row)
                if not args.quiet:
                    out.write("%d angles=[%s] grip=%d hold=%d state=%d ff=%d\n" % (
                        st.timestamp, ", ".join("%.4f" % a for a in row[2:8]), row[14], row[15], row[16],
                        row[17]))
                    out.flush()
                if args.count and len(rows) >= args.count:
                    break
                if end and time.time() >= end:
                    break
    except KeyboardInterrupt:
        pass
    finally:
        if csv_file:
            csv_file.close()
    if args.plot:
        plot_angles(rows, args.plot)
    return 0


def main(argv=None, out=sys.stdout):
    p = argparse.ArgumentParser(prog="armctl", description="Drive the arm over its protocol.",
                                epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--base", type=int, default=8000, help="port base: request BASE+7, states BASE+6")
    p.add_argument("--port", type=int, help="request port (overrides --base)")
    p.add_argument("--state-port", type=int, help="state port (overrides --base)")
    p.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for an answer")
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("id")
    sub.add_parser("hold")
    sub.add_parser("release")
    sub.add_parser("init")
    sub.add_parser("zero")
    s = sub.add_parser("sync")
    s.add_argument("angles", type=float, nargs=6)
    s = sub.add_parser("force")
    s.add_argument("switch", choices=["on", "off"])
    s = sub.add_parser("wrench")
    s.add_argument("values", type=float, nargs="+", metavar="V")
    s = sub.add_parser("time")
    s.add_argument("ms", type=int, nargs="?")
    s = sub.add_parser("states")
    s.add_argument("--count", type=int, default=0)
    s.add_argument("--seconds", type=float, default=0.0)
    s.add_argument("--csv")
    s.add_argument("--plot")
    s.add_argument("--quiet", action="store_true")
    args = p.parse_args(argv)
    if args.port is None:
        args.port = args.base + 7
    if args.state_port is None:
        args.state_port = args.base + 6
    if args.cmd == "wrench" and len(args.values) not in (3, 6):
        p.error("wrench takes FX FY FZ or FX FY FZ TX TY TZ")

    try:
        if args.cmd == "states":
            return run_states(args, out)
        with ArmClient(args.host, args.port, timeout=args.timeout) as arm:
            if args.cmd == "id":
                resp = arm.get_id()
            elif args.cmd in ("hold", "release"):
                resp = arm.enable_power(args.cmd == "hold")
            elif args.cmd == "init":
                resp = arm.init()
            elif args.cmd == "zero":
                resp = arm.set_zero()
            elif args.cmd == "sync":
                resp = arm.sync_pose(args.angles)
            elif args.cmd == "force":
                resp = arm.open_force_feedback(args.switch == "on")
            elif args.cmd == "wrench":
                v = args.values + [0.0] * (6 - len(args.values))
                resp = arm.force_feedback(v[:3], v[3:])
            else:
                resp = arm.sync_time(args.ms)
            return answer_status(resp, out)
    except ArmError as e:
        sys.stderr.write("armctl: %s\n" % e)
        return 2
