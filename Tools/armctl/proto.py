"""The message classes, compiled from the board's own arm_ctrl.proto with
protoc on first use and kept in a cache folder keyed by the file's content,
so a changed schema is picked up and nothing generated lives in the tree.

The schema is found beside the tools (User/protobuffer/arm_ctrl.proto of the
source tree) or at $ARMCTL_PROTO; the cache is $ARMCTL_CACHE, else
$XDG_CACHE_HOME/armctl, else ~/.cache/armctl.
"""
import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_DEFAULT_PROTO = os.path.join(_HERE, "..", "..", "User", "protobuffer", "arm_ctrl.proto")


def proto_path():
    return os.path.abspath(os.environ.get("ARMCTL_PROTO", _DEFAULT_PROTO))


def cache_root():
    if os.environ.get("ARMCTL_CACHE"):
        return os.environ["ARMCTL_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "armctl")


def _compile(proto, dest):
    """protoc into a fresh folder, then a rename, so parallel first runs
    never see a half-written module."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    work = tempfile.mkdtemp(prefix=".gen-", dir=os.path.dirname(dest))
    try:
        protoc = shutil.which("protoc") or "/usr/bin/protoc"
        subprocess.run([protoc, "-I", os.path.dirname(proto), "--python_out", work, os.path.basename(proto)],
                       check=True, capture_output=True)
        try:
            os.rename(work, dest)
        except OSError:
            if not os.path.isdir(dest):
                raise
    finally:
        if os.path.isdir(work):
            shutil.rmtree(work, ignore_errors=True)


def load():
    proto = proto_path()
    with open(proto, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    dest = os.path.join(cache_root(), digest)
    module_file = os.path.join(dest, "arm_ctrl_pb2.py")
    if not os.path.isfile(module_file):
        _compile(proto, dest)
    found = importlib.util.spec_from_file_location("arm_ctrl_pb2", module_file)
    module = importlib.util.module_from_spec(found)
    sys.modules.setdefault("arm_ctrl_pb2", module)
    found.loader.exec_module(module)
    return module


pb = load()
