// The settings text form without files: the in-place parser, the composer,
// group selection, reads and writes, UTF-8 text with and without the
// byte-order mark, and the program's save.
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;  // texts with NUL bytes in them

// The entries of a parse, one per line: "[name]", ";text" or "key=value".
std::string ParseToLines(const std::string& input) {
  // An exact heap copy, so that a read past the spare byte is caught by the
  // sanitizer builds.
  auto* text = static_cast<char*>(std::malloc(input.size() + 1));
  // Just input.size() bytes are filled. The spare last byte stays unset, so the parser has to
  // write the final terminator itself: for "a=b" the value "b" ends at that byte.
  std::copy(input.begin(), input.end(), text);
  SettingsArena arena;
  SettingsEntryList list;
  EXPECT_TRUE(SettingsParseText(text, input.size(), arena, list));
  std::string lines;
  // Each piece is copied into lines while the arena and the text buffer are still alive. Releasing
  // either one earlier would leave the walk reading freed memory.
  for (const SettingsEntry* e = list.first; e != nullptr; e = e->next) {
    // A missing terminator makes strlen run on into the following bytes, and a stray NUL makes it
    // stop early. Either way the two lengths differ.
    EXPECT_EQ(std::strlen(e->text), e->textLength) << "unterminated piece in " << input;
    switch (e->kind) {
      case EntryKind::GroupHeader:
        // The brackets are added here, not taken from the input, so "[open" and "[open]" come out
        // alike.
        lines += "[" + std::string(e->text) + "]";
        break;
      case EntryKind::Comment:
        lines += ";" + std::string(e->text);
        break;
      case EntryKind::KeyValue:
        // A lone key and a key with an empty value both print as "key=", so the tables can't tell
        // them apart.
        lines += std::string(e->key) + "=" + e->text;
        break;
    }
    lines += "\n";
  }
  SettingsArenaRelease(arena);
  std::free(text);
  return lines;
}

TEST(SettingsParse, LinesBecomeEntries) {
  // Both fields are std::string because some inputs hold NUL bytes. A const char* would end at the
  // first one and lose the rest of the case.
  struct Case {
    std::string input;
    std::string entries;
  };
  // The right-hand column is the rendering of ParseToLines. In "a=1\r\nb=2\r\n" the line feed
  // after each carriage return ends an empty line, and empty lines give no entry, so two entries
  // remain. In "a=b\0c" the NUL ends the value "b", and "c" then starts a line of its own as a
  // lone key.
  const Case cases[] = {
      {"", ""},
      {"a=b", "a=b\n"},
      {"a   =   b  ", "a=b  \n"},  // value keeps its trailing blanks
      {" \t key\t = value", "key=value\n"},
      {"expr = x = y", "expr=x = y\n"},
      {"= x", "=x\n"},
      {"a\nb=1", "a=\nb=1\n"},  // a lone key takes nothing from the next line
      {"k  \n", "k=\n"},
      {"mode = fast ; see notes", "mode=fast ; see notes\n"},
      {"#x=1", "#x=1\n"},
      {";x", ";x\n"},
      {"; x", ";x\n"},
      {";  x ", "; x \n"},  // only one space is skipped
      {";\tx", ";\tx\n"},
      {";", ";\n"},
      {"[Saved Settings]ignored = 1", "[Saved Settings]\n"},
      {"[ Saved Settings ]", "[ Saved Settings ]\n"},
      {"[open", "[open]\n"},
      {"[]", "[]\n"},
      {"[a]b]", "[a]\n"},
      {"a=1\r\nb=2\r\n", "a=1\nb=2\n"},
      {"a=1\n\rb=2\r\rc=3", "a=1\nb=2\nc=3\n"},
      {"\n\n  \n\t\na=1\n\r\n", "a=1\n"},
      {"a=1\n", "a=1\n"},
      // Blanks at the very end with no line end: an empty key and value.
      {"a=1\n  ", "a=1\n=\n"},
      // NUL: like "=" in a key; elsewhere it ends the line.
      {"a\0b\n"s, "a=b\n"},
      {"a \0 b"s, "a=b\n"},
      {"a=b\0c"s, "a=b\nc=\n"},
      {";x\0y"s, ";x\ny=\n"},
      {"[g\0h]"s, "[g]\nh]=\n"},
      {"\0"s, "=\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseToLines(c.input), c.entries) << "input: " << c.input;
  }
}

// A line's or a key's end is found after runs of every length up to 40, for
// each byte that ends it, and a text without a final line end ends at its
// terminator.
TEST(SettingsParse, StopsAtEveryOffsetOfALongLine) {
  // The buffer in ParseToLines is sized exactly for the input, so a scan that reads too far leaves
  // the allocation at whichever length it happens, not just at some of them.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string run(n, 'x');
    for (char lineEnd : {'\n', '\r', '\0'}) {
      // The entry "j=1" shows that parsing resumes right after the line end. For n = 2 and a NUL,
      // "k=xx\0j=1" must give "k=xx" and "j=1".
      std::string input = "k=" + run + lineEnd + "j=1";
      // The byte is printed as a number, since a control character would not be readable in the
      // failure message.
      EXPECT_EQ(ParseToLines(input), "k=" + run + "\nj=1\n") << n << " " << int(lineEnd);
    }
    for (char separator : {'=', '\0'}) {
      // The fixed "k" keeps the key from being empty at n = 0, where the input is just "k=v" or
      // "k\0v".
      std::string input = run + "k" + separator + "v";
      EXPECT_EQ(ParseToLines(input), run + "k=v\n") << n << " " << int(separator);
    }
    EXPECT_EQ(ParseToLines("k=" + run), "k=" + run + "\n") << n;
    EXPECT_EQ(ParseToLines(";" + run + "\r\n"), ";" + run + "\n") << n;
  }
}

// Opens text in memory, selects group, writes the pairs and gives what a
// close would write.
std::string AfterWrites(const std::string& input, const std::string& group,
                        const std::vector<std::pair<std::string, std::string>>& writes) {
  // The settings calls take no handle and share one open text, so each open here is paired with a
  // close before the next case starts. The text has to be fetched before SettingsClose, because
  // SettingsCurrentText gives an empty string when nothing is open.
  SettingsOpenText(input);
  // The result is ignored on purpose: a group that isn't in the text is added by the first write
  // to it.
  SettingsSelectGroup(group);
  for (const auto& [key, value] : writes) SettingsWriteString(key, value);
  std::string text = SettingsCurrentText();
  SettingsClose();
  return text;
}

// Opening and composing drops empty lines, puts " = " between key and value and one space after
// ";", and ends each line with a line feed. A text that begins with the byte-order mark keeps it,
// followed by a line feed of its own.
TEST(SettingsWrite, ComposesTheNormalForm) {
  struct Case {
    const char* what;
    std::string input;
    std::string group;
    // A vector keeps the order of the writes, which is also the order in which new keys appear in
    // the expected text.
    std::vector<std::pair<std::string, std::string>> writes;
    std::string expected;
  };
  // In the first case "[h]junk" loses what follows the bracket, "d  " keeps its trailing blanks,
  // and "z" lands before "[h]" because no group is selected. A selected group ends at the next
  // header, even one of the same name: with two "[g]" headers, "b" is added under the first
  // although the second already has it.
  const Case cases[] = {
      {"normal form",
       "a=b\r\n\r\n  c   =   d  \n;x\n;\n[h]junk\n\t\n",
       "",
       {{"z", "1"}},
       "a = b\nc = d  \n; x\n; \nz = 1\n[h]\n"},
      {"new group in an empty file",
       "",
       "Saved Settings",
       {{"a", "1"}, {"b", "2"}},
       "[Saved Settings]\na = 1\nb = 2\n"},
      {"new key after trailing comments",
       "[g]\nk=1\n;trailing\n[h]\nx=1",
       "g",
       {{"n", "2"}},
       "[g]\nk = 1\n; trailing\nn = 2\n[h]\nx = 1\n"},
      {"new key in the last group", "[g]\nk=1\n; end", "G", {{"n", "2"}}, "[g]\nk = 1\n; end\nn = 2\n"},
      {"new group appended", "[g]\nk=1", "new", {{"a", "1"}, {"b", "2"}}, "[g]\nk = 1\n[new]\na = 1\nb = 2\n"},
      {"no group, file begins with a header", "[g]\nk=1", "", {{"a", "1"}}, "a = 1\n[g]\nk = 1\n"},
      {"no group, keys before the first header", "x=0\n;c\n[g]\n", "", {{"a", "1"}}, "x = 0\n; c\na = 1\n[g]\n"},
      {"caller's spelling, header's own",
       "[Saved Settings]\nLocation=/a",
       "saved settings",
       {{"location", "/b"}},
       "[Saved Settings]\nlocation = /b\n"},
      {"first of two keys", "[g]\nk=1\nk=2", "g", {{"K", "3"}}, "[g]\nK = 3\nk = 2\n"},
      {"first of two headers", "[g]\na=1\n[g]\nb=2", "g", {{"b", "3"}}, "[g]\na = 1\nb = 3\n[g]\nb = 2\n"},
      {"blank-padded header is another group", "[ g ]\nk=1", "g", {{"k", "2"}}, "[ g ]\nk = 1\n[g]\nk = 2\n"},
      {"value stored as given", "", "", {{"k", "  v  "}}, "k =   v  \n"},
      {"a line break ends the value", "", "g", {{"k", "a\nb"}}, "[g]\nk = a\n"},
      {"empty value", "", "", {{"Location", ""}}, "Location = \n"},
      {"UTF-8 group name, ASCII case",
       "\xEF\xBB\xBF[gr\xC3\xBC\xC3\x9F]\nk\xC3\xA9=1",
       "GR\xC3\xBC\xC3\x9F",
       {{"K\xC3\xA9", "2"}},
       "\xEF\xBB\xBF\n[gr\xC3\xBC\xC3\x9F]\nK\xC3\xA9 = 2\n"},
      {"the mark alone", "\xEF\xBB\xBF", "g", {{"k", "1"}}, "\xEF\xBB\xBF\n[g]\nk = 1\n"},
      {"two bytes are never UTF-8", "\xEF\xBB", "", {{"k", "\xE9"}}, "\xEF\xBB = \nk = \xE9\n"},
      {"Native keeps high bytes", "[g]\n", "g", {{"k\xE9", "caf\xE9"}}, "[g]\nk\xE9 = caf\xE9\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AfterWrites(c.input, c.group, c.writes), c.expected) << c.what;
  }
}

TEST(SettingsWrite, SecondRewriteOfAUtf8FileAddsNoSecondLineFeed) {
  // The line feed written after the mark is an empty line at the next opening and gives no entry.
  // The composer then writes it again, so the count stays at one.
  std::string once = AfterWrites("\xEF\xBB\xBF;c\nk=1", "", {{"k", "2"}});
  ASSERT_EQ(once, "\xEF\xBB\xBF\n; c\nk = 2\n");
  EXPECT_EQ(AfterWrites(once, "", {{"k", "2"}}), once);
}

// The file has no escapes, so a name, key or value keeps only what comes
// before its first line break: whatever a caller stores, each entry stays
// one line, and the next opening finds every key where it was written.
TEST(SettingsWrite, ALineBreakEndsWhatIsStored) {
  struct Case {
    const char* what;
    std::string group;
    std::string key;
    std::string value;
    std::string expected;
  };
  // What remains when the cut falls right after the intended name, key or value.
  // "Location\n[Other]\nx" as a key, for instance, is stored as "Location" with its value
  // untouched.
  const std::string kept = "[Saved Settings]\nLocation = /opt/rec\nAntialiasing = 1\n";
  const Case cases[] = {
      {"a value with a group after it", "Saved Settings", "Location", "/opt/rec\n[Other]\nx = 1", kept},
      {"a carriage return", "Saved Settings", "Location", "/opt/rec\r[Other]\r\nx = 1", kept},
      {"a line end", "Saved Settings", "Location", "/opt/rec\n", kept},
      {"a break first", "Saved Settings", "Location", "\n[Other]", "[Saved Settings]\nLocation = \nAntialiasing = 1\n"},
      {"a key", "Saved Settings", "Location\n[Other]\nx", "/opt/rec", kept},
      {"a group name", "Saved Settings\n[Other]", "Location", "/opt/rec", kept},
  };
  for (const Case& c : cases) {
    SettingsOpenText("");
    SettingsSelectGroup(c.group);
    SettingsWriteString(c.key, c.value);
    // A second write after the one with the break. Had "[Other]" got into the text as a header,
    // this key could end up under it, and the read after reopening would miss it.
    SettingsWriteString("Antialiasing", "1");
    std::string text = SettingsCurrentText();
    SettingsClose();
    EXPECT_EQ(text, c.expected) << c.what;
    // The composed text is parsed again, so the check covers what a later opening finds and not
    // just the bytes.
    SettingsOpenText(text);
    EXPECT_FALSE(SettingsSelectGroup("Other")) << c.what;
    // This selection must follow the one for "Other", since the read below looks in the group
    // selected last.
    EXPECT_TRUE(SettingsSelectGroup("Saved Settings")) << c.what;
    EXPECT_EQ(SettingsReadString("Antialiasing", "d"), "1") << c.what;
    SettingsClose();
  }
}

// The composer holds to it for entries that did not come through a write.
TEST(SettingsWrite, TheComposerWritesEachEntryOnOneLine) {
  // These entries are built by hand on the stack, so no arena is involved and the cut made by
  // SettingsWriteString does not apply. The header and the comment have a null key, which the
  // composer must not read for those kinds.
  SettingsEntry entries[] = {
      {nullptr, nullptr, nullptr, "g\n[h]", 0, 6, EntryKind::GroupHeader},
      {nullptr, nullptr, nullptr, "note\rk = v", 0, 11, EntryKind::Comment},
      {nullptr, nullptr, "k\nx", "v\n[h]", 3, 5, EntryKind::KeyValue},
  };
  SettingsEntryList list;
  // Links the array into a doubly linked list. The last entry's next stays null from its
  // initialiser, and that ends a walk over the list.
  for (SettingsEntry& entry : entries) {
    entry.previous = list.last;
    if (list.last != nullptr) list.last->next = &entry;
    if (list.first == nullptr) list.first = &entry;
    list.last = &entry;
  }
  const std::string expected = "[g]\n; note\nk = v\n";
  // This has to be an ASSERT: the composer writes into a buffer of expected.size() bytes, here 4 +
  // 7 + 6 = 17, and would run past it if the composed text were longer.
  ASSERT_EQ(SettingsComposedSize(list, SettingsEncoding::Native), expected.size());
  std::string out(expected.size(), '\0');
  SettingsComposeText(list, SettingsEncoding::Native, &out[0]);
  EXPECT_EQ(out, expected);
}

TEST(SettingsRead, FindsTheKeyOfTheSection) {
  struct Case {
    const char* what;
    std::string input;
    std::string group;
    std::string key;
    std::string fallback;
    std::string expected;
  };
  // Whether the key exists decides between value and default, so "k=" gives an empty string and
  // not "d". Trailing blanks that the parser keeps are trimmed by the read, while the default
  // comes back untouched. Only ASCII letters match regardless of case: the two accented letters in
  // the non-ASCII case differ in their last byte and stay different keys.
  const Case cases[] = {
      {"case of key and header", "[saved settings]\nLocation=/x", "Saved Settings", "LOCATION", "d", "/x"},
      {"empty value is not the default", "[g]\nk=", "g", "k", "d", ""},
      {"lone key", "[g]\nk\nj=1", "g", "k", "d", ""},
      {"key of another group", "[h]\nk=1\n[g]\n", "g", "k", "d", "d"},
      {"key before the first header", "k=1\n[g]\n", "g", "k", "d", "d"},
      {"group that does not exist", "k=1\n[g]\nk=2", "missing", "k", "d", "d"},
      {"blank-padded header", "[ g ]\nk=1", "g", "k", "d", "d"},
      {"first of two keys", "[g]\nk=1\nk=2", "g", "k", "d", "1"},
      {"second header is never reached", "[g]\na=1\n[G]\nb=2", "g", "b", "d", "d"},
      {"no group: before the first header", "k=1\n[g]\nk=2", "", "k", "d", "1"},
      {"no group, none before the header", "[g]\nk=2", "", "k", "d", "d"},
      {"comments are skipped", "[g]\n;k=1\nk=2", "g", "k", "d", "2"},
      {"expr", "expr = x = y", "", "expr", "d", "x = y"},
      {"empty key", "= x", "", "", "d", "x"},
      {"blanks trimmed", "k =   v \t ", "", "k", "d", "v"},
      {"default as given", "", "", "k", "  d ", "  d "},
      {"non-ASCII case differs", "\xEF\xBB\xBFk\xC3\xA9=1", "", "k\xC3\x89", "d", "d"},
      // Bytes that are not UTF-8 are bytes like any other.
      {"malformed after the mark", "\xEF\xBB\xBFk=a\x80\xFF", "", "k", "d", "a\x80\xFF"},
      {"cut off after the mark", "\xEF\xBB\xBFk=ab\xC3", "", "k", "d", "ab\xC3"},
      {"Latin-1 without the mark", "k=caf\xE9", "", "k", "d", "caf\xE9"},
      // Only space and tab are blanks: wide spaces are part of the value.
      {"no-break space kept", "k= \xC2\xA0v\xC2\xA0 ", "", "k", "d", "\xC2\xA0v\xC2\xA0"},
      {"ideographic space kept", "k=\xE3\x80\x80v", "", "k", "d", "\xE3\x80\x80v"},
  };
  for (const Case& c : cases) {
    SettingsOpenText(c.input);
    // Some cases name a group that isn't there. The result is ignored, and the read must then give
    // the default.
    SettingsSelectGroup(c.group);
    EXPECT_EQ(SettingsReadString(c.key, c.fallback), c.expected) << c.what;
    SettingsClose();
  }
}

TEST(SettingsGroup, TellsWhetherTheGroupExists) {
  struct Case {
    std::string input;
    std::string group;
    bool expected;
  };
  // An empty name stands for the part before the first header, which exists in any open text, even
  // an empty one. Otherwise the whole header name has to match: "[Saved]" is too short, blanks
  // inside the brackets count, and a key "g" is no group.
  const Case cases[] = {
      {"[Saved Settings]", "Saved Settings", true},
      {"[saved SETTINGS]", "Saved Settings", true},
      {"[ Saved Settings ]", "Saved Settings", false},
      {"[Saved]", "Saved Settings", false},
      {"[g]", "", true},
      {"", "", true},
      {"", "g", false},
      {"g=1", "g", false},
  };
  for (const Case& c : cases) {
    SettingsOpenText(c.input);
    EXPECT_EQ(SettingsSelectGroup(c.group), c.expected) << c.input << " / " << c.group;
    SettingsClose();
  }
}

TEST(SettingsGroup, EmptyNameDropsThePendingName) {
  SettingsOpenText("k=1\n[g]\n");
  EXPECT_FALSE(SettingsSelectGroup("missing"));
  // "k" does exist before the first header, but a failed selection does not fall back to that
  // part, so the read gives the default.
  EXPECT_EQ(SettingsReadString("k", "d"), "d");
  EXPECT_TRUE(SettingsSelectGroup(""));
  EXPECT_EQ(SettingsReadString("k", "d"), "1");
  // The write goes before "[g]", and no "[missing]" header appears: a group that was selected but
  // not written to leaves no trace in the text.
  SettingsWriteString("j", "2");
  EXPECT_EQ(SettingsCurrentText(), "k = 1\nj = 2\n[g]\n");
  SettingsClose();
}

TEST(SettingsClosed, NothingIsOpen) {
  SettingsInit();
  EXPECT_FALSE(SettingsSelectGroup("g"));
  // With a text open the empty name would give true. Here it gives false, as there is no text to
  // select in.
  EXPECT_FALSE(SettingsSelectGroup(""));
  // The write has nowhere to go and is dropped, which the read and the empty text below confirm.
  SettingsWriteString("k", "1");
  EXPECT_EQ(SettingsReadString("k", "fallback"), "fallback");
  EXPECT_EQ(SettingsCurrentText(), "");
  SettingsClose();
}

// Group names, keys and values in any language are the same bytes in the
// file, in memory and back, in a file with the byte-order mark and without.
TEST(SettingsUtf8, NamesKeysAndValuesPassThroughWhole) {
  // Each name serves as group, key and value at once. A new one must therefore not hold "=", "]"
  // or a line break, nor begin with ";" or "[" or have blanks at its ends, because it would not
  // come back whole in all three places.
  const std::string names[] = {
      "Vídeos",          "Видео",    "ビデオ/歩く cycle.anme",
      "𝄞 score",  // a 4-byte character, U+1D11E
      "/réndu/歩く.png", "файл.а/б",
  };
  for (const std::string& name : names) {
    for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
      // With the mark, the composed text has a line feed between it and the first header. Without
      // it, the header comes first.
      const std::string head = mark.empty() ? "" : mark + "\n";
      std::string text = AfterWrites(mark, name, {{name, name}, {"Location", "/v/" + name}});
      std::string expected = head;
      expected.append("[").append(name).append("]\n").append(name).append(" = ").append(name);
      expected.append("\nLocation = /v/").append(name).append("\n");
      ASSERT_EQ(text, expected) << name;
      SettingsOpenText(text);
      EXPECT_TRUE(SettingsSelectGroup(name)) << name;
      EXPECT_EQ(SettingsReadString(name, "d"), name);
      // Written as "Location" and read in lower case, so ASCII case is also ignored in a file that
      // has the mark.
      EXPECT_EQ(SettingsReadString("location", "d"), "/v/" + name);
      SettingsClose();
      // The mark stays, and a second rewrite changes nothing.
      EXPECT_EQ(AfterWrites(text, name, {{name, name}}), text) << name;
    }
  }
}

// The ten option keys of the program's save, in their order.
const char* const kOptionKeys[] = {"Antialiasing",  "Shape Effects",  "Layer Effects", "Half Size",
                                   "Half FPS",      "Less Particles", "Extra Smooth",  "NTSC Colors",
                                   "Premul. Alpha", "Var. Line Width"};
// Paired with kOptionKeys by index, so both arrays must keep the same order. Their length of ten
// is repeated as the loop bound in ProgramSave and in the read-back below.
const char* const kOptionValues[] = {"1", "1", "1", "0", "0", "0", "0", "0", "0", "1"};

// New keys go to the end of their group, so the order of the writes is the order of the lines. The
// byte counts in the tests below depend on that order.
std::string ProgramSave(const std::string& location) {
  SettingsOpenText("");
  SettingsSelectGroup("Saved Settings");
  SettingsWriteString("Location", location);
  for (int i = 0; i < 10; ++i) SettingsWriteString(kOptionKeys[i], kOptionValues[i]);
  std::string text = SettingsCurrentText();
  SettingsClose();
  return text;
}

TEST(SettingsWorkedExample, TheProgramsSaveByteForByte) {
  std::string text = ProgramSave("/opt/studio/bin/renderer");
  ASSERT_EQ(text.size(), 223u);
  const unsigned char begins[] = {0x5B, 0x53, 0x61, 0x76, 0x65, 0x64, 0x20, 0x53, 0x65, 0x74,
                                  0x74, 0x69, 0x6E, 0x67, 0x73, 0x5D, 0x0A, 0x4C, 0x6F, 0x63,
                                  0x61, 0x74, 0x69, 0x6F, 0x6E, 0x20, 0x3D, 0x20, 0x2F};
  // The array has no terminator, so the string is built with an explicit length.
  EXPECT_EQ(text.substr(0, sizeof begins), std::string(reinterpret_cast<const char*>(begins), sizeof begins));
  // Line lengths including the line feed. "[Saved Settings]" is 16 + 1 = 17, and the Location line
  // is 8 for the key, 3 for " = ", 24 for the path and 1 for the line feed, 36 in all. The twelve
  // add up to 223.
  const std::size_t lineBytes[] = {17, 36, 17, 18, 18, 14, 13, 19, 17, 16, 18, 20};
  std::size_t start = 0;
  for (std::size_t expected : lineBytes) {
    std::size_t lf = text.find('\n', start);
    // Stops the test when a line is missing, since npos + 1 wraps to 0 and the loop would start
    // over from the beginning of the text.
    ASSERT_NE(lf, std::string::npos);
    EXPECT_EQ(lf + 1 - start, expected) << "line at byte " << start;
    start = lf + 1;
  }
  // Nothing may follow the twelfth line.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(text.find('\r'), std::string::npos);

  SettingsOpenText(text);
  EXPECT_TRUE(SettingsSelectGroup("Saved Settings"));
  EXPECT_EQ(SettingsReadString("Location", "d"), "/opt/studio/bin/renderer");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(SettingsReadString(kOptionKeys[i], "d"), kOptionValues[i]) << kOptionKeys[i];
  }
  SettingsClose();
}

TEST(SettingsWorkedExample, EmptyLocationIsTwelveBytes) {
  std::string text = ProgramSave("");
  // Offset 17 is where the header line ends. The empty value still leaves the blank after "=", so
  // the line is 8 + 3 + 1 = 12 bytes.
  EXPECT_EQ(text.substr(17, 12), "Location = \n");
  // The only difference from the save above is the 24-byte path.
  EXPECT_EQ(text.size(), 223u - 24u);
  SettingsOpenText(text);
  SettingsSelectGroup("Saved Settings");
  // The key is present with an empty value, so the default must not be used.
  EXPECT_EQ(SettingsReadString("Location", "d"), "");
  SettingsClose();
}

}  // namespace
