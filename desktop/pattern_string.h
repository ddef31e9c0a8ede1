// Pattern strings: "Description|pattern;pattern|Description|pattern" read
// into the list of file filters that a file chooser offers.
//
// Pure: bytes in, filters out; no toolkit. Callers: dialogs.cpp and tests.
#pragma once

#include <string>
#include <vector>

struct FileFilterSpec {
  std::string name;
  std::vector<std::string> patterns;  // "*.*" already turned into "*"
};

// The filters in the order their descriptions stand in the string; empty
// when the string names none.
std::vector<FileFilterSpec> PatternStringParse(const std::string& patterns);
