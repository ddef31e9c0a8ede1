// Pattern strings: the reader that turns "Description|pattern;pattern|..."
// into the filters of a file chooser.
//
// The string is read one character at a time in two states, description and
// pattern list, so that a ";" inside a description stays part of its name
// and the odd shapes callers may hand over (trailing ";", trailing "|", a
// description with nothing after it) each have one well-defined outcome.

#include "desktop/pattern_string.h"

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
namespace {

// "*.*" would hide names without a dot from a glob matcher; "*" is what the
// author of such a pattern means. Only that exact pattern is rewritten.
std::string PatternForToolkit(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  return pattern;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
std::vector<FileFilterSpec> PatternStringParse(const std::string& patterns) {
  std::vector<FileFilterSpec> filters;
  std::string token;
  bool inPatterns = false;
  bool haveFilter = false;
  FileFilterSpec current;

  for (const char c : patterns) {
    if (c == '|' && !inPatterns) {
      if (haveFilter) filters.push_back(std::move(current));
      current = FileFilterSpec{};
      current.name = std::move(token);
      haveFilter = true;
      inPatterns = true;
    } else if (c == '|') {
      current.patterns.push_back(PatternForToolkit(token));
      inPatterns = false;
    } else if (c == ';' && inPatterns) {
      current.patterns.push_back(PatternForToolkit(token));
    } else {
      token.push_back(c);
      continue;
    }
    token.clear();
  }

  // A pattern list cut off by the end still ends in a pattern, even an empty
  // one; a description cut off by the end names nothing and is dropped.
  if (haveFilter) {
    if (inPatterns) current.patterns.push_back(PatternForToolkit(token));
    filters.push_back(std::move(current));
  }
  return filters;
}
