// zanfi-farm's render folder on disk. See state_store.h.
//
// Written by hand over openat and renameat: GLib's g_file_set_contents
// writes a whole file in one step, but only by name, and a name in a folder
// others share is exactly what must not decide where the bytes go.
#include "farm/state_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A state holds the arguments and the configuration; a record a few lines.
constexpr off_t kLargestState = 16 << 20;
constexpr off_t kLargestRecord = 4096;
constexpr const char* kRecordEnd = ".chunk";

std::string Reason(int error) { return std::strerror(error); }

// Whether a file or folder may choose what runs as this user.
bool OwnAndClosed(const struct stat& status) {
  return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads a regular file in the folder, never through a link, never waiting
// on a FIFO. false with the reason when it cannot be read or is larger than
// `largest`.
bool ReadAt(int folder, const char* name, off_t largest, std::string& text, struct stat& status, std::string& why) {
  const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = errno == ELOOP ? "it is a link" : Reason(errno);
    return false;
  }
  bool ok = fstat(fd, &status) == 0;
  if (!ok) why = Reason(errno);
  if (ok && !S_ISREG(status.st_mode)) {
    ok = false;
    why = "it is not a regular file";
  }
  if (ok && status.st_size > largest) {
    ok = false;
    why = "it is too large";
  }
  char buffer[4096];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      why = Reason(errno);
    }
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > largest) {
      ok = false;
      why = "it is too large";
    }
  }
  close(fd);
  return ok;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------
FarmStore FarmStoreAdopt(int folder, const std::string& path) {
  FarmStore store;
  store.folder = folder;
  store.path = path;
  return store;
}

bool FarmStoreOpen(const std::string& path, FarmStore& store, FarmState& state, std::string& error) {
  std::string folderPath = path;
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 && errno == ENOTDIR) {
    // The state file named instead of its folder.
    gchar* base = g_path_get_basename(path.c_str());
    const bool isState = std::strcmp(base, kFarmStateName) == 0;
    g_free(base);
    if (!isState) {
      error = path + " is not a render's folder";
      return false;
    }
    gchar* parent = g_path_get_dirname(path.c_str());
    folderPath = parent;
    g_free(parent);
    folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (folder < 0) {
    error = "cannot open " + path + ": " + Reason(errno);
    return false;
  }
  // Judged by what was opened: a link on the way that another user swaps
  // now changes nothing.
  struct stat status {};
  if (fstat(folder, &status) != 0 || !OwnAndClosed(status)) {
    error = folderPath + " belongs to another user, or others may write to it";
    close(folder);
    return false;
  }
  std::string text;
  std::string why;
  if (!ReadAt(folder, kFarmStateName, kLargestState, text, status, why)) {
    error = why == Reason(ENOENT) ? folderPath + " is not a render's folder: it holds no " + kFarmStateName
                                  : "cannot read " + folderPath + "/" + kFarmStateName + ": " + why;
    close(folder);
    return false;
  }
  if (!OwnAndClosed(status)) {
    error = folderPath + "/" + kFarmStateName + " belongs to another user, or others may write to it";
    close(folder);
    return false;
  }
  FarmState read;
  std::string reason;
  if (!FarmParseState(text, read, reason)) {
    error = "damaged state in " + folderPath + ": " + reason;
    close(folder);
    return false;
  }
  FarmStoreClose(store);
  store = FarmStoreAdopt(folder, folderPath);
  state = read;
  return true;
}

void FarmStoreClose(FarmStore& store) {
  if (store.lock >= 0) close(store.lock);
  if (store.folder >= 0) close(store.folder);
  store.lock = -1;
  store.folder = -1;
}

// ---------------------------------------------------------------------------
// Writing and reading
// ---------------------------------------------------------------------------
bool FarmStoreWrite(const FarmStore& store, const std::string& name, const std::string& text, bool flush,
                    std::string& error) {
  // A name of this process's own: a file of that name is a leftover of an
  // earlier process with the same pid, and goes.
  const std::string temporary = "." + name + ".new-" + std::to_string(getpid());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(store.folder, temporary.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST && unlinkat(store.folder, temporary.c_str(), 0) == 0)
    fd = openat(store.folder, temporary.c_str(), flags, 0644);
  bool ok = fd >= 0;
  ok = ok && WriteAll(fd, text);
  ok = ok && (!flush || fdatasync(fd) == 0);
  const int failure = errno;
  if (fd >= 0 && close(fd) != 0 && ok) ok = false;
  ok = ok && renameat(store.folder, temporary.c_str(), store.folder, name.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + store.path + "/" + name + ": " + Reason(failure != 0 ? failure : errno);
    unlinkat(store.folder, temporary.c_str(), 0);
  }
  return ok;
}

bool FarmStoreWriteState(const FarmStore& store, const FarmState& state, std::string& error) {
  return FarmStoreWrite(store, kFarmStateName, FarmStateText(state), true, error);
}

bool FarmStoreWriteRecord(const FarmStore& store, const FarmPlan& plan, const FarmChunkRecord& record,
                          std::string& error) {
  // Not flushed: a record that a crash of the machine takes with it leaves
  // its chunk to be rendered again, never counted done when it is not.
  return FarmStoreWrite(store, FarmChunkRecordName(plan, record.task), FarmChunkRecordText(plan, record), false, error);
}

bool FarmStoreRead(const FarmStore& store, const std::string& name, std::string& text, std::string& error) {
  struct stat status {};
  std::string why;
  if (ReadAt(store.folder, name.c_str(), kLargestRecord, text, status, why)) return true;
  error = "cannot read " + store.path + "/" + name + ": " + why;
  return false;
}

std::vector<FarmOutcome> FarmStoreReadOutcomes(const FarmStore& store, const FarmPlan& plan,
                                               std::vector<FarmChunkRecord>* records) {
  const std::size_t tasks = FarmTaskCount(plan);
  std::vector<FarmOutcome> outcomes(tasks, FarmOutcome::NotStarted);
  if (records != nullptr) {
    records->assign(tasks, FarmChunkRecord{});
    for (std::size_t task = 0; task < tasks; ++task) {
      (*records)[task].task = task;
      (*records)[task].outcome = FarmOutcome::NotStarted;
    }
  }
  // The listing gets an open folder of its own, so that the store's stays
  // open when the listing closes; a copy of the store's descriptor would
  // share its place, and a second listing would start at the first one's end.
  const int listing = openat(store.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    if (listing >= 0) close(listing);
    return outcomes;
  }
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || !EndsWith(name, kRecordEnd)) continue;
    std::string text;
    std::string why;
    struct stat status {};
    if (!ReadAt(store.folder, name.c_str(), kLargestRecord, text, status, why)) continue;
    FarmChunkRecord record;
    // A record under another task's name was not written for that name.
    if (!FarmParseChunkRecord(text, plan, record, why) || FarmChunkRecordName(plan, record.task) != name) continue;
    outcomes[record.task] = record.outcome;
    if (records != nullptr) (*records)[record.task] = record;
  }
  closedir(folder);
  return outcomes;
}

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------
// A POSIX record lock rather than flock: it holds on NFS, where a Slurm
// render's folder lives, and F_GETLK names the process that holds it. Such
// a lock goes when the process closes any descriptor of the file, so the
// lock file is opened once, here, and kept.
bool FarmStoreLock(FarmStore& store, pid_t& holder, std::string& error) {
  holder = 0;
  if (store.lock >= 0) return true;
  const int fd = openat(store.folder, kFarmLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + store.path + "/" + kFarmLockName + ": " + Reason(errno);
    return false;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) != 0) {
    const int failure = errno;
    if (failure == EACCES || failure == EAGAIN) {
      struct flock asked {};
      asked.l_type = F_WRLCK;
      asked.l_whence = SEEK_SET;
      holder = fcntl(fd, F_GETLK, &asked) == 0 && asked.l_type != F_UNLCK ? asked.l_pid : 0;
    }
    if (holder <= 0) {
      holder = 0;
      error = "cannot lock " + store.path + "/" + kFarmLockName + ": " + Reason(failure);
    }
    close(fd);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Only for people: the lock itself is what counts, so a failure here is none.
  const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) > 0;
  static_cast<void>(written);
  store.lock = fd;
  return true;
}

pid_t FarmStoreLockHolder(const FarmStore& store) {
  if (store.lock >= 0) return getpid();
  const int fd = openat(store.folder, kFarmLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock asked {};
  asked.l_type = F_WRLCK;
  asked.l_whence = SEEK_SET;
  // F_GETLK asks of a write lock on a descriptor open for reading only.
  const pid_t holder = fcntl(fd, F_GETLK, &asked) == 0 && asked.l_type != F_UNLCK ? asked.l_pid : 0;
  close(fd);
  return holder > 0 ? holder : 0;
}
