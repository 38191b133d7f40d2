"""What the whole-board scripts share: where the simulator is, the serial
console's log lines, and a simulator started in realtime on the user-mode
wire with forwarded ports chosen per run so scripts can go in parallel."""

import os
import random
import re
import socket
import subprocess
import time

SIM = os.environ.get("QSIM_BIN", "quorbilant-sim")
SRC = os.environ.get("QSIM_SRC", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# A shell prompt may stand in front of a log line on the same row.
LOG_LINE = re.compile(rb"([AEWIDV])/(.{15}) \[(\d+)\] (.*)$")


def log_lines(data):
    """(level, tag, tick, message) of every log line in serial output."""
    out = []
    for raw in data.split(b"\r\n"):
        m = LOG_LINE.search(raw)
        if m:
            out.append((m.group(1).decode(), m.group(2).decode().rstrip(), int(m.group(3)),
                        m.group(4).decode(errors="replace")))
    return out


def free_base():
    """A port base whose three forwarded ports are free on 127.0.0.1."""
    for _ in range(200):
        base = random.randrange(20000, 60000)
        socks = []
        try:
            for off in (6, 7, 22):
                s = socket.socket()
                s.bind(("127.0.0.1", base + off))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free port base")


class NetBoard:
    """One simulator process with the slirp wire on a free port base, its
    serial output in a file of the folder tmp."""

    def __init__(self, tmp, args=(), until=300, pacing="realtime"):
        self.tmp = tmp
        self.base = free_base()
        self.serial = os.path.join(tmp, "serial.log")
        cmd = [SIM, "--time", pacing, "--net", "slirp", "--ports", str(self.base), "--serial", self.serial,
               "--usb", "off", "--state", os.path.join(tmp, "state"), "--until", str(until)] + list(args)
        self.stderr_path = os.path.join(tmp, "stderr.txt")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log(self):
        try:
            with open(self.serial, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_serial(self, needle, timeout, start=0):
        """Whether needle showed on the serial port (past byte start) in time."""
        end = time.time() + timeout
        while time.time() < end:
            if needle in self.log()[start:]:
                return True
            if self.proc.poll() is not None:
                raise AssertionError("simulator ended: " + self.stderr())
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
