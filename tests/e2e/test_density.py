"""The window on a dense screen and with large text, set the ways a desktop sets them.

XSETTINGS (xsettingsd, as a settings daemon serves them) or the Xft.dpi X
resource give the display's dpi and font before the program starts, or
change them while it runs. The window, every control and the message box
then stand at the reference sizes times the display's scale. A screenshot of
each setting goes to the build folder's screenshots/ for a person to look at.
"""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import unittest

import pyatspi

from zanfi_e2e import (BINARY, BUTTON_RENDER, CONTROLS, FIELD_EXECUTABLE, FIELD_INPUT, OPTION_CHECKS,
                       ZanfiTestCase, find_descendant, find_dialog, gone, press_button, wait_for, xdotool)

PANEL = os.environ.get("ZANFI_PANEL", "")
# A desktop panel's strip across the top, as tall as the window's frame and a
# little more, so that the work area is well short of the monitor.
PANEL_HEIGHT = 200
SHOTS = os.path.join(os.path.dirname(os.path.abspath(BINARY)) if BINARY else ".", "screenshots")

# (name, how, dpi, font, scale)
SETTINGS = [
    ("96dpi", "xsettings", 96, "Sans 10", 1.0),
    ("120dpi", "xsettings", 120, "Sans 10", 1.25),
    ("144dpi", "xsettings", 144, "Sans 10", 1.5),
    ("192dpi", "xsettings", 192, "Sans 10", 2.0),
    ("192dpi-resource", "resource", 192, None, 2.0),
    ("sans15-96dpi", "xsettings", 96, "Sans 15", 1.5),
]


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def scaled(value, scale):
    return int(value * scale + 0.5)


def root_cardinals(name):
    out = subprocess.run(["xprop", "-root", name], capture_output=True, text=True).stdout
    return [int(v) for v in out.split("=")[1].split(",")] if "=" in out else []


def screen():
    """(0, 0, width, height) of the whole screen."""
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    width, height = map(int, out.split("dimensions:")[1].split()[0].split("x"))
    return (0, 0, width, height)


def work_area():
    """(x, y, width, height) of the current desktop's work area, else the screen."""
    area = root_cardinals("_NET_WORKAREA")
    desktop = (root_cardinals("_NET_CURRENT_DESKTOP") or [0])[0]
    if len(area) >= 4 * (desktop + 1):
        return tuple(area[4 * desktop:4 * desktop + 4])
    return screen()


def set_screen_size(width, height):
    """Sets the private X server's screen to width x height through RandR,
    adding the mode first where the server lacks it (Xvfb has only the one
    it started with)."""
    mode = "%dx%d" % (width, height)
    modes = subprocess.run(["xrandr"], capture_output=True, text=True, check=True).stdout
    if not any(line.split()[:1] == [mode] for line in modes.splitlines()[1:]):
        # CVT timings; Xvfb draws nothing with them, it only needs a mode.
        subprocess.run(["xrandr", "--newmode", mode, "60", str(width), str(width + 40), str(width + 80),
                        str(width + 160), str(height), str(height + 3), str(height + 6), str(height + 30)],
                       check=True)
        subprocess.run(["xrandr", "--addmode", "screen", mode], check=True)
    subprocess.run(["xrandr", "--output", "screen", "--mode", mode], check=True)
    wait_for(lambda: screen()[2:] == (width, height), what="the screen at %s" % mode)
    wait_for(lambda: work_area()[2:] == (width, height) or work_area()[3] < height,
             what="the window manager's work area for %s" % mode)


def capped_scale(scale, area, frame):
    """The largest quarter step up to `scale`, never below 1, at which the
    window and its frame fit the work area."""
    left, right, top, bottom = frame
    while scale > 1 and (scaled(270, scale) + left + right > area[2] or scaled(485, scale) + top + bottom > area[3]):
        scale -= 0.25
    return max(scale, 1.0)


class DisplaySettings:
    """The display's dpi and font, served as a settings daemon serves them,
    or as the Xft.dpi resource; taken away again at the end."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zanfi-xsettings-")
        self.config = os.path.join(self.folder, "xsettingsd.conf")
        self.daemon = None
        self.resource = False

    def serve(self, dpi, font):
        with open(self.config, "w") as f:
            f.write("Xft/DPI %d\n" % (dpi * 1024))
            f.write('Gtk/FontName "%s"\n' % font)
        if self.daemon is None:
            log = os.path.join(self.folder, "log")
            with open(log, "wb") as out:
                self.daemon = subprocess.Popen(["xsettingsd", "-c", self.config], stdout=subprocess.DEVNULL,
                                               stderr=out)
            # It says so once it owns the display's settings.
            wait_for(lambda: "Loaded" in read_text(log), what="xsettingsd to take over")
        else:
            self.daemon.send_signal(signal.SIGHUP)

    def resource_dpi(self, dpi):
        subprocess.run(["xrdb", "-merge"], input="Xft.dpi: %d\n" % dpi, text=True, check=True)
        self.resource = True

    def clear(self):
        """Takes every setting away; a second call does nothing."""
        if self.daemon is not None:
            self.daemon.terminate()
            self.daemon.wait()
            self.daemon = None
        if self.resource:
            subprocess.run(["xrdb", "-remove"], check=False)
            self.resource = False
        shutil.rmtree(self.folder, ignore_errors=True)


class Panel:
    """A dock across the top of the screen (tests/panel.cpp), which the window
    manager leaves out of the work area; ended again at the end."""

    def __init__(self, height):
        self.process = subprocess.Popen([PANEL, str(height)], stdout=subprocess.PIPE, text=True)
        # It says so once the work area no longer holds its strip.
        ready = select.select([self.process.stdout], [], [], 10)[0]
        if not ready or self.process.stdout.readline() != "ready\n":
            self.end()
            raise AssertionError("the panel did not take its strip of the screen")

    def end(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
        # The next window must find the whole screen again.
        wait_for(lambda: work_area() == screen(), what="the work area to be the whole screen again")


class DensityTest(ZanfiTestCase):

    def setUp(self):
        super().setUp()
        self.new_display()
        os.makedirs(SHOTS, exist_ok=True)

    def new_display(self):
        self.display = DisplaySettings()
        self.addCleanup(self.display.clear)

    def with_panel(self):
        """A panel takes a strip off the top, so that a window fitted to the
        monitor instead of the work area would show. The work area it leaves."""
        if not PANEL:
            self.skipTest("ZANFI_PANEL names no panel program (run through ctest)")
        panel = Panel(PANEL_HEIGHT)
        self.addCleanup(panel.end)
        full = screen()
        area = work_area()
        self.assertEqual(area, (0, PANEL_HEIGHT, full[2], full[3] - PANEL_HEIGHT))
        return area

    def apply(self, how, dpi, font):
        if how == "xsettings":
            self.display.serve(dpi, font)
        else:
            self.display.resource_dpi(dpi)

    def wait_for_scale(self, run, scale):
        wanted = (scaled(270, scale), scaled(485, scale))
        wait_for(lambda: (run.geometry()["Width"], run.geometry()["Height"]) == wanted, timeout=5,
                 what="the window at %s x %s" % wanted)
        # The controls follow the window in the same change.
        wait_for(lambda: run.extents(BUTTON_RENDER)[2] == scaled(130, scale), timeout=5, what="RENDER's new size")

    def assertScaled(self, run, scale, name):
        geometry = run.geometry()
        self.assertEqual((geometry["Width"], geometry["Height"]), (scaled(270, scale), scaled(485, scale)))
        normal = run.xprop("WM_NORMAL_HINTS")
        size = "%d by %d" % (scaled(270, scale), scaled(485, scale))
        self.assertIn("program specified minimum size: " + size, normal)
        self.assertIn("program specified maximum size: " + size, normal)
        for control_id, _, x, y, w, h, _ in CONTROLS:
            with self.subTest(setting=name, control=control_id):
                shown = run.extents(control_id)
                for got, want in zip(shown, (x, y, w, h)):
                    self.assertLessEqual(abs(got - want * scale), 1, "%s against %s" % (shown, (x, y, w, h)))
        subprocess.run(["import", "-window", run.window_id, "-frame", os.path.join(SHOTS, "density-%s.png" % name)],
                       check=True)

    def frame_extents(self, run):
        """(left, right, top, bottom) of the window manager's frame."""
        out = run.xprop("_NET_FRAME_EXTENTS")
        return tuple(int(v) for v in out.split("=")[1].split(",")) if "=" in out else (0, 0, 0, 0)

    def outer(self, run):
        """The window with its frame on the screen: (x, y, width, height)."""
        geometry = run.geometry()
        left, right, top, bottom = self.frame_extents(run)
        return (geometry["Absolute upper-left X"] - left, geometry["Absolute upper-left Y"] - top,
                geometry["Width"] + left + right, geometry["Height"] + top + bottom)

    def centre(self, run):
        geometry = run.geometry()
        return (geometry["Absolute upper-left X"] + geometry["Width"] / 2,
                geometry["Absolute upper-left Y"] + geometry["Height"] / 2)

    def assertOnScreen(self, run, area, what):
        x, y, width, height = self.outer(run)
        self.assertTrue(area[0] <= x and x + width <= area[0] + area[2] and
                        area[1] <= y and y + height <= area[1] + area[3],
                        "%s: the window %s leaves the work area %s" % (what, (x, y, width, height), area))
        # RENDER, the last control, is there to be clicked.
        bx, by = run.screen_centre(BUTTON_RENDER)
        self.assertTrue(area[0] <= bx < area[0] + area[2] and area[1] <= by < area[1] + area[3],
                        "%s: RENDER at %s is off the screen" % (what, (bx, by)))

    def assertMessageBoxWhole(self, run):
        run.click(BUTTON_RENDER)
        box = find_dialog("Extension Check!")
        outer = box.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        for role in ("label", "push button"):
            node = wait_for(lambda: find_descendant(box, lambda n: n.getRoleName() == role and n.name),
                            what="the box's %s" % role)
            inner = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            self.assertTrue(outer.x <= inner.x and inner.x + inner.width <= outer.x + outer.width and
                            outer.y <= inner.y and inner.y + inner.height <= outer.y + outer.height,
                            "the box's %s %s lies outside it %s" % (role, inner, outer))
            if role == "label":
                self.assertEqual(node.name, 'Please add an extension to "Save As..."')
        press_button(box, "OK")
        gone("Extension Check!")

    def test_each_setting_at_start(self):
        for name, how, dpi, font, scale in SETTINGS:
            with self.subTest(setting=name):
                self.apply(how, dpi, font)
                run = self.start()
                self.wait_for_scale(run, scale)
                self.assertScaled(run, scale, name)
                self.assertMessageBoxWhole(run)
                self.close_cleanly(run)
                self.display.clear()
                self.new_display()

    def test_a_change_while_open_keeps_the_users_work(self):
        self.apply("xsettings", 144, "Sans 10")
        run = self.start()
        self.wait_for_scale(run, 1.5)
        run.type_into(FIELD_EXECUTABLE, "/opt/renderer")
        run.toggle(OPTION_CHECKS[3])
        run.click(FIELD_INPUT)
        wait_for(lambda: pyatspi.STATE_FOCUSED in run.states(FIELD_INPUT), what="focus in the input field")

        self.apply("xsettings", 192, "Sans 10")
        self.wait_for_scale(run, 2.0)
        self.assertScaled(run, 2.0, "144-to-192dpi")
        self.assertEqual(run.text(FIELD_EXECUTABLE), "/opt/renderer")
        self.assertEqual(run.option_states(), [0, 0, 0, 1, 0, 0, 0, 0, 0, 0])
        self.assertIn(pyatspi.STATE_FOCUSED, run.states(FIELD_INPUT))
        self.assertIn(pyatspi.STATE_SENSITIVE, run.states(FIELD_EXECUTABLE))
        self.assertNotIn(pyatspi.STATE_SENSITIVE, run.states(14))
        # Still a working window: typing lands in the focused field.
        xdotool("type", "--delay", "2", "in.anme")
        wait_for(lambda: run.text(FIELD_INPUT) == "in.anme", what="the typed input")
        self.close_cleanly(run)


    def test_a_scale_the_screen_cannot_hold_and_back(self):
        # A 2x screen's settings or more on a 1280 x 1024 screen less a
        # panel: the window takes the largest quarter step that fits the
        # work area, stays in it, and comes back to where it was. The second
        # case starts from a place near the corner, where the larger window
        # has to be pushed back inside.
        self.with_panel()
        cases = [("96-384-96", 384, None), ("96-288-96-moved", 288, (900, 470))]
        for name, dpi, place in cases:
            with self.subTest(case=name):
                self.apply("xsettings", 96, "Sans 10")
                run = self.start()
                self.wait_for_scale(run, 1.0)
                area = work_area()
                if place is not None:
                    xdotool("windowmove", "--sync", run.window_id, *place)
                    wait_for(lambda: abs(self.outer(run)[0] - place[0]) <= 2, what="the window moved")
                    run.settle(0.3)
                wait_for(lambda: self.frame_extents(run) != (0, 0, 0, 0), what="the frame's extents")
                before = self.centre(run)
                scale = capped_scale(dpi / 96.0, area, self.frame_extents(run))
                self.assertLess(scale, dpi / 96.0, "the screen should be too small for %d dpi" % dpi)
                for step_dpi, step_scale in ((dpi, scale), (96, 1.0)):
                    self.apply("xsettings", step_dpi, "Sans 10")
                    self.wait_for_scale(run, step_scale)
                    run.settle(0.3)
                    self.assertOnScreen(run, area, "at %d dpi" % step_dpi)
                    subprocess.run(["import", "-window", "root",
                                    os.path.join(SHOTS, "density-%s-at-%d.png" % (name, step_dpi))], check=True)
                after = self.centre(run)
                self.assertLessEqual(abs(after[0] - before[0]), 2, "came back at %s, from %s" % (after, before))
                self.assertLessEqual(abs(after[1] - before[1]), 2, "came back at %s, from %s" % (after, before))
                self.close_cleanly(run)
                self.display.clear()
                self.new_display()

    def test_a_start_at_a_scale_the_screen_cannot_hold(self):
        self.with_panel()
        self.apply("xsettings", 240, "Sans 10")
        run = self.start()
        wait_for(lambda: self.frame_extents(run) != (0, 0, 0, 0), what="the frame's extents")
        area = work_area()
        scale = capped_scale(2.5, area, self.frame_extents(run))
        self.assertLess(scale, 2.5)
        self.wait_for_scale(run, scale)
        self.assertScaled(run, scale, "240dpi-capped")
        self.assertOnScreen(run, area, "started at 240 dpi")
        self.close_cleanly(run)


    def test_a_screen_that_shrinks_and_grows_while_open(self):
        # A resolution dropped while the window is at 2x: it takes the largest
        # quarter step that fits the smaller screen and stays inside it, and
        # returns to 2x when the resolution comes back.
        full = screen()
        self.addCleanup(set_screen_size, full[2], full[3])
        self.apply("xsettings", 192, "Sans 10")
        run = self.start()
        wait_for(lambda: self.frame_extents(run) != (0, 0, 0, 0), what="the frame's extents")
        start = capped_scale(2.0, work_area(), self.frame_extents(run))
        self.wait_for_scale(run, start)
        for width, height in ((1024, 768), (full[2], full[3])):
            with self.subTest(screen="%dx%d" % (width, height)):
                set_screen_size(width, height)
                area = work_area()
                scale = capped_scale(2.0, area, self.frame_extents(run))
                self.wait_for_scale(run, scale)
                run.settle(0.3)
                self.assertOnScreen(run, area, "on a %d x %d screen" % (width, height))
        self.assertEqual(scale, start)
        self.close_cleanly(run)

    def test_a_panel_that_appears_while_open(self):
        # The window at 2x fills most of the screen's height; a panel that
        # then takes a strip of it counts at once, not at the next change of
        # scale: the window shrinks to fit below it.
        self.apply("xsettings", 192, "Sans 10")
        run = self.start()
        wait_for(lambda: self.frame_extents(run) != (0, 0, 0, 0), what="the frame's extents")
        self.wait_for_scale(run, capped_scale(2.0, work_area(), self.frame_extents(run)))
        area = self.with_panel()
        scale = capped_scale(2.0, area, self.frame_extents(run))
        self.assertLess(scale, 2.0, "the panel should leave too little room for 2x")
        self.wait_for_scale(run, scale)
        run.settle(0.3)
        self.assertOnScreen(run, area, "below the panel")
        self.close_cleanly(run)

if __name__ == "__main__":
    unittest.main()
