// The path and number helpers over their tables of awkward shapes: quoted
// paths, dots in folder names, hidden files, backslashes and the 32-bit
// extremes.

#include "desktop/path_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct PathCase {
  std::string path;
  std::string extension;
  std::string fileName;
  std::string directory;
};

const PathCase kPathCases[] = {
    {"/c/d.png", "png", "d.png", "/c/"},
    {"/home/u/archive.tar.gz", "gz", "archive.tar.gz", "/home/u/"},
    {"/c/D.PNG", "PNG", "D.PNG", "/c/"},
    {"/a.b/c", "", "c", "/a.b/"},
    {"/c/d.", "", "d.", "/c/"},
    {"/c/.png", "png", ".png", "/c/"},
    {".hidden", "hidden", ".hidden", ""},
    {"name", "", "name", ""},
    {".", "", ".", ""},
    {"/", "", "", "/"},
    {"/a/b/", "", "", "/a/b/"},
    {"", "", "", ""},
    {"\"/a/b c.anme\"", "anme", "b c.anme", "/a/"},
    {"/a/b\"c", "", "b", "/a/"},
    {"a\"b/c", "", "c", "a\"b/"},
    {"x.p\"ng", "p", "x.p", ""},
    {"C:\\dir.x\\file", "x\\file", "C:\\dir.x\\file", ""},
    // Beyond the table: a lone quote is a quoted empty path, and a quote
    // that is not the first byte is kept in the directory part.
    {"\"", "", "", ""},
    {"\"\"/x.y", "y", "x.y", "\"/"},
    {"//", "", "", "//"},
};

TEST(PathText, CutsEachPathOfTheTable) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(ExtensionOf(c.path), c.extension);
    EXPECT_EQ(FileNameOf(c.path), c.fileName);
    EXPECT_EQ(DirectoryOf(c.path), c.directory);
  }
}

// The front end rebuilds the input path from its two parts; that only holds
// for paths without a double quote, so those are the rows checked here.
TEST(PathText, DirectoryAndFileNameGiveAnUnquotedPathBack) {
  int checked = 0;
  for (const PathCase& c : kPathCases) {
    if (c.path.find('"') != std::string::npos) continue;
    EXPECT_EQ(DirectoryOf(c.path) + FileNameOf(c.path), c.path) << "path \"" << c.path << "\"";
    ++checked;
  }
  EXPECT_GE(checked, 10);
}

// Names in any language are UTF-8 bytes, cut only at ASCII bytes, which
// UTF-8 never uses inside a character: multi-byte characters right next to
// "/", "." and blanks stay whole, and so does a byte of an older encoding.
TEST(PathText, CutsUnicodeNamesAtAsciiBytesOnly) {
  const PathCase cases[] = {
      // Octal escapes: a hex escape would run on into the "de" that follows.
      {"/home/ana/V\303\255deos/walk.png", "png", "walk.png", "/home/ana/V\303\255deos/"},
      {"/home/ivan/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE/\xD1\x88\xD0\xB0\xD0\xB3.png", "png",
       "\xD1\x88\xD0\xB0\xD0\xB3.png", "/home/ivan/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE/"},
      {"/tmp/\xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA/\xE6\xAD\xA9\xE3\x81\x8F cycle.anme", "anme",
       "\xE6\xAD\xA9\xE3\x81\x8F cycle.anme", "/tmp/\xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA/"},
      {"/\xF0\x9D\x84\x9E/\xF0\x9D\x84\x9E.\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E.\xF0\x9D\x84\x9E",
       "/\xF0\x9D\x84\x9E/"},
      {"/\xD0\x92\xD0\xB8\xD0\xB4.\xD0\xB5\xD0\xBE/\xD1\x88\xD0\xB0\xD0\xB3", "", "\xD1\x88\xD0\xB0\xD0\xB3",
       "/\xD0\x92\xD0\xB8\xD0\xB4.\xD0\xB5\xD0\xBE/"},
      {"/d\xE9j\xE0/f\xE9le.\xA4", "\xA4", "f\xE9le.\xA4", "/d\xE9j\xE0/"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(ExtensionOf(c.path), c.extension);
    EXPECT_EQ(FileNameOf(c.path), c.fileName);
    EXPECT_EQ(DirectoryOf(c.path), c.directory);
    EXPECT_EQ(DirectoryOf(c.path) + FileNameOf(c.path), c.path);
  }
}

struct DecimalCase {
  std::int32_t value;
  std::string text;
};

TEST(DecimalText, WritesEachValueOfTheTable) {
  const DecimalCase cases[] = {
      {0, "0"},
      {1, "1"},
      {-7, "-7"},
      {100, "100"},
      {2147483647, "2147483647"},
      {-2147483647, "-2147483647"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {-10, "-10"},
      {1000000000, "1000000000"},
  };
  for (const DecimalCase& c : cases) EXPECT_EQ(DecimalText(c.value), c.text) << "value " << c.value;
}

// Every value round-trips through the standard reader, which catches a
// dropped zero or a wrong sign anywhere in the range, not only at the rows
// above.
TEST(DecimalText, ReadsBackAsTheSameValueAcrossTheRange) {
  for (std::int64_t v = std::numeric_limits<std::int32_t>::min(); v <= std::numeric_limits<std::int32_t>::max();
       v += 2147483647 / 997) {
    const std::string text = DecimalText(static_cast<std::int32_t>(v));
    EXPECT_EQ(std::stoll(text), v);
    EXPECT_LE(text.size(), 11u);
    EXPECT_NE(text[0], '+');
  }
}

}  // namespace
