// File replacement. See file_replace.h.
//
// A name is walked a part at a time from a folder held open, and everything
// done at it afterwards is done relative to the folder it ends in, so that
// a link renamed into place meanwhile is never followed by the system on
// this program's behalf. Names are worked on in PATH_MAX buffers on the
// stack and a file is compared in chunks, so that a save needs no memory
// beyond the lists of extended attributes, which most files do not have.
#include "desktop/file_replace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
namespace {

struct ReplaceState {
  bool refuseAttributes = false;             // for tests: the new file takes no attribute
  void* (*allocate)(std::size_t) = nullptr;  // for tests: in place of std::malloc
};

ReplaceState g_replace;

constexpr time_t kLockWaitSeconds = 2;
constexpr int kMostLinks = 40;  // the kernel's own limit for one name

// Named: the file system or the system has no unnamed files; try a named one.
enum class Replaced { Done, Failed, InPlace, Named };

enum class Lookup { Found, Missing, Refused };

// ---------------------------------------------------------------------------
// Names and links
// ---------------------------------------------------------------------------
// Where a path leads: the folder it ends in, held open as an O_PATH
// descriptor, and the last part's name in that folder. Whatever is done at
// the name afterwards (the open, the new file, the rename) is done relative
// to that descriptor, in the folder whose links were judged, whatever is
// renamed on the way to it meanwhile.
struct Place {
  int folder = -1;  // -1 when a folder on the way is missing
  char name[NAME_MAX + 1] = {};
  struct stat info {};       // what is at the name, when it was found
  bool throughLink = false;  // the name itself was a link, followed
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { Hold(-1); }
  void Hold(int next) {
    if (folder >= 0) close(folder);
    folder = next;
  }
  void Reset() {
    Hold(-1);
    name[0] = '\0';
    throughLink = false;
  }
};

// A link is followed when the one who made it could as well have written
// the file it leads to, or when no one else could have put it there.
// Otherwise another user could make a save overwrite any file the user may
// write; the kernel refuses such links in sticky shared folders only, and
// only where protected_symlinks is on. A folder that its group may write
// counts as shared too. folder is the one the link stands in.
bool LinkTrusted(const struct stat& link, int folder) {
  if (link.st_uid == geteuid() || link.st_uid == 0) return true;
  struct stat place {};
  if (fstat(folder, &place) != 0) return false;
  return link.st_uid == place.st_uid || (place.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks path a part at a time, from the working folder or "/", opening
// each part without following it. Every link met, at the name or in place
// of a folder, is judged in the folder it stands in by what was opened, and
// its text is read from that same descriptor, so that the link judged is
// the link read; the text then takes the link's place in what is left to
// walk. The kernel's resolution would follow folder links unjudged and
// leave a moment between the judging and the reading, and openat2's
// RESOLVE_NO_SYMLINKS refuses every link, the user's own too: so the walk
// is made here. Found: place.info is what is at place.name; Missing: the
// name, or a folder on the way (then place.folder is -1), is not there.
Lookup LookUp(const char* path, Place& place) {
  place.Reset();
  char rest[PATH_MAX];  // the parts still to walk
  std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof rest) return Lookup::Refused;
  std::memcpy(rest, path, length + 1);
  place.Hold(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (place.folder < 0) return Lookup::Refused;
  const char* at = rest;
  int links = 0;
  for (;;) {
    while (*at == '/') ++at;
    // A path that ends in a slash, ".", or ".." names a folder, never a file.
    if (*at == '\0') return Lookup::Refused;
    const char* slash = std::strchr(at, '/');
    const bool last = slash == nullptr;
    std::size_t partLength = last ? std::strlen(at) : static_cast<std::size_t>(slash - at);
    if (partLength > NAME_MAX) return Lookup::Refused;
    char part[NAME_MAX + 1];
    std::memcpy(part, at, partLength);
    part[partLength] = '\0';
    if (last && (std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0)) return Lookup::Refused;
    if (last) std::memcpy(place.name, part, partLength + 1);
    // Most parts are no links, and one call tells so: a folder opened as
    // one, or a last part that is none. Anything else is opened below and
    // judged by what was opened, whatever it was a moment before.
    struct stat info {};
    int found = last ? fstatat(place.folder, part, &info, AT_SYMLINK_NOFOLLOW)
                     : openat(place.folder, part, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (found < 0 && errno == ENOENT) {
      if (!last) place.Hold(-1);
      return Lookup::Missing;
    }
    // ENOTDIR: a part before the last that is no folder, such as a link.
    if (found < 0 && (last || errno != ENOTDIR)) return Lookup::Refused;
    if (!last && found >= 0) {
      place.Hold(found);
      at = slash;
      continue;
    }
    if (last && !S_ISLNK(info.st_mode)) {
      place.info = info;
      return Lookup::Found;
    }
    int fd = openat(place.folder, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Lookup::Missing : Lookup::Refused;
    if (fstat(fd, &info) != 0) {
      close(fd);
      return Lookup::Refused;
    }
    if (S_ISLNK(info.st_mode)) {
      char text[PATH_MAX];
      ssize_t got = -1;
      if (++links <= kMostLinks && LinkTrusted(info, place.folder)) got = readlinkat(fd, "", text, sizeof text);
      close(fd);
      if (got <= 0 || got >= static_cast<ssize_t>(sizeof text)) return Lookup::Refused;
      auto textLength = static_cast<std::size_t>(got);
      // The text, then what was left after the link.
      std::size_t after = last ? 0 : std::strlen(slash);
      if (textLength + after >= sizeof text) return Lookup::Refused;
      std::memcpy(text + textLength, last ? "" : slash, after + 1);
      std::memcpy(rest, text, textLength + after + 1);
      at = rest;
      if (last) place.throughLink = true;
      // A relative text goes on from the link's own folder.
      if (rest[0] == '/') {
        place.Hold(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (place.folder < 0) return Lookup::Refused;
      }
      continue;
    }
    if (last) {
      close(fd);
      place.info = info;
      return Lookup::Found;
    }
    if (!S_ISDIR(info.st_mode)) {
      close(fd);
      return Lookup::Refused;
    }
    place.Hold(fd);
    at = slash;
  }
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------
timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec LockDeadline() {
  timespec deadline = Now();
  deadline.tv_sec += kLockWaitSeconds;
  return deadline;
}

// flock has no time-out, and a timer signal to break a blocking one would
// take a process-wide signal from the program; so the lock is tried, and
// tried again after short, growing pauses until the deadline. Without
// contention the first try takes it.
bool LockBy(int fd, int how, const timespec& deadline) {
  long pause = 50000;  // nanoseconds
  for (;;) {
    if (flock(fd, how | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // A file system that keeps no locks (EINVAL, EOPNOTSUPP) is saved to
    // as it was before locks; only a lack of lock records is a failure.
    if (errno != EWOULDBLOCK) return errno != ENOLCK;
    timespec now = Now();
    long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                     (static_cast<long long>(deadline.tv_nsec) - now.tv_nsec);
    if (left <= 0) return false;
    timespec nap{0, static_cast<long>(std::min<long long>(pause, left))};
    nanosleep(&nap, nullptr);
    pause = std::min(pause * 2, 10L * 1000 * 1000);
  }
}

// ---------------------------------------------------------------------------
// Comparing and writing
// ---------------------------------------------------------------------------
// True when the file already holds exactly these bytes. A save most often
// stores what was loaded; leaving such a file alone spares the disk a write
// and a flush. Any doubt (a read that fails) means writing.
bool HoldsAlready(int fd, const struct stat& file, const char* bytes, std::size_t size) {
  if (static_cast<unsigned long long>(file.st_size) != size) return false;
  char chunk[65536];
  std::size_t at = 0;
  while (at < size) {
    ssize_t got = pread(fd, chunk, std::min(sizeof chunk, size - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (std::memcmp(chunk, bytes + at, static_cast<std::size_t>(got)) != 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* bytes, std::size_t size, off_t at) {
  while (size > 0) {
    ssize_t put = pwrite(fd, bytes, size, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
    at += put;
  }
  return true;
}

// For a file that a rename would change. Room for a longer text is taken
// before the first byte changes, so that a full disk leaves the file as it
// was; an error while writing can still leave it part-written.
bool RewriteInPlace(int fd, const char* bytes, std::size_t size, off_t oldSize) {
  if (static_cast<off_t>(size) > oldSize && posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) return false;
  return WriteAll(fd, bytes, size, 0) && ftruncate(fd, static_cast<off_t>(size)) == 0 && fsync(fd) == 0;
}

// ---------------------------------------------------------------------------
// Extended attributes
// ---------------------------------------------------------------------------
// One buffer of fd's attribute names, or of one attribute's value, to be
// freed with std::free; a null buffer with length 0 when there is none. The
// size is asked first and asked again when it grew in between.
struct Bytes {
  char* data = nullptr;
  std::size_t length = 0;
};

// Null with errno ENOMEM when there is no memory.
char* Allocate(std::size_t size) {
  void* block = g_replace.allocate != nullptr ? g_replace.allocate(size) : std::malloc(size);
  if (block == nullptr) errno = ENOMEM;
  return static_cast<char*>(block);
}

bool ListNames(int fd, Bytes& names) {
  for (;;) {
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // a file system without attributes
    if (size == 0) return true;
    names.data = Allocate(static_cast<std::size_t>(size));
    if (names.data == nullptr) return false;
    ssize_t got = flistxattr(fd, names.data, static_cast<std::size_t>(size));
    if (got >= 0) {
      names.length = static_cast<std::size_t>(got);
      return true;
    }
    std::free(names.data);
    names.data = nullptr;
    if (errno != ERANGE) return false;
  }
}

// false with errno ENODATA when fd has no such attribute.
bool GetValue(int fd, const char* name, Bytes& value) {
  for (;;) {
    ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    if (size == 0) return true;
    value.data = Allocate(static_cast<std::size_t>(size));
    if (value.data == nullptr) return false;
    ssize_t got = fgetxattr(fd, name, value.data, static_cast<std::size_t>(size));
    if (got >= 0) {
      value.length = static_cast<std::size_t>(got);
      return true;
    }
    std::free(value.data);
    value.data = nullptr;
    if (errno != ERANGE) return false;
  }
}

bool Listed(const Bytes& names, const char* name) {
  for (std::size_t at = 0; at < names.length; at += std::strlen(names.data + at) + 1) {
    if (std::strcmp(names.data + at, name) == 0) return true;
  }
  return false;
}

// Gives the new file exactly the old one's attributes: its POSIX ACL
// (system.posix_acl_access), its security label and its user.* and other
// attributes, all that the user may see. One the new file got by itself,
// such as an ACL from the folder's default ACL, is removed; one it already
// has with the same value is left as it is, since setting a security label
// may need a privilege that keeping it does not. InPlace when one cannot be
// kept; Failed when there was no memory to read them, which says nothing
// about the new file, so that the save fails and the old bytes stay rather
// than being rewritten in place.
Replaced CopyAttributes(int from, int to) {
  Bytes oldNames;
  Bytes newNames;
  bool kept = ListNames(from, oldNames) && ListNames(to, newNames);
  bool noMemory = !kept && errno == ENOMEM;
  for (std::size_t at = 0; kept && at < newNames.length; at += std::strlen(newNames.data + at) + 1) {
    const char* name = newNames.data + at;
    if (Listed(oldNames, name)) continue;
    kept = !g_replace.refuseAttributes && (fremovexattr(to, name) == 0 || errno == ENODATA);
  }
  for (std::size_t at = 0; kept && at < oldNames.length; at += std::strlen(oldNames.data + at) + 1) {
    const char* name = oldNames.data + at;
    Bytes value;
    Bytes present;
    // One that went away since the listing has nothing to keep.
    if (!GetValue(from, name, value)) {
      noMemory = errno == ENOMEM;
      kept = errno == ENODATA;
      continue;
    }
    bool same = GetValue(to, name, present) && present.length == value.length &&
                (value.length == 0 || std::memcmp(present.data, value.data, value.length) == 0);
    if (!same) kept = !g_replace.refuseAttributes && fsetxattr(to, name, value.data, value.length, 0) == 0;
    std::free(value.data);
    std::free(present.data);
  }
  std::free(oldNames.data);
  std::free(newNames.data);
  if (kept) return Replaced::Done;
  return noMemory ? Replaced::Failed : Replaced::InPlace;
}

// ---------------------------------------------------------------------------
// The new file
// ---------------------------------------------------------------------------
bool DeniedHere() { return errno == EACCES || errno == EPERM; }

// A file mounted over the target (a single-file bind mount) takes no rename
// and is reached only through itself: EBUSY, or EXDEV from some file systems.
Replaced RenameRefused() { return errno == EBUSY || errno == EXDEV ? Replaced::InPlace : Replaced::Failed; }

// Gives the new file the old one's group, the text, the old one's
// attributes and its mode, and flushes it. InPlace when the group cannot be
// kept (the user is not in it) or an attribute cannot; Failed also when
// there was no memory to read the attributes. The attributes come
// after the write, which may clear some (a file capability), and the mode
// comes last because, for an unprivileged user, a change of group, a write
// and a new ACL all clear the setuid and setgid bits.
Replaced FillNewFile(int out, int old, const struct stat& file, const char* bytes, std::size_t size) {
  struct stat made {};
  if (fstat(out, &made) != 0) return Replaced::Failed;
  if (made.st_gid != file.st_gid && fchown(out, static_cast<uid_t>(-1), file.st_gid) != 0) return Replaced::InPlace;
  if (!WriteAll(out, bytes, size, 0)) return Replaced::Failed;
  Replaced copied = CopyAttributes(old, out);
  if (copied != Replaced::Done) return copied;
  if (fchmod(out, file.st_mode & 07777) != 0 || fsync(out) != 0) return Replaced::Failed;
  return Replaced::Done;
}

// ".NAME" for the name, with room after it for a suffix of up to seven
// bytes; returns where the suffix goes.
using HiddenName = char[NAME_MAX + 9];
char* Hide(const char* name, HiddenName& temp) {
  std::size_t length = std::strlen(name);
  temp[0] = '.';
  std::memcpy(temp + 1, name, length + 1);
  return temp + 1 + length;
}

// Removes the ".NAME.new" that a save killed between naming its new file
// and renaming it left, when it is the user's own: any other is someone
// else's. Called under the file's lock, which every save holds through
// those two steps, so no save of the file is between them now.
void RemoveLeftover(int folder, char* temp, char* suffix) {
  std::memcpy(suffix, ".new", 5);
  struct stat left {};
  if (fstatat(folder, temp, &left, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(left.st_mode) && left.st_uid == geteuid()) {
    unlinkat(folder, temp, 0);
  }
}

// The new file without a name (O_TMPFILE) until it is whole on disk, then
// named ".NAME.new", the same name at every save, and renamed. A crash
// before the naming leaves nothing; one between naming and renaming leaves
// that one name, which the next save removes. Only the user's own such file
// is removed: any other is someone else's, and a unique name is taken.
Replaced ReplaceThroughUnnamed(const Place& place, char* temp, char* suffix, int old, const struct stat& file,
                               const char* bytes, std::size_t size) {
  // The name comes through /proc: without it the file would be written only
  // to be dropped.
  if (access("/proc/self/fd", F_OK) != 0) return Replaced::Named;
  int out = openat(place.folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (out < 0) return DeniedHere() ? Replaced::InPlace : Replaced::Named;
  // fsync reports the write errors that close would, and the descriptor
  // stays open because /proc names the file through it.
  Replaced result = FillNewFile(out, old, file, bytes, size);
  if (result == Replaced::Done) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", out);
    RemoveLeftover(place.folder, temp, suffix);
    if (linkat(AT_FDCWD, self, place.folder, temp, AT_SYMLINK_FOLLOW) != 0) {
      // A full disk fails a named file too. Anything else, such as another
      // user's ".NAME.new", leaves a unique name to try.
      result = errno == ENOSPC || errno == EDQUOT ? Replaced::Failed : Replaced::Named;
    } else if (renameat(place.folder, temp, place.folder, place.name) != 0) {
      result = RenameRefused();
      unlinkat(place.folder, temp, 0);
    }
  }
  close(out);
  return result;
}

// A new file under a unique name ".NAME.XXXXXX" in folder, made as mkostemp
// makes one; by hand because glibc has no mkostemp relative to a folder's
// descriptor, and a path to the folder could lead elsewhere by now.
int MakeUnique(int folder, char* temp, char* suffix) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      random = static_cast<unsigned long long>(Now().tv_nsec) * 2654435761ULL + static_cast<unsigned>(attempt);
    }
    suffix[0] = '.';
    for (int i = 1; i <= 6; ++i, random /= sizeof kLetters - 1) suffix[i] = kLetters[random % (sizeof kLetters - 1)];
    suffix[7] = '\0';
    int out = openat(folder, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0 || errno != EEXIST) return out;
  }
  return -1;
}

// The new file under a unique name, as GLib makes it.
Replaced ReplaceThroughNamed(const Place& place, char* temp, char* suffix, int old, const struct stat& file,
                             const char* bytes, std::size_t size) {
  int out = MakeUnique(place.folder, temp, suffix);
  if (out < 0) return DeniedHere() ? Replaced::InPlace : Replaced::Failed;
  Replaced result = FillNewFile(out, old, file, bytes, size);
  if (close(out) != 0 && result == Replaced::Done) result = Replaced::Failed;
  if (result == Replaced::Done && renameat(place.folder, temp, place.folder, place.name) != 0) {
    result = RenameRefused();
  }
  if (result != Replaced::Done) unlinkat(place.folder, temp, 0);
  return result;
}

// Writes bytes to a new file in the target's folder and renames it over the
// target, the file old describes at place. The new file is flushed before
// the rename, so that the name gives the old bytes or the new ones.
//
// By hand rather than g_file_set_contents, which takes the same steps: GLib
// ends the process when memory runs out, where this service reports it; it
// neither follows a link to its target nor keeps the file's group, ACL and
// attributes; and a crash at any moment of its write leaves its temporary
// file behind.
Replaced ReplaceByRename(const Place& place, int old, const struct stat& file, const char* bytes, std::size_t size) {
  if (file.st_nlink > 1 || file.st_uid != geteuid()) return Replaced::InPlace;
  HiddenName temp;
  char* suffix = Hide(place.name, temp);
  Replaced result = ReplaceThroughUnnamed(place, temp, suffix, old, file, bytes, size);
  if (result == Replaced::Named) result = ReplaceThroughNamed(place, temp, suffix, old, file, bytes, size);
  return result;
}

// The file to save into, locked: fd's own, or, for TheNamed, the one the
// name leads to by now, which another saver's rename may have put there
// while this one waited for the lock. -1 when there is none to write, or no
// lock in time; then nothing is locked. place is where the name leads to
// it, or holds no folder for the one open rewritten where it is.
int LockTarget(int fd, const char* path, FileTarget want, Place& place, struct stat& file) {
  const timespec deadline = LockDeadline();
  int held = fd;
  for (;;) {
    if (!LockBy(held, LOCK_EX, deadline) || fstat(held, &file) != 0) break;
    Lookup found = LookUp(path, place);
    if (found == Lookup::Found && place.info.st_dev == file.st_dev && place.info.st_ino == file.st_ino) return held;
    if (want == FileTarget::TheOneOpen || found != Lookup::Found) {
      // The one open still has a name elsewhere: it is what the caller has
      // open, and it is rewritten where it is, leaving the name's file alone.
      // No name leads to it any more: a save into it would be lost.
      if (want == FileTarget::TheOneOpen && found != Lookup::Refused && file.st_nlink > 0) {
        place.Reset();
        return held;
      }
      break;
    }
    flock(held, LOCK_UN);
    if (held != fd) close(held);
    held = FileOpen(path, O_RDWR);
    if (held < 0) held = FileOpen(path, O_WRONLY);
    if (held < 0) return -1;
  }
  flock(held, LOCK_UN);
  if (held != fd) close(held);
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and reading
// ---------------------------------------------------------------------------
int FileOpen(const char* path, int flags) {
  Place place;
  Lookup found = LookUp(path, place);
  if (found == Lookup::Refused || (found == Lookup::Found && !S_ISREG(place.info.st_mode))) return -1;
  // Never a file made at the far end of a link: that is where someone else
  // may have pointed it.
  if (found == Lookup::Missing && (place.throughLink || (flags & O_CREAT) == 0 || place.folder < 0)) return -1;
  if (place.throughLink) flags &= ~O_CREAT;
  // In the folder the walk ended in. O_NOFOLLOW: a link put at the name
  // since the walk is not followed. O_NONBLOCK: a FIFO put there is not
  // waited on (it is then refused, as it is not a regular file); on a
  // regular file it changes nothing.
  int fd = openat(place.folder, place.name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool FileLockForReading(int fd) { return LockBy(fd, LOCK_SH, LockDeadline()); }

void FileUnlock(int fd) { flock(fd, LOCK_UN); }

// ---------------------------------------------------------------------------
// Replacing
// ---------------------------------------------------------------------------
bool FileReplace(int fd, const char* path, const char* bytes, std::size_t size, FileTarget target) {
  Place place;
  struct stat file {};
  int held = LockTarget(fd, path, target, place, file);
  if (held < 0) return false;
  const bool named = place.folder >= 0;
  bool done = HoldsAlready(held, file, bytes, size);
  if (done && named) {
    // The file is left alone, but not a leftover of a killed save beside it.
    HiddenName temp;
    RemoveLeftover(place.folder, temp, Hide(place.name, temp));
  }
  if (!done) {
    Replaced result = named ? ReplaceByRename(place, held, file, bytes, size) : Replaced::InPlace;
    done = result == Replaced::Done || (result == Replaced::InPlace && RewriteInPlace(held, bytes, size, file.st_size));
  }
  flock(held, LOCK_UN);
  if (held != fd) close(held);
  return done;
}

void FileReplaceRefuseAttributes(bool on) { g_replace.refuseAttributes = on; }

void FileReplaceSetAllocator(void* (*allocate)(std::size_t size)) { g_replace.allocate = allocate; }
