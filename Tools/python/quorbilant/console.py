"""The board's TCP console (port BASE+22, docs/console.md): the shell a person
types into on the serial port, with the same log lines. Commands that have no
request of their own (the identification motion, parameters in memory) go
through it. Hold a connection only as long as a few commands take.

    with Console("127.0.0.1", 8022) as con:
        print(con.params()["force_type"])
        con.set_params({"force_type": 0})
"""
import json
import re
import socket
import time
from typing import Callable, Iterable, Optional

from .client import DEFAULT_BASE, DEFAULT_HOST, open_socket
from .errors import ArmError

CONSOLE_OFFSET = 22
PROMPT = "mirewind@quorbilant: "
# The shell's colour and cursor sequences, left out of what a caller reads.
_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x08\x0b-\x1f\x7f]")


def console_port(base: int = DEFAULT_BASE) -> int:
    return base + CONSOLE_OFFSET


class Console:
    """One connection to the TCP console. command() types a line and returns
    what the board printed up to the next prompt; send() only types it, and
    lines() / wait_for() read what the board prints, line by line, without
    the terminal's escape sequences."""

    def __init__(self, host: str = DEFAULT_HOST, port: int = DEFAULT_BASE + CONSOLE_OFFSET,
                 connect_timeout: float = 5.0, timeout: float = 5.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.sock: Optional[socket.socket] = open_socket(host, port, connect_timeout, 0.2)
        self._buf = ""
        self._synced = False

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self) -> "Console":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _recv(self) -> bool:
        """One read into the buffer; False when nothing came within the
        socket's short time-out."""
        if self.sock is None:
            raise ArmError("the console connection is closed")
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return False
        except OSError as e:
            raise ArmError("console at %s:%d: %s" % (self.host, self.port, e.strerror or e)) from None
        if not data:
            raise ArmError("the console at %s:%d closed the connection" % (self.host, self.port))
        self._buf += data.decode("utf-8", errors="replace")
        return True

    def wait_ready(self, timeout: float) -> bool:
        """Whether the board said it took the connection (its "connected"
        log line) within timeout s. Through the simulator's forwards the
        host's connect succeeds at once, while a board that has just started
        takes the connection only seconds later: a line typed before that
        waits, and its answer with it."""
        return self.wait_until(lambda line: "TCPs" in line and "connected" in line, timeout) is not None

    def send(self, line: str) -> None:
        if self.sock is None:
            raise ArmError("the console connection is closed")
        try:
            self.sock.sendall(line.encode("utf-8") + b"\r")
        except OSError as e:
            raise ArmError("console at %s:%d: %s" % (self.host, self.port, e.strerror or e)) from None

    def command(self, line: str) -> str:
        """What the console printed for one command up to the next prompt
        (its echo taken off; log lines that came meanwhile included), zero
        bytes taken out."""
        if not self._synced:
            # An empty line first: its prompt ends whatever was on its way.
            self._synced = True
            self.command("")
        self._buf = ""
        self.send(line)
        end = time.monotonic() + self.timeout
        while PROMPT not in self._buf:
            if time.monotonic() >= end:
                raise ArmError("the console at %s:%d did not answer %r within %g s (another console client "
                               "holds it?)" % (self.host, self.port, line, self.timeout))
            self._recv()
        at = self._buf.find(PROMPT)
        data, self._buf = self._buf[:at], self._buf[at + len(PROMPT):].lstrip("\0")
        echo = line + "\r\n"
        at = data.find(echo)
        if at >= 0:
            data = data[at + len(echo):]
        return data.replace("\0", "")

    def params(self) -> dict:
        """The parameters in memory (`param get`)."""
        reply = self.command("param get")
        for row in reply.splitlines():
            if row.startswith("{"):
                try:
                    return json.loads(row)
                except ValueError:
                    break
        raise ArmError("the console gave no parameters: %r" % reply[:200])

    def set_params(self, changes: dict) -> None:
        """`param set` of the given keys, in memory only (no `param save`);
        ArmError with the board's reason when it refuses them."""
        text = json.dumps(changes, separators=(",", ":"))
        reply = self.command("param set " + text)
        if "set param failed" in reply:
            why = [r for r in reply.splitlines() if "refused" in r or "Error" in r]
            raise ArmError("the board refused param set %s%s" % (text, (": " + why[-1]) if why else ""))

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
                self._recv()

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
