"""zanfi-farm started from the window with `Notify = yes`: its desktop notice,
as a notification service of the test's own (notification_service.py, on the
harness's private session bus) records it, from the start through its
updates to the end notice, and its Cancel action, which ends the render."""
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from test_farm import FARM, alive, children_running
from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, FIELD_END, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,
                       FIELD_START, OPTION_CHECKS, RECORDER, ZanfiTestCase, read_records, wait_for)

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_service.py")
INPUT, OUTPUT = "/home/user/walk.anme", "/home/user/out/walk.png"
FIRST, LAST = 1, 24
# Each run of the stand-in lasts this long, so that 24 one-frame chunks two
# at a time take about 9 s: room for several updates two seconds apart.
SLEEP_MS = "700"
# The farm keeps its two seconds between the moments it sends; the service
# stamps the moments the calls reach it. A call that waits longer on the bus
# or the scheduler than the next one shortens the gap seen here, by far less
# than this on a loaded machine.
UPDATE_GAP = 1.9
SUMMARY = re.compile(r"^zanfi-farm: .*\b\d+ failed, \d+\.\d s; logs in .*$", re.M)
PROGRESS = re.compile(r"\b(\d+) of %d (?:frames|chunks)\b" % (LAST - FIRST + 1))


class NotificationService:
    """notification_service.py run as a process of its own on the session
    bus, from its start to stop()."""

    def __init__(self, actions):
        self.folder = tempfile.mkdtemp(prefix="zanfi-notices-")
        self.log = os.path.join(self.folder, "calls.jsonl")
        command = [sys.executable, SERVICE, "--log", self.log] + ([] if actions else ["--no-actions"])
        # Its standard input stays open while the test lives: a test that
        # dies closes it, and the service ends with it. What it says goes
        # to a file: a warning of its own fails the test as the program's do.
        with open(os.path.join(self.folder, "stderr"), "wb") as errors:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
        self.result = None
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            ready = selector.select(timeout=10) and self.process.stdout.readline() == b"ready\n"
        if not ready:
            raise AssertionError("the notification service did not start: " + self.stop())

    def calls(self, method=None):
        with open(self.log, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f if line.endswith("\n")]
        return [c for c in calls if method is None or c["method"] == method]

    def notices(self):
        return self.calls("Notify")

    def click_cancel(self):
        self.process.send_signal(signal.SIGUSR1)

    def stop(self):
        """Ends the service, once; returns what went wrong with it, empty when
        it kept its name to the end (status 0) and said nothing."""
        if self.result is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            status = self.process.wait(10)
            self.process.stdin.close()
            self.process.stdout.close()
            with open(os.path.join(self.folder, "stderr"), encoding="utf-8", errors="replace") as f:
                said = f.read()
            shutil.rmtree(self.folder, ignore_errors=True)
            self.result = "" if status == 0 and not said else "status %s: %s" % (status, said)
        return self.result


def cancel_offered(notice):
    return ["cancel", "Cancel"] in notice["actions"]


def progress(notice):
    found = PROGRESS.search(notice["body"])
    return int(found.group(1)) if found else None


def recorders_alive():
    """Every stand-in alive in this private desktop, wherever it hangs in the
    process tree; the harness marks each process it starts."""
    mark = ("ZANFI_HARNESS_ID=%s" % os.environ.get("ZANFI_HARNESS_ID", "")).encode()
    found = []
    for entry in os.listdir("/proc"):
        try:
            if not entry.isdigit() or os.path.realpath("/proc/%s/exe" % entry) != os.path.realpath(RECORDER):
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read().split(b"\0") and alive(int(entry)):
                    found.append(int(entry))
        except OSError:
            continue
    return found


class FarmNoticeTest(ZanfiTestCase):

    def setUp(self):
        super().setUp()
        self.assertTrue(FARM and os.path.exists(FARM), "ZANFI_FARM is not set")
        self.assertTrue(RECORDER and os.path.exists(RECORDER), "ZANFI_RECORDER is not set")
        for name in ("DBUS_SESSION_BUS_ADDRESS", "ZANFI_HARNESS_ID"):
            self.assertIn(name, os.environ, "run inside scripts/harness")
        config = os.path.join(self.workdir, "ZanfiFarm.conf")
        with open(config, "w") as f:
            f.write("[Farm]\nRenderer = %s\nChunk = 1\nJobs = 2\nRetries = 0\nNotify = yes\n" % RECORDER)
        # The farm passes over a file its group or others may write to.
        os.chmod(config, 0o644)
        self.terms = tempfile.mkdtemp(prefix="zanfi-term-")
        self.addCleanup(shutil.rmtree, self.terms, True)

    def service(self, actions):
        service = NotificationService(actions)
        self.addCleanup(service.stop)
        return service

    def start_render(self):
        run = self.start(env={"ZANFI_RECORD_SLEEP": SLEEP_MS, "ZANFI_RECORD_TERM": self.terms})
        run.type_into(FIELD_EXECUTABLE, FARM)
        run.type_into(FIELD_INPUT, INPUT)
        run.type_into(FIELD_OUTPUT, OUTPUT)
        run.toggle(CHECK_ALL)
        run.type_into(FIELD_START, str(FIRST))
        run.type_into(FIELD_END, str(LAST))
        run.click(BUTTON_RENDER)
        return run

    def wait_farm_ended(self, run, summaries):
        """Waits until the farm has written its `summaries`-th summary line and
        no zanfi-farm is left under the program; returns the summary lines."""
        wait_for(lambda: len(SUMMARY.findall(run.stderr_text())) >= summaries and
                 not children_running(run.process.pid, FARM), timeout=60, what="zanfi-farm to end")
        return SUMMARY.findall(run.stderr_text())

    def test_one_notice_started_kept_up_to_date_in_place_and_ended(self):
        run = None
        for renders, actions in enumerate((True, False), 1):
            with self.subTest(actions=actions):
                service = self.service(actions)
                if run is None:
                    run = self.start_render()
                else:
                    run.click(BUTTON_RENDER)
                try:
                    summary = self.wait_farm_ended(run, renders)[-1]
                    notices = service.notices()
                    self.assertGreaterEqual(len(notices), 4, "start, two updates or more, end")
                    start, updates, end = notices[0], notices[1:-1], notices[-1]

                    # One notice, shown at the start and then replaced in place.
                    self.assertEqual([n["app_name"] for n in notices], ["zanfi-farm"] * len(notices))
                    self.assertEqual(start["replaces_id"], 0)
                    self.assertNotEqual(start["id"], 0)
                    self.assertEqual([n["replaces_id"] for n in notices[1:]], [start["id"]] * (len(notices) - 1))
                    self.assertEqual({n["id"] for n in notices}, {start["id"]})
                    self.assertEqual(cancel_offered(start), actions)
                    self.assertEqual([cancel_offered(n) for n in updates], [actions] * len(updates))
                    self.assertFalse(end["actions"], "the end notice offers nothing to cancel")

                    # Updates no closer than two seconds, their count growing.
                    shown = [start] + updates
                    gaps = [b["time"] - a["time"] for a, b in zip(shown, shown[1:])]
                    self.assertGreaterEqual(min(gaps), UPDATE_GAP, gaps)
                    counts = [progress(n) for n in updates]
                    self.assertNotIn(None, counts, [n["body"] for n in updates])
                    self.assertEqual(counts, sorted(counts), [n["body"] for n in updates])
                    self.assertLess(counts[0], counts[-1], [n["body"] for n in updates])
                    # Given once the next chunks have started: mid-render, both
                    # jobs are counted running.
                    self.assertTrue(any(", 2 running" in n["body"] for n in updates), [n["body"] for n in updates])

                    # The end: the whole range rendered, as the summary says.
                    self.assertTrue(end["summary"].startswith("Rendered ") and "walk.png" in end["summary"], end)
                    self.assertIn("0 failed", end["body"])
                    self.assertIn("%d frames in %d chunks, 0 failed" % ((LAST - FIRST + 1,) * 2), summary)
                finally:
                    stopped = service.stop()
                self.assertEqual(stopped, "", "the notification service")
        self.assertEqual(len(read_records(self.records)), 2 * (LAST - FIRST + 1))
        self.close_cleanly(run)

    def test_cancel_on_the_notice_ends_the_render(self):
        service = self.service(True)
        run = self.start_render()

        # Clicked while chunks run, once the notice has been brought up to
        # date: an update replaces the whole notice, its Cancel included.
        wait_for(lambda: len(service.notices()) >= 2, timeout=30, what="the notice and its first update")
        wait_for(lambda: [r for r in read_records(self.records) if alive(r["pid"])], timeout=30,
                 what="a running chunk")
        service.click_cancel()
        summary = self.wait_farm_ended(run, 1)[-1]
        self.assertIn("cancelled", summary)

        # Every chunk still running was ended with SIGTERM, and none is left.
        self.assertEqual(recorders_alive(), [])
        records = read_records(self.records)
        self.assertLess(len(records), LAST - FIRST + 1, "the render stopped early")
        ended = [int(name[len("term."):]) for name in os.listdir(self.terms)]
        self.assertTrue(ended, "a running chunk was ended")
        self.assertLessEqual(set(ended), {r["pid"] for r in records})

        # The notice that was clicked is replaced by the end notice.
        clicked = service.calls("ActionInvoked")
        self.assertEqual(len(clicked), 1)
        self.assertNotEqual(clicked[0]["id"], 0, "the notice shown offers Cancel")
        end = service.notices()[-1]
        self.assertGreater(end["time"], clicked[0]["time"])
        self.assertEqual(end["replaces_id"], clicked[0]["id"])
        self.assertFalse(end["actions"])
        self.assertTrue(end["summary"].startswith("Cancelled"), end)
        self.assertEqual(service.stop(), "", "the notification service")

        # The window is still there and takes input.
        run.toggle(OPTION_CHECKS[0])
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
