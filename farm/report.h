// zanfi-farm's report: what the user reads of a render, made in one place
// from its chunks' outcomes, whichever engine ran them and whoever reads
// them (the render itself, --wait, --status, a resume): the tally, the
// summary's two lines, what is left, --status, the progress line and the
// notice's texts.
//
// Pure: outcomes and numbers in, texts out; no files, no processes.
// State: none. Callers: the engines, farm/main.cpp and the tests.
#pragma once

#include "farm/plan.h"
#include "farm/render_state.h"

#include <cstddef>
#include <string>
#include <vector>

// How a render ended, as the summary and the notice tell it.
struct FarmTally {
  bool cancelled = false;
  std::size_t done = 0;
  std::size_t failed = 0;      // failed or timed out, with no run left to try
  std::size_t cutOff = 0;      // cancelled, or running when the render ended
  std::size_t notStarted = 0;  // never started, or still waiting when the render ended
  std::string startFailure;    // "cannot start PATH: REASON" when the renderer could not be started
  std::string writeFailure;    // "cannot write PATH: REASON", the first write of the farm's own that failed
  std::string framesFailure;   // "frames 3,5-7 missing, empty or older than their run"
  std::string thenFailure;     // "Then failed: exit status 1; see PATH/then.log"
};

// The counts of a render that has ended, by one rule for both engines: a
// chunk still running when it ended was cut off, one still pending never
// started. `cancelled` when a signal or the notice's Cancel ended it, or a
// chunk was cut off. The failures' texts are the caller's to add.
FarmTally FarmTallyOf(const std::vector<FarmOutcome>& outcomes, bool signalled);

// The render's time as its records tell it: from the first start of a run
// to the last end, over the chunks that ran.
double FarmRecordsSeconds(const std::vector<FarmOutcome>& outcomes, const std::vector<FarmChunkRecord>& records);

// "zanfi-farm: N frames in K chunks, F failed, T s; logs in PATH", after a
// cancel "zanfi-farm: cancelled: N frames in K chunks, D done, C cut off,
// S not started, F failed, T s; logs in PATH", and then "; " and each
// failure of the tally.
std::string FarmSummary(const FarmPlan& plan, const FarmTally& tally, double seconds, const std::string& logs);
// The summary's second line when some chunk is not done: "zanfi-farm:
// failed R; timed out R; cancelled R; not started R; resume with:
// zanfi-farm --resume PATH", a part with no chunk left out, PATH quoted for
// a shell only when it needs it. Running and pending chunks count as not
// started: when the summary is written nothing runs, and a run that left
// no end of its own did not finish. Empty when every chunk is done.
std::string FarmLeftText(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, const std::string& path);
// Says the summary and, when something is left, the line of what is left.
void FarmSayEnd(const FarmPlan& plan, const FarmTally& tally, const std::vector<FarmOutcome>& outcomes, double seconds,
                const std::string& path);

// --status: a first line with the plan, then one line per outcome that has
// chunks, in the order done, running, pending, failed, timed out,
// cancelled, not started: "zanfi-farm: failed: 2 chunks, 51-60,141-150".
// Lines end with '\n'. `exitCode`: 0 when every chunk is done, 3 while
// something is running or pending, else 1. Never fails.
std::string FarmStatusText(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, int& exitCode);

// The notice's title: "Rendered OUTPUT", "Rendered with failures: OUTPUT"
// (a chunk or the Then step failed) or "Cancelled: OUTPUT"; "render" stands
// for an empty output.
std::string FarmNoticeTitle(const std::string& output, const FarmTally& tally);
// The notice's body: the summary's counts, "N frames in K chunks, F failed".
std::string FarmNoticeBody(const FarmPlan& plan, const FarmTally& tally);
// The notice's title while the render runs: "Rendering OUTPUT".
std::string FarmNoticeRendering(const std::string& output);
// The notice's title while the render waits for a slot: "Waiting: OUTPUT".
std::string FarmNoticeWaiting(const std::string& output);
// The progress line and --status's line while the render waits for a slot
// of the pool: "zanfi-farm: waiting: 2 renders ahead".
std::string FarmWaitingLine(std::size_t ahead);

// One render as --list shows it.
struct FarmListEntry {
  std::string folder;
  std::string output;
  std::string engine;  // "local" or "slurm"
  std::string state;   // waiting, running, pending (Slurm), done, failed, cancelled
  long long done = 0;  // frames done, or chunks when the plan is not split
  long long all = 0;
  bool byFrames = false;
  long long started = 0;  // seconds since the epoch; 0: not known
  long long seconds = 0;  // how long it ran, or has run so far
};
// The entry's line, its columns parted by tabs: "FOLDER\tOUTPUT\tlocal\t
// done\t240/240 frames\t2026-12-26 10:23\t1:02", the start in local time.
std::string FarmListLine(const FarmListEntry& entry);
// The state word of a render whose records say `outcomes`, for --list:
// "waiting" or "running" while its lock is held (`underWay`), else "done"
// when every chunk is, "running" or "pending" while a Slurm task is,
// "failed" when one failed, "cancelled" for the rest.
std::string FarmListState(const std::vector<FarmOutcome>& outcomes, bool underWay, bool waiting);

// ---------------------------------------------------------------------------
// Progress
// ---------------------------------------------------------------------------
// What is done, counted in frames when `byFrames` and the plan is split,
// else in chunks. The caller keeps this at the run's start, so that the
// estimate reads only what this run did.
long long FarmUnitsDone(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames);
// "zanfi-farm: 120/300 frames, 2 failed, 4 running, 0:42, about 1:03 left":
// frames or chunks, failed counting failed, timed out and cancelled ones,
// the time taken, and once this run has done something the time left for
// what is neither done nor failed, at this run's pace so far.
std::string FarmProgressLine(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                             long long doneAtStart, long long seconds);
// The same for the notice's body, without the program's name:
// "120 of 300 frames, 2 failed, 4 running, 0:42, about 1:03 left".
std::string FarmProgressBody(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                             long long doneAtStart, long long seconds);
