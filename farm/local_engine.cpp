// zanfi-farm's local engine. See local_engine.h.
//
// Tasks are started with glibc's posix_spawn, the file found given as it
// is, each as the leader of a process group of its own, so that one
// signal reaches a renderer and everything it started. They are reaped by
// GLib's child watch, and SIGINT and SIGTERM arrive through GLib's signal
// sources, both on the default main context: one thread, one loop, and no
// handler of ours runs at signal time.
#include "farm/local_engine.h"

#include "farm/notice.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

extern char** environ;

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
namespace {

// How long the tasks of a cancelled render have after SIGTERM before their
// process groups are killed.
constexpr guint kGraceMilliseconds = 5000;

struct TaskState {
  int runs = 0;  // runs started so far
  GPid pid = 0;  // while running: the leader of its process group
};

struct LocalRun {
  const FarmLocalJob* job = nullptr;
  // Only the tasks started and not yet counted are kept, so that a range of
  // millions of frames costs no more than a short one.
  std::map<std::size_t, TaskState> live;
  std::size_t total = 0;
  std::size_t next = 0;           // the first task never started
  std::deque<std::size_t> again;  // tasks waiting to run again after a failure
  std::size_t running = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
  guint refill = 0;  // the idle that goes on starting tasks after a failed start
  int signal = 0;    // SIGINT or SIGTERM once the render is cancelled
  sigset_t mask{};   // the signal mask this process was started with
  GMainLoop* loop = nullptr;
};

// What a child watch needs to find its task again.
struct Watch {
  LocalRun* run;
  std::size_t task;
};

void Fill(LocalRun& run);

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
void ShowProgress(const LocalRun& run) {
  if (!run.job->progress) return;
  const std::string line = FarmProgress(run.done, run.failed, run.running, run.total);
  // One line, rewritten in place: back to its start, the text, the rest cleared.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

bool Finished(const LocalRun& run) {
  return run.running == 0 && run.refill == 0 && (run.signal != 0 || run.done + run.failed == run.total);
}

// A message of the program's own, on a line of its own below the progress.
void Say(const LocalRun& run, const std::string& message) {
  std::fprintf(stderr, "%szanfi-farm: %s\n", run.job->progress ? "\r\033[K" : "", message.c_str());
  ShowProgress(run);
}

// A run that ended: counted, or queued to run again.
void RunEnded(LocalRun& run, std::size_t task, bool succeeded) {
  if (succeeded) {
    ++run.done;
  } else if (run.signal == 0 && run.live[task].runs <= run.job->retries) {
    run.again.push_back(task);
    return;
  } else {
    ++run.failed;
  }
  run.live.erase(task);
}

void OnTaskExit(GPid pid, gint status, gpointer data) {
  Watch* watch = static_cast<Watch*>(data);
  LocalRun& run = *watch->run;
  const std::size_t task = watch->task;
  delete watch;
  g_spawn_close_pid(pid);
  run.live[task].pid = 0;
  --run.running;
  RunEnded(run, task, WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Fill(run);
  ShowProgress(run);
  if (Finished(run)) g_main_loop_quit(run.loop);
}

// Starts one run of a task. false when it could not be started; the reason
// is then in its log, or on standard error when the log cannot be written.
bool StartRun(LocalRun& run, std::size_t task) {
  const FarmLocalJob& job = *run.job;
  TaskState& state = run.live[task];
  ++state.runs;
  std::vector<std::string> words =
      job.plan.split ? FarmChunkArguments(job.arguments, FarmChunkAt(job.plan, task)) : job.arguments.arguments;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(job.rendererName.c_str()));
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Every run of a chunk writes to the same log, the first one afresh.
  const std::string log = job.logs + "/" + FarmChunkName(job.plan, task) + ".log";
  // The folder is this render's own and new; a link in it is never followed.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (state.runs == 1 ? O_TRUNC : 0);
  const int fd = open(log.c_str(), flags, 0644);
  if (fd < 0) {
    Say(run, "cannot write " + log + ": " + std::strerror(errno));
    return false;
  }
  dprintf(fd, "zanfi-farm: frames %s, run %d of %lld\n", FarmChunkName(job.plan, task).c_str(), state.runs,
          job.retries + 1);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Tasks run side by side: none of them may read the terminal.
  int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, fd, 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, fd, 2);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &run.mask);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  const std::string& file = job.renderer.empty() ? job.rendererName : job.renderer;
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) dprintf(fd, "zanfi-farm: cannot start %s: %s\n", file.c_str(), std::strerror(error));
  close(fd);
  if (error != 0) return false;

  state.pid = pid;
  ++run.running;
  g_child_watch_add(pid, OnTaskExit, new Watch{&run, task});
  return true;
}

gboolean OnFillAgain(gpointer data);

// Starts tasks until `jobs` run, none is left, or the render is cancelled.
// A run that could not start hands the rest to an idle of the loop, so that
// a renderer that never starts still leaves room between its tries for a
// signal and for the ends of the runs under way.
void Fill(LocalRun& run) {
  if (run.refill != 0) return;
  while (run.signal == 0 && run.running < static_cast<std::size_t>(run.job->jobs)) {
    std::size_t task = 0;
    if (!run.again.empty()) {
      task = run.again.front();
      run.again.pop_front();
    } else if (run.next < run.total) {
      task = run.next++;
    } else {
      return;
    }
    if (!StartRun(run, task)) {
      RunEnded(run, task, false);
      run.refill = g_idle_add(OnFillAgain, &run);
      return;
    }
  }
}

gboolean OnFillAgain(gpointer data) {
  LocalRun& run = *static_cast<LocalRun*>(data);
  run.refill = 0;
  Fill(run);
  ShowProgress(run);
  if (Finished(run)) g_main_loop_quit(run.loop);
  return G_SOURCE_REMOVE;
}

void SignalGroups(const LocalRun& run, int signal) {
  for (const auto& [index, task] : run.live)
    if (task.pid > 0) kill(-task.pid, signal);
}

gboolean OnGraceOver(gpointer data) {
  SignalGroups(*static_cast<LocalRun*>(data), SIGKILL);
  return G_SOURCE_REMOVE;
}

gboolean OnCancel(LocalRun& run, int signal) {
  if (run.signal != 0) {
    // Asked twice: no more grace.
    SignalGroups(run, SIGKILL);
    return G_SOURCE_CONTINUE;
  }
  run.signal = signal;
  SignalGroups(run, SIGTERM);
  g_timeout_add(kGraceMilliseconds, OnGraceOver, &run);
  if (Finished(run)) g_main_loop_quit(run.loop);
  return G_SOURCE_CONTINUE;
}

gboolean OnInterrupt(gpointer data) { return OnCancel(*static_cast<LocalRun*>(data), SIGINT); }
gboolean OnTerminate(gpointer data) { return OnCancel(*static_cast<LocalRun*>(data), SIGTERM); }

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
int FarmRunLocal(const FarmLocalJob& job) {
  // The logs folder may be shared; this render's folder in it is made new
  // here, so that no one else's file or link can be in it.
  gchar* parent = g_path_get_dirname(job.logs.c_str());
  const bool made = g_mkdir_with_parents(parent, 0755) == 0 && mkdir(job.logs.c_str(), 0755) == 0;
  g_free(parent);
  if (!made) {
    std::fprintf(stderr, "zanfi-farm: cannot make the logs folder %s: %s\n", job.logs.c_str(), std::strerror(errno));
    return 2;
  }
  LocalRun run;
  run.job = &job;
  run.total = FarmTaskCount(job.plan);
  pthread_sigmask(SIG_SETMASK, nullptr, &run.mask);
  const gint64 began = g_get_monotonic_time();

  GMainContext* context = g_main_context_default();
  run.loop = g_main_loop_new(context, FALSE);
  const guint interrupt = g_unix_signal_add(SIGINT, OnInterrupt, &run);
  const guint terminate = g_unix_signal_add(SIGTERM, OnTerminate, &run);
  Fill(run);
  ShowProgress(run);
  if (!Finished(run)) g_main_loop_run(run.loop);
  g_source_remove(interrupt);
  g_source_remove(terminate);
  // The grace timer, if one is still pending, points at this run.
  while (GSource* grace = g_main_context_find_source_by_user_data(context, &run)) g_source_destroy(grace);
  g_main_loop_unref(run.loop);

  // Tasks never started after a cancel are neither done nor failed.
  const double seconds = static_cast<double>(g_get_monotonic_time() - began) / G_USEC_PER_SEC;
  if (job.progress) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "%s\n", FarmSummary(job.plan, run.failed, seconds, job.logs).c_str());
  if (job.notify) {
    const std::string what = job.arguments.output.empty() ? std::string("render") : job.arguments.output;
    FarmNotify((run.failed == 0 ? "Rendered " : "Rendered with failures: ") + what,
               FarmNoticeBody(job.plan, run.failed));
  }
  if (run.signal != 0) return 128 + run.signal;
  return run.failed == 0 ? 0 : 1;
}
