// The start-up cycle of the real program against a plain GTK baseline
// (bench/baseline_window.cpp) that builds the same window and controls and
// nothing else: start, window viewable with every control drawn and the All
// action handled, close through the window manager, exit.
//
// Both programs are watched from outside in exactly the same way, so the
// figures do not depend on either one's cooperation:
//   - viewable: the first moment the top-level window whose _NET_WM_PID is
//     the child's appears in the window manager's _NET_CLIENT_LIST with
//     map_state IsViewable (so its frame is mapped too);
//   - ready: after that, the last moment the process used CPU before staying
//     off it for kQuietMs. The CPU time comes from /proc/PID/schedstat, in
//     nanoseconds; the tick counters of /proc/PID/stat are too coarse (10 ms)
//     to see a start-up end. Both programs are single-threaded, so once the
//     window is drawn and the queued All click handled they sleep in poll;
//   - close: a _NET_CLOSE_WINDOW message to the root window, as a pager or
//     task bar sends it; the window manager turns it into WM_DELETE_WINDOW;
//     the time runs until waitpid sees the exit.
// The cycle is start→ready plus close→exit; the quiet wait and the idle
// measurement in between are not part of it. Resident memory is VmRSS at
// ready; idle CPU is utime+stime from /proc/PID/stat over kIdleSeconds,
// next to the nanosecond count, since a wake-up far shorter than a tick is
// still charged a whole tick when the timer interrupt happens to land in it.
//
// The runs alternate, the order swapped every pair, after one warm-up pair
// that also starts the accessibility bus. Run it inside the private desktop:
//
//   scripts/harness build/bench/startup_bench [PAIRS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/probes.h"

extern char** environ;

namespace {

constexpr double kQuietMs = 250;
constexpr double kTimeoutMs = 15000;
constexpr int kIdleSeconds = 3;
constexpr int kDefaultPairs = 12;

// ---------------------------------------------------------------------------
// Clock and processes
// ---------------------------------------------------------------------------

// utime + stime in clock ticks; -1 when it cannot be read.
long CpuTicks(pid_t pid) {
  const std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command name: state is field 3, utime 14 and stime 15.
  const char* p = text.c_str() + close + 2;
  long fields[13] = {0};
  for (int i = 0; i < 13; ++i) {
    while (*p == ' ') ++p;
    if (i == 0) {
      ++p;  // the state letter
      continue;
    }
    char* next = nullptr;
    fields[i] = std::strtol(p, &next, 10);
    if (next == p) return -1;
    p = next;
  }
  return fields[11] + fields[12];
}

// VmRSS in KiB; 0 when it cannot be read.
long ResidentKib(pid_t pid) {
  const std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + 6, nullptr, 10);
}

// Starts PATH with stdin from /dev/null and both outputs appended to LOG.
pid_t Start(const char* path, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* arguments[] = {const_cast<char*>(path), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, path, &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits for the exit; the exit status, or -1 after the time-out (the child
// is then killed).
int WaitExit(pid_t pid, double* exitedAt) {
  const double deadline = NowMs() + kTimeoutMs;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      *exitedAt = NowMs();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0) return -1;
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    SleepMs(0.1);
  }
}

// ---------------------------------------------------------------------------
// The X side
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// One cycle
// ---------------------------------------------------------------------------
struct Cycle {
  bool ok = false;
  double viewable = 0;  // ms from start to the first viewable window
  double ready = 0;     // ms from start to the last CPU use before idling
  double closing = 0;   // ms from the close request to the exit
  double cycle = 0;     // ready + closing
  double residentMib = 0;
  long idleTicks = 0;
  double idleCpuMs = 0;  // the same, from the nanosecond counter
};

Cycle RunCycle(const char* path, const std::string& log) {
  Cycle result;
  const double started = NowMs();
  const pid_t pid = Start(path, log);
  if (pid < 0) return result;

  Window window = None;
  while (window == None && NowMs() - started < kTimeoutMs) {
    window = ViewableWindowOf(pid);
    if (window == None) SleepMs(0.5);
  }
  const double viewable = NowMs();
  const double ready = window != None ? QuietSince(pid, kQuietMs, kTimeoutMs) : -1;
  if (ready < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return result;
  }
  result.viewable = viewable - started;
  result.ready = ready - started;
  result.residentMib = double(ResidentKib(pid)) / 1024.0;

  const long ticksBefore = CpuTicks(pid);
  const unsigned long long runtimeBefore = RuntimeNs(pid);
  SleepMs(kIdleSeconds * 1000.0);
  result.idleTicks = CpuTicks(pid) - ticksBefore;
  result.idleCpuMs = double(RuntimeNs(pid) - runtimeBefore) / 1e6;

  const double closeAt = NowMs();
  RequestClose(window);
  double exitedAt = 0;
  if (WaitExit(pid, &exitedAt) != 0) return result;
  result.closing = exitedAt - closeAt;
  result.cycle = result.ready + result.closing;
  result.ok = true;
  return result;
}

// ---------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------
template <typename Field>
std::vector<double> Column(const std::vector<Cycle>& cycles, Field field) {
  std::vector<double> values;
  values.reserve(cycles.size());
  for (const Cycle& cycle : cycles) values.push_back(field(cycle));
  return values;
}

void PrintRow(const char* what, double zanfi, double baseline, bool ratio) {
  std::printf("%-44s %10.2f %10.2f", what, zanfi, baseline);
  if (ratio && baseline > 0) std::printf(" %8.3fx", zanfi / baseline);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultPairs;
  if (!OpenDisplay()) {
    std::fprintf(stderr, "startup_bench: no X display; run it inside scripts/harness\n");
    return 2;
  }
  // A fresh working folder: neither program finds a settings file.
  char folder[] = "/tmp/zanfi-startup-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  const std::string zanfiLog = std::string(folder) + "/zanfi.log";
  const std::string baselineLog = std::string(folder) + "/baseline.log";

  struct Program {
    const char* path;
    const std::string* log;
    std::vector<Cycle>* cycles;
  };
  std::vector<Cycle> zanfi, baseline;
  const Program programs[2] = {{ZANFI_BINARY, &zanfiLog, &zanfi}, {ZANFI_BASELINE_WINDOW, &baselineLog, &baseline}};

  int failures = 0;
  for (int pair = -1; pair < pairs; ++pair) {
    const int first = pair < 0 ? 0 : pair % 2;
    for (int k = 0; k < 2; ++k) {
      const Program& program = programs[(first + k) % 2];
      const Cycle cycle = RunCycle(program.path, *program.log);
      if (!cycle.ok) ++failures;
      if (cycle.ok && pair >= 0) program.cycles->push_back(cycle);
    }
  }

  std::printf("start-up cycle, %zu/%zu pairs, alternating; medians        zanfi   baseline    ratio\n", zanfi.size(),
              baseline.size());
  PrintRow("cycle: start->ready + close->exit (ms)", Median(Column(zanfi, [](const Cycle& c) { return c.cycle; })),
           Median(Column(baseline, [](const Cycle& c) { return c.cycle; })), true);
  PrintRow("  start -> first viewable window (ms)", Median(Column(zanfi, [](const Cycle& c) { return c.viewable; })),
           Median(Column(baseline, [](const Cycle& c) { return c.viewable; })), true);
  PrintRow("  start -> ready, drawn and All handled (ms)",
           Median(Column(zanfi, [](const Cycle& c) { return c.ready; })),
           Median(Column(baseline, [](const Cycle& c) { return c.ready; })), true);
  PrintRow("  close request -> exit (ms)", Median(Column(zanfi, [](const Cycle& c) { return c.closing; })),
           Median(Column(baseline, [](const Cycle& c) { return c.closing; })), true);
  PrintRow("resident memory at ready (MiB)", Median(Column(zanfi, [](const Cycle& c) { return c.residentMib; })),
           Median(Column(baseline, [](const Cycle& c) { return c.residentMib; })), false);
  const auto maxTicks = [](const std::vector<Cycle>& cycles) {
    long most = 0;
    for (const Cycle& c : cycles) most = std::max(most, c.idleTicks);
    return double(most);
  };
  PrintRow("CPU ticks while idle 3 s (median)",
           Median(Column(zanfi, [](const Cycle& c) { return double(c.idleTicks); })),
           Median(Column(baseline, [](const Cycle& c) { return double(c.idleTicks); })), false);
  PrintRow("CPU ticks while idle 3 s (most in a run)", maxTicks(zanfi), maxTicks(baseline), false);
  PrintRow("CPU time while idle 3 s (ms, median)", Median(Column(zanfi, [](const Cycle& c) { return c.idleCpuMs; })),
           Median(Column(baseline, [](const Cycle& c) { return c.idleCpuMs; })), false);

  // The pairwise ratios show how steady the comparison is.
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(zanfi.size(), baseline.size()); ++i)
    ratios.push_back(zanfi[i].cycle / baseline[i].cycle);
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty())
    std::printf("cycle ratio per pair: min %.3f, median %.3f, max %.3f\n", ratios.front(), Median(ratios),
                ratios.back());
  std::printf("goals: cycle <= 1.15x, memory <= baseline + 1 MiB, 0 idle ticks\n");
  if (failures > 0) std::printf("%d cycle(s) failed and were left out\n", failures);
  PrintLog("zanfi", zanfiLog);
  PrintLog("the baseline", baselineLog);

  std::remove(zanfiLog.c_str());
  std::remove(baselineLog.c_str());
  std::remove((std::string(folder) + "/ZanfiSettings.prefs").c_str());
  rmdir(folder);
  return failures == 0 && !zanfi.empty() ? 0 : 1;
}
