"""The board's command line over TCP (port BASE+22, docs/console.md): one
line at a time, its reply read up to the next prompt. The console serves
one client at a time, so hold a connection only as long as a few commands
take.

    with Console("127.0.0.1", 8022) as con:
        print(con.params()["force_type"])
        con.set_params({"force_type": 0})
"""
import json
import socket
import time
from typing import Optional

from .client import DEFAULT_BASE, open_socket
from .errors import ArmError

CONSOLE_OFFSET = 22
PROMPT = b"mirewind@quorbilant: \0"


def console_port(base: int = DEFAULT_BASE) -> int:
    return base + CONSOLE_OFFSET


class Console:
    def __init__(self, host: str, port: int, timeout: float = 5.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.sock: Optional[socket.socket] = open_socket(host, port, timeout, timeout)
        self._synced = False

    def __enter__(self) -> "Console":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def command(self, line: str) -> str:
        """What the console printed for one command up to the next prompt
        (its echo taken off; log lines that came meanwhile included), zero
        bytes taken out."""
        if not self._synced:
            # An empty line first: its prompt ends whatever was on its way.
            self._synced = True
            self.command("")
        self._send(line.encode() + b"\r")
        data = self._read_to_prompt(line)
        echo = line.encode() + b"\r\n"
        at = data.find(echo)
        if at >= 0:
            data = data[at + len(echo):]
        return data.replace(b"\0", b"").decode("utf-8", "replace")

    def _send(self, data: bytes) -> None:
        if self.sock is None:
            raise ArmError("the console connection is closed")
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ArmError("console at %s:%d: %s" % (self.host, self.port, e.strerror or e)) from None

    def _read_to_prompt(self, line: str) -> bytes:
        data = b""
        end = time.monotonic() + self.timeout
        while PROMPT not in data:
            left = end - time.monotonic()
            if left <= 0:
                raise ArmError("the console at %s:%d did not answer %r within %g s (another console client "
                               "holds it?)" % (self.host, self.port, line, self.timeout))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError as e:
                raise ArmError("console at %s:%d: %s" % (self.host, self.port, e.strerror or e)) from None
            if not chunk:
                raise ArmError("the console at %s:%d closed the connection" % (self.host, self.port))
            data += chunk
        return data[:data.find(PROMPT)]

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
