"""The older import name of the host client, kept for scripts that use it:
everything here is the host library's (Tools/python/quorbilant).

ArmClient returns every answer message as it comes (success or not); the
library's Arm raises on refusal instead."""
import os
import sys

_LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
if _LIB not in sys.path:
    sys.path.insert(0, _LIB)

from quorbilant import ArmError, StateStream, encode_frame, pb, read_frame  # noqa: E402
from quorbilant import REQUEST_PORT, STATE_PORT  # noqa: E402
from quorbilant import RequestClient as ArmClient  # noqa: E402

__all__ = ["ArmClient", "ArmError", "StateStream", "encode_frame", "read_frame", "pb", "REQUEST_PORT",
           "STATE_PORT"]
