#!/usr/bin/python3
"""scripts/setup-deps against a stand-in package manager (nothing is
installed): each group asks for its own packages only, so `make run` never
pulls the cross toolchain; another install's lock is waited out; any other
failure stops it at once."""

import os
import stat
import subprocess
import tempfile
import unittest

from simtest import SRC

SCRIPT = os.path.join(SRC, "scripts", "setup-deps")

# Every package reads as missing; apt-get records its arguments and answers
# as the file "answers" says, one line per call ("ok" or an error text).
FAKES = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "sudo": '#!/bin/sh\nexec "$@"\n',
    "apt-get": """#!/bin/sh
echo "$*" >> "$FAKE_DIR/calls"
n=$(wc -l < "$FAKE_DIR/calls")
answer=$(sed -n "${n}p" "$FAKE_DIR/answers")
[ -z "$answer" ] || [ "$answer" = ok ] && exit 0
echo "$answer" >&2
exit 100
""",
}

LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"


class SetupDeps(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-deps-")
        self.dir = self._tmp.name
        for name, text in FAKES.items():
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)

    def tearDown(self):
        self._tmp.cleanup()

    def run_deps(self, groups, answers=(), **env_extra):
        with open(os.path.join(self.dir, "answers"), "w") as f:
            f.write("\n".join(answers) + "\n")
        env = dict(os.environ, PATH=self.dir + ":" + os.environ["PATH"], FAKE_DIR=self.dir,
                   SETUP_DEPS_LOCK_POLL="0.05", SETUP_DEPS_LOCK_WAIT="1", **env_extra)
        r = subprocess.run(["bash", SCRIPT] + groups, capture_output=True, text=True, env=env, timeout=60)
        try:
            with open(os.path.join(self.dir, "calls")) as f:
                calls = f.read().splitlines()
            os.remove(os.path.join(self.dir, "calls"))
        except FileNotFoundError:
            calls = []
        return r, calls

    def installed(self, calls):
        return [c for c in calls if " install " in c][0].split()

    def test_each_step_installs_its_own_group(self):
        cases = [
            (["run"], ["cmake", "libboost-context-dev", "libslirp-dev"], ["gcc-arm-none-eabi", "qemu-system-arm", "libgtest-dev"]),
            (["run", "test"], ["libgtest-dev", "python3-can", "can-utils", "python3-pandas"], ["qemu-system-arm"]),
            (["run", "target"], ["gcc-arm-none-eabi", "qemu-system-arm"], ["libgtest-dev"]),
            ([], ["cmake", "libgtest-dev", "python3-can", "qemu-system-arm"], []),
        ]
        for groups, wanted, unwanted in cases:
            with self.subTest(groups=groups):
                r, calls = self.run_deps(groups)
                self.assertEqual(r.returncode, 0, r.stderr)
                pkgs = self.installed(calls)
                for p in wanted:
                    self.assertIn(p, pkgs)
                for p in unwanted:
                    self.assertNotIn(p, pkgs)
        # The layout tool alone: no compiler, and no network stack's source
        # fetched even where none has been fetched yet.
        r, calls = self.run_deps(["format"], QSIM_LWIP_SRC=os.path.join(self.dir, "no-lwip"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed(calls)[-1:], ["clang-format"])
        self.assertNotIn("cmake", self.installed(calls))
        self.assertFalse([c for c in calls if c.split()[-1:] == ["lwip"]], calls)
        r, calls = self.run_deps(["everything"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("run, test, target", r.stderr)
        self.assertEqual(calls, [])

    def test_another_installs_lock_is_waited_out_other_errors_stop_at_once(self):
        r, calls = self.run_deps(["run"], [LOCKED, LOCKED, "ok", LOCKED, "ok"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("waiting", r.stdout)
        self.assertEqual(["update" in c.split() for c in calls], [True, True, True, False, False])
        self.assertIn("libslirp-dev", calls[-1])

        r, calls = self.run_deps(["run"], ["ok", "E: Unable to locate package libslirp-dev"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Unable to locate package", r.stderr)
        self.assertEqual(len(calls), 2, "tried again on an error that is not a lock")

        # A lock that is never given back ends the wait with its message.
        r, calls = self.run_deps(["run"], [LOCKED] * 500)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Could not get lock", r.stderr)


if __name__ == "__main__":
    unittest.main()
