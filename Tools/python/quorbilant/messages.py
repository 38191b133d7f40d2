"""The protocol's message classes, compiled from the board's own schema at
build or install time (generate_messages.py beside the package); nothing is
compiled here. `pb` is the generated module."""
import hashlib
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
# The schema, when the package is used from the source tree (an editable
# install or the build's test runs); absent in a plain install.
SOURCE_PROTO = os.path.normpath(os.path.join(_HERE, "..", "..", "..", "User", "protobuffer", "arm_ctrl.proto"))
_HOW = ("run `make python` (or `cmake --build` of a build folder, or pip install of Tools/python) "
        "to compile it from User/protobuffer/arm_ctrl.proto")

try:
    from . import arm_ctrl_pb2 as pb
    from ._schema_digest import SCHEMA_SHA256
except ImportError as e:  # pragma: no cover - the message names the fix
    raise ImportError("quorbilant: the message module is missing; " + _HOW) from e


def _check_fresh():
    if not os.path.isfile(SOURCE_PROTO):
        return
    with open(SOURCE_PROTO, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != SCHEMA_SHA256:
            raise ImportError("quorbilant: the message module is older than %s; %s" % (SOURCE_PROTO, _HOW))


_check_fresh()

RequestType = pb.MainArmClientRequestType
MainArmState = pb.MainArmState

__all__ = ["pb", "RequestType", "MainArmState", "SCHEMA_SHA256"]
