#!/usr/bin/python3
"""The sweep runner on a cluster: a scheduler and two workers on 127.0.0.1,
on ports this test chooses, run a short soak sweep; the report holds every
case with its verdict and figures, from both workers, with a table and a
plot; a failing case comes back with its files (capped) and a command that
reruns it alone, which fails again, while a passing one reruns clean."""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from simtest import SIM, SRC

SWEEP = os.path.join(SRC, "scripts", "sweep")
FILE_CAP = 256 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qsim-sweep-")
        cls.procs = []
        cls.port = free_port()
        cls.address = f"tcp://127.0.0.1:{cls.port}"
        cls.start(["scheduler", "--port", str(cls.port)])
        for _ in range(2):
            cls.start(["worker", cls.address, "--nthreads", "2", "--port", str(free_port())])
        from distributed import Client
        with Client(cls.address, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
            cls.workers = set(c.scheduler_info()["workers"])

    @classmethod
    def start(cls, args):
        log = open(os.path.join(cls.tmp.name, f"{args[0]}-{len(cls.procs)}.log"), "wb")
        cls.procs.append((subprocess.Popen(["/usr/bin/python3", SWEEP] + args, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True), log))

    @classmethod
    def tearDownClass(cls):
        for p, log in reversed(cls.procs):
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            log.close()
        cls.tmp.cleanup()

    def sweep(self, name, sim, seeds):
        report = os.path.join(self.tmp.name, name)
        r = subprocess.run(["/usr/bin/python3", SWEEP, "soak", "--scheduler", self.address, "--seeds", seeds,
                            "--seconds", "40", "--sim", sim, "--report", report],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        with open(os.path.join(report, "report.json")) as f:
            return r, json.load(f), report

    def test_a_soak_sweep_on_two_workers_reports_every_case(self):
        r, rep, folder = self.sweep("good", SIM, "1-6")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([c["id"] for c in rep["results"]], [f"seed-{s}" for s in range(1, 7)])
        for res in rep["results"]:
            self.assertEqual(res["verdict"], "pass", res["output"])
            self.assertEqual(res["figures"]["seed"], int(res["id"].split("-")[1]))
            self.assertGreater(res["figures"]["scenario_lines"], 0)
            self.assertNotIn("files", res, "a passing case brings no files back")
        self.assertEqual({res["worker"] for res in rep["results"]}, self.workers, "both workers took cases")
        with open(os.path.join(folder, "report.txt")) as f:
            table = f.read()
        self.assertIn("6 cases, 6 passed, 0 failed", table)
        with open(os.path.join(folder, "report.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        again = subprocess.run(["/usr/bin/python3", SWEEP, "rerun", os.path.join(folder, "report.json"), "seed-3"],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("seed-3: pass", again.stdout)

    def test_a_failing_case_brings_its_files_and_reruns_alone(self):
        # A board with five motors: the soak finds motor 6 not enabled at the end.
        broken = os.path.join(self.tmp.name, "five-motors")
        with open(broken, "w") as f:
            f.write(f"#!/bin/sh\nexec {SIM} --motors 5 \"$@\"\n")
        os.chmod(broken, 0o755)
        r, rep, folder = self.sweep("bad", broken, "2")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        res = rep["results"][0]
        self.assertEqual(res["verdict"], "fail")
        self.assertIn("motor 6 is not enabled at the end", res["output"])
        files = res["files"]
        self.assertEqual(set(files) >= {"serial.log", "trace.csv", "soak.scn"}, True, sorted(files))
        for name, f in files.items():
            self.assertLessEqual(f["kept"], FILE_CAP, name)
            self.assertEqual(len(base64.b64decode(f["base64"])), f["kept"])
            self.assertEqual(f["kept"], min(f["size"], FILE_CAP), name)
        with open(os.path.join(folder, "report.txt")) as f:
            command = [l.strip() for l in f if "scripts/sweep rerun" in l]
        self.assertEqual(command, [f"scripts/sweep rerun {os.path.join(folder, 'report.json')} seed-2"])
        again = subprocess.run(["/usr/bin/python3", SWEEP] + command[0].split()[1:], cwd=SRC, capture_output=True,
                               text=True, timeout=300)
        self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
        self.assertIn("motor 6 is not enabled at the end", again.stdout)


if __name__ == "__main__":
    unittest.main()
