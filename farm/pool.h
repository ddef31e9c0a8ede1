// zanfi-farm's pool: one set of slots for all of a user's local renders on
// this machine, so that renders started one after another share the cores
// rather than each taking them all. A slot is a file in the pool's folder
// that a run holds a kernel lock on (flock) while it renders; the lock goes
// with the last process that holds the descriptor, however it ends
// (SIGKILL, the OOM killer), so that no slot is ever lost, and a renderer
// that outlives its zanfi-farm holds its slot until it ends, since it
// holds the descriptor too.
//
// Each render holds a ticket, a file named by its start and its Jobs,
// under a shared lock for its life, and a second file under a lock while a
// task of it waits for a slot. So each render sees which renders live,
// which started earlier and wait, and the least Jobs among them, which
// holds for all: an earlier render that waits takes a free slot first,
// and a later one takes those an earlier one leaves idle.
//
// The folder is the user's own: $XDG_RUNTIME_DIR/zanfi-farm, or
// zanfi-farm-pool in the user's cache folder where that is unset, made new
// by mkdir (0700), used only when it belongs to the user and no one else
// may write to it, and every file in it reached through its descriptor,
// never through a link.
//
// State: the descriptors a FarmPool holds. Callers: farm/local.cpp.
#pragma once

#include <cstddef>
#include <string>

struct FarmPool {
  int folder = -1;       // the pool's folder
  int ticket = -1;       // this render's ticket, under a shared lock while it lives
  int want = -1;         // its wait mark, under a lock while a task waits for a slot
  std::string name;      // the ticket's name past its prefix: start, pid and Jobs
  long long jobs = 0;    // this render's Jobs
  bool wanting = false;  // the wait mark is held
};

// The pool's folder for `runtime` ($XDG_RUNTIME_DIR, used only when
// absolute) and `cache` (the user's cache folder).
std::string FarmPoolFolder(const char* runtime, const std::string& cache);

// Joins the pool of the folder `path` (made when it is not there) with
// `jobs` slots at most. false, with the one-line reason, when the folder
// cannot be made or opened, belongs to another user, or another user may
// write to it.
bool FarmPoolJoin(FarmPool& pool, const std::string& path, long long jobs, std::string& error);

// A slot for one run: its descriptor (close-on-exec, locked), or -1 when
// none is free to this render now, with `ahead` the renders that stand
// before it (the earlier renders still alive, at least 1 when another
// holds the slots). A render that gets none is marked as waiting, so
// that later renders leave it the next free slot.
int FarmPoolTake(FarmPool& pool, std::size_t& ahead);

// Whether this render may hand a slot its run just left to its next run:
// no earlier render waits for one, and none has a smaller Jobs.
bool FarmPoolMayKeep(const FarmPool& pool);

// No task of this render waits for a slot now: later renders may take
// the free ones.
void FarmPoolSated(FarmPool& pool);

// Leaves the pool: the ticket and the wait mark go.
void FarmPoolLeave(FarmPool& pool);
