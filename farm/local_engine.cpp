// zanfi-farm's local engine. See local_engine.h.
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
#include "farm/local_engine.h"

#include "farm/notice.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// How long the processes of a chunk's group have after SIGTERM before the
// group is killed; a run over its Timeout has as long.
constexpr guint kGraceMilliseconds = 5000;
// After the grace time's SIGKILL a process of a group that is not a
// descendant of ours (one under a subreaper of the renderer's own) sends no
// SIGCHLD here when it goes: the groups are looked at again this often.
constexpr guint kGoneCheckMilliseconds = 100;
// How often --wait reads the records of a render under way.
constexpr gulong kWaitMicroseconds = 500000;
// The signals that cancel a render; SIGHUP is a closed terminal.
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Then's leader stands among the runs' leaders under this task.
constexpr std::size_t kThenTask = FarmNoIndex;
constexpr const char* kThenLog = "then.log";
// Says whether Then has run to its end once: "done" or why not.
constexpr const char* kThenEnd = "then.end";

struct TaskState {
  int runs = 0;              // runs started by this process
  long long runsBefore = 0;  // runs its record counted before a resume
  pid_t pid = 0;             // while running: the leader of its process group
  int log = -1;              // the chunk's log, open from its first run until it is counted
  gint64 began = 0;          // the running run's start, monotonic
  timespec wallBegan{};      // the same on the clock file times are stamped with
  long long from = 0;        // the first frame the run renders
  bool final = false;        // its renderer is a file the kernel will not run: no retry
  bool cut = false;          // its last run ended by a signal, so its last frame may be cut
  bool timedOut = false;     // the running run went over its Timeout
  pid_t lingering = 0;       // a timed-out run's group while a process of it outlives its leader
  guint timer = 0;           // the Timeout, then the SIGKILL after it
};

struct LocalRun;

// What a run's timer needs: the loop's run and the task, which may have
// ended (and gone from `live`) by the time the timer fires.
struct TimerData {
  LocalRun* run;
  std::size_t task;
};

struct LocalRun {
  const FarmJob* job = nullptr;
  const FarmLocalOptions* options = nullptr;
  // Only the tasks started and not yet counted are kept, so that a range of
  // millions of frames costs little more than a short one: an outcome each.
  std::map<std::size_t, TaskState> live;
  std::map<pid_t, std::size_t> leaders;  // the running runs, by their pid
  std::set<pid_t> groups;                // every chunk's group not yet seen gone
  std::vector<FarmOutcome> outcomes;     // every task's, as this process knows it
  std::vector<FarmChunkRecord> before;   // a resume's records as it found them
  std::size_t total = 0;
  std::size_t next = 0;           // the first task not yet looked at
  std::deque<std::size_t> again;  // tasks waiting to run again after a failure
  std::size_t running = 0;
  FarmTally tally;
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
  guint refill = 0;     // the idle that goes on starting tasks after a failed start
  guint grace = 0;      // the SIGKILL after the grace time
  guint goneCheck = 0;  // the look at the groups after that SIGKILL, or while a retry waits for one
  int signal = 0;       // the cancelling signal, once there is one
  bool ending = false;  // the groups left have had their SIGTERM
  sigset_t mask{};      // the signal mask this process was started with
  GMainLoop* loop = nullptr;
};

void Fill(LocalRun& run);

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
long long Seconds(const LocalRun& run) { return (g_get_monotonic_time() - run.began) / G_USEC_PER_SEC; }

void ShowProgress(const LocalRun& run) {
  if (!run.options->progress) return;
  const std::string line = FarmProgressLine(run.job->plan, run.outcomes, run.byFrames, run.doneAtStart, Seconds(run));
  // One line, rewritten in place: back to its start, the text, the rest cleared.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

// The notice follows the chunks' ends; notice.cpp keeps it to one change
// every two seconds.
void UpdateNotice(const LocalRun& run) {
  if (!run.noticeShown) return;
  FarmNoticeUpdate(
      "Rendering " + (run.job->arguments.output.empty() ? std::string("render") : run.job->arguments.output),
      FarmProgressBody(run.job->plan, run.outcomes, run.byFrames, run.doneAtStart, Seconds(run)));
}

// The first write of ours that fails is kept for the summary; the ones
// after it (a full disk fails them all) would only repeat it.
void WriteFailed(LocalRun& run, const std::string& path, int error) {
  if (run.tally.writeFailure.empty()) run.tally.writeFailure = "cannot write " + path + ": " + std::strerror(error);
}

void LogLine(LocalRun& run, std::size_t task, const std::string& line) {
  const int fd = run.live[task].log;
  if (dprintf(fd, "%s\n", line.c_str()) < 0)
    WriteFailed(run, run.job->store.path + "/" + FarmLogName(run.job->plan, task), errno);
}

// The chunk's record, written whole. One that cannot be written stops the
// render from starting more: what is not recorded would be rendered again
// by a resume, or worse, counted as not done while it is.
void WriteRecord(LocalRun& run, std::size_t task, FarmOutcome outcome, int status, double seconds) {
  const TaskState& state = run.live[task];
  FarmChunkRecord record;
  record.task = task;
  if (run.job->plan.split) record.frames = FarmChunkAt(run.job->plan, task);
  record.outcome = outcome;
  record.runs = state.runsBefore + std::max(state.runs, 1);
  if (outcome != FarmOutcome::Running && status >= 0) {
    record.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    record.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  record.host = g_get_host_name();
  record.started = state.wallBegan.tv_sec;
  record.seconds = static_cast<long long>(seconds);
  std::string error;
  if (FarmStoreWriteRecord(run.job->store, run.job->plan, record, error)) return;
  if (run.tally.writeFailure.empty()) run.tally.writeFailure = error;
  run.stopped = true;
}

// Whether a frame's file is there whole, as far as a file can show it: a
// regular file, not empty, and stamped no earlier than `since`.
bool FrameWhole(const FarmFramesPattern& pattern, long long frame, const timespec& since) {
  struct stat status {};
  // Relative to the working folder, the process's own.
  if (stat(FarmFramePath(pattern, frame).c_str(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_size == 0) return false;
  return status.st_mtim.tv_sec > since.tv_sec ||
         (status.st_mtim.tv_sec == since.tv_sec && status.st_mtim.tv_nsec >= since.tv_nsec);
}

// The frames from..last not whole since `since`, merged: "3,5-7"; empty
// when there is none.
std::string MissingFrames(const FarmFramesPattern& pattern, long long from, long long last, const timespec& since) {
  FarmPlan frames;
  frames.split = true;
  frames.start = from;
  frames.end = last;
  frames.chunk = 1;
  std::vector<std::size_t> missing;
  for (long long frame = from; frame <= last; ++frame)
    if (!FrameWhole(pattern, frame, since)) missing.push_back(static_cast<std::size_t>(frame - from));
  return FarmMergeRanges(frames, missing);
}

// The frame the next run of a chunk starts at: the first that no earlier
// run wrote whole. Any age counts, since the earlier runs may be a resume's
// past. The whole chunk when every frame is there but the run failed all
// the same: nothing then says which frame is to blame.
long long StartFrame(const LocalRun& run, std::size_t task, bool cut) {
  const FarmChunk chunk = FarmChunkAt(run.job->plan, task);
  if (run.job->frames.width == 0) return chunk.first;
  std::vector<bool> whole;
  const timespec any{};
  for (long long frame = chunk.first; frame <= chunk.last; ++frame)
    whole.push_back(FrameWhole(run.job->frames, frame, any));
  long long start = chunk.first;
  return FarmRetryStart(chunk, whole, cut, start) ? start : chunk.first;
}

// Where every run's end is decided: counted, or queued to run again. A
// run that ends after the cancel was cut off, whatever its status.
void RunEnded(LocalRun& run, std::size_t task, FarmOutcome outcome, int status, double seconds) {
  TaskState& state = run.live[task];
  if (run.signal != 0) outcome = FarmOutcome::Cancelled;
  // A run that never started (status -1) leaves the record as it was: not
  // started, or what an earlier run of a resumed chunk left.
  if (status != -1) WriteRecord(run, task, outcome, status, seconds);
  run.outcomes[task] = outcome;
  if (outcome == FarmOutcome::Cancelled) {
    ++run.tally.cutOff;
  } else if (outcome == FarmOutcome::Done) {
    ++run.tally.done;
  } else if (!state.final && state.runs <= run.job->config.retries && !run.stopped) {
    run.outcomes[task] = FarmOutcome::Pending;
    run.again.push_back(task);
    return;
  } else {
    ++run.tally.failed;
  }
  if (state.log >= 0) close(state.log);
  // A counted run's group that lingers is ended with the render's, not
  // by its grace time.
  if (state.timer != 0) g_source_remove(state.timer);
  run.live.erase(task);
}

gboolean OnTimer(gpointer data);

// Starts `program` (an absolute path: posix_spawn would look for a bare
// name in the working folder) with `words` as its argv, as the leader of a
// process group of its own, so that one signal reaches it and all it
// starts, with the signal mask zanfi-farm was started with, reading
// /dev/null (runs go side by side: none may read the terminal), its output
// and errors into `log`. 0, with `pid`, or posix_spawn's error.
int SpawnInGroup(const std::string& program, std::vector<std::string> words, int log, const sigset_t& mask,
                 pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log, 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log, 2);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &mask);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

// Starts one run of a task. true when it runs; otherwise the reason is in
// its log, or in the summary when the log cannot be made, and `final`
// says whether trying again is of use.
bool StartRun(LocalRun& run, std::size_t task) {
  const FarmJob& job = *run.job;
  TaskState& state = run.live[task];
  if (state.runs == 0 && task < run.before.size()) {
    const FarmChunkRecord& was = run.before[task];
    state.runsBefore = was.outcome == FarmOutcome::NotStarted ? 0 : was.runs;
    state.cut = was.outcome == FarmOutcome::TimedOut || was.outcome == FarmOutcome::Cancelled ||
                was.outcome == FarmOutcome::Running || was.signal != 0;
  }
  ++state.runs;
  const std::string chunk = FarmChunkName(job.plan, task);
  if (state.log < 0) {
    // Made in the render's own folder, through its descriptor, and kept
    // open for every run of the chunk: a name that a run swaps for a link
    // is never written through. A fresh render makes it new; a resume
    // carries on the log its earlier runs wrote.
    const std::string name = FarmLogName(job.plan, task);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_APPEND | O_CLOEXEC | (job.resumed ? 0 : O_EXCL);
    state.log = openat(job.store.folder, name.c_str(), flags, 0644);
    struct stat status {};
    if (state.log >= 0 && (fstat(state.log, &status) != 0 || !S_ISREG(status.st_mode))) {
      close(state.log);
      state.log = -1;
      errno = EINVAL;
    }
    if (state.log < 0) {
      const int why = errno;
      WriteFailed(run, job.store.path + "/" + name, why);
      state.final = true;
      return false;
    }
  }
  state.from = job.plan.split ? StartFrame(run, task, state.cut) : 0;
  std::string line = "zanfi-farm: frames " + chunk + ", run " + std::to_string(state.runs) + " of " +
                     std::to_string(job.config.retries + 1);
  if (job.plan.split && state.from != FarmChunkAt(job.plan, task).first)
    line += ", from frame " + std::to_string(state.from);
  LogLine(run, task, line);

  FarmChunk frames = job.plan.split ? FarmChunkAt(job.plan, task) : FarmChunk{};
  frames.first = state.from;
  std::vector<std::string> words = job.plan.split ? FarmChunkArguments(job.arguments, frames) : job.arguments.arguments;
  // File times come from the kernel's coarse clock, which may lag the
  // precise one by a tick: a frame written at once after the start must
  // not read as older than its run.
  clock_gettime(CLOCK_REALTIME_COARSE, &state.wallBegan);
  state.began = g_get_monotonic_time();
  words.insert(words.begin(), job.rendererName);
  pid_t pid = 0;
  const int error = SpawnInGroup(job.renderer, words, state.log, run.mask, pid);
  if (error != 0) {
    const std::string why = "cannot start " + job.renderer + ": " + std::strerror(error);
    LogLine(run, task, "zanfi-farm: frames " + chunk + ", run " + std::to_string(state.runs) + ": " + why);
    if (run.tally.startFailure.empty()) run.tally.startFailure = why;
    // A file that is missing, not to be run or not a program fails the
    // same way every time: trying again only fills the log.
    state.final = error == ENOENT || error == EACCES || error == ENOEXEC;
    return false;
  }

  state.pid = pid;
  state.timedOut = false;
  run.leaders[pid] = task;
  run.groups.insert(pid);
  ++run.running;
  run.outcomes[task] = FarmOutcome::Running;
  WriteRecord(run, task, FarmOutcome::Running, -1, 0);
  if (job.config.timeout > 0)
    state.timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(job.config.timeout) * 1000U, OnTimer,
                           new TimerData{&run, task}, [](gpointer data) { delete static_cast<TimerData*>(data); });
  return true;
}

// The Timeout of a run: SIGTERM to its group, and SIGKILL after the grace
// time if it is still there.
gboolean OnTimer(gpointer data) {
  const TimerData& timer = *static_cast<TimerData*>(data);
  TaskState& state = timer.run->live[timer.task];
  // The leader may have gone on SIGTERM while the rest of its group is
  // still there: the SIGKILL is for the group.
  const pid_t group = state.pid != 0 ? state.pid : state.lingering;
  if (group == 0) {
    state.timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (!state.timedOut) {
    state.timedOut = true;
    kill(-group, SIGTERM);
    state.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kGraceMilliseconds, OnTimer, new TimerData(timer),
                                     [](gpointer done) { delete static_cast<TimerData*>(done); });
  } else {
    kill(-group, SIGKILL);
    state.timer = 0;
  }
  return G_SOURCE_REMOVE;
}

gboolean OnGoneCheck(gpointer data);

// The next task to run: one waiting to run again, then the next one not
// done; FarmNoIndex when none is left. A run that went over its Timeout
// runs again only once nothing of its group is left, so that what it
// started never renders beside its retry; until then the groups are looked
// at again now and then, since a process of the group that is not a
// descendant of ours sends no SIGCHLD here when it goes.
std::size_t NextTask(LocalRun& run) {
  for (auto waiting = run.again.begin(); waiting != run.again.end(); ++waiting) {
    TaskState& state = run.live[*waiting];
    if (state.lingering != 0 && !(kill(-state.lingering, 0) != 0 && errno == ESRCH)) continue;
    state.lingering = 0;
    if (state.timer != 0) g_source_remove(state.timer);
    state.timer = 0;
    const std::size_t task = *waiting;
    run.again.erase(waiting);
    return task;
  }
  if (!run.again.empty() && run.goneCheck == 0)
    run.goneCheck = g_timeout_add(kGoneCheckMilliseconds, OnGoneCheck, &run);
  while (run.next < run.total && run.outcomes[run.next] == FarmOutcome::Done) ++run.next;
  return run.next < run.total ? run.next++ : FarmNoIndex;
}

gboolean OnFillAgain(gpointer data);

// Starts tasks until `jobs` run, none is left, or the render is cancelled
// or stopped. A run that could not start hands the rest to an idle of the
// loop, so that a renderer that never starts still leaves room between its
// tries for a signal and for the ends of the runs under way.
void Fill(LocalRun& run) {
  if (run.refill != 0) return;
  while (run.signal == 0 && !run.stopped && run.running < static_cast<std::size_t>(run.options->jobs)) {
    const std::size_t task = NextTask(run);
    if (task == FarmNoIndex) return;
    if (!StartRun(run, task)) {
      RunEnded(run, task, FarmOutcome::Failed, -1, 0);
      run.refill = g_idle_add(OnFillAgain, &run);
      return;
    }
  }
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
  run.grace = g_timeout_add(kGraceMilliseconds, OnGraceOver, &run);
}

// Whether every task has been started or was done before: the next one
// not done is looked for past the done ones.
bool NoneLeft(LocalRun& run) {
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
  unlinkat(job.store.folder, kThenEnd, 0);
  run.thenLog = openat(job.store.folder, kThenLog, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (run.thenLog < 0) {
    run.tally.thenFailure =
        "Then did not start: cannot write " + job.store.path + "/" + kThenLog + ": " + std::strerror(errno);
    return false;
  }
  pid_t pid = 0;
  const int failure = SpawnInGroup(job.thenProgram, job.then, run.thenLog, run.mask, pid);
  if (failure != 0) {
    run.tally.thenFailure = "Then did not start: cannot start " + job.thenProgram + ": " + std::strerror(failure);
    dprintf(run.thenLog, "zanfi-farm: %s\n", run.tally.thenFailure.c_str());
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
    if (!FarmStoreWrite(run.job->store, kThenEnd, "done\n", false, error) && run.tally.writeFailure.empty())
      run.tally.writeFailure = error;
  } else {
    run.tally.thenFailure =
        "Then failed: " + how.substr(0, how.rfind(", ")) + "; see " + run.job->store.path + "/" + kThenLog;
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
  if (!run.job->then.empty() && !run.thenStarted && run.signal == 0 && !run.stopped && AllDone(run)) {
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
  EndGroups(run);
}

// The notice's Cancel: as SIGTERM.
void OnNoticeCancel(void* data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  Cancel(run, SIGTERM);
  Settle(run);
}

// How a run that ended counts: a cut-off or timed-out one as such, one
// that exited 0 with a frame of its range not written since it started as
// failed, with the frames in its log and the summary.
FarmOutcome Judge(LocalRun& run, std::size_t task, int status) {
  TaskState& state = run.live[task];
  state.cut = WIFSIGNALED(status) || state.timedOut;
  if (state.timedOut) return FarmOutcome::TimedOut;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return FarmOutcome::Failed;
  const FarmJob& job = *run.job;
  if (job.frames.width == 0 || !job.plan.split) return FarmOutcome::Done;
  const std::string missing = MissingFrames(job.frames, state.from, FarmChunkAt(job.plan, task).last, state.wallBegan);
  if (missing.empty()) return FarmOutcome::Done;
  const std::string what = "frames " + missing + " missing, empty or older than their run";
  LogLine(run, task, "zanfi-farm: " + what);
  if (run.tally.framesFailure.empty()) run.tally.framesFailure = what;
  return FarmOutcome::Failed;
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
    TaskState& state = run.live[task];
    state.pid = 0;
    // A timed-out run whose group outlives its leader keeps the grace
    // time's SIGKILL for the group, and its retry waits for the group.
    state.lingering = state.timedOut && kill(-pid, 0) == 0 ? pid : 0;
    if (state.timer != 0 && state.lingering == 0) g_source_remove(state.timer);
    if (state.lingering == 0) state.timer = 0;
    const double seconds = static_cast<double>(g_get_monotonic_time() - state.began) / G_USEC_PER_SEC;
    LogLine(run, task,
            FarmRunEnd(FarmChunkName(run.job->plan, task), state.runs, run.job->config.retries + 1, status, seconds));
    RunEnded(run, task, Judge(run, task, status), status, seconds);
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

std::string OutputName(const FarmJob& job) {
  return job.arguments.output.empty() ? std::string("render") : job.arguments.output;
}

// The summary's lines: the counts, and what is left with the command that
// resumes it.
void Summarize(const FarmPlan& plan, const FarmTally& tally, const std::vector<FarmOutcome>& outcomes, double seconds,
               const std::string& path) {
  std::fprintf(stderr, "%s\n", FarmSummary(plan, tally, seconds, path).c_str());
  const std::string left = FarmLeftText(plan, outcomes, path);
  if (!left.empty()) std::fprintf(stderr, "%s\n", left.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
namespace {

// A render, fresh or resumed: `before` holds a resume's records as it found
// them, read once.
int RunLocal(const FarmJob& job, const FarmLocalOptions& options, std::vector<FarmChunkRecord> before) {
  LocalRun run;
  run.job = &job;
  run.options = &options;
  run.total = FarmTaskCount(job.plan);
  run.byFrames = job.frames.width > 0 && job.plan.split;
  if (job.resumed) {
    run.before = std::move(before);
    for (const FarmChunkRecord& record : run.before) run.outcomes.push_back(record.outcome);
    run.tally.done = static_cast<std::size_t>(std::count(run.outcomes.begin(), run.outcomes.end(), FarmOutcome::Done));
    // What is not done runs again; until it starts, it is not started.
    for (FarmOutcome& outcome : run.outcomes)
      if (outcome != FarmOutcome::Done) outcome = FarmOutcome::NotStarted;
  } else {
    run.outcomes.assign(run.total, FarmOutcome::NotStarted);
  }
  run.doneAtStart = FarmUnitsDone(job.plan, run.outcomes, run.byFrames);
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
  if (signals < 0) {
    std::fprintf(stderr, "zanfi-farm: cannot watch for signals: %s\n", std::strerror(errno));
    pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);
    return 2;
  }
  run.began = g_get_monotonic_time();

  GMainContext* context = g_main_context_default();
  run.loop = g_main_loop_new(context, FALSE);
  const guint watch = g_unix_fd_add(signals, G_IO_IN, OnSignals, &run);
  // Without a terminal, as when the window starts it, the notice is the
  // progress; on a terminal the progress line is, and only the end shows.
  if (job.config.notify == FarmNotify::Yes && !options.progress) {
    FarmNoticeStart("Rendering " + OutputName(job),
                    FarmProgressBody(job.plan, run.outcomes, run.byFrames, run.doneAtStart, 0), OnNoticeCancel, &run);
    run.noticeShown = true;
  }
  Settle(run);
  if (!run.groups.empty() || run.running != 0 || run.refill != 0) g_main_loop_run(run.loop);
  g_source_remove(watch);
  for (guint* source : {&run.refill, &run.grace, &run.goneCheck})
    if (*source != 0) g_source_remove(*source);
  for (auto& [task, state] : run.live)
    if (state.timer != 0) g_source_remove(state.timer);
  g_main_loop_unref(run.loop);
  close(signals);
  pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);

  // After a cancel: those waiting to run again were cut off, the rest never
  // started. The records say so too, so that a resume knows.
  run.tally.cancelled = run.signal != 0;
  for (const std::size_t task : run.again) {
    if (run.signal != 0) {
      ++run.tally.cutOff;
      run.outcomes[task] = FarmOutcome::Cancelled;
      WriteRecord(run, task, FarmOutcome::Cancelled, -1, 0);
    } else {
      // Stopped by a write that failed: the last run's failure stands.
      ++run.tally.failed;
      run.outcomes[task] = FarmOutcome::Failed;
    }
  }
  for (auto& [task, state] : run.live)
    if (state.log >= 0) close(state.log);
  run.tally.notStarted =
      static_cast<std::size_t>(std::count(run.outcomes.begin(), run.outcomes.end(), FarmOutcome::NotStarted));
  const double seconds = static_cast<double>(g_get_monotonic_time() - run.began) / G_USEC_PER_SEC;
  if (options.progress) std::fputs("\r\033[K", stderr);
  Summarize(job.plan, run.tally, run.outcomes, seconds, job.store.path);
  const std::string title = FarmNoticeTitle(job.arguments.output, run.tally);
  if (run.noticeShown)
    FarmNoticeEnd(title, FarmNoticeBody(job.plan, run.tally));
  else if (job.config.notify != FarmNotify::No)
    FarmNotify(title, FarmNoticeBody(job.plan, run.tally));
  if (run.signal != 0) return 128 + run.signal;
  return run.tally.failed == 0 && run.tally.writeFailure.empty() && run.tally.thenFailure.empty() ? 0 : 1;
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
  std::string thenEnd;
  std::string why;
  const bool thenLeft = !job.then.empty() && !(FarmStoreRead(job.store, kThenEnd, thenEnd, why) && thenEnd == "done\n");
  if (done && !thenLeft) {
    std::fprintf(stderr, "zanfi-farm: nothing left to render in %s\n", job.store.path.c_str());
    return 0;
  }
  return RunLocal(job, options, std::move(before));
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
      std::fprintf(stderr, "\r%s\033[K",
                   FarmProgressLine(state.plan, outcomes, byFrames, doneAtStart, seconds).c_str());
      std::fflush(stderr);
    }
    g_usleep(kWaitMicroseconds);
    outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  }
  if (progress) std::fputs("\r\033[K", stderr);
  outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  FarmLocalOutcomes(store, outcomes);
  FarmTally tally;
  long long first = 0;
  long long last = 0;
  for (std::size_t task = 0; task < outcomes.size(); ++task) {
    const FarmOutcome outcome = outcomes[task];
    if (outcome == FarmOutcome::Done) ++tally.done;
    if (outcome == FarmOutcome::Failed || outcome == FarmOutcome::TimedOut) ++tally.failed;
    if (outcome == FarmOutcome::Cancelled) ++tally.cutOff;
    if (outcome == FarmOutcome::NotStarted) ++tally.notStarted;
    if (outcome == FarmOutcome::NotStarted) continue;
    // The render's time, as its records tell it: from the first start to
    // the last end.
    const FarmChunkRecord& record = records[task];
    if (first == 0 || record.started < first) first = record.started;
    last = std::max(last, record.started + record.seconds);
  }
  tally.cancelled = tally.cutOff != 0;
  Summarize(state.plan, tally, outcomes, static_cast<double>(last - first), store.path);
  if (state.config.notify != "no") {
    FarmArguments arguments = FarmReadArguments(state.arguments);
    FarmNotify(FarmNoticeTitle(arguments.output, tally), FarmNoticeBody(state.plan, tally));
  }
  return tally.done == outcomes.size() ? 0 : 1;
}
