// From a click on RENDER to the renderer's main, in the real program, against
// the same click on a plain GTK button whose "clicked" handler calls
// posix_spawn (bench/baseline_button.cpp). Both start the same stand-in
// (bench/stamp_main.c), which writes CLOCK_MONOTONIC at the top of its main
// into the file named by ZANFI_STAMP_FILE; the sample is that time minus the
// time just before the synthetic press and release went to the X server.
//
// Both windows are open at once, side by side, and the clicks alternate
// between them, the order swapped every pair. Before each sample the window
// is focused with a click on an empty spot and the pointer rests on the
// button until the program has gone quiet, so that the timed click meets a
// focused window with its button already lit, and nothing but the click
// itself is measured. Zanfi finds the stand-in as its renderer in the
// settings file of its working folder, and "o.png" is typed into its output
// field once, so that RENDER passes the extension check.
//
//   scripts/harness build/bench/render_click_bench [PAIRS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/probes.h"

#include "app/tables.h"

extern char** environ;

namespace {

constexpr double kTimeoutMs = 10000;
constexpr double kSettleMs = 80;  // quiet time before and after each click
constexpr int kDefaultPairs = 25;
constexpr int kWarmUpPairs = 2;
constexpr int kBaselineX = 20, kBaselineY = 20;  // clear of the centred window

// ---------------------------------------------------------------------------
// Clock and processes
// ---------------------------------------------------------------------------
long long NowNs() {
  timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

pid_t Start(std::vector<std::string> arguments, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> vector;
  vector.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) vector.push_back(&argument[0]);
  vector.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, vector[0], &actions, nullptr, vector.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The stamp's nanoseconds once the file is there; -1 after the time-out.
long long WaitStamp(const std::string& path) {
  const double deadline = NowMs() + kTimeoutMs;
  while (NowMs() < deadline) {
    const std::string text = ReadSmallFile(path);
    if (!text.empty()) return std::strtoll(text.c_str(), nullptr, 10);
    SleepMs(0.1);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The X side
// ---------------------------------------------------------------------------
// The XTest extension sends the clicks and key presses.
bool OpenDisplayWithTest() {
  if (!OpenDisplay()) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(g_x.display, &event, &error, &major, &minor);
}

void MovePointer(int x, int y) {
  XTestFakeMotionEvent(g_x.display, -1, x, y, CurrentTime);
  XFlush(g_x.display);
}

void PressAndRelease() {
  XTestFakeButtonEvent(g_x.display, 1, True, CurrentTime);
  XTestFakeButtonEvent(g_x.display, 1, False, CurrentTime);
  XFlush(g_x.display);
}

void TypeKeysym(KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(g_x.display, keysym);
  XTestFakeKeyEvent(g_x.display, code, True, CurrentTime);
  XTestFakeKeyEvent(g_x.display, code, False, CurrentTime);
  XFlush(g_x.display);
}

// ---------------------------------------------------------------------------
// The two programs
// ---------------------------------------------------------------------------
struct Target {
  const char* name = "";
  pid_t pid = -1;
  Window window = None;
  int x = 0, y = 0;             // the content area's corner on the screen
  std::vector<double> samples;  // microseconds
  int failures = 0;
};

bool WaitWindow(Target& target) {
  const double deadline = NowMs() + kTimeoutMs;
  while (target.window == None && NowMs() < deadline) {
    target.window = ViewableWindowOf(target.pid);
    if (target.window == None) SleepMs(1);
  }
  if (target.window == None || QuietSince(target.pid, kSettleMs, kTimeoutMs) < 0) return false;
  Window child = None;
  return XTranslateCoordinates(g_x.display, target.window, DefaultRootWindow(g_x.display), 0, 0, &target.x, &target.y,
                               &child) != 0;
}

ControlSpec SpecOf(int id) {
  for (const ControlSpec& row : ControlTable)
    if (row.id == id) return row;
  return ControlSpec{};
}

void ClickAt(const Target& target, int x, int y) {
  MovePointer(target.x + x, target.y + y);
  QuietSince(target.pid, kSettleMs, kTimeoutMs);
  PressAndRelease();
  QuietSince(target.pid, kSettleMs, kTimeoutMs);
}

void Sample(Target& target, const std::string& stampPath) {
  // Focus first, on a spot where the window has no control.
  ClickAt(target, 4, 4);
  const ControlSpec render = SpecOf(ButtonRender);
  MovePointer(target.x + render.x + render.width / 2, target.y + render.y + render.height / 2);
  QuietSince(target.pid, kSettleMs, kTimeoutMs);

  std::remove(stampPath.c_str());
  const long long clicked = NowNs();
  PressAndRelease();
  const long long reached = WaitStamp(stampPath);
  if (reached < 0) {
    ++target.failures;
    return;
  }
  target.samples.push_back(double(reached - clicked) / 1e3);
  QuietSince(target.pid, kSettleMs, kTimeoutMs);
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[size_t(std::lround(q * double(values.size() - 1)))];
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultPairs;
  if (!OpenDisplayWithTest()) {
    std::fprintf(stderr, "render_click_bench: no X display with XTest; run it inside scripts/harness\n");
    return 2;
  }
  char folder[] = "/tmp/zanfi-click-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  const std::string base(folder);
  const std::string stampPath = base + "/stamp";
  const std::string settingsPath = base + "/ZanfiSettings.prefs";
  const std::string zanfiLog = base + "/zanfi.log", baselineLog = base + "/baseline.log";
  if (std::FILE* settings = std::fopen(settingsPath.c_str(), "w")) {
    std::fprintf(settings, "[Saved Settings]\nLocation = %s\n", ZANFI_STAMP);
    std::fclose(settings);
  }
  setenv("ZANFI_STAMP_FILE", stampPath.c_str(), 1);

  Target zanfi, baseline;
  zanfi.name = "zanfi";
  baseline.name = "baseline";
  zanfi.pid = Start({ZANFI_BINARY}, zanfiLog);
  baseline.pid =
      Start({ZANFI_BASELINE_BUTTON, ZANFI_STAMP, std::to_string(kBaselineX), std::to_string(kBaselineY)}, baselineLog);
  int status = 1;
  if (zanfi.pid > 0 && baseline.pid > 0 && WaitWindow(zanfi) && WaitWindow(baseline)) {
    const ControlSpec output = SpecOf(FieldOutput);
    ClickAt(zanfi, output.x + output.width / 2, output.y + output.height / 2);
    for (KeySym key : {XK_o, XK_period, XK_p, XK_n, XK_g}) TypeKeysym(key);
    QuietSince(zanfi.pid, kSettleMs, kTimeoutMs);

    Target* order[2] = {&zanfi, &baseline};
    for (int pair = -kWarmUpPairs; pair < pairs; ++pair) {
      for (int k = 0; k < 2; ++k) {
        Target& target = *order[(k + (pair < 0 ? 0 : pair)) % 2];
        Sample(target, stampPath);
        if (pair < 0 && !target.samples.empty()) target.samples.pop_back();
      }
    }

    const double zanfiMedian = Median(zanfi.samples), baselineMedian = Median(baseline.samples);
    std::printf("RENDER click -> renderer main, %zu/%zu pairs, alternating (us)\n", zanfi.samples.size(),
                baseline.samples.size());
    std::printf("%-24s %10s %10s %10s %10s\n", "", "median", "min", "p10", "p90");
    for (const Target* target : {&zanfi, &baseline})
      std::printf("%-24s %10.0f %10.0f %10.0f %10.0f\n", target == &zanfi ? "zanfi RENDER" : "GTK button + posix_spawn",
                  Median(target->samples), Quantile(target->samples, 0), Quantile(target->samples, 0.1),
                  Quantile(target->samples, 0.9));
    if (baselineMedian > 0) std::printf("ratio of medians: %.3fx (goal <= 1.5x)\n", zanfiMedian / baselineMedian);
    if (zanfi.failures + baseline.failures > 0)
      std::printf("clicks without a stamp: zanfi %d, baseline %d\n", zanfi.failures, baseline.failures);
    status = zanfi.samples.empty() || baseline.samples.empty() ? 1 : 0;
  } else {
    std::printf("render_click_bench: a window did not come up\n");
  }

  for (Target* target : {&zanfi, &baseline}) {
    if (target->pid <= 0) continue;
    if (target->window != None) RequestClose(target->window);
    const double deadline = NowMs() + kTimeoutMs;
    bool ended = false;
    while (!ended && NowMs() < deadline) {
      ended = waitpid(target->pid, nullptr, WNOHANG) == target->pid;
      if (!ended) SleepMs(1);
    }
    if (!ended) {
      kill(target->pid, SIGKILL);
      waitpid(target->pid, nullptr, 0);
    }
  }
  PrintLog("zanfi", zanfiLog);
  PrintLog("the baseline", baselineLog);
  for (const std::string& path : {stampPath, settingsPath, zanfiLog, baselineLog}) std::remove(path.c_str());
  rmdir(folder);
  return status;
}
