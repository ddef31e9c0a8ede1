// Arbitrary bytes as the launcher's parameter text.
//
// - The splitter never reads outside the text: it runs on a heap copy of
//   exactly the text, and the in-place cutter on a copy with the one spare
//   byte it may write, so AddressSanitizer sees any overrun.
// - It yields at most as many arguments as the text has bytes, and the
//   counter, the pure splitter and the in-place cutter agree on every one.
// - No argument holds a newline; one that holds a space or a tab came from
//   quotes and so holds no double quote.
// - A text without a double quote splits exactly into its runs of bytes
//   other than space, tab and newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/launcher.h"

namespace {

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::vector<std::string> Runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  bool inRun = false;
  for (char c : text) {
    if (IsWhitespace(c)) {
      if (inRun) runs.push_back(run);
      run.clear();
      inRun = false;
    } else {
      run += c;
      inRun = true;
    }
  }
  if (inRun) runs.push_back(run);
  return runs;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  const std::string_view text(exact.get(), size);

  const std::vector<std::string> arguments = LaunchSplitArguments(text);
  Check(arguments.size() <= size);
  Check(LaunchCountArguments(text) == arguments.size());

  std::size_t bytes = 0;
  for (const std::string& argument : arguments) {
    bytes += argument.size();
    Check(argument.find('\n') == std::string::npos);
    if (argument.find_first_of(" \t") != std::string::npos) Check(argument.find('"') == std::string::npos);
  }
  Check(bytes <= size);

  if (text.find('"') == std::string_view::npos) Check(arguments == Runs(text));

  // The child's cutter, with a capacity smaller than some texts need.
  constexpr std::size_t kCapacity = 64;
  const std::unique_ptr<char[]> cut(new char[size + 1]);
  if (size != 0) std::memcpy(cut.get(), data, size);
  char* pointers[kCapacity] = {nullptr};
  const std::size_t count = LaunchSplitInPlace(cut.get(), size, pointers, kCapacity);
  Check(count == arguments.size());
  for (std::size_t i = 0; i < count && i < kCapacity; ++i) {
    const std::size_t offset = static_cast<std::size_t>(pointers[i] - cut.get());
    const std::size_t length = arguments[i].size();
    Check(offset + length <= size);
    Check(std::string_view(pointers[i], length) == arguments[i]);
    Check(pointers[i][length] == '\0');
  }
  return 0;
}
