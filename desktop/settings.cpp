// Settings file: the one process-wide SettingsFile, its in-place parser and
// its composer.
//
// The parser and the composer work on bytes in memory; the file edge opens,
// reads the whole file once, and at close hands the composed text to
// FileReplace (file_replace.h), which gives it to the file. Every request for
// memory goes through Allocate or ArenaAllocate, so that running out of
// memory is a result here and never an exception, and so that tests can make
// any one request fail, also one that FileReplace makes.
#include "desktop/settings.h"

#include "desktop/file_replace.h"

#include <cerrno>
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
  long failAllocation = 0;   // counts down to the request that fails; 0 is off
  std::size_t readMost = 0;  // for tests: the most one read at open returns; 0 is no limit
  long failRead = 0;         // for tests: counts down to the read at open that fails; 0 is off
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
  // The parser splits at line breaks and the writes cut at them, so every
  // entry made here is one line already.
  *entry = SettingsEntry{nullptr, nullptr, key, text, keyLength, textLength, kind, true};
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

// How much of a text goes into the file: the part before its first line
// break. The file has no escapes, so a break in a name or a value would
// start a line of its own, which could add a group or keys.
std::size_t OneLine(const char* text, std::size_t length) {
  if (const void* at = std::memchr(text, '\n', length))
    length = static_cast<std::size_t>(static_cast<const char*>(at) - text);
  if (const void* at = std::memchr(text, '\r', length))
    length = static_cast<std::size_t>(static_cast<const char*>(at) - text);
  return length;
}

// The bytes of an entry's piece that the file takes: only an entry made
// elsewhere than here is looked through, since a scan of every piece would
// cost a large file's save a tenth of its time.
std::size_t Piece(const SettingsEntry& e, const char* text, std::size_t length) {
  return e.oneLine ? length : OneLine(text, length);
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

// Takes ownership of buffer as the file text, which is text[0, length)
// inside it, with one spare byte after it.
void LoadText(char* buffer, char* text, std::size_t length) {
  SettingsFile& g = g_settings;
  g.text = buffer;
  // A text that parsed only in part must never be written back over the
  // whole file, so it is kept from the disk as if it were read-only.
  if (!SettingsParseText(text, length, g.arena, g.entries)) g.writable = false;
}

// One read at open, as the test switches allow it.
ssize_t ReadSome(int fd, char* into, std::size_t size) {
  SettingsFile& g = g_settings;
  if (g.failRead > 0 && --g.failRead == 0) {
    errno = EIO;
    return -1;
  }
  if (g.readMost != 0 && size > g.readMost) size = g.readMost;
  return read(fd, into, size);
}

// Reads the whole open file as the file text, after its byte-order mark if
// any. false when it did not get the whole file: no memory for it, a read
// that failed, or an end elsewhere than the size said, as when a program
// that takes no lock writes the file meanwhile. Then nothing is kept, since
// a value cut short would be taken for a whole one.
bool ReadStream(int fd) {
  SettingsFile& g = g_settings;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size < 0) return false;
  if (static_cast<unsigned long long>(info.st_size) >= static_cast<std::size_t>(-1)) return false;
  auto size = static_cast<std::size_t>(info.st_size);
  char more = 0;
  if (size == 0) return ReadSome(fd, &more, 1) == 0;
  auto* buffer = static_cast<char*>(Allocate(size + 1));
  if (buffer == nullptr) return false;
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ReadSome(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size || ReadSome(fd, &more, 1) != 0) {
    std::free(buffer);
    return false;
  }
  char* text = buffer;
  if (size > 2 && std::memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) {
    g.encoding = SettingsEncoding::Utf8;
    text += 3;
    size -= 3;
  }
  LoadText(buffer, text, size);
  return true;
}

// ---------------------------------------------------------------------------
// Writing out
// ---------------------------------------------------------------------------
void WriteOut(int fd, const char* path, FileTarget target) {
  const SettingsFile& g = g_settings;
  std::size_t size = SettingsComposedSize(g.entries, g.encoding);
  char* buffer = nullptr;
  if (size != 0) {
    buffer = static_cast<char*>(Allocate(size));
    if (buffer == nullptr) return;
    SettingsComposeText(g.entries, g.encoding, buffer);
  }
  FileReplace(fd, path, buffer, size, target);
  std::free(buffer);
}

void CloseFile() {
  SettingsFile& g = g_settings;
  if ((g.changed != 0 || g.created) && !g.inMemory && !g.lostChange && g.path != nullptr) {
    if (g.stream >= 0) {
      // A created file is given a whole new text, whichever file another
      // saver has put at the name meanwhile; an opened one its changes,
      // which belong to the file that was read.
      if (g.writable) WriteOut(g.stream, g.path, g.created ? FileTarget::TheNamed : FileTarget::TheOneOpen);
    } else {
      // Writes after a failed open reach only a file that exists by now.
      int fd = FileOpen(g.path, O_RDWR);
      if (fd >= 0) {
        WriteOut(fd, g.path, FileTarget::TheNamed);
        close(fd);
      }
    }
  }
  if (g.stream >= 0) close(g.stream);
  std::free(g.text);
  SettingsArenaRelease(g.arena);
  const SettingsFile kept = g;
  g = SettingsFile();
  g.failAllocation = kept.failAllocation;
  g.readMost = kept.readMost;
  g.failRead = kept.failRead;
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
        size += Piece(*e, e->text, e->textLength) + 3;
        break;  // "; " and the line feed
      case EntryKind::KeyValue:
        size += Piece(*e, e->key, e->keyLength) + Piece(*e, e->text, e->textLength) + 4;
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
  // Every piece ends at its first line break, whoever made the entries.
  auto put = [&out](const SettingsEntry& e, const char* text, std::size_t length) {
    length = Piece(e, text, length);
    std::memcpy(out, text, length);
    out += length;
  };
  for (const SettingsEntry* e = list.first; e != nullptr; e = e->next) {
    switch (e->kind) {
      case EntryKind::GroupHeader:
        *out++ = '[';
        put(*e, e->text, e->textLength);
        *out++ = ']';
        break;
      case EntryKind::Comment:
        *out++ = ';';
        *out++ = ' ';
        put(*e, e->text, e->textLength);
        break;
      case EntryKind::KeyValue:
        put(*e, e->key, e->keyLength);
        std::memcpy(out, kSeparator, sizeof kSeparator);
        out += sizeof kSeparator;
        put(*e, e->text, e->textLength);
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
  int fd = FileOpen(path.c_str(), O_RDWR);
  g.writable = fd >= 0;
  if (fd < 0) fd = FileOpen(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    g.stream = fd;
    // A save that rewrites the file in place holds the exclusive lock until
    // the file is whole again. A text that is not the whole file must never
    // replace it, so such an opening stays read-only.
    bool whole = FileLockForReading(fd) && ReadStream(fd);
    FileUnlock(fd);
    if (!whole) g.writable = false;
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
  LoadText(buffer, buffer, bytes.size());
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
  int fd = FileOpen(path.c_str(), O_RDWR | O_CREAT);
  if (fd < 0) fd = FileOpen(path.c_str(), O_WRONLY | O_CREAT);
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
  // Taken as the file would hold it, so that what is read back is what a
  // later opening reads.
  const std::size_t length = OneLine(name.data(), name.size());
  for (SettingsEntry* e = g.entries.first; e != nullptr; e = e->next) {
    if (e->kind == EntryKind::GroupHeader && EqualIgnoringAsciiCase(e->text, e->textLength, name.data(), length)) {
      g.currentGroup = e;
      g.pendingName = nullptr;
      g.pendingLength = 0;
      return true;
    }
  }
  const char* copy = ArenaCopy(name.data(), length);
  if (copy == nullptr) {
    g.lostChange = true;
    return false;
  }
  g.pendingName = copy;
  g.pendingLength = length;
  return false;
}

std::string SettingsReadString(const std::string& key, const std::string& fallback) {
  const SettingsFile& g = g_settings;
  if (!IsOpen() || g.pendingName != nullptr) return CopyOrEmpty(fallback);
  SettingsEntry* sectionEnd = nullptr;
  const SettingsEntry* found = FindKey(key.data(), OneLine(key.data(), key.size()), sectionEnd);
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
  // Kept as the file will hold them, each only up to its first line break.
  const std::size_t keyLength = OneLine(key.data(), key.size());
  const std::size_t valueLength = OneLine(value.data(), value.size());
  const char* keyCopy = ArenaCopy(key.data(), keyLength);
  const char* valueCopy = keyCopy == nullptr ? nullptr : ArenaCopy(value.data(), valueLength);
  if (valueCopy != nullptr && g.pendingName != nullptr) {
    header = NewEntry(g.arena, EntryKind::GroupHeader, nullptr, 0, g.pendingName, g.pendingLength);
  }
  bool ready = valueCopy != nullptr && (g.pendingName == nullptr || header != nullptr);
  if (ready) {
    found = header != nullptr ? nullptr : FindKey(keyCopy, keyLength, sectionEnd);
    if (found == nullptr) {
      added = NewEntry(g.arena, EntryKind::KeyValue, keyCopy, keyLength, valueCopy, valueLength);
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
    found->keyLength = keyLength;
    found->text = valueCopy;
    found->textLength = valueLength;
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

void SettingsSetAllocationFailure(long n) {
  g_settings.failAllocation = n > 0 ? n : 0;
  // The file's replacement asks through the same count while it runs.
  FileReplaceSetAllocator(n > 0 ? Allocate : nullptr);
}

void SettingsSetReadLimit(std::size_t most, long failing) {
  g_settings.readMost = most;
  g_settings.failRead = failing > 0 ? failing : 0;
}
