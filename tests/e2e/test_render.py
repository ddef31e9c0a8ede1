"""RENDER as a person uses it: typed paths, the extension check, and the
renderer that is started (a stand-in that records what it was given)."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import pyatspi

from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, FIELD_END, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,
                       FIELD_START, OPTION_CHECKS, OPTION_SWITCHES, RECORDER, ZanfiTestCase, find_descendant,
                       find_dialog, press_button, read_records, xdotool)

EXTENSION_TITLE = "Extension Check!"
EXTENSION_TEXT = 'Please add an extension to "Save As..."'


def option_args(states):
    args = []
    for switch, state in zip(OPTION_SWITCHES, states):
        args += [switch, "yes" if state else "no"]
    return args


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] not in "ZX"
    except OSError:
        return False


class RenderTest(ZanfiTestCase):

    def move_aside(self, run):
        """Moves the window off the screen's middle, where the message box opens."""
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.settle(0.3)

    def fill(self, run, executable, input_path, output_path):
        run.type_into(FIELD_EXECUTABLE, executable)
        run.type_into(FIELD_INPUT, input_path)
        run.type_into(FIELD_OUTPUT, output_path)

    def test_render_starts_the_renderer_with_the_exact_arguments(self):
        run = self.start()
        self.fill(run, RECORDER, "/home/user/walk.anme", "/home/user/out/walk.png")
        for index in (0, 4):  # Antialiasing, Half FPS
            run.toggle(OPTION_CHECKS[index])
        run.click(BUTTON_RENDER)
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"], [RECORDER, "-r", "/home/user/walk.anme", "-o", "/home/user/out/walk.png",
                                          "-f", "PNG"] + option_args([1, 0, 0, 0, 1, 0, 0, 0, 0, 0]))
        # It runs in the program's working folder, and the window stays usable.
        self.assertEqual(os.path.realpath(record["cwd"]), os.path.realpath(self.workdir))
        self.assertIsNone(run.process.poll())

        # A frame range, a path with blanks and an unknown extension.
        run.toggle(CHECK_ALL)
        run.type_into(FIELD_START, "1")
        run.type_into(FIELD_END, "24")
        run.type_into(FIELD_INPUT, "/home/user/my walk.anme")
        run.type_into(FIELD_OUTPUT, "/home/user/out/walk.gif")
        run.click(BUTTON_RENDER)
        second = [r for r in self.wait_records(2) if r["pid"] != record["pid"]][0]
        self.assertEqual(second["argv"], [RECORDER, "-r", "/home/user/my walk.anme", "-o", "/home/user/out/walk.gif",
                                          "-start", "1", "-end", "24"] + option_args([1, 0, 0, 0, 1, 0, 0, 0, 0, 0]))
        self.close_cleanly(run)

    def test_capital_extension_passes_the_check_without_a_format_switch(self):
        run = self.start()
        self.fill(run, RECORDER, "walk.anme", "OUT.PNG")
        run.click(BUTTON_RENDER)
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"], [RECORDER, "-r", "walk.anme", "-o", "OUT.PNG"] + option_args([0] * 10))
        self.close_cleanly(run)

    def test_output_without_extension_shows_the_message_and_starts_nothing(self):
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        for output in ("", "walk", "/out.d/walk", "walk."):
            with self.subTest(output=output):
                run.type_into(FIELD_OUTPUT, output)
                run.click(BUTTON_RENDER)
                box = find_dialog(EXTENSION_TITLE)
                label = find_descendant(box, lambda n: n.getRoleName() == "label")
                self.assertEqual(label.name, EXTENSION_TEXT)
                press_button(box, "OK")
                run.settle(0.3)
                self.assertEqual(read_records(self.records), [])
                self.assertFalse(os.path.exists(os.path.join(self.workdir, "ZanfiSettings.prefs")))
        self.close_cleanly(run)

    def test_close_and_clicks_made_while_the_message_is_open_wait_for_it(self):
        run = self.start()
        self.move_aside(run)
        run.click(BUTTON_RENDER)
        box = find_dialog(EXTENSION_TITLE)
        # The main window still takes input while the box is open.
        run.click(CHECK_ALL)
        subprocess.run(["wmctrl", "-c", "Zanfi"], check=False)
        run.settle(0.5)
        self.assertIsNone(run.process.poll(), "the close request must wait for the box")
        self.assertFalse(run.checked(CHECK_ALL))
        self.assertFalse(run.sensitive(FIELD_START), "the All action must wait for the box")
        press_button(box, "OK")
        self.assertEqual(run.wait_exit(10), 0)
        self.assertClean(run)

    def test_an_all_click_made_while_the_message_is_open_is_handled_after_it(self):
        run = self.start()
        self.move_aside(run)
        run.click(BUTTON_RENDER)
        box = find_dialog(EXTENSION_TITLE)
        run.click(CHECK_ALL)
        self.assertFalse(run.sensitive(FIELD_START))
        press_button(box, "OK")
        run.settle(0.3)
        self.assertTrue(run.sensitive(FIELD_START))
        self.assertTrue(run.sensitive(FIELD_END))
        self.close_cleanly(run)

    def test_several_renderers_run_at_once_and_outlive_the_program(self):
        run = self.start(env={"ZANFI_RECORD_SLEEP": "4000"})
        self.fill(run, RECORDER, "/a/walk.anme", "/o/walk.jpg")
        run.click(BUTTON_RENDER)
        run.type_into(FIELD_OUTPUT, "/o/walk.bmp")
        run.click(BUTTON_RENDER)
        records = self.wait_records(2)
        pids = [r["pid"] for r in records]
        self.assertTrue(all(alive(pid) for pid in pids), "both renderers run at the same time")
        self.assertEqual(sorted(r["argv"][6] for r in records), ["BMP", "JPEG"])
        self.close_cleanly(run)
        self.assertTrue(all(alive(pid) for pid in pids), "renderers keep running after the program ends")

    def test_a_bare_name_is_found_through_path(self):
        bindir = tempfile.mkdtemp(prefix="zanfi-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        shutil.copy(RECORDER, os.path.join(bindir, "studio-render"))
        run = self.start(env={"PATH": bindir + ":" + os.environ.get("PATH", "")})
        self.fill(run, "studio-render", "/a/walk.anme", "/o/walk.tga")
        run.click(BUTTON_RENDER)
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"][:7], ["studio-render", "-r", "/a/walk.anme", "-o", "/o/walk.tga", "-f", "TGA"])
        self.close_cleanly(run)

    def test_an_empty_or_wrong_executable_starts_nothing_and_says_nothing(self):
        run = self.start()
        folder = tempfile.mkdtemp(prefix="zanfi-dir-")
        self.addCleanup(shutil.rmtree, folder, True)
        for executable in ("", "/no/such/renderer", folder, "no-such-renderer-anywhere"):
            with self.subTest(executable=executable):
                self.fill(run, executable, "/a/walk.anme", "/o/walk.png")
                run.click(BUTTON_RENDER)
                run.settle(0.3)
                self.assertEqual(read_records(self.records), [])
                # The settings were stored all the same, and no box came up.
                self.assertTrue(os.path.exists(os.path.join(self.workdir, "ZanfiSettings.prefs")))
                windows = [w.name for w in run.app if w is not None and
                           pyatspi.STATE_SHOWING in w.getState().getStates()]
                self.assertEqual(windows, ["Zanfi"])
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
