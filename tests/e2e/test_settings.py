"""The saved settings across runs, read and written by the real program."""
import os
import stat
import tempfile
import shutil
import unittest

from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, FIELD_END, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,
                       FIELD_START, OPTION_CHECKS, OPTION_KEYS, RECORDER, ZanfiTestCase, find_dialog,
                       press_button, read_records, xdotool)

PREFS = "ZanfiSettings.prefs"


class SavedSettingsTest(ZanfiTestCase):

    def prefs(self, folder=None):
        return os.path.join(folder or self.workdir, PREFS)

    def render(self, run, output="/o/walk.png"):
        run.type_into(FIELD_OUTPUT, output)
        run.click(BUTTON_RENDER)

    def test_a_render_stores_the_path_and_options_in_the_exact_form(self):
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, "/opt/studio/bin/renderer")
        for index in (0, 1, 2, 9):
            run.toggle(OPTION_CHECKS[index])
        self.render(run)
        self.close_cleanly(run)
        expected = "[Saved Settings]\nLocation = /opt/studio/bin/renderer\n"
        for index, key in enumerate(OPTION_KEYS):
            expected += "%s = %d\n" % (key, 1 if index in (0, 1, 2, 9) else 0)
        with open(self.prefs(), "rb") as f:
            content = f.read()
        self.assertEqual(content, expected.encode())
        self.assertEqual(len(content), 223)

    def test_settings_come_back_at_the_next_start_and_nothing_else_does(self):
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.toggle(CHECK_ALL)
        run.type_into(FIELD_START, "2")
        run.type_into(FIELD_END, "9")
        for index in (3, 5, 8):
            run.toggle(OPTION_CHECKS[index])
        self.render(run)
        self.wait_records(1)
        self.close_cleanly(run)

        again = self.start()
        self.assertEqual(again.text(FIELD_EXECUTABLE), RECORDER)
        self.assertEqual(again.option_states(), [0, 0, 0, 1, 0, 1, 0, 0, 1, 0])
        for field in (FIELD_INPUT, FIELD_OUTPUT, FIELD_START, FIELD_END):
            self.assertEqual(again.text(field), "")
        self.assertTrue(again.checked(CHECK_ALL))
        self.assertFalse(again.sensitive(FIELD_START))
        # An emptied path is stored empty and comes back empty.
        again.type_into(FIELD_EXECUTABLE, "")
        self.render(again)
        self.close_cleanly(again)
        with open(self.prefs(), "rb") as f:
            self.assertIn(b"\nLocation = \n", f.read())
        third = self.start()
        self.assertEqual(third.text(FIELD_EXECUTABLE), "")
        self.assertEqual(third.option_states(), [0, 0, 0, 1, 0, 1, 0, 0, 1, 0])
        self.close_cleanly(third)

    def test_another_working_folder_starts_with_defaults_and_gets_its_own_file(self):
        with open(self.prefs(), "w") as f:
            f.write("[Saved Settings]\nLocation = /x\nAntialiasing = 1\n")
        other = tempfile.mkdtemp(prefix="zanfi-other-")
        self.addCleanup(shutil.rmtree, other, True)
        run = self.start(workdir=other)
        self.assertEqual(run.text(FIELD_EXECUTABLE), "")
        self.assertEqual(run.option_states(), [0] * 10)
        self.render(run)
        self.close_cleanly(run)
        self.assertTrue(os.path.exists(self.prefs(other)))

    def test_hand_edited_values_load_by_exact_comparison(self):
        with open(self.prefs(), "wb") as f:
            f.write(b"; edited by hand\r\n[saved settings]\r\nlocation=/usr/bin/render\r\n"
                    b"antialiasing = 1\r\nShape Effects =   1   \r\nLayer Effects = 1.0\r\n"
                    b"Half Size = 01\r\nHalf FPS = yes\r\nLess Particles =\r\nNTSC Colors = 1\r\n"
                    b"NTSC Colors = 0\r\n")
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), "/usr/bin/render")
        self.assertEqual(run.option_states(), [1, 1, 0, 0, 0, 0, 0, 1, 0, 0])
        self.close_cleanly(run)

    def test_runs_without_a_render_and_refused_renders_leave_the_file_alone(self):
        original = b"[Saved Settings]\r\n\r\n  Location   =   /keep/me  \r\nAntialiasing=1\r\n"
        with open(self.prefs(), "wb") as f:
            f.write(original)
        before = os.stat(self.prefs()).st_mtime_ns
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), "/keep/me")
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.type_into(FIELD_EXECUTABLE, "/changed")
        self.render(run, output="/o/no-extension")
        press_button(find_dialog("Extension Check!"), "OK")
        run.settle(0.3)
        self.close_cleanly(run)
        with open(self.prefs(), "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(os.stat(self.prefs()).st_mtime_ns, before)

    def test_a_settings_path_that_cannot_be_written_is_silent_and_the_render_goes_on(self):
        os.mkdir(self.prefs())  # a folder where the file should be
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), "")
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        self.render(run)
        self.assertEqual(len(self.wait_records(1)), 1)
        self.assertTrue(os.path.isdir(self.prefs()))
        self.close_cleanly(run)

    def test_a_render_replaces_the_file_behind_a_link_and_keeps_its_mode(self):
        other = tempfile.mkdtemp(prefix="zanfi-real-")
        self.addCleanup(shutil.rmtree, other, True)
        real = os.path.join(other, "settings.real")
        with open(real, "wb") as f:
            f.write(b"[Saved Settings]\nLocation = /old\n")
        os.chmod(real, 0o640)
        os.symlink(real, self.prefs())
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), "/old")
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        self.render(run)
        self.wait_records(1)
        self.close_cleanly(run)
        self.assertTrue(os.path.islink(self.prefs()))
        with open(real, "rb") as f:
            self.assertTrue(f.read().startswith(b"[Saved Settings]\nLocation = " + RECORDER.encode() + b"\n"))
        self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o640)
        for folder in (self.workdir, other):
            self.assertEqual([n for n in os.listdir(folder) if n.startswith(".")], [], folder)

    def test_a_byte_order_mark_file_loads_whole_and_the_render_stores_the_same_bytes(self):
        location = "/opt/\u0440\u0435\u043d\u0434\u0435\u0440/\u30d3\u30c7\u30aa.bin"  # рендер/ビデオ.bin
        with open(self.prefs(), "wb") as f:
            f.write(b"\xef\xbb\xbf[Saved Settings]\nLocation = " + location.encode() + b"\nHalf FPS = 1\n")
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), location)
        self.assertEqual(run.option_states(), [0, 0, 0, 0, 1, 0, 0, 0, 0, 0])
        self.render(run)
        self.close_cleanly(run)
        # The save creates the file anew, which never gets a mark.
        with open(self.prefs(), "rb") as f:
            self.assertTrue(f.read().startswith(b"[Saved Settings]\nLocation = " + location.encode() + b"\n"))
        again = self.start()
        self.assertEqual(again.text(FIELD_EXECUTABLE), location)
        self.close_cleanly(again)
    def test_a_line_break_set_into_a_field_adds_no_group_and_the_options_come_back(self):
        # An accessibility client (or any program) may set a text with line
        # breaks, which a paste would have cut.
        run = self.start()
        run.set_text_accessibly(FIELD_EXECUTABLE, RECORDER + "\n[Other]\nx = 1")
        for index in (0, 4, 9):
            run.toggle(OPTION_CHECKS[index])
        self.render(run)
        self.close_cleanly(run)
        with open(self.prefs(), "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual([line for line in lines if line.startswith(b"[")], [b"[Saved Settings]"])
        self.assertNotIn(b"x = 1", lines)

        again = self.start()
        self.assertEqual(again.option_states(), [1, 0, 0, 0, 1, 0, 0, 0, 0, 1])
        self.assertEqual(again.text(FIELD_EXECUTABLE), RECORDER)
        self.close_cleanly(again)


if __name__ == "__main__":
    unittest.main()
