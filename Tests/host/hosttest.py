"""What the host library's tests share: the library on the path (from the
source tree, its message module compiled by the build) and a fake state
port that sends what a test tells it to."""
import os
import socket
import struct
import sys
import threading

SRC = os.environ.get("QSIM_SRC", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("QSIM_BUILD", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "Tools", "python"))

import quorbilant  # noqa: E402,F401
from quorbilant import pb  # noqa: E402


def state_frame(board_ms, angles=(0.0,) * 6, grip_released=True, holding=True):
    st = pb.MainArmStates(timestamp=board_ms, gripSignal=grip_released, enablePower=holding, state=1)
    st.angle.angle.extend(angles)
    payload = st.SerializeToString()
    return struct.pack(">I", len(payload)) + payload


class FakeStatePort:
    """A listening socket on 127.0.0.1 that accepts one client; send()
    writes raw bytes to it."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self._accepted = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.conn, _ = self.server.accept()
        self._accepted.set()

    def send(self, data):
        assert self._accepted.wait(5), "the subscriber did not connect"
        self.conn.sendall(data)

    def close(self):
        if self.conn:
            self.conn.close()
        self.server.close()
