// zanfi-farm's Slurm engine: one render becomes one job array, submitted
// with sbatch; each array task runs this zanfi-farm's --run-chunk on
// whichever node Slurm gives it, which renders its chunk as the local
// engine renders each of its own and leaves the chunk's record in the
// render's folder, so that what the render did is read from the folder
// alone, never from Slurm's accounting. A Then step is a second job that
// waits for the array. The texts Slurm is handed (the scripts, sbatch's
// arguments) and those it answers with are pure functions here too.
//
// Every node must see the same paths as this one: the working folder, the
// renderer, zanfi-farm, the input, the output and the logs folder (shared
// storage).
//
// State: none between calls; a follow (--wait, Wait = yes) keeps its
// timer, its signal sources and the notice on GLib's default main context
// while it runs. Callers: farm/main.cpp.
#pragma once

#include "farm/config.h"
#include "farm/plan.h"
#include "farm/render_job.h"

#include <vector>

// ---------------------------------------------------------------------------
// The texts Slurm is handed, and reads back (pure)
// ---------------------------------------------------------------------------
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
// "zanfi-farm: submitted job J (K chunks) and its Then job T; render folder
// PATH; cancel with: CANCEL", the Then part only with a Then job, PATH
// quoted for a shell when it needs it: the folder --status, --wait and
// --resume take.
std::string FarmSubmitted(const std::string& jobId, std::size_t tasks, const std::string& thenJob,
                          const std::string& folder, const std::string& cancel);

// ---------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------
// Before the plan is made and anything is written: the most tasks one array
// may have on this cluster (its MaxArraySize), in `size`. 0 when Slurm's
// client tools are there and the controller answered; otherwise, with the
// message said, 2 when Slurm cannot name a log file in `logs` (its path
// holds a backslash), 1 when sbatch is missing or scontrol cannot reach the
// controller (sbatch would only wait as long again to fail the same way).
int FarmSlurmPrepare(const std::string& logs, long long& size);

// Submits a new render, whose state is written and whose lock is held: the
// batch script (FarmBatchScript: each task runs this zanfi-farm's
// --run-chunk) is written new into the render's folder, where each chunk
// logs into FarmLogName's file and Slurm itself into slurm-INDEX.log; once
// sbatch has answered, the state gets sbatch's arguments and the job id,
// and a job record is written beside it; a Then job follows, its id kept
// in the state too. Writes "zanfi-farm: submitted job J (K chunks); cancel
// with: scancel J" and returns 0, or with Wait = yes what FarmWaitSlurm
// returns. 1, with sbatch's message, when sbatch refuses (the script it
// was given is removed then, and the folder when nothing else is in it),
// or when the state cannot be written after the submit; 2 when the batch
// script cannot be written; nothing is submitted then.
int FarmSubmitSlurm(const FarmJob& job);

// --resume of a Slurm render: the job made from its state and the
// configuration found now, its lock held, `state` as its file says. One
// sbatch --array=LIST of the tasks whose records say they are not done,
// over the render's script written again from the job (the same table and
// words; the renderer, Retries, Timeout and the Slurm keys as configured
// now), the Then job submitted again after it, the submission added to the
// state. 2 while a job of the render is still in Slurm's queue. With every
// chunk done and Then done (or none), says "nothing left to render in
// PATH" and returns 0; a Then that did not end well is submitted alone.
int FarmResumeSlurm(const FarmJob& job, const FarmState& state);

// Every chunk's outcome from its record, and, where squeue is there, from
// the queue (asked first, so that a task that leaves it has written its
// end by the time the records are read): a task with no record, or with
// an earlier submission's, is pending while its array task is queued; a
// running record whose task is no longer queued did not finish, and is
// not started. Without squeue, or when it fails, the records alone.
std::vector<FarmOutcome> FarmSlurmOutcomes(const FarmStore& store, const FarmState& state);

// --wait of a Slurm render, and Wait = yes after a submit: reads the
// records and the queue every second until no chunk is pending or running
// and the Then job has left the queue, with the progress line when
// `progress` and the notice as the state's Notify asks (updated in place
// without a terminal, with a Cancel action); then writes the summary and
// the line of what is left. After a submit, SIGINT, SIGTERM, SIGHUP and
// the notice's Cancel cancel the render's jobs with scancel and wait for
// them to leave the queue; --wait only watches, and a signal ends the
// watching alone, with the line of FarmWatchStopped. 0 when every chunk and
// Then are done, 1 when not, 128 + the signal after one; 2 without squeue,
// which the queue is read with.
int FarmWaitSlurm(const FarmStore& store, const FarmState& state, bool progress);
