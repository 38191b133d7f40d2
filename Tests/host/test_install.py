#!/usr/bin/python3
"""The library's documented install works offline: a venv that sees
Debian's python3 packages, pip without build isolation, dependencies or an
index; afterwards the package imports from any folder with its message
module compiled from today's schema, and the armctl command runs."""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

# The test scripts' shared module is in Tests/integration.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from simtest import SRC, use_host_library  # noqa: E402

use_host_library()


class Install(unittest.TestCase):
    def test_offline_install_into_a_venv(self):
        with tempfile.TemporaryDirectory() as tmp:
            venv = os.path.join(tmp, "venv")
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True,
                           timeout=120)
            r = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "-q", "--no-build-isolation",
                                "--no-deps", "--no-index", os.path.join(SRC, "Tools", "python")],
                               capture_output=True, text=True, timeout=300,
                               env=dict(os.environ, PIP_NO_CACHE_DIR="1"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            probe = ("import quorbilant, quorbilant._schema_digest as d; "
                     "print(quorbilant.__file__); print(d.SCHEMA_SHA256); "
                     "print(quorbilant.pb.MainArmStates.DESCRIPTOR.full_name)")
            r = subprocess.run([os.path.join(venv, "bin", "python"), "-c", probe], capture_output=True, text=True,
                               cwd=tmp, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            where, digest, name = r.stdout.split()
            self.assertTrue(where.startswith(venv), where)
            with open(os.path.join(SRC, "User", "protobuffer", "arm_ctrl.proto"), "rb") as f:
                self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest())
            self.assertEqual(name, "MainArmStates")
            r = subprocess.run([os.path.join(venv, "bin", "armctl"), "--help"], capture_output=True, text=True,
                               cwd=tmp, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("teleop", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
