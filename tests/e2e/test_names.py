"""File names in the user's own language, taken in by every way a person has:
pasted into the fields, chosen in the file chooser, read back from the
settings file at the next start (written by the program, or by hand in
UTF-8 with a byte-order mark). The renderer must be handed exactly the bytes
the names have on disk."""
import os
import shutil
import time
import unittest

from zanfi_e2e import (BROWSE_INPUT, BROWSE_OUTPUT, BUTTON_RENDER, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,
                       RECORDER, Clipboard, ZanfiTestCase, find_descendant, find_dialog, press_button, read_records,
                       wait_for, xdotool)

SETTINGS = "ZanfiSettings.prefs"
NO_OPTIONS = ["-aa", "no", "-shapefx", "no", "-layerfx", "no", "-halfsize", "no", "-halffps", "no",
              "-fewparticles", "no", "-extrasmooth", "no", "-ntscsafe", "no", "-premultiply", "no",
              "-variablewidths", "no"]

# (folder, document, output): accents, Cyrillic, Japanese with a blank, a
# character of four bytes, and multi-byte characters right before the last
# "." and next to "/".
NAMES = [
    ("V\u00eddeos", "walk.anme", "walk.png"),
    ("\u0412\u0438\u0434\u0435\u043e", "\u0448\u0430\u0433.anme", "\u0448\u0430\u0433.png"),
    ("\u30d3\u30c7\u30aa", "\u6b69\u304f cycle.anme", "\u6b69\u304f.png"),
    ("\U0001d11e", "\U0001d11e score.moho", "\U0001d11e.jpg"),
]
FORMATS = {".png": "PNG", ".jpg": "JPEG"}


def argv_bytes(record):
    # The records are read as Latin-1, which gives every byte back.
    return [a.encode("latin-1") for a in record["argv"]]


class NamesTest(ZanfiTestCase):

    def setUp(self):
        super().setUp()
        # The renderer itself installed under a folder with an accent.
        self.renderer = os.path.join(self.workdir, "r\u00e9ndu", "anime studio")
        os.makedirs(os.path.dirname(self.renderer))
        shutil.copy(RECORDER, self.renderer)
        self.paths = []
        for folder, document, output in NAMES:
            os.makedirs(os.path.join(self.workdir, folder))
            source = os.path.join(self.workdir, folder, document)
            open(source, "w").close()
            self.paths.append((source, os.path.join(self.workdir, folder, output)))

    def choose(self, run, browse, title, path):
        """Opens the chooser, pastes the path into its location entry, accepts."""
        run.click(browse)
        find_dialog(title)
        with Clipboard(path):
            xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.2)
            xdotool("key", "--clearmodifiers", "ctrl+a")
            xdotool("key", "--clearmodifiers", "ctrl+v")
            time.sleep(0.3)
            xdotool("key", "Return")

    def render_once(self, run):
        before = {r["pid"] for r in read_records(self.records)}
        run.click(BUTTON_RENDER)
        return wait_for(lambda: next((r for r in read_records(self.records) if r["pid"] not in before), None),
                        what="the renderer's record")

    def expected_argv(self, source, output):
        return [os.fsencode(a) for a in [self.renderer, "-r", source, "-o", output,
                                         "-f", FORMATS[os.path.splitext(output)[1]]] + NO_OPTIONS]

    def settings_bytes(self):
        with open(os.path.join(self.workdir, SETTINGS), "rb") as f:
            return f.read()

    def test_pasted_names_reach_the_renderer_as_their_bytes_on_disk(self):
        run = self.start()
        run.paste_into(FIELD_EXECUTABLE, self.renderer)
        for source, output in self.paths:
            with self.subTest(source=source):
                run.paste_into(FIELD_INPUT, source)
                run.paste_into(FIELD_OUTPUT, output)
                record = self.render_once(run)
                self.assertEqual(argv_bytes(record), self.expected_argv(source, output))
        # The settings file holds the renderer's path as UTF-8, as it is on disk.
        self.assertIn(b"Location = " + os.fsencode(self.renderer) + b"\n", self.settings_bytes())
        self.close_cleanly(run)

    def test_chosen_names_come_back_whole_and_reach_the_renderer(self):
        run = self.start()
        run.paste_into(FIELD_EXECUTABLE, self.renderer)
        for source, output in self.paths:
            with self.subTest(source=source):
                self.choose(run, BROWSE_INPUT, "Open File...", source)
                wait_for(lambda: run.text(FIELD_INPUT) == source, what="the chosen document")
                self.choose(run, BROWSE_OUTPUT, "Save As...", output)
                wait_for(lambda: run.text(FIELD_OUTPUT) == output, what="the chosen output")
                record = self.render_once(run)
                self.assertEqual(argv_bytes(record), self.expected_argv(source, output))
        self.close_cleanly(run)

    def test_the_renderer_path_comes_back_from_the_settings_file(self):
        source, output = self.paths[2]
        run = self.start()
        run.paste_into(FIELD_EXECUTABLE, self.renderer)
        run.paste_into(FIELD_OUTPUT, output)
        self.render_once(run)
        self.close_cleanly(run)

        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), self.renderer)
        run.paste_into(FIELD_INPUT, source)
        run.paste_into(FIELD_OUTPUT, output)
        self.assertEqual(argv_bytes(self.render_once(run)), self.expected_argv(source, output))
        self.close_cleanly(run)

    def test_a_utf8_settings_file_with_a_byte_order_mark_reads_whole(self):
        renderer = os.path.join(self.workdir, "\u0412\u0438\u0434\u0435\u043e", "\u0440\u0435\u043d\u0434\u0435\u0440")
        shutil.copy(RECORDER, renderer)
        with open(os.path.join(self.workdir, SETTINGS), "wb") as f:
            f.write(b"\xef\xbb\xbf\n[Saved Settings]\nLocation = " + os.fsencode(renderer) + b"\n")
        source, output = self.paths[1]
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), renderer)
        run.paste_into(FIELD_INPUT, source)
        run.paste_into(FIELD_OUTPUT, output)
        self.renderer = renderer
        self.assertEqual(argv_bytes(self.render_once(run)), self.expected_argv(source, output))
        # RENDER writes the file anew, in the program's own text.
        self.assertIn(b"\nLocation = " + os.fsencode(renderer) + b"\n", self.settings_bytes())
        self.close_cleanly(run)

    def test_a_latin1_byte_of_an_older_file_shows_as_its_letter_and_is_stored_as_utf8(self):
        latin1 = os.path.join(self.workdir, "r\u00e9ndu", "anime studio").encode("latin-1")
        with open(os.path.join(self.workdir, SETTINGS), "wb") as f:
            f.write(b"[Saved Settings]\nLocation = " + latin1 + b"\n")
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), self.renderer)
        source, output = self.paths[0]
        run.paste_into(FIELD_INPUT, source)
        run.paste_into(FIELD_OUTPUT, output)
        self.assertEqual(argv_bytes(self.render_once(run)), self.expected_argv(source, output))
        self.assertIn(b"Location = " + os.fsencode(self.renderer) + b"\n", self.settings_bytes())
        self.close_cleanly(run)

    def test_a_cyrillic_name_without_an_extension_is_refused(self):
        run = self.start()
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.paste_into(FIELD_EXECUTABLE, self.renderer)
        for output in ("\u0412\u0438\u0434\u0435\u043e/\u0448\u0430\u0433", "/tmp/\u0412\u0438\u0434.\u0435\u043e/x"):
            with self.subTest(output=output):
                run.paste_into(FIELD_OUTPUT, output)
                run.click(BUTTON_RENDER)
                box = find_dialog("Extension Check!")
                self.assertIsNotNone(find_descendant(box, lambda n: n.getRoleName() == "label"))
                press_button(box, "OK")
                run.settle(0.3)
                self.assertEqual(read_records(self.records), [])
        self.assertFalse(os.path.exists(os.path.join(self.workdir, SETTINGS)))
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
