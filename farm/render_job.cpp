// One render as both engines take it. See render_job.h.
#include "farm/render_job.h"

#include "desktop/launcher.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

bool FarmMakeRenderFolder(const std::string& logs, const std::string& name, FarmJob& job, std::string& error) {
  // The logs folder is made and opened a part at a time, each judged by
  // what was opened; this render's folder in it is made new, so that no
  // one else's file or link can be in it.
  FarmFolderWalk walk;
  const int parent = FarmWalkFolder(logs, FarmWalkMode::Make, walk, error);
  if (parent < 0) {
    error = "cannot make the logs folder " + logs + "/" + name + ": " + error;
    return false;
  }
  if (job.config.engine == FarmEngine::Slurm && !walk.open.empty()) {
    error = "Slurm reaches the render's folder by its name, and another user could change what " + logs +
            " leads to: " + walk.open;
    close(parent);
    return false;
  }
  const std::string folder = walk.path + "/" + name;
  const bool made = mkdirat(parent, name.c_str(), 0755) == 0;
  const int failure = errno;
  // Between the mkdir and the open, another user with write access to the
  // logs folder could put a folder of theirs in its place: what is opened
  // must be a folder of this user's that no one else may write to.
  const int fd = made ? openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  close(parent);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = (made ? "cannot use the logs folder " : "cannot make the logs folder ") + folder + ": " +
            (!made    ? std::strerror(failure)
             : fd < 0 ? std::strerror(errno)
                      : "it was replaced");
    if (fd >= 0) close(fd);
    return false;
  }
  FarmStoreClose(job.store);
  job.store = FarmStoreAdopt(fd, folder);
  return true;
}

bool FarmWriteNew(const FarmJob& job, const std::string& name, const std::string& text, int mode, std::string& error) {
  const int fd = openat(job.store.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  // dprintf writes the whole text or says it could not; the texts here
  // hold no NUL.
  bool written = fd >= 0 && dprintf(fd, "%s", text.c_str()) == static_cast<int>(text.size());
  const int why = errno;
  if (fd >= 0 && close(fd) != 0 && written) written = false;
  if (!written) {
    error = "cannot write " + job.store.path + "/" + name + ": " + std::strerror(why != 0 ? why : errno);
    if (fd >= 0) unlinkat(job.store.folder, name.c_str(), 0);
  }
  return written;
}

timespec FarmFirstStart(const FarmStore& store, const FarmState& state, const timespec& now) {
  if (state.firstStart.tv_sec != 0 || state.firstStart.tv_nsec != 0) return state.firstStart;
  std::vector<FarmChunkRecord> records;
  const std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  timespec first = now;
  for (std::size_t task = 0; task < outcomes.size(); ++task)
    if (outcomes[task] != FarmOutcome::NotStarted && records[task].started < first.tv_sec)
      first = timespec{static_cast<time_t>(records[task].started), 0};
  return first;
}

bool FarmJobOfState(const FarmState& state, FarmJob& job, std::string& error) {
  job.config = state.config;
  job.config.then.clear();
  job.config.thenWords.clear();
  job.workingFolder = state.workingFolder;
  job.arguments = FarmReadArguments(state.arguments);
  job.plan = state.plan;
  job.resumed = true;
  job.rendererName = job.config.renderer;
  job.renderer = FarmFindRenderer(job.config.renderer, job.workingFolder);
  // Not found here: the run's start fails, and its log and record say why.
  if (job.renderer.empty()) {
    const std::vector<std::string> candidates =
        FarmRendererCandidates(job.config.renderer, std::getenv("PATH"), job.workingFolder);
    job.renderer = candidates.empty() ? "/" + job.config.renderer : candidates.front();
  }
  return FarmPrepareSteps(job, error);
}

FarmState FarmJobState(const FarmJob& job) {
  FarmState state;
  state.firstStart = job.firstStart;
  state.arguments = job.arguments.arguments;
  state.plan = job.plan;
  state.config = job.config;
  state.workingFolder = job.workingFolder;
  return state;
}

bool FarmPrepareSteps(FarmJob& job, std::string& error) {
  job.frames = FarmFramesPattern{};
  job.then.clear();
  job.thenProgram.clear();
  // Both were judged when the configuration was read.
  if (!job.config.frames.empty() && !FarmParseFramesPattern(job.config.frames, job.frames, error)) return false;
  if (job.config.thenWords.empty()) return true;
  if (!FarmThenCommand(job.config.thenWords, job.plan, job.arguments.output, job.frames, job.then, error)) return false;
  // Found once, before any chunk runs, by the renderer's rule: a bare name
  // only in PATH's absolute entries, never ./NAME in the working folder.
  job.thenProgram = FarmFindRenderer(job.then.front(), job.workingFolder);
  if (job.thenProgram.empty()) {
    error = "Then's program " + job.then.front() + " is not found" +
            (job.then.front().find('/') == std::string::npos ? " in PATH" : " or cannot be run");
    return false;
  }
  return true;
}
