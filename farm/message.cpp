// zanfi-farm's voice. See message.h.
#include "farm/message.h"

#include <signal.h>

#include <cstdio>

namespace {

constexpr const char* kPrefix = "zanfi-farm: ";

struct MessageState {
  bool progressShown = false;  // the progress line is on the terminal now
};
MessageState g_message;

// Writes `text` to standard error. With its reader gone (a closed terminal,
// a pipe to a program that ended) the line is lost, but SIGPIPE must not
// end zanfi-farm: its exit status is the render's. SIGPIPE is ignored for
// the write alone, so that the programs it starts get it as it was.
void Write(const char* text) {
  struct sigaction ignore {};
  struct sigaction was {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool ignored = sigaction(SIGPIPE, &ignore, &was) == 0;
  std::fputs(text, stderr);
  std::fflush(stderr);
  if (ignored) sigaction(SIGPIPE, &was, nullptr);
}

}  // namespace

void FarmProgressClear() {
  if (!g_message.progressShown) return;
  Write("\r\033[K");
  g_message.progressShown = false;
}

void FarmSay(const std::string& text) {
  FarmProgressClear();
  std::string line = text.rfind(kPrefix, 0) == 0 ? text : kPrefix + text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  Write(line.c_str());
}

int FarmRefuse(int status, const std::string& text) {
  FarmSay(text);
  return status;
}

void FarmProgressShow(const std::string& line) {
  Write(("\r" + line + "\033[K").c_str());
  g_message.progressShown = true;
}
