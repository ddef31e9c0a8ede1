// zanfi-farm's Slurm submit against the private one-node test cluster
// (tests/slurm_cluster.sh): a 100,000-frame range against a 10-frame one,
// with a bare `sbatch --parsable` of a one-task array as the reference for
// what the cluster itself costs. The goal: the long range within 2x of the
// short one, for it is still one scontrol and one sbatch call (the chunks
// grow to fit MaxArraySize) and a job record of up to MaxArraySize lines.
//
// Each sample is one zanfi-farm run, from its start until it has ended;
// the three take turns within one loop, and the medians are reported side
// by side with the ratio. The arrays are submitted held (Options = --hold)
// and cancelled between samples, outside the time measured, so that none
// of their tasks runs and the queue stays short.
//
// Beside it, --status of a 1,000-chunk render (BM_StatusOfAThousandChunkRecords).
//
// It needs root, as the cluster does; without it, it says why and exits 77.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "farm/plan.h"
#include "farm/render_state.h"
#include "tests/program_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

struct Bench {
  std::string cluster;  // the cluster's folder
  std::string conf;     // its slurm.conf
  std::string folder;   // the working folder of the renders
  std::string sbatch;   // the real sbatch, for the reference
};
Bench g_bench;

using Result = ProgramResult;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

struct Sample {
  double ms = 0;
  std::string job;  // to cancel
  bool ok = false;
};

// One zanfi-farm submit of the range first..last.
Sample Farm(const std::string& last) {
  const Words argv = {ZANFI_FARM,
                      "-r",
                      g_bench.folder + "/a.anme",
                      "-o",
                      g_bench.folder + "/out.png",
                      "-f",
                      "PNG",
                      "-start",
                      "1",
                      "-end",
                      last,
                      "-aa",
                      "yes"};
  const Clock::time_point begin = Clock::now();
  const Result result = RunProgram(
      argv, g_bench.folder, {"SLURM_CONF=" + g_bench.conf, "ZANFI_FARM_CONFIG=" + g_bench.folder + "/farm.conf"});
  Sample sample;
  sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  const std::string said = "zanfi-farm: submitted job ";
  if (result.Succeeded() && result.err.rfind(said, 0) == 0) {
    sample.job = result.err.substr(said.size(), result.err.find(' ', said.size()) - said.size());
    sample.ok = true;
  }
  return sample;
}

// The cluster's own cost: a bare held one-task array.
Sample Bare() {
  const Words argv = {g_bench.sbatch, "--parsable", "--hold", "--array=0-0", "--output=/dev/null", "--wrap", "true"};
  const Clock::time_point begin = Clock::now();
  const Result result = RunProgram(argv, g_bench.folder, {"SLURM_CONF=" + g_bench.conf});
  Sample sample;
  sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  sample.ok = result.Succeeded();
  sample.job = result.out.substr(0, result.out.find_first_of(";\n"));
  return sample;
}

void Cancel(const Sample& sample) {
  if (!sample.job.empty()) RunProgram({"scancel", sample.job}, "/", {"SLURM_CONF=" + g_bench.conf});
}

void BM_SubmitLongVersusShortRange(benchmark::State& state) {
  std::vector<double> longRange, shortRange, bare;
  int round = 0;
  for (auto _ : state) {
    Sample samples[3];
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (round + turn) % 3;
      samples[which] = which == 0 ? Farm("100000") : which == 1 ? Farm("10") : Bare();
    }
    for (const Sample& sample : samples) Cancel(sample);
    if (!samples[0].ok || !samples[1].ok || !samples[2].ok) {
      state.SkipWithError("a submit failed");
      break;
    }
    longRange.push_back(samples[0].ms);
    shortRange.push_back(samples[1].ms);
    bare.push_back(samples[2].ms);
    ++round;
  }
  const double longMedian = Median(longRange);
  const double shortMedian = Median(shortRange);
  state.counters["frames100000_ms"] = longMedian;
  state.counters["frames10_ms"] = shortMedian;
  state.counters["ratio"] = shortMedian > 0 ? longMedian / shortMedian : 0;
  state.counters["bare_sbatch_ms"] = Median(bare);
}
BENCHMARK(BM_SubmitLongVersusShortRange)->Iterations(40)->Unit(benchmark::kMillisecond);

// --status of a 100,000-frame render of 1,000 chunks, every chunk recorded
// done: with the cluster's squeue asked first, and from the records alone
// (no squeue in PATH), beside one cat of the 1,000 record files as the
// floor of reading them at all. The goal: within 100 ms.
struct StatusRender {
  std::string folder;  // the render's folder
  Words records;       // its record files
};

bool MakeStatusRender(StatusRender& render) {
  const std::string conf = g_bench.folder + "/status.conf";
  std::ofstream(conf) << "[Farm]\nRenderer=" << ZANFI_RECORDER
                      << "\nEngine=slurm\nChunk=100\nOptions=--hold\nLogs=status-logs\n";
  chmod(conf.c_str(), 0644);
  const Result submitted = RunProgram({ZANFI_FARM, "-r", g_bench.folder + "/a.anme", "-o", g_bench.folder + "/out.png",
                                       "-f", "PNG", "-start", "1", "-end", "100000"},
                                      g_bench.folder, {"SLURM_CONF=" + g_bench.conf, "ZANFI_FARM_CONFIG=" + conf});
  const std::string said = "zanfi-farm: submitted job ";
  if (!submitted.Succeeded() || submitted.err.rfind(said, 0) != 0) return false;
  Cancel({0, submitted.err.substr(said.size(), submitted.err.find(' ', said.size()) - said.size()), true});
  GDir* logs = g_dir_open((g_bench.folder + "/status-logs").c_str(), 0, nullptr);
  if (logs == nullptr) return false;
  const char* name = g_dir_read_name(logs);
  render.folder = name != nullptr ? g_bench.folder + "/status-logs/" + name : "";
  g_dir_close(logs);
  if (render.folder.empty()) return false;
  const FarmPlan plan = FarmMakePlan(FarmReadArguments({"-start", "1", "-end", "100000"}), 100, 0);
  for (std::size_t task = 0; task < FarmTaskCount(plan); ++task) {
    FarmChunkRecord record;
    record.task = task;
    record.frames = FarmChunkAt(plan, task);
    record.outcome = FarmOutcome::Done;
    record.status = 0;
    record.host = "node1";
    record.started = 1766700000;
    record.seconds = 12;
    const std::string path = render.folder + "/" + FarmChunkRecordName(plan, task);
    std::ofstream(path) << FarmChunkRecordText(plan, record);
    render.records.push_back(path);
  }
  return true;
}

double Timed(const Words& argv, const Words& changes, bool& ok) {
  const Clock::time_point begin = Clock::now();
  const Result result = RunProgram(argv, "/", changes);
  ok = ok && result.ran && (result.status == 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void BM_StatusOfAThousandChunkRecords(benchmark::State& state) {
  StatusRender render;
  if (!MakeStatusRender(render)) {
    state.SkipWithError("the render could not be made");
    return;
  }
  Words cat = {"cat"};
  cat.insert(cat.end(), render.records.begin(), render.records.end());
  std::vector<double> queue, records, floor;
  bool ok = true;
  int round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          queue.push_back(Timed({ZANFI_FARM, "--status", render.folder}, {"SLURM_CONF=" + g_bench.conf}, ok));
          break;
        case 1:
          records.push_back(Timed({ZANFI_FARM, "--status", render.folder}, {"PATH=/nonexistent"}, ok));
          break;
        default:
          floor.push_back(Timed(cat, {}, ok));
      }
    }
    ++round;
  }
  if (!ok) state.SkipWithError("a --status or the cat failed");
  state.counters["status_ms"] = Median(queue);
  state.counters["status_records_alone_ms"] = Median(records);
  state.counters["cat_1000_records_ms"] = Median(floor);
}
BENCHMARK(BM_StatusOfAThousandChunkRecords)->Iterations(30)->Unit(benchmark::kMillisecond);

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (geteuid() != 0) {
    std::fprintf(stderr, "farm_submit_bench: the test cluster needs root\n");
    return 77;
  }
  // In /tmp: munged wants every folder above its socket open to all.
  char cluster[] = "/tmp/zanfi-slurm-bench.XXXXXX";
  gchar* folder = g_dir_make_tmp("zanfi-farm-bench-XXXXXX", nullptr);
  if (g_mkdtemp(cluster) == nullptr || folder == nullptr) return 1;
  g_bench.cluster = cluster;
  g_bench.folder = folder;
  g_free(folder);
  const Result started = RunProgram({ZANFI_SLURM_CLUSTER, "start", g_bench.cluster}, "/");
  int status = 0;
  if (!started.Succeeded()) {
    std::fprintf(stderr, "%s%s", started.out.c_str(), started.err.c_str());
    status = 77;
  } else {
    std::istringstream lines(started.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("SLURM_CONF=", 0) == 0) g_bench.conf = line.substr(11);
    g_bench.sbatch = Trimmed(RunProgram({"sh", "-c", "command -v sbatch"}, "/").out);
    std::ofstream(g_bench.folder + "/farm.conf")
        << "[Farm]\nRenderer=" << ZANFI_RECORDER << "\nEngine=slurm\nChunk=10\nOptions=--hold\n";
    chmod((g_bench.folder + "/farm.conf").c_str(), 0644);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  RunProgram({ZANFI_SLURM_CLUSTER, "stop", g_bench.cluster}, "/");
  RunProgram({"rm", "-rf", g_bench.cluster, g_bench.folder}, "/");
  return status;
}
