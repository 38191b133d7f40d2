"""The live view in a real browser: `armctl view` on a realtime simulator,
the page in Debian's chromium, headless, driven through chromedriver. The
page's own read-back (window.quorbilantView) says what it displays."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import simtest
from simtest import SRC, NetBoard, use_host_library

use_host_library()
VIEW_DIR = os.path.join(SRC, "Tools", "view", "dist")
SIMCTL = os.path.join(SRC, "Tools", "simctl")
ARMCTL = os.path.join(SRC, "Tools", "bin", "armctl")
FOLLOWER = os.path.join(simtest.BUILD, "quorbilant-follower")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # pragma: no cover - says what to install
    webdriver = None


def chromium_path():
    """The browser: QUORBILANT_CHROMIUM, else chromium on PATH."""
    return os.environ.get("QUORBILANT_CHROMIUM") or shutil.which("chromium")


def browser(tmp):
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium_path()
    for flag in ("--headless", "--disable-gpu", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                 "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                 "--user-data-dir=" + os.path.join(tmp, "profile")):
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium will not start as root without it
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(options=opts, service=Service(driver))


def board_on(base, tmp, args):
    """A simulator on the port base of one that ended: a board coming back."""
    free_base = simtest.free_base
    simtest.free_base = lambda: base
    try:
        return NetBoard(tmp, args, until=60)
    finally:
        simtest.free_base = free_base


def joint_limits(name):
    """The joint's limits in the arm's model, which the page loads."""
    model = ET.parse(os.path.join(SRC, "Tools", "model", "quorbilant_arm.urdf"))
    limit = model.find("./joint[@name='%s']/limit" % name)
    return float(limit.get("lower")), float(limit.get("upper"))


def wait_for(fn, timeout, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    return fn()


def colour_counts(png, box, colours, tolerance=14):
    """How many pixels inside box are within tolerance (0..255) of each colour."""
    from matplotlib import image
    a = image.imread(io.BytesIO(png), format="png")[:, :, :3] * 255
    x0, y0, x1, y1 = box
    part = a[y0:y1, x0:x1]
    return {name: int((abs(part - rgb).max(axis=2) <= tolerance).sum()) for name, rgb in colours.items()}


def element_box(el):
    r = el.rect
    return (int(r["x"]), int(r["y"]), int(r["x"] + r["width"]), int(r["y"] + r["height"]))


def cropped_diff(png_a, png_b, box):
    """Share of pixels inside box (x0, y0, x1, y1) that differ."""
    from matplotlib import image
    a = image.imread(io.BytesIO(png_a), format="png")
    b = image.imread(io.BytesIO(png_b), format="png")
    x0, y0, x1, y1 = box
    da, db = a[y0:y1, x0:x1, :3], b[y0:y1, x0:x1, :3]
    return float((abs(da - db).sum(axis=2) > 0.05).mean())


@unittest.skipIf(webdriver is None, "needs python3-selenium (scripts/setup-deps test)")
@unittest.skipIf(not chromium_path(), "needs Debian's chromium (scripts/setup-deps test)")
@unittest.skipIf(not os.path.isfile(os.path.join(VIEW_DIR, "index.html")), "the page is not built: make view")
class LiveView(unittest.TestCase):

    def start(self, board_args=(), teleop=False, follower="kinematic"):
        self.tmp = tempfile.mkdtemp(prefix="qview-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.board = NetBoard(self.tmp, list(board_args), until=120)
        self.sock = self.board.control
        self.addCleanup(self.board.stop)
        if teleop:
            self.url = self.teleop_view(follower)
        else:
            from quorbilant import view as viewmod
            self.app = viewmod.App("127.0.0.1", self.board.base + 7, self.board.base + 6, "127.0.0.1:0", VIEW_DIR,
                                   record_dir=self.tmp)
            self.url = self.app.start()
            self.addCleanup(self.app.stop)
        self.driver = browser(self.tmp)
        self.addCleanup(self.driver.quit)
        self.driver.get(self.url)
        self.assertTrue(wait_for(lambda: self.js("return v.connected && v.states > 3 && v.jointAngles() !== null"),
                                 30, 0.2), "the page never showed states: %s" % self.js("return v.states"))

    def teleop_view(self, follower):
        """`armctl teleop --view` on the board; the URL it prints."""
        from quorbilant import ArmError, StateStream
        for _ in range(60):  # the board streams states a moment after start
            try:
                with StateStream("127.0.0.1", self.board.base + 6, timeout=1.0) as stream:
                    stream.read()
                break
            except (ArmError, OSError):
                time.sleep(0.3)
        proc = subprocess.Popen([sys.executable, ARMCTL, "--ports", str(self.board.base), "teleop", "--view",
                                 "--seconds", "60", "--follower", follower], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, QUORBILANT_FOLLOWER=FOLLOWER))
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        for line in proc.stdout:
            if line.startswith("live view: "):
                threading.Thread(target=proc.stdout.read, daemon=True).start()  # keeps its pipe drained
                return line.split()[2]
        self.fail("armctl teleop --view printed no URL (exit %s)" % proc.wait(10))

    def js(self, body):
        return self.driver.execute_script("const v = window.quorbilantView; " + body)

    def simctl(self, *words):
        r = subprocess.run([sys.executable, SIMCTL, self.sock] + list(words), capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def severe_console(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_page_follows_the_arm_and_takes_requests(self):
        self.start()
        self.assertEqual(self.severe_console(), [])
        scene = self.driver.find_element(By.ID, "scene").rect
        box = (int(scene["x"]), int(scene["y"]), int(scene["x"] + scene["width"]),
               int(scene["y"] + scene["height"]))
        before = self.driver.get_screenshot_as_png()

        # A joint moved in the world: the 3D arm's joint follows the stream.
        # Let go, the joint falls on to its end stop, a hair beyond the
        # model's limit, where the page's joint stops: the page shows the
        # streamed angle within the model's limits.
        lower, upper = joint_limits("joint2")
        start = self.js("return v.jointAngles()")[1]
        self.simctl("move", "2", "0.8", "0.3")
        def joint2_close():
            page = self.js("return v.jointAngles()")
            streamed = min(upper, max(lower, self.js("return v.displayed.angles")[1]))
            return abs(page[1] - streamed) < 1e-9 and abs(page[1] - start) > 0.6 and page
        page = wait_for(joint2_close, 8)
        self.assertTrue(page, "joint 2 on the page: %s" % self.js("return v.jointAngles()"))
        after = self.driver.get_screenshot_as_png()
        inside = cropped_diff(before, after, box)
        self.assertGreater(inside, 0.002, "the arm's picture did not change")

        # A button: force feedback on reaches the board, which says so in
        # its states, and the board's answer shows beside the button.
        self.assertFalse(self.js("return v.latest.fields.isForceFeedbackOpen"))
        self.driver.find_element(By.CSS_SELECTOR, "button[data-request=force_on]").click()
        self.assertTrue(wait_for(lambda: self.js("return v.latest.fields.isForceFeedbackOpen"), 5),
                        "force feedback never on in the states")
        answer = self.driver.find_element(By.ID, "answer-force_on")
        self.assertEqual(wait_for(lambda: answer.text if answer.text not in ("", "…") else None, 5), "ok")
        # Release: whatever the board answers shows beside the button.
        self.driver.find_element(By.CSS_SELECTOR, "button[data-request=release]").click()
        answer = self.driver.find_element(By.ID, "answer-release")
        text = wait_for(lambda: answer.text if answer.text not in ("", "…") else None, 5)
        self.assertTrue(text == "ok" or text.startswith("refused"), text)
        self.assertEqual(self.severe_console(), [])

    def test_disconnected_while_the_board_is_away(self):
        self.start()
        self.board.stop()
        link = self.driver.find_element(By.ID, "link")
        self.assertTrue(wait_for(lambda: link.text == "disconnected", 5), link.text)
        # A board back on the same ports: the page carries on by itself.
        seen = self.js("return v.states")
        self.board = board_on(self.board.base, self.tmp, [])
        self.addCleanup(self.board.stop)
        self.assertTrue(wait_for(lambda: link.text == "connected" and self.js("return v.states") > seen + 3, 30,
                                 0.2), "%s, %s states" % (link.text, self.js("return v.states")))

    def test_stale_warning_while_the_cable_is_out(self):
        self.start()
        stale = self.driver.find_element(By.ID, "stale")
        self.assertFalse(stale.is_displayed())
        self.simctl("cable", "unplug")
        self.assertTrue(wait_for(lambda: stale.is_displayed() and stale.text.startswith("stale: no state for"), 3),
                        stale.text)
        self.simctl("cable", "plug")
        self.assertTrue(wait_for(lambda: not stale.is_displayed(), 20), stale.text)

    def test_motor_fault_shows_within_a_second(self):
        self.start()
        alarms = "return [...document.querySelectorAll('#health tr.alarm')].map((r) => r.id)"
        before = set(self.js(alarms))
        self.simctl("motor", "3", "fault", "8")
        t0 = time.time()
        alarm = wait_for(lambda: set(self.js(alarms)) - before, 3)
        shown = time.time() - t0
        fields = self.js("return JSON.stringify(v.latest.fields)")
        if not alarm and "fault" not in fields.lower() and not self.js("return v.latest.fields.error"):
            self.skipTest("this board's state message reports no motor fault: %s" % fields)
        self.assertTrue(alarm, "no alarm on the page; fields: %s" % fields)
        sys.stderr.write("view: motor fault on the page after %.0f ms (%s)\n" % (shown * 1000, ", ".join(alarm)))
        self.assertLess(shown, 1.0, "the fault showed after %.2f s" % shown)

    def test_displayed_state_keeps_up_with_the_stream(self):
        # The shortest state period the board takes (5 ms; a board without
        # the parameter keeps 30 ms): the state drawn at each frame is never
        # more than 100 ms past its arrival on the host.
        self.start()
        self.simctl("type", 'param set {"state_period_ms":5}\\r')
        for j, a in ((1, 0.5), (2, 0.6)):
            self.simctl("move", str(j), str(a), "0.5")
        time.sleep(0.5)
        self.js("v.resetStats()")
        states, t0 = self.js("return v.states"), time.time()
        time.sleep(4)
        age, frames, n = self.js("return [v.maxAgeMs, v.frames, v.states]")
        rate = (n - states) / (time.time() - t0)
        sys.stderr.write("view: %.0f states/s, %d frames in 4 s, displayed state at most %.0f ms old\n"
                         % (rate, frames, age))
        self.assertGreater(rate, 25, "the page missed states")
        self.assertGreater(frames, 20, "the page hardly drew")
        self.assertLess(age, 100, "displayed state %.0f ms old at %.0f states/s" % (age, rate))


    def test_the_arm_in_words_a_recording_and_a_zero_that_asks_first(self):
        self.start()
        text = lambda i: self.driver.find_element(By.ID, i).text  # noqa: E731
        self.assertEqual(text("w-grip"), "no")
        self.assertRegex(text("w-motor1"), r"^ok, \d+ °C$")
        self.assertIn("1 base", self.driver.find_element(By.ID, "plot-angles").text)
        self.assertIn("6 tool roll", self.driver.find_element(By.ID, "plot-angles").text)
        self.assertEqual(self.js("return v.axisLabels()"), ["time (s), 0 = the newest state", "angle (rad)",
                                                            "force (N)"])
        # A fault in words, on its joint's row.
        self.simctl("motor", "3", "fault", "9")
        self.assertTrue(wait_for(lambda: text("w-motor3").startswith("fault: under-voltage (4004)"), 3),
                        text("w-motor3"))
        row = self.driver.find_element(By.ID, "w-motor3").find_element(By.XPATH, "..")
        self.assertIn("alarm", row.get_attribute("class"))
        self.simctl("motor", "3", "fault", "0")

        # Zero asks first; dismissed, nothing is sent.
        zero = self.driver.find_element(By.CSS_SELECTOR, "button[data-request=zero]")
        zero.click()
        alert = wait_for(lambda: self._alert(), 3)
        self.assertIn("zero", alert.text)
        alert.dismiss()
        self.assertEqual(self.driver.find_element(By.ID, "answer-zero").text, "not sent")
        self.assertNotIn(b"set zero", self.board.log())

        # The record button writes the states the page showed.
        button = self.driver.find_element(By.ID, "record")
        button.click()
        answer = self.driver.find_element(By.ID, "answer-record")
        started = wait_for(lambda: answer.text if answer.text.startswith("recording to") else None, 5)
        self.assertTrue(started, answer.text)
        self.assertEqual(button.text, "stop recording")
        # The grip held and the arm let go, then the cable out for a moment:
        # the plot's strips and the stale stretch.
        self.simctl("grip", "press")
        self.assertTrue(wait_for(lambda: self.js("return v.latest.grip_held"), 5))
        # The panel's words follow at the page's next frame.
        self.assertTrue(wait_for(lambda: text("w-grip") == "yes", 3), text("w-grip"))
        self.driver.find_element(By.CSS_SELECTOR, "button[data-request=release]").click()
        self.assertTrue(wait_for(lambda: text("w-arm") == "free to drag", 5), text("w-arm"))
        self.simctl("cable", "unplug")
        self.assertTrue(wait_for(lambda: self.js("return v.staleGaps") > 0, 3))
        time.sleep(1.0)
        self.simctl("cable", "plug")
        self.assertTrue(wait_for(lambda: not self.driver.find_element(By.ID, "stale").is_displayed(), 20))
        time.sleep(1.0)
        button.click()
        done = wait_for(lambda: answer.text if answer.text.startswith("wrote") else None, 5)
        self.assertTrue(done, answer.text)
        steps, path = int(done.split()[1]), done.split(" to ", 1)[1]
        import h5py
        with h5py.File(path, "r") as f:
            self.assertEqual(f["observations/qpos"].shape, (steps, 6))
            self.assertGreater(steps, 30)
            self.assertEqual(int(f["observations/grip"][-1]), 1)

        # The picture: the grip's blue strip, the drag's orange strip and
        # the grey stretch without states, each plainly there on the plot.
        time.sleep(0.3)
        counts = colour_counts(self.driver.get_screenshot_as_png(),
                               element_box(self.driver.find_element(By.ID, "plot-angles")),
                               {"grip": (155, 208, 250), "drag": (255, 208, 140), "stale": (206, 206, 206)})
        sys.stderr.write("view: plot pixels %s\n" % counts)
        for name, n in counts.items():
            self.assertGreater(n, 300, "the %s band is not on the plot: %s" % (name, counts))
        self.assertEqual(self.severe_console(), [])

    def _alert(self):
        try:
            return self.driver.switch_to.alert
        except Exception:
            return None

    def test_a_contact_is_drawn_while_the_arm_renders_it(self):
        # Drag with force feedback on, the operator's arm on the grip; a
        # small host renews a wall 8 mm past the tool (500 N/m, normal host
        # +y), which pushes the tool back against the operator's arm.
        scen_dir = tempfile.mkdtemp(prefix="qview-scen-")
        self.addCleanup(shutil.rmtree, scen_dir, True)
        scen = os.path.join(scen_dir, "contact.txt")
        with open(scen, "w") as f:
            f.write("2 type robot init\\r\n2.5 hand hold\n3 grip press\n3.5 type robot enable 0\\r\n"
                    "3.7 type robot force 1\\r\n")
        self.start(["--scenario", scen])
        self.assertTrue(wait_for(lambda: self.js("return v.latest.mode === 'drag' && "
                                                 "v.latest.fields.isForceFeedbackOpen"), 30),
                        self.js("return v.latest.fields"))
        self.assertIsNone(self.js("return v.contact"))
        self.assertFalse(self.driver.find_element(By.ID, "contact-readout").is_displayed())
        from quorbilant import kinematics
        from quorbilant.client import RequestClient
        normal, stiffness = (0.0, 1.0, 0.0), 500.0
        tool = kinematics.tool_position(self.js("return v.latest.angles"))
        point = [p + 0.008 * n for p, n in zip(tool, normal)]
        stop = threading.Event()
        answers = []

        def renew():
            with RequestClient("127.0.0.1", self.board.base + 7, timeout=10) as c:
                while not stop.is_set():
                    answers.append(c.contact(point, normal, stiffness, 5.0, 200))
                    stop.wait(0.02)  # the host's pace, not a wait on the board
        sender = threading.Thread(target=renew, daemon=True)
        sender.start()
        self.addCleanup(sender.join, 10)
        self.addCleanup(stop.set)

        drawn = wait_for(lambda: self.js("const c = v.contact; return c && c.depth > 0.001 && c.fade === 1 && "
                                         "[c, v.toolAt()]"), 10)
        self.assertTrue(drawn, "no contact on the page: %s" % self.js("return [v.contact, v.latest.fields.contact]"))
        self.assertTrue(answers and all(a.success for a in answers), [a.error for a in answers if not a.success])
        contact, model_tool = drawn
        sys.stderr.write("view: contact %s; the model's tool at %s\n" % (contact, model_tool))
        for got, want in zip(contact["normal"], normal):
            self.assertAlmostEqual(got, want, delta=1e-6)
        self.assertAlmostEqual(sum((p - q) * n for p, q, n in zip(contact["proxy"], point, normal)), 0.0,
                               delta=1e-6, msg="the proxy is on the surface the host sent")
        self.assertAlmostEqual(contact["stiffness"], stiffness, delta=0.5, msg="rendered as asked, below the bound")
        self.assertLess(max(abs(a - b) for a, b in zip(contact["tool"], model_tool)), 0.002,
                        "the arm's tool point %s, the model's %s" % (contact["tool"], model_tool))
        self.assertEqual(contact["text"], "contact: 500 N/m, %.1f mm in" % (contact["depth"] * 1000))
        readout = self.driver.find_element(By.ID, "contact-readout")
        self.assertTrue(readout.is_displayed())
        self.assertRegex(readout.text, r"^contact: 500 N/m, \d+\.\d mm in\n.*proxy.*tool point")
        self.assertTrue(self.js("return document.getElementById('health-contact.stiffness') !== null"),
                        "the contact's fields are not in the list of every field")

        # The host stops renewing: the contact lapses after its 200 ms and
        # fades out over 100 ms; the page shows it fading, then nothing.
        stop.set()
        t0 = time.time()
        gone = wait_for(lambda: self.js("return v.contact === null && v.contactFading > 0 && "
                                        "document.getElementById('contact-readout').hidden && "
                                        "document.getElementById('health-contact.stiffness') === null"), 10)
        self.assertTrue(gone, "the contact stayed on the page: %s" % self.js("return [v.contact, v.contactFading]"))
        sys.stderr.write("view: the contact left the page %.0f ms after the last renewal, %d fading states shown\n"
                         % ((time.time() - t0) * 1000, self.js("return v.contactFading")))
        self.assertFalse(readout.is_displayed())
        self.assertEqual(self.severe_console(), [])

    @unittest.skipUnless(os.access(FOLLOWER, os.X_OK), "quorbilant-follower not built (libmujoco-dev missing)")
    def test_teleop_shows_the_mujoco_follower_and_its_box(self):
        self.start(teleop=True, follower="mujoco")
        self.assertTrue(wait_for(lambda: self.js("return v.followerAngles() !== null && v.shapes === 2 && "
                                                 "v.boxAt !== null"), 8),
                        self.js("return [v.shapes, v.followerAngles(), v.boxAt]"))
        # The engine's follower stands where the leader does, and the box on its table.
        lead, fol, box = self.js("return [v.jointAngles(), v.followerAngles(), v.boxAt]")
        self.assertLess(max(abs(a - b) for a, b in zip(lead, fol)), 0.02)
        self.assertAlmostEqual(box[2], 0.0175, delta=0.005)
        self.assertEqual(self.severe_console(), [])

    def test_teleop_shows_its_follower_shapes_and_force(self):
        self.start(teleop=True)
        self.assertTrue(wait_for(lambda: self.js("return v.followerAngles() !== null && v.shapes === 2"), 5),
                        "no follower or shapes on the page: %s" % self.js(
                            "return [v.shapes, v.followerAngles(), v.force, v.states]"))
        # The operator takes the grip and the arm is let go (drag).
        self.simctl("grip", "press")
        # The release is granted only once the board has seen the grip (its
        # button task reads it a few milliseconds later).
        self.assertTrue(wait_for(lambda: self.js("return v.latest.grip_held"), 5), self.js("return v.latest"))
        self.driver.find_element(By.CSS_SELECTOR, "button[data-request=release]").click()
        self.assertTrue(wait_for(lambda: not self.js("return v.latest.holding"), 5), self.js("return [v.latest, document.getElementById('answer-release').textContent]"))
        self.simctl("move", "2", "1.0", "0.5")
        # The follower trails the leader by its lag; it catches up at rest.
        def follows():
            lead, fol = self.js("return [v.jointAngles(), v.followerAngles()]")
            return abs(lead[1]) > 0.6 and max(abs(a - b) for a, b in zip(lead, fol)) < 0.02
        self.assertTrue(wait_for(follows, 8), self.js("return [v.jointAngles(), v.followerAngles()]"))
        # The tool below the plane: the contact force is drawn and plotted.
        self.assertTrue(wait_for(lambda: self.js("return v.force && Math.hypot(...v.force) > 1"), 8),
                        "no contact force on the page: %s" % self.js("return v.force"))
        self.assertTrue(self.js("return document.getElementById('force-note').hidden"))

        # The wall teleop sends for the plane is rendered by the arm, and
        # the page draws what the arm reports: the plane's patch and normal,
        # the proxy on it, the tool point the arm measures where the page's
        # model has its tool.
        drawn = wait_for(lambda: self.js("const c = v.contact; return c && [c, v.toolAt()]"), 8)
        self.assertTrue(drawn, "no contact on the page: %s" % self.js("return [v.contact, v.latest.fields.contact]"))
        contact, model_tool = drawn
        sys.stderr.write("view: teleop's contact %s; the model's tool at %s\n" % (contact, model_tool))
        for got, want in zip(contact["normal"], (0, 0, 1)):
            self.assertAlmostEqual(got, want, delta=1e-6)
        self.assertAlmostEqual(contact["proxy"][2], 0.30, delta=1e-6, msg="the proxy is on teleop's plane")
        self.assertLess(max(abs(a - b) for a, b in zip(contact["tool"], model_tool)), 0.002)
        self.assertEqual(self.severe_console(), [])
        shot = os.environ.get("QUORBILANT_VIEW_SHOT")
        if shot:  # the picture in docs/view.md: QUORBILANT_VIEW_SHOT=docs/view.png
            time.sleep(2)
            self.driver.save_screenshot(shot)


if __name__ == "__main__":
    unittest.main()
