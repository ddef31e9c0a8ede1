// Arbitrary bytes as a pattern string.
//
// - The reader never reads outside the string: it runs on a heap copy.
// - There are as many filters as descriptions followed by a "|": every
//   other "|", starting with the first.
// - Every filter has at least one pattern, and no pattern is "*.*" or holds
//   a "|" or ";"; no name holds a "|".
// - Writing the filters back as "name|p;p|" and reading that again gives the
//   same filters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/pattern_string.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string patterns(reinterpret_cast<const char*>(data), size);
  const std::vector<FileFilterSpec> filters = PatternStringParse(patterns);

  std::size_t bars = 0;
  for (char c : patterns) bars += c == '|';
  Check(filters.size() == (bars + 1) / 2);

  std::string written;
  for (const FileFilterSpec& filter : filters) {
    Check(filter.name.find('|') == std::string::npos);
    Check(!filter.patterns.empty());
    written += filter.name;
    written += '|';
    for (std::size_t i = 0; i < filter.patterns.size(); ++i) {
      const std::string& pattern = filter.patterns[i];
      Check(pattern != "*.*");
      Check(pattern.find_first_of("|;") == std::string::npos);
      if (i > 0) written += ';';
      written += pattern;
    }
    written += '|';
  }
  const std::vector<FileFilterSpec> again = PatternStringParse(written);
  Check(again.size() == filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    Check(again[i].name == filters[i].name);
    Check(again[i].patterns == filters[i].patterns);
  }
  return 0;
}
