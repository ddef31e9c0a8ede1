"""The program in a hostile setting: what a renderer inherits, a broken
environment, unusable executables and settings files nobody should write.
In every case the program neither crashes nor says anything but its one
message, and the window keeps working."""
import contextlib
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
import unittest
from unittest import mock

import pyatspi

import zanfi_e2e
from zanfi_e2e import (BROWSE_INPUT, BUTTON_RENDER, CHECK_ALL, FIELD_END, FIELD_EXECUTABLE, FIELD_INPUT,
                       FIELD_OUTPUT, FIELD_START, OPTION_CHECKS, OPTION_KEYS, RECORDER, Clipboard, Zanfi, ZanfiTestCase,
                       find_dialog, press_button, read_records, wait_for, xdotool)

PREFS = "ZanfiSettings.prefs"
EXTENSION_TITLE = "Extension Check!"
BOM = b"\xef\xbb\xbf"
MIB = 1024 * 1024


def settings_text(location, states):
    """The file as the program itself writes it."""
    text = "[Saved Settings]\nLocation = %s\n" % location
    for key, state in zip(OPTION_KEYS, states):
        text += "%s = %d\n" % (key, state)
    return text.encode("latin-1")


@contextlib.contextmanager
def popen_changed(drop_env=(), **extra):
    """Starts the program with some of the environment taken away or with
    further Popen arguments (pass_fds, preexec_fn), which the shared driver
    does not offer."""
    original = subprocess.Popen

    def popen(args, **kwargs):
        env = kwargs.get("env")
        if env is not None:
            for name in drop_env:
                env.pop(name, None)
        kwargs.update(extra)
        return original(args, **kwargs)

    with mock.patch.object(subprocess, "Popen", popen):
        yield


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))


class FaultTestCase(ZanfiTestCase):

    def start_with(self, workdir=None, env=None, drop_env=(), **popen_extra):
        with popen_changed(drop_env, **popen_extra):
            run = Zanfi(workdir or self.workdir, env=env, record_dir=self.records)
        self.runs.append(run)
        return run.wait_ready()

    def prefs(self, folder=None):
        return os.path.join(folder or self.workdir, PREFS)

    def showing(self, run):
        return [w.name for w in run.app if w is not None and pyatspi.STATE_SHOWING in w.getState().getStates()]

    def render(self, run, executable, output="/o/walk.png"):
        run.type_into(FIELD_EXECUTABLE, executable)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.type_into(FIELD_OUTPUT, output)
        run.click(BUTTON_RENDER)
        run.settle(0.3)

    def browse_and_cancel(self, run):
        run.click(BROWSE_INPUT)
        press_button(find_dialog("Open File..."), "Cancel")
        wait_for(lambda: self.showing(run) == ["Zanfi"], what="the chooser to close")

    def assertWindowWorks(self, run):
        """No box but the main window is up; the All box still drives the frame
        fields, and RENDER still answers with its one message."""
        self.assertEqual(self.showing(run), ["Zanfi"])
        was = run.checked(CHECK_ALL)
        run.toggle(CHECK_ALL)
        wait_for(lambda: run.sensitive(FIELD_START) == was and run.sensitive(FIELD_END) == was,
                 what="the frame fields to follow the All box")
        run.toggle(CHECK_ALL)
        wait_for(lambda: run.sensitive(FIELD_START) != was, what="the frame fields to follow back")
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.type_into(FIELD_OUTPUT, "")
        run.click(BUTTON_RENDER)
        press_button(find_dialog(EXTENSION_TITLE), "OK")
        wait_for(lambda: self.showing(run) == ["Zanfi"], what="the message box to close")
        self.assertIsNone(run.process.poll())


# ---------------------------------------------------------------------------
# What a renderer inherits
# ---------------------------------------------------------------------------
class DescriptorTest(FaultTestCase):

    def test_a_renderer_holds_only_standard_input_output_and_error(self):
        # The first renderer still runs while the second starts, and a file
        # chooser has been open before, so the program holds more than at
        # start-up: its X connection, the accessibility bus, GLib's wake-up
        # descriptors.
        run = self.start(env={"ZANFI_RECORD_SLEEP": "3000"})
        self.browse_and_cancel(run)
        own = [os.readlink("/proc/%d/fd/%s" % (run.process.pid, fd))
               for fd in os.listdir("/proc/%d/fd" % run.process.pid)]
        self.assertTrue(any(target.startswith("socket:") for target in own), own)
        self.assertGreater(len(own), 3)

        self.render(run, RECORDER, "/o/one.png")
        self.wait_records(1)
        run.type_into(FIELD_OUTPUT, "/o/two.png")
        run.click(BUTTON_RENDER)
        records = self.wait_records(2)
        self.assertEqual([r["fds"] for r in records], ["0,1,2", "0,1,2"])
        self.close_cleanly(run)

    def test_a_descriptor_its_starter_left_inheritable_still_reaches_the_renderer(self):
        # The launcher closes nothing in the child: what the program's own
        # caller deliberately handed down passes on.
        handed = os.open(os.devnull, os.O_RDONLY)
        self.addCleanup(os.close, handed)
        run = self.start_with(pass_fds=(handed,))
        self.render(run, RECORDER)
        self.assertEqual(self.wait_records(1)[0]["fds"], "0,1,2,%d" % handed)
        self.close_cleanly(run)


# ---------------------------------------------------------------------------
# A broken environment and unusable executables
# ---------------------------------------------------------------------------
class EnvironmentFaultTest(FaultTestCase):

    def test_a_folder_where_the_settings_file_should_be(self):
        os.mkdir(self.prefs())
        run = self.start()
        self.assertEqual(run.text(FIELD_EXECUTABLE), "")
        self.render(run, RECORDER)
        self.assertEqual(len(self.wait_records(1)), 1)
        self.assertTrue(os.path.isdir(self.prefs()))
        self.assertWindowWorks(run)
        self.close_cleanly(run)

    def test_the_working_folder_removed_while_the_program_runs(self):
        folder = os.path.join(self.workdir, "gone")
        os.mkdir(folder)
        with open(self.prefs(folder), "wb") as f:
            f.write(settings_text(RECORDER, [1] + [0] * 9))
        run = self.start(workdir=folder)
        self.assertEqual(run.option_states(), [1] + [0] * 9)
        shutil.rmtree(folder)
        # The settings cannot be stored, but the renderer still starts, in
        # the folder the program has (an unlinked one has no name left).
        self.render(run, RECORDER)
        record = self.wait_records(1)[0]
        self.assertEqual(record["cwd"], "")
        self.assertFalse(os.path.exists(folder))
        self.browse_and_cancel(run)
        self.assertWindowWorks(run)
        self.close_cleanly(run)

    def test_a_limit_of_32_descriptors(self):
        run = self.start_with(preexec_fn=limit_descriptors)
        with open("/proc/%d/limits" % run.process.pid) as f:
            self.assertRegex(f.read(), r"Max open files\s+32\s+32")
        for round_ in range(3):
            self.browse_and_cancel(run)
            self.render(run, RECORDER, "/o/walk%d.png" % round_)
            self.wait_records(round_ + 1)
        self.assertTrue(all(r["fds"] == "0,1,2" for r in read_records(self.records)))
        self.assertTrue(os.path.exists(self.prefs()))
        self.assertWindowWorks(run)
        self.close_cleanly(run)

    def test_path_unset(self):
        run = self.start_with(drop_env=("PATH",))
        with open("/proc/%d/environ" % run.process.pid, "rb") as f:
            self.assertNotIn(b"PATH=", f.read().split(b"\0"))
        # A bare name cannot be looked up: nothing starts, nothing is said.
        self.render(run, os.path.basename(RECORDER))
        self.assertEqual(read_records(self.records), [])
        self.assertWindowWorks(run)
        # A path needs no lookup.
        self.render(run, RECORDER)
        self.assertEqual(self.wait_records(1)[0]["argv"][0], RECORDER)
        self.close_cleanly(run)

    def test_executables_that_cannot_be_run(self):
        bindir = tempfile.mkdtemp(prefix="zanfi-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)

        def folder(path):
            os.mkdir(path)

        def empty(path):
            open(path, "wb").close()
            os.chmod(path, 0o755)

        def not_executable(path):
            shutil.copy(RECORDER, path)
            os.chmod(path, 0o644)

        def dangling(path):
            os.symlink(os.path.join(bindir, "nowhere"), path)

        makers = {"folder": folder, "empty": empty, "not-executable": not_executable, "dangling": dangling}
        for name, make in makers.items():
            make(os.path.join(bindir, name))
        # Found by a bare name the search must also pass over them to the
        # next entry, where a real renderer of the same name would be.
        run = self.start(env={"PATH": bindir})
        for name in makers:
            for executable in (os.path.join(bindir, name), name):
                with self.subTest(executable=executable):
                    self.render(run, executable)
                    self.assertEqual(read_records(self.records), [])
                    self.assertEqual(self.showing(run), ["Zanfi"])
                    with open(self.prefs(), "rb") as f:
                        self.assertIn(b"Location = " + executable.encode() + b"\n", f.read())
        self.assertWindowWorks(run)
        self.render(run, RECORDER)
        self.assertEqual(len(self.wait_records(1)), 1)
        self.close_cleanly(run)


# ---------------------------------------------------------------------------
# Bad input
# ---------------------------------------------------------------------------
class BadInputTest(FaultTestCase):

    def load_and_keep(self, content, location, states, location_is_prefix=False):
        """Starts on a settings file, checks what it loads, renders, and checks
        that the next start gets the same back."""
        with open(self.prefs(), "wb") as f:
            f.write(content)
        run = self.start()
        loaded = run.text(FIELD_EXECUTABLE)
        if location_is_prefix:
            self.assertTrue(location.startswith(loaded), "not a part of the stored path")
        else:
            self.assertEqual(loaded, location)
        self.assertEqual(run.option_states(), states)
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        run.click(BUTTON_RENDER)
        run.settle(0.3)
        self.assertEqual(self.showing(run), ["Zanfi"])
        self.close_cleanly(run)
        again = self.start()
        self.assertEqual(again.text(FIELD_EXECUTABLE), loaded)
        self.assertEqual(again.option_states(), states)
        self.close_cleanly(again)

    def test_damaged_settings_files_load_what_can_be_read_and_lose_nothing(self):
        head = settings_text("/opt/studio/render", [1, 0, 0, 0, 1, 0, 0, 0, 0, 1])
        long_path = "/opt/" + "p" * (10 * MIB)

        class Case:
            def __init__(self, name, content, location, states, prefix=False):
                self.name, self.content, self.location, self.states, self.prefix = \
                    name, content, location, states, prefix

        cases = [
            Case("100 MB of random bytes after the settings", head + os.urandom(100 * MIB),
                 "/opt/studio/render", [1, 0, 0, 0, 1, 0, 0, 0, 0, 1]),
            Case("a 10 MB line between the settings",
                 b"[Saved Settings]\nLocation = /opt/r\nFiller = " + b"y" * (10 * MIB) +
                 b"\nHalf Size = 1\nNTSC Colors = 1\n", "/opt/r", [0, 0, 0, 1, 0, 0, 0, 1, 0, 0]),
            # More than a text field holds: the field keeps what it can.
            Case("a 10 MB path", b"[Saved Settings]\nLocation = " + long_path.encode() + b"\nHalf FPS = 1\n",
                 long_path, [0, 0, 0, 0, 1, 0, 0, 0, 0, 0], prefix=True),
            Case("NUL bytes", b"\0[Saved Settings]\n[Saved Settings]\nLocation = /opt/r\0tail\n\0\0\0\n"
                 b"Antialiasing = 1\0\nHalf FPS\0 = 1\n\0\nExtra Smooth = 1\n", "/opt/r",
                 [1, 0, 0, 0, 0, 0, 1, 0, 0, 0]),
            # Values read back whole: bytes that are not UTF-8 show as
            # ISO-8859-15 letters, and a value that is not "1" leaves its box
            # unchecked, a cut-off sequence included.
            Case("invalid UTF-8 after a byte-order mark",
                 BOM + b"[Saved Settings]\nLocation = /opt/\xff\xfe/r\nAntialiasing = 1\n"
                 b"Shape Effects = \xe2\x82\xac\nLayer Effects = 1\nHalf Size = \xc3\nPremul. Alpha = 1\n",
                 "/opt/\u00ff\u00fe/r", [1, 0, 1, 0, 0, 0, 0, 0, 1, 0]),
            Case("valid UTF-8 after a byte-order mark",
                 BOM + b"[Saved Settings]\nLocation = /opt/caf\xc3\xa9\nLess Particles = 1\n",
                 "/opt/caf\u00e9", [0, 0, 0, 0, 0, 1, 0, 0, 0, 0]),
        ]
        for case in cases:
            with self.subTest(case=case.name):
                for name in os.listdir(self.workdir):
                    os.remove(os.path.join(self.workdir, name))
                self.load_and_keep(case.content, case.location, case.states, case.prefix)

    def test_start_up_time_with_a_100_mb_settings_file(self):
        """Measured and reported, not judged: timings belong to no assertion."""
        empty_dir = tempfile.mkdtemp(prefix="zanfi-empty-")
        self.addCleanup(shutil.rmtree, empty_dir, True)
        with open(self.prefs(), "wb") as f:
            f.write(settings_text("/opt/studio/render", [1] * 10) + os.urandom(100 * MIB))

        def start_up(folder):
            begin = time.monotonic()
            run = self.start(workdir=folder)
            took = time.monotonic() - begin
            self.assertEqual(run.option_states(), [1] * 10 if folder == self.workdir else [0] * 10)
            self.close_cleanly(run)
            return took

        def plain_read(whole):
            # In pieces through one small buffer, or whole into one fresh
            # buffer as the program reads it (which pays for the new pages).
            begin = time.monotonic()
            with open(self.prefs(), "rb") as f:
                if whole:
                    self.assertGreater(len(f.read()), 100 * MIB)
                else:
                    while f.read(MIB):
                        pass
            return time.monotonic() - begin

        plain_read(False)  # the file in the page cache, as the program finds it
        rounds = 5
        without = statistics.median(start_up(empty_dir) for _ in range(rounds))
        with_file = statistics.median(start_up(self.workdir) for _ in range(rounds))
        pieces = statistics.median(plain_read(False) for _ in range(rounds))
        whole = statistics.median(plain_read(True) for _ in range(rounds))
        print("\n  start-up until the window is ready (median of %d):" % rounds)
        print("    without a settings file        %7.1f ms" % (without * 1000))
        print("    with a 100 MB file             %7.1f ms  (+%.1f ms)" % (with_file * 1000,
                                                                         (with_file - without) * 1000))
        print("    plain read in 1 MB pieces      %7.1f ms" % (pieces * 1000))
        print("    plain read into one buffer     %7.1f ms" % (whole * 1000))

    def test_a_one_megabyte_paste_into_a_field(self):
        text = "/in/" + "walk" * (MIB // 4)
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        # More than a field holds: it keeps a part, so the shared paste's
        # wait for the whole text does not apply.
        with Clipboard(text):
            run.click(FIELD_INPUT)
            xdotool("key", "--clearmodifiers", "ctrl+v")
            wait_for(lambda: len(run.text(FIELD_INPUT)) > 4, timeout=30, what="the pasted text")
            run.settle(1.0)
        pasted = run.text(FIELD_INPUT)
        self.assertTrue(text.startswith(pasted), "the field holds something else than a part of the paste")
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        run.click(BUTTON_RENDER)
        record = self.wait_records(1)[0]
        self.assertEqual(record["argv"][1:4], ["-r", pasted, "-o"])
        with open(self.prefs(), "rb") as f:
            self.assertEqual(f.read(), settings_text(RECORDER, [0] * 10))
        self.assertWindowWorks(run)
        self.close_cleanly(run)

    def test_a_command_of_more_than_510_arguments_is_refused_and_the_settings_are_stored(self):
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        run.toggle(CHECK_ALL)
        run.type_into(FIELD_END, "9")
        run.toggle(OPTION_CHECKS[2])
        # Around the words of the start field the command always holds 29
        # arguments: -r, -o and -f with their values, -start, -end 9 and the
        # ten options with theirs.
        for words, started in ((600, False), (482, False), (481, True)):
            with self.subTest(words=words):
                for name in os.listdir(self.workdir):
                    os.remove(os.path.join(self.workdir, name))
                before = len(read_records(self.records))
                run.paste_into(FIELD_START, " ".join(["w"] * words))
                run.click(BUTTON_RENDER)
                run.settle(0.5)
                self.assertEqual(self.showing(run), ["Zanfi"])
                with open(self.prefs(), "rb") as f:
                    self.assertEqual(f.read(), settings_text(RECORDER, [0, 0, 1, 0, 0, 0, 0, 0, 0, 0]))
                if started:
                    record = self.wait_records(before + 1)[-1]
                    self.assertEqual(len(record["argv"]) - 1, 29 + words)
                else:
                    self.assertEqual(len(read_records(self.records)), before)
        run.type_into(FIELD_START, "1")
        run.click(BUTTON_RENDER)
        self.wait_records(2)
        self.assertWindowWorks(run)
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
