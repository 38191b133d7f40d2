#!/usr/bin/python3
"""Boot of the whole board: what the serial console shows, repeatability,
system reset through a scenario, the terminal console, and the command line."""

import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from simtest import SIM, log_lines

BANNER = re.compile(rb"\r\nquorbilant robot arm firmware\.\.\. \r\n"
                    rb"Firmware compile date: [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d\r\n")


def run_sim(args, timeout=60, **kw):
    return subprocess.run([SIM] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, **kw)


class Workdir(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-boot-")
        self.dir = self._tmp.name
        self.state = os.path.join(self.dir, "state")

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def boot(self, until, extra=(), serial="serial.log", timeout=60):
        serial_path = self.path(serial)
        r = run_sim(["--time", "free", "--until", str(until), "--serial", serial_path, "--usb", "off",
                     "--motors", "none", "--state", self.state] + list(extra), timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(serial_path, "rb") as f:
            return f.read()


class IdleBoot(Workdir):
    """An arm without motors, 40 s of board time."""

    def test_console_shows_start_up_then_retries_arm_start(self):
        # debug level from the console, for the housekeeping reports
        scenario = self.path("debug.txt")
        with open(scenario, "w") as f:
            f.write('0.5 type "log lv 4\\r"\n')
        first = self.boot(40, ["--scenario", scenario], serial="a.log")

        m = BANNER.match(first)
        self.assertIsNotNone(m, first[:200])
        rest = first[m.end():]
        self.assertTrue(rest.startswith(b"MX_FREERTOS_Init\r\n"), rest[:100])

        lines = log_lines(rest)
        self.assertTrue(lines, rest[:300])
        self.assertEqual(lines[0][:2], ("I", "elog"))
        self.assertEqual(lines[0][3], "Logger V2.2.99 is initialize success.")

        # The start-up task's own steps, in their order (threads it starts
        # may log in between).
        steps = [("I", "FLASH", "flash init suc"), ("I", "TCP", "LWIP Init finished"), "elog start",
                 ("I", "OS", "res stack"), ("I", "OS", "res stack"), ("I", "OS", "Start ArmCtrlTask"),
                 ("I", "Timer", "MotorTimer Start")]
        at = 0
        for step in steps:
            if isinstance(step, str):
                found = rest.find(b"\r\n" + step.encode() + b"\r\n", at)
                self.assertGreaterEqual(found, 0, (step, rest[at:at + 300]))
            else:
                lvl, tag, msg = step
                m = re.compile(rb"%s/%-15s \[\d+\] %s" % (lvl.encode(), tag.encode(), re.escape(msg.encode()))).search(rest, at)
                self.assertIsNotNone(m, (step, rest[at:at + 300]))
                found = m.start()
            at = found + 1

        failed = [tick for lvl, tag, tick, msg in lines if (lvl, tag, msg) == ("E", "ROBOT", "Init failed")]
        self.assertGreaterEqual(len(failed), 3, lines)
        gaps = [after - before for before, after in zip(failed, failed[1:])]
        # 10 s sleep plus the time a failing start takes, the same each time
        self.assertGreaterEqual(min(gaps), 10000, failed)
        self.assertLess(max(gaps), 15000, failed)
        self.assertLessEqual(max(gaps) - min(gaps), 5, failed)
        # none missing at the end: the next attempt would fall after 40 s
        self.assertGreater(failed[-1] + gaps[-1], 40000, failed)
        self.assertNotIn(b"Start ctrl loop", first)
        self.assertNotIn(b"Error_Handler", first)

        # The housekeeping loop, entered right after the motor timer starts,
        # reports heap and tasks after 15 one-second sleeps, then every 22.
        timer = [tick for _, tag, tick, msg in lines if (tag, msg) == ("Timer", "MotorTimer Start")]
        self.assertEqual(len(timer), 1, lines)
        heap = [tick for lvl, tag, tick, msg in lines if (lvl, tag) == ("D", "OS") and msg.startswith("FreeHeapSize: ")]
        self.assertEqual(len(heap), 2, lines)
        self.assertGreaterEqual(heap[0] - timer[0], 15000)
        self.assertLess(heap[0] - timer[0], 15100)
        self.assertGreaterEqual(heap[1] - heap[0], 22000)
        self.assertLess(heap[1] - heap[0], 22100)
        self.assertEqual(first.count(b"D/OS              [%d] Task State pri stack id\n" % heap[0]), 1)

        # With no outside input the run repeats byte for byte.
        second = self.boot(40, ["--scenario", scenario], serial="b.log")
        self.assertEqual(first, second)


class Reset(Workdir):
    def test_scenario_reset_restarts_firmware_world_carries_on(self):
        scenario = self.path("resets.txt")
        with open(scenario, "w") as f:
            f.write("# two system resets at world times that do not fall on a second\n"
                    "2.5 reset\n"
                    "\n"
                    "6.5   reset   # the second, from the second boot\n")
        trace = self.path("trace.csv")
        serial = self.boot(9, ["--scenario", scenario, "--trace", trace + ":1000"])

        banners = list(BANNER.finditer(serial))
        self.assertEqual(len(banners), 3, serial[:400])
        # Every boot runs its start-up again, tick counting from 0.
        for i, b in enumerate(banners):
            end = banners[i + 1].start() if i + 1 < len(banners) else len(serial)
            part = serial[b.end():end]
            self.assertTrue(part.startswith(b"MX_FREERTOS_Init\r\n"), part[:80])
            lines = log_lines(part)
            self.assertEqual(lines[0][3], "Logger V2.2.99 is initialize success.")
            self.assertLess(lines[0][2], 100)

        with open(trace) as f:
            rows = f.read().splitlines()
        header = rows[0].split(",")
        self.assertEqual(header[0], "time_s")
        self.assertIn("led_heartbeat", header)
        self.assertEqual(sum(1 for r in rows if r.startswith("time_s")), 1)
        data = [[float(x) for x in r.split(",")] for r in rows[1:]]
        times = [d[0] for d in data]
        # The world clock runs on through both resets: one row a millisecond.
        self.assertEqual(len(times), 9000)
        for k, t in enumerate(times):
            self.assertAlmostEqual(t, k / 1000.0, places=6)

        # Each boot drives the heartbeat LED through the same pattern from its
        # own start (the pin set-up, then a toggle a second), so the edges
        # seen after each reset, taken from the world time of that reset,
        # repeat those of the first boot.
        hb = header.index("led_heartbeat")
        edges = [data[i][0] for i in range(1, len(data)) if data[i][hb] != data[i - 1][hb]]
        boots = [(0.0, 2.5), (2.5, 6.5), (6.5, 9.0)]

        def relative(start, end):
            # an edge right at the reset is the pins going back to their
            # power-on state, which depends on where the last boot left them
            return [round(e - start, 3) for e in edges if start + 0.0005 < e < end]

        first = relative(*boots[0])
        self.assertTrue(any(e > 1.0 for e in first), edges)
        for start, end in boots[1:]:
            again = relative(start, end)
            self.assertEqual([e for e in again if e < 2.5], first, (start, edges))
            # the second boot lasts longer: its heartbeat goes on once a second
            later = [e for e in again if e >= 2.5]
            for before, after in zip([first[-1]] + later, later):
                self.assertAlmostEqual(after - before, 1.0, delta=0.002)
        self.assertTrue(any(e >= 2.5 for e in relative(*boots[1])), edges)

    def test_console_reboot_then_typed_text_at_its_world_time(self):
        scenario = self.path("type.txt")
        with open(scenario, "w") as f:
            f.write("1 type reboot\\r\n10.5 type xyzzy\n")
        serial = self.boot(18, ["--scenario", scenario])
        banners = list(BANNER.finditer(serial))
        self.assertEqual(len(banners), 2, serial[:400])
        self.assertIn(b"reboot", serial[:banners[1].start()])
        second = serial[banners[1].end():]
        # World time 10.5 s is 9.5 s into the second boot: the shell's echo
        # comes after every log line of that boot before tick 9500 and before
        # every one after (the next arm start attempt, some 10 s in).
        echo = second.find(b"xyzzy")
        self.assertGreater(echo, 0, second)
        ticks = [(m.start(), int(m.group(1))) for m in re.finditer(rb"\[(\d+)\] ", second)]
        self.assertTrue(any(t >= 9500 for _, t in ticks), second)
        for pos, t in ticks:
            self.assertEqual(pos < echo, t < 9500, (t, second))
        self.assertNotIn(b"xyzzy", serial[:banners[1].start()])


class CommandLine(Workdir):
    def test_help(self):
        r = run_sim(["--help"])
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        for opt in ("--time", "--until", "--serial", "--usb", "--uid", "--state", "--seed",
                    "--scenario", "--trace", "--exit-on-fatal"):
            self.assertIn(opt, text)
        self.assertNotIn("--resume", text)

    def test_usb_console_pty_printed_and_linked(self):
        r = run_sim(["--time", "free", "--until", "0.1", "--serial", self.path("s.log"),
                     "--state", self.state, "--motors", "none"])
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.search(rb"USB console on (/dev/pts/\d+)", r.stderr)
        self.assertIsNotNone(m, r.stderr)
        link = os.path.join(self.state, "usb-console")
        self.assertEqual(os.readlink(link), m.group(1).decode())

    def test_bad_command_lines_exit_2_and_say_why(self):
        os.makedirs(self.state)
        cases = [
            (["--bogus"], "--help"),
            (["--time", "fast"], "--time"),
            (["--time", "realtime:0"], "--time"),
            (["--until", "ten"], "--until"),
            (["--until"], "--until"),
            (["--uid", "1,2"], "--uid"),
            (["--uid", "1,2,0x100000000"], "--uid"),
            (["--usb", "maybe"], "--usb"),
            (["--seed", "-1"], "--seed"),
            (["--exit-on-fatal=1"], "exit-on-fatal"),
            (["--trace", self.path("t.csv:abc")], "--trace"),
            (["--trace", self.path("t.csv:0")], "--trace"),
            (["--trace", self.path("t.csv:")], "--trace"),
            (["--epoch", "soon"], "--epoch"),
            (["--epoch", "-1"], "--epoch"),
            (["stray"], "stray"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = run_sim(args + ["--state", self.state, "--serial", self.path("s.log"), "--until", "0"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr.decode())
        # nothing of the board ran, and no file was named after a bad rate
        self.assertFalse(os.path.exists(self.path("s.log")))
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("t.csv")], [])

    def test_bad_scenario_line_named_before_boot(self):
        cases = [
            ("1 type hi\n2 frobnicate\n", ":2:"),
            ("# header\n\nsoon reset\n", ":3:"),
            ("1 reset now\n", ":1:"),
            ("1 type \"open\n", ":1:"),
            ("1 type bad\\q\n", ":1:"),
            ("-1 reset\n", ":1:"),
            ("3\n", ":1:"),
        ]
        for i, (text, where) in enumerate(cases):
            with self.subTest(text=text):
                sc = self.path("bad%d.txt" % i)
                with open(sc, "w") as f:
                    f.write(text)
                r = run_sim(["--scenario", sc, "--state", self.state, "--serial", self.path("s.log"),
                             "--time", "free", "--until", "1"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(sc + where, r.stderr.decode())
                self.assertFalse(os.path.exists(self.path("s.log")))


class Terminal(Workdir):
    """--serial - on a terminal: raw while it runs, Ctrl-] quits, and the
    terminal comes back as it was, also after a reset's re-execution."""

    def read_until(self, fd, needle, count, timeout=20):
        buf = b""
        deadline = time.monotonic() + timeout
        while buf.count(needle) < count and time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    buf += os.read(fd, 4096)
                except OSError:
                    break
        return buf

    def test_raw_mode_then_restored_on_quit_key_and_signal(self):
        scenario = self.path("reset.txt")
        with open(scenario, "w") as f:
            f.write("0.3 reset\n")
        # (how it ends, exit status); the quit key after a reset's re-execution
        for how, status in (("quit key", 0), ("SIGTERM", -signal.SIGTERM)):
            with self.subTest(how=how):
                master, slave = pty.openpty()
                before = termios.tcgetattr(slave)
                proc = subprocess.Popen([SIM, "--serial", "-", "--state", self.state, "--scenario", scenario,
                                         "--usb", "off"],
                                        stdin=slave, stdout=slave, stderr=slave, close_fds=True)
                try:
                    out = self.read_until(master, b"MX_FREERTOS_Init", 2)
                    self.assertEqual(out.count(b"MX_FREERTOS_Init"), 2, out)
                    raw = termios.tcgetattr(slave)
                    self.assertFalse(raw[3] & termios.ICANON)
                    self.assertFalse(raw[3] & termios.ECHO)
                    if how == "quit key":
                        os.write(master, b"\x1d")
                    else:
                        proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=10), status)
                    self.assertEqual(termios.tcgetattr(slave), before)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    os.close(master)
                    os.close(slave)


    def test_serial_pty_keeps_its_path_across_a_reset(self):
        scenario = self.path("reset.txt")
        with open(scenario, "w") as f:
            f.write("0.3 reset\n")
        proc = subprocess.Popen([SIM, "--serial", "pty", "--state", self.state, "--scenario", scenario,
                                 "--usb", "off", "--until", "5"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            line = proc.stderr.readline()
            m = re.search(rb"serial console on (/dev/pts/\d+)", line)
            self.assertIsNotNone(m, line)
            fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
            try:
                # one open end sees both boots
                out = self.read_until(fd, b"MX_FREERTOS_Init", 2)
            finally:
                os.close(fd)
            self.assertEqual(out.count(b"MX_FREERTOS_Init"), 2, out)
            self.assertEqual(len(BANNER.findall(out)), 2, out)
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
