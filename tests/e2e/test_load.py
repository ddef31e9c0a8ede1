"""The program under load: hundreds of renders from the real window, and a
thousand clicks that wait behind the extension message box."""
import ctypes
import os
import select
import time
import unittest

from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, FIELD_END, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,
                       FIELD_START, RECORDER, ZanfiTestCase, find_dialog, press_button, read_records, wait_for,
                       xdotool)

RENDERS = 500
BATCH = 25
ALL_CLICKS = 1001
EXTENSION_TITLE = "Extension Check!"

# Growth allowed between the sample taken after the first batch (by then the
# toolkit has made its one-time allocations) and the last one. A leak of a
# settings text or a command string per render would pass 500 x 300 bytes;
# a leaked descriptor per render would pass any bound but zero.
RSS_GROWTH_KIB = 512
FD_GROWTH = 0

PR_SET_CHILD_SUBREAPER = 36

# How long the X server may take to hand one click to the program. Only a
# server that lost the click, or a desktop that has stopped, comes near it.
CLICK_DELIVERY_TIMEOUT = 30.0
# The time between two render clicks, as a quick hand gives them.
RENDER_CLICK_SPACING = 0.015

BUTTON_PRESS, BUTTON_RELEASE = 4, 5
RECORD_FROM_SERVER, RECORD_START_OF_DATA = 0, 4


class _Range8(ctypes.Structure):
    _fields_ = [("first", ctypes.c_ubyte), ("last", ctypes.c_ubyte)]


class _Range16(ctypes.Structure):
    _fields_ = [("first", ctypes.c_ushort), ("last", ctypes.c_ushort)]


class _ExtRange(ctypes.Structure):
    _fields_ = [("ext_major", _Range8), ("ext_minor", _Range16)]


class _RecordRange(ctypes.Structure):
    _fields_ = [("core_requests", _Range8), ("core_replies", _Range8), ("ext_requests", _ExtRange),
                ("ext_replies", _ExtRange), ("delivered_events", _Range8), ("device_events", _Range8),
                ("errors", _Range8), ("client_started", ctypes.c_int), ("client_died", ctypes.c_int)]


class _InterceptData(ctypes.Structure):
    _fields_ = [("id_base", ctypes.c_ulong), ("server_time", ctypes.c_ulong), ("client_seq", ctypes.c_ulong),
                ("category", ctypes.c_int), ("client_swapped", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("data_len", ctypes.c_ulong)]


_RecordCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_InterceptData))


class PacedClicks:
    """Clicks the left button where the pointer is, through XTEST as xdotool
    does, and counts through the RECORD extension the button events that the
    X server delivers to the program's connection.

    The window manager takes every click on a window first (openbox's
    click-to-focus grab freezes the pointer until it has looked at the press).
    A click whose press reaches the server while the pointer is still frozen
    for the one before is, now and then, delivered to no one: on a loaded
    machine that dropped several of a thousand clicks sent 4 ms apart, every
    one of them a click queued behind such a grab, while the program handled
    every click it was given. So each click here is sent only after the
    server has delivered the previous one, and not sooner than `spacing`
    after it."""

    def __init__(self, window_id, spacing=0.0):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XFlush", "XCloseDisplay", "XConnectionNumber"):
            getattr(self.x11, name).argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XRecordAllocRange.restype = ctypes.POINTER(_RecordRange)
        self.xtst.XRecordCreateContext.restype = ctypes.c_ulong
        self.xtst.XRecordCreateContext.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ulong),
                                                   ctypes.c_int, ctypes.POINTER(ctypes.POINTER(_RecordRange)),
                                                   ctypes.c_int]
        self.xtst.XRecordEnableContextAsync.argtypes = [ctypes.c_void_p, ctypes.c_ulong, _RecordCallback,
                                                        ctypes.c_void_p]
        self.xtst.XRecordProcessReplies.argtypes = [ctypes.c_void_p]
        self.xtst.XRecordDisableContext.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XRecordFreeContext.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XRecordFreeData.argtypes = [ctypes.POINTER(_InterceptData)]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

        self.presses = self.releases = 0
        self.started = False
        self.spacing = spacing
        self.last_click = 0.0
        # One connection sends the clicks and controls the recording; the
        # other only carries the recorded events.
        self.control = self.x11.XOpenDisplay(None)
        self.data = self.x11.XOpenDisplay(None)
        if not self.control or not self.data:
            raise AssertionError("no connection to the X server")
        # Any resource of a client names that client: the window names the
        # program's connection.
        clients = (ctypes.c_ulong * 1)(int(window_id))
        ranges = (ctypes.POINTER(_RecordRange) * 1)(self.xtst.XRecordAllocRange())
        ranges[0].contents.delivered_events.first = BUTTON_PRESS
        ranges[0].contents.delivered_events.last = BUTTON_RELEASE
        self.context = self.xtst.XRecordCreateContext(self.control, 0, clients, 1, ranges, 1)
        self.x11.XSync(self.control, 0)
        self.callback = _RecordCallback(self._recorded)
        if not self.context or not self.xtst.XRecordEnableContextAsync(self.data, self.context, self.callback, None):
            raise AssertionError("the X server's RECORD extension is not usable")
        self.x11.XFlush(self.data)
        self._wait(lambda: self.started, "the X server to start recording")

    def _recorded(self, _closure, intercepted):
        record = intercepted.contents
        if record.category == RECORD_START_OF_DATA:
            self.started = True
        elif record.category == RECORD_FROM_SERVER and record.data_len > 0:
            kind = record.data[0] & 0x7F
            if kind == BUTTON_PRESS:
                self.presses += 1
            elif kind == BUTTON_RELEASE:
                self.releases += 1
        self.xtst.XRecordFreeData(intercepted)

    def _wait(self, predicate, what):
        end = time.monotonic() + CLICK_DELIVERY_TIMEOUT
        fd = self.x11.XConnectionNumber(self.data)
        while True:
            self.xtst.XRecordProcessReplies(self.data)
            if predicate():
                return
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for " + what)
            select.select([fd], [], [], 0.005)

    def click(self):
        """One click, returned once the program's connection has it."""
        wanted = self.releases + 1
        wait = self.last_click + self.spacing - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self.last_click = time.monotonic()
        self.xtst.XTestFakeButtonEvent(self.control, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.control, 1, 0, 0)
        self.x11.XFlush(self.control)
        self._wait(lambda: self.releases >= wanted, "the X server to deliver click %d" % wanted)

    def close(self):
        self.xtst.XRecordDisableContext(self.control, self.context)
        self.x11.XSync(self.control, 0)
        self.xtst.XRecordProcessReplies(self.data)
        self.xtst.XRecordFreeContext(self.control, self.context)
        self.x11.XCloseDisplay(self.control)
        self.x11.XCloseDisplay(self.data)


def become_subreaper():
    """Renderers outlive their starter and are handed to the nearest reaper.
    Taking that role here keeps them off the machine's init, which in a
    container may never reap them, and lets the test see every one."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def proc_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return values


def children(pid):
    """(pid, state) of every process whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(") ", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(name), fields[0]))
    return found


def reap_orphans(keep):
    """Reaps the ended renderers handed to this process, never `keep`."""
    reaped = 0
    for pid, state in children(os.getpid()):
        if pid != keep and state == "Z":
            try:
                os.waitpid(pid, 0)
                reaped += 1
            except ChildProcessError:
                pass
    return reaped


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


class LoadTest(ZanfiTestCase):

    def sample(self, run):
        pid = run.process.pid
        status = proc_status(pid)
        return {
            "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_kib": int(status["VmRSS"].split()[0]),
            "zombies": {child for child, state in children(pid) if state == "Z"},
        }

    def test_five_hundred_renders_leave_no_zombie_and_keep_descriptors_and_memory_flat(self):
        self.assertTrue(become_subreaper())
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        x, y = run.screen_centre(BUTTON_RENDER)
        xdotool("mousemove", "--sync", x, y)

        start = self.sample(run)
        curve = []
        done = 0
        clicks = PacedClicks(run.window_id, RENDER_CLICK_SPACING)
        try:
            while done < RENDERS:
                # The clicks of a batch follow each other as fast as the
                # server delivers them, without waiting for the renders.
                for _ in range(BATCH):
                    clicks.click()
                done += BATCH
                wait_for(lambda: len(read_records(self.records)) >= done, timeout=30,
                         what="%d renderer records" % done)
                # A renderer that has ended is reaped while the program runs,
                # however busy it was when the renderer ended.
                wait_for(lambda: not self.sample(run)["zombies"], timeout=10,
                         what="the program to reap every ended renderer")
                reap_orphans(keep=run.process.pid)
                curve.append((done, self.sample(run)))
        finally:
            clicks.close()
        self.assertEqual(clicks.releases, RENDERS, "clicks delivered")

        records = read_records(self.records)
        self.assertEqual(len(records), RENDERS, "one renderer per click, no more")
        self.assertEqual(len({r["pid"] for r in records}), RENDERS)

        first, last = curve[0][1], curve[-1][1]
        print("\n  renders  fds  rss KiB  (start, after the first batch, end)")
        for label, (count, s) in (("start", (0, start)), ("warm", curve[0]), ("end", curve[-1])):
            print("  %-5s %4d %4d %8d" % (label, count, s["fds"], s["rss_kib"]))
        print("  rss curve KiB: " + " ".join(str(s["rss_kib"]) for _, s in curve))
        self.assertLessEqual(last["fds"] - first["fds"], FD_GROWTH, "descriptors grow with renders")
        if not sanitized(run.process.pid):
            # AddressSanitizer holds freed blocks in quarantine and keeps
            # every allocation's stack, so there memory grows by design; its
            # leak check at exit judges that build instead.
            self.assertLessEqual(last["rss_kib"] - first["rss_kib"], RSS_GROWTH_KIB, "memory grows with renders")

        # The window still works, and after the program has gone nothing it
        # started is left unreaped: every renderer ended and came to a reaper.
        run.toggle(CHECK_ALL)
        self.assertTrue(run.sensitive(FIELD_START))
        self.close_cleanly(run)
        wait_for(lambda: (reap_orphans(keep=-1), children(os.getpid()))[1] == [], timeout=10,
                 what="every renderer to end")
        for record in records:
            self.assertFalse(os.path.exists("/proc/%d" % record["pid"]), "renderer %d left over" % record["pid"])

    def test_a_thousand_and_one_all_clicks_behind_the_message_box_are_handled_after_ok(self):
        run = self.start()
        # The box opens in the middle of the screen; the window moves aside so
        # that the clicks reach it.
        xdotool("windowmove", "--sync", run.window_id, 20, 20)
        run.settle(0.3)
        run.click(BUTTON_RENDER)  # no output name: the extension check refuses
        box = find_dialog(EXTENSION_TITLE)

        x, y = run.screen_centre(CHECK_ALL)
        xdotool("mousemove", "--sync", x, y)
        # Each click toggles the box at once, but its action waits behind the
        # box. The next click follows once the toggle shows: GTK 2 reports
        # clicks that come faster than it handles them as fewer clicks (of
        # 1,001 clicks 1 ms apart it toggled the box 647 times), so clicks
        # sent without waiting cannot tell a lost click from a wrong one.
        clicks = PacedClicks(run.window_id)
        try:
            for count in range(1, ALL_CLICKS + 1):
                clicks.click()
                wait_for(lambda: run.checked(CHECK_ALL) == (count % 2 == 0), timeout=30, interval=0.002,
                         what="click %d on All to be handled" % count)
        finally:
            clicks.close()
        self.assertEqual((clicks.presses, clicks.releases), (ALL_CLICKS, ALL_CLICKS), "clicks delivered")
        self.assertFalse(run.checked(CHECK_ALL))
        self.assertFalse(run.sensitive(FIELD_START), "an All action ran while the box was open")
        self.assertFalse(run.sensitive(FIELD_END))

        press_button(box, "OK")
        wait_for(lambda: run.sensitive(FIELD_START) and run.sensitive(FIELD_END), timeout=60,
                 what="the frame fields to follow the box")
        run.settle(0.5)
        self.assertFalse(run.checked(CHECK_ALL))
        self.assertTrue(run.sensitive(FIELD_START))
        self.assertTrue(run.sensitive(FIELD_END))

        # Nothing is left waiting: one more click is handled at once, and the
        # three controls still agree.
        run.click(CHECK_ALL)
        wait_for(lambda: run.checked(CHECK_ALL) and not run.sensitive(FIELD_START)
                 and not run.sensitive(FIELD_END), what="the next click to be handled")
        self.assertEqual(read_records(self.records), [])
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
