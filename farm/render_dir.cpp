// zanfi-farm's render folder on disk. See render_dir.h.
//
// Written by hand over openat and renameat: GLib's g_file_set_contents
// writes a whole file in one step, but only by name, and a name in a folder
// others share is exactly what must not decide where the bytes go.
#include "farm/render_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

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
// Folders, one part at a time
// ---------------------------------------------------------------------------
namespace {

// The most links one walk follows, as the kernel's own limit for a path.
constexpr int kMostLinks = 40;

bool Trusted(const struct stat& status) { return status.st_uid == geteuid() || status.st_uid == 0; }

// No one but its owner (the user or root) may rename in it, or it has the
// sticky bit, which keeps others from renaming what is the user's.
bool KeptFolder(const struct stat& status) {
  return Trusted(status) && ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

std::vector<std::string> PartsOf(const std::string& path) {
  std::vector<std::string> parts;
  gchar** split = g_strsplit(path.c_str(), "/", -1);
  for (gchar** part = split; *part != nullptr; ++part)
    if (**part != '\0' && std::strcmp(*part, ".") != 0) parts.emplace_back(*part);
  g_strfreev(split);
  return parts;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) path += "/" + name;
  return path.empty() ? "/" : path;
}

// The walk's folders so far: a descriptor (O_PATH) and a name each, "/"
// first.
struct Walk {
  std::vector<int> folders;
  std::vector<std::string> names;
  ~Walk() {
    for (const int fd : folders) close(fd);
  }
  void Up() {
    if (folders.size() < 2) return;
    close(folders.back());
    folders.pop_back();
    names.pop_back();
  }
  void Root() {
    while (folders.size() > 1) Up();
  }
};

// One part of the walk, made first when `make` allows it. -1 with the
// reason, else its descriptor (O_PATH, not followed).
int OpenPart(int folder, const std::string& name, bool make, int& failure) {
  int fd = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make && (mkdirat(folder, name.c_str(), 0755) == 0 || errno == EEXIST))
    fd = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  failure = fd < 0 ? errno : 0;
  return fd;
}

// The link `fd` (opened, not followed) is followed when it belongs to the
// user or to root: its target's parts go before the parts left, from "/"
// for an absolute one. false with the reason.
bool FollowLink(int fd, const struct stat& status, const std::string& where, int links, Walk& at,
                std::vector<std::string>& left, std::string& error) {
  char target[PATH_MAX];
  // The link opened is the one read: an empty name reads it.
  const ssize_t size = readlinkat(fd, "", target, sizeof target - 1);
  const int failure = errno;
  close(fd);
  if (!Trusted(status)) {
    error = "the link " + where + " belongs to another user";
    return false;
  }
  if (size <= 0 || links > kMostLinks) {
    error = "cannot follow the link " + where + (size <= 0 ? ": " + Reason(failure) : ": too many links");
    return false;
  }
  const std::string to(target, static_cast<std::size_t>(size));
  if (to[0] == '/') at.Root();
  const std::vector<std::string> more = PartsOf(to);
  left.insert(left.end(), more.rbegin(), more.rend());
  return true;
}

}  // namespace

int FarmWalkFolder(const std::string& path, FarmWalkMode mode, FarmFolderWalk& walk, std::string& error) {
  walk = FarmFolderWalk{};
  Walk at;
  at.folders.push_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.folders.back() < 0) {
    error = "cannot open /: " + Reason(errno);
    return -1;
  }
  std::vector<std::string> left = PartsOf(path);
  std::reverse(left.begin(), left.end());  // the next part is the last
  for (int links = 0; !left.empty();) {
    const std::string name = left.back();
    left.pop_back();
    if (name == "..") {
      at.Up();
      continue;
    }
    // A part made now and left by a later ".." would be made for nothing,
    // and what the ".." then reaches is not what the name says.
    const bool later = std::find(left.begin(), left.end(), "..") != left.end();
    const std::string where = Joined(at.names) + (at.names.empty() ? "" : "/") + name;
    int failure = 0;
    const int fd = OpenPart(at.folders.back(), name, mode == FarmWalkMode::Make && !later, failure);
    if (fd < 0) {
      const bool ahead = failure == ENOENT && mode != FarmWalkMode::Open;
      error.clear();
      if (!ahead) error.append("cannot open ").append(where).append(": ").append(Reason(failure));
      if (ahead && later)
        error.append(path).append(" goes up with .. from ").append(where).append(", which is not there yet");
      return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      error = "cannot open " + where + ": " + Reason(errno);
      close(fd);
      return -1;
    }
    if (S_ISLNK(status.st_mode)) {
      if (!FollowLink(fd, status, where, ++links, at, left, error)) return -1;
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      error = where + " is not a folder";
      close(fd);
      return -1;
    }
    if (walk.open.empty() && !KeptFolder(status))
      walk.open = where + (Trusted(status) ? " lets others rename what is in it" : " belongs to another user");
    at.folders.push_back(fd);
    at.names.push_back(name);
  }
  walk.path = Joined(at.names);
  const int folder = openat(at.folders.back(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) error = "cannot open " + walk.path + ": " + Reason(errno);
  return folder;
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------
FarmStore FarmStoreAdopt(int folder, const std::string& path) {
  FarmStore store;
  store.folder = folder;
  store.path = path;
  return store;
}

namespace {

// The folder a render's path names: the path itself, or its parent when it
// names the state file.
std::string RenderFolderOf(const std::string& path) {
  gchar* base = g_path_get_basename(path.c_str());
  const bool named = std::strcmp(base, kFarmStateName) == 0;
  g_free(base);
  if (!named) return path;
  gchar* parent = g_path_get_dirname(path.c_str());
  std::string folder = parent;
  g_free(parent);
  return folder;
}

// The state in the opened folder `folder` (`path` for messages), judged and
// read; false with the reason.
bool ReadState(int folder, const std::string& path, FarmState& read, std::string& error) {
  // Judged by what was opened: a link on the way that another user swaps
  // now changes nothing.
  struct stat status {};
  if (fstat(folder, &status) != 0 || !OwnAndClosed(status)) {
    // A shared folder with no state in it (/tmp) is no render's folder
    // first: whose it is says nothing to the user who named it.
    struct stat state {};
    const bool none = fstatat(folder, kFarmStateName, &state, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    error = none ? path + " is not a render's folder: it holds no " + kFarmStateName
                 : path + " belongs to another user, or others may write to it";
    return false;
  }
  std::string text;
  std::string why;
  if (!ReadAt(folder, kFarmStateName, kLargestState, text, status, why)) {
    error = why == Reason(ENOENT) ? path + " is not a render's folder: it holds no " + kFarmStateName
                                  : "cannot read " + path + "/" + kFarmStateName + ": " + why;
    return false;
  }
  if (!OwnAndClosed(status)) {
    error = path + "/" + kFarmStateName + " belongs to another user, or others may write to it";
    return false;
  }
  std::string reason;
  if (FarmParseState(text, read, reason)) return true;
  error = "damaged state in " + path + ": " + reason;
  return false;
}

}  // namespace

bool FarmStoreOpen(const std::string& path, FarmStore& store, FarmState& state, std::string& error) {
  FarmFolderWalk walk;
  std::string refused;
  const int folder = FarmWalkFolder(RenderFolderOf(path), FarmWalkMode::Open, walk, refused);
  if (folder < 0) {
    error = refused.find(" is not a folder") != std::string::npos ? path + " is not a render's folder" : refused;
    return false;
  }
  FarmState read;
  bool ok = ReadState(folder, walk.path, read, error);
  if (ok && read.config.engine == FarmEngine::Slurm && !walk.open.empty()) {
    error = "Slurm's nodes reach " + walk.path +
            " by its name, and another user could change what it leads to: " + walk.open;
    ok = false;
  }
  if (!ok) {
    close(folder);
    return false;
  }
  FarmStoreClose(store);
  store = FarmStoreAdopt(folder, walk.path);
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

bool FarmThenEnded(const FarmStore& store) {
  std::string log;
  std::string why;
  return FarmStoreRead(store, kFarmThenLog, log, why) && log.rfind("zanfi-farm: Then: ") != std::string::npos;
}

std::string FarmThenFailure(const FarmStore& store) {
  std::string log;
  std::string why;
  std::string how = "it did not run";
  if (FarmStoreRead(store, kFarmThenLog, log, why)) {
    const std::string said = "zanfi-farm: Then: ";
    const std::size_t at = log.rfind(said);
    if (at != std::string::npos) {
      how = log.substr(at + said.size());
      how = how.substr(0, how.find('\n'));
      how = how.substr(0, how.rfind(", "));
    }
  }
  return "Then failed: " + how + "; see " + store.path + "/" + kFarmThenLog;
}

bool FarmThenDone(const FarmStore& store) {
  std::string text;
  std::string why;
  return FarmStoreRead(store, kFarmThenEnd, text, why) && text == kFarmThenEndText;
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
