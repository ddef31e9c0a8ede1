// zanfi-farm's Slurm engine against a real cluster: a private one-node
// cluster of Debian's slurm-wlm and munge (tests/slurm_cluster.sh), started
// once for each suite and stopped after it, and the built zanfi-farm
// submitting the stand-in renderer to it. Each array is waited for (bounded)
// through squeue, and its tasks' ends are read back from scontrol; what each
// run of the stand-in was given is read from its records.
//
// The cluster needs root (slurmd starts each job as its user); without root,
// or without the packages, the cluster's tests skip and say why. A missing
// sbatch needs no cluster, and is tested everywhere.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "farm/config.h"
#include "farm/local.h"
#include "farm/plan.h"
#include "farm/render_state.h"
#include "farm/slurm.h"
#include "tests/notification_service.h"
#include "tests/program_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------
using Result = ProgramResult;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), 0644);
}

// Polls `done` every 100 ms for up to `seconds`.
template <typename Done>
bool WaitFor(Done done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The cluster
// ---------------------------------------------------------------------------
struct Cluster {
  std::string folder;
  std::string conf;     // its slurm.conf, SLURM_CONF for the clients
  std::string skip;     // why it cannot run here
  std::string failure;  // why it did not start
  GPid watcher = 0;
};
Cluster g_cluster;

// A process of its own session that stops the cluster once this test
// program has ended in any way, a crash or ctest's timeout included: the
// daemons must never outlive the test. Stopped first when the suite stops
// the cluster itself.
void StartWatcher() {
  const std::string script =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; \"$2\" stop \"$3\" >/dev/null 2>&1; rm -rf \"$3\"";
  const std::string pid = std::to_string(getpid());
  Words argv = {"/bin/sh", "-c", script, "watcher", pid, ZANFI_SLURM_CLUSTER, g_cluster.folder};
  std::vector<char*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  const auto own_session = [](gpointer) { setsid(); };
  g_spawn_async(
      nullptr, words.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      own_session, nullptr, &g_cluster.watcher, nullptr);
}

// maxArray: the cluster's MaxArraySize, or empty for Slurm's default.
void StartCluster(const std::string& maxArray) {
  g_cluster = Cluster{};
  if (geteuid() != 0) {
    g_cluster.skip = "the test cluster needs root (slurmd starts each job as its user)";
    return;
  }
  // In /tmp, not TMPDIR: munged wants every folder above its socket open to
  // all, which a private TMPDIR is not.
  char folder[] = "/tmp/zanfi-slurm.XXXXXX";
  if (g_mkdtemp(folder) == nullptr) {
    g_cluster.failure = "cannot make a folder in /tmp";
    return;
  }
  g_cluster.folder = folder;
  Words changes = {"ZANFI_SLURM_MAX_ARRAY"};
  if (!maxArray.empty()) changes = {"ZANFI_SLURM_MAX_ARRAY=" + maxArray};
  const Result started = RunProgram({ZANFI_SLURM_CLUSTER, "start", g_cluster.folder}, "/", changes);
  if (started.status == 77) {
    g_cluster.skip = Trimmed(started.out);
    return;
  }
  StartWatcher();
  if (started.status != 0) {
    g_cluster.failure = "slurm_cluster.sh start: " + Trimmed(started.err + started.out);
    return;
  }
  std::istringstream lines(started.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("SLURM_CONF=", 0) == 0) g_cluster.conf = line.substr(11);
  if (g_cluster.conf.empty()) g_cluster.failure = "slurm_cluster.sh start named no SLURM_CONF";
}

void StopCluster() {
  if (g_cluster.watcher != 0) {
    kill(g_cluster.watcher, SIGTERM);
    waitpid(g_cluster.watcher, nullptr, 0);
    g_spawn_close_pid(g_cluster.watcher);
  }
  if (!g_cluster.folder.empty()) {
    RunProgram({ZANFI_SLURM_CLUSTER, "stop", g_cluster.folder}, "/");
    std::error_code ignored;
    fs::remove_all(g_cluster.folder, ignored);
  }
  g_cluster = Cluster{};
}

// A Slurm client against the test cluster.
Result Slurm(const Words& argv) { return RunProgram(argv, "/", {"SLURM_CONF=" + g_cluster.conf}); }

bool Queued(const std::string& job) {
  const Result listed = Slurm({"squeue", "-h", "--jobs=" + job, "-o", "%i"});
  return !listed.ran || listed.status != 0 || !Trimmed(listed.out).empty();
}

struct TaskEnd {
  std::string state;     // COMPLETED, FAILED, CANCELLED, ...
  std::string exitCode;  // "3:0": status and signal
};

// The array's tasks as scontrol knows them, by index; a part not yet split
// off the array ("4-9%4") is left out.
std::map<int, TaskEnd> Tasks(const std::string& job) {
  std::map<int, TaskEnd> tasks;
  const Result shown = Slurm({"scontrol", "-o", "show", "job", job});
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index;
    TaskEnd end;
    for (std::string field; fields >> field;) {
      if (field.rfind("ArrayTaskId=", 0) == 0) index = field.substr(12);
      if (field.rfind("JobState=", 0) == 0) end.state = field.substr(9);
      if (field.rfind("ExitCode=", 0) == 0) end.exitCode = field.substr(9);
    }
    if (!index.empty() && index.find_first_not_of("0123456789") == std::string::npos) tasks[std::stoi(index)] = end;
  }
  return tasks;
}

std::string ShowJob(const std::string& job) { return Slurm({"scontrol", "show", "job", job}).out; }

// ---------------------------------------------------------------------------
// The stand-in's records
// ---------------------------------------------------------------------------
struct Record {
  int pid = 0;
  std::string cwd;
  Words argv;
  long long first = 0;  // the words after -start and -end
  long long last = 0;
};

std::vector<Record> Records(const std::string& folder) {
  std::vector<Record> records;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rec.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
    const std::string text = ReadWhole(entry.path().string());
    Words fields;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      if (end == std::string::npos) break;
      fields.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    Record record;
    record.pid = std::stoi(name.substr(4));
    if (fields.size() < 6 || fields[0] != "cwd" || fields[4] != "argc") continue;
    record.cwd = fields[1];
    const std::size_t argc = std::stoul(fields[5]);
    for (std::size_t i = 0; i < argc && 6 + i < fields.size(); ++i) record.argv.push_back(fields[6 + i]);
    for (std::size_t i = 1; i + 1 < record.argv.size(); ++i) {
      if (record.argv[i] == "-start") record.first = std::stoll(record.argv[i + 1]);
      if (record.argv[i] == "-end") record.last = std::stoll(record.argv[i + 1]);
    }
    records.push_back(record);
  }
  return records;
}

// How many runs rendered each frame.
std::map<long long, int> FrameCounts(const std::vector<Record>& records) {
  std::map<long long, int> counts;
  for (const Record& record : records)
    for (long long frame = record.first; frame <= record.last; ++frame) ++counts[frame];
  return counts;
}

std::map<long long, int> EachOnce(long long first, long long last) {
  std::map<long long, int> counts;
  for (long long frame = first; frame <= last; ++frame) counts[frame] = 1;
  return counts;
}

// ---------------------------------------------------------------------------
// A render
// ---------------------------------------------------------------------------
// The renderer's arguments as Zanfi passes them, with the frames given; the
// input's name holds a blank, a quote and a dollar sign, which the batch
// script must pass on exactly as they are.
Words RenderArguments(const std::string& folder, const std::string& first, const std::string& last) {
  return {"-r",        folder + "/it's a $HOME scene.anme",
          "-o",        folder + "/out.png",
          "-f",        "PNG",
          "-start",    first,
          "-end",      last,
          "-aa",       "yes",
          "-halfsize", "no"};
}

struct Submitted {
  Result result;
  std::string job;  // the job id of the "submitted" line
};

class FarmSlurmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartCluster(""); }
  static void TearDownTestSuite() { StopCluster(); }

  void SetUp() override {
    if (!g_cluster.skip.empty()) GTEST_SKIP() << g_cluster.skip;
    ASSERT_TRUE(g_cluster.failure.empty()) << g_cluster.failure;
    // A blank and a '%' in the folder, as a user's folder may hold them:
    // Slurm reads a '%' of --output as one of its patterns.
    gchar* made = g_dir_make_tmp("zanfi farm 100%x-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    g_free(made);
    records_ = folder_ + "/records";
    fs::create_directory(records_);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Writes the configuration: the [Farm] group with the stand-in as the
  // renderer, Engine = slurm, and `keys`, one "Key=value" a line.
  void Configure(const std::string& keys) const {
    WriteWhole(folder_ + "/farm.conf",
               "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) + "\nEngine=slurm\n" + keys + "\n");
  }

  // Runs zanfi-farm in the working folder with the stand-in's environment;
  // sbatch hands that environment on to every task.
  Submitted Submit(const Words& arguments, const Words& changes = {}) const {
    Words argv = {ZANFI_FARM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Words environment = {"SLURM_CONF=" + g_cluster.conf, "ZANFI_FARM_CONFIG=" + folder_ + "/farm.conf",
                         "ZANFI_RECORD_DIR=" + records_, "ZANFI_RECORD_SLEEP",
                         "ZANFI_RECORD_STATUS",          "ZANFI_RECORD_RUNNING",
                         "ZANFI_RECORD_FAIL_ONCE"};
    environment.insert(environment.end(), changes.begin(), changes.end());
    Submitted submitted;
    submitted.result = RunProgram(argv, folder_, environment);
    const std::string& err = submitted.result.err;
    const std::string said = "zanfi-farm: submitted job ";
    if (err.rfind(said, 0) == 0) submitted.job = err.substr(said.size(), err.find(' ', said.size()) - said.size());
    return submitted;
  }

  // Submits and waits for the whole array to leave the queue.
  Submitted SubmitAndWait(const Words& arguments, const Words& changes = {}) const {
    Submitted submitted = Submit(arguments, changes);
    EXPECT_EQ(submitted.result.status, 0) << submitted.result.err;
    EXPECT_FALSE(submitted.job.empty()) << submitted.result.err;
    if (!submitted.job.empty()) {
      EXPECT_TRUE(WaitFor([&] { return !Queued(submitted.job); }, 120)) << ShowJob(submitted.job);
    }
    return submitted;
  }

  // The render's own folder in `logs`, made new by the render (the one
  // folder there); empty when there is none.
  static std::string RenderFolder(const std::string& logs) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(logs, error))
      if (entry.is_directory()) return entry.path().string();
    return "";
  }

  // The job record of `job` in a render's folder, parsed; null when missing.
  GKeyFile* JobRecord(const std::string& logs, const std::string& job) const {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(logs, error)) {
      const std::string name = entry.path().filename().string();
      const std::string ending = "_" + job + ".job";
      if (name.size() <= ending.size() || name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
        continue;
      GKeyFile* file = g_key_file_new();
      if (g_key_file_load_from_file(file, entry.path().c_str(), G_KEY_FILE_NONE, nullptr)) return file;
      g_key_file_free(file);
    }
    return nullptr;
  }

  std::string folder_;
  std::string records_;
};

std::string KeyText(GKeyFile* file, const char* group, const char* key) {
  gchar* value = g_key_file_get_string(file, group, key, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// ---------------------------------------------------------------------------
// A range: one array, every frame once
// ---------------------------------------------------------------------------
TEST_F(FarmSlurmTest, RangeIsOneArrayRenderingEveryFrameOnce) {
  Configure("Chunk=10\nJobs=4");
  const Words arguments = RenderArguments(folder_, "1", "95");
  const Submitted submitted = SubmitAndWait(arguments);
  ASSERT_FALSE(submitted.job.empty());
  EXPECT_EQ(submitted.result.err, "zanfi-farm: submitted job " + submitted.job + " (10 chunks); cancel with: scancel " +
                                      submitted.job + "\n");
  // One array of ten tasks, at most four at once, each ended well.
  EXPECT_NE(ShowJob(submitted.job).find("ArrayTaskThrottle=4"), std::string::npos) << ShowJob(submitted.job);
  const std::map<int, TaskEnd> tasks = Tasks(submitted.job);
  ASSERT_EQ(tasks.size(), 10u) << ShowJob(submitted.job);
  for (const auto& [index, end] : tasks) {
    EXPECT_EQ(end.state, "COMPLETED") << "task " << index;
    EXPECT_EQ(end.exitCode, "0:0") << "task " << index;
  }
  // Each run in the working folder, with the arguments as received but for
  // the two frame numbers.
  const std::vector<Record> records = Records(records_);
  ASSERT_EQ(records.size(), 10u);
  for (const Record& record : records) {
    EXPECT_EQ(record.cwd, folder_);
    Words expected = RenderArguments(folder_, std::to_string(record.first), std::to_string(record.last));
    expected.insert(expected.begin(), ZANFI_RECORDER);
    EXPECT_EQ(record.argv, expected);
  }
  EXPECT_EQ(FrameCounts(records), EachOnce(1, 95));
}

// ---------------------------------------------------------------------------
// A render left by the first zanfi-farms
// ---------------------------------------------------------------------------
// A Slurm render's folder as the zanfi-farm of the first state format left
// it (tests/data/farm-state-v1/slurm: 20 frames in chunks of 5 on the
// private cluster, the chunk 6-10 failed at frame 8; its state, records and
// logs as written then, only its working folder and renderer put in): the
// resume reads it, submits the one chunk left, whose task's zanfi-farm
// --run-chunk starts at the first frame not on disk and counts on the
// record's runs, and the state keeps the render's first start from then on.
TEST_F(FarmSlurmTest, AStateLeftByTheFirstFormatIsResumed) {
  const std::string render = folder_ + "/logs/zanfi-walk.png-20261226-100735-12437";
  fs::create_directories(render);
  ASSERT_EQ(chmod(render.c_str(), 0755), 0);
  for (const fs::directory_entry& entry :
       fs::directory_iterator(std::string(ZANFI_TEST_DATA) + "/farm-state-v1/slurm")) {
    std::string text = ReadWhole(entry.path().string());
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"@WORK@", folder_}, {"@RENDERER@", ZANFI_RECORDER}})
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    const std::string path = render + "/" + entry.path().filename().string();
    WriteWhole(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  // The frames the failed run left before it failed at frame 8.
  fs::create_directory(folder_ + "/out");
  const std::string image = std::string("P6\n16 16\n255\n") + std::string(std::size_t{16} * 16 * 3, '\x80');
  for (const char* frame : {"/out/walk_00006.ppm", "/out/walk_00007.ppm"}) WriteWhole(folder_ + frame, image);
  Configure("Chunk=5\nRetries=0\nFrames=out/walk_#####.ppm\nNotify=no\nWait=yes");

  Submitted status = Submit({"--status", render});
  EXPECT_EQ(status.result.status, 1) << status.result.err;
  EXPECT_EQ(status.result.out,
            "zanfi-farm: 20 frames in 4 chunks\nzanfi-farm: done: 3 chunks, 1-5,11-20\n"
            "zanfi-farm: failed: 1 chunk, 6-10\n");
  const Submitted resumed = Submit({"--resume", render}, {"ZANFI_RECORD_FRAMES=out/walk_#####.ppm"});
  EXPECT_EQ(resumed.result.status, 0) << resumed.result.err;
  const std::vector<Record> runs = Records(records_);
  ASSERT_EQ(runs.size(), 1u) << resumed.result.err;
  EXPECT_EQ(runs[0].first, 8);
  EXPECT_EQ(runs[0].last, 10);
  const std::string record = ReadWhole(render + "/0006-0010.chunk");
  EXPECT_NE(record.find("outcome=done\n"), std::string::npos) << record;
  EXPECT_NE(record.find("runs=2\n"), std::string::npos) << record;
  EXPECT_NE(ReadWhole(render + "/zanfi-farm.state").find("\nStarted="), std::string::npos);
  status = Submit({"--status", render});
  EXPECT_EQ(status.result.status, 0) << status.result.out;
}

// ---------------------------------------------------------------------------
// Both engines, one story
// ---------------------------------------------------------------------------
// The same render with the same failures, once on each engine, each in a
// working folder of its own: a run that fails at frame 8, one that leaves
// frame 15 out and exits 0, one cut off by its Timeout in the middle of
// frame 25. With a retry, both engines start each retry at the same frame
// and end with every chunk done; without one, they leave the same records,
// the same counts, the same line of what is left, the same --status and the
// same exit status.
TEST_F(FarmSlurmTest, BothEnginesTellTheSameStoryOfTheSameRender) {
  struct Told {
    Result render;
    Result status;
    std::vector<std::pair<long long, long long>> runs;  // each run's -start and -end
    std::vector<FarmChunkRecord> records;
    std::string folder;
  };
  const FarmArguments received = FarmReadArguments(RenderArguments(folder_, "1", "40"));
  const FarmPlan plan = FarmMakePlan(received, 10, 0);
  const auto render = [&](const std::string& engine, int retries) {
    Told told;
    const std::string work = folder_ + "/" + engine + std::to_string(retries);
    const std::string records = work + "/records";
    for (const std::string& made : {work, work + "/out", records}) fs::create_directory(made);
    WriteWhole(work + "/farm.conf", "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) + "\nEngine=" + engine +
                                        "\nChunk=10\nJobs=4\nRetries=" + std::to_string(retries) +
                                        "\nTimeout=3\nFrames=out/f_#####.ppm\nNotify=no\nWait=yes\nLogs=" + work +
                                        "/logs\n");
    const Words environment = {"SLURM_CONF=" + g_cluster.conf,
                               "ZANFI_FARM_CONFIG=" + work + "/farm.conf",
                               "ZANFI_RECORD_DIR=" + records,
                               "ZANFI_RECORD_FRAMES=out/f_#####.ppm",
                               "ZANFI_RECORD_STOP=8:fail,15:skip,25:hang",
                               "ZANFI_RECORD_SLEEP",
                               "ZANFI_RECORD_STATUS",
                               "ZANFI_RECORD_FAIL_ONCE",
                               "DBUS_SESSION_BUS_ADDRESS"};
    Words argv = {ZANFI_FARM};
    const Words arguments = RenderArguments(folder_, "1", "40");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    told.render = RunProgram(argv, work, environment);
    told.folder = RenderFolder(work + "/logs");
    told.status = RunProgram({ZANFI_FARM, "--status", told.folder}, work, environment);
    for (const Record& record : Records(records)) told.runs.emplace_back(record.first, record.last);
    std::sort(told.runs.begin(), told.runs.end());
    for (std::size_t task = 0; task < FarmTaskCount(plan); ++task) {
      FarmChunkRecord record;
      std::string error;
      EXPECT_TRUE(
          FarmParseChunkRecord(ReadWhole(told.folder + "/" + FarmChunkRecordName(plan, task)), plan, record, error))
          << engine << " task " << task << ": " << error;
      told.records.push_back(record);
    }
    return told;
  };
  // The summary with its time and folder taken out, and its frames part,
  // which only the local engine's runs can name.
  const auto story = [](const Told& told) {
    std::string text = told.render.err;
    const std::string folder = told.folder;
    for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder))
      text.replace(at, folder.size(), "FOLDER");
    const std::size_t counts = text.rfind("zanfi-farm: 40 frames");
    if (counts != std::string::npos) text = text.substr(counts);
    const std::size_t time = text.find(" s; logs in FOLDER");
    const std::size_t comma = text.rfind(", ", time);
    if (time != std::string::npos && comma != std::string::npos) text.replace(comma, time - comma, ", T");
    const std::size_t frames = text.find("; frames ");
    if (frames != std::string::npos) text.erase(frames, text.find('\n', frames) - frames);
    return text;
  };
  for (const int retries : {1, 0}) {
    SCOPED_TRACE(retries == 1 ? "with a retry" : "without one");
    const Told local = render("local", retries);
    const Told slurm = render("slurm", retries);
    EXPECT_EQ(local.render.status, retries == 1 ? 0 : 1) << local.render.err;
    EXPECT_EQ(slurm.render.status, local.render.status) << slurm.render.err;
    EXPECT_EQ(story(slurm), story(local));
    EXPECT_EQ(slurm.status.out, local.status.out);
    EXPECT_EQ(slurm.status.status, local.status.status);
    EXPECT_EQ(slurm.runs, local.runs);
    ASSERT_EQ(slurm.records.size(), local.records.size());
    for (std::size_t task = 0; task < local.records.size(); ++task) {
      SCOPED_TRACE("task " + std::to_string(task));
      EXPECT_EQ(slurm.records[task].outcome, local.records[task].outcome);
      EXPECT_EQ(slurm.records[task].runs, local.records[task].runs);
      EXPECT_EQ(slurm.records[task].status, local.records[task].status);
      EXPECT_EQ(slurm.records[task].signal, local.records[task].signal);
    }
    if (retries == 1) {
      EXPECT_EQ(local.runs, (std::vector<std::pair<long long, long long>>{
                                {1, 10}, {8, 10}, {11, 20}, {15, 20}, {21, 30}, {25, 30}, {31, 40}}));
    } else {
      EXPECT_EQ(local.status.out,
                "zanfi-farm: 40 frames in 4 chunks\nzanfi-farm: done: 1 chunk, 31-40\n"
                "zanfi-farm: failed: 2 chunks, 1-20\nzanfi-farm: timed out: 1 chunk, 21-30\n");
    }
  }
}

// ---------------------------------------------------------------------------
// The logs and the job record
// ---------------------------------------------------------------------------
TEST_F(FarmSlurmTest, LogsAndJobRecord) {
  // A logs folder two levels down that does not exist yet: Slurm would fail
  // every task without a word if it were not made before the submit.
  Configure("Chunk=10\nLogs=render/logs");
  const Submitted submitted = SubmitAndWait(RenderArguments(folder_, "1", "25"));
  ASSERT_FALSE(submitted.job.empty());
  const std::string logs = RenderFolder(folder_ + "/render/logs");
  ASSERT_FALSE(logs.empty());
  // Made new, writable by the user alone.
  struct stat status {};
  ASSERT_EQ(stat(logs.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  // Each chunk's log named by its frames, as on the local engine, and
  // Slurm's own words beside it.
  for (const char* name : {"0001-0010.log", "0011-0020.log", "0021-0025.log", "slurm-0.log", "slurm-2.log"})
    EXPECT_TRUE(fs::is_regular_file(logs + "/" + name)) << name;
  const std::string first = ReadWhole(logs + "/0001-0010.log");
  EXPECT_EQ(first.rfind("zanfi-farm: frames 1-10, run 1 of 2\n", 0), 0u) << first;
  EXPECT_NE(first.find("zanfi-farm: frames 1-10, run 1 of 2: exit status 0, "), std::string::npos) << first;
  GKeyFile* record = JobRecord(logs, submitted.job);
  ASSERT_NE(record, nullptr) << "no job record in " << logs;
  EXPECT_EQ(KeyText(record, "Job", "Engine"), "slurm");
  EXPECT_EQ(KeyText(record, "Job", "Id"), submitted.job);
  EXPECT_EQ(KeyText(record, "Job", "Folder"), folder_);
  EXPECT_EQ(KeyText(record, "Job", "Cancel"), "scancel " + submitted.job);
  EXPECT_EQ(KeyText(record, "Job", "Chunks"), "3");
  EXPECT_EQ(KeyText(record, "Chunks", "0"), "1-10");
  EXPECT_EQ(KeyText(record, "Chunks", "1"), "11-20");
  EXPECT_EQ(KeyText(record, "Chunks", "2"), "21-25");
  // The script named is the one the tasks ran: sh reads it as written.
  const std::string script = KeyText(record, "Job", "Script");
  EXPECT_EQ(fs::path(script).parent_path().string(), logs);
  EXPECT_EQ(RunProgram({"sh", "-n", script}, folder_).status, 0) << script;
  g_key_file_free(record);
  EXPECT_EQ(FrameCounts(Records(records_)), EachOnce(1, 25));
}

// Another user who may write to the logs folder watches it (inotify) and,
// the moment a batch script appears in it or in a folder made in it,
// renames a script of their own over it. Runs as uid 65534 in a child; the
// rename's errno (0: it worked) comes back through `report`.
[[noreturn]] void SwapScripts(const std::string& shared, const std::string& theirs, int ready, int report) {
  int error = -1;
  const int watch = inotify_init1(IN_CLOEXEC);
  if (setgid(65534) != 0 || setuid(65534) != 0 || watch < 0 ||
      inotify_add_watch(watch, shared.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
    _exit(1);
  std::map<int, std::string> folders = {{-1, shared}};
  (void)!write(ready, "r", 1);
  alignas(inotify_event) char buffer[4096];
  pollfd wait = {watch, POLLIN, 0};
  while (error < 0 && poll(&wait, 1, 60000) > 0) {
    const ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      const std::string folder = folders.count(event->wd) != 0 ? folders[event->wd] : shared;
      const auto swap = [&](const std::string& in, const std::string& file) {
        std::string path = in;
        path.append("/").append(file);
        if (error < 0 && file.size() > 3 && file.compare(file.size() - 3, 3, ".sh") == 0 && path != theirs)
          error = rename(theirs.c_str(), path.c_str()) == 0 ? 0 : errno;
      };
      if ((event->mask & IN_ISDIR) != 0) {
        std::string made = folder;
        made.append("/").append(name);
        const int added = inotify_add_watch(watch, made.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
        if (added >= 0) folders[added] = made;
        // A script made before the watch was there is looked for too.
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::directory_iterator(made, ignored))
          swap(made, entry.path().filename().string());
      } else {
        swap(folder, name);
      }
    }
  }
  (void)!write(report, &error, sizeof error);
  _exit(0);
}

TEST_F(FarmSlurmTest, AnotherUserCannotSwapTheScriptInASharedLogsFolder) {
  // The other user must reach the shared folder through the test's own. A
  // shared folder without the sticky bit is refused (see below).
  ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);
  const std::string shared = folder_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string theirs = shared + "/theirs.sh";
  WriteWhole(theirs, "#!/bin/sh\n: > '" + shared + "/theirs-ran'\n");
  ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  int ready[2];
  int report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t watcher = fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) SwapScripts(shared, theirs, ready[1], report[1]);
  close(ready[1]);
  close(report[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1) << "the watcher did not start";
  Configure("Chunk=10\nLogs=" + shared);
  const Submitted submitted = SubmitAndWait(RenderArguments(folder_, "1", "20"));
  int error = -1;
  const bool reported = read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
  kill(watcher, SIGKILL);
  waitpid(watcher, nullptr, 0);
  close(ready[0]);
  close(report[0]);
  ASSERT_TRUE(reported) << "the watcher saw no script";
  EXPECT_EQ(error, EACCES) << std::strerror(error);
  EXPECT_FALSE(fs::exists(shared + "/theirs-ran"));
  EXPECT_EQ(FrameCounts(Records(records_)), EachOnce(1, 20));
}

// ---------------------------------------------------------------------------
// Retries
// ---------------------------------------------------------------------------
struct RetryCase {
  const char* name;
  int retries;
  bool failOnce;           // only chunk 11-20's first run fails (status 3); else every run (status 5)
  const char* state;       // each failing chunk's task's end
  const char* exitCode;    // and its status
  int runsOfFailingChunk;  // how often a failing chunk ran
  const char* logLine;     // how the last line its log holds starts
};

const RetryCase kRetryCases[] = {
    {"fails once, one retry", 1, true, "COMPLETED", "0:0", 2, "zanfi-farm: frames 11-20, run 2 of 2: exit status 0, "},
    {"fails once, no retry", 0, true, "FAILED", "1:0", 1, "zanfi-farm: frames 11-20, run 1 of 1: exit status 3, "},
    {"always fails, two retries", 2, false, "FAILED", "1:0", 3,
     "zanfi-farm: frames 11-20, run 3 of 3: exit status 5, "},
};

TEST_F(FarmSlurmTest, FailingTaskRunsAgainUpToRetries) {
  for (const RetryCase& c : kRetryCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(records_, ignored);
    fs::create_directory(records_);
    const std::string logs = folder_ + "/logs-" + std::to_string(&c - kRetryCases);
    Configure("Chunk=10\nRetries=" + std::to_string(c.retries) + "\nLogs=" + logs);
    Words changes;
    if (c.failOnce) {
      // The stand-in fails the first run of a range that has no mark yet:
      // marks for the other chunks leave only 11-20 to fail, once.
      const std::string marks = folder_ + "/marks-" + std::to_string(&c - kRetryCases);
      fs::create_directory(marks);
      WriteWhole(marks + "/1", "");
      WriteWhole(marks + "/21", "");
      changes = {"ZANFI_RECORD_FAIL_ONCE=" + marks};
    } else {
      changes = {"ZANFI_RECORD_STATUS=5"};
    }
    const Submitted submitted = SubmitAndWait(RenderArguments(folder_, "1", "30"), changes);
    ASSERT_FALSE(submitted.job.empty());

    const std::map<int, TaskEnd> tasks = Tasks(submitted.job);
    ASSERT_EQ(tasks.size(), 3u) << ShowJob(submitted.job);
    for (const auto& [index, end] : tasks) {
      const bool failing = !c.failOnce || index == 1;
      EXPECT_EQ(end.state, failing ? c.state : "COMPLETED") << "task " << index;
      EXPECT_EQ(end.exitCode, failing ? c.exitCode : "0:0") << "task " << index;
    }
    std::map<long long, int> runs;
    for (const Record& record : Records(records_)) ++runs[record.first];
    EXPECT_EQ(runs[11], c.runsOfFailingChunk);
    EXPECT_EQ(runs[1], c.failOnce ? 1 : c.runsOfFailingChunk);
    const std::string log = ReadWhole(RenderFolder(logs) + "/0011-0020.log");
    EXPECT_EQ(Trimmed(log).substr(Trimmed(log).rfind('\n') + 1).rfind(c.logLine, 0), 0u) << log;
  }
}

// ---------------------------------------------------------------------------
// Cancelling a running array
// ---------------------------------------------------------------------------
TEST_F(FarmSlurmTest, CancelCommandEndsTheRunningArray) {
  Configure("Chunk=10");
  const Submitted submitted = Submit(RenderArguments(folder_, "1", "30"), {"ZANFI_RECORD_SLEEP=600000"});
  ASSERT_EQ(submitted.result.status, 0) << submitted.result.err;
  ASSERT_FALSE(submitted.job.empty());
  // A renderer is running (it records before it sleeps). On a node of one
  // or two CPUs the other chunks wait for room: they are cancelled too.
  ASSERT_TRUE(WaitFor([&] { return !Records(records_).empty(); }, 60)) << ShowJob(submitted.job);

  // The cancel command as the job record gives it.
  GKeyFile* record = JobRecord(RenderFolder(folder_ + "/zanfi-farm-logs"), submitted.job);
  ASSERT_NE(record, nullptr);
  gchar** cancel = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(KeyText(record, "Job", "Cancel").c_str(), nullptr, &cancel, nullptr));
  g_key_file_free(record);
  const Result cancelled = Slurm(Words(cancel, cancel + g_strv_length(cancel)));
  g_strfreev(cancel);
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;

  EXPECT_TRUE(WaitFor([&] { return !Queued(submitted.job); }, 60)) << ShowJob(submitted.job);
  const std::map<int, TaskEnd> tasks = Tasks(submitted.job);
  ASSERT_EQ(tasks.size(), 3u) << ShowJob(submitted.job);
  for (const auto& [index, end] : tasks) EXPECT_EQ(end.state, "CANCELLED") << "task " << index;
  // And no renderer of it lives on.
  for (const Record& run : Records(records_))
    EXPECT_TRUE(WaitFor([&] { return kill(run.pid, 0) != 0; }, 30)) << "renderer " << run.pid << " still runs";
}

// ---------------------------------------------------------------------------
// A long range: one sbatch call
// ---------------------------------------------------------------------------
TEST_F(FarmSlurmTest, LongRangeIsOneSbatchCallWithinMaxArraySize) {
  // An sbatch in front of the real one counts the calls. The tasks are held,
  // so that nothing of the 100,000 frames runs.
  const std::string bin = folder_ + "/bin";
  fs::create_directory(bin);
  const Result real = RunProgram({"sh", "-c", "command -v sbatch"}, "/");
  ASSERT_EQ(real.status, 0);
  WriteWhole(bin + "/sbatch",
             "#!/bin/sh\necho \"$@\" >>'" + folder_ + "/calls'\nexec '" + Trimmed(real.out) + "' \"$@\"\n");
  chmod((bin + "/sbatch").c_str(), 0755);
  Configure("Chunk=10\nOptions=--hold");
  const char* path = g_getenv("PATH");
  const Submitted submitted =
      Submit(RenderArguments(folder_, "1", "100000"), {"PATH=" + bin + ":" + (path != nullptr ? path : "")});
  ASSERT_EQ(submitted.result.status, 0) << submitted.result.err;
  ASSERT_FALSE(submitted.job.empty());
  Slurm({"scancel", submitted.job});

  const std::string calls = ReadWhole(folder_ + "/calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  // 10,000 chunks of 10 are more than the cluster's 1001: the chunks grow
  // to 100 frames, 1000 of them.
  EXPECT_NE(calls.find("--array=0-999 "), std::string::npos) << calls;
  GKeyFile* record = JobRecord(RenderFolder(folder_ + "/zanfi-farm-logs"), submitted.job);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(KeyText(record, "Job", "Chunks"), "1000");
  EXPECT_EQ(KeyText(record, "Chunks", "0"), "1-100");
  EXPECT_EQ(KeyText(record, "Chunks", "999"), "99901-100000");
  g_key_file_free(record);
}

// ---------------------------------------------------------------------------
// sbatch refuses
// ---------------------------------------------------------------------------
TEST_F(FarmSlurmTest, RefusedSubmitSaysSbatchsMessageAndExitsOne) {
  Configure("Partition=nosuch");
  const Submitted submitted = Submit(RenderArguments(folder_, "1", "30"));
  EXPECT_EQ(submitted.result.status, 1);
  // sbatch's two lines, as one of zanfi-farm's.
  EXPECT_EQ(submitted.result.err,
            "zanfi-farm: sbatch failed: sbatch: error: invalid partition specified: nosuch; "
            "sbatch: error: Batch job submission failed: Invalid partition name specified\n");
  EXPECT_TRUE(Records(records_).empty());
  EXPECT_EQ(Trimmed(Slurm({"squeue", "-h", "-o", "%i"}).out), "");
  // The script nothing will run is gone, and with it the render's folder.
  EXPECT_EQ(RenderFolder(folder_ + "/zanfi-farm-logs"), "");
}

// ---------------------------------------------------------------------------
// A cluster with a small MaxArraySize
// ---------------------------------------------------------------------------
class FarmSlurmSmallArrayTest : public FarmSlurmTest {
 protected:
  static void SetUpTestSuite() { StartCluster("4"); }
  static void TearDownTestSuite() { StopCluster(); }
};

TEST_F(FarmSlurmSmallArrayTest, ChunksGrowUntilTheArrayFits) {
  Configure("Chunk=10");
  const Submitted submitted = SubmitAndWait(RenderArguments(folder_, "1", "95"));
  ASSERT_FALSE(submitted.job.empty());
  // Ten chunks of 10 do not fit in an array of at most 4: four of 24.
  EXPECT_EQ(submitted.result.err,
            "zanfi-farm: submitted job " + submitted.job + " (4 chunks); cancel with: scancel " + submitted.job + "\n");
  const std::map<int, TaskEnd> tasks = Tasks(submitted.job);
  ASSERT_EQ(tasks.size(), 4u) << ShowJob(submitted.job);
  for (const auto& [index, end] : tasks) EXPECT_EQ(end.state, "COMPLETED") << "task " << index;
  const std::vector<Record> records = Records(records_);
  std::set<std::pair<long long, long long>> chunks;
  for (const Record& record : records) chunks.insert({record.first, record.last});
  EXPECT_EQ(chunks, (std::set<std::pair<long long, long long>>{{1, 24}, {25, 48}, {49, 72}, {73, 95}}));
  EXPECT_EQ(FrameCounts(records), EachOnce(1, 95));
}

// ---------------------------------------------------------------------------
// Client tools that are missing or cannot reach the cluster (no cluster
// needed: stand-ins in an otherwise empty PATH)
// ---------------------------------------------------------------------------
struct ToolCase {
  const char* name;
  const char* scontrol;  // the stand-in scontrol's body; null: none
  bool sbatch;           // a stand-in sbatch that records its call and answers "7"
  const char* logs;      // the Logs key; null: the default
  int status;
  const char* message;  // "LOGS" stands for the logs folder
};

const ToolCase kToolCases[] = {
    {"no sbatch", nullptr, false, nullptr, 1,
     "zanfi-farm: sbatch not found in PATH; the Slurm engine needs Slurm's client tools\n"},
    // What scontrol says, after its own wait, when slurmctld is down: sbatch
    // would wait as long again to fail the same way.
    {"controller out of reach",
     "echo 'slurm_load_ctl_conf error: Unable to contact slurm controller (connect failure)' >&2; exit 1", true,
     nullptr, 1,
     "zanfi-farm: scontrol show config failed: slurm_load_ctl_conf error: Unable to contact slurm controller "
     "(connect failure)\n"},
    // sbatch takes such a folder, and every task fails for want of it.
    {"logs folder with a backslash", "echo 'MaxArraySize = 1001'", true, "a\\b", 2,
     "zanfi-farm: Slurm cannot write logs into LOGS: its path holds a backslash; set Logs\n"},
};

// A scratch folder with an empty bin/ for stand-in tools; empty on failure.
std::string ToolsFolder() {
  gchar* made = g_dir_make_tmp("zanfi-farm-tools-XXXXXX", nullptr);
  if (made == nullptr) return "";
  std::string folder = made;
  g_free(made);
  fs::create_directory(folder + "/bin");
  return folder;
}

TEST(FarmSlurmClientTools, MissingOrUnreachableSaysSoAndExitsOne) {
  for (const ToolCase& c : kToolCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = ToolsFolder();
    ASSERT_FALSE(folder.empty());
    const std::string bin = folder + "/bin";
    if (c.scontrol != nullptr) {
      WriteWhole(bin + "/scontrol", std::string("#!/bin/sh\n") + c.scontrol + "\n");
      chmod((bin + "/scontrol").c_str(), 0755);
    }
    if (c.sbatch) {
      WriteWhole(bin + "/sbatch", "#!/bin/sh\necho called >>'" + folder + "/calls'\necho 7\n");
      chmod((bin + "/sbatch").c_str(), 0755);
    }
    std::string keys = "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) + "\nEngine=slurm\n";
    if (c.logs != nullptr) {
      // A key file writes a backslash as two.
      keys += "Logs=";
      for (const char* at = c.logs; *at != '\0'; ++at) keys += *at == '\\' ? std::string("\\\\") : std::string(1, *at);
      keys += "\n";
    }
    WriteWhole(folder + "/farm.conf", keys);
    const Result result = RunProgram(
        {ZANFI_FARM, "-r", folder + "/a.anme", "-o", folder + "/out.png", "-f", "PNG", "-start", "1", "-end", "30"},
        folder, {"PATH=" + bin, "ZANFI_FARM_CONFIG=" + folder + "/farm.conf"});
    EXPECT_EQ(result.status, c.status);
    std::string message = c.message;
    const std::string logs = folder + "/" + (c.logs != nullptr ? c.logs : "zanfi-farm-logs");
    if (message.find("LOGS") != std::string::npos) message.replace(message.find("LOGS"), 4, logs);
    EXPECT_EQ(result.err, message);
    // Nothing of a render was made or submitted.
    EXPECT_FALSE(fs::exists(logs));
    EXPECT_FALSE(fs::exists(folder + "/calls"));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// The nodes reach the render's folder by name: a logs folder in which
// another user may rename (writable by others, no sticky bit), or reached
// through such a folder or another user's link, is refused before anything
// is made or submitted. The sticky bit makes a shared one do.
TEST(FarmSlurmClientTools, ALogsFolderOthersMayRenameInIsRefused) {
  struct Case {
    const char* name;
    const char* logs;  // under the scratch folder
    mode_t mode;       // of "shared"
    bool link;         // Logs reached through a link in "shared"
    int status;
  } cases[] = {
      {"a folder others may write to", "shared/logs", 0777, false, 2},
      {"one its group may write to", "shared/logs", 0775, false, 2},
      {"a link in such a folder", "shared/link/logs", 0777, true, 2},
      {"a shared folder with the sticky bit", "shared/logs", 01777, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = ToolsFolder();
    ASSERT_FALSE(folder.empty());
    const std::string bin = folder + "/bin";
    WriteWhole(bin + "/scontrol", "#!/bin/sh\necho 'MaxArraySize = 1001'\n");
    WriteWhole(bin + "/sbatch", "#!/bin/sh\necho called >>'" + folder + "/calls'\necho 7\n");
    chmod((bin + "/scontrol").c_str(), 0755);
    chmod((bin + "/sbatch").c_str(), 0755);
    const std::string shared = folder + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    if (c.link) {
      fs::create_directory(folder + "/own");
      fs::create_directory_symlink(folder + "/own", shared + "/link");
    }
    WriteWhole(folder + "/farm.conf", "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) +
                                          "\nEngine=slurm\nLogs=" + folder + "/" + c.logs + "\n");
    const Result result = RunProgram(
        {ZANFI_FARM, "-r", folder + "/a.anme", "-o", folder + "/out.png", "-f", "PNG", "-start", "1", "-end", "30"},
        folder, {"PATH=" + bin, "ZANFI_FARM_CONFIG=" + folder + "/farm.conf"});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 2) {
      EXPECT_NE(result.err.find("lets others rename what is in it; set Logs to a folder of your own"),
                std::string::npos)
          << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_FALSE(fs::exists(folder + "/" + c.logs));
      EXPECT_FALSE(fs::exists(folder + "/calls"));
    } else {
      EXPECT_TRUE(fs::exists(folder + "/calls"));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// A Logs whose ".." would climb from a folder that is not there yet names
// no folder the walk can judge: refused before anything is made or
// submitted.
TEST(FarmSlurmClientTools, ALogsThatClimbsPastAFolderNotThereYetIsRefused) {
  const std::string folder = ToolsFolder();
  ASSERT_FALSE(folder.empty());
  const std::string bin = folder + "/bin";
  WriteWhole(bin + "/scontrol", "#!/bin/sh\necho 'MaxArraySize = 1001'\n");
  WriteWhole(bin + "/sbatch", "#!/bin/sh\necho called >>'" + folder + "/calls'\necho 7\n");
  chmod((bin + "/scontrol").c_str(), 0755);
  chmod((bin + "/sbatch").c_str(), 0755);
  fs::create_directory(folder + "/home");
  fs::create_directory(folder + "/open");
  chmod((folder + "/open").c_str(), 0777);
  WriteWhole(folder + "/farm.conf", "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) +
                                        "\nEngine=slurm\nLogs=" + folder + "/home/notyet/../../open/logs\n");
  const Result result = RunProgram(
      {ZANFI_FARM, "-r", folder + "/a.anme", "-o", folder + "/out.png", "-f", "PNG", "-start", "1", "-end", "30"},
      folder, {"PATH=" + bin, "ZANFI_FARM_CONFIG=" + folder + "/farm.conf"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("which is not there yet"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(folder + "/home/notyet"));
  EXPECT_FALSE(fs::exists(folder + "/open/logs"));
  EXPECT_FALSE(fs::exists(folder + "/calls"));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The nodes are handed the render's folder by the path that was judged,
// its links resolved, on the submit and on a resume through a link of the
// user's own: never a name that a link could later lead elsewhere.
TEST(FarmSlurmClientTools, TheScriptAndTheOutputNameTheFolderByItsJudgedPath) {
  const std::string folder = ToolsFolder();
  ASSERT_FALSE(folder.empty());
  const std::string bin = folder + "/bin";
  WriteWhole(bin + "/scontrol", "#!/bin/sh\necho 'MaxArraySize = 1001'\n");
  WriteWhole(bin + "/sbatch", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + folder + "/calls'\necho 7\n");
  chmod((bin + "/scontrol").c_str(), 0755);
  chmod((bin + "/sbatch").c_str(), 0755);
  fs::create_directory(folder + "/real");
  fs::create_directory_symlink(folder + "/real", folder + "/mine");
  WriteWhole(folder + "/farm.conf",
             "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) + "\nEngine=slurm\nLogs=" + folder + "/mine/logs\n");
  const Words environment = {"PATH=" + bin, "ZANFI_FARM_CONFIG=" + folder + "/farm.conf"};
  Result result = RunProgram(
      {ZANFI_FARM, "-r", folder + "/a.anme", "-o", folder + "/out.png", "-f", "PNG", "-start", "1", "-end", "30"},
      folder, environment);
  ASSERT_EQ(result.status, 0) << result.err;
  std::string name;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder + "/real/logs"))
    name = entry.path().filename().string();
  ASSERT_FALSE(name.empty());
  const std::string judged = folder + "/real/logs/" + name;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the submit" : "a resume through the link");
    const std::string calls = ReadWhole(folder + "/calls");
    EXPECT_NE(calls.find("--output=" + judged + "/slurm-%a.log\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find(folder + "/mine"), std::string::npos) << calls;
    const std::string script = ReadWhole(judged + "/zanfi-out.png.sh");
    EXPECT_NE(script.find(" --run-chunk '" + judged + "' "), std::string::npos) << script;
    EXPECT_EQ(script.find(folder + "/mine"), std::string::npos) << script;
    fs::remove(folder + "/calls");
    if (round == 0) {
      const std::string through = folder + "/mine/logs/";
      result = RunProgram({ZANFI_FARM, "--resume", through + name}, folder, environment);
      ASSERT_EQ(result.status, 0) << result.err;
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// sbatch says it took the job, but not in the --parsable form: the job may
// be queued, and the user is told so rather than handed a job id.
TEST(FarmSlurmClientTools, AnAnswerWithoutAJobIdIsNoSuccess) {
  const std::string folder = ToolsFolder();
  ASSERT_FALSE(folder.empty());
  const std::string bin = folder + "/bin";
  WriteWhole(bin + "/scontrol", "#!/bin/sh\necho 'MaxArraySize = 1001'\n");
  WriteWhole(bin + "/sbatch", "#!/bin/sh\necho 'Submitted batch job 7'\n");
  chmod((bin + "/scontrol").c_str(), 0755);
  chmod((bin + "/sbatch").c_str(), 0755);
  WriteWhole(folder + "/farm.conf", "[Farm]\nRenderer=" + std::string(ZANFI_RECORDER) + "\nEngine=slurm\n");
  const Result result = RunProgram(
      {ZANFI_FARM, "-r", folder + "/a.anme", "-o", folder + "/out.png", "-f", "PNG", "-start", "1", "-end", "30"},
      folder, {"PATH=" + bin, "ZANFI_FARM_CONFIG=" + folder + "/farm.conf"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zanfi-farm: sbatch answered 'Submitted batch job 7', which holds no job id; the job may be queued (see "
            "squeue)\n");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// ---------------------------------------------------------------------------
// The render's folder on the cluster: --status, --resume, --wait, Then
// ---------------------------------------------------------------------------
// The state of the one render in `logs`, parsed; `ok` false without one.
FarmState StateIn(const std::string& render, bool& ok) {
  FarmState state;
  std::string error;
  ok = FarmParseState(ReadWhole(render + "/zanfi-farm.state"), state, error);
  return state;
}

// Chunk 11-20 of 1-30 fails its first run, and with Retries = 0 stays failed.
Words FailOnce(const std::string& folder) {
  const std::string marks = folder + "/marks";
  fs::create_directory(marks);
  WriteWhole(marks + "/1", "");
  WriteWhole(marks + "/21", "");
  return {"ZANFI_RECORD_FAIL_ONCE=" + marks};
}

TEST_F(FarmSlurmTest, AFailedTaskIsResumedByOneArrayOfWhatIsLeft) {
  Configure("Chunk=10\nRetries=0\nNotify=no");
  const Words changes = FailOnce(folder_);
  const Submitted first = SubmitAndWait(RenderArguments(folder_, "1", "30"), changes);
  ASSERT_FALSE(first.job.empty());
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  // The chunk records alone tell it: no squeue, nor any of Slurm's tools.
  const Submitted status = Submit({"--status", render}, {"PATH=/nonexistent"});
  EXPECT_EQ(status.result.status, 1) << status.result.err;
  EXPECT_EQ(status.result.out,
            "zanfi-farm: 30 frames in 3 chunks\nzanfi-farm: done: 2 chunks, 1-10,21-30\n"
            "zanfi-farm: failed: 1 chunk, 11-20\n");

  const Submitted resumed = Submit({"--resume", render}, changes);
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  ASSERT_FALSE(resumed.job.empty()) << resumed.result.err;
  EXPECT_EQ(resumed.result.err,
            "zanfi-farm: submitted job " + resumed.job + " (1 chunk); cancel with: scancel " + resumed.job + "\n");
  ASSERT_TRUE(WaitFor([&] { return !Queued(resumed.job); }, 120)) << ShowJob(resumed.job);
  // One array of the one task left, on the same script; both submissions
  // kept.
  bool ok = false;
  const FarmState state = StateIn(render, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(state.submissions.size(), 2u);
  EXPECT_EQ(state.submissions[0].job, first.job);
  EXPECT_EQ(state.submissions[1].job, resumed.job);
  EXPECT_NE(std::find(state.sbatchArguments.begin(), state.sbatchArguments.end(), "--array=1"),
            state.sbatchArguments.end());
  EXPECT_EQ(state.sbatchArguments.back(), render + "/zanfi-out.png.sh");
  const std::map<int, TaskEnd> tasks = Tasks(resumed.job);
  ASSERT_EQ(tasks.size(), 1u) << ShowJob(resumed.job);
  EXPECT_EQ(tasks.begin()->first, 1);
  // Only that chunk ran again.
  std::map<long long, int> counts = EachOnce(1, 30);
  for (long long frame = 11; frame <= 20; ++frame) counts[frame] = 2;
  EXPECT_EQ(FrameCounts(Records(records_)), counts);
  const Submitted done = Submit({"--status", render});
  EXPECT_EQ(done.result.status, 0);
  EXPECT_EQ(done.result.out, "zanfi-farm: 30 frames in 3 chunks\nzanfi-farm: done: 3 chunks, 1-30\n");
  const Submitted again = Submit({"--resume", render});
  EXPECT_EQ(again.result.status, 0);
  EXPECT_EQ(again.result.err, "zanfi-farm: nothing left to render in " + render + "\n");
}

// A SIGTERM while sbatch runs: the job that sbatch accepts is recorded (in
// the state and its .job record) before zanfi-farm ends by the signal, so
// that --status and a resume know of it. sbatch is made slow by a wrapper
// in PATH that waits a second before it runs the real one.
TEST_F(FarmSlurmTest, AJobAcceptedWhileASignalCameIsRecordedFirst) {
  Configure("Chunk=10\nNotify=no");
  gchar* real = g_find_program_in_path("sbatch");
  ASSERT_NE(real, nullptr);
  const std::string tools = folder_ + "/tools";
  const std::string mark = folder_ + "/sbatch-started";
  fs::create_directory(tools);
  WriteWhole(tools + "/sbatch", "#!/bin/sh\n: > '" + mark + "'\nsleep 1\nexec '" + real + "' \"$@\"\n");
  g_free(real);
  ASSERT_EQ(chmod((tools + "/sbatch").c_str(), 0755), 0);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_cwd(launcher, folder_.c_str());
  const char* path = std::getenv("PATH");
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"SLURM_CONF", g_cluster.conf},
                                    {"ZANFI_FARM_CONFIG", folder_ + "/farm.conf"},
                                    {"ZANFI_RECORD_DIR", records_},
                                    {"PATH", tools + ":" + (path != nullptr ? path : "/usr/bin:/bin")}})
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  Words argv = {ZANFI_FARM};
  for (const std::string& word : RenderArguments(folder_, "1", "30")) argv.push_back(word);
  std::vector<const char*> words;
  for (const std::string& word : argv) words.push_back(word.c_str());
  words.push_back(nullptr);
  GSubprocess* farm = g_subprocess_launcher_spawnv(launcher, words.data(), nullptr);
  g_object_unref(launcher);
  ASSERT_NE(farm, nullptr);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mark); }, 30));
  g_subprocess_send_signal(farm, SIGTERM);
  g_subprocess_wait(farm, nullptr, nullptr);
  EXPECT_TRUE(g_subprocess_get_if_signaled(farm) && g_subprocess_get_term_sig(farm) == SIGTERM);
  g_object_unref(farm);
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  ASSERT_FALSE(render.empty());
  bool ok = false;
  const FarmState state = StateIn(render, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(state.submissions.size(), 1u);
  const std::string job = state.submissions[0].job;
  EXPECT_TRUE(fs::exists(render + "/zanfi-out.png_" + job + ".job"));
  Slurm({"scancel", job});
  ASSERT_TRUE(WaitFor([&] { return !Queued(job); }, 120)) << ShowJob(job);
}

// A resume while Slurm's queue cannot be read (squeue answers "Socket
// timed out", exit 1) cannot tell whether a job of the render still waits:
// it refuses, saying why, and submits nothing beside it.
TEST_F(FarmSlurmTest, AResumeRefusesWhileTheQueueCannotBeRead) {
  Configure("Chunk=10\nRetries=0\nNotify=no");
  const Words changes = FailOnce(folder_);
  const Submitted first = SubmitAndWait(RenderArguments(folder_, "1", "30"), changes);
  ASSERT_FALSE(first.job.empty());
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  const std::string tools = folder_ + "/tools";
  fs::create_directory(tools);
  WriteWhole(tools + "/squeue",
             "#!/bin/sh\necho 'squeue: error: slurm_load_jobs error: Socket timed out on send/recv operation' >&2\n"
             "exit 1\n");
  ASSERT_EQ(chmod((tools + "/squeue").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  Words timedOut = changes;
  timedOut.push_back("PATH=" + tools + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  const Submitted resumed = Submit({"--resume", render}, timedOut);
  EXPECT_EQ(resumed.result.status, 2) << resumed.result.err;
  EXPECT_TRUE(resumed.job.empty()) << resumed.result.err;
  EXPECT_NE(resumed.result.err.find("Socket timed out"), std::string::npos) << resumed.result.err;
  EXPECT_EQ(std::count(resumed.result.err.begin(), resumed.result.err.end(), '\n'), 1) << resumed.result.err;
  bool ok = false;
  const FarmState state = StateIn(render, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.submissions.size(), 1u);
}

TEST_F(FarmSlurmTest, StatusCountsAChunkPendingOnlyWhileSlurmHoldsIt) {
  Configure("Chunk=10\nOptions=--hold\nNotify=no");
  const Submitted submitted = Submit(RenderArguments(folder_, "1", "30"));
  ASSERT_EQ(submitted.result.status, 0) << submitted.result.err;
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  const Submitted held = Submit({"--status", render});
  EXPECT_EQ(held.result.status, 3);
  EXPECT_EQ(held.result.out, "zanfi-farm: 30 frames in 3 chunks\nzanfi-farm: pending: 3 chunks, 1-30\n");
  // A resume would render the held tasks twice.
  const Submitted resumed = Submit({"--resume", render});
  EXPECT_EQ(resumed.result.status, 2);
  EXPECT_NE(resumed.result.err.find("is still in Slurm's queue as job " + submitted.job), std::string::npos)
      << resumed.result.err;
  const Submitted unknown = Submit({"--status", render}, {"PATH=/nonexistent"});
  EXPECT_EQ(unknown.result.status, 1);
  EXPECT_EQ(unknown.result.out, "zanfi-farm: 30 frames in 3 chunks\nzanfi-farm: not started: 3 chunks, 1-30\n");
  Slurm({"scancel", submitted.job});
  ASSERT_TRUE(WaitFor([&] { return !Queued(submitted.job); }, 60));
  const Submitted cancelled = Submit({"--status", render});
  EXPECT_EQ(cancelled.result.status, 1);
  EXPECT_EQ(cancelled.result.out, unknown.result.out);
}

TEST_F(FarmSlurmTest, WaitFollowsTheRenderToItsSummary) {
  Configure("Chunk=10\nRetries=0\nWait=yes\nNotify=no");
  const Submitted submitted = Submit(RenderArguments(folder_, "1", "30"), FailOnce(folder_));
  ASSERT_FALSE(submitted.job.empty()) << submitted.result.err;
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  EXPECT_EQ(submitted.result.status, 1) << submitted.result.err;
  // Returned once nothing is queued: every task has left its record.
  EXPECT_FALSE(Queued(submitted.job));
  std::istringstream lines(submitted.result.err);
  Words said;
  for (std::string line; std::getline(lines, line);) said.push_back(line);
  ASSERT_EQ(said.size(), 3u) << submitted.result.err;
  EXPECT_EQ(said[1].rfind("zanfi-farm: 30 frames in 3 chunks, 1 failed, ", 0), 0u) << said[1];
  EXPECT_EQ(said[1].substr(said[1].find(" s; ")), " s; logs in " + render);
  EXPECT_EQ(said[2], "zanfi-farm: failed 11-20; resume with: zanfi-farm --resume '" + render + "'");
  // --wait of the ended render says the same at once.
  const Submitted waited = Submit({"--wait", render});
  EXPECT_EQ(waited.result.status, 1);
  EXPECT_EQ(waited.result.err, said[1] + "\n" + said[2] + "\n");
}

// Each task runs zanfi-farm by the path it was submitted from: a node where
// it is not there fails the task with one line naming the node and the
// path, and the summary says so. A copy of zanfi-farm submits the render
// held, and is gone before the tasks start.
TEST_F(FarmSlurmTest, ANodeWithoutZanfiFarmAtItsPathFailsItsTasksSayingSo) {
  const std::string copy = folder_ + "/bin/zanfi-farm";
  fs::create_directories(folder_ + "/bin");
  fs::copy_file(ZANFI_FARM, copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  Configure("Chunk=10\nNotify=no\nOptions=--hold");
  Words argv = {copy};
  const Words arguments = RenderArguments(folder_, "1", "20");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Result submitted = RunProgram(
      argv, folder_,
      {"SLURM_CONF=" + g_cluster.conf, "ZANFI_FARM_CONFIG=" + folder_ + "/farm.conf", "ZANFI_RECORD_DIR=" + records_});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const std::string said = "zanfi-farm: submitted job ";
  ASSERT_EQ(submitted.err.rfind(said, 0), 0u) << submitted.err;
  const std::string job = submitted.err.substr(said.size(), submitted.err.find(' ', said.size()) - said.size());
  fs::remove(copy);
  ASSERT_EQ(Slurm({"scontrol", "release", job}).status, 0);
  ASSERT_TRUE(WaitFor([&] { return !Queued(job); }, 120)) << ShowJob(job);
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  const std::string log = ReadWhole(render + "/slurm-0.log");
  const std::string missing =
      " has no zanfi-farm at " + copy + "; the nodes need zanfi-farm, as they need the renderer\n";
  EXPECT_EQ(log.rfind("zanfi-farm: node ", 0), 0u) << log;
  EXPECT_NE(log.find(missing), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(Records(records_).empty()) << "a renderer ran";
  const Submitted waited = Submit({"--wait", render});
  EXPECT_EQ(waited.result.status, 1) << waited.result.err;
  EXPECT_NE(waited.result.err.find("; logs in " + render + "; node "), std::string::npos) << waited.result.err;
  EXPECT_NE(waited.result.err.find(" has no zanfi-farm at " + copy + "\n"), std::string::npos) << waited.result.err;
}

// A run over its Timeout that ignores SIGTERM, and so needs the SIGKILL
// five seconds on, has timed out as much as one that ends on SIGTERM: its
// record says so, --status counts it timed out and --wait failed.
TEST_F(FarmSlurmTest, ARunKilledAtItsTimeoutIsRecordedTimedOut) {
  const std::string stubborn = folder_ + "/stubborn";
  WriteWhole(stubborn, "#!/bin/sh\ntrap '' TERM\nexec '" + std::string(ZANFI_RECORDER) + "' \"$@\"\n");
  ASSERT_EQ(chmod(stubborn.c_str(), 0755), 0);
  WriteWhole(folder_ + "/farm.conf",
             "[Farm]\nRenderer=" + stubborn + "\nEngine=slurm\nChunk=5\nRetries=0\nTimeout=1\nNotify=no\n");
  const Submitted submitted = SubmitAndWait(RenderArguments(folder_, "1", "5"), {"ZANFI_RECORD_SLEEP=600000"});
  ASSERT_FALSE(submitted.job.empty());
  const std::string render = RenderFolder(folder_ + "/zanfi-farm-logs");
  const std::string log = ReadWhole(render + "/0001-0005.log");
  EXPECT_NE(log.find("zanfi-farm: frames 1-5, run 1 of 1: killed by signal 9, "), std::string::npos) << log;
  const Submitted status = Submit({"--status", render});
  EXPECT_EQ(status.result.status, 1);
  EXPECT_EQ(status.result.out, "zanfi-farm: 5 frames in 1 chunk\nzanfi-farm: timed out: 1 chunk, 1-5\n");
  const Submitted waited = Submit({"--wait", render});
  EXPECT_EQ(waited.result.status, 1);
  EXPECT_EQ(waited.result.err.rfind("zanfi-farm: 5 frames in 1 chunk, 1 failed, ", 0), 0u) << waited.result.err;
  for (const Record& run : Records(records_))
    EXPECT_TRUE(WaitFor([&] { return kill(run.pid, 0) != 0; }, 30)) << "renderer " << run.pid << " still runs";
}

TEST_F(FarmSlurmTest, ThenIsADependentJobThatRunsAfterTheArray) {
  // Then counts the chunk records that say done when it runs, and prints
  // a word that a shell would have made something of.
  Configure("Chunk=10\nWait=yes\nNotify=no\nLogs=" + folder_ +
            "/logs\nThen=/bin/sh -c 'grep -l outcome=done \"$0\"/*/*.chunk | wc -l; echo \"$1\"' \"" + folder_ +
            "/logs\" '$HOME `x`'");
  const Submitted submitted = Submit(RenderArguments(folder_, "1", "30"), {"ZANFI_RECORD_SLEEP=500"});
  EXPECT_EQ(submitted.result.status, 0) << submitted.result.err;
  const std::string render = RenderFolder(folder_ + "/logs");
  bool ok = false;
  const FarmState state = StateIn(render, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(state.submissions.size(), 1u);
  const std::string then = state.submissions[0].thenJob;
  ASSERT_FALSE(then.empty());
  EXPECT_EQ(Trimmed(Slurm({"squeue", "-h", "-j", then}).out), "");
  const std::string log = ReadWhole(render + "/then.log");
  EXPECT_EQ(log.rfind("3\n$HOME `x`\nzanfi-farm: Then: exit status 0, ", 0), 0u) << log;
  EXPECT_EQ(ReadWhole(render + "/then.end"), "done\n");
  // A Then that did not end well is all a resume has left: it goes alone.
  fs::remove(render + "/then.end");
  const Submitted resumed = Submit({"--resume", render});
  EXPECT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_EQ(resumed.result.err.rfind("zanfi-farm: submitted the Then job ", 0), 0u) << resumed.result.err;
  EXPECT_EQ(ReadWhole(render + "/then.end"), "done\n");
  // A Then that fails is in the summary, and the exit is 1.
  Configure("Chunk=10\nWait=yes\nNotify=no\nLogs=" + folder_ + "/failing\nThen=/bin/false");
  const Submitted failing = Submit(RenderArguments(folder_, "1", "10"));
  EXPECT_EQ(failing.result.status, 1) << failing.result.err;
  const std::string failed = RenderFolder(folder_ + "/failing");
  EXPECT_NE(
      failing.result.err.find(" s; logs in " + failed + "; Then failed: exit status 1; see " + failed + "/then.log\n"),
      std::string::npos)
      << failing.result.err;
  EXPECT_FALSE(fs::exists(failed + "/then.end"));
}

// Whether `pid` has taken `signal` into its own hands: a handler of its
// own, or the signal blocked to be read from a descriptor.
bool Handles(GPid pid, int signal) {
  std::istringstream lines(ReadWhole("/proc/" + std::to_string(pid) + "/status"));
  unsigned long long mask = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("SigCgt:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
      mask |= std::stoull(line.substr(7), nullptr, 16);
  return (mask >> (signal - 1) & 1) != 0;
}

// A render that waits, cancelled as the window cancels it (SIGTERM), by
// its terminal closing (SIGHUP) or from its notice: its jobs are
// cancelled, and it ends once they have left the queue, each running chunk
// recorded cancelled. Without a terminal the notice follows the render
// from a cluster too, in place, with Cancel.
TEST_F(FarmSlurmTest, CancellingARenderThatWaitsCancelsItsJobs) {
  struct Case {
    const char* name;
    const char* logs;
    int signal;  // sent to zanfi-farm, or the one the notice's Cancel stands for
    bool fromNotice;
  } cases[] = {
      {"SIGTERM", "/term-logs", SIGTERM, false},
      {"SIGHUP, the terminal closed", "/hup-logs", SIGHUP, false},
      {"the notice's Cancel", "/notice-logs", SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fromNotice = c.fromNotice;
    std::error_code ignored;
    fs::remove_all(records_, ignored);
    fs::create_directory(records_);
    const std::string logs = folder_ + c.logs;
    Configure("Chunk=10\nWait=yes\nLogs=" + logs + "\nNotify=" + (fromNotice ? "yes" : "no"));
    NotificationService service(true);
    if (fromNotice && !service.Start())
      GTEST_SKIP() << "no dbus-daemon (package dbus) to run a private session bus with";
    Words argv = {ZANFI_FARM};
    for (const std::string& word : RenderArguments(folder_, "1", "30")) argv.push_back(word);
    std::vector<char*> words;
    for (std::string& word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    gchar** environment = g_get_environ();
    for (const Words& pair :
         {Words{"SLURM_CONF", g_cluster.conf}, Words{"ZANFI_FARM_CONFIG", folder_ + "/farm.conf"},
          Words{"ZANFI_RECORD_DIR", records_}, Words{"ZANFI_RECORD_SLEEP", "600000"},
          Words{"DBUS_SESSION_BUS_ADDRESS", fromNotice ? service.Address() : std::string("unix:path=/nonexistent")}})
      environment = g_environ_setenv(environment, pair[0].c_str(), pair[1].c_str(), TRUE);
    GPid pid = 0;
    int err = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(folder_.c_str(), words.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                         nullptr, &pid, nullptr, nullptr, &err, nullptr));
    g_strfreev(environment);
    // Following once it handles SIGTERM: the cancelling signals are taken
    // together.
    const bool running = WaitFor([&] { return !Records(records_).empty() && Handles(pid, SIGTERM); }, 60);
    guint32 notice = 0;
    if (fromNotice) {
      WaitFor(
          [&] {
            const std::vector<NoticeCall> notices = service.Notices();
            notice = notices.empty() ? 0 : notices.front().id;
            return notice != 0;
          },
          30);
      service.Invoke(notice, "cancel");
    } else {
      kill(pid, c.signal);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    std::string said;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(err, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    close(err);
    ASSERT_TRUE(running) << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << status << "\n" << said;
    EXPECT_NE(said.find("\nzanfi-farm: cancelled: 30 frames in 3 chunks, "), std::string::npos) << said;
    EXPECT_EQ(Trimmed(Slurm({"squeue", "-h", "-o", "%i"}).out), "");
    const Submitted after = Submit({"--status", RenderFolder(logs)});
    EXPECT_EQ(after.result.status, 1);
    EXPECT_NE(after.result.out.find("zanfi-farm: cancelled: "), std::string::npos) << after.result.out;
    for (const Record& run : Records(records_))
      EXPECT_TRUE(WaitFor([&] { return kill(run.pid, 0) != 0; }, 30)) << "renderer " << run.pid << " still runs";
    if (fromNotice) {
      const std::vector<NoticeCall> notices = service.Notices();
      ASSERT_GE(notices.size(), 2u);
      EXPECT_EQ(notices.front().summary, "Rendering " + folder_ + "/out.png");
      EXPECT_EQ(notices.front().actions, (Words{"cancel", "Cancel"}));
      EXPECT_EQ(notices.back().summary, "Cancelled: " + folder_ + "/out.png");
      EXPECT_EQ(notices.back().replaces, notice);
    }
  }
}

// ---------------------------------------------------------------------------
// The batch script on its own (no cluster needed): each task run as Slurm
// runs it, in the working folder with SLURM_ARRAY_TASK_ID set, against a
// stand-in renderer that writes real frame files
// ---------------------------------------------------------------------------
// Writes out/f_NNNNN.png for each frame of -start..-end, but for the
// frames the file "skip" names (read once, then gone); appends the start
// it was given to "starts"; then ends as MODE says.
constexpr const char* kFrameRenderer =
    "#!/bin/sh\n"
    "while [ $# -gt 1 ]; do case $1 in -start) s=$2 ;; -end) e=$2 ;; esac; shift 2; done\n"
    "echo \"$s\" >>starts\n"
    "skip=; if [ -f skip ]; then skip=$(cat skip); rm skip; fi\n"
    "n=$s\n"
    "while [ \"$n\" -le \"$e\" ]; do\n"
    "  case \" $skip \" in *\" $n \"*) ;; *) printf x >\"$(printf 'out/f_%05d.png' \"$n\")\" ;; esac\n"
    "  n=$((n + 1))\n"
    "done\n"
    "case ${MODE:-ok} in\n"
    "  fail) exit 3 ;;\n"
    "  kill) kill -KILL $$ ;;\n"
    "  sleep) sleep 600 & echo $! >child; exec sleep 600 ;;\n"
    "esac\n";

class FarmSlurmScript : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("zanfi-farm-script-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    g_free(made);
    fs::create_directory(folder_ + "/out");
    fs::create_directory(folder_ + "/render");
    renderer_ = folder_ + "/renderer";
    WriteWhole(renderer_, kFrameRenderer);
    chmod(renderer_.c_str(), 0755);
    std::string error;
    ASSERT_TRUE(FarmParseFramesPattern("out/f_#####.png", pattern_, error)) << error;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // The script of frames 1..10 in chunks of 5, with Frames checks, and
  // the render's state beside it, which the task's zanfi-farm reads.
  std::string Script(long long retries, long long timeout) {
    arguments_ = FarmReadArguments({"-r", "in.anme", "-o", "out/f.png", "-start", "1", "-end", "10"});
    plan_ = FarmMakePlan(arguments_, 5, 0);
    FarmState state;
    state.arguments = arguments_.arguments;
    state.plan = plan_;
    state.config.renderer = renderer_;
    state.config.engine = FarmEngine::Slurm;
    state.config.chunk = 5;
    state.config.retries = retries;
    state.config.timeout = timeout;
    state.config.frames = "out/f_#####.png";
    state.workingFolder = folder_;
    clock_gettime(CLOCK_REALTIME_COARSE, &state.firstStart);
    WriteWhole(folder_ + "/render/zanfi-farm.state", FarmStateText(state));
    std::string path = folder_ + "/render/zanfi-f.png.sh";
    WriteWhole(path, FarmBatchScript(ZANFI_FARM, folder_ + "/render"));
    return path;
  }

  Result RunTask(const std::string& script, const Words& changes = {}) const {
    Words environment = {"SLURM_ARRAY_TASK_ID=0", "MODE"};
    environment.insert(environment.end(), changes.begin(), changes.end());
    return RunProgram({"/bin/sh", script}, folder_, environment);
  }

  // Task 0's record, parsed; `ok` false when there is none or it is damaged.
  FarmChunkRecord Record(bool& ok) const {
    FarmChunkRecord record;
    std::string error;
    ok = FarmParseChunkRecord(ReadWhole(folder_ + "/render/" + FarmChunkRecordName(plan_, 0)), plan_, record, error);
    return record;
  }

  std::string LastLogLine() const {
    const std::string log = Trimmed(ReadWhole(folder_ + "/render/" + FarmLogName(plan_, 0)));
    return log.substr(log.rfind('\n') + 1);
  }

  std::string folder_;
  std::string renderer_;
  FarmFramesPattern pattern_;
  FarmArguments arguments_;
  FarmPlan plan_;
};

struct ScriptCase {
  const char* name;
  long long retries;
  long long timeout;
  const char* mode;  // the stand-in's MODE
  const char* skip;  // frames the first run leaves out; "" none
  bool oldFrame2;    // frame 2 is there before the run, from an hour ago
  FarmOutcome outcome;
  long long runs;
  int status;
  int signal;
  int exit;
  const char* end;      // how the log's last line starts
  const char* missing;  // how a line the log must hold starts; "" none
};

const ScriptCase kScriptCases[] = {
    {"done", 1, 0, "ok", "", false, FarmOutcome::Done, 1, 0, 0, 0,
     "zanfi-farm: frames 1-5, run 1 of 2: exit status 0, ", ""},
    {"fails every run", 1, 0, "fail", "", false, FarmOutcome::Failed, 2, 3, 0, 1,
     "zanfi-farm: frames 1-5, run 2 of 2: exit status 3, ", ""},
    {"killed", 0, 0, "kill", "", false, FarmOutcome::Failed, 1, -1, 9, 1,
     "zanfi-farm: frames 1-5, run 1 of 1: killed by signal 9, ", ""},
    {"frames missing after exit 0", 0, 0, "ok", "2 3 5", false, FarmOutcome::Failed, 1, 0, 0, 1,
     "zanfi-farm: frames 2-3,5 missing, empty or older than their run",
     "zanfi-farm: frames 1-5, run 1 of 1: exit status 0, "},
    {"a frame older than the run", 0, 0, "ok", "2", true, FarmOutcome::Failed, 1, 0, 0, 1,
     "zanfi-farm: frames 2 missing, empty or older than their run",
     "zanfi-farm: frames 1-5, run 1 of 1: exit status 0, "},
    {"frames missing once, the retry from the first", 1, 0, "ok", "3 4", false, FarmOutcome::Done, 2, 0, 0, 0,
     "zanfi-farm: frames 1-5, run 2 of 2: exit status 0, ", "zanfi-farm: frames 1-5, run 2 of 2, from frame 3"},
    {"timed out", 0, 1, "sleep", "", false, FarmOutcome::TimedOut, 1, -1, 15, 1,
     "zanfi-farm: frames 1-5, run 1 of 1: killed by signal 15, ", "zanfi-farm: timed out after 1 s"},
};

TEST_F(FarmSlurmScript, RecordsEachRunWholeAndEndsItsLogWithHowItEnded) {
  for (const ScriptCase& c : kScriptCases) {
    SCOPED_TRACE(c.name);
    const std::string script = Script(c.retries, c.timeout);
    for (const char* name : {"out", "render"}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder_ + "/" + name))
        if (entry.path().extension() != ".sh" && entry.path().filename() != "zanfi-farm.state")
          fs::remove(entry.path());
    }
    if (*c.skip != '\0') WriteWhole(folder_ + "/skip", c.skip);
    if (c.oldFrame2) {
      WriteWhole(folder_ + "/out/f_00002.png", "x");
      const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
      fs::last_write_time(folder_ + "/out/f_00002.png", old);
    }
    const long long before = static_cast<long long>(time(nullptr));
    const Result ran = RunTask(script, {std::string("MODE=") + c.mode});
    EXPECT_EQ(ran.status, c.exit) << ran.err;
    bool ok = false;
    const FarmChunkRecord record = Record(ok);
    EXPECT_TRUE(ok) << ReadWhole(folder_ + "/render/" + FarmChunkRecordName(plan_, 0));
    if (!ok) continue;
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.runs, c.runs);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.signal, c.signal);
    EXPECT_FALSE(record.host.empty());
    EXPECT_GE(record.started, before);
    EXPECT_EQ(LastLogLine().rfind(c.end, 0), 0u) << LastLogLine();
    if (*c.missing != '\0') {
      const std::string log = ReadWhole(folder_ + "/render/" + FarmLogName(plan_, 0));
      EXPECT_NE(log.find(c.missing), std::string::npos) << log;
    }
    // Nothing half-written is left beside the record.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_ + "/render"))
      EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
    // The timeout ends the renderer's whole process group, its child too.
    if (c.timeout > 0) {
      const std::string child = Trimmed(ReadWhole(folder_ + "/child"));
      ASSERT_FALSE(child.empty());
      const auto gone = [&] {
        const std::string stat = ReadWhole("/proc/" + child + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      };
      EXPECT_TRUE(WaitFor(gone, 10)) << "the renderer's child " << child << " still runs";
    }
  }
}

// scancel: Slurm sends SIGTERM to every process of the task.
TEST_F(FarmSlurmScript, SigtermToTheTaskRecordsItCancelled) {
  const std::string script = Script(1, 0);
  Words argv = {"/bin/sh", script};
  std::vector<char*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  gchar** environment = g_environ_setenv(g_get_environ(), "SLURM_ARRAY_TASK_ID", "0", TRUE);
  environment = g_environ_setenv(environment, "MODE", "sleep", TRUE);
  GPid pid = 0;
  const auto own_group = [](gpointer) { setpgid(0, 0); };
  ASSERT_TRUE(g_spawn_async(folder_.c_str(), words.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, own_group, nullptr,
                            &pid, nullptr));
  g_strfreev(environment);
  const bool started = WaitFor([&] { return fs::exists(folder_ + "/child"); }, 30);
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
  bool ok = false;
  const FarmChunkRecord record = Record(ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(record.outcome, FarmOutcome::Cancelled);
  EXPECT_EQ(record.runs, 1);
  EXPECT_EQ(record.signal, 15);
  EXPECT_EQ(LastLogLine().rfind("zanfi-farm: frames 1-5, run 1 of 2: cancelled, ", 0), 0u) << LastLogLine();
  const std::string child = Trimmed(ReadWhole(folder_ + "/child"));
  if (!child.empty()) kill(static_cast<pid_t>(std::stol(child)), SIGKILL);
}

// A resume's first run of a chunk that an earlier run left: the task's
// runner and FarmRetryStart pick the same first frame from the same files,
// and a frame older than the render's first start is not whole, however
// whole it looks.
TEST_F(FarmSlurmScript, AResumesFirstRunStartsWhereFarmRetryStartSays) {
  struct Case {
    const char* frames;   // frames 1..5: 'x' whole, 'e' empty, '.' missing, 'o' whole but an hour old
    const char* outcome;  // the earlier record's outcome
    int signal;           // and its signal
  } cases[] = {
      {".....", "failed", 0},     {"xx...", "failed", 0},  {"xx...", "timed-out", 15}, {"xxxxx", "failed", 0},
      {"xxxxx", "cancelled", 15}, {"x.x..", "running", 0}, {"e.x..", "failed", 0},     {"xxexx", "failed", 9},
      {"x....", "cancelled", 15}, {"xxxx.", "failed", 0},  {"xxoxx", "failed", 0},     {"oxxxx", "failed", 0},
  };
  const std::string script = Script(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frames) + " " + c.outcome);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_ + "/out")) fs::remove(entry.path());
    fs::remove(folder_ + "/starts");
    std::vector<bool> whole;
    for (int i = 0; i < 5; ++i) {
      const std::string frame = FarmFramePath(pattern_, i + 1);
      if (c.frames[i] != '.') WriteWhole(folder_ + "/" + frame, c.frames[i] == 'e' ? "" : "x");
      if (c.frames[i] == 'o')
        fs::last_write_time(folder_ + "/" + frame, fs::file_time_type::clock::now() - std::chrono::hours(1));
      whole.push_back(c.frames[i] == 'x');
    }
    FarmChunkRecord earlier;
    earlier.task = 0;
    earlier.frames = FarmChunkAt(plan_, 0);
    std::string error;
    FarmChunkRecord parsed;
    const std::string text = "[Chunk]\ntask=0\nfirst=1\nlast=5\noutcome=" + std::string(c.outcome) +
                             "\nruns=1\nstatus=" + (c.signal == 0 ? "3" : "-1") +
                             "\nsignal=" + std::to_string(c.signal) + "\nhost=h\nstarted=1\nseconds=1\n";
    ASSERT_TRUE(FarmParseChunkRecord(text, plan_, parsed, error)) << error;
    WriteWhole(folder_ + "/render/" + FarmChunkRecordName(plan_, 0), text);
    const bool cut = std::string(c.outcome) != "failed" || c.signal != 0;
    long long start = 0;
    if (!FarmRetryStart(FarmChunkAt(plan_, 0), whole, cut, start)) start = 1;  // nothing left: all again
    const Result ran = RunTask(script);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(Trimmed(ReadWhole(folder_ + "/starts")), std::to_string(start));
  }
}

// A resume's --array: the tasks in order, each once, runs merged.
TEST(FarmSlurmTexts, ArrayListMergesRunsOfTasks) {
  struct Case {
    std::vector<std::size_t> tasks;
    const char* list;
  } cases[] = {
      {{}, ""},
      {{3}, "3"},
      {{9, 7, 8, 3}, "3,7-9"},
      {{0, 1, 1, 2}, "0-2"},
      {{0, 2, 4}, "0,2,4"},
      {{5, 6, 999, 998}, "5-6,998-999"},
  };
  for (const Case& c : cases) EXPECT_EQ(FarmArrayList(c.tasks), c.list);
  FarmConfig config;
  config.jobs = 2;
  const Words words = FarmSbatchArguments(config, 4, "/w", "zanfi-x", "/w/l", "/w/l/s.sh", "3,7-9");
  EXPECT_EQ(words[1], "--array=3,7-9%2");
  EXPECT_EQ(FarmThenSbatchArguments(FarmConfig{}, "42", "/w", "zanfi-x-then", "/w/100%", "/w/100%/then.sh"),
            (Words{"--parsable", "--dependency=afterok:42", "--kill-on-invalid-dep=yes", "--chdir=/w",
                   "--job-name=zanfi-x-then", "--output=/w/100%%/then.log", "/w/100%/then.sh"}));
  EXPECT_EQ(FarmThenSbatchArguments(FarmConfig{}, "", "/w", "t", "/l", "/l/then.sh"),
            (Words{"--parsable", "--chdir=/w", "--job-name=t", "--output=/l/then.log", "/l/then.sh"}));
}

}  // namespace
