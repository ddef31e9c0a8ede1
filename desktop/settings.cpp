// Settings file: the one process-wide SettingsFile, its in-place parser and
// its composer.
//
// The parser and the composer work on bytes in memory; the file edge only
// opens, reads once, writes once, truncates and closes. Every request for
// memory goes through Allocate or ArenaAllocate, so that running out of
// memory is a result here and never an exception, and so that tests can make
// any one request fail.
#include "desktop/settings.h"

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
  const char* rememberedPath = nullptr;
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
// and entries otherwise cost a page fault every 4 KiB, more than the parse.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = 2 * kHugePage;

// Which bytes stop each scan. Every table stops at NUL, so the terminator
// placed after the text bounds every scan without a length check.
struct ByteClasses {
  bool lineEnd[256] = {};
  bool keyEnd[256] = {};
  bool nameEnd[256] = {};
  constexpr ByteClasses() {
    for (unsigned char c : {'\0', '\n', '\r'}) {
      lineEnd[c] = keyEnd[c] = nameEnd[c] = true;
    }
    keyEnd[static_cast<unsigned char>('=')] = true;
    nameEnd[static_cast<unsigned char>(']')] = true;
  }
};
constexpr ByteClasses kBytes;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Word-at-a-time search for the first byte that ends a line (NUL, LF, CR)
// or, with kAtEquals, a key ("=" as well): eight bytes per step while eight
// remain before the end; the byte loop finishes on the terminator.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t ZeroBytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

template <bool kAtEquals>
char* SkipToStop(char* p, const char* end, const bool (&stops)[256]) {
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    std::uint64_t hits =
        ZeroBytes(word) | ZeroBytes(word ^ (kOnes * '\n')) | ZeroBytes(word ^ (kOnes * '\r'));
    if (kAtEquals) hits |= ZeroBytes(word ^ (kOnes * '='));
    if (hits != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return p + (__builtin_ctzll(hits) >> 3);
#else
      break;
#endif
    }
    p += 8;
  }
  while (!stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

char* SkipToLineEnd(char* p, const char* end) { return SkipToStop<false>(p, end, kBytes.lineEnd); }
char* SkipToKeyEnd(char* p, const char* end) { return SkipToStop<true>(p, end, kBytes.keyEnd); }

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
bool RequestAllowed() {
  SettingsFile& g = g_settings;
  if (g.failAllocation > 0 && --g.failAllocation == 0) return false;
  return true;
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

SettingsEntry* NewEntry(SettingsArena& arena, EntryKind kind, const char* key,
                        std::size_t keyLength, const char* text, std::size_t textLength) {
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

bool EqualIgnoringAsciiCase(const char* a, std::size_t aLength, const char* b,
                            std::size_t bLength) {
  if (aLength != bLength) return false;
  for (std::size_t i = 0; i < aLength; ++i) {
    if (a[i] != b[i] && ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::size_t Utf8Length(const char* text, std::size_t length) {
  std::size_t result = length;
  for (std::size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) ++result;
  }
  return result;
}

char* PutUtf8(char* out, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      *out++ = static_cast<char>(b);
    } else {
      *out++ = static_cast<char>(0xC0 | (b >> 6));
      *out++ = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Decodes into out, which must hold length bytes; returns the bytes made,
// or -1 on a code point above U+00FF or malformed UTF-8.
long DecodeUtf8(const char* text, std::size_t length, char* out) {
  long made = 0;
  std::size_t i = 0;
  while (i < length) {
    auto lead = static_cast<unsigned char>(text[i++]);
    unsigned code = 0;
    int more = 0;
    if (lead < 0x80) {
      code = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      code = lead & 0x1Fu;
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0Fu;
      more = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      code = lead & 0x07u;
      more = 3;
    } else {
      return -1;
    }
    for (; more > 0; --more) {
      if (i == length) return made;  // cut off by the end: keep what came before
      auto c = static_cast<unsigned char>(text[i++]);
      if (c < 0x80 || c > 0xBF) return -1;
      code = (code << 6) | (c & 0x3Fu);
    }
    if (code > 0xFF) return -1;
    out[made++] = static_cast<char>(code);
  }
  return made;
}

// An arena copy of text, converted to UTF-8 in that mode, zero-terminated.
const char* ArenaCopy(const char* text, std::size_t length, SettingsEncoding encoding,
                      std::size_t& copiedLength) {
  SettingsFile& g = g_settings;
  std::size_t size = encoding == SettingsEncoding::Utf8 ? Utf8Length(text, length) : length;
  if (size == static_cast<std::size_t>(-1)) return nullptr;
  auto* copy = static_cast<char*>(ArenaAllocate(g.arena, size + 1));
  if (copy == nullptr) return nullptr;
  if (encoding == SettingsEncoding::Utf8) {
    PutUtf8(copy, text, length);
  } else if (length != 0) {
    std::memcpy(copy, text, length);
  }
  copy[size] = '\0';
  copiedLength = size;
  return copy;
}

// A key or name converted for lookup; in UTF-8 mode it borrows a buffer that
// it frees, otherwise it points at the caller's bytes.
struct LookupText {
  const char* data = nullptr;
  std::size_t length = 0;
  char* owned = nullptr;
  LookupText(const std::string& text, SettingsEncoding encoding) {
    if (encoding != SettingsEncoding::Utf8) {
      data = text.data();
      length = text.size();
      return;
    }
    length = Utf8Length(text.data(), text.size());
    owned = static_cast<char*>(Allocate(length + 1));
    if (owned != nullptr) {
      PutUtf8(owned, text.data(), text.size());
      data = owned;
    }
  }
  ~LookupText() { std::free(owned); }
  LookupText(const LookupText&) = delete;
  LookupText& operator=(const LookupText&) = delete;
  bool ok() const { return data != nullptr; }
};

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
  return g.stream >= 0 || g.rememberedPath != nullptr || g.inMemory;
}

// The first KeyValue of the current section whose key matches, or null;
// then sectionEnd is the header that ends the section (null: the list's end),
// before which a new key goes.
SettingsEntry* FindKey(const char* key, std::size_t keyLength, SettingsEntry*& sectionEnd) {
  const SettingsFile& g = g_settings;
  SettingsEntry* entry = g.currentGroup != nullptr ? g.currentGroup->next : g.entries.first;
  for (; entry != nullptr && entry->kind != EntryKind::GroupHeader; entry = entry->next) {
    if (entry->kind == EntryKind::KeyValue &&
        EqualIgnoringAsciiCase(entry->key, entry->keyLength, key, keyLength)) {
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

void WriteOut(int fd) {
  const SettingsFile& g = g_settings;
  std::size_t size = SettingsComposedSize(g.entries, g.encoding);
  auto* buffer = static_cast<char*>(Allocate(size == 0 ? 1 : size));
  if (buffer == nullptr) return;
  SettingsComposeText(g.entries, g.encoding, buffer);
  if (lseek(fd, 0, SEEK_SET) == 0) {
    ssize_t written = write(fd, buffer, size);
    if (written >= 0) {
      int ignored = ftruncate(fd, written);
      (void)ignored;
    }
  }
  std::free(buffer);
}

void CloseFile() {
  SettingsFile& g = g_settings;
  if (g.changed != 0 && !g.inMemory) {
    if (g.stream >= 0) {
      if (g.writable) WriteOut(g.stream);
    } else if (g.rememberedPath != nullptr) {
      // Writes after a failed open reach only a file that exists by now.
      int fd = open(g.rememberedPath, O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        WriteOut(fd);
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
bool SettingsParseText(char* text, std::size_t length, SettingsArena& arena,
                       SettingsEntryList& list) {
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
      p = SkipToLineEnd(p, end);
      entry = NewEntry(arena, EntryKind::Comment, nullptr, 0, start,
                       static_cast<std::size_t>(p - start));
      endLine(p);
    } else if (first == '[') {
      ++p;
      char* start = p;
      while (!kBytes.nameEnd[static_cast<unsigned char>(*p)]) ++p;
      entry = NewEntry(arena, EntryKind::GroupHeader, nullptr, 0, start,
                       static_cast<std::size_t>(p - start));
      if (*p == ']') {
        *p++ = '\0';
        while (!kBytes.lineEnd[static_cast<unsigned char>(*p)]) ++p;
      }
      endLine(p);
    } else {
      char* key = p;
      p = SkipToKeyEnd(p, end);
      char* keyEnd = p;
      while (keyEnd > key && IsBlank(keyEnd[-1])) --keyEnd;
      std::size_t keyLength = static_cast<std::size_t>(keyEnd - key);
      // A NUL inside the text separates like "=".
      if (*p == '=' || (*p == '\0' && p < end)) {
        ++p;
        *keyEnd = '\0';
        while (IsBlank(*p)) ++p;
        char* value = p;
        p = SkipToLineEnd(p, end);
        entry = NewEntry(arena, EntryKind::KeyValue, key, keyLength, value,
                         static_cast<std::size_t>(p - value));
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
      case EntryKind::GroupHeader: size += e->textLength + 3; break;
      case EntryKind::Comment: size += e->textLength + 3; break;
      case EntryKind::KeyValue: size += e->keyLength + e->textLength + 4; break;
    }
  }
  return size;
}

void SettingsComposeText(const SettingsEntryList& list, SettingsEncoding encoding, char* out) {
  if (encoding == SettingsEncoding::Utf8) {
    std::memcpy(out, "\xEF\xBB\xBF\n", 4);
    out += 4;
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
        std::memcpy(out, " = ", 3);
        out += 3;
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

std::string SettingsUtf8FromNative(std::string_view native) {
  try {
    std::string result(Utf8Length(native.data(), native.size()), '\0');
    PutUtf8(&result[0], native.data(), native.size());
    return result;
  } catch (...) {
    return std::string();
  }
}

std::string SettingsNativeFromUtf8(std::string_view utf8) {
  try {
    std::string result(utf8.size(), '\0');
    long made = DecodeUtf8(utf8.data(), utf8.size(), &result[0]);
    result.resize(made < 0 ? 0 : static_cast<std::size_t>(made));
    return result;
  } catch (...) {
    return std::string();
  }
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
  if (fd < 0) {
    std::size_t length = 0;
    g.rememberedPath = ArenaCopy(path.data(), path.size(), SettingsEncoding::Native, length);
    g.encoding = SettingsEncoding::Native;
    return false;
  }
  g.stream = fd;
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
  if (size <= 0) return true;
  if (static_cast<unsigned long long>(size) >= static_cast<std::size_t>(-1)) return true;
  auto* buffer = static_cast<char*>(Allocate(static_cast<std::size_t>(size) + 1));
  if (buffer == nullptr) return true;
  ssize_t got = read(fd, buffer, static_cast<std::size_t>(size));
  LoadText(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  return true;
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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  g.stream = fd;
  g.writable = true;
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
  // In UTF-8 mode the converted name is needed for the search anyway, so it
  // is made where it can stay as the pending name.
  const char* wanted = name.data();
  std::size_t wantedLength = name.size();
  const char* copy = nullptr;
  if (g.encoding == SettingsEncoding::Utf8) {
    copy = ArenaCopy(name.data(), name.size(), g.encoding, wantedLength);
    if (copy == nullptr) return false;
    wanted = copy;
  }
  for (SettingsEntry* e = g.entries.first; e != nullptr; e = e->next) {
    if (e->kind == EntryKind::GroupHeader &&
        EqualIgnoringAsciiCase(e->text, e->textLength, wanted, wantedLength)) {
      g.currentGroup = e;
      g.pendingName = nullptr;
      g.pendingLength = 0;
      return true;
    }
  }
  if (copy == nullptr) copy = ArenaCopy(name.data(), name.size(), g.encoding, wantedLength);
  if (copy == nullptr) return false;
  g.pendingName = copy;
  g.pendingLength = wantedLength;
  return false;
}

std::string SettingsReadString(const std::string& key, const std::string& fallback) {
  const SettingsFile& g = g_settings;
  if (!IsOpen() || g.pendingName != nullptr) return CopyOrEmpty(fallback);
  LookupText wanted(key, g.encoding);
  if (!wanted.ok()) return CopyOrEmpty(fallback);
  SettingsEntry* sectionEnd = nullptr;
  const SettingsEntry* found = FindKey(wanted.data, wanted.length, sectionEnd);
  if (found == nullptr) return CopyOrEmpty(fallback);
  const char* value = found->text;
  std::size_t length = found->textLength;
  while (length > 0 && IsBlank(*value)) {
    ++value;
    --length;
  }
  try {
    std::string result;
    if (g.encoding == SettingsEncoding::Utf8) {
      result = SettingsNativeFromUtf8(std::string_view(value, length));
    } else {
      result.assign(value, length);
    }
    std::size_t kept = result.size();
    while (kept > 0 && IsBlank(result[kept - 1])) --kept;
    result.resize(kept);
    return result;
  } catch (...) {
    return CopyOrEmpty(fallback);
  }
}

void SettingsWriteString(const std::string& key, const std::string& value) {
  SettingsFile& g = g_settings;
  if (!IsOpen()) return;
  // Everything the write needs is taken first, so that running out of memory
  // part-way leaves the list exactly as it was.
  std::size_t keyLength = 0;
  const char* keyCopy = ArenaCopy(key.data(), key.size(), g.encoding, keyLength);
  if (keyCopy == nullptr) return;
  std::size_t valueLength = 0;
  const char* valueCopy = ArenaCopy(value.data(), value.size(), g.encoding, valueLength);
  if (valueCopy == nullptr) return;
  SettingsEntry* header = nullptr;
  if (g.pendingName != nullptr) {
    header = NewEntry(g.arena, EntryKind::GroupHeader, nullptr, 0, g.pendingName,
                      g.pendingLength);
    if (header == nullptr) return;
  }
  SettingsEntry* sectionEnd = nullptr;
  SettingsEntry* found = header != nullptr ? nullptr : FindKey(keyCopy, keyLength, sectionEnd);
  SettingsEntry* added = nullptr;
  if (found == nullptr) {
    added = NewEntry(g.arena, EntryKind::KeyValue, keyCopy, keyLength, valueCopy, valueLength);
    if (added == nullptr) return;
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

void SettingsSetAllocationFailure(long n) { g_settings.failAllocation = n > 0 ? n : 0; }
