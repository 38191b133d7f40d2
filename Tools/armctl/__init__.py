"""Host client of the arm's protocol: requests and answers on the request
port (8007), state messages on the state port (8006), each message framed
by a 4-byte big-endian length.

    from armctl import ArmClient, StateStream
    with ArmClient("127.0.0.1", 8007) as arm:
        print(arm.get_id())
"""
from .client import (ArmClient, ArmError, StateStream, encode_frame, read_frame, REQUEST_PORT,
                     STATE_PORT)
from .proto import pb

__all__ = ["ArmClient", "ArmError", "StateStream", "encode_frame", "read_frame", "pb", "REQUEST_PORT",
           "STATE_PORT"]
