// zanfi-farm's local engine: the chunks of a plan run on this machine, up
// to a number at once, each in its own process group with its output and
// errors in a log file of its own in the render's folder, and each run again
// after a failure.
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

struct FarmLocalOptions {
  long long jobs = 1;     // tasks at once
  bool progress = false;  // keep one progress line on standard error
};

// Runs every task and writes the summary line on standard error, and the
// notice where the configuration asks for one. 0 when every task
// succeeded; 1 when some failed (a renderer that could not be started
// counts as failed, once: a file the kernel cannot run is not tried again);
// 128 + the signal after SIGINT, SIGTERM or SIGHUP (a terminal closed),
// which end every chunk's process group (SIGKILL for what is left after a
// grace time) and start no more. A signal that was ignored when zanfi-farm
// started stays ignored, as shells and nohup expect.
int FarmRunLocal(const FarmJob& job, const FarmLocalOptions& options);
