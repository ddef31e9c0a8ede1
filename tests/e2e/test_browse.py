"""The three browse buttons and their file choosers, driven with the keyboard
and the pointer as a person would."""
import os
import unittest

import pyatspi

from zanfi_e2e import (BROWSE_EXECUTABLE, BROWSE_INPUT, BROWSE_OUTPUT, BUTTON_RENDER, FIELD_EXECUTABLE, FIELD_INPUT,
                       FIELD_OUTPUT, ZanfiTestCase, find_descendant, find_dialog, gone, press_button, read_records,
                       type_location, wait_for, xdotool)

CHOOSERS = {
    BROWSE_EXECUTABLE: ("Locate Anime Studio's Executable", FIELD_EXECUTABLE, ["Executable (*.*)"]),
    BROWSE_INPUT: ("Open File...", FIELD_INPUT, ["Anime Studio File (*.anme)"]),
    BROWSE_OUTPUT: ("Save As...", FIELD_OUTPUT, ["PNG (*.png)", "JPEG (*.jpg)", "BMP (*.bmp)", "TARGA (*.tga)",
                                                 "Macromedia Flash (*.swf)"]),
}


def filters(dialog):
    """(names of the filters in order, the current one)."""
    combo = wait_for(lambda: find_descendant(dialog, lambda n: n.getRoleName() == "combo box"),
                     what="the filter list")
    items = find_descendant(combo, lambda n: n.getRoleName() == "menu")
    return [items[i].name for i in range(items.childCount)], combo.name


def shown_files(dialog):
    """The names the chooser lists; None before it has its file table."""
    table = find_descendant(dialog, lambda n: n.getRoleName() == "table" and n.name == "Files")
    if table is None:
        return None
    names = set()
    # A name cell holds an icon cell and a text cell.
    for i in range(table.childCount):
        cell = table[i]
        if cell is not None and cell.getRoleName() == "table cell" and cell.childCount == 2:
            names.add(cell[1].name)
    return names


class BrowseTest(ZanfiTestCase):

    def open_chooser(self, run, browse):
        run.click(browse)
        return find_dialog(CHOOSERS[browse][0])

    def test_each_chooser_has_its_title_and_filters_and_cancel_empties_the_field(self):
        run = self.start()
        for browse, (title, field, names) in CHOOSERS.items():
            with self.subTest(title=title):
                run.type_into(field, "/was/here.png")
                dialog = self.open_chooser(run, browse)
                self.assertEqual(filters(dialog), (names, names[0]))
                press_button(dialog, "Cancel")
                gone(title)
                wait_for(lambda: run.text(field) == "", what="the field to empty")
        self.close_cleanly(run)

    def test_the_save_chooser_offers_the_same_filters_every_time(self):
        run = self.start()
        names = CHOOSERS[BROWSE_OUTPUT][2]
        for _ in range(3):
            dialog = self.open_chooser(run, BROWSE_OUTPUT)
            self.assertEqual(filters(dialog), (names, "PNG (*.png)"))
            xdotool("key", "Escape")
            gone("Save As...")
        self.close_cleanly(run)

    def test_chosen_files_come_back_as_full_paths(self):
        scene = os.path.join(self.workdir, "scene.anme")
        open(scene, "w").close()
        run = self.start()
        self.open_chooser(run, BROWSE_INPUT)
        type_location(scene)
        xdotool("key", "Return")
        gone("Open File...")
        wait_for(lambda: run.text(FIELD_INPUT) == scene, what="the chosen path")
        self.close_cleanly(run)

    def test_the_save_chooser_adds_nothing_and_asks_nothing(self):
        existing = os.path.join(self.workdir, "exists.png")
        with open(existing, "w") as f:
            f.write("old")
        run = self.start()
        for name, expected in (("exists.png", existing), ("walk", os.path.join(self.workdir, "walk"))):
            with self.subTest(name=name):
                dialog = self.open_chooser(run, BROWSE_OUTPUT)
                type_location(os.path.join(self.workdir, name))
                xdotool("key", "Return")
                gone("Save As...")
                wait_for(lambda: run.text(FIELD_OUTPUT) == expected, what="the chosen name")
        with open(existing) as f:
            self.assertEqual(f.read(), "old")
        # A name without an extension stays without one, and RENDER says so.
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.click(BUTTON_RENDER)
        press_button(find_dialog("Extension Check!"), "OK")
        run.settle(0.3)
        self.assertEqual(read_records(self.records), [])
        self.close_cleanly(run)

    def test_filters_decide_what_each_chooser_shows(self):
        for name in ("renderer", "scene.anme", "old.moho", "notes.txt"):
            open(os.path.join(self.workdir, name), "w").close()
        run = self.start()
        expectations = {
            BROWSE_EXECUTABLE: {"renderer", "scene.anme", "old.moho", "notes.txt"},  # "*.*" shows names without a dot
            BROWSE_INPUT: {"scene.anme", "old.moho"},
        }
        for browse, expected in expectations.items():
            with self.subTest(browse=browse):
                dialog = self.open_chooser(run, browse)
                type_location(self.workdir + "/")
                xdotool("key", "Return")
                wait_for(lambda: shown_files(dialog) == expected, what="the filtered listing")
                xdotool("key", "Escape")
                gone(CHOOSERS[browse][0])
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
