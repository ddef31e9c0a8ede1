// Start-up in instructions, a figure that does not move with the machine:
// the real program against the plain GTK baseline (bench/baseline_window.cpp)
// from start to ready, with the accessibility bridge on and off, in English,
// German and Russian (the baseline shows the same translated texts). The
// program is counted on its first start, with an empty cache folder, and on
// the second, with the cache the first left; the baseline twice over, as a
// C++ program with the C++ runtime loaded (the floor any C++ program starts
// from, against which the ratios are given) and without it.
//
// Nothing in either program knows it is measured. Each one runs under
// callgrind with --dump-before=g_poll: every time GLib's main loop is about
// to wait, callgrind writes the instructions run since the last such point
// to a file of its own. From outside, ready is what startup_bench calls it:
// the window is viewable and the process has stayed off the CPU for a
// while, so it sits in the wait that began with the last dump. The process
// is then killed, which writes nothing more; the sum of the dumps is every
// instruction, in every thread, from the first one to that wait.
//
// Next to it, in runs without valgrind:
//   - resident memory (VmRSS) at ready, the median of three runs, each
//     with the cache as its start finds it;
//   - the point sizes loaded: fontconfig's own trace (FC_DEBUG=1) prints
//     every pattern the program asks it to match or sort and the font it
//     found; the distinct sizes in them are the sizes pango loaded fonts at.
//
// Run it inside the private desktop (about three minutes):
//
//   scripts/harness build/bench/startup_instructions
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib.h>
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
#include <set>
#include <string>
#include <vector>

#include "bench/probes.h"

extern char** environ;

namespace {

// Under callgrind a start takes some 50 times as long, and a quiet spell
// must be long enough not to fall between two slow steps.
constexpr double kValgrindQuietMs = 2000;
constexpr double kValgrindTimeoutMs = 240000;
constexpr double kQuietMs = 250;
constexpr double kTimeoutMs = 15000;
constexpr int kResidentRuns = 3;

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// The harness's environment with LANG set, the bridge on or off, and GTK's
// own resource files followed by GTKRC.
std::vector<std::string> EnvironmentFor(const char* language, bool bridge, bool fontTrace, const std::string& gtkrc,
                                        const std::string& cache) {
  const auto chosenHere = [](const std::string& entry) {
    for (const char* name : {"LANG=", "LC_ALL=", "LANGUAGE=", "GTK_MODULES=", "NO_AT_BRIDGE=", "FC_DEBUG=",
                             "GTK2_RC_FILES=", "XDG_CACHE_HOME="})
      if (entry.rfind(name, 0) == 0) return true;
    return false;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!chosenHere(*entry)) entries.emplace_back(*entry);
  entries.push_back(std::string("LANG=") + language);
  // GTK 2 loads the bridge only when GTK_MODULES names it.
  if (bridge) {
    entries.emplace_back("GTK_MODULES=gail:atk-bridge");
    entries.emplace_back("NO_AT_BRIDGE=0");
  } else {
    entries.emplace_back("NO_AT_BRIDGE=1");
  }
  if (fontTrace) entries.emplace_back("FC_DEBUG=1");
  entries.push_back("XDG_CACHE_HOME=" + cache);
  // The variable replaces GTK's list of files, so it names the two it
  // would read anyway first.
  const char* home = g_getenv("HOME");
  entries.push_back("GTK2_RC_FILES=/etc/gtk-2.0/gtkrc:" + std::string(home != nullptr ? home : "") +
                    "/.gtkrc-2.0:" + gtkrc);
  return entries;
}

// Starts ARGV (searched in PATH) in ENVIRONMENT, stdin from /dev/null, both
// outputs to LOG; -1 when it cannot.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& log) {
  std::vector<char*> arguments, variables;
  for (const std::string& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);
  for (const std::string& v : environment) variables.push_back(const_cast<char*>(v.c_str()));
  variables.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits until PID's window is viewable and the process has been quiet for
// QUIET ms; false after TIMEOUT ms.
bool WaitReady(pid_t pid, double quietMs, double timeoutMs) {
  const double started = NowMs();
  while (ViewableWindowOf(pid) == None) {
    if (NowMs() - started > timeoutMs || waitpid(pid, nullptr, WNOHANG) == pid) return false;
    SleepMs(1);
  }
  return QuietSince(pid, quietMs, timeoutMs) >= 0;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Closes PID's window through the window manager, as a person does, and
// waits for the exit; killed when it does not end in time.
void Close(pid_t pid) {
  RequestClose(ViewableWindowOf(pid));
  const double deadline = NowMs() + kTimeoutMs;
  while (waitpid(pid, nullptr, WNOHANG) != pid) {
    if (NowMs() > deadline) return Kill(pid);
    SleepMs(1);
  }
}

// ---------------------------------------------------------------------------
// The three measurements
// ---------------------------------------------------------------------------

// The sum of the "summary:" lines of FOLDER's files named PREFIX.N (callgrind
// numbers its dumps so); 0 when there is none.
double SumOfDumps(const std::string& folder, const std::string& prefix) {
  double total = 0;
  GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (dir == nullptr) return 0;
  while (const char* name = g_dir_read_name(dir)) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string path = folder + "/" + name;
    gchar* text = nullptr;
    if (name[prefix.size()] == '.' && g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
      const char* line = std::strstr(text, "\nsummary: ");
      if (line != nullptr) total += std::strtod(line + 10, nullptr);
      g_free(text);
    }
    std::remove(path.c_str());
  }
  g_dir_close(dir);
  return total;
}

// Instructions from start to the first wait of the ready program; 0 when it
// did not get there.
double Instructions(const char* program, const std::vector<std::string>& environment, const std::string& folder) {
  const std::string out = folder + "/callgrind";
  const std::vector<std::string> argv = {"valgrind",
                                         "--tool=callgrind",
                                         "--vgdb=no",
                                         "--dump-before=g_poll",
                                         "--dump-instr=no",
                                         "--callgrind-out-file=" + out + ".%p",
                                         program};
  const pid_t pid = Start(argv, environment, folder + "/valgrind.log");
  if (pid < 0) return 0;
  const bool ready = WaitReady(pid, kValgrindQuietMs, kValgrindTimeoutMs);
  Kill(pid);
  const double total = SumOfDumps(folder, "callgrind." + std::to_string(pid));
  // The file for the final dump, opened at start and never written.
  std::remove((out + "." + std::to_string(pid)).c_str());
  return ready ? total : 0;
}

// VmRSS in kB at ready, of one run; 0 when it cannot be read.
double ResidentKb(const char* program, const std::vector<std::string>& environment, const std::string& log) {
  double value = 0;
  const pid_t pid = Start({program}, environment, log);
  if (pid < 0) return 0;
  if (WaitReady(pid, kQuietMs, kTimeoutMs)) {
    const std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    if (at != std::string::npos) value = std::strtod(status.c_str() + at + 6, nullptr);
  }
  Close(pid);
  PrintLog(program, log);
  return value;
}

// The distinct point sizes in fontconfig's trace of the patterns the
// program asked it to match or sort, and of the fonts it got (a scalable
// font carries the size asked for), up to ready; -1 when it did not get
// there. The sizes themselves go to LIST, smallest first.
//
// Each element of a pattern prints as a line of its own, "\tsize: 10(f)(s)"
// among them. Pango matches in a thread of its own as well, and the two
// threads' lines can run into each other; a size line that is not whole is
// passed over, since every size prints several times.
int PointSizes(const char* program, const std::vector<std::string>& environment, const std::string& log,
               std::string* list) {
  const pid_t pid = Start({program}, environment, log);
  if (pid < 0) return -1;
  const bool ready = WaitReady(pid, kQuietMs, kTimeoutMs);
  Kill(pid);
  if (!ready) return -1;
  std::set<long> hundredths;
  const std::string trace = ReadSmallFile(log);
  const std::string lead = "\n\tsize: ";
  for (size_t at = trace.find(lead); at != std::string::npos; at = trace.find(lead, at + 1)) {
    const size_t from = at + lead.size();
    // fontconfig prints in the program's locale, "10,5" in German.
    const size_t to = trace.find_first_not_of("0123456789.,", from);
    if (to == from || to == std::string::npos || trace.compare(to, 7, "(f)(s)\n") != 0) continue;
    std::string number = trace.substr(from, to - from);
    std::replace(number.begin(), number.end(), ',', '.');
    // To a hundredth of a point: the same size reached by two roads differs
    // in the last digits.
    hundredths.insert(std::lround(g_ascii_strtod(number.c_str(), nullptr) * 100));
  }
  list->clear();
  for (const long size : hundredths) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%s%.2f", list->empty() ? "" : " ", double(size) / 100);
    *list += shown;
  }
  return int(hundredths.size());
}

}  // namespace

int main() {
  if (!OpenDisplay()) {
    std::fprintf(stderr, "startup_instructions: no X display; run it inside scripts/harness\n");
    return 2;
  }
  gchar* valgrind = g_find_program_in_path("valgrind");
  if (valgrind == nullptr) {
    std::fprintf(stderr, "startup_instructions: needs valgrind\n");
    return 2;
  }
  g_free(valgrind);
  // A fresh working folder: neither program finds a settings file.
  char folder[] = "/tmp/zanfi-instructions-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  const std::string log = std::string(folder) + "/log";
  // A field with the focus blinks its cursor for as long as it has it,
  // which under callgrind keeps a program from ever being quiet; both
  // programs are measured without the blink.
  const std::string gtkrc = std::string(folder) + "/gtkrc";
  if (!g_file_set_contents(gtkrc.c_str(), "gtk-cursor-blink = 0\n", -1, nullptr)) return 1;

  struct Language {
    const char* name;
    const char* lang;
  };
  // C.UTF-8 is the harness's own, and Zanfi's untranslated texts as well.
  const Language languages[] = {
      {"C.UTF-8", "C.UTF-8"}, {"English", "en_US.UTF-8"}, {"German", "de_DE.UTF-8"}, {"Russian", "ru_RU.UTF-8"}};
  // The program on its first start and its second; the floor (the baseline
  // with the C++ runtime) and the plain C baseline.
  struct Program {
    const char* name;
    const char* path;
    bool keepsCache;  // the second start: the cache the first start left
  };
  const Program programs[] = {{"first", ZANFI_BINARY, false},
                              {"second", ZANFI_BINARY, true},
                              {"floor", ZANFI_BASELINE_WINDOW_CXX, false},
                              {"C", ZANFI_BASELINE_WINDOW, false}};
  constexpr int kPrograms = 4;
  const std::string cache = std::string(folder) + "/cache";
  const std::string emptyCache = "rm -rf '" + cache + "' && mkdir '" + cache + "'";

  std::printf(
      "start -> ready (first idle wait): instructions (M), ratio to the floor (the baseline with the C++ runtime),\n"
      "point sizes loaded, VmRSS at ready (kB); zanfi's first start (empty cache) and second (the first's cache)\n");
  int failures = 0;
  for (const bool bridge : {true, false}) {
    for (const Language& language : languages) {
      double instructions[kPrograms] = {};
      double resident[kPrograms] = {};
      int sizes[kPrograms] = {};
      std::string lists[kPrograms];
      for (int k = 0; k < kPrograms; ++k) {
        const Program& program = programs[k];
        const std::vector<std::string> plain = EnvironmentFor(language.lang, bridge, false, gtkrc, cache);
        // Each measure of a first start finds the cache empty; each of a
        // second start finds what one start left in it.
        const auto prepare = [&] {
          if (std::system(emptyCache.c_str()) != 0) ++failures;
          if (program.keepsCache) {
            const pid_t pid = Start({program.path}, plain, log);
            if (pid < 0 || !WaitReady(pid, kQuietMs, kTimeoutMs)) ++failures;
            Close(pid);
          }
        };
        prepare();
        instructions[k] = Instructions(program.path, plain, folder) / 1e6;
        std::vector<double> values;
        for (int run = 0; run < kResidentRuns; ++run) {
          prepare();
          values.push_back(ResidentKb(program.path, plain, log));
        }
        resident[k] = std::find(values.begin(), values.end(), 0.0) == values.end() ? Median(values) : 0;
        prepare();
        sizes[k] = PointSizes(program.path, EnvironmentFor(language.lang, bridge, true, gtkrc, cache), log, &lists[k]);
        if (instructions[k] <= 0 || resident[k] <= 0 || sizes[k] < 0) ++failures;
      }
      const double floor = instructions[2];
      std::printf("%-8s bridge %-3s  instructions: first %6.1f (%.3fx)  second %6.1f (%.3fx)  floor %6.1f  C %6.1f\n",
                  language.name, bridge ? "on" : "off", instructions[0], floor > 0 ? instructions[0] / floor : 0.0,
                  instructions[1], floor > 0 ? instructions[1] / floor : 0.0, floor, instructions[3]);
      std::printf("                     VmRSS: first %6.0f (%+5.0f)  second %6.0f (%+5.0f)  floor %6.0f  C %6.0f\n",
                  resident[0], resident[0] - resident[2], resident[1], resident[1] - resident[2], resident[2],
                  resident[3]);
      std::printf("                     point sizes: first %s; second %s; floor %s\n", lists[0].c_str(),
                  lists[1].c_str(), lists[2].c_str());
      std::fflush(stdout);
    }
  }
  if (failures > 0) std::printf("%d measurement(s) failed (shown as 0 or -1)\n", failures);
  std::remove(log.c_str());
  std::remove(gtkrc.c_str());
  std::remove((std::string(folder) + "/valgrind.log").c_str());
  if (std::system(("rm -rf '" + cache + "'").c_str()) != 0) ++failures;
  rmdir(folder);
  return failures == 0 ? 0 : 1;
}
