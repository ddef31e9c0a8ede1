"""zanfi-farm named as the renderer in the window: Zanfi starts it with the
renderer's command, and it runs the renderer of its configuration (the
stand-in, which records what it was given) once per chunk of the range
typed in the window, in the window's working folder."""
import collections
import os
import re
import signal
import unittest

from zanfi_e2e import (BUTTON_RENDER, CHECK_ALL, FIELD_END, FIELD_EXECUTABLE, FIELD_INPUT, FIELD_OUTPUT,
                       FIELD_START, OPTION_CHECKS, OPTION_SWITCHES, RECORDER, ZanfiTestCase, read_records, wait_for)

FARM = os.environ.get("ZANFI_FARM", "")
INPUT, OUTPUT = "/home/user/walk.anme", "/home/user/out/walk.png"
# Each run of the stand-in stays alive this long after its record, so that
# a chunk can be caught while it runs.
SLEEP_MS = "1000"
SUMMARY = re.compile(r"^zanfi-farm: (.*), 0 failed, \d+\.\d s; logs in (.*)$", re.M)


def option_args(states):
    args = []
    for switch, state in zip(OPTION_SWITCHES, states):
        args += [switch, "yes" if state else "no"]
    return args


def process_state(pid):
    """The state letter of /proc/PID/stat, or None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0]
    except OSError:
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z", "X")


def children_running(parent, program):
    """The children of `parent` that run the file `program`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
            exe = os.readlink("/proc/%s/exe" % entry)
        except (OSError, ValueError, IndexError):
            continue
        if ppid == parent and os.path.realpath(exe) == os.path.realpath(program):
            found.append(int(entry))
    return found


class FarmTest(ZanfiTestCase):

    def setUp(self):
        super().setUp()
        self.assertTrue(FARM and os.path.exists(FARM), "ZANFI_FARM is not set")
        self.assertTrue(RECORDER and os.path.exists(RECORDER), "ZANFI_RECORDER is not set")
        config = os.path.join(self.workdir, "ZanfiFarm.conf")
        with open(config, "w") as f:
            f.write("[Farm]\nRenderer = %s\nChunk = 5\nJobs = 2\nRetries = 0\nNotify = no\n" % RECORDER)
        # The farm passes over a file its group or others may write to.
        os.chmod(config, 0o644)
        self.logs = os.path.join(self.workdir, "zanfi-farm-logs")

    def records_besides(self, seen):
        return [r for r in read_records(self.records) if r["pid"] not in seen]

    def new_records(self, seen, count):
        """Waits for at least `count` records of processes not in `seen`."""
        wait_for(lambda: len(self.records_besides(seen)) >= count, timeout=30,
                 what="%d more renderer record(s)" % count)

    def wait_farm_ended(self, run, summaries):
        """Waits until the farm has written its `summaries`-th summary line
        and no zanfi-farm is left running under the program; returns the
        matches of the summary lines."""
        wait_for(lambda: len(SUMMARY.findall(run.stderr_text())) >= summaries and
                 not children_running(run.process.pid, FARM), timeout=30, what="zanfi-farm to end")
        return list(SUMMARY.finditer(run.stderr_text()))

    def freeze_a_chunk(self, run):
        """Stops the stand-in of one chunk while it runs, once it has written
        its record, so that the farm cannot end before it is let go; returns
        the pid. Only the farm's own children are looked at: a pid that has
        not been reaped cannot have passed to another process."""
        def freeze():
            recorded = {r["pid"] for r in read_records(self.records)}
            for farm in children_running(run.process.pid, FARM):
                for pid in children_running(farm, RECORDER):
                    if pid not in recorded:
                        continue
                    os.kill(pid, signal.SIGSTOP)
                    wait_for(lambda: process_state(pid) in ("T", "Z", None), what="the chunk to stop")
                    if process_state(pid) == "T":
                        return pid
            return None
        return wait_for(freeze, timeout=30, what="a running chunk to stop")

    def test_a_range_typed_in_the_window_is_rendered_once_per_chunk(self):
        run = self.start(env={"ZANFI_RECORD_SLEEP": SLEEP_MS})
        run.type_into(FIELD_EXECUTABLE, RECORDER)
        run.type_into(FIELD_INPUT, INPUT)
        run.type_into(FIELD_OUTPUT, OUTPUT)
        run.toggle(CHECK_ALL)
        run.type_into(FIELD_START, "1")
        run.type_into(FIELD_END, "23")

        # The renderer started directly: the command zanfi-farm is given.
        run.click(BUTTON_RENDER)
        self.new_records(set(), 1)
        direct = self.records_besides(set())[0]
        self.assertEqual(direct["argv"], [RECORDER, "-r", INPUT, "-o", OUTPUT, "-f", "PNG", "-start", "1",
                                          "-end", "23"] + option_args([0] * 10))
        seen = {direct["pid"]}

        run.type_into(FIELD_EXECUTABLE, FARM)
        run.click(BUTTON_RENDER)
        # While one chunk is held, the farm runs and the window takes input.
        held = self.freeze_a_chunk(run)
        try:
            self.assertEqual(len(children_running(run.process.pid, FARM)), 1, "zanfi-farm runs under the program")
            run.toggle(OPTION_CHECKS[0])  # Antialiasing, for the next render
        finally:
            os.kill(held, signal.SIGCONT)
        self.new_records(seen, 5)
        summaries = self.wait_farm_ended(run, 1)
        chunks = self.records_besides(seen)  # all of them, now that the farm has ended

        # Chunks 1-5, 6-10, ... 21-23, each with the direct command but for
        # the two frame numbers, in the program's working folder, with
        # nothing open but its three standard descriptors and its slot of
        # the user's pool (3), whose lock it holds while it lives.
        chunks.sort(key=lambda r: int(r["argv"][8]))
        ranges = [(int(r["argv"][8]), int(r["argv"][10])) for r in chunks]
        self.assertEqual(ranges, [(1, 5), (6, 10), (11, 15), (16, 20), (21, 23)], "one run per chunk")
        for record, (start, end) in zip(chunks, ranges):
            with self.subTest(chunk=(start, end)):
                expected = list(direct["argv"])
                expected[8], expected[10] = str(start), str(end)
                self.assertEqual(record["argv"], expected)
                self.assertEqual(os.path.realpath(record["cwd"]), os.path.realpath(self.workdir))
                self.assertEqual(record["fds"], "0,1,2,3")
        frames = collections.Counter(f for start, end in ranges for f in range(start, end + 1))
        self.assertEqual(frames, collections.Counter(range(1, 24)), "every frame exactly once")

        # One log folder for the render, one log per chunk, named in the summary.
        self.assertEqual(summaries[0].group(1), "23 frames in 5 chunks")
        folders = os.listdir(self.logs)
        self.assertEqual(len(folders), 1)
        self.assertRegex(folders[0], r"^zanfi-walk\.png-\d{8}-\d{6}-\d+$")
        folder = os.path.join(self.logs, folders[0])
        self.assertEqual(os.path.realpath(summaries[0].group(2)), os.path.realpath(folder))
        # Named by the frames, padded so that the names sort as they do; each
        # chunk's record beside its log, and the render's state and lock.
        names = ["%04d-%04d" % r for r in ranges]
        self.assertEqual(
            sorted(os.listdir(folder)),
            sorted([n + ".log" for n in names] + [n + ".chunk" for n in names] +
                   ["zanfi-farm.lock", "zanfi-farm.state"]),
        )
        for start, end in ranges:
            with open(os.path.join(folder, "%04d-%04d.log" % (start, end))) as f:
                self.assertRegex(
                    f.read(),
                    r"^zanfi-farm: frames %d-%d, run 1 of 1\n"
                    r"zanfi-farm: frames %d-%d, run 1 of 1: exit status 0, \d+\.\d s\n$" % (start, end, start, end),
                )
        self.assertFalse([r["pid"] for r in chunks if alive(r["pid"])], "no chunk outlives the farm")

        # All checked: one run with the command as it came, no range.
        seen |= {r["pid"] for r in chunks}
        run.toggle(CHECK_ALL)
        run.click(BUTTON_RENDER)
        self.new_records(seen, 1)
        summaries = self.wait_farm_ended(run, 2)
        whole = self.records_besides(seen)
        self.assertEqual(len(whole), 1)
        self.assertEqual(whole[0]["argv"], [RECORDER, "-r", INPUT, "-o", OUTPUT, "-f", "PNG"] +
                         option_args([1] + [0] * 9))
        self.assertEqual(os.path.realpath(whole[0]["cwd"]), os.path.realpath(self.workdir))
        self.assertEqual(summaries[1].group(1), "all frames in 1 chunk")
        folder = os.path.realpath(summaries[1].group(2))
        self.assertEqual(sorted(os.listdir(folder)), ["all.chunk", "all.log", "zanfi-farm.lock", "zanfi-farm.state"])
        with open(os.path.join(folder, "all.log")) as f:
            self.assertRegex(
                f.read(), r"^zanfi-farm: frames all, run 1 of 1\nzanfi-farm: frames all, run 1 of 1: exit status 0, \d+\.\d s\n$"
            )
        self.assertEqual(len(os.listdir(self.logs)), 2)
        self.assertFalse(alive(whole[0]["pid"]))
        self.assertEqual(len(read_records(self.records)), 7)
        self.close_cleanly(run)


if __name__ == "__main__":
    unittest.main()
