// zanfi-farm's render folder on disk: the state file, one record per chunk
// and the lock, all inside the folder a render made new for itself
// (Logs/JOB/), which may stand in a folder other users share.
//
// Every file is reached through the folder's descriptor and never through a
// link: a name swapped or a link planted after the folder was opened
// changes nothing that is read or written. A folder named by the user
// (--resume, --status, --wait) is used only when it and its state belong to
// the user and neither group nor others may write to them: a state chooses
// what runs and what is written, as a configuration does. Files are written
// whole: to a new name, then renamed over the old one, so that a reader on
// any node finds the old text or the new one, never a part.
//
// State: none beyond the descriptors a FarmStore holds. Callers: the
// engines and farm/main.cpp.
#pragma once

#include "farm/render_state.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The names inside a render's folder.
constexpr const char* kFarmStateName = "zanfi-farm.state";
constexpr const char* kFarmLockName = "zanfi-farm.lock";
constexpr const char* kFarmThenLog = "then.log";  // Then's output, on both engines
// Written "done" once Then has run to its end, on either engine: a resume
// runs again a Then that did not.
constexpr const char* kFarmThenEnd = "then.end";
constexpr const char* kFarmThenEndText = "done\n";
// Held by a local render while none of its runs runs because every slot of
// the pool is taken: the renders ahead of it, for --status.
constexpr const char* kFarmWaitingName = "zanfi-farm.waiting";

struct FarmStore {
  int folder = -1;   // the render's folder, open; -1 when none
  std::string path;  // the folder as messages name it
  int lock = -1;     // the lock file while this process holds the lock
};

// ---------------------------------------------------------------------------
// Folders, one part at a time
// ---------------------------------------------------------------------------
// How a folder was reached.
struct FarmFolderWalk {
  std::string path;  // the folder as it is, every link on the way resolved: the name to hand on
  std::string open;  // empty when every folder on the way lets no other user rename in it, else why not
};

// Opens the folder `path` (absolute) one part at a time from "/", each part
// by openat with O_NOFOLLOW and judged by what was opened, so that no name
// can be swapped between the judging and the using: ".." goes up from the
// part opened, a link is followed (at most 40) only when it belongs to the
// user or to root. With Make a part that is not there is made (mkdirat,
// 0755); with Judge the walk ends at it, as what this user will make.
// Either way a part that is not there is never passed by a later "..",
// which would then reach what the name does not say. In `walk`, the
// folder's path with its links resolved, and whether another user could
// rename on the way. The folder's descriptor (O_RDONLY, close-on-exec), or
// -1: with the one-line reason in `error`, or with `error` empty when
// Judge stopped at a part that is not there.
enum class FarmWalkMode { Open, Judge, Make };
int FarmWalkFolder(const std::string& path, FarmWalkMode mode, FarmFolderWalk& walk, std::string& error);

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------
// Takes over `folder`, a descriptor of a folder the caller made new.
FarmStore FarmStoreAdopt(int folder, const std::string& path);

// Opens the render at `path` (absolute), its folder or the state file in
// it, as FarmWalkFolder reaches it, and reads its state; `store.path` is
// then the folder by its judged name. Every entry point takes a render
// folder this way. false, with a one-line reason in `error`, when there is
// no such folder or no state in it, when a link on the way belongs to
// another user, when the folder or the state belongs to another user or
// its group or others may write to it, when the state is not a regular
// file (a link is never followed there) or is damaged, and for a Slurm
// render, whose nodes reach the folder by its name, when another user
// could rename on the way to it.
bool FarmStoreOpen(const std::string& path, FarmStore& store, FarmState& state, std::string& error);

// Closes the folder and lets the lock go.
void FarmStoreClose(FarmStore& store);

// ---------------------------------------------------------------------------
// Writing and reading
// ---------------------------------------------------------------------------
// Writes the file `name` in the folder whole, readable by all and
// writable by the user alone. `flush` waits until the bytes are on the
// disk, for a file a later run cannot do without. false, with "cannot
// write PATH: REASON" in `error`, when it cannot be written (a full disk,
// say); the old file then stays as it was.
bool FarmStoreWrite(const FarmStore& store, const std::string& name, const std::string& text, bool flush,
                    std::string& error);
bool FarmStoreWriteState(const FarmStore& store, const FarmState& state, std::string& error);
bool FarmStoreWriteRecord(const FarmStore& store, const FarmPlan& plan, const FarmChunkRecord& record,
                          std::string& error);

// Reads the small file `name` of the folder (a few kilobytes at most),
// never through a link. false, with the reason, when it cannot.
bool FarmStoreRead(const FarmStore& store, const std::string& name, std::string& text, std::string& error);

// Whether Then has run to its end once, as then.end says.
bool FarmThenDone(const FarmStore& store);
// Why Then did not end well, as its log's last line says, on either
// engine: "Then failed: exit status 1; see PATH/then.log", or "Then
// failed: it did not run; ...".
std::string FarmThenFailure(const FarmStore& store);
// Whether Then's log says that it ended (its last line, on either engine).
bool FarmThenEnded(const FarmStore& store);

// Every task's outcome, from the records in the folder: NotStarted for a
// task with no record, or with one that is damaged or is not a regular file.
// `records`, when given, gets each task's record (a NotStarted one for a
// task with none). The folder is listed once, so that a plan of many tasks
// with few records costs only what is there.
std::vector<FarmOutcome> FarmStoreReadOutcomes(const FarmStore& store, const FarmPlan& plan,
                                               std::vector<FarmChunkRecord>* records);

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------
// One process at a time runs, resumes or follows a render as its owner.
// true once this process holds the lock (it writes its pid into the lock
// file, for people); false when another process holds it, with that
// process's pid in `holder`, or when the lock cannot be had at all, with
// `holder` 0 and the reason in `error`. The lock goes with FarmStoreClose
// or the process's end; processes the render starts do not inherit it.
bool FarmStoreLock(FarmStore& store, pid_t& holder, std::string& error);
// The pid of the process that holds the lock; 0 when none does.
pid_t FarmStoreLockHolder(const FarmStore& store);
