// LaunchProgram (no flags, as the front end calls it) against a plain
// posix_spawn of the same tiny program, from a process whose resident memory
// has been grown to about 50 MB first, as a GTK program's is: fork copies
// the page tables of that memory, posix_spawn does not. A plain fork and
// exec runs alongside as a second reference, for what the launcher would
// cost if it forked. The goal: LaunchProgram at most 1.1 times posix_spawn.
//
// Each sample runs from the call until the child has run and ended. The
// child inherits the write end of a pipe; once the parent has dropped its own
// copy, end of file on the read end says that the child has ended. The three
// ways take turns within one loop, and the medians are reported side by side
// with the ratio. "call" is the time until the call itself returns: how long
// the caller (the window) is blocked per launch.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/launcher.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char>& Ballast() {
  static std::vector<char> ballast;
  return ballast;
}

// Touch every page so that it is resident and must be mapped in a fork.
void GrowResidentMemory(std::size_t bytes) {
  std::vector<char>& ballast = Ballast();
  ballast.assign(bytes, 0);
  const long page = sysconf(_SC_PAGESIZE);
  for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page)) ballast[at] = static_cast<char>(at);
  benchmark::DoNotOptimize(ballast.data());
}

double ResidentMegabytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Sample {
  double call = 0;  // microseconds until the call returned
  double run = 0;   // microseconds until the child had ended
  bool ok = false;
};

template <typename Start>
Sample Measure(Start start) {
  Sample sample;
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return sample;
  fcntl(ends[1], F_SETFD, 0);  // only the write end passes to the child
  const Clock::time_point begin = Clock::now();
  const pid_t pid = start();
  const Clock::time_point returned = Clock::now();
  close(ends[1]);
  char byte = 0;
  while (read(ends[0], &byte, 1) > 0) {
  }
  const Clock::time_point ended = Clock::now();
  close(ends[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);  // posix_spawn's child is ours to reap
  sample.ok = pid >= 0;
  sample.call = std::chrono::duration<double, std::micro>(returned - begin).count();
  sample.run = std::chrono::duration<double, std::micro>(ended - begin).count();
  return sample;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// The launcher's child is reaped by GLib's child watch; the default main
// context runs between samples, as the program's event loop would run it,
// and outside the time measured.
Sample ByLauncher() {
  const Sample sample = Measure([] { return LaunchProgram(ZANFI_RECORDER, "", "", 0) == 1 ? pid_t{0} : pid_t{-1}; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return sample;
}

Sample BySpawn() {
  return Measure([] {
    char program[] = ZANFI_RECORDER;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : pid_t{-1};
  });
}

Sample ByFork() {
  return Measure([] {
    char program[] = ZANFI_RECORDER;
    char* argv[] = {program, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      execv(program, argv);
      _exit(1);
    }
    return pid;
  });
}

void BM_LaunchVersusSpawn(benchmark::State& state) {
  std::vector<double> launchRun, spawnRun, forkRun, launchCall, spawnCall, forkCall;
  int round = 0;
  for (auto _ : state) {
    // The three take turns at going first, so that none is always the one
    // that runs on a cache or a scheduler warmed by another.
    Sample launch, spawn, forked;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          launch = ByLauncher();
          break;
        case 1:
          spawn = BySpawn();
          break;
        default:
          forked = ByFork();
          break;
      }
    }
    if (!launch.ok || !spawn.ok || !forked.ok) {
      state.SkipWithError("a start failed");
      break;
    }
    launchRun.push_back(launch.run);
    spawnRun.push_back(spawn.run);
    forkRun.push_back(forked.run);
    launchCall.push_back(launch.call);
    spawnCall.push_back(spawn.call);
    forkCall.push_back(forked.call);
    ++round;
  }
  const double launch = Median(launchRun);
  const double spawn = Median(spawnRun);
  state.counters["launch_us"] = launch;
  state.counters["spawn_us"] = spawn;
  state.counters["ratio"] = spawn > 0 ? launch / spawn : 0;
  state.counters["fork_us"] = Median(forkRun);
  state.counters["launch_call_us"] = Median(launchCall);
  state.counters["spawn_call_us"] = Median(spawnCall);
  state.counters["fork_call_us"] = Median(forkCall);
  state.counters["rss_MB"] = ResidentMegabytes();
}
BENCHMARK(BM_LaunchVersusSpawn)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Without a record folder the recorder records nothing and ends at once.
  unsetenv("ZANFI_RECORD_DIR");
  unsetenv("ZANFI_RECORD_SLEEP");
  unsetenv("ZANFI_RECORD_STATUS");
  LauncherInit();
  GrowResidentMemory(std::size_t{50} << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
