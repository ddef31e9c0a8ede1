// zanfi-farm's local engine: the chunks of a plan run on this machine, up
// to a number at once, each in its own process group with its output and
// errors in a log file of its own, and each run again after a failure.
//
// State: none between calls; one run keeps its table of tasks on its stack
// and its signal watches on GLib's default main context, which it iterates
// until the last task has ended. Callers: farm/main.cpp.
#pragma once

#include "farm/farm_core.h"

#include <string>

struct FarmLocalJob {
  std::string renderer;      // the file to start, as found; argv[0] is `rendererName`
  std::string rendererName;  // the Renderer key as written
  FarmArguments arguments;
  FarmPlan plan;
  long long jobs = 1;     // tasks at once
  long long retries = 0;  // runs again after a failure
  std::string logs;       // this render's logs folder; made here, new, its parents as needed
  bool progress = false;  // keep one progress line on standard error
  bool notify = false;    // one notice at the end, where a notification service runs
};

// Runs every task and writes the summary line on standard error. 0 when
// every task succeeded, 1 when some failed (a renderer that could not be
// started counts as failed), 2 when the logs folder cannot be made or is
// there already (nothing runs then), and 130 or 143 after SIGINT or SIGTERM, which end every running
// task's process group and start no more.
int FarmRunLocal(const FarmLocalJob& job);
