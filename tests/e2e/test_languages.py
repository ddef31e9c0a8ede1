"""The window in the user's language: the program started under each
language's environment as a desktop session starts it, read back over the
accessibility bus and compared with the build folder's catalogues.

One table of languages: every catalogue of po/LINGUAS through its LANG, and
the settings that must show the English text exactly."""
import gettext
import os
import subprocess
import unittest

import pyatspi

from zanfi_e2e import (BINARY, BROWSE_EXECUTABLE, BROWSE_INPUT, BUTTON_RENDER, CONTROLS, FIELD_EXECUTABLE,
                       FIELD_INPUT, FIELD_OUTPUT, OPTION_CHECKS, OPTION_KEYS, OPTION_SWITCHES, RECORDER,
                       ZanfiTestCase, find_descendant, find_dialog, gone, type_location, wait_for, xdotool)

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LOCALE_DIR = os.path.join(os.path.dirname(BINARY), "locale")

# (test name, environment, catalogue shown: None for the English text)
LANGUAGES = [
    ("de", {"LANG": "de_DE.UTF-8"}, "de"),
    ("es", {"LANG": "es_ES.UTF-8"}, "es"),
    ("fr", {"LANG": "fr_FR.UTF-8"}, "fr"),
    ("it", {"LANG": "it_IT.UTF-8"}, "it"),
    ("pt_BR", {"LANG": "pt_BR.UTF-8"}, "pt_BR"),
    ("ru", {"LANG": "ru_RU.UTF-8"}, "ru"),
    ("ja", {"LANG": "ja_JP.UTF-8"}, "ja"),
    ("zh_CN", {"LANG": "zh_CN.UTF-8"}, "zh_CN"),
    # glibc reads LANGUAGE only outside the C locale.
    ("C_with_LANGUAGE_de", {"LANG": "C", "LANGUAGE": "de"}, None),
    ("C_UTF_8", {"LANG": "C.UTF-8"}, None),
    ("en_US", {"LANG": "en_US.UTF-8"}, None),
    # Languages without a catalogue.
    ("sv_SE", {"LANG": "sv_SE.UTF-8"}, None),
    ("C_UTF_8_with_LANGUAGE_sv", {"LANG": "C.UTF-8", "LANGUAGE": "sv"}, None),
]

INPUT, OUTPUT = "/home/user/walk.anme", "/home/user/out/walk.png"
CHECKED = (0, 4)  # Antialiasing, Half FPS


def shipped_languages():
    with open(os.path.join(SOURCE, "po", "LINGUAS")) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def generated(locale_name):
    """Whether the system has the locale (scripts/deps test generates them)."""
    if locale_name in ("C", "C.UTF-8"):
        return True
    listing = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return locale_name.replace("UTF-8", "utf8") in listing


# Roles whose children are never a file list: the walk skips them, as each
# step is a round trip on the bus.
LEAVES = {"table cell", "combo box", "menu", "push button", "toggle button", "text", "label", "icon",
          "separator", "scroll bar", "check box"}


def listed_names(dialog):
    """Every name in the chooser's lists, as its table cells (icon and text)
    hold them. Not the browse test's file table alone: GTK names that table
    in the user's language."""
    names = set()

    def walk(node):
        for i in range(node.childCount):
            child = node[i]
            if child is None:
                continue
            role = child.getRoleName()
            if role == "table cell" and child.childCount == 2:
                names.add(child[1].name)
            if role not in LEAVES:
                walk(child)
    walk(dialog)
    return names


class LanguagesTest(ZanfiTestCase):

    def test_the_table_holds_every_shipped_language(self):
        self.assertEqual(sorted(c for _, _, c in LANGUAGES if c), sorted(shipped_languages()))

    def check_language(self, env, catalogue):
        if not generated(env["LANG"]):
            self.skipTest("the locale %s is not generated (scripts/deps test does it)" % env["LANG"])
        if catalogue is None:
            tr = str
        else:
            tr = gettext.translation("zanfi", localedir=LOCALE_DIR, languages=[catalogue]).gettext
        for name in ("scene.anme", "old.moho", "notes.txt", "renderer"):
            open(os.path.join(self.workdir, name), "w").close()
        run = self.start(env=env)

        # The captions, and the names a screen reader reads.
        translated = 0
        for control_id, _, _, _, _, _, text in CONTROLS:
            if text:
                with self.subTest(caption=text):
                    self.assertEqual(run.text(control_id), tr(text))
                    translated += run.text(control_id) != text
        if catalogue is None:
            self.assertEqual(translated, 0)
        else:
            self.assertGreater(translated, 15, "the catalogue was not used")
        for check, key in zip(OPTION_CHECKS, OPTION_KEYS):
            self.assertEqual(run.accessible(check).name, tr(key))
        self.assertEqual(run.accessible(BROWSE_EXECUTABLE).name, tr("Choose the renderer executable"))
        self.assertEqual(run.accessible(FIELD_EXECUTABLE).name, tr("Locate Anime Studio's Executable"))

        # The message box, closed with its one button, whatever GTK calls it.
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.settle(0.3)
        run.click(BUTTON_RENDER)
        box = find_dialog(tr("Extension Check!"))
        label = find_descendant(box, lambda n: n.getRoleName() == "label")
        self.assertEqual(label.name, tr('Please add an extension to "Save As..."'))
        button = find_descendant(box, lambda n: n.getRoleName() == "push button")
        extents = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        xdotool("mousemove", "--sync", extents.x + extents.width // 2, extents.y + extents.height // 2)
        xdotool("click", "1")
        gone(tr("Extension Check!"))
        if catalogue is None:
            # The chooser and the render do not depend on the language's
            # name: each shipped language shows them below.
            self.close_cleanly(run)
            return

        # A chooser: its title and filter name translated, its patterns not.
        run.click(BROWSE_INPUT)
        dialog = find_dialog(tr("Open File..."))
        combo = wait_for(lambda: find_descendant(dialog, lambda n: n.getRoleName() == "combo box"),
                         what="the filter list")
        self.assertEqual(combo.name, tr("Anime Studio File (*.anme)"))
        type_location(self.workdir + "/")
        xdotool("key", "Return")
        shown = wait_for(lambda: (lambda n: n if {"scene.anme", "old.moho"} <= n else None)(listed_names(dialog)),
                         what="the filtered listing")
        self.assertFalse({"notes.txt", "renderer"} & shown)
        xdotool("key", "Escape")
        gone(tr("Open File..."))

        # A render: the same arguments and the same settings file as in English.
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, INPUT)
        run.type_into(FIELD_OUTPUT, OUTPUT)
        for index in CHECKED:
            run.toggle(OPTION_CHECKS[index])
        run.click(BUTTON_RENDER)
        record = self.wait_records(1)[0]
        options = []
        for index, switch in enumerate(OPTION_SWITCHES):
            options += [switch, "yes" if index in CHECKED else "no"]
        self.assertEqual(record["argv"], [RECORDER, "-r", INPUT, "-o", OUTPUT, "-f", "PNG"] + options)
        self.close_cleanly(run)
        expected = "[Saved Settings]\nLocation = %s\n" % RECORDER
        for index, key in enumerate(OPTION_KEYS):
            expected += "%s = %d\n" % (key, 1 if index in CHECKED else 0)
        with open(os.path.join(self.workdir, "ZanfiSettings.prefs"), "rb") as f:
            self.assertEqual(f.read(), expected.encode())


def add_language_tests():
    for name, env, catalogue in LANGUAGES:
        def test(self, env=env, catalogue=catalogue):
            self.check_language(env, catalogue)
        test.__name__ = "test_" + name
        setattr(LanguagesTest, test.__name__, test)


add_language_tests()

if __name__ == "__main__":
    unittest.main()
