// zanfi-farm's chunk runner. See chunk_run.h.
#include "farm/chunk_run.h"

#include "farm/config.h"
#include "farm/render_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// The first failure of each kind is kept; later ones would only repeat it.
void Keep(std::string& kept, const std::string& failure) {
  if (kept.empty()) kept = failure;
}

void LogLine(const FarmJob& job, const FarmChunkRun& chunk, const std::string& line, FarmFailures& failures) {
  if (dprintf(chunk.log, "%s\n", line.c_str()) < 0)
    Keep(failures.write,
         "cannot write " + job.store.path + "/" + FarmLogName(job.plan, chunk.task) + ": " + std::strerror(errno));
}

// Whether a frame's file is there whole, as far as a file can show it: a
// regular file, not empty, and stamped no earlier than `since`, the
// render's first start: one rule for the first run, its retries and every
// resume, so that a frame left by an older render never counts.
bool FrameWhole(const FarmFramesPattern& pattern, long long frame, const timespec& since) {
  struct stat status {};
  // Relative to the working folder, the process's own.
  if (stat(FarmFramePath(pattern, frame).c_str(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_size == 0) return false;
  return status.st_mtim.tv_sec > since.tv_sec ||
         (status.st_mtim.tv_sec == since.tv_sec && status.st_mtim.tv_nsec >= since.tv_nsec);
}

// The frames from..last that are not whole, merged: "3,5-7"; empty when
// there is none.
std::string MissingFrames(const FarmJob& job, long long from, long long last) {
  std::vector<long long> missing;
  for (long long frame = from; frame <= last; ++frame)
    if (!FrameWhole(job.frames, frame, job.firstStart)) missing.push_back(frame);
  return FarmRunsText(FarmRuns(missing));
}

// The frame the next run of a chunk starts at: the first that no earlier
// run of the render wrote whole. The whole chunk when every frame is there
// but the run failed all the same: nothing then says which frame is to
// blame.
long long StartFrame(const FarmJob& job, std::size_t task, bool cut) {
  const FarmChunk chunk = FarmChunkAt(job.plan, task);
  if (job.frames.width == 0) return chunk.first;
  std::vector<bool> whole;
  for (long long frame = chunk.first; frame <= chunk.last; ++frame)
    whole.push_back(FrameWhole(job.frames, frame, job.firstStart));
  long long start = chunk.first;
  return FarmRetryStart(chunk, whole, cut, start) ? start : chunk.first;
}

// The chunk's log, made in the render's own folder through its descriptor
// and kept open for every run of the chunk: a name that a run swaps for a
// link is never written through. A fresh render makes it new; a resume
// carries on the log its earlier runs wrote.
bool OpenLog(const FarmJob& job, FarmChunkRun& chunk, FarmFailures& failures) {
  const std::string name = FarmLogName(job.plan, chunk.task);
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_APPEND | O_CLOEXEC | (job.resumed ? 0 : O_EXCL);
  chunk.log = openat(job.store.folder, name.c_str(), flags, 0644);
  struct stat status {};
  if (chunk.log >= 0 && (fstat(chunk.log, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(chunk.log);
    chunk.log = -1;
    errno = EINVAL;
  }
  if (chunk.log >= 0) return true;
  Keep(failures.write, "cannot write " + job.store.path + "/" + name + ": " + std::strerror(errno));
  return false;
}

// The wait status a run that never started is recorded with, as a shell
// reports a command it could not run: 127 when the file is not there,
// else 126.
int NotRun(int error) { return (error == ENOENT ? 127 : 126) << 8; }

gboolean OnTimer(gpointer data);

// A Timeout of up to 2^31 s is longer than a timer of milliseconds holds
// (2^32 ms, some 49 days), and one of whole seconds may fire up to a second
// early: it is waited for in millisecond steps of at most a day.
void ArmTimeout(FarmChunkRun& chunk) {
  constexpr long long kLongestStep = 24LL * 3600 * 1000;
  const long long step = std::min(chunk.timeoutLeft, kLongestStep);
  chunk.timeoutLeft -= step;
  chunk.timer = g_timeout_add(static_cast<guint>(step), OnTimer, &chunk);
}

// The Timeout of a run: SIGTERM to its group, and SIGKILL after the grace
// time if it is still there.
gboolean OnTimer(gpointer data) {
  FarmChunkRun& chunk = *static_cast<FarmChunkRun*>(data);
  chunk.timer = 0;
  if (!chunk.timedOut && chunk.timeoutLeft > 0) {
    ArmTimeout(chunk);
    return G_SOURCE_REMOVE;
  }
  // The leader may have gone on SIGTERM while the rest of its group is
  // still there: the SIGKILL is for the group.
  const pid_t group = chunk.pid != 0 ? chunk.pid : chunk.lingering;
  if (group == 0) return G_SOURCE_REMOVE;
  if (!chunk.timedOut) {
    chunk.timedOut = true;
    kill(-group, SIGTERM);
    chunk.timer = g_timeout_add(kFarmGraceMilliseconds, OnTimer, &chunk);
  } else {
    kill(-group, SIGKILL);
  }
  return G_SOURCE_REMOVE;
}

// How a run that ended counts: a timed-out one as such, one that exited 0
// with a frame of its range not whole as failed, with the frames in its
// log and the summary.
FarmOutcome Judge(const FarmJob& job, FarmChunkRun& chunk, int status, FarmFailures& failures) {
  chunk.cut = WIFSIGNALED(status) || chunk.timedOut;
  if (chunk.timedOut) return FarmOutcome::TimedOut;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return FarmOutcome::Failed;
  if (job.frames.width == 0 || !job.plan.split) return FarmOutcome::Done;
  const std::string missing = MissingFrames(job, chunk.from, FarmChunkAt(job.plan, chunk.task).last);
  if (missing.empty()) return FarmOutcome::Done;
  const std::string what = "frames " + missing + " missing, empty or older than their run";
  LogLine(job, chunk, "zanfi-farm: " + what, failures);
  Keep(failures.frames, what);
  return FarmOutcome::Failed;
}

}  // namespace

void FarmChunkResume(FarmChunkRun& chunk, const FarmChunkRecord& before) {
  chunk.runsBefore = before.outcome == FarmOutcome::NotStarted ? 0 : before.runs;
  chunk.cut = before.outcome == FarmOutcome::TimedOut || before.outcome == FarmOutcome::Cancelled ||
              before.outcome == FarmOutcome::Running || before.signal != 0;
}

void FarmChunkRecordOutcome(const FarmJob& job, const FarmChunkRun& chunk, FarmOutcome outcome, int status,
                            double seconds, FarmFailures& failures) {
  FarmChunkRecord record;
  record.task = chunk.task;
  if (job.plan.split) record.frames = FarmChunkAt(job.plan, chunk.task);
  record.outcome = outcome;
  record.runs = chunk.runsBefore + std::max(chunk.runs, 1);
  if (outcome != FarmOutcome::Running && status >= 0) {
    record.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    record.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  record.host = g_get_host_name();
  record.started = chunk.wallBegan.tv_sec;
  record.seconds = static_cast<long long>(seconds);
  std::string error;
  if (FarmStoreWriteRecord(job.store, job.plan, record, error)) return;
  // What is not recorded would be rendered again by a resume, or worse,
  // counted as not done while it is: no more chunks start.
  Keep(failures.write, error);
  failures.recordLost = true;
}

bool FarmChunkStart(const FarmJob& job, FarmChunkRun& chunk, const sigset_t& mask, FarmFailures& failures) {
  ++chunk.runs;
  if (chunk.log < 0 && !OpenLog(job, chunk, failures)) {
    chunk.final = true;
    // What the summary counts as failed, the record says: --status agrees.
    FarmChunkRecordOutcome(job, chunk, FarmOutcome::Failed, NotRun(EIO), 0, failures);
    return false;
  }
  const std::string name = FarmChunkName(job.plan, chunk.task);
  chunk.from = job.plan.split ? StartFrame(job, chunk.task, chunk.cut) : 0;
  std::string line = "zanfi-farm: frames " + name + ", run " + std::to_string(chunk.runs) + " of " +
                     std::to_string(job.config.retries + 1);
  if (job.plan.split && chunk.from != FarmChunkAt(job.plan, chunk.task).first)
    line += ", from frame " + std::to_string(chunk.from);
  LogLine(job, chunk, line, failures);

  FarmChunk frames = job.plan.split ? FarmChunkAt(job.plan, chunk.task) : FarmChunk{};
  frames.first = chunk.from;
  std::vector<std::string> words = job.plan.split ? FarmChunkArguments(job.arguments, frames) : job.arguments.arguments;
  words.insert(words.begin(), job.rendererName);
  // File times come from the kernel's coarse clock, which may lag the
  // precise one by a tick: a frame written at once after the start must
  // not read as older than its run.
  clock_gettime(CLOCK_REALTIME_COARSE, &chunk.wallBegan);
  chunk.began = g_get_monotonic_time();
  pid_t pid = 0;
  const int error = FarmSpawnInGroup(job.renderer, words, chunk.log, mask, job.store.path, pid, chunk.slot);
  if (error != 0) {
    const std::string why = "cannot start " + job.renderer + ": " + std::strerror(error);
    LogLine(job, chunk, "zanfi-farm: frames " + name + ", run " + std::to_string(chunk.runs) + ": " + why, failures);
    Keep(failures.start, why);
    // A file that is missing, not to be run or not a program fails the
    // same way every time: trying again only fills the log.
    chunk.final = error == ENOENT || error == EACCES || error == ENOEXEC;
    // One that is being written (ETXTBSY) or a system short of processes
    // or memory for now may start later: the next try waits.
    chunk.busy = error == ETXTBSY || error == EAGAIN || error == ENOMEM;
    // A run that never started failed all the same: its record says so,
    // so that --status and a resume tell what the summary tells.
    FarmChunkRecordOutcome(job, chunk, FarmOutcome::Failed, NotRun(error), 0, failures);
    return false;
  }
  chunk.pid = pid;
  chunk.busy = false;
  chunk.timedOut = false;
  FarmChunkRecordOutcome(job, chunk, FarmOutcome::Running, -1, 0, failures);
  if (job.config.timeout > 0) {
    chunk.timeoutLeft = job.config.timeout * 1000;
    ArmTimeout(chunk);
  }
  return true;
}

FarmOutcome FarmChunkEnded(const FarmJob& job, FarmChunkRun& chunk, int status, int cancelled, FarmFailures& failures) {
  // A timed-out run whose group outlives its leader keeps the grace
  // time's SIGKILL for the group, and its retry waits for the group.
  chunk.lingering = chunk.timedOut && kill(-chunk.pid, 0) == 0 ? chunk.pid : 0;
  chunk.pid = 0;
  if (chunk.timer != 0 && chunk.lingering == 0) g_source_remove(chunk.timer);
  if (chunk.lingering == 0) chunk.timer = 0;
  const double seconds = static_cast<double>(g_get_monotonic_time() - chunk.began) / G_USEC_PER_SEC;
  if (chunk.timedOut && cancelled == 0)
    LogLine(job, chunk, "zanfi-farm: timed out after " + std::to_string(job.config.timeout) + " s", failures);
  LogLine(job, chunk,
          FarmRunEnd(FarmChunkName(job.plan, chunk.task), chunk.runs, job.config.retries + 1, status, seconds,
                     cancelled != 0),
          failures);
  FarmOutcome outcome = Judge(job, chunk, status, failures);
  // A run that ends after the cancel was cut off, whatever its status, and
  // is recorded as ended by the cancelling signal (a wait status of a
  // death by signal N is N).
  if (cancelled != 0) outcome = FarmOutcome::Cancelled;
  FarmChunkRecordOutcome(job, chunk, outcome, cancelled != 0 ? cancelled : status, seconds, failures);
  return outcome;
}

bool FarmChunkRunsAgain(const FarmJob& job, const FarmChunkRun& chunk, FarmOutcome outcome) {
  return outcome != FarmOutcome::Cancelled && outcome != FarmOutcome::Done && !chunk.final &&
         chunk.runs <= job.config.retries;
}

bool FarmChunkFree(FarmChunkRun& chunk) {
  if (chunk.lingering != 0 && !(kill(-chunk.lingering, 0) != 0 && errno == ESRCH)) return false;
  chunk.lingering = 0;
  if (chunk.timer != 0) g_source_remove(chunk.timer);
  chunk.timer = 0;
  return true;
}

void FarmChunkClose(FarmChunkRun& chunk) {
  if (chunk.timer != 0) g_source_remove(chunk.timer);
  chunk.timer = 0;
  if (chunk.log >= 0) close(chunk.log);
  chunk.log = -1;
}

int FarmSpawnInGroup(const std::string& program, std::vector<std::string> words, int log, const sigset_t& mask,
                     const std::string& render, pid_t& pid, int slot) {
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
  // Whatever the caller of zanfi-farm left open without close-on-exec (a
  // pipe, a file) is not the renderer's to hold: only 0, 1 and 2 pass, and
  // the run's slot of the pool as 3.
  if (error == 0 && slot >= 0) error = posix_spawn_file_actions_adddup2(&actions, slot, kFarmSlotDescriptor);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, slot >= 0 ? kFarmSlotDescriptor + 1 : 3);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &mask);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // The environment with the mark of the render the program runs in, so
  // that a renderer that runs zanfi-farm is refused at once and never
  // starts a render in each of its chunks.
  std::string mark = std::string(kFarmInsideVariable) + "=" + render;
  std::vector<char*> environment;
  const std::size_t length = std::strlen(kFarmInsideVariable);
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, kFarmInsideVariable, length) != 0 || (*variable)[length] != '=')
      environment.push_back(*variable);
  environment.push_back(mark.data());
  environment.push_back(nullptr);
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

std::string FarmRunEnd(const std::string& chunk, int run, long long runs, int status, double seconds, bool cancelled) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const std::string how = cancelled             ? std::string("cancelled")
                          : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                : "exit status " + std::to_string(WEXITSTATUS(status));
  return "zanfi-farm: frames " + chunk + ", run " + std::to_string(run) + " of " + std::to_string(runs) + ": " + how +
         ", " + time + " s";
}
