#!/usr/bin/python3
"""The serial console of the whole board: commands typed by a scenario, their
replies in the serial file, the wall-clock time set from the console and
kept by the RTC across a system reset."""

import os
import re
import select
import subprocess
import tempfile
import time
import tty
import unittest

from simtest import SIM

PROMPT = b"mirewind@quorbilant: \0"
DASHES = b"-" * 44 + b"\r\n"
BANNER = b"\r\nquorbilant robot arm firmware... \r\n"

# Board time (s) at which each line is typed.
SCRIPT = [
    (1.0, "help\\r"),
    (2.0, "info\\r"),
    (3.0, "log lv 4\\r"),
    (4.0, "ts 1700000000000\\r"),
    (5.0, "clear\\r"),
    (6.0, "log lv 9\\r"),
    (19.0, "reboot\\r"),
    (23.0, "ts\\r"),
]
SET_AT = 4.0
READ_AT = 23.0
SET_MS = 1700000000000


def reply(data, command):
    """Bytes the shell printed for the first time command was entered (after
    its echo, up to the next prompt)."""
    start = data.find(command.encode() + b"\r\n\0")
    if start < 0:
        return None
    start += len(command) + 3
    end = data.find(PROMPT, start)
    return data[start:end if end >= 0 else len(data)]


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qsim-console-")
        d = cls._tmp.name
        scenario = os.path.join(d, "console.scn")
        with open(scenario, "w") as f:
            f.write("# typed on the serial console\n")
            for t, text in SCRIPT:
                f.write(f"{t} type {text}\n")
        serial = os.path.join(d, "serial.log")
        cls.rtc = os.path.join(d, "rtc.txt")
        # No motors: the arm never starts, as on a bare board.
        r = subprocess.run([SIM, "--time", "free", "--until", "26", "--serial", serial, "--usb", "off",
                            "--motors", "none",
                            "--state", os.path.join(d, "state"), "--rtc", cls.rtc, "--scenario", scenario],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        cls.stderr = r.stderr.decode(errors="replace")
        cls.rc = r.returncode
        with open(serial, "rb") as f:
            cls.out = f.read()
        # Before and after the reset.
        second = cls.out.find(BANNER, 1)
        cls.first = cls.out[:second] if second > 0 else cls.out
        cls.second = cls.out[second:] if second > 0 else b""

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_runs_to_the_end(self):
        self.assertEqual(self.rc, 0, self.stderr)

    def test_prompt_after_start(self):
        self.assertIn(b"\r\nelog start\r\n", self.first)
        self.assertIn(PROMPT, self.first)

    def test_help_lists_the_eight_commands(self):
        r = reply(self.first, "help")
        self.assertIsNotNone(r, self.first[-2000:])
        self.assertTrue(r.startswith(DASHES + b"\0"), r[:80])
        names = re.findall(rb"\0([a-z]+)\t", r)
        self.assertEqual(names, [b"help", b"clear", b"reboot", b"info", b"log", b"param", b"ts", b"robot"])
        self.assertIn(b"\0ts\t\xe7\xb3\xbb\xe7\xbb\x9f\xe6\x97\xb6\xe9\x97\xb4: ts <\xe6\xaf\xab\xe7\xa7\x92"
                      b"\xe6\x97\xb6\xe9\x97\xb4>\r\n\n\0", r)

    def test_info(self):
        r = reply(self.first, "info")
        self.assertIsNotNone(r)
        text = r.replace(b"\0", b"").decode(errors="replace")
        self.assertRegex(text, r"^UUID:2510[0-9A-F]{24}DAEF\r\n")
        heap = re.search(r"FreeHeapSize: (\d+)\r\n", text)
        self.assertIsNotNone(heap, text)
        self.assertGreater(int(heap.group(1)), 0)
        self.assertLess(int(heap.group(1)), 131048)
        self.assertIn("Task\tState\tpri\tstack\tid\r\n", text)
        # One line for every thread there is: the kernel's two, and those of
        # the task table this board has started (the state publisher only
        # comes with a started arm).
        table = text.split("Task\tState\tpri\tstack\tid\r\n", 1)[1]
        rows = []
        for row in table.split("\r\n"):
            m = re.match(r"^(\S+(?: \S+)?) +([XRB])\t(\d+)\t(\d+)\t(\d+)$", row)
            if not m:
                break  # the time follows (after the RTC's first-read lines)
            rows.append(m)
        prio = {m.group(1): int(m.group(3)) for m in rows}
        self.assertEqual(len(prio), len(rows), table)
        apps = {"StartUp": 24, "ARM_CTRL": 48, "HMITask": 32, "ShellTask": 8, "TCPs8007": 24, "TCPs8006": 24,
                **{"TCPs800%d.%d" % (p, i): 24 for p in (6, 7) for i in range(1, 5)},
                "TCPs8022": 24, "TCPs8022out": 24, "TCPs8022.2": 24, "TCPs8022out.2": 24, "tcpip_thread": 48, "EthIf": 48, "EthLink": 16}
        self.assertEqual({n: p for n, p in prio.items() if p > 2}, apps, table)
        self.assertEqual(len(rows), len(apps) + 2, "timer service and idle too: " + table)
        self.assertEqual([m.group(1) for m in rows if m.group(2) == "X"], ["ShellTask"], table)
        # The RTC's time, read for the first time here.
        self.assertRegex(text, r"\r\nts \d{13} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\n")
        self.assertIn("\r\nstarted: 0\r\n", text)
        self.assertRegex(text, r"\r\nfw_ver: quorbilant_\d+\.\d+\.\d+-\d+-g[0-9a-f]+\.")

    def test_log_level_4_shows_debug_lines(self):
        r = reply(self.first, "log lv 4")
        self.assertEqual(r, b"set log lv: 4\r\n\0")
        # The housekeeping report is a debug line, about 15 s after start.
        self.assertRegex(self.first, rb"D/OS              \[\d+\] FreeHeapSize: \d+\r\n")
        # Out of range: refused, the level stays.
        self.assertEqual(reply(self.first, "log lv 9"), b"err cmd input!\r\n\0")
        # After the reset the level is back to info.
        self.assertNotRegex(self.second, rb"(?:\n|\0)D/")

    def test_set_time(self):
        r = reply(self.first, "ts 1700000000000")
        self.assertIsNotNone(r)
        self.assertTrue(r.endswith(b"set ts suc  1700000000000 2023-11-14 22:13:20\r\n\0"), r)

    def test_clear_reaches_the_serial_port_at_once(self):
        r = reply(self.first, "clear")
        self.assertEqual(r, b"\x1b[2J\x1b[0;0H")

    def test_time_survives_reboot_at_whole_seconds(self):
        self.assertTrue(self.second.startswith(BANNER), self.out[-3000:])
        # The RTC is read again after the restart: a whole second.
        m = re.search(rb"I/TS              \[\d+\] ts (\d+)\r\n", self.second)
        self.assertIsNotNone(m, self.second[-2000:])
        rtc_s = int(m.group(1))
        r = reply(self.second, "ts")
        self.assertIsNotNone(r)
        # (the first read after the restart logs the RTC's date before it)
        m = re.search(rb"(?:^|\n)ts (\d+) 2023-11-14 22:13:\d\d\r\n\0$", r)
        self.assertIsNotNone(m, r)
        now_ms = int(m.group(1))
        expect = SET_MS + (READ_AT - SET_AT) * 1000
        # The fraction of the second set is lost at the restart; typing and
        # echo take a few milliseconds.
        self.assertGreater(now_ms, expect - 1100)
        self.assertLess(now_ms, expect + 100)
        self.assertGreaterEqual(rtc_s * 1000, SET_MS + 14000)
        self.assertLessEqual(rtc_s * 1000, now_ms)

    def test_rtc_file_holds_the_calendar(self):
        with open(self.rtc) as f:
            fields = f.read().split()
        self.assertEqual(fields[0], "rtc")
        cal_s = int(fields[1]) // 10**9
        # Saved when the simulator stopped, at board time 26 s.
        self.assertGreaterEqual(cal_s, SET_MS // 1000 + 21)
        self.assertLessEqual(cal_s, SET_MS // 1000 + 23)


class UsbConsole(unittest.TestCase):
    """Typed on the USB pty or on the serial port: each console's own line,
    answered on that console alone."""

    def test_each_console_answers_what_was_typed_on_it(self):
        with tempfile.TemporaryDirectory(prefix="qsim-usb-") as d:
            scenario = os.path.join(d, "s.scn")
            with open(scenario, "w") as f:
                f.write("3.0 type info\\r\n")
            serial = os.path.join(d, "serial.log")
            state = os.path.join(d, "state")
            args = [SIM, "--time", "realtime", "--until", "6", "--serial", serial, "--usb", "pty",
                    "--state", state, "--scenario", scenario]
            helptext = subprocess.run([SIM, "--help"], capture_output=True, timeout=30).stdout
            if b"--net" in helptext:
                args += ["--net", "off"]
            errlog = open(os.path.join(d, "stderr.txt"), "wb")
            sim = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errlog)
            try:
                link = os.path.join(state, "usb-console")
                deadline = time.time() + 10
                while not os.path.exists(link) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(link), "no USB console link")
                fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
                tty.setraw(fd)
                got = b""

                def read_for(seconds):
                    nonlocal got
                    end = time.time() + seconds
                    while time.time() < end:
                        r, _, _ = select.select([fd], [], [], 0.05)
                        if r:
                            try:
                                got += os.read(fd, 4096)
                            except OSError:
                                return

                # Type once the shell is up (its prompt is on the serial port).
                deadline = time.time() + 10
                while time.time() < deadline:
                    read_for(0.1)
                    with open(serial, "rb") as f:
                        if PROMPT in f.read():
                            break
                os.write(fd, b"help\r")
                # Then read until the board stops (the pty goes away).
                deadline = time.time() + 20
                while sim.poll() is None and time.time() < deadline:
                    read_for(0.1)
                os.close(fd)
            finally:
                rc = sim.wait(timeout=30)
                errlog.close()
            self.assertEqual(rc, 0)
            with open(serial, "rb") as f:
                out = f.read()
        # Typed on USB: echoed and answered there alone.
        self.assertIn(b"help\r\n\0" + DASHES, got)
        self.assertNotIn(DASHES, out)
        self.assertEqual(got.count(b"\0robot\t"), 1)
        # Typed on serial: answered there alone.
        self.assertIn(b"info\r\n\0UUID:2510", out)
        self.assertRegex(out, rb"DAEF\r\n\0FreeHeapSize: \d+")
        self.assertNotIn(b"UUID:", got)


if __name__ == "__main__":
    unittest.main()
