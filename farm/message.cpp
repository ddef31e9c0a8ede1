// zanfi-farm's voice. See message.h.
#include "farm/message.h"

#include <cstdio>

namespace {

constexpr const char* kPrefix = "zanfi-farm: ";

struct MessageState {
  bool progressShown = false;  // the progress line is on the terminal now
};
MessageState g_message;

}  // namespace

void FarmProgressClear() {
  if (!g_message.progressShown) return;
  std::fputs("\r\033[K", stderr);
  g_message.progressShown = false;
}

void FarmSay(const std::string& text) {
  FarmProgressClear();
  std::string line = text.rfind(kPrefix, 0) == 0 ? text : kPrefix + text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int FarmRefuse(int status, const std::string& text) {
  FarmSay(text);
  return status;
}

void FarmProgressShow(const std::string& line) {
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  g_message.progressShown = true;
}
