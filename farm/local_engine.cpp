// zanfi-farm's local engine. See local_engine.h.
//
// Tasks are started with glibc's posix_spawn, always with an absolute path,
// each as the leader of a process group of its own, so that one signal
// reaches a renderer and everything it started. The engine reaps its
// children itself, from one signalfd that carries SIGCHLD and the cancelling
// signals into GLib's default main context: as a subreaper it inherits the
// renderers' orphans, which no child watch knows of, and it must reap those
// too before it can tell a chunk's group is gone. One thread, one loop, and
// no handler of ours runs at signal time.
#include "farm/local_engine.h"

#include "farm/notice.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

extern char** environ;

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
namespace {

// How long the processes of a chunk's group have after SIGTERM before the
// group is killed.
constexpr guint kGraceMilliseconds = 5000;
// After the grace time's SIGKILL a process of a group that is not a
// descendant of ours (one under a subreaper of the renderer's own) sends no
// SIGCHLD here when it goes: the groups are looked at again this often.
constexpr guint kGoneCheckMilliseconds = 100;
// The signals that cancel a render; SIGHUP is a closed terminal.
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct TaskState {
  int runs = 0;        // runs started so far
  pid_t pid = 0;       // while running: the leader of its process group
  int log = -1;        // the chunk's log, open from its first run until it is counted
  gint64 began = 0;    // the running run's start, monotonic
  bool final = false;  // its renderer is a file the kernel will not run: no retry
};

// How a run of a task ended.
enum class Outcome { Succeeded, Failed, Refused };

struct LocalRun {
  const FarmJob* job = nullptr;
  const FarmLocalOptions* options = nullptr;
  // Only the tasks started and not yet counted are kept, so that a range of
  // millions of frames costs no more than a short one.
  std::map<std::size_t, TaskState> live;
  std::map<pid_t, std::size_t> leaders;  // the running runs, by their pid
  std::set<pid_t> groups;                // every chunk's group not yet seen gone
  std::size_t total = 0;
  std::size_t next = 0;           // the first task never started
  std::deque<std::size_t> again;  // tasks waiting to run again after a failure
  std::size_t running = 0;
  FarmTally tally;
  guint refill = 0;     // the idle that goes on starting tasks after a failed start
  guint grace = 0;      // the SIGKILL after the grace time
  guint goneCheck = 0;  // the look at the groups after that SIGKILL
  int signal = 0;       // the cancelling signal, once there is one
  bool ending = false;  // the groups left have had their SIGTERM
  sigset_t mask{};      // the signal mask this process was started with
  GMainLoop* loop = nullptr;
};

void Fill(LocalRun& run);

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
void ShowProgress(const LocalRun& run) {
  if (!run.options->progress) return;
  const std::string line = FarmProgress(run.tally.done, run.tally.failed, run.running, run.total);
  // One line, rewritten in place: back to its start, the text, the rest cleared.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

// A message of the program's own, on a line of its own below the progress.
void Say(const LocalRun& run, const std::string& message) {
  std::fprintf(stderr, "%szanfi-farm: %s\n", run.options->progress ? "\r\033[K" : "", message.c_str());
  ShowProgress(run);
}

// The first write of ours that fails is kept for the summary; the ones
// after it (a full disk fails them all) would only repeat it.
void WriteFailed(LocalRun& run, const std::string& path, int error) {
  if (run.tally.writeFailure.empty()) run.tally.writeFailure = "cannot write " + path + ": " + std::strerror(error);
}

void LogLine(LocalRun& run, std::size_t task, const std::string& line) {
  const int fd = run.live[task].log;
  if (dprintf(fd, "%s\n", line.c_str()) < 0)
    WriteFailed(run, run.job->folder + "/" + FarmLogName(run.job->plan, task), errno);
}

// Where every run's end is decided: counted, or queued to run again. A
// run that ends after the cancel was cut off, whatever its status.
void RunEnded(LocalRun& run, std::size_t task, Outcome outcome) {
  TaskState& state = run.live[task];
  if (run.signal != 0) {
    ++run.tally.cutOff;
  } else if (outcome == Outcome::Succeeded) {
    ++run.tally.done;
  } else if (outcome == Outcome::Failed && state.runs <= run.job->config.retries) {
    run.again.push_back(task);
    return;
  } else {
    ++run.tally.failed;
  }
  if (state.log >= 0) close(state.log);
  run.live.erase(task);
}

// Starts one run of a task. Outcome::Succeeded when it runs; otherwise the
// reason is in its log, or on standard error when the log cannot be made.
Outcome StartRun(LocalRun& run, std::size_t task) {
  const FarmJob& job = *run.job;
  TaskState& state = run.live[task];
  ++state.runs;
  const std::string chunk = FarmChunkName(job.plan, task);
  if (state.log < 0) {
    // Made new in the render's own folder, through its descriptor, and kept
    // open for every run of the chunk: a name that a run swaps for a link
    // is never written through.
    const std::string name = FarmLogName(job.plan, task);
    state.log =
        openat(job.folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644);
    if (state.log < 0) {
      WriteFailed(run, job.folder + "/" + name, errno);
      Say(run, "cannot write " + job.folder + "/" + name + ": " + std::strerror(errno));
      return Outcome::Refused;
    }
  }
  LogLine(run, task,
          "zanfi-farm: frames " + chunk + ", run " + std::to_string(state.runs) + " of " +
              std::to_string(job.config.retries + 1));

  std::vector<std::string> words =
      job.plan.split ? FarmChunkArguments(job.arguments, FarmChunkAt(job.plan, task)) : job.arguments.arguments;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(job.rendererName.c_str()));
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Tasks run side by side: none of them may read the terminal.
  int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, state.log, 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, state.log, 2);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &run.mask);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // Always an absolute path: posix_spawn would look for a bare name in the
  // working folder.
  if (error == 0) error = posix_spawn(&pid, job.renderer.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    const std::string why = "cannot start " + job.renderer + ": " + std::strerror(error);
    LogLine(run, task, "zanfi-farm: frames " + chunk + ", run " + std::to_string(state.runs) + ": " + why);
    if (run.tally.startFailure.empty()) run.tally.startFailure = why;
    // A file that is missing, not to be run or not a program fails the
    // same way every time: trying again only fills the log.
    state.final = error == ENOENT || error == EACCES || error == ENOEXEC;
    return state.final ? Outcome::Refused : Outcome::Failed;
  }

  state.pid = pid;
  state.began = g_get_monotonic_time();
  run.leaders[pid] = task;
  run.groups.insert(pid);
  ++run.running;
  return Outcome::Succeeded;
}

gboolean OnFillAgain(gpointer data);

// Starts tasks until `jobs` run, none is left, or the render is cancelled.
// A run that could not start hands the rest to an idle of the loop, so that
// a renderer that never starts still leaves room between its tries for a
// signal and for the ends of the runs under way.
void Fill(LocalRun& run) {
  if (run.refill != 0) return;
  while (run.signal == 0 && run.running < static_cast<std::size_t>(run.options->jobs)) {
    std::size_t task = 0;
    if (!run.again.empty()) {
      task = run.again.front();
      run.again.pop_front();
    } else if (run.next < run.total) {
      task = run.next++;
    } else {
      return;
    }
    const Outcome started = StartRun(run, task);
    if (started != Outcome::Succeeded) {
      RunEnded(run, task, started);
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

gboolean OnGoneCheck(gpointer data);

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

// After every event: more tasks started, and the loop ended once nothing
// runs, nothing more will start and no process of any chunk is left. What a
// chunk left running after its leader ended is ended too.
void Settle(LocalRun& run) {
  Fill(run);
  ShowProgress(run);
  const bool counted = run.signal != 0 || (run.again.empty() && run.live.empty() && run.next == run.total);
  if (run.running != 0 || run.refill != 0 || !counted) return;
  if (run.groups.empty()) {
    g_main_loop_quit(run.loop);
  } else {
    EndGroups(run);
  }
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

// Every child that ended, a renderer's orphan too, is reaped; a run's
// leader ends its run.
void Reap(LocalRun& run) {
  int status = 0;
  for (pid_t pid = 0; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    const auto leader = run.leaders.find(pid);
    if (leader == run.leaders.end()) continue;
    const std::size_t task = leader->second;
    run.leaders.erase(leader);
    TaskState& state = run.live[task];
    state.pid = 0;
    --run.running;
    const double seconds = static_cast<double>(g_get_monotonic_time() - state.began) / G_USEC_PER_SEC;
    LogLine(run, task,
            FarmRunEnd(FarmChunkName(run.job->plan, task), state.runs, run.job->config.retries + 1, status, seconds));
    RunEnded(run, task, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Succeeded : Outcome::Failed);
  }
}

gboolean OnSignals(gint fd, GIOCondition, gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) Cancel(run, static_cast<int>(info.ssi_signo));
  }
  Reap(run);
  ForgetGoneGroups(run);
  Settle(run);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
int FarmRunLocal(const FarmJob& job, const FarmLocalOptions& options) {
  LocalRun run;
  run.job = &job;
  run.options = &options;
  run.total = FarmTaskCount(job.plan);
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
  const gint64 began = g_get_monotonic_time();

  GMainContext* context = g_main_context_default();
  run.loop = g_main_loop_new(context, FALSE);
  const guint watch = g_unix_fd_add(signals, G_IO_IN, OnSignals, &run);
  Settle(run);
  if (!run.groups.empty() || run.running != 0 || run.refill != 0) g_main_loop_run(run.loop);
  g_source_remove(watch);
  for (guint* source : {&run.refill, &run.grace, &run.goneCheck})
    if (*source != 0) g_source_remove(*source);
  g_main_loop_unref(run.loop);
  close(signals);
  pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);

  // After a cancel: those waiting to run again were cut off, the rest never
  // started.
  run.tally.cancelled = run.signal != 0;
  run.tally.cutOff += run.again.size();
  for (auto& [task, state] : run.live)
    if (state.log >= 0) close(state.log);
  run.tally.notStarted = run.total - run.next;
  const double seconds = static_cast<double>(g_get_monotonic_time() - began) / G_USEC_PER_SEC;
  if (options.progress) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "%s\n", FarmSummary(job.plan, run.tally, seconds, job.folder).c_str());
  if (job.config.notify)
    FarmNotify(FarmNoticeTitle(job.arguments.output, run.tally), FarmNoticeBody(job.plan, run.tally));
  if (run.signal != 0) return 128 + run.signal;
  return run.tally.failed == 0 && run.tally.writeFailure.empty() ? 0 : 1;
}
