// Settings file: group headers, comments and key = value lines, read whole
// at open and rewritten whole at close when something was written.
//
// State: the one process-wide settings file; at most one is open at a time.
// The text read at open is parsed in place: entries point into that one
// buffer, which lives until close. Names, keys and values are bytes, the
// program's UTF-8 text as it is; a file that begins with the UTF-8
// byte-order mark keeps it. Each name, key and value is one line: what
// follows a line break in one is never stored. The file is reached and
// replaced through file_replace: links only when trusted, only a regular
// file, a rewrite under a lock that leaves the old bytes or the new ones and
// never a part. Nothing is logged and nothing is thrown.
// Callers: the front end's saved settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// The settings file
// ---------------------------------------------------------------------------
void SettingsInit();      // clears the state: no file is open
void SettingsShutdown();  // closes, writing out pending changes
// false when it cannot be read at all. Read-only when the text read is not
// the whole file (no memory for it, a read that failed, the lock not had):
// then it holds no entries.
bool SettingsOpen(const std::string& path);
bool SettingsCreate(const std::string& path);       // false when it cannot be written; emptied at close
bool SettingsSelectGroup(const std::string& name);  // false when no such group (or no file)
std::string SettingsReadString(const std::string& key, const std::string& fallback);  // fallback when absent
// Without memory a write does nothing, and neither does the close after it
// nor after a selection that had no memory for the name.
void SettingsWriteString(const std::string& key, const std::string& value);
void SettingsClose();  // writes out what was written; on failure the old file stays whole

// ---------------------------------------------------------------------------
// The text form, over bytes in memory
// ---------------------------------------------------------------------------
enum class SettingsEncoding : std::int32_t { Native = 0, Utf8 = 65001 };
enum class EntryKind : std::uint8_t { GroupHeader, Comment, KeyValue };

// One line of the file. key is null unless kind is KeyValue; text is the
// group name, the comment or the value. Both are zero-terminated and their
// lengths are kept beside them. oneLine marks an entry known to hold no line
// break, as every entry that the parser and the writes make is; the composer
// looks for breaks in the others only.
struct SettingsEntry {
  SettingsEntry* next;
  SettingsEntry* previous;
  const char* key;
  const char* text;
  std::size_t keyLength;
  std::size_t textLength;
  EntryKind kind;
  bool oneLine = false;
};

struct SettingsEntryList {
  SettingsEntry* first = nullptr;
  SettingsEntry* last = nullptr;
};

// Memory for entries and the texts they own, released all at once.
struct SettingsArena {
  void* chunks = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t chunkSize = 0;
};

// Parses text[0, length) in place, appending to list: terminators overwrite
// separators and line ends, and text[length] must be writable (it becomes
// the last terminator). false when memory ran out; the entries made before
// that stay listed and valid.
bool SettingsParseText(char* text, std::size_t length, SettingsArena& arena, SettingsEntryList& list);
std::size_t SettingsComposedSize(const SettingsEntryList& list,
                                 SettingsEncoding encoding);  // bytes the rewrite writes
// Each name, key and value ends at its first line break ('\n' or '\r'), so
// that an entry is always one line of the file.
void SettingsComposeText(const SettingsEntryList& list, SettingsEncoding encoding,
                         char* out);  // writes exactly SettingsComposedSize bytes
void SettingsArenaRelease(SettingsArena& arena);

// The open file's text as the in-memory twin of the file edge: the same
// state and operations, but close never touches a disk.
bool SettingsOpenText(std::string_view bytes);  // as SettingsOpen of a file holding bytes; always true
std::string SettingsCurrentText();              // what a rewrite would write now; empty without memory

// ---------------------------------------------------------------------------
// For tests only
// ---------------------------------------------------------------------------
// Makes the n-th request for memory from now fail (1: the next one), the
// file's replacement's own requests counted too; 0 or less turns it off.
// Only that one request fails.
void SettingsSetAllocationFailure(long n);
// Makes each read of the file at open return at most `most` bytes (0: as
// many as asked) and the failing-th read from now fail as a disk error does
// (0 or less: none).
void SettingsSetReadLimit(std::size_t most, long failing);
