#!/usr/bin/python3
"""Compiles the board's message schema (User/protobuffer/arm_ctrl.proto) into
quorbilant/arm_ctrl_pb2.py with protoc, and records the schema's digest in
quorbilant/_schema_digest.py so the package can tell when the module is older
than the schema. Run by the package build (pip) and by the CMake build; the
package never compiles anything when it is imported.

  generate_messages.py [PROTO [PACKAGE_DIR]]
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROTO = os.path.normpath(os.path.join(HERE, "..", "..", "User", "protobuffer", "arm_ctrl.proto"))
DEFAULT_DEST = os.path.join(HERE, "quorbilant")


def schema_digest(proto):
    with open(proto, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def generate(proto=DEFAULT_PROTO, dest=DEFAULT_DEST):
    protoc = shutil.which("protoc")
    if protoc is None:
        raise SystemExit("generate_messages: protoc not found (Debian package protobuf-compiler; "
                         "scripts/setup-deps installs it)")
    if not os.path.isfile(proto):
        raise SystemExit("generate_messages: no schema at %s" % proto)
    # protoc into a scratch folder, then renames: a parallel build never
    # imports a half-written module.
    work = tempfile.mkdtemp(prefix=".gen-", dir=dest)
    try:
        subprocess.run([protoc, "-I", os.path.dirname(proto), "--python_out", work, os.path.basename(proto)],
                       check=True)
        stamp = os.path.join(work, "_schema_digest.py")
        with open(stamp, "w") as f:
            f.write("# Written by generate_messages.py with arm_ctrl_pb2.py; not kept in git.\n")
            f.write("SCHEMA_SHA256 = %r\n" % schema_digest(proto))
        os.replace(os.path.join(work, "arm_ctrl_pb2.py"), os.path.join(dest, "arm_ctrl_pb2.py"))
        os.replace(stamp, os.path.join(dest, "_schema_digest.py"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    generate(*(sys.argv[1:3]))
