"""armctl replay: an episode played into the live view at its recorded pace
(or --speed times as fast): the leader's angles, grip and joints' motion as
states, and in a teleoperation's episode the follower and its contact force.
The page is the live one; its buttons say that no arm is behind a replay."""
import math
import sys
import time

from .messages import pb
from .states import State


def state_of(ep: dict, i: int, now: float) -> State:
    """Step i as a state message, as the arm would have sent it."""
    msg = pb.MainArmStates(timestamp=int(ep["board_ms"][i]), enablePower=False, state=2)
    msg.angle.angle.extend(float(x) for x in ep["qpos"][i])
    if "grip" in ep:
        msg.gripSignal = not bool(ep["grip"][i])
    for name, field in (("qvel", msg.velocity), ("effort", msg.torque)):
        if name in ep and not any(math.isnan(float(x)) for x in ep[name][i]):
            field.extend(float(x) for x in ep[name][i])
    return State.from_message(msg, now)


def play(ep: dict, app, speed: float = 1.0, stop=lambda: False) -> int:
    """Publishes every step at its time; returns the steps shown."""
    from .view import state_event
    t = ep["timestamp"]
    start = time.monotonic()
    shown = 0
    for i in range(len(t)):
        if stop():
            break
        delay = (float(t[i] - t[0])) / speed - (time.monotonic() - start)
        if delay > 0:
            time.sleep(delay)
        now = time.time()
        app.publish(state_event(state_of(ep, i, now)))
        if "follower_qpos" in ep:
            app.publish({"type": "follower", "host_ms": now * 1000.0, "angles": [float(x) for x in ep["follower_qpos"][i]],
                         "tool": [], "force": [float(x) for x in ep["contact_force"][i]], "sent": []})
        shown += 1
    return shown


def run(ep: dict, args, out=sys.stdout) -> int:
    from . import view
    app = view.App(args.host, args.port, args.state_port, args.listen, args.dir, replay=True)
    url = app.start(feed=False)
    app.publish({"type": "status", "connected": True, "detail": "replay of %s" % args.file})
    out.write("replay: %s (%d steps, %.1f s; Ctrl-C ends)\n" % (url, len(ep["timestamp"]),
                                                              float(ep["timestamp"][-1] - ep["timestamp"][0])
                                                              if len(ep["timestamp"]) else 0.0))
    out.flush()
    try:
        end = time.monotonic() + args.wait
        while args.wait and app.hub.pages() == 0 and time.monotonic() < end:
            time.sleep(0.05)
        while True:
            shown = play(ep, app, args.speed)
            if not args.loop:
                break
        out.write("replayed %d steps\n" % shown)
    except KeyboardInterrupt:
        pass
    finally:
        app.stop()
    return 0
