"""A progress line for armctl's long operations (a move, the identification
motion): rewritten in place on a terminal, one line a second elsewhere, so a
log file gets a readable trail and a terminal no scroll."""
import sys
import threading
import time
from typing import Callable, Optional

from .errors import ArmError
from .states import StateSubscriber


class ProgressLine:
    def __init__(self, stream=None, tty: Optional[bool] = None, every: float = 1.0):
        self.stream = stream if stream is not None else sys.stderr
        self.tty = self.stream.isatty() if tty is None else tty
        self.every = every
        self._last = 0.0
        self._width = 0

    def update(self, text: str) -> None:
        now = time.monotonic()
        if self.tty:
            self.stream.write("\r" + text.ljust(self._width))
            self._width = len(text)
        elif now - self._last >= self.every:
            self._last = now
            self.stream.write(text + "\n")
        else:
            return
        self.stream.flush()

    def done(self, text: str) -> None:
        self.stream.write(("\r" + text.ljust(self._width) if self.tty else text) + "\n")
        self.stream.flush()


class Watcher(threading.Thread):
    """Shows describe(state or None, elapsed seconds) every tenth of a second
    until stop(), from the newest state of the stream; without a state
    stream (another host holds it) describe gets None."""

    def __init__(self, line: ProgressLine, host: str, state_port: int,
                 describe: Callable[[object, float], str]):
        super().__init__(name="armctl-progress", daemon=True)
        self.line, self.host, self.state_port, self.describe = line, host, state_port, describe
        self._ended = threading.Event()
        self.start_time = time.monotonic()

    def run(self) -> None:
        sub = None
        try:
            sub = StateSubscriber(self.host, self.state_port, connect_timeout=1.0)
        except ArmError:
            pass
        try:
            while not self._ended.wait(0.1):
                state = sub.latest() if sub is not None else None
                self.line.update(self.describe(state, time.monotonic() - self.start_time))
        finally:
            if sub is not None:
                sub.close()

    def stop(self, text: str) -> None:
        self._ended.set()
        self.join(2.0)
        self.line.done(text)
