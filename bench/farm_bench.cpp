// zanfi-farm against the renderer run without it, on a CPU-bound stand-in
// (bench/cpu_renderer.c: 20 ms of CPU time a frame).
//
//   BM_FarmVersusDirect  240 frames rendered by one stand-in against the
//                        same 240 frames through zanfi-farm, Chunk 10 and
//                        Jobs 4 (24 tasks), its state and chunk records
//                        kept and each chunk's frames checked (Frames): the
//                        stand-in writes every frame on both sides. The
//                        goal: the farm's wall time at most 1.15 times the
//                        direct time divided by 4.
//   BM_TaskOverhead      zanfi-farm with a stand-in that ends at once, over
//                        kTasks chunks of one frame with Jobs 1, against as
//                        many bare posix_spawn and waitpid calls of the same
//                        program with the same arguments. The goal: at most
//                        2 ms more a task. The farm's own start and its
//                        configuration are shared out over the tasks.
//   BM_ResumeStart       --resume of a render of 1,000 one-frame chunks
//                        with 2 left, against a fresh render of 2 chunks:
//                        the time from the spawn until the first chunk's
//                        renderer has started (its mark seen by inotify).
//                        The goal: the resume's first chunk within 50 ms.
//   BM_PoolSlot          the pool's part of a task: a slot of the user's
//                        pool taken (every ticket of the pool looked at,
//                        the slots tried) and let go, with this render
//                        alone in the pool and with two more beside it,
//                        against one bare posix_spawn and waitpid of the
//                        stand-in. The goal: at most 1 ms more a task.
//
// The two sides of each take turns within one loop, the order swapped each
// round, so that neither always runs on a machine warmed by the other; the
// medians are reported side by side with the ratio or the difference. Each
// sample runs from the spawn until the process has been reaped.
//
//   build/bench/farm_bench
#include "farm/pool.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr int kFrames = 240;
constexpr int kJobs = 4;
constexpr int kTasks = 200;

// The scratch folder: working folder of every run, the configurations and
// the farm's logs. Made in main, removed after the run.
std::string g_folder;

std::string Join(const std::string& folder, const char* name) { return folder + "/" + name; }

bool WriteConfig(const std::string& path, const std::string& keys) {
  const std::string text =
      "[Farm]\nRenderer = " ZANFI_CPU_RENDERER "\nRetries = 0\nNotify = no\nLogs = " + Join(g_folder, "logs") + "\n" +
      keys;
  // zanfi-farm passes over a file that its group or others may write to,
  // whatever the umask made of it.
  return g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr) &&
         chmod(path.c_str(), 0644) == 0;
}

// This process's environment with the stand-in's cost and the farm's
// configuration set, as "NAME=VALUE" texts.
Words Environment(const char* frameMs, const std::string& config, const Words& more = {}) {
  Words words;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("ZANFI_CPU_", 0) == 0 || text.rfind("ZANFI_FARM_CONFIG=", 0) == 0) continue;
    words.push_back(text);
  }
  words.push_back(std::string("ZANFI_CPU_FRAME_MS=") + frameMs);
  words.push_back("ZANFI_FARM_CONFIG=" + config);
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

std::vector<char*> Pointers(Words& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The renderer's arguments as Zanfi writes them for a range.
Words Command(int first, int last) {
  return {"-r",     "scene.anme",          "-o",   "frame.png",          "-f",  "PNG",
          "-start", std::to_string(first), "-end", std::to_string(last), "-aa", "yes"};
}

// Starts a program in the scratch folder, its three standard descriptors
// on /dev/null, and returns at once with its pid; -1 when it did not start.
pid_t Spawn(const char* program, Words arguments, Words environment) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int error = posix_spawn_file_actions_addchdir_np(&actions, g_folder.c_str());
  for (int fd = 0; fd < 3 && error == 0; ++fd)
    error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  if (error == 0) error = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Runs a program as Spawn starts it, and waits for it. The seconds from the
// spawn until it was reaped, or a negative number when it did not start or
// did not exit 0.
double Run(const char* program, Words arguments, Words environment) {
  const Clock::time_point began = Clock::now();
  const pid_t pid = Spawn(program, std::move(arguments), std::move(environment));
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const Clock::time_point ended = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(ended - began).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------
void BM_FarmVersusDirect(benchmark::State& state) {
  if (g_get_num_processors() < static_cast<guint>(kJobs)) {
    state.SkipWithError("fewer CPUs than the farm's Jobs: the ratio would say nothing");
    return;
  }
  const std::string config = Join(g_folder, "cpu.conf");
  if (!WriteConfig(config, "Chunk = 10\nJobs = " + std::to_string(kJobs) + "\nFrames = frame_#####.ppm\n")) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  const Words environment = Environment("20", config, {"ZANFI_CPU_WRITE=frame_"});
  std::vector<double> direct;
  std::vector<double> farm;
  int round = 0;
  for (auto _ : state) {
    double sample[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (round + turn) % 2;
      sample[side] = Run(side == 0 ? ZANFI_CPU_RENDERER : ZANFI_FARM, Command(1, kFrames), environment);
    }
    if (sample[0] < 0 || sample[1] < 0) {
      state.SkipWithError("a render failed");
      break;
    }
    direct.push_back(sample[0]);
    farm.push_back(sample[1]);
    ++round;
  }
  const double alone = Median(direct);
  const double shared = Median(farm);
  state.counters["direct_s"] = alone;
  state.counters["farm_s"] = shared;
  state.counters["direct_over_jobs_s"] = alone / kJobs;
  state.counters["ratio"] = alone > 0 ? shared / (alone / kJobs) : 0;
  state.counters["cpus"] = g_get_num_processors();
}
BENCHMARK(BM_FarmVersusDirect)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TaskOverhead(benchmark::State& state) {
  const std::string config = Join(g_folder, "trivial.conf");
  if (!WriteConfig(config, "Chunk = 1\nJobs = 1\n")) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  const Words environment = Environment("0", config);
  std::vector<double> spawned;
  std::vector<double> farmed;
  int round = 0;
  for (auto _ : state) {
    double sample[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (round + turn) % 2;
      if (side == 1) {
        sample[1] = Run(ZANFI_FARM, Command(1, kTasks), environment);
        continue;
      }
      for (int task = 1; task <= kTasks && sample[0] >= 0; ++task) {
        const double one = Run(ZANFI_CPU_RENDERER, Command(task, task), environment);
        sample[0] = one < 0 ? one : sample[0] + one;
      }
    }
    if (sample[0] < 0 || sample[1] < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    spawned.push_back(sample[0] * 1000 / kTasks);
    farmed.push_back(sample[1] * 1000 / kTasks);
    ++round;
  }
  const double bare = Median(spawned);
  const double farm = Median(farmed);
  state.counters["spawn_ms_per_task"] = bare;
  state.counters["farm_ms_per_task"] = farm;
  state.counters["extra_ms_per_task"] = farm - bare;
}
BENCHMARK(BM_TaskOverhead)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

bool Reaped(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The seconds from the spawn of zanfi-farm until the first of its chunks'
// renderers made its mark in `marks` (emptied first), or a negative number.
double FirstChunk(const Words& arguments, const Words& environment, const std::string& marks) {
  std::error_code ignored;
  std::filesystem::remove_all(marks, ignored);
  if (mkdir(marks.c_str(), 0755) != 0) return -1;
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, marks.c_str(), IN_CREATE) < 0) {
    if (watch >= 0) close(watch);
    return -1;
  }
  const Clock::time_point began = Clock::now();
  const pid_t pid = Spawn(ZANFI_FARM, arguments, environment);
  double seconds = -1;
  alignas(inotify_event) char event[sizeof(inotify_event) + 256];
  if (pid > 0 && read(watch, event, sizeof event) > 0)
    seconds = std::chrono::duration<double>(Clock::now() - began).count();
  close(watch);
  if (pid <= 0 || !Reaped(pid)) return -1;
  return seconds;
}

void BM_ResumeStart(benchmark::State& state) {
  const std::string config = Join(g_folder, "resume.conf");
  if (!WriteConfig(config, "Chunk = 1\nJobs = 8\n")) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  const std::string marks = Join(g_folder, "marks");
  const Words environment = Environment("0", config, {"ZANFI_CPU_MARK=" + marks});
  // The render of 1,000 chunks, in a logs folder of its own, done once.
  const std::string logs = Join(g_folder, "logs");
  std::error_code ignored;
  std::filesystem::remove_all(logs, ignored);
  if (Run(ZANFI_FARM, Command(1, 1000), Environment("0", config)) < 0) {
    state.SkipWithError("the render to resume failed");
    return;
  }
  std::string render;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ignored)) render = entry.path().string();
  std::vector<double> resumed;
  std::vector<double> fresh;
  int round = 0;
  for (auto _ : state) {
    double sample[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (round + turn) % 2;
      if (side == 0) {
        // Two chunks left: their records go.
        for (const char* chunk : {"/0500-0500.chunk", "/1000-1000.chunk"})
          std::filesystem::remove(render + chunk, ignored);
        sample[0] = FirstChunk({"--resume", render}, environment, marks);
      } else {
        sample[1] = FirstChunk(Command(1, 2), environment, marks);
      }
    }
    if (sample[0] < 0 || sample[1] < 0) {
      state.SkipWithError("a render failed");
      break;
    }
    resumed.push_back(sample[0] * 1000);
    fresh.push_back(sample[1] * 1000);
    ++round;
  }
  state.counters["resume_first_chunk_ms"] = Median(resumed);
  state.counters["fresh_first_chunk_ms"] = Median(fresh);
}
BENCHMARK(BM_ResumeStart)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

void BM_PoolSlot(benchmark::State& state) {
  constexpr int kTakes = 1000;
  const std::string folder = Join(g_folder, "pool");
  const Words environment = Environment("0", Join(g_folder, "trivial.conf"));
  std::vector<double> spawned;
  double alone = 0;
  double beside = 0;
  for (auto _ : state) {
    FarmPool pools[3];
    std::string error;
    if (!FarmPoolJoin(pools[0], folder, 4, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (int others = 0; others <= 2; others += 2) {
      for (int other = 1; other <= others; ++other) FarmPoolJoin(pools[other], folder, 4, error);
      const Clock::time_point began = Clock::now();
      std::size_t ahead = 0;
      for (int take = 0; take < kTakes; ++take) {
        const int slot = FarmPoolTake(pools[0], ahead);
        if (slot >= 0) close(slot);
      }
      const double each = std::chrono::duration<double, std::milli>(Clock::now() - began).count() / kTakes;
      (others == 0 ? alone : beside) += each;
    }
    for (FarmPool& pool : pools) FarmPoolLeave(pool);
    spawned.push_back(Run(ZANFI_CPU_RENDERER, Command(1, 1), environment) * 1000);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["pool_ms_per_task"] = alone / rounds;
  state.counters["pool_ms_per_task_3_renders"] = beside / rounds;
  state.counters["spawn_ms_per_task"] = Median(spawned);
}
BENCHMARK(BM_PoolSlot)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  gchar* folder = g_dir_make_tmp("zanfi-farm-bench-XXXXXX", nullptr);
  if (folder == nullptr) return 1;
  g_folder = folder;
  g_free(folder);
  benchmark::Initialize(&argc, argv);
  int status = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : 0;
  if (status == 0) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  return status;
}
