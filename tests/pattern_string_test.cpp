// The pattern-string reader, without a display: every rule of the two-state
// reading and the strings the front end's browse buttons hand over.

#include "desktop/pattern_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Filters = std::vector<FileFilterSpec>;

// Writes filters on one line for failure messages, each as [name:<pattern>,<pattern>]. The angle
// brackets make an empty pattern visible: a filter Text with the patterns "*.txt" and "" comes out
// as [Text:<*.txt>,<>], and no filters at all give an empty string.
std::string Describe(const Filters& filters) {
  std::string out;
  for (const FileFilterSpec& f : filters) {
    out += "[" + f.name + ":";
    for (size_t i = 0; i < f.patterns.size(); ++i) {
      // The std::string around "<" is needed: the conditional yields a plain char pointer, and two
      // of those cannot be added.
      out += (i ? "," : "") + std::string("<") + f.patterns[i] + ">";
    }
    out += "]";
  }
  return out;
}

// Checks count, order, names and patterns. It has to return void because ASSERT_EQ leaves the
// function with a bare return; that ends only this call, so a table loop still goes on to its next
// row.
void ExpectFilters(const std::string& input, const Filters& expected) {
  const Filters actual = PatternStringParse(input);
  // Fatal on purpose: the loop below indexes `actual` by the size of `expected`, so a shorter
  // result would be read past its end.
  ASSERT_EQ(actual.size(), expected.size()) << "input \"" << input << "\" gave " << Describe(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].name) << "input \"" << input << "\" filter " << i;
    EXPECT_EQ(actual[i].patterns, expected[i].patterns) << "input \"" << input << "\" filter " << i;
  }
}

// One row of either table below; `what` is only a label for failure messages.
struct Case {
  const char* what;
  std::string input;
  Filters expected;
};

// The reading rules and their consequences, one shape of string per row.
const Case kRules[] = {
    {"empty string makes no filter", "", {}},
    {"string without any bar makes no filter", "Images *.png;*.jpg", {}},
    {"description alone at the end is dropped", "Text|*.txt|Images", {{"Text", {"*.txt"}}}},
    {"description followed by bar and end has one empty pattern", "Text|", {{"Text", {""}}}},
    {"trailing semicolon adds an empty pattern", "Text|*.txt;", {{"Text", {"*.txt", ""}}}},
    {"two semicolons in a row add an empty pattern between", "Text|*.txt;;*.md", {{"Text", {"*.txt", "", "*.md"}}}},
    {"trailing bar after a pattern list adds nothing", "Text|*.txt|", {{"Text", {"*.txt"}}}},
    {"semicolon inside a description is part of its name", "A;B|*.a", {{"A;B", {"*.a"}}}},
    {"empty description still names a filter", "|*.a", {{"", {"*.a"}}}},
    {"bar at the very start and end", "|", {{"", {""}}}},
    {"two bars make a filter with one empty pattern then an empty description", "||", {{"", {""}}}},
    {"three bars start a second filter with no description", "A|*.a||*.b", {{"A", {"*.a"}}, {"", {"*.b"}}}},
    {"exact star-dot-star becomes star", "All|*.*", {{"All", {"*"}}}},
    {"star and dot-star stay as written", "X|*;.*", {{"X", {"*", ".*"}}}},
    {"a longer pattern containing star-dot-star is kept", "X|*.*.bak;a*.*;*.*;", {{"X", {"*.*.bak", "a*.*", "*", ""}}}},
    {"star-dot-star in a description is not touched", "*.*|*.*", {{"*.*", {"*"}}}},
    {"spaces are kept in patterns", "X| *.a ; b", {{"X", {" *.a ", " b"}}}},
    {"bytes above 0x7F pass through", "Caf\xE9|*.\xE9", {{"Caf\xE9", {"*.\xE9"}}}},
};

TEST(PatternStringParse, FollowsTheReadingRules) {
  for (const Case& c : kRules) {
    // The checks fail inside the shared helper, whose line is the same for each row, so the trace
    // tells which row it was.
    SCOPED_TRACE(c.what);
    ExpectFilters(c.input, c.expected);
  }
}

// The three strings the front end builds for its browse buttons.
const Case kFrontEnd[] = {
    {"executable", "Executable (*.*)|*.*;", {{"Executable (*.*)", {"*", ""}}}},
    {"input document",
     "Anime Studio File (*.anme)|*.anme;*.moho",
     {{"Anime Studio File (*.anme)", {"*.anme", "*.moho"}}}},
    {"output file",
     "PNG (*.png)|*.png|JPEG (*.jpg)|*.jpg|BMP (*.bmp)|*.bmp|TARGA (*.tga)|*.tga|"
     "Macromedia Flash (*.swf)|*.swf;",
     {{"PNG (*.png)", {"*.png"}},
      {"JPEG (*.jpg)", {"*.jpg"}},
      {"BMP (*.bmp)", {"*.bmp"}},
      {"TARGA (*.tga)", {"*.tga"}},
      {"Macromedia Flash (*.swf)", {"*.swf", ""}}}},
};

TEST(PatternStringParse, ReadsTheFrontEndStrings) {
  for (const Case& c : kFrontEnd) {
    SCOPED_TRACE(c.what);
    ExpectFilters(c.input, c.expected);
  }
}

// A zero byte inside a std::string is an ordinary character to the reader.
TEST(PatternStringParse, EmbeddedZeroIsOrdinary) {
  // The length 7 counts A, the zero, B, the bar and "*.a". Without it the string would end at the
  // zero as plain "A", which has no bar and so makes no filter.
  const std::string s("A\0B|*.a", 7);
  ExpectFilters(s, {{std::string("A\0B", 3), {"*.a"}}});
}

}  // namespace
