"""The board's TCP console (port BASE+22): the shell a person types into on
the serial port, with the same log lines. Commands that have no request of
their own (the identification motion, saving parameters) go through it."""
import re
import socket
import time
from typing import Callable, Iterable, Optional

from .client import DEFAULT_HOST, open_socket
from .errors import ArmError

CONSOLE_OFFSET = 22
# The shell's colour and cursor sequences, left out of what a caller reads.
_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x08\x0b-\x1f\x7f]")


class Console:
    """One connection to the TCP console. send() types a line and Enter;
    lines() yields what the board prints, line by line, without the
    terminal's escape sequences."""

    def __init__(self, host: str = DEFAULT_HOST, port: int = 8000 + CONSOLE_OFFSET, connect_timeout: float = 5.0):
        self.sock = open_socket(host, port, connect_timeout, 0.2)
        self._buf = ""

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def wait_ready(self, timeout: float) -> bool:
        """Whether the board said it took the connection (its "connected"
        log line) within timeout s. Through the simulator's forwards the
        host's connect succeeds at once, while a board that has just started
        takes the connection only seconds later: a line typed before that
        waits, and its answer with it."""
        return self.wait_until(lambda line: "TCPs" in line and "connected" in line, timeout) is not None

    def send(self, line: str) -> None:
        try:
            self.sock.sendall(line.encode("utf-8") + b"\r")
        except OSError as e:
            raise ArmError("the console connection failed: %s" % (e.strerror or e)) from None

    def read_line(self, timeout: float) -> Optional[str]:
        """The next whole line (without its end), or None after timeout s."""
        end = time.monotonic() + timeout
        while True:
            for sep in ("\n", "\r"):
                i = self._buf.find(sep)
                if i >= 0:
                    line, self._buf = self._buf[:i], self._buf[i + 1:]
                    line = _ESCAPES.sub("", line).strip()
                    if line:
                        return line
                    break
            else:
                if time.monotonic() >= end:
                    return None
                try:
                    data = self.sock.recv(4096)
                except socket.timeout:
                    continue
                except OSError as e:
                    raise ArmError("the console connection failed: %s" % (e.strerror or e)) from None
                if not data:
                    raise ArmError("the board closed the console connection")
                self._buf += data.decode("utf-8", errors="replace")

    def wait_for(self, texts: Iterable[str], timeout: float) -> Optional[str]:
        """The first line holding one of texts, or None after timeout s."""
        texts = list(texts)
        return self.wait_until(lambda line: any(t in line for t in texts), timeout)

    def wait_until(self, wanted: Callable[[str], bool], timeout: float) -> Optional[str]:
        """The first line for which wanted(line) holds, or None after timeout s."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            line = self.read_line(left)
            if line is None:
                return None
            if wanted(line):
                return line

    def ask(self, command: str, wanted: Callable[[str], bool], timeout: float = 2.0) -> Optional[str]:
        """Types command and returns the first line of its answer that
        wanted() takes, or None."""
        self.send(command)
        return self.wait_until(wanted, timeout)
