"""armctl view: the arm live in a browser.

A small local web server: it subscribes to the arm's state stream through
the library and serves one page (Tools/view, built by `make view`) that shows
the arm in 3D, live plots and the health fields, with buttons for the safe
requests. States reach the page as server-sent events on /events, each the
whole state message by field name, so fields added to the message show up
on the page without a change here. While the arm is away the page shows
"disconnected" and the server keeps trying; it carries on when the arm is
back.

  armctl [--host H] [--ports BASE] view [--listen 127.0.0.1:PORT] [--dir FOLDER]
"""
import argparse
import http.server
import json
import os
import queue
import socketserver
import sys
import threading
import time
from typing import List, Optional

from google.protobuf import json_format

from .client import Arm
from .errors import ArmError, Refused
from .states import StateSubscriber

_HERE = os.path.dirname(os.path.abspath(__file__))
# Where `make view` puts the page when the package runs from the source tree.
DEFAULT_DIR = os.path.normpath(os.path.join(_HERE, "..", "..", "view", "dist"))
RETRY_S = 0.5
CLIENT_QUEUE = 2000  # about 10 s of states at 5 ms: a stuck page loses the oldest

# The buttons' requests: only those that are safe from a page (no moves,
# no forces, no clock).
ACTIONS = {
    "init": lambda arm: arm.init(),
    "hold": lambda arm: arm.hold(),
    "release": lambda arm: arm.release(),
    "force_on": lambda arm: arm.open_force_feedback(True),
    "force_off": lambda arm: arm.open_force_feedback(False),
    "zero": lambda arm: arm.set_zero(),
}


def state_event(state) -> dict:
    """One State as the page takes it: the message's fields by name (every
    field, defaults included) and what the library derived from them."""
    fields = json_format.MessageToDict(state.message, preserving_proto_field_name=True,
                                       including_default_value_fields=True)
    return {"type": "state", "host_ms": state.host_time * 1000.0, "stale": state.stale,
            "angles": list(state.angles), "grip_held": state.grip_held, "holding": state.holding,
            "mode": state.mode, "fields": fields}


class Hub:
    """The states' fan-out to every open page, and the link's status."""

    def __init__(self):
        self._lock = threading.Lock()
        self._clients: List[queue.Queue] = []
        self.status = {"type": "status", "connected": False, "detail": "connecting"}
        self.environment: Optional[dict] = None
        self.received = 0
        # Functions that take every State as it is published (the recorder).
        self.taps: List = []

    def state(self, state) -> None:
        """One State for the pages, and for whatever taps the stream."""
        self.publish(state_event(state))
        for tap in list(self.taps):
            tap(state)

    def add(self) -> queue.Queue:
        q: queue.Queue = queue.Queue(CLIENT_QUEUE)
        with self._lock:
            self._clients.append(q)
            q.put(json.dumps(self.status))
            if self.environment is not None:
                q.put(json.dumps(self.environment))
        return q

    def pages(self) -> int:
        """How many pages are open on the stream."""
        with self._lock:
            return len(self._clients)

    def remove(self, q: queue.Queue) -> None:
        with self._lock:
            if q in self._clients:
                self._clients.remove(q)

    def publish(self, event: dict) -> None:
        text = json.dumps(event)
        with self._lock:
            if event["type"] == "status":
                self.status = event
            elif event["type"] == "environment":
                self.environment = event
            clients = list(self._clients)
        for q in clients:
            while True:
                try:
                    q.put_nowait(text)
                    break
                except queue.Full:
                    try:
                        q.get_nowait()
                    except queue.Empty:
                        pass


class Feed(threading.Thread):
    """Keeps a StateSubscriber on the arm, and a new one after the arm went
    away, publishing each state and every change of the link."""

    def __init__(self, hub: Hub, host: str, state_port: int):
        super().__init__(name="view-feed", daemon=True)
        self.hub, self.host, self.state_port = hub, host, state_port
        self.stopped = threading.Event()

    def _status(self, connected: bool, detail: str) -> None:
        if self.hub.status.get("connected") != connected or self.hub.status.get("detail") != detail:
            self.hub.publish({"type": "status", "connected": connected, "detail": detail})

    def run(self) -> None:
        while not self.stopped.is_set():
            try:
                with StateSubscriber(self.host, self.state_port, connect_timeout=2.0) as sub:
                    # Ends with the ArmError that ended the connection.
                    for state in sub:
                        if not state.stale:
                            self._status(True, "connected")
                        self.hub.received += 1
                        self.hub.state(state)
                        if self.stopped.is_set():
                            break
            except ArmError as e:
                self._status(False, str(e))
            self.stopped.wait(RETRY_S)


class Handler(http.server.SimpleHTTPRequestHandler):
    server_version = "armctl-view"

    def log_message(self, fmt, *args):  # quiet: the terminal shows the URL only
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        if self.path == "/events":
            return self._events()
        return super().do_GET()

    def do_POST(self):
        if self.path in ("/record/start", "/record/stop"):
            return self._record(self.path.endswith("start"))
        if not self.path.startswith("/request/"):
            return self.send_error(404)
        name = self.path[len("/request/"):]
        if name not in ACTIONS:
            return self._json(404, {"ok": False, "answer": "no such request: %s" % name})
        # A request from another site's page open in the same browser (a
        # cross-origin form post) is turned away.
        origin = self.headers.get("Origin")
        if origin and origin != "http://%s" % self.headers.get("Host", ""):
            return self._json(403, {"ok": False, "answer": "request from another origin refused"})
        try:
            self.server.app.request(name)
            self._json(200, {"ok": True, "answer": "ok"})
        except Refused as e:
            reason = e.answer.error if e.answer is not None else e.reason
            self._json(200, {"ok": False, "answer": "refused" + (": " + reason if reason else "")})
        except (ArmError, OSError) as e:
            self._json(200, {"ok": False, "answer": str(e)})

    def _record(self, start: bool) -> None:
        """The page's record button: an episode of the states it shows."""
        origin = self.headers.get("Origin")
        if origin and origin != "http://%s" % self.headers.get("Host", ""):
            return self._json(403, {"ok": False, "answer": "request from another origin refused"})
        rec = self.server.app.recorder
        try:
            self._json(200, {"ok": True, "answer": rec.start() if start else rec.stop()})
        except ArmError as e:
            self._json(200, {"ok": False, "answer": str(e)})

    def _json(self, code: int, body: dict) -> None:
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _events(self):
        hub = self.server.app.hub
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        q = hub.add()
        try:
            while True:
                try:
                    items = [q.get(timeout=5.0)]
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    continue
                while len(items) < 64:
                    try:
                        items.append(q.get_nowait())
                    except queue.Empty:
                        break
                self.wfile.write("".join("data: %s\n\n" % t for t in items).encode())
                self.wfile.flush()
        except OSError:
            pass  # the page went away
        finally:
            hub.remove(q)


class PageRecorder:
    """The record button: the states the view shows, as an HDF5 episode
    (docs/recording.md) in a folder of the server's, named for the time it
    began."""

    def __init__(self, hub: Hub, folder: str, app: "App"):
        self.hub, self.folder, self.app = hub, folder, app
        self.writer = None
        self._lock = threading.Lock()

    def start(self) -> str:
        from .recording import EpisodeWriter
        with self._lock:
            if self.writer is not None:
                return "recording to %s" % self.writer.path
            if self.app.replay:
                raise ArmError("this view plays a recording: nothing to record")
            path = os.path.join(self.folder, time.strftime("episode-%Y%m%d-%H%M%S.h5"))
            self.writer = EpisodeWriter(path, None, {"source": "armctl view"})
            self.hub.taps.append(self._add)
            return "recording to %s" % path

    def _add(self, state) -> None:
        with self._lock:
            if self.writer is not None and not state.stale:
                self.writer.add(state)

    def stop(self) -> str:
        with self._lock:
            if self.writer is None:
                raise ArmError("not recording")
            self.hub.taps.remove(self._add)
            w, self.writer = self.writer, None
            w.close()
            return "wrote %d states to %s" % (w.steps, w.path)


class ViewServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class App:
    """The view's server and feed; start() returns once it listens."""

    def __init__(self, host: str, request_port: int, state_port: int, listen: str = "127.0.0.1:8080",
                 folder: str = DEFAULT_DIR, replay: bool = False, record_dir: str = "."):
        if not os.path.isfile(os.path.join(folder, "index.html")):
            raise ArmError("the page is not built in %s: run `make view` (it installs the page's packages "
                           "with npm and copies them there)" % folder)
        self.host, self.request_port, self.state_port = host, request_port, state_port
        self.folder = folder
        self.hub = Hub()
        addr, _, p = listen.rpartition(":")
        self.listen = (addr or "127.0.0.1", int(p))
        self.httpd: Optional[ViewServer] = None
        self.feed: Optional[Feed] = None
        self._arm: Optional[Arm] = None
        self._lock = threading.Lock()
        # A replay (armctl replay) shows a recording: no arm takes its buttons.
        self.replay = replay
        self.recorder = PageRecorder(self.hub, record_dir, self)

    def start(self, feed: bool = True) -> str:
        """Serves the page; with feed, states from a subscriber of its own
        (else from one given to attach())."""
        folder = self.folder

        class H(Handler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

        try:
            self.httpd = ViewServer(self.listen, H)
        except OSError as e:
            raise ArmError("cannot listen on %s:%d: %s (pick another with --listen 127.0.0.1:PORT)"
                           % (self.listen[0], self.listen[1], e.strerror or e)) from None
        self.httpd.app = self
        threading.Thread(target=self.httpd.serve_forever, name="view-http", daemon=True).start()
        if feed:
            self.feed = Feed(self.hub, self.host, self.state_port)
            self.feed.start()
        host, p = self.httpd.server_address[:2]
        return "http://%s:%d/" % (host, p)

    def attach(self, sub: StateSubscriber, arm: Arm, lock: threading.Lock) -> None:
        """States and requests through the caller's connections: the board
        serves one connection at a time on each port, so a program that is
        connected itself (armctl teleop) shares its own; it holds lock
        whenever it uses arm."""
        self._arm, self._lock = arm, lock
        sub.subscribe(self.hub.state)
        self.hub.publish({"type": "status", "connected": True, "detail": "connected"})

    def request(self, name: str) -> None:
        """One of ACTIONS; Refused or ArmError as the library raises them."""
        if self.replay:
            raise ArmError("this view plays a recording: no arm takes requests here")
        if self._arm is not None:
            with self._lock:
                ACTIONS[name](self._arm)
            return
        with Arm(self.host, request_port=self.request_port, state_port=self.state_port, timeout=10.0,
                 connect_timeout=2.0) as arm:
            ACTIONS[name](arm)

    def publish(self, event: dict) -> None:
        """An event of the caller's own for the open pages: "follower" (a
        teleoperation's follower arm and contact force) or "environment"
        (its shapes, kept for pages that open later)."""
        self.hub.publish(event)

    def stop(self) -> None:
        try:
            self.recorder.stop()
        except ArmError:
            pass
        if self.feed:
            self.feed.stopped.set()
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()


def listen_address(text: str) -> str:
    addr, sep, p = text.rpartition(":")
    try:
        v = int(p)
    except ValueError:
        v = -1
    if not sep or not 0 <= v <= 65535:
        raise argparse.ArgumentTypeError("not HOST:PORT: %r (e.g. 127.0.0.1:8080; port 0 picks a free one)"
                                         % text)
    return text


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--listen", type=listen_address, default="127.0.0.1:8080",
                   help="address and port to serve the page on (default 127.0.0.1:8080; port 0 picks one)")
    p.add_argument("--dir", default=os.environ.get("QUORBILANT_VIEW_DIR", DEFAULT_DIR),
                   help="the built page (default Tools/view/dist, made by `make view`)")
    p.add_argument("--record-dir", default=".", metavar="FOLDER",
                   help="where the page's record button writes its episodes (default: this folder)")


def run(args, out=sys.stdout) -> int:
    if not os.path.isdir(args.record_dir):
        raise ArmError("no folder %s for the recordings (--record-dir)" % args.record_dir)
    app = App(args.host, args.port, args.state_port, args.listen, args.dir, record_dir=args.record_dir)
    url = app.start()
    out.write("live view: %s (arm at %s, states on port %d; Ctrl-C ends)\n" % (url, args.host, args.state_port))
    out.flush()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        app.stop()
    return 0
