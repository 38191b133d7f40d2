"""The frame both ports use: a 4-byte big-endian payload length, then one
encoded message. The arm takes request payloads up to 1500 bytes and sends
at most 508, so anything above MAX_FRAME is a broken stream."""
import socket
import struct
from typing import List

from .errors import ConnectionClosed, FrameError

MAX_FRAME = 1500


def encode_frame(payload: bytes) -> bytes:
    if len(payload) > MAX_FRAME:
        raise FrameError("payload of %d bytes is above the %d-byte frame limit" % (len(payload), MAX_FRAME))
    return struct.pack(">I", len(payload)) + payload


class FrameReader:
    """Reassembles frames from bytes that arrive in any pieces: feed() what a
    read returned, get back every payload it completed."""

    def __init__(self, max_frame: int = MAX_FRAME):
        self.max_frame = max_frame
        self._buf = bytearray()

    def feed(self, data: bytes) -> List[bytes]:
        self._buf += data
        out = []
        while len(self._buf) >= 4:
            (length,) = struct.unpack_from(">I", self._buf)
            if length > self.max_frame:
                raise FrameError("frame length %d out of range (at most %d)" % (length, self.max_frame))
            if len(self._buf) < 4 + length:
                break
            out.append(bytes(self._buf[4:4 + length]))
            del self._buf[:4 + length]
        return out

    @property
    def pending(self) -> int:
        """Bytes held of a frame not yet complete."""
        return len(self._buf)


def _recv_exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionClosed("connection closed by the arm")
        data += chunk
    return data


def read_frame(sock: socket.socket, max_frame: int = MAX_FRAME) -> bytes:
    """One frame's payload from a blocking socket (within its timeout)."""
    (length,) = struct.unpack(">I", _recv_exact(sock, 4))
    if length > max_frame:
        raise FrameError("frame length %d out of range (at most %d)" % (length, max_frame))
    return _recv_exact(sock, length)
