// Settings file: the one process-wide SettingsFile, its in-place parser and
// its composer.
//
// The parser and the composer work on bytes in memory; the file edge opens,
// reads once, and at close writes a new file that replaces the old one. Every request for
// memory goes through Allocate or ArenaAllocate, so that running out of
// memory is a result here and never an exception, and so that tests can make
// any one request fail.
#include "desktop/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
namespace {

struct ArenaChunk {
  ArenaChunk* next;
};

struct SettingsFile {
  int stream = -1;
  bool writable = false;  // false for a read-only stream or a text that parsed only in part
  bool inMemory = false;  // opened by SettingsOpenText: close never reaches a disk
  bool created = false;   // made by SettingsCreate: close replaces the file even without a write
  // A selection or write that ran out of memory: the file on disk would miss
  // a change the caller made, so close leaves it as it is.
  bool lostChange = false;
  const char* path = nullptr;  // as given to open or create; for a failed open, remembered
  std::int32_t changed = 0;
  char* text = nullptr;
  SettingsEncoding encoding = SettingsEncoding::Native;
  SettingsEntryList entries;
  SettingsEntry* currentGroup = nullptr;
  const char* pendingName = nullptr;
  std::size_t pendingLength = 0;
  SettingsArena arena;
  long failAllocation = 0;  // counts down to the request that fails; 0 is off
};

SettingsFile g_settings;

constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kLargestChunk = std::size_t{32} << 20;
// From this size on a block is asked for in huge pages: a large file's text
// and entries otherwise cost a page fault every 4 KiB, more than the parse;
// without them a start on a 100 MB file takes over twice as long.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = 2 * kHugePage;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The scans stop at a line end or, for a key, at "=" as well. strcspn also
// stops at NUL, so the terminator placed after the text bounds every scan
// without a length check.
char* SkipToLineEnd(char* p) { return p + std::strcspn(p, "\n\r"); }
char* SkipToKeyEnd(char* p) { return p + std::strcspn(p, "=\n\r"); }
char* SkipToNameEnd(char* p) { return p + std::strcspn(p, "]\n\r"); }

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
bool RequestAllowed() {
  SettingsFile& g = g_settings;
  return !(g.failAllocation > 0 && --g.failAllocation == 0);
}

void* AllocateBlock(std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size >= kHugeFrom && size <= static_cast<std::size_t>(-1) - kHugePage) {
    std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
  }
#endif
  return std::malloc(size);
}

void* Allocate(std::size_t size) {
  if (!RequestAllowed()) return nullptr;
  return AllocateBlock(size);
}

void* ArenaAllocate(SettingsArena& arena, std::size_t size) {
  if (!RequestAllowed()) return nullptr;
  constexpr std::size_t align = alignof(SettingsEntry);
  std::size_t rounded = (size + align - 1) & ~(align - 1);
  if (rounded < size) return nullptr;
  if (static_cast<std::size_t>(arena.end - arena.next) < rounded) {
    std::size_t chunkSize = arena.chunkSize == 0 ? kFirstChunk : arena.chunkSize * 2;
    if (chunkSize > kLargestChunk) chunkSize = kLargestChunk;
    constexpr std::size_t header = (sizeof(ArenaChunk) + align - 1) & ~(align - 1);
    if (rounded > chunkSize - header) {
      if (rounded > static_cast<std::size_t>(-1) - header) return nullptr;
      chunkSize = rounded + header;
    }
    auto* chunk = static_cast<ArenaChunk*>(AllocateBlock(chunkSize));
    if (chunk == nullptr) return nullptr;
    chunk->next = static_cast<ArenaChunk*>(arena.chunks);
    arena.chunks = chunk;
    arena.next = reinterpret_cast<char*>(chunk) + header;
    arena.end = reinterpret_cast<char*>(chunk) + chunkSize;
    if (chunkSize > arena.chunkSize) arena.chunkSize = chunkSize;
  }
  void* result = arena.next;
  arena.next += rounded;
  return result;
}

SettingsEntry* NewEntry(SettingsArena& arena, EntryKind kind, const char* key, std::size_t keyLength, const char* text,
                        std::size_t textLength) {
  auto* entry = static_cast<SettingsEntry*>(ArenaAllocate(arena, sizeof(SettingsEntry)));
  if (entry == nullptr) return nullptr;
  *entry = SettingsEntry{nullptr, nullptr, key, text, keyLength, textLength, kind};
  return entry;
}

void Append(SettingsEntryList& list, SettingsEntry* entry) {
  entry->previous = list.last;
  entry->next = nullptr;
  if (list.last != nullptr) {
    list.last->next = entry;
  } else {
    list.first = entry;
  }
  list.last = entry;
}

// Null `before` appends at the end.
void InsertBefore(SettingsEntryList& list, SettingsEntry* before, SettingsEntry* entry) {
  if (before == nullptr) {
    Append(list, entry);
    return;
  }
  entry->next = before;
  entry->previous = before->previous;
  if (before->previous != nullptr) {
    before->previous->next = entry;
  } else {
    list.first = entry;
  }
  before->previous = entry;
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualIgnoringAsciiCase(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  if (aLength != bLength) return false;
  for (std::size_t i = 0; i < aLength; ++i) {
    if (a[i] != b[i] && ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// An arena copy of text, zero-terminated.
const char* ArenaCopy(const char* text, std::size_t length) {
  SettingsFile& g = g_settings;
  if (length == static_cast<std::size_t>(-1)) return nullptr;
  auto* copy = static_cast<char*>(ArenaAllocate(g.arena, length + 1));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

std::string CopyOrEmpty(const std::string& text) {
  try {
    return text;
  } catch (...) {
    return std::string();
  }
}

// ---------------------------------------------------------------------------
// The open file
// ---------------------------------------------------------------------------
bool IsOpen() {
  const SettingsFile& g = g_settings;
  return g.stream >= 0 || g.path != nullptr || g.inMemory;
}

// The first KeyValue of the current section whose key matches, or null;
// then sectionEnd is the header that ends the section (null: the list's end),
// before which a new key goes.
SettingsEntry* FindKey(const char* key, std::size_t keyLength, SettingsEntry*& sectionEnd) {
  const SettingsFile& g = g_settings;
  SettingsEntry* entry = g.currentGroup != nullptr ? g.currentGroup->next : g.entries.first;
  for (; entry != nullptr && entry->kind != EntryKind::GroupHeader; entry = entry->next) {
    if (entry->kind == EntryKind::KeyValue && EqualIgnoringAsciiCase(entry->key, entry->keyLength, key, keyLength)) {
      return entry;
    }
  }
  sectionEnd = entry;
  return nullptr;
}

// Takes ownership of buffer (length bytes and one spare) as the file text.
void LoadText(char* buffer, std::size_t length) {
  SettingsFile& g = g_settings;
  g.text = buffer;
  // A text that parsed only in part must never be written back over the
  // whole file, so it is kept from the disk as if it were read-only.
  if (!SettingsParseText(buffer, length, g.arena, g.entries)) g.writable = false;
}

// Reads the open stream after its byte-order mark, if any, as the file text.
void ReadStream(int fd) {
  SettingsFile& g = g_settings;
  struct stat info {};
  off_t size = fstat(fd, &info) == 0 ? info.st_size : 0;
  if (size > 2) {
    unsigned char mark[3] = {};
    if (read(fd, mark, 3) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
      g.encoding = SettingsEncoding::Utf8;
      size -= 3;
    } else {
      lseek(fd, 0, SEEK_SET);
    }
  }
  if (size <= 0) return;
  if (static_cast<unsigned long long>(size) >= static_cast<std::size_t>(-1)) return;
  auto* buffer = static_cast<char*>(Allocate(static_cast<std::size_t>(size) + 1));
  if (buffer == nullptr) return;
  ssize_t got = read(fd, buffer, static_cast<std::size_t>(size));
  LoadText(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

// ---------------------------------------------------------------------------
// Writing out
// ---------------------------------------------------------------------------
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

// For a file that a rename would change: another name links to it, another
// user owns it, or its folder takes no new file. Room for a longer text is
// taken before the first byte changes, so that a full disk leaves the file as
// it was; an error while writing can still leave it part-written.
void RewriteInPlace(int fd, const char* bytes, std::size_t size, off_t oldSize) {
  if (static_cast<off_t>(size) > oldSize && posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) return;
  if (!WriteAll(fd, bytes, size, 0)) return;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return;
  fsync(fd);
}

// Named: the file system or the system has no unnamed files; try a named one.
enum class Replaced { Done, Failed, InPlace, Named };

bool DeniedHere() { return errno == EACCES || errno == EPERM; }

// A file mounted over the target (a single-file bind mount) takes no rename
// and is reached only through itself: EBUSY, or EXDEV from some file systems.
Replaced RenameRefused() { return errno == EBUSY || errno == EXDEV ? Replaced::InPlace : Replaced::Failed; }

// Gives the new file the old one's group, its text and the old one's mode,
// and flushes it. InPlace when the group cannot be kept: the user is not in
// it. The mode comes last because, for an unprivileged user, both a change
// of group and a write clear the setuid and setgid bits.
Replaced FillNewFile(int out, const struct stat& file, const char* bytes, std::size_t size) {
  struct stat made {};
  if (fstat(out, &made) != 0) return Replaced::Failed;
  if (made.st_gid != file.st_gid && fchown(out, static_cast<uid_t>(-1), file.st_gid) != 0) return Replaced::InPlace;
  if (!WriteAll(out, bytes, size, 0) || fchmod(out, file.st_mode & 07777) != 0 || fsync(out) != 0)
    return Replaced::Failed;
  return Replaced::Done;
}

// The new file without a name (O_TMPFILE) until it is whole on disk, then
// named ".NAME.new", the same name at every save, and renamed. A crash
// before the naming leaves nothing; one between naming and renaming leaves
// that one name, which the next save removes. Every file found under it is
// whole, so two programs saving at once cannot rename a part.
Replaced ReplaceThroughUnnamed(const char* folder, char* temp, char* suffix, const char* target,
                               const struct stat& file, const char* bytes, std::size_t size) {
  // The name comes through /proc: without it the file would be written only
  // to be dropped.
  if (access("/proc/self/fd", F_OK) != 0) return Replaced::Named;
  int out = open(folder, O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (out < 0) return DeniedHere() ? Replaced::InPlace : Replaced::Named;
  // fsync reports the write errors that close would, and the descriptor
  // stays open because /proc names the file through it.
  Replaced result = FillNewFile(out, file, bytes, size);
  if (result == Replaced::Done) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", out);
    std::memcpy(suffix, ".new", 5);
    unlink(temp);
    if (linkat(AT_FDCWD, self, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) != 0) {
      // A full disk fails a named file too. Anything else, such as another
      // user's ".NAME.new" that a sticky folder keeps from being removed,
      // leaves a unique name to try.
      result = errno == ENOSPC || errno == EDQUOT ? Replaced::Failed : Replaced::Named;
    } else if (rename(temp, target) != 0) {
      result = RenameRefused();
      unlink(temp);
    }
  }
  close(out);
  return result;
}

// The new file under a unique name from mkostemp, as GLib makes it.
Replaced ReplaceThroughNamed(char* temp, char* suffix, const char* target, const struct stat& file, const char* bytes,
                             std::size_t size) {
  std::memcpy(suffix, ".XXXXXX", 8);
  int out = mkostemp(temp, O_CLOEXEC);
  if (out < 0) return DeniedHere() ? Replaced::InPlace : Replaced::Failed;
  Replaced result = FillNewFile(out, file, bytes, size);
  if (close(out) != 0 && result == Replaced::Done) result = Replaced::Failed;
  if (result == Replaced::Done && rename(temp, target) != 0) result = RenameRefused();
  if (result != Replaced::Done) unlink(temp);
  return result;
}

// Writes bytes to a new file in the target's folder and renames it over the
// target: the file behind path and any symbolic links, which is the open
// file that file describes. The new file is flushed before the rename, so
// that the name gives the old bytes or the new ones, never a part.
//
// By hand rather than g_file_set_contents, which takes the same steps: GLib
// ends the process when memory runs out, where this service reports it; it
// neither follows a link to its target nor keeps the file's group; and a
// crash at any moment of its write leaves its temporary file behind.
Replaced ReplaceFile(const struct stat& file, const char* path, const char* bytes, std::size_t size) {
  // No name leads to the open file any more: a save into it would be lost.
  if (file.st_nlink == 0) return Replaced::Failed;
  if (!S_ISREG(file.st_mode) || file.st_nlink > 1 || file.st_uid != geteuid()) return Replaced::InPlace;
  const char* target = path;
  char* resolved = nullptr;
  struct stat named {};
  if (lstat(path, &named) != 0) return Replaced::Failed;
  if (S_ISLNK(named.st_mode)) {
    resolved = static_cast<char*>(Allocate(PATH_MAX));
    if (resolved == nullptr) return Replaced::Failed;
    if (realpath(path, resolved) == nullptr || stat(resolved, &named) != 0) {
      std::free(resolved);
      return Replaced::Failed;
    }
    target = resolved;
  }
  // The name now leads to another file than the one read, which still has a
  // name elsewhere: the one read is what the caller has open, and it is
  // rewritten where it is, leaving the other alone.
  if (named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
    std::free(resolved);
    return Replaced::InPlace;
  }
  // One buffer for the folder ("." for a bare name) and ".NAME" plus a
  // suffix of up to seven bytes in it.
  const char* slash = std::strrchr(target, '/');
  std::size_t folderLength = slash == nullptr ? 0 : static_cast<std::size_t>(slash + 1 - target);
  std::size_t targetLength = std::strlen(target);
  auto* names = static_cast<char*>(Allocate(2 * targetLength + 12));
  if (names == nullptr) {
    std::free(resolved);
    return Replaced::Failed;
  }
  char* folder = names;
  char* temp = names + targetLength + 2;
  if (folderLength == 0) {
    std::memcpy(folder, ".", 2);
  } else {
    std::memcpy(folder, target, folderLength);
    folder[folderLength] = '\0';
  }
  std::memcpy(temp, target, folderLength);
  temp[folderLength] = '.';
  std::memcpy(temp + folderLength + 1, target + folderLength, targetLength - folderLength);
  char* suffix = temp + targetLength + 1;
  Replaced result = ReplaceThroughUnnamed(folder, temp, suffix, target, file, bytes, size);
  if (result == Replaced::Named) result = ReplaceThroughNamed(temp, suffix, target, file, bytes, size);
  std::free(names);
  std::free(resolved);
  return result;
}

// True when the file already holds exactly these bytes. The front end
// saves at every render, most often the settings it loaded; leaving such a
// file alone spares the disk a write and a flush on every click. Any doubt
// (no memory, a read that fails) means writing.
bool HoldsAlready(int fd, const struct stat& file, const char* bytes, std::size_t size) {
  if (!S_ISREG(file.st_mode) || static_cast<unsigned long long>(file.st_size) != size) return false;
  if (size == 0) return true;
  auto* held = static_cast<char*>(Allocate(size));
  if (held == nullptr) return false;
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, held + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool same = got == size && std::memcmp(held, bytes, size) == 0;
  std::free(held);
  return same;
}

void WriteOut(int fd, const char* path) {
  const SettingsFile& g = g_settings;
  std::size_t size = SettingsComposedSize(g.entries, g.encoding);
  char* buffer = nullptr;
  if (size != 0) {
    buffer = static_cast<char*>(Allocate(size));
    if (buffer == nullptr) return;
    SettingsComposeText(g.entries, g.encoding, buffer);
  }
  struct stat file {};
  if (fstat(fd, &file) == 0 && !HoldsAlready(fd, file, buffer, size) &&
      ReplaceFile(file, path, buffer, size) == Replaced::InPlace)
    RewriteInPlace(fd, buffer, size, file.st_size);
  std::free(buffer);
}

void CloseFile() {
  SettingsFile& g = g_settings;
  if ((g.changed != 0 || g.created) && !g.inMemory && !g.lostChange && g.path != nullptr) {
    if (g.stream >= 0) {
      if (g.writable) WriteOut(g.stream, g.path);
    } else {
      // Writes after a failed open reach only a file that exists by now.
      int fd = open(g.path, O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        WriteOut(fd, g.path);
        close(fd);
      }
    }
  }
  if (g.stream >= 0) close(g.stream);
  std::free(g.text);
  SettingsArenaRelease(g.arena);
  long failAllocation = g.failAllocation;
  g = SettingsFile();
  g.failAllocation = failAllocation;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser and composer
// ---------------------------------------------------------------------------
bool SettingsParseText(char* text, std::size_t length, SettingsArena& arena, SettingsEntryList& list) {
  char* p = text;
  char* const end = text + length;
  *end = '\0';
  // Ends the piece at p: the line end there becomes its terminator and the
  // scan goes on after it. At the end the spare byte already terminates.
  auto endLine = [end](char*& at) {
    if (at < end) *at++ = '\0';
  };
  while (p < end) {
    char* lineStart = p;
    while (IsBlank(*p)) ++p;
    if (p == end) {
      // Blanks with no line end after them: an empty key with an empty value.
      if (p == lineStart) break;
      SettingsEntry* entry = NewEntry(arena, EntryKind::KeyValue, end, 0, end, 0);
      if (entry == nullptr) return false;
      Append(list, entry);
      break;
    }
    char first = *p;
    if (first == '\n' || first == '\r') {
      while (*p == '\n' || *p == '\r') ++p;
      continue;
    }
    SettingsEntry* entry = nullptr;
    if (first == ';') {
      ++p;
      if (*p == ' ') ++p;
      char* start = p;
      p = SkipToLineEnd(p);
      entry = NewEntry(arena, EntryKind::Comment, nullptr, 0, start, static_cast<std::size_t>(p - start));
      endLine(p);
    } else if (first == '[') {
      ++p;
      char* start = p;
      p = SkipToNameEnd(p);
      entry = NewEntry(arena, EntryKind::GroupHeader, nullptr, 0, start, static_cast<std::size_t>(p - start));
      if (*p == ']') {
        *p++ = '\0';
        p = SkipToLineEnd(p);
      }
      endLine(p);
    } else {
      char* key = p;
      p = SkipToKeyEnd(p);
      char* keyEnd = p;
      while (keyEnd > key && IsBlank(keyEnd[-1])) --keyEnd;
      std::size_t keyLength = static_cast<std::size_t>(keyEnd - key);
      // A NUL inside the text separates like "=".
      if (*p == '=' || (*p == '\0' && p < end)) {
        ++p;
        *keyEnd = '\0';
        while (IsBlank(*p)) ++p;
        char* value = p;
        p = SkipToLineEnd(p);
        entry = NewEntry(arena, EntryKind::KeyValue, key, keyLength, value, static_cast<std::size_t>(p - value));
        endLine(p);
      } else {
        bool atLineEnd = p < end;
        *keyEnd = '\0';
        if (atLineEnd) ++p;
        entry = NewEntry(arena, EntryKind::KeyValue, key, keyLength, keyEnd, 0);
      }
    }
    if (entry == nullptr) return false;
    Append(list, entry);
  }
  return true;
}

std::size_t SettingsComposedSize(const SettingsEntryList& list, SettingsEncoding encoding) {
  std::size_t size = encoding == SettingsEncoding::Utf8 ? 4 : 0;
  for (const SettingsEntry* e = list.first; e != nullptr; e = e->next) {
    switch (e->kind) {
      case EntryKind::GroupHeader:  // "[", "]" and the line feed
      case EntryKind::Comment:
        size += e->textLength + 3;
        break;  // "; " and the line feed
      case EntryKind::KeyValue:
        size += e->keyLength + e->textLength + 4;
        break;
    }
  }
  return size;
}

void SettingsComposeText(const SettingsEntryList& list, SettingsEncoding encoding, char* out) {
  // Byte arrays, not strings: the text composed has no terminator.
  constexpr char kMarkLine[] = {'\xEF', '\xBB', '\xBF', '\n'};
  constexpr char kSeparator[] = {' ', '=', ' '};
  if (encoding == SettingsEncoding::Utf8) {
    std::memcpy(out, kMarkLine, sizeof kMarkLine);
    out += sizeof kMarkLine;
  }
  for (const SettingsEntry* e = list.first; e != nullptr; e = e->next) {
    switch (e->kind) {
      case EntryKind::GroupHeader:
        *out++ = '[';
        std::memcpy(out, e->text, e->textLength);
        out += e->textLength;
        *out++ = ']';
        break;
      case EntryKind::Comment:
        *out++ = ';';
        *out++ = ' ';
        std::memcpy(out, e->text, e->textLength);
        out += e->textLength;
        break;
      case EntryKind::KeyValue:
        std::memcpy(out, e->key, e->keyLength);
        out += e->keyLength;
        std::memcpy(out, kSeparator, sizeof kSeparator);
        out += sizeof kSeparator;
        std::memcpy(out, e->text, e->textLength);
        out += e->textLength;
        break;
    }
    *out++ = '\n';
  }
}

void SettingsArenaRelease(SettingsArena& arena) {
  auto* chunk = static_cast<ArenaChunk*>(arena.chunks);
  while (chunk != nullptr) {
    ArenaChunk* next = chunk->next;
    std::free(chunk);
    chunk = next;
  }
  arena = SettingsArena();
}

// ---------------------------------------------------------------------------
// The settings file
// ---------------------------------------------------------------------------
void SettingsInit() { g_settings = SettingsFile(); }

void SettingsShutdown() { CloseFile(); }

void SettingsClose() { CloseFile(); }

bool SettingsOpen(const std::string& path) {
  CloseFile();
  SettingsFile& g = g_settings;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  g.writable = fd >= 0;
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    g.stream = fd;
    ReadStream(fd);
  }
  g.path = ArenaCopy(path.data(), path.size());
  // Without its path the file cannot be replaced, only read.
  if (g.path == nullptr) g.writable = false;
  return fd >= 0;
}

bool SettingsOpenText(std::string_view bytes) {
  CloseFile();
  SettingsFile& g = g_settings;
  g.inMemory = true;
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    g.encoding = SettingsEncoding::Utf8;
    bytes.remove_prefix(3);
  }
  if (bytes.empty()) return true;
  auto* buffer = static_cast<char*>(Allocate(bytes.size() + 1));
  if (buffer == nullptr) return true;
  std::memcpy(buffer, bytes.data(), bytes.size());
  LoadText(buffer, bytes.size());
  return true;
}

bool SettingsCreate(const std::string& path) {
  CloseFile();
  SettingsFile& g = g_settings;
  g.path = ArenaCopy(path.data(), path.size());
  if (g.path == nullptr) return false;
  // Opened now, without emptying it, so that a file that cannot be written
  // fails here; the old content stays until close replaces it.
  // Open for reading too where allowed, so that close can see whether the
  // file already holds what it would write.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    CloseFile();
    return false;
  }
  g.stream = fd;
  g.writable = true;
  g.created = true;
  return true;
}

bool SettingsSelectGroup(const std::string& name) {
  SettingsFile& g = g_settings;
  if (!IsOpen()) return false;
  if (name.empty()) {
    g.currentGroup = nullptr;
    g.pendingName = nullptr;
    g.pendingLength = 0;
    return true;
  }
  for (SettingsEntry* e = g.entries.first; e != nullptr; e = e->next) {
    if (e->kind == EntryKind::GroupHeader && EqualIgnoringAsciiCase(e->text, e->textLength, name.data(), name.size())) {
      g.currentGroup = e;
      g.pendingName = nullptr;
      g.pendingLength = 0;
      return true;
    }
  }
  const char* copy = ArenaCopy(name.data(), name.size());
  if (copy == nullptr) {
    g.lostChange = true;
    return false;
  }
  g.pendingName = copy;
  g.pendingLength = name.size();
  return false;
}

std::string SettingsReadString(const std::string& key, const std::string& fallback) {
  const SettingsFile& g = g_settings;
  if (!IsOpen() || g.pendingName != nullptr) return CopyOrEmpty(fallback);
  SettingsEntry* sectionEnd = nullptr;
  const SettingsEntry* found = FindKey(key.data(), key.size(), sectionEnd);
  if (found == nullptr) return CopyOrEmpty(fallback);
  const char* value = found->text;
  std::size_t length = found->textLength;
  while (length > 0 && IsBlank(*value)) {
    ++value;
    --length;
  }
  while (length > 0 && IsBlank(value[length - 1])) --length;
  try {
    return std::string(value, length);
  } catch (...) {
    return CopyOrEmpty(fallback);
  }
}

void SettingsWriteString(const std::string& key, const std::string& value) {
  SettingsFile& g = g_settings;
  if (!IsOpen()) return;
  // Everything the write needs is taken first, so that running out of memory
  // part-way leaves the list exactly as it was.
  SettingsEntry* header = nullptr;
  SettingsEntry* found = nullptr;
  SettingsEntry* added = nullptr;
  SettingsEntry* sectionEnd = nullptr;
  const char* keyCopy = ArenaCopy(key.data(), key.size());
  const char* valueCopy = keyCopy == nullptr ? nullptr : ArenaCopy(value.data(), value.size());
  if (valueCopy != nullptr && g.pendingName != nullptr) {
    header = NewEntry(g.arena, EntryKind::GroupHeader, nullptr, 0, g.pendingName, g.pendingLength);
  }
  bool ready = valueCopy != nullptr && (g.pendingName == nullptr || header != nullptr);
  if (ready) {
    found = header != nullptr ? nullptr : FindKey(keyCopy, key.size(), sectionEnd);
    if (found == nullptr) {
      added = NewEntry(g.arena, EntryKind::KeyValue, keyCopy, key.size(), valueCopy, value.size());
      ready = added != nullptr;
    }
  }
  if (!ready) {
    g.lostChange = true;
    return;
  }
  if (header != nullptr) {
    Append(g.entries, header);
    g.currentGroup = header;
    g.pendingName = nullptr;
    g.pendingLength = 0;
  }
  if (found != nullptr) {
    found->key = keyCopy;
    found->keyLength = key.size();
    found->text = valueCopy;
    found->textLength = value.size();
  } else {
    InsertBefore(g.entries, sectionEnd, added);
  }
  g.changed = 1;
}

std::string SettingsCurrentText() {
  const SettingsFile& g = g_settings;
  try {
    std::string result(SettingsComposedSize(g.entries, g.encoding), '\0');
    if (!result.empty()) SettingsComposeText(g.entries, g.encoding, &result[0]);
    return result;
  } catch (...) {
    return std::string();
  }
}

void SettingsSetAllocationFailure(long n) { g_settings.failAllocation = n > 0 ? n : 0; }
