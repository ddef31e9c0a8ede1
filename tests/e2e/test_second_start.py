"""A start that finds the captions' sizes in the cache draws the window the
first start drew, pixel for pixel, in every language the tests run and on a
2x screen; and over the bus every option's label names its box, both ways,
now that the accessibles are made only when asked for. (The order in which
they are made is the bridge's here; the in-process controls test takes each
order in turn.)"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import pyatspi

from test_languages import LANGUAGES, generated
from zanfi_e2e import CONTROLS, OPTION_CHECKS, OPTION_KEYS, ZanfiTestCase, wait_for, xdotool

# The languages drawn at 192 dpi as well: one of each script.
DENSE = {"en_US", "de", "ru", "ja", "zh_CN"}


def labels_of_options():
    """The number of each option's label, in the option table's order: each
    stands ten rows below its box in the control table."""
    ids = [c[0] for c in CONTROLS]
    return [ids[ids.index(check) + 10] for check in OPTION_CHECKS]


class SecondStartTest(ZanfiTestCase):

    def setUp(self):
        super().setUp()
        self.shots = tempfile.mkdtemp(prefix="zanfi-shots-")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.shots, ignore_errors=True)

    def shot(self, env, name):
        """Starts the program, saves its window's content once it has stopped
        changing (the first frame drawn whole), and closes it."""
        # The pointer off the window: nothing is lit up under it.
        xdotool("mousemove", 0, 0)
        run = self.start(env=env)
        path = os.path.join(self.shots, name + ".png")
        before = os.path.join(self.shots, name + "-settling.png")
        subprocess.run(["import", "-window", run.window_id, before], check=True)
        for _ in range(50):
            time.sleep(0.2)
            subprocess.run(["import", "-window", run.window_id, path], check=True)
            if self.differing(before, path) == "0":
                break
            os.replace(path, before)
        else:
            self.fail("the window of %s never stopped changing" % name)
        self.close_cleanly(run)
        return path

    @staticmethod
    def differing(first, second):
        """How many pixels differ, as ImageMagick counts them."""
        compared = subprocess.run(["compare", "-metric", "AE", first, second, "null:"], capture_output=True, text=True)
        return compared.stderr.strip()

    def assertSamePixels(self, first, second):
        self.assertEqual(self.differing(first, second), "0", "pixels that differ")

    def test_a_cached_start_draws_what_the_first_drew(self):
        rows = [(name, env, 96) for name, env, _ in LANGUAGES]
        rows += [(name, env, 192) for name, env, _ in LANGUAGES if name in DENSE]
        try:
            for name, env, dpi in rows:
                locale_name = env["LANG"]
                if not generated(locale_name):
                    self.fail("locale %s is missing (scripts/deps test generates it)" % locale_name)
                with self.subTest(language=name, dpi=dpi):
                    subprocess.run(["xrdb", "-merge"], input="Xft.dpi: %d\n" % dpi, text=True, check=True)
                    cache = tempfile.mkdtemp(prefix="zanfi-cache-", dir=self.shots)
                    with_cache = dict(env, XDG_CACHE_HOME=cache)
                    first = self.shot(with_cache, "%s-%d-first" % (name, dpi))
                    kept = os.path.join(cache, "zanfi", "captions")
                    self.assertTrue(os.path.isfile(kept), "the first start keeps the fitted sizes")
                    with open(kept, "rb") as f:
                        written = f.read()
                    second = self.shot(with_cache, "%s-%d-second" % (name, dpi))
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), written, "a start that finds every size writes nothing")
                    self.assertSamePixels(first, second)
        finally:
            subprocess.run(["xrdb", "-remove"], check=False)

    def test_every_option_label_names_its_box_both_ways(self):
        run = self.start()
        for label, key, check in zip(labels_of_options(), OPTION_KEYS, OPTION_CHECKS):
            with self.subTest(label=key):
                # The label's own accessible, inside its event box.
                node = run.accessible(label)[0]
                self.assertEqual(node.name, key)
                ties = [r for r in node.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABEL_FOR]
                self.assertEqual(len(ties), 1)
                self.assertEqual(ties[0].getNTargets(), 1)
                box = ties[0].getTarget(0)
                self.assertEqual(box, run.accessible(check))
                self.assertEqual(box.getRoleName(), "check box")
                self.assertEqual(box.name, key)
                back = [r for r in box.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
                self.assertEqual([r.getTarget(0) for r in back], [node])
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
