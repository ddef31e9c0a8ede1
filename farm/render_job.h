// One render as both engines take it: the renderer found once, the plan
// made once, and the render's own folder made new and held open, so that
// neither engine looks up a name that someone else could have chosen.
//
// The render's folder, Logs/JOB, is made by mkdir (never found there), is
// writable by this user alone, and every file in it is made relative to its
// descriptor, new, never through a link.
//
// State: none. Callers: farm/main.cpp, the engines.
#pragma once

#include "farm/config.h"
#include "farm/plan.h"
#include "farm/render_dir.h"
#include "farm/render_state.h"

#include <string>

struct FarmJob {
  std::string renderer;      // the file to start: an absolute path, found once
  std::string rendererName;  // the Renderer key as written; the runs' argv[0]
  FarmArguments arguments;
  FarmPlan plan;
  FarmConfig config;
  FarmFramesPattern frames;       // width 0 without a Frames
  std::vector<std::string> then;  // Then's words, its {NAME}s replaced; empty without one
  std::string thenProgram;        // then[0] found as the renderer is: an absolute path
  std::string workingFolder;      // absolute
  FarmStore store;                // the render's own folder, held open for its whole life
  bool resumed = false;           // a --resume: its logs and records are there already
  timespec firstStart{};          // the render's first start: older frames are not its own
};

// The state a job writes before anything runs.
FarmState FarmJobState(const FarmJob& job);

// The render's first start as its state keeps it; for a state from before
// it was kept, the earliest start of a run its records name, and with none
// `now`.
timespec FarmFirstStart(const FarmStore& store, const FarmState& state, const timespec& now);

// The job that a render's state describes, as the state's configuration
// says it (the renderer found again by the same rule, here), for one
// chunk's run by --run-chunk: its arguments, plan, frames, retries and
// Timeout, no Then. false with the one-line reason.
bool FarmJobOfState(const FarmState& state, FarmJob& job, std::string& error);

// Reads Frames and Then for the job's plan and finds Then's program as the
// renderer is found. false, with the one-line reason ("zanfi-farm: "
// left out), when Then names a program that is not found or a {NAME} the
// plan cannot give.
bool FarmPrepareSteps(FarmJob& job, std::string& error);

// Makes `logs` (absolute, with its parents, as FarmWalkFolder makes them)
// and, new inside it, the folder `name`, mode 0755, and opens it into
// `job.store`, named by the logs folder's judged path. false, with the
// one-line reason, when the folder cannot be made, when what is opened is
// not the folder made, and for a Slurm render, whose nodes reach the
// folder by its name, when another user could rename on the way to it.
bool FarmMakeRenderFolder(const std::string& logs, const std::string& name, FarmJob& job, std::string& error);

// Makes the file `name` new in the render's folder and writes `text` into
// it. false, with "cannot write PATH: REASON" in `error`, when it cannot be
// made or written whole; a file made but not written whole is removed.
bool FarmWriteNew(const FarmJob& job, const std::string& name, const std::string& text, int mode, std::string& error);
