"""Drives the built Zanfi binary as a person would, inside scripts/harness.

Input goes in through the X server (xdotool: pointer moves, clicks, keys);
everything is read back through the accessibility bus (AT-SPI) and X window
properties, never from inside the program.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import pyatspi
from gi.repository import GLib

BINARY = os.environ.get("ZANFI_BINARY", "")
RECORDER = os.environ.get("ZANFI_RECORDER", "")

# The window's controls in the order the program creates them, which is the
# order in which they stand in the accessible tree of the control container:
# (id, role, x, y, width, height, text).
CONTROLS = [
    (1, "panel", 10, 10, 250, 50, "Locate Anime Studio's Executable"),
    (2, "panel", 10, 70, 250, 50, "Open File..."),
    (3, "panel", 10, 130, 250, 50, "Save As..."),
    (4, "panel", 10, 190, 250, 50, "Frames to Render"),
    (5, "panel", 10, 250, 250, 165, "Options"),
    (7, "text", 20, 30, 210, 20, ""),
    (8, "push button", 230, 30, 20, 20, "..."),
    (9, "text", 20, 90, 210, 20, ""),
    (10, "push button", 230, 90, 20, 20, "..."),
    (11, "text", 20, 150, 210, 20, ""),
    (12, "push button", 230, 150, 20, 20, "..."),
    (13, "label", 75, 215, 30, 20, "Start"),
    (14, "text", 110, 210, 50, 20, ""),
    (15, "label", 170, 215, 30, 20, "End"),
    (16, "text", 200, 210, 50, 20, ""),
    (17, "label", 20, 215, 20, 20, "All"),
    (18, "check box", 40, 215, 15, 15, ""),
    (19, "check box", 20, 270, 15, 15, ""),
    (20, "check box", 20, 300, 15, 15, ""),
    (21, "check box", 20, 330, 15, 15, ""),
    (22, "check box", 20, 360, 15, 15, ""),
    (23, "check box", 20, 390, 15, 15, ""),
    (24, "check box", 140, 270, 15, 15, ""),
    (25, "check box", 140, 300, 15, 15, ""),
    (26, "check box", 140, 330, 15, 15, ""),
    (27, "check box", 140, 360, 15, 15, ""),
    (28, "check box", 140, 390, 15, 15, ""),
    (29, "label", 40, 270, 90, 20, "Antialiasing"),
    (30, "label", 40, 300, 90, 20, "Shape Effects"),
    (31, "label", 40, 330, 90, 20, "Layer Effects"),
    (32, "label", 40, 360, 90, 20, "Half Size"),
    (33, "label", 40, 390, 90, 20, "Half FPS"),
    (34, "label", 160, 270, 90, 20, "Less Particles"),
    (35, "label", 160, 300, 90, 20, "Extra Smooth"),
    (36, "label", 160, 330, 90, 20, "NTSC Colors"),
    (37, "label", 160, 360, 90, 20, "Premul. Alpha"),
    (38, "label", 160, 390, 95, 20, "Var. Line Width"),
    (39, "push button", 70, 425, 130, 28, "RENDER"),
    (41, "label", 72, 460, 150, 15, "zanfi.example.org"),
]
ROW = {c[0]: c for c in CONTROLS}

FIELD_EXECUTABLE, BROWSE_EXECUTABLE, FIELD_INPUT, BROWSE_INPUT = 7, 8, 9, 10
FIELD_OUTPUT, BROWSE_OUTPUT, FIELD_START, FIELD_END, CHECK_ALL = 11, 12, 14, 16, 18
OPTION_CHECKS = list(range(19, 29))
OPTION_KEYS = ["Antialiasing", "Shape Effects", "Layer Effects", "Half Size", "Half FPS",
               "Less Particles", "Extra Smooth", "NTSC Colors", "Premul. Alpha", "Var. Line Width"]
OPTION_SWITCHES = ["-aa", "-shapefx", "-layerfx", "-halfsize", "-halffps", "-fewparticles",
                   "-extrasmooth", "-ntscsafe", "-premultiply", "-variablewidths"]
BUTTON_RENDER = 39

WARNING = re.compile(r"(CRITICAL|WARNING|Gtk-|GLib-|Gdk-|Pango-|Atk-|\*\*)")


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """The predicate's first true value, asked again until the time is up.
    An accessible object that goes away while the predicate reads it, as a
    file chooser's rows do while it fills its list, means "not yet"."""
    end = time.monotonic() + timeout
    gone = None
    while True:
        try:
            value = predicate()
        except GLib.GError as error:
            value, gone = None, error
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what + ("" if gone is None else " (last: %s)" % gone))
        time.sleep(interval)


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def read_records(folder):
    """Every record the stand-in renderer wrote: dicts with cwd, fds, argv."""
    records = []
    for name in sorted(os.listdir(folder)):
        if not name.startswith("rec.") or name.endswith(".tmp"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            fields = f.read().split(b"\0")[:-1]
        record = {"pid": int(name[4:])}
        record["cwd"] = fields[1].decode("latin-1")
        record["fds"] = fields[3].decode()
        argc = int(fields[5])
        record["argv"] = [a.decode("latin-1") for a in fields[6:6 + argc]]
        records.append(record)
    return records


class Clipboard:
    """Holds one text on the clipboard while in use, as a person's copy from
    elsewhere does. xdotool's typing garbles what is not Latin; a paste
    carries any text."""

    def __init__(self, text):
        self.process = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.process.stdin.write(text.encode())
        self.process.stdin.close()
        wait_for(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True)
                 .stdout == text.encode(), what="the clipboard to hold the text")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()


class Zanfi:
    """One run of the program in a working folder of its own."""

    def __init__(self, workdir, env=None, record_dir=None, args=()):
        self.workdir = workdir
        self.logdir = tempfile.mkdtemp(prefix="zanfi-log-")
        environment = dict(os.environ)
        if record_dir is not None:
            environment["ZANFI_RECORD_DIR"] = record_dir
        environment.update(env or {})
        # Output goes to files: a renderer that outlives the program must not
        # hold the test runner's pipes.
        self.stdout = open(os.path.join(self.logdir, "stdout"), "wb")
        self.stderr_path = os.path.join(self.logdir, "stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([BINARY, *args], cwd=workdir, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr)
        self.app = None
        self.frame = None
        self.container = None
        self.window_id = None

    # -- start and stop -----------------------------------------------------
    def wait_ready(self):
        """Waits until the window is up with every control and the All action handled."""
        def find():
            if self.process.poll() is not None:
                raise AssertionError("zanfi ended early with status %s" % self.process.returncode)
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                try:
                    if app is not None and app.name == "zanfi" and app.get_process_id() == self.process.pid:
                        return app
                except Exception:
                    continue
            return None
        self.app = wait_for(find, what="the program on the accessibility bus")
        self.frame = wait_for(lambda: next((c for c in self.app if c and c.getRoleName() == "frame"
                                            and c.name == "Zanfi"), None), what="the main window")
        self.container = wait_for(self._find_container, what="the control container")
        wait_for(lambda: self.checked(CHECK_ALL) and not self.sensitive(FIELD_START)
                 and not self.sensitive(FIELD_END), what="the start-up state")
        self.window_id = wait_for(self._main_window_id, what="the main window in the window manager's list")
        return self

    def _main_window_id(self):
        """The X id of the main window, as the window manager lists it.

        Not xdotool's search by name: its match ignores case, and GTK names
        every untitled window of the program, such as a tooltip that a
        pointer left over a button shows, "zanfi". A tooltip found that way
        is gone a moment later. The window manager lists only the windows it
        manages, never a tooltip."""
        listing = subprocess.run(["wmctrl", "-lp"], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split(None, 4)  # id, desktop, pid, host, title
            if len(fields) == 5 and fields[2] == str(self.process.pid) and fields[4] == "Zanfi":
                return str(int(fields[0], 16))
        return None

    def _find_container(self):
        filler = self.frame[0] if self.frame.childCount else None
        if filler is None or filler.childCount == 0:
            return None
        panel = filler[0]
        return panel if panel.childCount == len(CONTROLS) else None

    def close(self, timeout=10):
        """Closes the window the way a person does, through the window manager."""
        subprocess.run(["wmctrl", "-c", "Zanfi"], check=False)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=10):
        try:
            return self.process.wait(timeout)
        finally:
            self.stdout.close()
            self.stderr.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.logdir, ignore_errors=True)

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # -- reading ------------------------------------------------------------
    def accessible(self, control_id):
        index = [c[0] for c in CONTROLS].index(control_id)
        return self.container[index]

    def extents(self, control_id):
        """(x, y, width, height) relative to the window's content area."""
        origin = self.container.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        box = self.accessible(control_id).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.x - origin.x, box.y - origin.y, box.width, box.height)

    def screen_centre(self, control_id):
        box = self.accessible(control_id).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.x + box.width // 2, box.y + box.height // 2)

    def text(self, control_id):
        node = self.accessible(control_id)
        role = node.getRoleName()
        if role == "text":
            t = node.queryText()
            return t.getText(0, t.characterCount)
        if role == "panel" and node.childCount and node[0].getRoleName() == "label":
            return node[0].name  # a frame's caption, or a label in its event box
        if role in ("push button", "check box"):
            # The caption as drawn; the accessible name may say more.
            t = node.queryText()
            return t.getText(0, t.characterCount)
        return node.name

    def role(self, control_id):
        """The control's role; a label stands in an event box of its own."""
        node = self.accessible(control_id)
        role = node.getRoleName()
        if role == "panel" and node.name == "" and node.childCount == 1 and node[0].getRoleName() == "label":
            return "label"
        return role

    def states(self, control_id):
        node = self.accessible(control_id)
        if node.getRoleName() == "panel" and node.childCount == 1:
            node = node[0]
        # Ask the program itself: the client's cache follows the program's
        # change notices, and under a flood of them (a thousand clicks) the
        # bus may drop some.
        node.clear_cache()
        return set(node.getState().getStates())

    def checked(self, control_id):
        return pyatspi.STATE_CHECKED in self.states(control_id)

    def sensitive(self, control_id):
        return pyatspi.STATE_SENSITIVE in self.states(control_id)

    def option_states(self):
        return [1 if self.checked(i) else 0 for i in OPTION_CHECKS]

    # -- input --------------------------------------------------------------
    def click(self, control_id, settle=True):
        x, y = self.screen_centre(control_id)
        xdotool("mousemove", "--sync", x, y)
        xdotool("click", "1")
        if settle:
            self.settle()

    def type_into(self, control_id, text):
        """Clicks into a field, selects what it holds and types over it."""
        self.click(control_id)
        wait_for(lambda: pyatspi.STATE_FOCUSED in self.states(control_id), what="focus in the field")
        xdotool("key", "--clearmodifiers", "ctrl+a")
        if text:
            xdotool("type", "--delay", "2", text)
        else:
            xdotool("key", "BackSpace")
        wait_for(lambda: self.text(control_id) == text, what="the typed text %r" % text)

    def paste_into(self, control_id, text, shows=None):
        """Clicks into a field, selects what it holds and pastes over it;
        then waits until the field shows `shows` (by default the text)."""
        shows = text if shows is None else shows
        with Clipboard(text):
            self.click(control_id)
            wait_for(lambda: pyatspi.STATE_FOCUSED in self.states(control_id), what="focus in the field")
            xdotool("key", "--clearmodifiers", "ctrl+a")
            xdotool("key", "--clearmodifiers", "ctrl+v")
            wait_for(lambda: self.text(control_id) == shows, timeout=20,
                     what="the pasted text %r to show as %r" % (text[:80], shows[:80]))

    def set_text_accessibly(self, control_id, text):
        """Sets a field's text as an accessibility client does, without any
        input through the X server."""
        self.accessible(control_id).queryEditableText().setTextContents(text)
        wait_for(lambda: self.text(control_id) == text, what="the set text %r" % text[:80])

    def toggle(self, control_id):
        before = self.checked(control_id)
        self.click(control_id)
        wait_for(lambda: self.checked(control_id) != before, what="the box to change")

    def settle(self, seconds=0.15):
        time.sleep(seconds)

    # -- the window as the window manager sees it --------------------------
    def xprop(self, name):
        out = subprocess.run(["xprop", "-id", self.window_id, name], capture_output=True, text=True).stdout
        return out.strip()

    def geometry(self):
        out = subprocess.run(["xwininfo", "-id", self.window_id], capture_output=True, text=True).stdout
        values = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            values[key] = int(re.search(re.escape(key) + r":\s+(-?\d+)", out).group(1))
        return values


def find_dialog(title, timeout=10.0):
    """The accessible frame or dialog of another top-level window of the program."""
    def find():
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.name != "zanfi":
                continue
            for window in app:
                if window is not None and window.name == title and \
                        pyatspi.STATE_SHOWING in window.getState().getStates():
                    return window
        return None
    return wait_for(find, timeout, what="the window %r" % title)


def gone(title):
    """Waits until no window of the program with this title is showing."""
    def check():
        try:
            find_dialog(title, timeout=0.05)
            return False
        except AssertionError:
            return True
    return wait_for(check, what="the window %r to close" % title)


def type_location(path):
    """Types a path into the open file chooser's location entry, over what it holds."""
    xdotool("key", "--clearmodifiers", "ctrl+l")
    time.sleep(0.2)
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "2", path)
    time.sleep(0.3)


def find_descendant(node, predicate):
    if predicate(node):
        return node
    for i in range(node.childCount):
        child = node[i]
        if child is None:
            continue
        found = find_descendant(child, predicate)
        if found is not None:
            return found
    return None


def press_button(dialog, name):
    """Clicks a dialog's button with the pointer."""
    button = wait_for(lambda: find_descendant(dialog, lambda n: n.getRoleName() == "push button"
                                              and n.name == name), what="the button %r" % name)
    box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdotool("mousemove", "--sync", box.x + box.width // 2, box.y + box.height // 2)
    xdotool("click", "1")


class ZanfiTestCase(unittest.TestCase):
    """Each test gets a fresh working folder and folder for renderer records."""

    def setUp(self):
        self.assertTrue(BINARY and os.path.exists(BINARY), "ZANFI_BINARY is not set")
        self.assertIn("DISPLAY", os.environ, "run inside scripts/harness")
        self.workdir = tempfile.mkdtemp(prefix="zanfi-work-")
        self.records = tempfile.mkdtemp(prefix="zanfi-rec-")
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)
        shutil.rmtree(self.records, ignore_errors=True)

    def start(self, workdir=None, env=None, args=()):
        run = Zanfi(workdir or self.workdir, env=env, record_dir=self.records, args=args)
        self.runs.append(run)
        return run.wait_ready()

    def close_cleanly(self, run):
        """Closes through the window manager; checks status 0 and a clean stderr.
        A status other than 0 comes with what the program said, which is
        where a sanitizer's report is."""
        status = run.close()
        self.assertEqual(status, 0, "exit status %s; stderr:\n%s" % (status, run.stderr_text()[-4000:]))
        self.assertClean(run)

    def assertClean(self, run):
        bad = [line for line in run.stderr_text().splitlines() if WARNING.search(line)]
        self.assertEqual(bad, [], "warnings on stderr")

    def wait_records(self, count, timeout=10.0):
        return wait_for(lambda: (lambda r: r if len(r) >= count else None)(read_records(self.records)),
                        timeout, what="%d renderer record(s)" % count)
