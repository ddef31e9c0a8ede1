"""What a screen reader and a keyboard user meet in the window."""
import time
import unittest

import pyatspi

from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, FIELD_EXECUTABLE, FIELD_OUTPUT, OPTION_CHECKS, OPTION_KEYS,
                       RECORDER, ZanfiTestCase, find_descendant, read_records, wait_for, xdotool)

FOCUS_ORDER = [7, 8, 9, 10, 11, 12, 18, 14, 16, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 39]


class AccessibilityTest(ZanfiTestCase):

    def find(self, run, role, name):
        return find_descendant(run.frame, lambda n: n.getRoleName() == role and n.name == name)

    def test_boxes_and_buttons_are_found_by_name(self):
        run = self.start()
        for name, check in zip(OPTION_KEYS + ["All"], OPTION_CHECKS + [CHECK_ALL]):
            with self.subTest(name=name):
                node = self.find(run, "check box", name)
                self.assertIsNotNone(node)
                self.assertEqual(node, run.accessible(check))
                labels = [r for r in node.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
                self.assertEqual([r.getTarget(0).name for r in labels], [name])
        for name in ("Choose the renderer executable", "Choose the animation document", "Choose the output file"):
            self.assertIsNotNone(self.find(run, "push button", name), name)
        self.assertIsNotNone(self.find(run, "push button", "RENDER"))
        for name in ("Locate Anime Studio's Executable", "Open File...", "Save As...", "Start", "End"):
            self.assertIsNotNone(self.find(run, "text", name), name)
        self.close_cleanly(run)

    def test_tab_walks_in_reading_order_and_space_toggles_a_box(self):
        run = self.start()
        run.click(FIELD_EXECUTABLE)
        visited = []
        for _ in FOCUS_ORDER:
            focused = wait_for(lambda: next((cid for cid in FOCUS_ORDER
                                             if pyatspi.STATE_FOCUSED in run.states(cid)), None),
                               what="a focused control")
            visited.append(focused)
            if focused == CHECK_ALL:
                xdotool("key", "space")
                wait_for(lambda: not run.checked(CHECK_ALL), what="Space to uncheck All")
            xdotool("key", "Tab")
            # The disabled frame fields take focus only once All is off.
            time.sleep(0.1)
        self.assertEqual(visited, FOCUS_ORDER)
        self.assertTrue(run.sensitive(14))
        self.close_cleanly(run)

    def test_enter_in_the_output_field_does_not_render(self):
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        xdotool("key", "Return")
        time.sleep(0.5)
        self.assertEqual(read_records(self.records), [])
        run.click(BUTTON_RENDER)
        self.wait_records(1)
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
