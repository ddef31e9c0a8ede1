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

std::string FarmFindRenderer(const std::string& renderer, const std::string& workingFolder) {
  // Every candidate is absolute, so the launcher's own search never runs.
  for (const std::string& candidate : FarmRendererCandidates(renderer, std::getenv("PATH"), workingFolder)) {
    std::string found = LaunchFindExecutable(candidate);
    if (!found.empty()) return found;
  }
  return std::string();
}

namespace {

bool FolderKept(const struct stat& status) {
  const bool owner = status.st_uid == geteuid() || status.st_uid == 0;
  const bool closed = (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0;
  return owner && closed;
}

// "/", then each folder down to `path` ("/a", "/a/b", ...), as written.
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts = {"/"};
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (part.size() > 1 && part.back() != '/') parts.push_back(part);
    if (slash == std::string::npos) break;
  }
  return parts;
}

}  // namespace

bool FarmNameKept(const std::string& path, std::string& why) {
  std::vector<std::string> parts = Parts(path);
  // A link's own folder is among the parts as written; where it leads, among
  // the parts of the deepest one there, resolved.
  for (std::size_t i = parts.size(); i-- > 0;) {
    char* resolved = realpath(parts[i].c_str(), nullptr);
    if (resolved == nullptr) continue;
    const std::vector<std::string> more = Parts(resolved);
    std::free(resolved);
    parts.insert(parts.end(), more.begin(), more.end());
    break;
  }
  for (const std::string& part : parts) {
    struct stat link {};
    struct stat folder {};
    if (lstat(part.c_str(), &link) != 0) continue;
    if (S_ISLNK(link.st_mode) && link.st_uid != geteuid() && link.st_uid != 0) {
      why = part + " is another user's link";
      return false;
    }
    if (stat(part.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || FolderKept(folder)) continue;
    why = part + (folder.st_uid != geteuid() && folder.st_uid != 0 ? " belongs to another user"
                                                                   : " lets others rename what is in it");
    return false;
  }
  return true;
}

bool FarmMakeRenderFolder(const std::string& logs, const std::string& name, FarmJob& job, std::string& error) {
  const std::string folder = logs + "/" + name;
  // The logs folder may be shared; this render's folder in it is made new
  // here, so that no one else's file or link can be in it.
  if (g_mkdir_with_parents(logs.c_str(), 0755) != 0 || mkdir(folder.c_str(), 0755) != 0) {
    error = "cannot make the logs folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  // Between the mkdir and the open, another user with write access to the
  // logs folder could put a folder of theirs in its place: what is opened
  // must be a folder of this user's that no one else may write to.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "cannot use the logs folder " + folder + ": " + (fd < 0 ? std::strerror(errno) : "it was replaced");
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

FarmStateConfig FarmStateConfigOf(const FarmConfig& config) {
  FarmStateConfig kept;
  kept.renderer = config.renderer;
  kept.engine = config.engine == FarmEngine::Slurm ? "slurm" : "local";
  kept.chunk = config.chunk;
  kept.jobs = config.jobs;
  kept.retries = config.retries;
  kept.timeout = config.timeout;
  kept.frames = config.frames;
  kept.then = config.then;
  kept.notify = config.notify == FarmNotify::Yes ? "yes" : config.notify == FarmNotify::End ? "end" : "no";
  kept.logs = config.logs;
  kept.partition = config.partition;
  kept.time = config.time;
  kept.cpusPerTask = config.cpusPerTask;
  kept.memory = config.memory;
  kept.options = config.options;
  return kept;
}

FarmConfig FarmConfigOfState(const FarmStateConfig& kept) {
  FarmConfig config;
  config.renderer = kept.renderer;
  config.engine = kept.engine == "slurm" ? FarmEngine::Slurm : FarmEngine::Local;
  config.chunk = kept.chunk;
  config.jobs = kept.jobs;
  config.retries = kept.retries;
  config.timeout = kept.timeout;
  config.frames = kept.frames;
  config.then = kept.then;
  config.notify = kept.notify == "yes" ? FarmNotify::Yes : kept.notify == "end" ? FarmNotify::End : FarmNotify::No;
  config.logs = kept.logs;
  config.partition = kept.partition;
  config.time = kept.time;
  config.cpusPerTask = kept.cpusPerTask;
  config.memory = kept.memory;
  config.options = kept.options;
  return config;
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
  job.config = FarmConfigOfState(state.config);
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
  state.config = FarmStateConfigOf(job.config);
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
