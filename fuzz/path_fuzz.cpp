// Arbitrary bytes as a path, and the first four as a number.
//
// - No helper reads outside the path: each runs on a heap copy of exactly it.
// - Without a double quote in the path, DirectoryOf followed by FileNameOf
//   gives the path back, and ExtensionOf is empty or the part of the last
//   component after its last dot.
// - With quotes: the file part holds no '/' and no quote, the directory part
//   is empty or ends with '/', the extension holds no '.', '/' or quote, and
//   each of the three is a piece of the path.
// - DecimalText agrees with the standard library for every value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/path_text.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string extension = ExtensionOf(path);
  const std::string fileName = FileNameOf(path);
  const std::string directory = DirectoryOf(path);

  Check(fileName.find_first_of("/\"") == std::string::npos);
  Check(directory.empty() || directory.back() == '/');
  Check(extension.find_first_of("./\"") == std::string::npos);
  Check(path.find(fileName) != std::string::npos);
  Check(path.find(directory) != std::string::npos);
  Check(path.find(extension) != std::string::npos);

  if (path.find('"') == std::string::npos) {
    Check(directory + fileName == path);
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) {
      Check(extension.empty());
    } else {
      Check(extension == fileName.substr(dot + 1));
      Check(EndsWith(path, "." + extension));
    }
  }

  if (size >= 4) {
    std::int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    Check(DecimalText(value) == std::to_string(value));
  }
  return 0;
}
