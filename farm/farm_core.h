// zanfi-farm's core: what the renderer's arguments say about the job, how a
// frame range is cut into chunks, what the configuration holds, and the
// texts the engines hand to the user and to Slurm.
//
// zanfi-farm stands where the renderer stands: Zanfi starts it with the
// renderer's own arguments, and it runs the real renderer once per chunk of
// frames with the same arguments, only the two frame numbers changed.
//
// Pure: texts and numbers in, texts and numbers out; no files, no processes.
// GLib only where it parses (GKeyFile, its number parser, its shell quoting).
// State: none. Callers: farm/main.cpp, the engines and the tests.
#pragma once

#include "farm/config.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The renderer's arguments
// ---------------------------------------------------------------------------
constexpr std::size_t FarmNoIndex = static_cast<std::size_t>(-1);

// The arguments as received, and where the values the farm looks at stand.
struct FarmArguments {
  std::vector<std::string> arguments;    // argv[1..], passed on unchanged but for the frames
  std::size_t startValue = FarmNoIndex;  // index of the word after "-start"
  std::size_t endValue = FarmNoIndex;    // index of the word after "-end"
  std::string output;                    // the word after "-o"; empty when there is none
  std::string format;                    // the word after "-f"; empty when there is none
};

// Reads the arguments in pairs, as the renderer does: a switch and the word
// after it, so that a path that happens to read "-start" is never taken for
// the switch. Never fails.
FarmArguments FarmReadArguments(const std::vector<std::string>& arguments);

// A whole number in decimals with an optional sign, nothing else around it,
// within the 32-bit range a renderer counts frames in. false for anything
// else and for an empty text.
bool FarmParseFrame(const std::string& text, long long& frame);

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
struct FarmChunk {
  long long first = 0;
  long long last = 0;
};

// What is run: either one task with the arguments as they came, or the
// range start..end cut into chunks of `chunk` frames, the last one shorter.
// The chunks are not listed, so that a long range costs no memory.
struct FarmPlan {
  bool split = false;
  long long start = 0;
  long long end = 0;
  long long chunk = 0;  // frames per task, when split
};

std::size_t FarmTaskCount(const FarmPlan& plan);  // 1 when not split
long long FarmFrameCount(const FarmPlan& plan);   // 0 when not split: the renderer alone knows
// Chunk `task` (0-based, below FarmTaskCount) of a split plan.
FarmChunk FarmChunkAt(const FarmPlan& plan, std::size_t task);

// One task, unless the arguments hold a range of whole numbers with
// start <= end and the output is not one single file (-f SWF, or a name
// ending in ".swf" in any case); then
// ceil(frames / chunk) tasks. With maxTasks > 0 the chunks grow until there
// are no more tasks than that. chunk must be at least 1.
FarmPlan FarmMakePlan(const FarmArguments& arguments, long long chunk, long long maxTasks);

// The arguments of one chunk's run: the received ones, the two frame
// numbers replaced.
std::vector<std::string> FarmChunkArguments(const FarmArguments& arguments, const FarmChunk& chunk);
// "12-20", as records and log lines name a chunk; "all" for the one task of
// a plan that is not split.
std::string FarmChunkName(const FarmPlan& plan, std::size_t task);
// The name of a chunk's log in its render's folder, the frames padded with
// zeros so that the names sort as the frames do: "0051-0060.log". A negative
// frame keeps its sign before the digits ("-0010--0001.log"); the one task
// of a plan that is not split logs into "all.log". The frames are written
// as FarmFramesName (farm_state.h) writes them for the chunk's record.
std::string FarmLogName(const FarmPlan& plan, std::size_t task);

// ---------------------------------------------------------------------------
// The renderer
// ---------------------------------------------------------------------------
// The absolute paths the Renderer key may name, in the order they are tried:
// a text with a '/' is the one path (a relative one below `workingFolder`);
// a bare name is looked for only in PATH's absolute entries, so that an
// empty entry, "." or any other relative one never lets the working folder,
// which others may write to, choose what runs.
std::vector<std::string> FarmRendererCandidates(const std::string& renderer, const char* pathVariable,
                                                const std::string& workingFolder);

// ---------------------------------------------------------------------------
// Slurm
// ---------------------------------------------------------------------------
struct FarmFramesPattern;  // farm/farm_steps.h

// "MaxArraySize = N" of `scontrol show config`; 0 when the text has none.
long long FarmMaxArraySize(const std::string& showConfig);
// The job id of `sbatch --parsable`, which answers "ID" or "ID;CLUSTER" on
// its last line; `cluster` is empty for the first form. false when the
// answer is not that.
bool FarmParseJobId(const std::string& answer, std::string& id, std::string& cluster);
// "scancel ID", with "-M CLUSTER" for a job of a named cluster.
std::string FarmCancelCommand(const std::string& id, const std::string& cluster);

// The POSIX sh script that each array task runs: it runs `farm` (this
// zanfi-farm's absolute path, which every node must have, as it has the
// renderer) as "--run-chunk FOLDER TASK", which reads the chunk, its
// renderer, retries, Timeout and frame checks from the render's state in
// `folder`. A node without that file fails its task with one line on the
// task's output (Slurm's slurm-INDEX.log) that names the node and the path,
// and exit status 127. The script is the same for every size of array.
std::string FarmBatchScript(const std::string& farm, const std::string& folder);

// sbatch's arguments, --parsable first and the script last. The folders are
// absolute; `logsFolder` is the render's own, where Slurm writes what it
// says itself of each task (slurm-INDEX.log). The array is every task,
// 0-(tasks - 1), or the indexes `array` lists (FarmArrayList's text).
std::vector<std::string> FarmSbatchArguments(const FarmConfig& config, std::size_t tasks,
                                             const std::string& workingFolder, const std::string& jobName,
                                             const std::string& logsFolder, const std::string& script,
                                             const std::string& array = std::string());
// A job array's indexes as sbatch --array takes them, in order, each once,
// a run of indexes merged: "3,7-9". Empty for none.
std::string FarmArrayList(const std::vector<std::size_t>& tasks);

// The Then job's sbatch arguments: held until every task of `arrayJob` has
// ended well (and dropped by Slurm when one has not; with `arrayJob`
// empty it waits for nothing), in the working
// folder, its output in the render's folder's then.log, on the same
// cluster keys as the array.
std::vector<std::string> FarmThenSbatchArguments(const FarmConfig& config, const std::string& arrayJob,
                                                 const std::string& workingFolder, const std::string& jobName,
                                                 const std::string& logsFolder, const std::string& script);
// The Then job's sh script: runs `command` (its program an absolute path)
// with each word quoted, so that no shell reads the user's text, ends its
// output with "zanfi-farm: Then: exit status N, S s" and, when it exited 0,
// writes "done" whole into then.end in `folder`.
// The tools it runs, each an absolute path (`date`, `mv`), found as the
// renderer is: never by a bare name in a PATH the working folder may be in.
struct FarmShellTools {
  std::string date;
  std::string mv;
};
std::string FarmThenScript(const std::vector<std::string>& command, const std::string& folder,
                           const FarmShellTools& tools);

// "zanfi-" and the output's file name (or "render" without one), cut to
// its first 64 bytes, never inside a UTF-8 character.
std::string FarmJobName(const FarmArguments& arguments);

// The job record, a key file: the engine, the job id, the folder, the cancel
// command, the script and one line per chunk.
std::string FarmJobRecord(const std::string& jobId, const std::string& cancel, const FarmPlan& plan,
                          const std::string& workingFolder, const std::string& script);

// ---------------------------------------------------------------------------
// What the user reads (the report's texts are in farm/report.h)
// ---------------------------------------------------------------------------
// The line that ends each run in a chunk's log: "zanfi-farm: frames 1-10,
// run 1 of 2: exit status 0, 3.2 s", "...: killed by signal 15, 3.2 s".
// `status` is a wait status; a run that a cancel ended says "cancelled"
// in its stead, whatever its status.
std::string FarmRunEnd(const std::string& chunk, int run, long long runs, int status, double seconds,
                       bool cancelled = false);
// "zanfi-farm: submitted job J (K chunks); cancel with: CANCEL"
std::string FarmSubmitted(const std::string& jobId, std::size_t tasks, const std::string& cancel);
