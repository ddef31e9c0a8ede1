// zanfi-farm's chunk runner: the runs of one chunk, by one code path on
// both engines (the local engine's pool starts them, a Slurm task starts
// them through --run-chunk): where a run starts, its log's lines, its
// Timeout, how its end counts (the frame checks), its record, and whether
// it runs again.
//
// Passive: it starts a run and is told when its leader ended; the caller's
// loop reaps and owns the timers' context (GLib's default). What the runs
// met that the summary names goes into a FarmFailures the caller keeps.
// State: one FarmChunkRun per chunk under way, held by the caller.
// Callers: farm/local.cpp.
#pragma once

#include "farm/plan.h"
#include "farm/render_job.h"
#include "farm/render_state.h"

#include <glib.h>
#include <signal.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

// How long the processes of a chunk's group have after SIGTERM before the
// group is killed; a run over its Timeout has as long.
constexpr guint kFarmGraceMilliseconds = 5000;
// The descriptor a pooled run's renderer holds its slot's lock by.
constexpr int kFarmSlotDescriptor = 3;

// The first of each kind of trouble the runs met, for the summary; the
// ones after it (a full disk fails them all) would only repeat it.
struct FarmFailures {
  std::string start;        // "cannot start PATH: REASON"
  std::string write;        // "cannot write PATH: REASON"
  std::string frames;       // "frames 3,5-7 missing, empty or older than their run"
  bool recordLost = false;  // a record could not be written: start no more
};

// One chunk across its runs.
struct FarmChunkRun {
  std::size_t task = 0;
  int runs = 0;               // runs started by this process
  long long runsBefore = 0;   // runs its record counted before
  pid_t pid = 0;              // while running: the leader of its process group
  int log = -1;               // the chunk's log, open from its first run until it is closed
  gint64 began = 0;           // the running run's start, monotonic
  timespec wallBegan{};       // the same on the clock file times are stamped with
  long long from = 0;         // the first frame the run renders
  bool final = false;         // its renderer is a file the kernel will not run: no retry
  bool busy = false;          // its last start failed for now (ETXTBSY, EAGAIN): the next waits
  bool cut = false;           // its last run ended by a signal, so its last frame may be cut
  bool timedOut = false;      // the running run went over its Timeout
  pid_t lingering = 0;        // a timed-out run's group while a process of it outlives its leader
  guint timer = 0;            // the Timeout, then the SIGKILL after it
  long long timeoutLeft = 0;  // of the Timeout, in milliseconds, after the timer's step
  int slot = -1;              // while running: its slot of the pool (farm/pool.h), which the renderer holds as 3
};

// Carries on from the record an earlier run of the chunk left: its runs are
// counted on, and a run that was cut off may have cut its last frame.
void FarmChunkResume(FarmChunkRun& chunk, const FarmChunkRecord& before);

// Starts the chunk's next run, with the signal mask `mask`, and writes its
// record running. true when it runs (`chunk.pid`); otherwise the reason is
// in its log, or in `failures` when the log cannot be made, and
// `chunk.final` says whether another try is of use.
bool FarmChunkStart(const FarmJob& job, FarmChunkRun& chunk, const sigset_t& mask, FarmFailures& failures);

// The run's leader ended with wait status `status` (`cancelled`: the signal
// that cancelled the render, 0 when none; the run then counts as cut off,
// and its record names that signal, however the renderer took it, as on
// either engine). Logs the run's end, judges it (timed out, failed, frames
// missing, done), writes the record, and returns the outcome.
FarmOutcome FarmChunkEnded(const FarmJob& job, FarmChunkRun& chunk, int status, int cancelled, FarmFailures& failures);

// Whether a chunk whose run ended so runs again: a failure or a timeout,
// while Retries allow and the renderer could be started at all.
bool FarmChunkRunsAgain(const FarmJob& job, const FarmChunkRun& chunk, FarmOutcome outcome);
// Whether its retry may start now: a run that went over its Timeout runs
// again only once nothing of its group is left, so that what it started
// never renders beside its retry.
bool FarmChunkFree(FarmChunkRun& chunk);

// Writes the chunk's record with `outcome` (a cancel of a chunk waiting to
// run again, say).
void FarmChunkRecordOutcome(const FarmJob& job, const FarmChunkRun& chunk, FarmOutcome outcome, int status,
                            double seconds, FarmFailures& failures);

// Its log closed and its timer gone, once the chunk is counted.
void FarmChunkClose(FarmChunkRun& chunk);

// The variable that marks a process started inside a render (its value
// the render's folder): zanfi-farm refuses to render in one.
constexpr const char* kFarmInsideVariable = "ZANFI_FARM_INSIDE";

// Starts `program` (an absolute path: posix_spawn would look for a bare
// name in the working folder) with `words` as its argv, as the leader of a
// process group of its own, so that one signal reaches it and all it
// starts, with the signal mask `mask`, reading /dev/null (runs go side by
// side: none may read the terminal), its output and errors into `log`, no
// other descriptor but `slot`, where there is one, as its descriptor 3, so
// that the slot's lock stays held while any process of the run lives, and
// kFarmInsideVariable set to `render`. 0, with `pid`, or posix_spawn's
// error.
int FarmSpawnInGroup(const std::string& program, std::vector<std::string> words, int log, const sigset_t& mask,
                     const std::string& render, pid_t& pid, int slot = -1);

// The line that ends each run in a chunk's log: "zanfi-farm: frames 1-10,
// run 1 of 2: exit status 0, 3.2 s", "...: killed by signal 15, 3.2 s".
// `status` is a wait status; a run that a cancel ended says "cancelled"
// in its stead, whatever its status.
std::string FarmRunEnd(const std::string& chunk, int run, long long runs, int status, double seconds,
                       bool cancelled = false);
