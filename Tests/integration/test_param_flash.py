#!/usr/bin/python3
"""The flash chip of the whole board: the image file in the state folder, the
start-up check, and the robot parameters kept in it across a reboot and a
power cut in the middle of a save, read back from the image file by a reader
written from the record layout."""

import os
import struct
import subprocess
import tempfile
import unittest

from simtest import LOG_LINE, SIM

IMAGE_SIZE = 16 * 1024 * 1024
BANNER = b"\r\nquorbilant robot arm firmware... \r\n"
DEFAULT_TEXT = (
    '{"joints":[' + ",".join(f'{{"axis":{i},"max":-6.28,"min":6.28}}' for i in range(6)) + '],"motors":[' +
    ",".join(f'{{"axis":{i},"model":{4340 if i < 3 else 4310},"id":{i + 1},"mode":256,"master_id":{113 + i},'
             f'"inverse":1,"kp":500,"kd":3}}' for i in range(6)) +
    '],"scale":0.2,"friction1":0.2,"friction2":-2,"force_type":1,"force_flag":0}')


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def record_at(image, addr):
    """The text of a valid record at addr, else None."""
    head, size, crc = struct.unpack_from("<HHH", image, addr)
    if head != 0x5AA5 or size > 1016:
        return None
    text = image[addr + 6:addr + 6 + size]
    (end,) = struct.unpack_from("<H", image, addr + 6 + size)
    if end != 0xA55A or crc16_modbus(text) != crc:
        return None
    return text


def make_record(text):
    return struct.pack("<HHH", 0x5AA5, len(text), crc16_modbus(text)) + text + struct.pack("<H", 0xA55A)


def log_lines(data):
    out = []
    for raw in data.split(b"\r\n"):
        m = LOG_LINE.match(raw)
        if m:
            out.append((m.group(1).decode(), m.group(2).decode().rstrip(), m.group(4).decode(errors="replace")))
    return out


class Flash(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qsim-flash-")
        self.dir = self._tmp.name
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.state)
        self.image = os.path.join(self.state, "flash.img")

    def tearDown(self):
        self._tmp.cleanup()

    def run_sim(self, until, extra=(), scenario=None):
        serial = os.path.join(self.dir, "serial.log")
        if os.path.exists(serial):
            os.unlink(serial)
        args = [SIM, "--time", "free", "--until", str(until), "--serial", serial, "--usb", "off",
                "--motors", "none", "--state", self.state] + list(extra)
        if scenario:
            path = os.path.join(self.dir, "param.scn")
            with open(path, "w") as f:
                f.write("".join(f"{t} {cmd}\n" for t, cmd in scenario))
            args += ["--scenario", path]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        out = b""
        if os.path.exists(serial):
            with open(serial, "rb") as f:
                out = f.read()
        return r, out

    def run_boots(self, until, script, count):
        """Runs the scenario to its end; checks that the simulator ended well
        and the serial output shows count boots (the list of what each boot
        printed, after what came before the first banner)."""
        r, out = self.run_sim(until, scenario=script)
        self.assertEqual(r.returncode, 0, r.stderr)
        boots = out.split(BANNER)
        self.assertEqual(len(boots), count + 1, out[-2000:])
        return r, boots

    def read_image(self):
        with open(self.image, "rb") as f:
            return f.read()

    def test_new_image_is_erased_and_the_chip_identifies(self):
        r, out = self.run_sim(1)
        self.assertEqual(r.returncode, 0, r.stderr)
        image = self.read_image()
        self.assertEqual(len(image), IMAGE_SIZE)
        self.assertEqual(image, b"\xff" * IMAGE_SIZE)
        self.assertIn(("I", "FLASH", "flash init suc"), log_lines(out))

    def test_wrong_identifier_fails_the_check_and_start_up_goes_on(self):
        r, out = self.run_sim(1, ["--flash-id", "0xEF4017"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = log_lines(out)
        self.assertIn(("E", "FLASH", "flash init failed!"), lines)
        self.assertNotIn(("I", "FLASH", "flash init suc"), lines)
        self.assertIn(("I", "OS", "Start ArmCtrlTask"), lines)

    def test_existing_image_is_kept_and_a_bad_one_refused(self):
        record = make_record(b'{"scale":0.5}')
        with open(self.image, "wb") as f:
            f.write(record)          # a short image: the rest reads erased
        r, _ = self.run_sim(1)
        self.assertEqual(r.returncode, 0, r.stderr)
        image = self.read_image()
        self.assertEqual(len(image), IMAGE_SIZE)
        self.assertEqual(record_at(image, 0), b'{"scale":0.5}')
        self.assertEqual(image[len(record):], b"\xff" * (IMAGE_SIZE - len(record)))

        big = os.path.join(self.dir, "big.img")
        with open(big, "wb") as f:
            f.truncate(IMAGE_SIZE + 1)
        r, _ = self.run_sim(1, ["--flash", big])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"flash image", r.stderr)

    def test_parameters_survive_reboot_and_a_power_cut_during_save(self):
        script = [
            (1.0, "type param\\r"),
            (1.5, 'type "param set {\\"scale\\":0.5}\\r"'),
            (2.0, "type param save\\r"),
            (3.0, "type reboot\\r"),
            (5.0, "type param\\r"),
            # 300 bytes into the record at address 0: the copy stays.
            (5.5, "flash powercut 300"),
            (5.6, 'type "param set {\\"scale\\":0.7}\\r"'),
            (6.0, "type param save\\r"),
            (8.0, "type param\\r"),
        ]
        r, boots = self.run_boots(9, script, 3)  # boots[0]: what came before the first banner
        self.assertIn(b'"scale":0.2,', boots[1])
        # "RobotParamSave" once the record is in flash: not for the save the
        # power cut.
        self.assertEqual(boots[1].count(b"RobotParamSave\r\n"), 1, boots[1][-2000:])
        self.assertIn(b"param save\r\n", boots[2])
        self.assertNotIn(b"RobotParamSave", boots[2])
        self.assertIn(b'cur param:\r\n{"joints":', boots[2])
        self.assertIn(b'"scale":0.5,', boots[2])
        self.assertIn(b'"scale":0.5,', boots[3])
        self.assertNotIn(b'"scale":0.7,', boots[3].split(b"cur param:")[-1])
        self.assertIn(b"power cut", r.stderr)

        image = self.read_image()
        text = record_at(image, 0x1000)
        self.assertIsNotNone(text, image[0x1000:0x1020])
        self.assertIn(b'"scale":0.5,', text)
        self.assertTrue(text.startswith(b'{"joints":[{"axis":0,'), text[:40])
        # The interrupted record is not one.
        self.assertIsNone(record_at(image, 0))

        # A chip that refuses to program: the save fails and says so, and
        # the next start still has 0.5 (from the copy, and says so). Then
        # power lost inside the copy, once address 0 is complete: the next
        # start takes address 0 without a word.
        script = [
            (1.0, "flash fail program"),
            (1.1, 'type "param set {\\"scale\\":0.3}\\r"'),
            (1.2, "type param save\\r"),
            (1.5, "flash fail none"),
            (1.6, "type reboot\\r"),
            (3.0, "type param\\r"),
            (3.5, "flash powercut 1000"),
            (3.6, 'type "param set {\\"scale\\":0.9}\\r"'),
            (4.0, "type param save\\r"),
            (6.0, "type param\\r"),
        ]
        r, boots = self.run_boots(7, script, 3)
        lines = log_lines(boots[1])
        self.assertIn(("E", "Storage", "WriteBuffer failed!"), lines)
        self.assertIn(("E", "PARAM", "save param failed!"), lines)
        self.assertIn(b'"scale":0.5,', boots[2])
        warnings = [l for l in log_lines(boots[2]) if l[:2] == ("W", "Storage")]
        self.assertEqual(len(warnings), 1, boots[2][:3000])
        self.assertIn(b'"scale":0.9,', boots[3])
        self.assertNotIn(("W", "Storage"), [l[:2] for l in log_lines(boots[3])])
        image = self.read_image()
        self.assertIn(b'"scale":0.9,', record_at(image, 0))
        self.assertIsNone(record_at(image, 0x1000))

    def test_two_interrupted_saves_in_a_row_keep_a_complete_set(self):
        # Saved 0.5 whole; then a save of 0.9 and a save of 0.7, each with
        # the power failing after so many bytes (one save programs the two
        # 824-byte records, 1648 bytes).
        cases = [
            (1000, 300, b"0.9"),   # the second cut hits the one sector the first cut left whole
            (300, 300, b"0.5"),
            (1000, 1000, b"0.7"),
            (300, 1000, b"0.7"),
        ]
        for cut1, cut2, scale in cases:
            with self.subTest(cut1=cut1, cut2=cut2):
                for name in os.listdir(self.state):
                    os.unlink(os.path.join(self.state, name))
                script = [
                    (1.0, 'type "param set {\\"scale\\":0.5}\\r"'),
                    (1.5, "type param save\\r"),
                    (2.5, f"flash powercut {cut1}"),
                    (2.6, 'type "param set {\\"scale\\":0.9}\\r"'),
                    (3.0, "type param save\\r"),
                    (5.0, f"flash powercut {cut2}"),
                    (5.1, 'type "param set {\\"scale\\":0.7}\\r"'),
                    (5.5, "type param save\\r"),
                    (7.5, "type param\\r"),
                ]
                r, boots = self.run_boots(8, script, 3)
                self.assertEqual(r.stderr.count(b"flash power cut"), 2, r.stderr)
                for boot in boots[2:]:
                    self.assertNotIn(("E", "PARAM", "load default param"), log_lines(boot))
                shown = boots[3].split(b"cur param:")[-1]
                self.assertIn(b'"scale":' + scale + b",", shown)

    def test_numbers_come_back_exactly_and_overlong_texts_are_refused(self):
        def joints(axes):
            x = "-1.2345678901234567e-300"
            body = ",".join(f'{{\\"axis\\":{i},\\"max\\":{x},\\"min\\":{x}}}' for i in axes)
            return f'type "param set {{\\"joints\\":[{body}]}}\\r"'
        script = [
            (1.0, 'type "param set {\\"scale\\":0.30000000000000004,\\"friction1\\":0.3333333333333333}\\r"'),
            (1.5, "type param save\\r"),
            (2.0, "type reboot\\r"),
            (4.0, "type param\\r"),
            (4.5, joints(range(0, 3))),
            (5.0, joints(range(3, 6))),     # the text would grow past 1016 bytes
            (5.5, "type param\\r"),
            (6.0, 'type "param set {\\"scale\\":1e999}\\r"'),
            (6.5, "type param\\r"),
        ]
        r, boots = self.run_boots(7, script, 2)
        shown = boots[2].split(b"cur param:")
        self.assertIn(b'"scale":0.30000000000000004,"friction1":0.3333333333333333,', shown[1])
        # The second set is refused; the log line follows the echoed text on its row.
        self.assertEqual(shown[1].count(b"set param failed\r\n"), 1, shown[1])
        self.assertRegex(shown[1], rb"E/PARAM {11}\[\d+\] set param refused: the text would be longer than the "
                                   rb"1016 bytes a record holds\r\n")
        # The nearest double to what was typed, in the 17 digits that name it.
        self.assertIn(b'{"axis":2,"max":-1.2345678901234568e-300,', shown[2])
        self.assertIn(b'{"axis":3,"max":-6.28,"min":6.28}', shown[2])
        self.assertRegex(shown[2], rb"E/PARAM {11}\[\d+\] set param refused: scale is not a number a record can hold")
        self.assertIn(b"set param failed\r\n", shown[2])
        self.assertIn(b'"scale":0.30000000000000004,', shown[3])

    def test_save_of_a_text_a_record_cannot_hold_says_so(self):
        # Written by some other tool: short numbers that print much longer
        # (the smallest subnormal needs 15 digits).
        default = bytes(DEFAULT_TEXT, "ascii")
        self.assertEqual(len(default), 816)
        stored = default.replace(b'"max":-6.28,"min":6.28', b'"max":5e-324,"min":5e-324')
        stored = stored.replace(b'"scale":0.2,"friction1":0.2,"friction2":-2,',
                                b'"scale":5e-324,"friction1":5e-324,"friction2":5e-324,')
        self.assertLessEqual(len(stored), 1016)
        with open(self.image, "wb") as f:
            f.write(make_record(stored).ljust(0x1000, b"\xff") + make_record(stored))
        before = self.read_image().ljust(IMAGE_SIZE, b"\xff")
        r, boots = self.run_boots(3, [(1.0, "type param save\\r")], 1)
        # Only the failure is said, never "RobotParamSave".
        self.assertRegex(boots[1], rb"E/PARAM {11}\[\d+\] param text longer than the 1016 "
                                   rb"bytes a record holds\r\nE/PARAM {11}\[\d+\] save param failed!\r\n"
                                   rb"save param failed\r\n")
        self.assertNotIn(b"RobotParamSave", boots[1])
        self.assertEqual(self.read_image(), before)

    def test_injected_failure_lasts_across_a_reset_until_none(self):
        script = [
            (1.0, "flash fail erase"),
            (1.5, "type reboot\\r"),
            (3.0, "type param save\\r"),
            (3.5, "flash fail none"),
            (4.0, "type param save\\r"),
        ]
        r, boots = self.run_boots(5, script, 2)
        lines = log_lines(boots[2])
        self.assertEqual(lines.count(("E", "Storage", "SectorErase failed!")), 1, lines)
        self.assertEqual(lines.count(("E", "PARAM", "save param failed!")), 1, lines)
        # The controller's error report, from its interrupt.
        self.assertRegex(boots[2], rb"E/OSPI {12}\[\d+\] status:200, err: 0x2\r\n")
        self.assertEqual(record_at(self.read_image(), 0), record_at(self.read_image(), 0x1000))
        self.assertIn(b'"scale":0.2,', record_at(self.read_image(), 0))

    def test_program_the_chip_drops_silently_is_caught_by_the_read_back(self):
        # The chip takes the save's programs without an error but keeps what
        # it held: the save's read-back says so, the copy keeps 0.5, and the
        # fault lasts across the reset.
        script = [
            (1.0, 'type "param set {\\"scale\\":0.5}\\r"'),
            (1.5, "type param save\\r"),
            (2.0, "flash fail silent"),
            (2.1, 'type "param set {\\"scale\\":0.3}\\r"'),
            (2.2, "type param save\\r"),
            (2.5, "type reboot\\r"),
            (4.0, "type param\\r"),
            (4.5, "type param save\\r"),
        ]
        r, boots = self.run_boots(5, script, 2)
        for boot in boots[1:]:
            # The console puts a NUL before the first log line after its own output.
            lines = log_lines(boot.replace(b"\0", b""))
            self.assertEqual(lines.count(("E", "Storage", "verify failed at 0x000000!")), 1, lines)
            self.assertEqual(lines.count(("E", "PARAM", "save param failed!")), 1, lines)
            self.assertNotIn("E", [l[0] for l in lines if l[1] == "OSPI"])
        self.assertIn(("W", "Storage", "param record at 0 not valid, using the backup copy"), log_lines(boots[2]))
        self.assertIn(b'"scale":0.5,', boots[2].split(b"cur param:")[-1])
        image = self.read_image()
        self.assertIsNone(record_at(image, 0))
        self.assertIn(b'"scale":0.5,', record_at(image, 0x1000))


if __name__ == "__main__":
    unittest.main()
