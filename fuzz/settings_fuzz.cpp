// Arbitrary bytes as a settings file.
//
// - The parser never reads outside the text: it runs on a heap copy of exactly
//   the text plus the one spare byte, so AddressSanitizer sees any overrun.
// - Every parsed piece is terminated where its length says and holds no NUL.
// - After a round of open, select, writes of a fixed set of keys and close,
//   opening the result reads exactly those values back, and a second round
//   over the result gives the same bytes again.
// - With a request for memory failing somewhere, nothing breaks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "desktop/settings.h"

namespace {

struct Pair {
  const char* key;
  const char* value;
};

// Keys distinct under ASCII case; values without blanks at their ends and
// without line ends, so that they read back as written. The UTF-8 ones and
// the lone Latin-1 byte must pass through whole, with the mark or without.
constexpr Pair kPairs[] = {
    {"Location", "/opt/studio/bin/renderer"},
    {"Antialiasing", "1"},
    {"Shape Effects", "0"},
    {"mode", "fast ; see notes"},
    {"expr", "x = y"},
    {"Name", "caf\xE9"},
    {"Видео", "/ビデオ/𝄞.png"},
    {"", "empty key"},
    {"Blank", ""},
};

const char* const kGroups[] = {"Saved Settings", "", "saved SETTINGS", "[x", "Vídeos"};

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckParse(const std::uint8_t* data, std::size_t size) {
  auto* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) return;
  if (size != 0) std::memcpy(text, data, size);
  SettingsArena arena;
  SettingsEntryList list;
  SettingsParseText(text, size, arena, list);
  for (const SettingsEntry* e = list.first; e != nullptr; e = e->next) {
    Check(std::strlen(e->text) == e->textLength);
    Check((e->kind == EntryKind::KeyValue) == (e->key != nullptr));
    if (e->key != nullptr) Check(std::strlen(e->key) == e->keyLength);
    Check(e->next == nullptr || e->next->previous == e);
  }
  for (SettingsEncoding encoding : {SettingsEncoding::Native, SettingsEncoding::Utf8}) {
    std::size_t composed = SettingsComposedSize(list, encoding);
    auto* out = static_cast<char*>(std::malloc(composed + 1));
    if (out != nullptr) {
      SettingsComposeText(list, encoding, out);
      std::free(out);
    }
  }
  SettingsArenaRelease(arena);
  std::free(text);
}

std::string Round(std::string_view bytes, const char* group) {
  SettingsOpenText(bytes);
  SettingsSelectGroup(group);
  for (const Pair& pair : kPairs) SettingsWriteString(pair.key, pair.value);
  std::string result = SettingsCurrentText();
  SettingsClose();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParse(data, size);

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const char* group = kGroups[size == 0 ? 0 : data[0] % 5];
  bool wasUtf8 = size > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF";

  SettingsInit();
  std::string first = Round(bytes, group);
  // A Native file whose first key begins with the byte-order mark (after
  // leading blanks) comes out as a file that now reads as UTF-8: the mark
  // cannot be told apart from one the file was meant to have.
  bool becameUtf8 = !wasUtf8 && first.size() > 2 && first.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (!becameUtf8) {
    SettingsOpenText(first);
    SettingsSelectGroup(group);
    for (const Pair& pair : kPairs) Check(SettingsReadString(pair.key, "absent") == pair.value);
    SettingsClose();
    Check(Round(first, group) == first);
  }

  // Running out of memory at any one request: open, writes and compose keep
  // the list whole, whatever they drop.
  SettingsSetAllocationFailure(1 + (size == 0 ? 0 : data[size - 1] % 24));
  Round(bytes, group);
  SettingsSetAllocationFailure(0);
  SettingsShutdown();
  return 0;
}
