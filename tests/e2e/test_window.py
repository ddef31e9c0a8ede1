"""The main window at start-up, the All box and closing, as a person meets them."""
import os
import subprocess
import time
import unittest

from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, CONTROLS, FIELD_END, FIELD_START, OPTION_CHECKS, Zanfi,
                       ZanfiTestCase, find_dialog, press_button, wait_for, xdotool)

ICON_SVG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "icons", "zanfi.svg")
ICON_SIZES = (16, 32, 48, 64, 128)


def icon_pixels(size):
    """The source icon rendered here at size x size, as _NET_WM_ICON holds it: one ARGB word per pixel, row by row."""
    png = subprocess.run(["rsvg-convert", "--width=%d" % size, "--height=%d" % size, ICON_SVG],
                         capture_output=True, check=True).stdout
    rgba = subprocess.run(["convert", "png:-", "-depth", "8", "RGBA:-"], input=png, capture_output=True,
                          check=True).stdout
    return [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]
            for i in range(0, len(rgba), 4)]


def window_icons(window_id):
    """Every icon in a window's _NET_WM_ICON, as (width, height, ARGB words)."""
    out = subprocess.run(["xprop", "-id", str(window_id), "-notype", "-f", "_NET_WM_ICON", "32c",
                          " = $0+", "_NET_WM_ICON"], capture_output=True, text=True).stdout
    if " = " not in out:
        return []
    words = [int(w) for w in out.split(" = ", 1)[1].split(",")]
    icons = []
    while len(words) >= 2:
        width, height = words[0], words[1]
        icons.append((width, height, words[2:2 + width * height]))
        words = words[2 + width * height:]
    return icons


def same_pixels(shown, wanted):
    """Equal but for the colour of fully transparent pixels and rounding."""
    if len(shown) != len(wanted):
        return False
    for a, b in zip(shown, wanted):
        if b >> 24 == 0 and a >> 24 == 0:
            continue
        if any(abs(((a >> s) & 0xFF) - ((b >> s) & 0xFF)) > 1 for s in (0, 8, 16, 24)):
            return False
    return True


class MainWindowTest(ZanfiTestCase):

    def test_window_is_fixed_centred_and_hinted(self):
        run = self.start()
        self.assertEqual(run.frame.name, "Zanfi")
        self.assertIsNotNone(run.window_id)
        geometry = run.geometry()
        self.assertEqual((geometry["Width"], geometry["Height"]), (270, 485))
        # The window manager's frame adds a title bar; the content area is
        # centred across and the whole window sits near the middle.
        screen = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
        width, height = map(int, screen.split("dimensions:")[1].split()[0].split("x"))
        self.assertLessEqual(abs(geometry["Absolute upper-left X"] + 135 - width // 2), 2)
        self.assertLessEqual(abs(geometry["Absolute upper-left Y"] + 242 - height // 2), 40)
        # Decorations: border, title, menu, minimise; functions: move, minimise, close.
        hints = run.xprop("_MOTIF_WM_HINTS").split("=")[1].replace(" ", "").split(",")
        self.assertEqual(int(hints[1], 16), 44)
        self.assertEqual(int(hints[2], 16), 58)
        normal = run.xprop("WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 270 by 485", normal)
        self.assertIn("program specified maximum size: 270 by 485", normal)
        self.close_cleanly(run)

    def test_every_control_stands_at_its_place_with_its_text(self):
        run = self.start()
        for control_id, role, x, y, w, h, text in CONTROLS:
            with self.subTest(control=control_id):
                self.assertEqual(run.role(control_id), role)
                self.assertEqual(run.extents(control_id), (x, y, w, h))
                self.assertEqual(run.text(control_id), text)
        self.close_cleanly(run)

    def test_fresh_start_state(self):
        run = self.start()
        for field in (7, 9, 11, 14, 16):
            self.assertEqual(run.text(field), "")
        self.assertEqual(run.option_states(), [0] * 10)
        self.assertTrue(run.checked(CHECK_ALL))
        self.assertFalse(run.sensitive(FIELD_START))
        self.assertFalse(run.sensitive(FIELD_END))
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "ZanfiSettings.prefs")))
        self.close_cleanly(run)

    def test_all_box_switches_the_frame_fields_and_keeps_their_texts(self):
        run = self.start()
        run.toggle(CHECK_ALL)
        self.assertFalse(run.checked(CHECK_ALL))
        self.assertTrue(run.sensitive(FIELD_START))
        self.assertTrue(run.sensitive(FIELD_END))
        run.type_into(FIELD_START, "3")
        run.type_into(FIELD_END, "40")
        run.toggle(CHECK_ALL)
        self.assertFalse(run.sensitive(FIELD_START))
        self.assertFalse(run.sensitive(FIELD_END))
        self.assertEqual((run.text(FIELD_START), run.text(FIELD_END)), ("3", "40"))
        run.toggle(CHECK_ALL)
        self.assertTrue(run.sensitive(FIELD_START))
        self.assertEqual((run.text(FIELD_START), run.text(FIELD_END)), ("3", "40"))
        self.close_cleanly(run)

    def test_labels_and_option_boxes_change_nothing_else(self):
        run = self.start()
        for label in (17, 29, 38, 41):
            run.click(label)
        self.assertEqual(run.option_states(), [0] * 10)
        self.assertTrue(run.checked(CHECK_ALL))
        run.toggle(OPTION_CHECKS[0])
        run.toggle(OPTION_CHECKS[9])
        self.assertEqual(run.option_states(), [1] + [0] * 8 + [1])
        self.assertTrue(run.checked(CHECK_ALL))
        self.assertFalse(run.sensitive(FIELD_START))
        self.assertIsNone(run.process.poll())
        self.close_cleanly(run)

    def test_toolkit_options_are_taken_and_other_arguments_ignored(self):
        run = self.start(args=["--g-fatal-warnings", "stray-argument", "--name=zanfi"])
        self.assertTrue(run.checked(CHECK_ALL))
        self.close_cleanly(run)

    def test_without_a_display_it_ends_at_once_and_says_nothing(self):
        env = dict(os.environ)
        env.pop("DISPLAY")
        done = subprocess.run([os.environ["ZANFI_BINARY"]], cwd=self.workdir, env=env, capture_output=True,
                              timeout=20)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(os.listdir(self.workdir), [])

    def assertCarriesZanfisIcon(self, window_id, what):
        icons = window_icons(window_id)
        for size in ICON_SIZES:
            with self.subTest(window=what, size=size):
                wanted = icon_pixels(size)
                self.assertEqual(len(wanted), size * size)
                shown = [pixels for w, h, pixels in icons if (w, h) == (size, size)]
                self.assertTrue(shown, "%s has no %dx%d icon among %s" % (what, size, size,
                                                                         [(w, h) for w, h, _ in icons]))
                self.assertTrue(any(same_pixels(pixels, wanted) for pixels in shown),
                                "%s's %dx%d icon is not Zanfi's" % (what, size, size))
        # _NET_WM_ICON alone: no pixmap for the old WM_HINTS, which would cost
        # a shared-memory segment as large as the largest size.
        hints = subprocess.run(["xprop", "-id", window_id, "WM_HINTS"], capture_output=True, text=True,
                               check=True).stdout
        self.assertNotIn("bitmap id", hints, "%s carries a WM_HINTS icon pixmap" % what)

    def test_window_and_message_box_carry_the_programs_icon(self):
        run = self.start()
        self.assertCarriesZanfisIcon(run.window_id, "the main window")
        run.click(BUTTON_RENDER)
        box = find_dialog("Extension Check!")
        # The search can also list the main window, whose icon was made
        # first: the box is the window of that title, whose icon is made
        # after the built-in pixels were let go.
        def box_ids():
            found = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(run.process.pid), "--name", "^Extension Check!$"],
                capture_output=True, text=True).stdout.split()
            return [i for i in found if subprocess.run(["xdotool", "getwindowname", i], capture_output=True,
                                                       text=True).stdout.strip() == "Extension Check!"]
        ids = wait_for(box_ids, what="the message box's X window")
        self.assertNotEqual(ids[0], run.window_id)
        self.assertCarriesZanfisIcon(ids[0], "the message box")
        press_button(box, "OK")
        self.close_cleanly(run)

    def test_without_the_accessibility_bridge_the_window_carries_the_icon_too(self):
        # The bridge makes GTK's classes early; without it the program's icon
        # must still reach the first window. Found through the window
        # manager, as nothing is on the accessibility bus.
        run = Zanfi(self.workdir, env={"GTK_MODULES": "", "NO_AT_BRIDGE": "1"}, record_dir=self.records)
        self.runs.append(run)
        run.window_id = wait_for(run._main_window_id, what="the main window without the bridge")
        self.assertCarriesZanfisIcon(run.window_id, "the main window without the bridge")
        self.close_cleanly(run)

    def test_moving_and_minimising_never_end_the_loop(self):
        run = self.start()
        xdotool("windowmove", run.window_id, 20, 30)
        time.sleep(0.3)
        xdotool("windowminimize", run.window_id)
        time.sleep(0.3)
        subprocess.run(["wmctrl", "-a", "Zanfi"], check=False)
        time.sleep(0.3)
        self.assertIsNone(run.process.poll())
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
