// zanfi-farm's render state: what a resumable render keeps in its logs
// folder (Logs/JOB/), and the texts made from it. The state file says what
// was asked for (the arguments, the plan, the configuration, the folder,
// Slurm's arguments and job ids); one small record file per chunk says how
// that chunk's last run ended. From the records come the ranges still to
// do, the summary's "what is left" line, --status and the progress line,
// and the frame a retry starts at.
//
// Pure: texts and numbers in, texts and numbers out; no files, no processes.
// GLib only where it parses (GKeyFile, its number parser, base64, shell
// quoting). State: none. Callers: farm/main.cpp, the engines and the tests.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "farm/config.h"
#include "farm/plan.h"

// ---------------------------------------------------------------------------
// The state file
// ---------------------------------------------------------------------------
// One submission to Slurm: the array job, and the Then job that waits for
// it (empty without one). Ids are kept as sbatch answered them.
struct FarmSubmission {
  std::string job;
  std::string thenJob;
};

struct FarmState {
  std::vector<std::string> arguments;  // as received, any bytes but NUL
  FarmPlan plan;
  FarmConfig config = FarmConfigDefaults();  // the configuration in force, as the run read it
  std::string workingFolder;
  // When the render first started, on the clock file times are stamped
  // with: a frame stamped earlier is no frame of this render's, in its
  // first run, its retries and every resume. 0 in a state from before it
  // was kept (the caller then takes the earliest start its records name).
  timespec firstStart{};
  std::vector<std::string> sbatchArguments;  // Slurm only
  std::vector<FarmSubmission> submissions;   // Slurm only, oldest first
};

// The state as a key file: [State] Version=1, Folder and Started (seconds
// and nanoseconds, "1766700000.250000000"; a state without it reads 0),
// [Arguments] Words,
// [Plan], [Farm] with the configuration's keys as the table of keys
// (farm/config.h) writes them, [Slurm] Sbatch, Jobs and
// ThenJobs (two lists of one entry per submission, "" for no Then job).
// Every text is exact to the byte: a word that is valid UTF-8, holds no
// control character and does not start with "base64:" is written as
// GKeyFile writes text (it escapes '\\' and a list's ';' itself); any
// other word is "base64:" and its bytes in base64. GKeyFile reads text only
// as UTF-8 and trims a leading form feed or vertical tab, which its escapes
// miss; base64 keeps any byte while the file stays readable text. Never
// fails.
std::string FarmStateText(const FarmState& state);
// false, with a one-line reason, for a text GKeyFile refuses, a missing
// group or key, a version other than 1, a bad number or base64 word, an
// unknown engine, a split plan with a chunk below 1, a start after its end
// or frames beyond 32 bits, and Jobs and ThenJobs of unequal length.
// `state` is left as it was then.
bool FarmParseState(const std::string& text, FarmState& state, std::string& error);

// ---------------------------------------------------------------------------
// Chunk records
// ---------------------------------------------------------------------------
// How a chunk's last run ended. Pending is no record's: the caller's word
// for a chunk with no record whose job still waits in Slurm's queue.
enum class FarmOutcome { NotStarted, Pending, Running, Done, Failed, TimedOut, Cancelled };

// One record file, written whole (to a new name, then renamed) each time a
// run starts and when it ends, by the one chunk runner of both engines:
//
//   [Chunk]
//   task=5            the task's index, 0-based
//   first=51          the chunk's frames; "all" for both when not split
//   last=60
//   outcome=failed    running, done, failed, timed-out, cancelled
//   runs=2            runs so far, this one included (at least 1)
//   status=3          the exit status 0..255 of the last run; -1: none
//   signal=0          the signal 1..64 that ended it; 0: none
//   host=node7        where it ran: one line, no control characters
//   started=1766700000  the last run's start, seconds since 1970
//   seconds=12        how long it ran; 0 while running
//
// Every key is required, in any order; values carry no quotes or escapes.
// A failed run has a status or a signal: status 0 is a run that exited 0
// but left frames missing (the Frames checks); a done one has status 0. A
// run ended by signal N has status=-1 and signal=N.
struct FarmChunkRecord {
  std::size_t task = 0;
  FarmChunk frames;  // 0 and 0 for a plan that is not split
  FarmOutcome outcome = FarmOutcome::Running;
  long long runs = 1;
  int status = -1;
  int signal = 0;
  std::string host;
  long long started = 0;
  long long seconds = 0;
};

// Never fails; a NotStarted or Pending outcome is written as "running".
std::string FarmChunkRecordText(const FarmPlan& plan, const FarmChunkRecord& record);
// false, with a one-line reason, for a text GKeyFile refuses, a missing
// key, a bad number, an unknown outcome, a task beyond the plan or frames
// other than the plan's for that task (a record left by another plan), or
// a failed run with neither status nor signal. The caller then counts the
// chunk as not done.
bool FarmParseChunkRecord(const std::string& text, const FarmPlan& plan, FarmChunkRecord& record, std::string& error);

// The tasks (indexes of `outcomes`) with that outcome.
std::vector<std::size_t> FarmTasksWith(const std::vector<FarmOutcome>& outcomes, FarmOutcome outcome);

// ---------------------------------------------------------------------------
// Retries and resumes
// ---------------------------------------------------------------------------
// A retry, or a resume, of a chunk starts at its first frame that no earlier
// run wrote whole. `whole[i]` says whether frame chunk.first + i is on disk
// whole, as far as a file can show it (there and not empty); a frame past
// the vector's end counts as not whole. When the last run was cut off (a
// signal, its timeout or a cancel), the highest frame it left is rendered
// again, since the renderer writes in order and may have been cut in the
// middle of that one: it counts as not whole. true, with `start`, while a
// frame is left; false when every frame is whole (the chunk is done).
bool FarmRetryStart(const FarmChunk& chunk, const std::vector<bool>& whole, bool cutOff, long long& start);
