"""One session of the real program under valgrind's memcheck: start, type,
browse and cancel, render twice, close. Run inside scripts/harness (see
session.sh). Exits non-zero on any invalid read, write or free, on any use
of an uninitialised value in our own code, and on definitely-lost bytes
allocated by our own code; GTK's and GLib's one-time allocations are in
zanfi.supp."""
import os
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import zanfi_e2e  # noqa: E402
from zanfi_e2e import (BROWSE_INPUT, BUTTON_RENDER, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,  # noqa: E402
                       OPTION_CHECKS, Zanfi, find_dialog, press_button, read_records, wait_for)

# Under memcheck the program runs some 20 to 50 times slower.
SLOW = 120.0
OWN_FOLDERS = tuple(os.path.join(ROOT, d) for d in ("app", "desktop"))
INVALID = {"InvalidRead", "InvalidWrite", "InvalidFree", "MismatchedFree", "InvalidMemPool", "Overlap",
           "FishyValue"}
UNINITIALISED = {"UninitCondition", "UninitValue", "SyscallParam"}


# Frames of the allocators themselves, which say nothing of who asked.
ALLOCATORS = ("malloc", "calloc", "realloc", "memalign", "posix_memalign", "operator new", "g_malloc",
              "g_malloc0", "g_realloc", "g_try_malloc", "g_slice_alloc", "g_slice_alloc0", "g_strdup",
              "g_strndup", "g_memdup", "std::")


def ours(frame):
    folder = frame.findtext("dir") or ""
    return folder.startswith(OWN_FOLDERS)


def allocated_by_us(stack):
    """Whether the first frame past the allocators is in our own code."""
    for frame in stack:
        name = frame.findtext("fn") or ""
        if name.startswith(ALLOCATORS) or "vgpreload" in (frame.findtext("obj") or ""):
            continue
        return ours(frame)
    return False


def describe(error):
    lines = [error.findtext("kind") + ": " + (error.findtext("what") or error.findtext("xwhat/text") or "")]
    for frame in error.iter("frame"):
        where = frame.findtext("fn") or frame.findtext("obj") or frame.findtext("ip")
        if frame.findtext("file"):
            where += " (%s:%s)" % (frame.findtext("file"), frame.findtext("line"))
        lines.append("    " + where)
    return "\n".join(lines)


def judge(xml_paths):
    """(faults, counts by kind, suppressed) from memcheck's XML reports."""
    faults = []
    counts = {}
    suppressed = 0
    for path in xml_paths:
        root = ElementTree.parse(path).getroot()
        faults += judge_one(root, counts)
        suppressed += sum(int(pair.findtext("count")) for pair in root.findall("suppcounts/pair"))
    return faults, counts, suppressed


def judge_one(root, counts):
    faults = []
    for error in root.iter("error"):
        kind = error.findtext("kind")
        counts[kind] = counts.get(kind, 0) + 1
        stack = list(error.find("stack").iter("frame"))
        if kind in INVALID or (kind in UNINITIALISED and any(ours(frame) for frame in stack)) or \
                (kind.startswith("Leak_") and allocated_by_us(stack)):
            faults.append(describe(error))
    return faults


def session(binary, recorder, out):
    workdir = tempfile.mkdtemp(prefix="zanfi-vg-work-")
    records = tempfile.mkdtemp(prefix="zanfi-vg-rec-")
    zanfi_e2e.BINARY = "/usr/bin/valgrind"
    run = Zanfi(workdir, record_dir=records, args=[
        "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
        "--errors-for-leak-kinds=definite", "--num-callers=40", "--gen-suppressions=all",
        "--suppressions=" + os.path.join(HERE, "zanfi.supp"),
        # Until it execs, a started child runs under memcheck too, and would
        # write its report into the same file, after the program's own.
        "--child-silent-after-fork=yes",
        "--xml=yes", "--xml-file=" + os.path.join(out, "memcheck.xml"),
        "--log-file=" + os.path.join(out, "memcheck.log"), binary])
    try:
        # The window takes long to come up; after that the driver's own
        # waits are long enough for each step.
        def registered():
            if run.process.poll() is not None:
                raise AssertionError("zanfi ended early with status %s" % run.process.returncode)
            import pyatspi
            return any(app is not None and app.name == "zanfi" for app in pyatspi.Registry.getDesktop(0))
        wait_for(registered, timeout=SLOW, interval=0.5, what="the program under valgrind")
        run.wait_ready()

        run.type_into(FIELD_EXECUTABLE, recorder)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.toggle(OPTION_CHECKS[0])
        run.click(BROWSE_INPUT)
        press_button(find_dialog("Open File...", timeout=SLOW), "Cancel")
        wait_for(lambda: run.text(FIELD_INPUT) == "", timeout=SLOW, what="the cancelled chooser")
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        for count, output in ((1, "/o/walk.png"), (2, "/o/walk.jpg")):
            run.type_into(FIELD_OUTPUT, output)
            run.click(BUTTON_RENDER)
            wait_for(lambda: len(read_records(records)) >= count, timeout=SLOW, what="render %d" % count)
        status = run.close(timeout=SLOW)
    finally:
        run.kill()
    if status != 0:
        raise AssertionError("zanfi ended with status %s" % status)


def main():
    binary = os.environ["ZANFI_BINARY"]
    recorder = os.environ["ZANFI_RECORDER"]
    out = tempfile.mkdtemp(prefix="zanfi-vg-")
    reports = lambda ext: sorted(os.path.join(out, n) for n in os.listdir(out) if n.endswith(ext))
    try:
        session(binary, recorder, out)
    except AssertionError as failure:
        print("valgrind session: " + str(failure))
        for path in reports(".log"):
            print(open(path).read())
        return 1
    keep = os.environ.get("ZANFI_VALGRIND_KEEP")
    if keep:
        # For writing suppressions: the reports with a suppression per error.
        shutil.copytree(out, keep, dirs_exist_ok=True)
    faults, counts, suppressed = judge(reports(".xml"))
    print("valgrind session: errors by kind %s, %d suppressed" % (counts or "{}", suppressed))
    for fault in faults:
        print(fault)
    print("valgrind session: %s" % ("FAILED, %d fault(s)" % len(faults) if faults else "clean"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
