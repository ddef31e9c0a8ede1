// zanfi-farm's pool. See pool.h.
//
// Renders find each other by listing the folder and trying each ticket's
// lock without waiting: a ticket whose exclusive lock can be had belongs
// to a render that is gone, and goes. The order of renders is their
// tickets' names, which begin with the start time in microseconds, padded
// so that names sort as times do.
#include "farm/pool.h"

#include "farm/render_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTicketPrefix = "render-";
constexpr const char* kWantPrefix = "want-";
constexpr const char* kSlotPrefix = "slot-";
constexpr const char* kJoinPrefix = "join-";

// The renders alive in the pool as this one sees them.
struct PoolLook {
  long long least = 0;      // the least Jobs among them, this render's included
  std::size_t earlier = 0;  // renders started before this one
  std::size_t waiting = 0;  // of those, the ones a task of which waits for a slot
  std::size_t others = 0;   // every other render
};

int OpenIn(int folder, const std::string& name) {
  return openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

// Whether another process holds a lock on `name` that `operation` (tried
// without waiting) meets. A file that cannot be opened holds none.
bool Held(int folder, const std::string& name, int operation) {
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// The Jobs a ticket's name ends with: "START-PID-JOBS".
long long TicketJobs(const std::string& name) {
  const std::size_t dash = name.rfind('-');
  return dash == std::string::npos ? 0 : g_ascii_strtoll(name.c_str() + dash + 1, nullptr, 10);
}

PoolLook Look(const FarmPool& pool) {
  PoolLook look;
  look.least = pool.jobs;
  const int copy = dup(pool.folder);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) close(copy);
    return look;
  }
  // A duplicate shares the folder's offset, which the last look left at
  // its end.
  rewinddir(listing);
  const std::size_t prefix = std::strlen(kTicketPrefix);
  while (const dirent* entry = readdir(listing)) {
    const std::string file = entry->d_name;
    if (file.compare(0, prefix, kTicketPrefix) != 0) continue;
    const std::string name = file.substr(prefix);
    if (name == pool.name) continue;
    if (!Held(pool.folder, file, LOCK_EX)) {
      // Its render is gone, however it ended.
      unlinkat(pool.folder, file.c_str(), 0);
      unlinkat(pool.folder, (kWantPrefix + name).c_str(), 0);
      continue;
    }
    ++look.others;
    const long long jobs = TicketJobs(name);
    if (jobs > 0) look.least = std::min(look.least, jobs);
    if (name > pool.name) continue;
    ++look.earlier;
    if (Held(pool.folder, kWantPrefix + name, LOCK_SH)) ++look.waiting;
  }
  closedir(listing);
  return look;
}

void Want(FarmPool& pool) {
  if (pool.wanting) return;
  // Another render's look holds the mark for a moment at most.
  pool.wanting = flock(pool.want, LOCK_EX) == 0;
}

}  // namespace

std::string FarmPoolFolder(const char* runtime, const std::string& cache) {
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/zanfi-farm";
  return cache + "/zanfi-farm-pool";
}

bool FarmPoolJoin(FarmPool& pool, const std::string& path, long long jobs, std::string& error) {
  const std::size_t slash = path.rfind('/');
  FarmFolderWalk walk;
  const int parent = FarmWalkFolder(slash == 0 ? "/" : path.substr(0, slash), FarmWalkMode::Make, walk, error);
  if (parent < 0) return false;
  const std::string leaf = path.substr(slash + 1);
  if (mkdirat(parent, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + path + ": " + std::strerror(errno);
    close(parent);
    return false;
  }
  pool.folder = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int opened = errno;
  close(parent);
  struct stat status {};
  if (pool.folder < 0 || fstat(pool.folder, &status) != 0) {
    error = "cannot open " + path + ": " + std::strerror(pool.folder < 0 ? opened : errno);
    FarmPoolLeave(pool);
    return false;
  }
  if (status.st_uid != geteuid() || (status.st_mode & 022) != 0) {
    error = path + " belongs to another user or others may write to it";
    FarmPoolLeave(pool);
    return false;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%d-%lld", static_cast<long long>(g_get_real_time()),
                static_cast<int>(getpid()), jobs);
  pool.name = name;
  pool.jobs = jobs;
  // The ticket gets its name only once it is locked: a ticket seen
  // without its lock is taken for one whose render is gone.
  const std::string joining = kJoinPrefix + pool.name;
  pool.want = OpenIn(pool.folder, kWantPrefix + pool.name);
  pool.ticket = OpenIn(pool.folder, joining);
  if (pool.ticket < 0 || pool.want < 0 || flock(pool.ticket, LOCK_SH) != 0 ||
      renameat(pool.folder, joining.c_str(), pool.folder, (kTicketPrefix + pool.name).c_str()) != 0) {
    unlinkat(pool.folder, joining.c_str(), 0);
    error = "cannot join the pool in " + path + ": " + std::strerror(errno);
    FarmPoolLeave(pool);
    return false;
  }
  return true;
}

int FarmPoolTake(FarmPool& pool, std::size_t& ahead) {
  const PoolLook look = Look(pool);
  ahead = std::max<std::size_t>(look.earlier, look.others > 0 ? 1 : 0);
  // An earlier render that waits takes the next free slot.
  if (look.waiting > 0) {
    Want(pool);
    return -1;
  }
  for (long long slot = 0; slot < look.least; ++slot) {
    const int fd = OpenIn(pool.folder, kSlotPrefix + std::to_string(slot));
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    close(fd);
  }
  Want(pool);
  return -1;
}

bool FarmPoolMayKeep(const FarmPool& pool) {
  // A render with a smaller Jobs may have come: the slot may be one past it.
  const PoolLook look = Look(pool);
  return look.waiting == 0 && look.least >= pool.jobs;
}

void FarmPoolSated(FarmPool& pool) {
  if (!pool.wanting) return;
  flock(pool.want, LOCK_UN);
  pool.wanting = false;
}

void FarmPoolLeave(FarmPool& pool) {
  if (pool.folder >= 0 && !pool.name.empty()) {
    unlinkat(pool.folder, (kTicketPrefix + pool.name).c_str(), 0);
    unlinkat(pool.folder, (kWantPrefix + pool.name).c_str(), 0);
  }
  for (int* fd : {&pool.ticket, &pool.want, &pool.folder}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  pool.name.clear();
  pool.wanting = false;
}
