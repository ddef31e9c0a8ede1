// Path and number text helpers. See path_text.h.
//
// Each helper walks the bytes of its argument with plain indices: no
// character set, no locale, no toolkit, so that the same answer comes out
// whatever the environment of the process.

#include "desktop/path_text.h"

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
namespace {

// A quoted path such as "\"/a/b c.anme\"" is cut as if its opening quote were
// not there; only the very first byte counts as an opening quote.
std::size_t StartAfterQuote(const std::string& path) { return !path.empty() && path[0] == '"' ? 1 : 0; }

// The file part and the extension stop at the first double quote after
// their start, which is where a quoted path closes.
std::string UpToQuote(const std::string& path, std::size_t start) {
  const std::size_t quote = path.find('"', start);
  return path.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
std::string ExtensionOf(const std::string& path) {
  // Backwards, so that only the last component's last dot counts; the scan
  // passes over quotes so that a closing quote does not hide the extension.
  const std::size_t stop = path.find_last_of("./");
  if (stop == std::string::npos || path[stop] == '/') return std::string();
  return UpToQuote(path, stop + 1);
}

std::string FileNameOf(const std::string& path) {
  const std::size_t start = StartAfterQuote(path);
  const std::size_t slash = path.rfind('/');
  const std::size_t begin = slash == std::string::npos ? start : slash + 1;
  return UpToQuote(path, begin);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t start = StartAfterQuote(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(start, slash + 1 - start);
}

std::string DecimalText(std::int32_t value) {
  // The magnitude of INT32_MIN does not fit in 32 bits, so it is worked out
  // in 64 bits; that gives the same digits as the fixed text would.
  std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
  char digits[11] = {0};
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::string text;
  text.reserve(static_cast<std::size_t>(count) + 1);
  if (value < 0) text += '-';
  while (count > 0) text += digits[--count];
  return text;
}
