"""Which file RENDER starts: exactly the one the executable check found,
never a file the kernel cannot run handed to a shell, never a namesake
that a second search would pick."""
import os
import shutil
import tempfile
import unittest

from zanfi_e2e import (BUTTON_RENDER, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT, RECORDER, ZanfiTestCase,
                       read_records)


class LauncherTest(ZanfiTestCase):

    def setUp(self):
        super().setUp()
        self.bindir = tempfile.mkdtemp(prefix="zanfi-bin-")
        self.addCleanup(shutil.rmtree, self.bindir, True)
        # What a wrongly chosen file leaves when it runs.
        self.mark = os.path.join(self.records, "wrong-file-ran")

    def write_script(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def install_recorder(self, relative):
        path = os.path.join(self.bindir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(RECORDER, path)
        return path

    def start_with_path(self, path):
        return self.start(env={"PATH": path})

    def render(self, run, executable):
        run.type_into(FIELD_EXECUTABLE, executable)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        run.click(BUTTON_RENDER)

    def test_an_executable_text_without_a_hash_bang_line_is_not_run(self):
        text = os.path.join(self.bindir, "render-script")
        self.write_script(text, 'touch "%s"\n' % self.mark)
        run = self.start_with_path(self.bindir + ":" + os.environ.get("PATH", ""))
        for executable in (text, "render-script"):
            with self.subTest(executable=executable):
                self.render(run, executable)
                run.settle(1.0)  # a shell reading it would be done by now
                self.assertFalse(os.path.exists(self.mark), "the text was run as commands")
                self.assertEqual(read_records(self.records), [])
        # The window goes on starting what can be run.
        self.render(run, RECORDER)
        self.assertEqual(len(self.wait_records(1)), 1)
        self.close_cleanly(run)

    def test_an_empty_path_entry_starts_the_path_file_not_its_namesake_in_the_working_folder(self):
        self.install_recorder("studio-render")
        self.write_script(os.path.join(self.workdir, "studio-render"), '#!/bin/sh\ntouch "%s"\n' % self.mark)
        run = self.start_with_path(":" + self.bindir)
        self.render(run, "studio-render")
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"][:3], ["studio-render", "-r", "/a/walk.anme"])
        self.assertEqual(os.path.realpath(record["cwd"]), os.path.realpath(self.workdir))
        run.settle(0.5)
        self.assertFalse(os.path.exists(self.mark), "the namesake in the working folder ran")
        self.close_cleanly(run)

    def test_a_relative_path_found_below_a_path_entry_runs(self):
        self.install_recorder(os.path.join("sub", "tool"))
        run = self.start_with_path("/nonexistent:" + self.bindir)
        self.render(run, "sub/tool")
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"][:5], ["sub/tool", "-r", "/a/walk.anme", "-o", "/o/walk.png"])
        self.close_cleanly(run)

    def test_a_path_pasted_with_its_line_end_starts_the_renderer(self):
        # As a path copied from a terminal comes: `realpath` prints a line
        # end, and a triple click takes the line with it.
        run = self.start()
        run.paste_into(FIELD_EXECUTABLE, RECORDER + "\n", shows=RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        run.click(BUTTON_RENDER)
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"][:5], [RECORDER, "-r", "/a/walk.anme", "-o", "/o/walk.png"])
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
