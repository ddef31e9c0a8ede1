// zanfi-farm's local engine: the pool that runs a plan's chunks on this
// machine, up to a number at once, each through the chunk runner
// (farm/chunk_run.h) in its own process group with its output and errors
// in a log file of its own in the render's folder, and each run again after
// a failure; the signals and the cancel, Then, and the pool of one that
// --run-chunk is.
//
// zanfi-farm is a child subreaper while it runs: whatever a renderer leaves
// behind becomes its child, and no process group of a chunk is let go until
// it is gone, so that the render never ends with a process of it running.
//
// State: none between calls; one run keeps its table of tasks on its stack
// and its descriptor for signals (SIGCHLD, SIGINT, SIGTERM, SIGHUP) on
// GLib's default main context, which it iterates until the last process it
// started has ended. Callers: farm/main.cpp.
#pragma once

#include "farm/render_job.h"

// The most chunks a local render has: its memory grows with its tasks'
// outcomes, so the chunks of a vast range grow until this many hold it, as
// a Slurm array's grow to fit MaxArraySize.
constexpr long long kFarmLocalMostTasks = 1000000;

struct FarmLocalOptions {
  long long jobs = 1;     // tasks at once
  bool progress = false;  // keep one progress line on standard error (a terminal)
};

// Runs every task and writes the summary line on standard error, and the
// notice where the configuration asks for one. 0 when every task
// succeeded; 1 when some failed (a renderer that could not be started
// counts as failed, once: a file the kernel cannot run is not tried again);
// 128 + the signal after SIGINT, SIGTERM or SIGHUP (a terminal closed),
// which end every chunk's process group (SIGKILL for what is left after a
// grace time) and start no more. A signal that was ignored when zanfi-farm
// started stays ignored, as shells and nohup expect.
//
// Each run's start and end go into its chunk's record in the render's
// folder. A record that cannot be written (a full disk) is said in the
// summary and no more chunks start. A run that exits 0 with Frames set must
// leave each of its frames there, not empty and no older than the run, or
// it failed. A run longer than Timeout gets SIGTERM, SIGKILL 5 s later, and
// counts as timed out, retried as a failure. With every chunk done, Then
// runs in the working folder, its output in then.log; its failure makes
// the exit 1. A job with `resumed` runs only the chunks its records do not
// say are done, each retry or resume from FarmRetryStart's frame.
//
// Notices: without a terminal and with Notify = yes one appears at the
// start, kept up to date, with a Cancel action that ends the render as
// SIGTERM does; on a terminal, and with Notify = end, only the end notice.
int FarmRunLocal(const FarmJob& job, const FarmLocalOptions& options);

// --run-chunk: one chunk of a render, `task` (below the plan's count), run
// as the local engine runs each of its chunks (retries, Timeout, the frame
// checks, the record and the log's lines), in this process, without the
// render's lock, its notice, summary or Then. A Slurm task runs this. Says
// one line of how the chunk ended; returns 0 when it is done, 1 when not,
// 128 + the signal that cancelled it (scancel, Slurm's time limit).
int FarmRunChunk(const FarmJob& job, std::size_t task);

// --resume of a local render, the job made from its state and the
// configuration found now, its lock held: FarmRunLocal of what is left.
// With every chunk done and no Then left to run (one that failed or never
// ran runs now), says "nothing left to render in PATH" and returns 0.
int FarmResumeLocal(const FarmJob& job, const FarmLocalOptions& options);

// --wait of a local render: follows its records every half second while
// another process holds its lock, with the progress line when `progress`,
// then writes the summary, shows the end notice (unless its Notify is no)
// and returns 0 when every chunk is done, else 1.
int FarmWaitLocal(const FarmStore& store, const FarmState& state, bool progress);

// A local render's outcomes as the records say them, but a running chunk of
// a render that no process holds any more did not finish: not started.
void FarmLocalOutcomes(const FarmStore& store, std::vector<FarmOutcome>& outcomes);
