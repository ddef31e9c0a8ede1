"""The program under load: hundreds of renders from the real window, and a
thousand clicks that wait behind the extension message box."""
import ctypes
import os
import subprocess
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
            "children": len(children(pid)),
        }

    def test_five_hundred_renders_leave_no_zombie_and_keep_descriptors_and_memory_flat(self):
        self.assertTrue(become_subreaper())
        run = self.start()
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, "/a/walk.anme")
        run.type_into(FIELD_OUTPUT, "/o/walk.png")
        x, y = run.screen_centre(BUTTON_RENDER)
        xdotool("mousemove", "--sync", x, y)

        curve = []
        during = []
        lingering = set()
        done = 0
        while done < RENDERS:
            # Clicks are sent in batches without waiting, and the program is
            # sampled while they are still being handled.
            clicker = subprocess.Popen(["xdotool", "click", "--repeat", str(BATCH), "--delay", "15", "1"])
            while clicker.poll() is None:
                now = self.sample(run)
                # The launcher reaps its short-lived middle process as soon
                # as it ends; only a zombie seen twice has been left behind.
                if during:
                    lingering |= now["zombies"] & during[-1]["zombies"]
                during.append(now)
                run.settle(0.02)
            self.assertEqual(clicker.returncode, 0)
            done += BATCH
            wait_for(lambda: len(read_records(self.records)) >= done, timeout=30,
                     what="%d renderer records" % done)
            reap_orphans(keep=run.process.pid)
            curve.append((done, self.sample(run)))

        records = read_records(self.records)
        self.assertEqual(len(records), RENDERS, "one renderer per click, no more")
        self.assertEqual(len({r["pid"] for r in records}), RENDERS)
        self.assertEqual(lingering, set(), "zombie children while rendering")
        self.assertEqual([s["zombies"] for _, s in curve if s["zombies"]], [], "zombie children between batches")

        first, last = curve[0][1], curve[-1][1]
        print("\n  renders  fds  rss KiB  (start, after the first batch, end)")
        for label, (count, s) in (("start", (0, during[0])), ("warm", curve[0]), ("end", curve[-1])):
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
        xdotool("click", "--repeat", ALL_CLICKS, "--delay", "4", "1")
        # Each click toggled the box at once, an odd number of times in all,
        # but its action has not run yet.
        wait_for(lambda: not run.checked(CHECK_ALL), timeout=60, what="the box to end unchecked")
        run.settle(0.5)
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
