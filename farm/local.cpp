// zanfi-farm's local engine. See local.h.
//
// Tasks are started with glibc's posix_spawn, always with an absolute path,
// each as the leader of a process group of its own, so that one signal
// reaches a renderer and everything it started. The engine reaps its
// children itself, from one signalfd that carries SIGCHLD and the cancelling
// signals into GLib's default main context: as a subreaper it inherits the
// renderers' orphans, which no child watch knows of, and it must reap those
// too before it can tell a chunk's group is gone. One thread, one loop, and
// no handler of ours runs at signal time. The notice's calls go out on the
// same loop.
#include "farm/local.h"

#include "farm/chunk_run.h"
#include "farm/message.h"
#include "farm/notice.h"
#include "farm/pool.h"
#include "farm/report.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

extern char** environ;

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
namespace {

// After the grace time's SIGKILL a process of a group that is not a
// descendant of ours (one under a subreaper of the renderer's own) sends no
// SIGCHLD here when it goes: the groups are looked at again this often.
constexpr guint kGoneCheckMilliseconds = 100;
// The pause after a start that failed for now (a renderer being written),
// doubled at each such failure in a row, up to the longest.
constexpr guint kFirstStartPauseMilliseconds = 100;
constexpr guint kLongestStartPauseMilliseconds = 10000;
// How often --wait reads the records of a render under way.
constexpr gulong kWaitMicroseconds = 500000;
// The descriptors kept free beside the chunks' logs: a record's new file,
// the state's, the notice's connection to the bus and GLib's own, the
// signals' descriptor and the pool's three (its folder, ticket and mark).
constexpr long long kSpareDescriptors = 12;
// The signals that cancel a render; SIGHUP is a closed terminal.
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Then's leader stands among the runs' leaders under this task.
constexpr std::size_t kThenTask = FarmNoIndex;
// How often a render that waits for a slot of the pool looks again: a slot
// that another render's run leaves tells no one.
constexpr guint kPoolLookMilliseconds = 100;

struct LocalRun {
  const FarmJob* job = nullptr;
  const FarmLocalOptions* options = nullptr;
  // Only the tasks started and not yet counted are kept, so that a range of
  // millions of frames costs little more than a short one: an outcome each.
  std::map<std::size_t, FarmChunkRun> live;
  std::map<pid_t, std::size_t> leaders;  // the running runs, by their pid
  std::set<pid_t> groups;                // every chunk's group not yet seen gone
  std::vector<FarmOutcome> outcomes;     // every task's, as this process knows it
  std::vector<FarmChunkRecord> before;   // a resume's records as it found them
  std::size_t total = 0;
  std::size_t next = 0;            // the first task not yet looked at
  std::size_t only = FarmNoIndex;  // --run-chunk: the one task this process runs
  bool onlyTaken = false;          // that task has been started
  std::deque<std::size_t> again;   // tasks waiting to run again after a failure
  std::size_t running = 0;
  std::size_t jobs = 1;       // how many run at once: Jobs, or what the descriptors left allow
  FarmFailures failures;      // what the chunks' runs met
  std::string thenFailure;    // "Then failed: ...", for the summary
  bool byFrames = false;      // progress counts frames
  long long doneAtStart = 0;  // what earlier runs did, for the estimate
  gint64 began = 0;           // monotonic
  bool stopped = false;       // a record could not be written: no more starts
  bool noticeShown = false;   // the start notice is up
  bool progressed = false;    // a run ended since the notice was last given the progress
  bool thenStarted = false;
  int thenStatus = -1;  // Then's wait status once it ended
  int thenLog = -1;
  gint64 thenBegan = 0;
  guint refill = 0;  // the idle, or the pause, that goes on starting tasks after a failed start
  guint startPause = kFirstStartPauseMilliseconds;  // the next pause after a start that failed for now
  guint grace = 0;                                  // the SIGKILL after the grace time
  guint goneCheck = 0;   // the look at the groups after that SIGKILL, or while a retry waits for one
  guint noticeTick = 0;  // the notice's update while nothing ends
  int signal = 0;        // the cancelling signal, once there is one
  bool ending = false;   // the groups left have had their SIGTERM
  sigset_t mask{};       // the signal mask this process was started with
  GMainLoop* loop = nullptr;
  bool pooled = false;         // the render's runs take the pool's slots (not --run-chunk)
  FarmPool pool;               // this user's renders' slots on this machine
  std::size_t ahead = 0;       // while a task waits for a slot: the renders before it
  guint poolLook = 0;          // the look at the pool again while a task waits
  bool waitShown = false;      // the progress line, the notice and the folder say the render waits
  std::size_t aheadShown = 0;  // the renders ahead that they say
  std::vector<int> spare;      // slots the runs that just ended left, for the next ones
};

void Fill(LocalRun& run);

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
long long Seconds(const LocalRun& run) { return (g_get_monotonic_time() - run.began) / G_USEC_PER_SEC; }

void ShowProgress(const LocalRun& run) {
  if (!run.options->progress) return;
  if (run.waitShown) {
    FarmProgressShow(FarmWaitingLine(run.ahead));
    return;
  }
  const std::string line = FarmProgressLine(run.job->plan, run.outcomes, run.byFrames, run.doneAtStart, Seconds(run));
  // One line, rewritten in place: back to its start, the text, the rest cleared.
  FarmProgressShow(line);
}

// The notice follows the chunks' ends; notice.cpp keeps it to one change
// every two seconds.
void UpdateNotice(const LocalRun& run) {
  if (!run.noticeShown) return;
  const std::string& output = run.job->arguments.output;
  FarmNoticeUpdate(run.waitShown ? FarmNoticeWaiting(output) : FarmNoticeRendering(output),
                   FarmProgressBody(run.job->plan, run.outcomes, run.byFrames, run.doneAtStart, Seconds(run)));
}

// The slot of a run whose leader `group` ended (0: it never started). A
// slot whose run left nothing behind may go to the render's next run,
// without a look for a free one, while no earlier render waits; one that a
// process of the run still holds stays its own until that ends.
void LeaveSlot(LocalRun& run, FarmChunkRun& chunk, pid_t group) {
  if (chunk.slot < 0) return;
  if (group != 0 && kill(-group, 0) != 0 && errno == ESRCH)
    run.spare.push_back(chunk.slot);
  else
    close(chunk.slot);
  chunk.slot = -1;
}

// While none of its runs runs because it waits for a slot, the render says
// so: on the progress line, in the notice, and in its folder for --status.
void ShowWaiting(LocalRun& run, bool waiting) {
  if (waiting == run.waitShown && (!waiting || run.ahead == run.aheadShown)) return;
  run.waitShown = waiting;
  run.aheadShown = run.ahead;
  std::string error;
  if (!waiting)
    unlinkat(run.job->store.folder, kFarmWaitingName, 0);
  else if (!FarmStoreWrite(run.job->store, kFarmWaitingName, std::to_string(run.ahead) + "\n", false, error) &&
           run.failures.write.empty())
    run.failures.write = error;
  run.progressed = true;
}

// Where every run's end is decided: counted, or queued to run again. A
// run that ends after the cancel was cut off, whatever its status.
// A run that never started has its record failed by the chunk runner.
void RunEnded(LocalRun& run, std::size_t task, FarmOutcome outcome) {
  FarmChunkRun& chunk = run.live[task];
  // The slot goes with the last process that holds it: a renderer's child
  // that outlives its run keeps it until it ends.
  if (run.failures.recordLost) run.stopped = true;
  run.outcomes[task] = outcome;
  if (FarmChunkRunsAgain(*run.job, chunk, outcome) && !run.stopped && run.signal == 0) {
    run.outcomes[task] = FarmOutcome::Pending;
    run.again.push_back(task);
    return;
  }
  FarmChunkClose(chunk);
  run.live.erase(task);
}

// Starts one run of a task; a resume's chunk carries on from its record.
bool StartRun(LocalRun& run, std::size_t task) {
  FarmChunkRun& chunk = run.live[task];
  chunk.task = task;
  if (chunk.runs == 0 && task < run.before.size()) FarmChunkResume(chunk, run.before[task]);
  if (!FarmChunkStart(*run.job, chunk, run.mask, run.failures)) return false;
  if (run.failures.recordLost) run.stopped = true;
  run.leaders[chunk.pid] = task;
  run.groups.insert(chunk.pid);
  ++run.running;
  run.outcomes[task] = FarmOutcome::Running;
  ShowWaiting(run, false);
  return true;
}

gboolean OnGoneCheck(gpointer data);

// The next task to run: one waiting to run again whose last run's group is
// gone, then the next one not done; FarmNoIndex when none is left.
std::size_t NextTask(LocalRun& run) {
  for (auto waiting = run.again.begin(); waiting != run.again.end(); ++waiting) {
    if (!FarmChunkFree(run.live[*waiting])) continue;
    const std::size_t task = *waiting;
    run.again.erase(waiting);
    return task;
  }
  // A retry that waits for its run's group looks at it again now and then,
  // since a process of the group that is not a descendant of ours sends no
  // SIGCHLD here when it goes.
  if (!run.again.empty() && run.goneCheck == 0)
    run.goneCheck = g_timeout_add(kGoneCheckMilliseconds, OnGoneCheck, &run);
  if (run.only != FarmNoIndex) {
    if (run.onlyTaken) return FarmNoIndex;
    run.onlyTaken = true;
    return run.only;
  }
  while (run.next < run.total && run.outcomes[run.next] == FarmOutcome::Done) ++run.next;
  return run.next < run.total ? run.next++ : FarmNoIndex;
}

gboolean OnFillAgain(gpointer data);
gboolean OnPoolLook(gpointer data);

// A task taken by NextTask that cannot start now goes back where it was:
// a retry ahead of the others, a first run as the next one.
void GiveBack(LocalRun& run, std::size_t task) {
  const auto chunk = run.live.find(task);
  if (chunk != run.live.end() && chunk->second.runs > 0) {
    run.again.push_front(task);
    return;
  }
  if (chunk != run.live.end()) run.live.erase(chunk);
  run.next = task;
}

void CloseSpares(LocalRun& run) {
  for (const int slot : run.spare) close(slot);
  run.spare.clear();
}

// A slot of the pool for the task's run; false, and the task given back,
// while every slot the render may take is held or an earlier render waits.
bool TakeSlot(LocalRun& run, std::size_t task) {
  if (!run.pooled) return true;
  if (!run.spare.empty() && FarmPoolMayKeep(run.pool)) {
    run.live[task].slot = run.spare.back();
    run.spare.pop_back();
    return true;
  }
  CloseSpares(run);
  const int slot = FarmPoolTake(run.pool, run.ahead);
  if (slot < 0) {
    GiveBack(run, task);
    ShowWaiting(run, run.running == 0);
    if (run.poolLook == 0) run.poolLook = g_timeout_add(kPoolLookMilliseconds, OnPoolLook, &run);
    return false;
  }
  run.live[task].slot = slot;
  return true;
}

// Starts tasks until `jobs` run, none is left, or the render is cancelled
// or stopped. A run that could not start hands the rest to an idle of the
// loop, so that a renderer that never starts still leaves room between its
// tries for a signal and for the ends of the runs under way.
void Fill(LocalRun& run) {
  if (run.refill != 0) return;
  while (run.signal == 0 && !run.stopped && run.running < run.jobs) {
    const std::size_t task = NextTask(run);
    if (task == FarmNoIndex) break;
    if (!TakeSlot(run, task)) return;
    if (!StartRun(run, task)) {
      LeaveSlot(run, run.live[task], 0);
      const bool busy = run.live[task].busy;
      RunEnded(run, task, FarmOutcome::Failed);
      if (!busy) {
        run.refill = g_idle_add(OnFillAgain, &run);
        return;
      }
      // The renderer may start later: nothing starts for a while, longer
      // at each such failure in a row, rather than every chunk failing in
      // a moment.
      run.refill = g_timeout_add(run.startPause, OnFillAgain, &run);
      run.startPause = std::min(run.startPause * 2, kLongestStartPauseMilliseconds);
      return;
    }
    run.startPause = kFirstStartPauseMilliseconds;
  }
  // No task of this render waits for a slot: later renders may take them.
  CloseSpares(run);
  if (run.pooled) FarmPoolSated(run.pool);
}

void SignalGroups(const LocalRun& run, int signal) {
  for (const pid_t group : run.groups) kill(-group, signal);
}

// A group is let go only once no process of it is left: a renderer's
// children may outlive it.
void ForgetGoneGroups(LocalRun& run) {
  for (auto group = run.groups.begin(); group != run.groups.end();)
    group = kill(-*group, 0) != 0 && errno == ESRCH ? run.groups.erase(group) : std::next(group);
}

// A renderer's process that left its chunk's group (setsid, setpgid) is
// still ours: as a subreaper this process becomes its parent once its own
// parent ends. Such processes are found by their parent, read from /proc by
// hand since no library lists a process's children, and their groups are
// ended as the chunks' are. Only looked for once nothing runs any more, so
// that a render of many short chunks does not read /proc at every one.
void AdoptStrays(LocalRun& run) {
  const pid_t self = getpid();
  const pid_t own = getpgrp();
  GDir* processes = g_dir_open("/proc", 0, nullptr);
  if (processes == nullptr) return;
  while (const gchar* name = g_dir_read_name(processes)) {
    if (!g_ascii_isdigit(name[0])) continue;
    gchar* stat = nullptr;
    if (!g_file_get_contents((std::string("/proc/") + name + "/stat").c_str(), &stat, nullptr, nullptr)) continue;
    // "PID (COMMAND) STATE PPID PGRP ...": the command may hold anything,
    // so the fields are read after its last ')'.
    const char* end = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0;
    int group = 0;
    const bool read = end != nullptr && std::sscanf(end + 1, " %c %d %d", &state, &parent, &group) == 3;
    g_free(stat);
    if (!read || parent != self || group <= 0 || group == own || !run.groups.insert(group).second) continue;
    // Found once the others have had their SIGTERM, or their SIGKILL.
    if (run.ending) kill(-group, run.grace != 0 ? SIGTERM : SIGKILL);
  }
  g_dir_close(processes);
}

gboolean OnGraceOver(gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  run.grace = 0;
  SignalGroups(run, SIGKILL);
  if (run.goneCheck == 0) run.goneCheck = g_timeout_add(kGoneCheckMilliseconds, OnGoneCheck, &run);
  return G_SOURCE_REMOVE;
}

// SIGTERM to every group left, and SIGKILL after the grace time.
void EndGroups(LocalRun& run) {
  if (run.ending) return;
  run.ending = true;
  SignalGroups(run, SIGTERM);
  run.grace = g_timeout_add(kFarmGraceMilliseconds, OnGraceOver, &run);
}

// Whether every task has been started or was done before: the next one
// not done is looked for past the done ones.
bool NoneLeft(LocalRun& run) {
  if (run.only != FarmNoIndex) return run.onlyTaken;
  while (run.next < run.total && run.outcomes[run.next] == FarmOutcome::Done) ++run.next;
  return run.next >= run.total;
}

bool AllDone(const LocalRun& run) {
  return std::all_of(run.outcomes.begin(), run.outcomes.end(),
                     [](FarmOutcome outcome) { return outcome == FarmOutcome::Done; });
}

// Then, once every chunk is done: in the working folder, in a process group
// of its own (a cancel ends it as it ends a chunk), reading /dev/null, its
// output in then.log. false when it cannot start, with the reason kept.
bool StartThen(LocalRun& run) {
  const FarmJob& job = *run.job;
  run.thenStarted = true;
  // A Then that ran to its end once is not run again by a resume.
  unlinkat(job.store.folder, kFarmThenEnd, 0);
  run.thenLog = openat(job.store.folder, kFarmThenLog, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (run.thenLog < 0) {
    run.thenFailure =
        "Then did not start: cannot write " + job.store.path + "/" + kFarmThenLog + ": " + std::strerror(errno);
    return false;
  }
  pid_t pid = 0;
  const int failure = FarmSpawnInGroup(job.thenProgram, job.then, run.thenLog, run.mask, job.store.path, pid);
  if (failure != 0) {
    run.thenFailure = "Then did not start: cannot start " + job.thenProgram + ": " + std::strerror(failure);
    dprintf(run.thenLog, "zanfi-farm: %s\n", run.thenFailure.c_str());
    return false;
  }
  run.thenBegan = g_get_monotonic_time();
  run.leaders[pid] = kThenTask;
  run.groups.insert(pid);
  ++run.running;
  return true;
}

void ThenEnded(LocalRun& run, int status) {
  const double seconds = static_cast<double>(g_get_monotonic_time() - run.thenBegan) / G_USEC_PER_SEC;
  run.thenStatus = status;
  const std::string end = FarmRunEnd("all", 1, 1, status, seconds);
  // "zanfi-farm: frames all, run 1 of 1: exit status 0, 3.2 s" reads, for Then, from its status on.
  const std::string how = end.substr(end.find(": ", std::strlen("zanfi-farm: ")) + 2);
  dprintf(run.thenLog, "zanfi-farm: Then: %s\n", how.c_str());
  close(run.thenLog);
  run.thenLog = -1;
  const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string error;
  if (done) {
    if (!FarmStoreWrite(run.job->store, kFarmThenEnd, kFarmThenEndText, false, error) && run.failures.write.empty())
      run.failures.write = error;
  } else {
    run.thenFailure =
        "Then failed: " + how.substr(0, how.rfind(", ")) + "; see " + run.job->store.path + "/" + kFarmThenLog;
  }
}

// After every event: more tasks started, and the loop ended once nothing
// runs, nothing more will start and no process of any chunk is left. What a
// chunk left running after its leader ended is ended too. Then runs last.
void Settle(LocalRun& run) {
  Fill(run);
  ShowProgress(run);
  // Once the runs that take the ended ones' places have started, so that
  // the notice counts them as running.
  if (run.progressed) UpdateNotice(run);
  run.progressed = false;
  const bool counted = run.signal != 0 || run.stopped || (run.again.empty() && run.live.empty() && NoneLeft(run));
  if (run.running != 0 || run.refill != 0 || !counted) return;
  AdoptStrays(run);
  if (!run.groups.empty()) {
    EndGroups(run);
    return;
  }
  const bool renderEnds = run.only == FarmNoIndex;
  if (renderEnds && !run.job->then.empty() && !run.thenStarted && run.signal == 0 && !run.stopped && AllDone(run)) {
    // What a chunk left behind is gone now; its grace time must not end Then.
    if (run.grace != 0) g_source_remove(run.grace);
    run.grace = 0;
    run.ending = false;
    if (StartThen(run)) return;
  }
  g_main_loop_quit(run.loop);
}

gboolean OnFillAgain(gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  run.refill = 0;
  Settle(run);
  return G_SOURCE_REMOVE;
}

gboolean OnPoolLook(gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  Settle(run);
  if (run.pool.wanting) return G_SOURCE_CONTINUE;
  run.poolLook = 0;
  return G_SOURCE_REMOVE;
}

gboolean OnGoneCheck(gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  ForgetGoneGroups(run);
  Settle(run);
  return G_SOURCE_CONTINUE;
}

void Cancel(LocalRun& run, int signal) {
  if (run.signal != 0) {
    // Asked twice: no more grace.
    SignalGroups(run, SIGKILL);
    return;
  }
  run.signal = signal;
  // Nothing starts any more: a pause before the next start is over.
  if (run.refill != 0) g_source_remove(run.refill);
  run.refill = 0;
  EndGroups(run);
}

// The notice's Cancel: as SIGTERM.
void OnNoticeCancel(void* data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  Cancel(run, SIGTERM);
  Settle(run);
}

// Every child that ended, a renderer's orphan too, is reaped; a run's
// leader ends its run.
void Reap(LocalRun& run) {
  int status = 0;
  for (pid_t pid = 0; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    const auto leader = run.leaders.find(pid);
    if (leader == run.leaders.end()) continue;
    const std::size_t task = leader->second;
    run.leaders.erase(leader);
    --run.running;
    if (task == kThenTask) {
      ThenEnded(run, status);
      continue;
    }
    LeaveSlot(run, run.live[task], pid);
    RunEnded(run, task, FarmChunkEnded(*run.job, run.live[task], status, run.signal, run.failures));
    run.progressed = true;
  }
}

gboolean OnSignals(gint fd, GIOCondition, gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  signalfd_siginfo info{};
  std::vector<int> cancels;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) cancels.push_back(static_cast<int>(info.ssi_signo));
  }
  // The runs that ended before the signal came are counted first, as they
  // ended: a chunk that exited 0 a moment before a cancel is done, not cut off.
  Reap(run);
  for (const int cancel : cancels) Cancel(run, cancel);
  ForgetGoneGroups(run);
  Settle(run);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
namespace {

// The end of --run-chunk: one line for whoever reads the task's own output
// (Slurm's slurm-INDEX.log, or the support person who ran it), and the
// exit status Slurm's afterok reads: 0 only for a chunk done.
int ChunkEnd(const LocalRun& run, std::size_t task) {
  const FarmOutcome outcome = run.outcomes[task];
  const char* how = outcome == FarmOutcome::Done        ? "done"
                    : outcome == FarmOutcome::TimedOut  ? "timed out"
                    : outcome == FarmOutcome::Cancelled ? "cancelled"
                                                        : "failed";
  std::string line = "frames " + FarmChunkName(run.job->plan, task) + " " + how + "; see " + run.job->store.path + "/" +
                     FarmLogName(run.job->plan, task);
  for (const std::string* failure : {&run.failures.start, &run.failures.write})
    if (!failure->empty()) line += "; " + *failure;
  FarmSay(line);
  if (run.signal != 0) return 128 + run.signal;
  return outcome == FarmOutcome::Done ? kFarmExitDone : kFarmExitFailed;
}

// Every task's outcome as the render starts: a resume's records, with what
// is not done not started until it starts again.
void StartOutcomes(LocalRun& run, std::vector<FarmChunkRecord> before) {
  if (!run.job->resumed) {
    run.outcomes.assign(run.total, FarmOutcome::NotStarted);
    return;
  }
  run.before = std::move(before);
  for (const FarmChunkRecord& record : run.before)
    run.outcomes.push_back(record.outcome == FarmOutcome::Done ? FarmOutcome::Done : FarmOutcome::NotStarted);
}

// The pool of this user's renders on this machine, and the lower CPU
// priority its renderers run at (Nice), which they inherit from this
// process: posix_spawn has no attribute for it, and a renderer's own
// children get it too. false once the reason is said.
bool JoinPool(LocalRun& run) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const std::string folder = FarmPoolFolder(runtime, g_get_user_cache_dir());
  std::string error;
  if (!FarmPoolJoin(run.pool, folder, run.options->jobs, error)) {
    FarmSay("cannot share this machine's cores with the other renders: " + error);
    return false;
  }
  if (run.job->config.nice > 0)
    setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + static_cast<int>(run.job->config.nice));
  return true;
}

// The signals are read from a descriptor, blocked otherwise; the mask the
// process was started with is kept for the runs. -1 once the reason is said.
int WatchSignals(LocalRun& run) {
  // Whatever a renderer leaves behind becomes ours, to be reaped and ended.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // An ignored SIGCHLD would have the kernel reap the leaders before their
  // statuses are read.
  signal(SIGCHLD, SIG_DFL);
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGCHLD);
  for (const int cancel : kCancelSignals) {
    // Ignored at start (a shell's background job, nohup): left ignored.
    struct sigaction was {};
    if (sigaction(cancel, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaddset(&caught, cancel);
  }
  pthread_sigmask(SIG_BLOCK, &caught, &run.mask);
  const int signals = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals >= 0) return signals;
  FarmSay(std::string("cannot watch for signals: ") + std::strerror(errno));
  pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);
  return -1;
}

// The notice's time and estimate move on while the chunks run, not only
// when one ends; notice.cpp keeps it to one change every two seconds.
gboolean OnNoticeTick(gpointer data) {
  UpdateNotice(*static_cast<LocalRun*>(data));
  return G_SOURCE_CONTINUE;
}

// The loop, until the last process of any chunk has ended.
void Loop(LocalRun& run, int signals) {
  run.loop = g_main_loop_new(g_main_context_default(), FALSE);
  const guint watch = g_unix_fd_add(signals, G_IO_IN, OnSignals, &run);
  // Without a terminal, as when the window starts it, the notice is the
  // progress; on a terminal the progress line is, and only the end shows.
  // It starts once the first chunks run, so that it counts them.
  if (run.job->config.notify == FarmNotify::Yes && !run.options->progress && run.only == FarmNoIndex) {
    Fill(run);
    FarmNoticeStart(FarmNoticeRendering(run.job->arguments.output),
                    FarmProgressBody(run.job->plan, run.outcomes, run.byFrames, run.doneAtStart, 0), OnNoticeCancel,
                    &run);
    run.noticeShown = true;
    run.noticeTick = g_timeout_add_seconds(2, OnNoticeTick, &run);
  }
  Settle(run);
  if (!run.groups.empty() || run.running != 0 || run.refill != 0 || run.poolLook != 0) g_main_loop_run(run.loop);
  g_source_remove(watch);
  for (guint* source : {&run.refill, &run.grace, &run.goneCheck, &run.noticeTick, &run.poolLook})
    if (*source != 0) g_source_remove(*source);
  g_main_loop_unref(run.loop);
}

// After a cancel, those waiting to run again were cut off, and their records
// say so, so that a resume knows; after a record that could not be
// written, the last run's failure stands.
void CountTheWaiting(LocalRun& run) {
  for (const std::size_t task : run.again) {
    run.outcomes[task] = run.signal != 0 ? FarmOutcome::Cancelled : FarmOutcome::Failed;
    // Recorded as ended by the cancelling signal, as a run under way is.
    if (run.signal != 0)
      FarmChunkRecordOutcome(*run.job, run.live[task], FarmOutcome::Cancelled, run.signal, 0, run.failures);
  }
  for (auto& [task, chunk] : run.live) FarmChunkClose(chunk);
}

// The render's end: its summary, its end notice, its exit status.
int EndRender(const LocalRun& run, double seconds) {
  const FarmJob& job = *run.job;
  FarmTally tally = FarmTallyOf(run.outcomes, run.signal != 0);
  tally.startFailure = run.failures.start;
  tally.writeFailure = run.failures.write;
  tally.framesFailure = run.failures.frames;
  tally.thenFailure = run.thenFailure;
  FarmSayEnd(job.plan, tally, run.outcomes, seconds, job.store.path);
  const std::string title = FarmNoticeTitle(job.arguments.output, tally);
  if (run.noticeShown)
    FarmNoticeEnd(title, FarmNoticeBody(job.plan, tally));
  else if (job.config.notify != FarmNotify::No)
    FarmNoticeAlone(title, FarmNoticeBody(job.plan, tally));
  if (run.signal != 0) return 128 + run.signal;
  return tally.failed == 0 && tally.writeFailure.empty() && tally.thenFailure.empty() ? 0 : 1;
}

// How many chunks may run at once with the descriptors left under the
// limit of open files: each chunk holds its log open while it runs and
// while it waits to run again, and, in the pool, its slot while it runs
// (`perChunk`: 2 then, else 1). The soft limit is raised towards the hard
// one first, only as far as Jobs needs: the renderers inherit it, and some
// programs walk every descriptor up to it. Fewer than Jobs is said once.
std::size_t JobsThatFit(long long jobs, long long perChunk) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(jobs);
  long long open = 0;
  if (GDir* descriptors = g_dir_open("/proc/self/fd", 0, nullptr)) {
    while (g_dir_read_name(descriptors) != nullptr) ++open;
    g_dir_close(descriptors);
  }
  const long long needed = open + kSpareDescriptors + jobs * perChunk;
  if (static_cast<long long>(limit.rlim_cur) < needed && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<long long>(limit.rlim_max) > needed
                         ? static_cast<rlim_t>(needed)
                         : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  const long long room = (static_cast<long long>(limit.rlim_cur) - open - kSpareDescriptors) / perChunk;
  if (room >= jobs) return static_cast<std::size_t>(jobs);
  const long long fit = std::max(room, 1LL);
  FarmSay("running at most " + std::to_string(fit) + " chunks at once, not " + std::to_string(jobs) +
          ": the limit of open files is " + std::to_string(limit.rlim_cur));
  return static_cast<std::size_t>(fit);
}

// A render, fresh or resumed, or with `only` one chunk of it: `before`
// holds a resume's records as it found them, read once.
int RunLocal(const FarmJob& job, const FarmLocalOptions& options, std::vector<FarmChunkRecord> before,
             std::size_t only = FarmNoIndex) {
  LocalRun run;
  run.job = &job;
  run.options = &options;
  run.only = only;
  run.total = FarmTaskCount(job.plan);
  run.byFrames = job.frames.width > 0 && job.plan.split;
  StartOutcomes(run, std::move(before));
  run.doneAtStart = FarmUnitsDone(job.plan, run.outcomes, run.byFrames);
  run.pooled = only == FarmNoIndex;
  // The limit of open files first: the pool's walk to its folder opens
  // a part at a time, and under a low soft limit it needs the limit raised.
  run.jobs = JobsThatFit(options.jobs, run.pooled ? 2 : 1);
  if (run.pooled && !JoinPool(run)) return kFarmExitUsage;
  const int signals = WatchSignals(run);
  if (signals < 0) return kFarmExitUsage;
  run.began = g_get_monotonic_time();
  Loop(run, signals);
  close(signals);
  CloseSpares(run);
  FarmPoolLeave(run.pool);
  ShowWaiting(run, false);
  pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);
  CountTheWaiting(run);
  FarmProgressClear();
  if (only != FarmNoIndex) return ChunkEnd(run, only);
  return EndRender(run, static_cast<double>(g_get_monotonic_time() - run.began) / G_USEC_PER_SEC);
}

}  // namespace

int FarmRunLocal(const FarmJob& job, const FarmLocalOptions& options) {
  std::vector<FarmChunkRecord> before;
  if (job.resumed) FarmStoreReadOutcomes(job.store, job.plan, &before);
  return RunLocal(job, options, std::move(before));
}

int FarmResumeLocal(const FarmJob& job, const FarmLocalOptions& options) {
  std::vector<FarmChunkRecord> before;
  const std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(job.store, job.plan, &before);
  const bool done =
      std::all_of(outcomes.begin(), outcomes.end(), [](FarmOutcome outcome) { return outcome == FarmOutcome::Done; });
  // A Then that failed, or that a cancel or a full disk kept from running,
  // is what is left of a render whose chunks are all done.
  const bool thenLeft = !job.then.empty() && !FarmThenDone(job.store);
  if (done && !thenLeft) {
    FarmSay("nothing left to render in " + job.store.path);
    return 0;
  }
  return RunLocal(job, options, std::move(before));
}

int FarmRunChunk(const FarmJob& job, std::size_t task) {
  // The record an earlier run of the chunk left, if any: its runs are
  // counted on, and its end says whether its last frame may be cut.
  std::vector<FarmChunkRecord> before(FarmTaskCount(job.plan));
  before[task].task = task;
  before[task].outcome = FarmOutcome::NotStarted;
  std::string text;
  std::string error;
  FarmChunkRecord record;
  if (FarmStoreRead(job.store, FarmChunkRecordName(job.plan, task), text, error) &&
      FarmParseChunkRecord(text, job.plan, record, error) && record.task == task)
    before[task] = record;
  FarmLocalOptions options;
  options.jobs = 1;
  return RunLocal(job, options, std::move(before), task);
}

void FarmLocalOutcomes(const FarmStore& store, std::vector<FarmOutcome>& outcomes) {
  if (FarmStoreLockHolder(store) != 0) return;
  for (FarmOutcome& outcome : outcomes)
    if (outcome == FarmOutcome::Running) outcome = FarmOutcome::NotStarted;
}

int FarmWaitLocal(const FarmStore& store, const FarmState& state, bool progress) {
  const gint64 began = g_get_monotonic_time();
  FarmFramesPattern frames;
  std::string error;
  const bool byFrames =
      state.plan.split && !state.config.frames.empty() && FarmParseFramesPattern(state.config.frames, frames, error);
  std::vector<FarmChunkRecord> records;
  std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  const long long doneAtStart = FarmUnitsDone(state.plan, outcomes, byFrames);
  while (FarmStoreLockHolder(store) != 0) {
    if (progress) {
      const long long seconds = (g_get_monotonic_time() - began) / G_USEC_PER_SEC;
      FarmProgressShow(FarmProgressLine(state.plan, outcomes, byFrames, doneAtStart, seconds));
    }
    g_usleep(kWaitMicroseconds);
    outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  }
  FarmProgressClear();
  outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  FarmLocalOutcomes(store, outcomes);
  FarmTally tally = FarmTallyOf(outcomes, false);
  const bool allDone = tally.done == outcomes.size();
  // Then is part of the render, as the Slurm follow counts it.
  if (allDone && !state.config.then.empty() && !FarmThenDone(store)) tally.thenFailure = FarmThenFailure(store);
  FarmSayEnd(state.plan, tally, outcomes, FarmRecordsSeconds(outcomes, records), store.path);
  if (state.config.notify != FarmNotify::No) {
    FarmArguments arguments = FarmReadArguments(state.arguments);
    FarmNoticeAlone(FarmNoticeTitle(arguments.output, tally), FarmNoticeBody(state.plan, tally));
  }
  return allDone && tally.thenFailure.empty() ? 0 : 1;
}
