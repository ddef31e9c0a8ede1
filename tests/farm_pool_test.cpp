// The pool of a user's local renders on one machine: the built zanfi-farm,
// several renders of it at once with the stand-in renderer, which leaves
// each run's niceness, start and end (ZANFI_RECORD_SPAN) and counts the runs
// alive beside it (ZANFI_RECORD_RUNNING) across all the renders.
#include "tests/program_run.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Span {
  int pid = 0;
  std::string output;  // the render it belongs to: its -o
  int nice = 0;
  long long start = 0;  // microseconds of the real-time clock
  long long end = 0;    // 0 while it runs, or when it was killed
  int running = 0;      // runs alive beside it, itself included, over every render
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

long long Now() { return g_get_real_time(); }

class FarmPool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-pool.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"/work", "/home", "/records", "/spans", "/running"})
      ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
  }
  void TearDown() override {
    for (GSubprocess* process : renders_) {
      g_subprocess_force_exit(process);
      g_subprocess_wait(process, nullptr, nullptr);
      g_object_unref(process);
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void Configure(const std::string& keys) {
    std::ofstream(root_ + "/work/ZanfiFarm.conf")
        << "[Farm]\nRenderer = " << ZANFI_RECORDER << "\nNotify = no\nChunk = 1\n"
        << keys;
  }

  // A render of frames 1..`last` to `output`, its runs each `sleep` ms.
  // Without XDG_RUNTIME_DIR the pool is in the test's own HOME's cache.
  GSubprocess* Start(const std::string& output, int last, int sleep, const std::string& config = "") {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    g_subprocess_launcher_set_cwd(launcher, (root_ + "/work").c_str());
    gchar* empty[] = {nullptr};
    g_subprocess_launcher_set_environ(launcher, empty);
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> variables = {
        {"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", root_ + "/home"},
        {"ZANFI_RECORD_DIR", root_ + "/records"},           {"ZANFI_RECORD_SPAN", root_ + "/spans"},
        {"ZANFI_RECORD_RUNNING", root_ + "/running"},       {"ZANFI_RECORD_SLEEP", std::to_string(sleep)}};
    for (const auto& [name, value] : variables)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    if (!config.empty()) g_subprocess_launcher_setenv(launcher, "ZANFI_FARM_CONFIG", config.c_str(), TRUE);
    const std::string end = std::to_string(last);
    const char* argv[] = {ZANFI_FARM,  "-r",   "/home/user/walk.anme", "-o", output.c_str(), "-start", "1", "-end",
                          end.c_str(), nullptr};
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, &error);
    g_object_unref(launcher);
    EXPECT_NE(process, nullptr) << error->message;
    if (process != nullptr) renders_.push_back(process);
    return process;
  }

  // Its exit status, once it ended; what it said goes to the test's log.
  // Its exit status (128 + the signal that ended it), once it ended; what
  // it said in `said`, else in the test's log when it failed.
  static int Finish(GSubprocess* process, std::string* said = nullptr) {
    gchar* error = nullptr;
    EXPECT_TRUE(g_subprocess_communicate_utf8(process, nullptr, nullptr, nullptr, &error, nullptr));
    const std::string text = error != nullptr ? error : "";
    g_free(error);
    if (said != nullptr) *said = text;
    if (!g_subprocess_get_if_exited(process)) return -1;
    const int status = g_subprocess_get_exit_status(process);
    if (status != 0 && said == nullptr) ADD_FAILURE() << text;
    return status;
  }

  // Whether it ends by itself within `seconds`; killed when it does not: a
  // bound on a hang, not a measure.
  static bool EndsWithin(GSubprocess* process, int seconds) {
    bool ended = false;
    g_subprocess_wait_async(
        process, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &ended);
    const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!ended && g_get_monotonic_time() < until) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    const bool inTime = ended;
    if (!ended) g_subprocess_force_exit(process);
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    return inTime;
  }

  std::vector<Span> Spans() const {
    std::vector<Span> spans;
    GDir* dir = g_dir_open((root_ + "/spans").c_str(), 0, nullptr);
    while (const gchar* name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
      const std::string file = name;
      if (file.rfind("span.", 0) != 0 || file.find(".tmp") != std::string::npos) continue;
      Span span;
      span.pid = std::atoi(file.c_str() + 5);
      std::istringstream(ReadFile(root_ + "/spans/" + file)) >> span.nice >> span.start >> span.end;
      // The record: NUL-ended fields, the arguments from the seventh on.
      const std::string record = ReadFile(root_ + "/records/rec." + std::to_string(span.pid));
      std::vector<std::string> fields;
      std::istringstream words(record);
      for (std::string field; std::getline(words, field, '\0');) fields.push_back(field);
      if (fields.size() > 10) span.output = fields[10];
      const auto running = std::find(fields.begin(), fields.end(), "running");
      if (running != fields.end() && running + 1 != fields.end()) span.running = std::atoi((running + 1)->c_str());
      spans.push_back(span);
    }
    if (dir != nullptr) g_dir_close(dir);
    return spans;
  }

  std::vector<Span> SpansOf(const std::string& output) const {
    std::vector<Span> all = Spans();
    std::vector<Span> of;
    std::copy_if(all.begin(), all.end(), std::back_inserter(of), [&](const Span& s) { return s.output == output; });
    return of;
  }

  // --list's columns after the engine for the render of `output`, as far
  // as the frames ("done\t2/2 frames"), or the state alone while it runs.
  std::string ListedState(const std::string& output) const {
    const ProgramResult listed = RunProgram({ZANFI_FARM, "--list"}, root_ + "/work", {"HOME=" + root_ + "/home"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> columns;
      std::istringstream parts(line);
      for (std::string column; std::getline(parts, column, '\t');) columns.push_back(column);
      if (columns.size() != 7 || columns[1] != output) continue;
      return columns[3] == "done" ? columns[3] + "\t" + columns[4] : columns[3];
    }
    return "not listed:\n" + listed.out;
  }

  // The folder of the render whose name starts with `prefix`.
  std::string RenderFolder(const std::string& prefix) const {
    const std::string logs = root_ + "/work/zanfi-farm-logs";
    std::string found;
    GDir* dir = g_dir_open(logs.c_str(), 0, nullptr);
    while (const gchar* name = dir != nullptr ? g_dir_read_name(dir) : nullptr)
      if (std::string(name).rfind(prefix, 0) == 0) found = logs + "/" + name;
    if (dir != nullptr) g_dir_close(dir);
    return found;
  }

  std::string root_;
  std::vector<GSubprocess*> renders_;
};

// Three renders started one after another share Jobs slots: never more
// runs at once than Jobs over all three, and the one started first takes
// every free slot while it has a chunk to start, so that a later one
// starts its first run only once every run of the earlier one has
// started, and takes the slots the earlier one's last runs leave idle.
TEST_F(FarmPool, RendersStartedOneAfterAnotherShareJobsSlotsFirstComeFirstServed) {
  Configure("Jobs = 4\n");
  const std::vector<std::string> outputs = {"/o/first.png", "/o/second.png", "/o/third.png"};
  std::vector<GSubprocess*> renders;
  for (const std::string& output : outputs) {
    // 10 chunks on 4 slots: the last 2 runs leave 2 slots to the next render.
    renders.push_back(Start(output, 10, 300));
    g_usleep(300000);
  }
  for (GSubprocess* render : renders) EXPECT_EQ(Finish(render), 0);
  for (const std::string& output : outputs) EXPECT_EQ(ListedState(output), "done\t10/10 frames");
  int most = 0;
  for (const Span& span : Spans()) most = std::max(most, span.running);
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 3) << "the slots were used side by side";
  for (std::size_t render = 0; render < outputs.size(); ++render) {
    const std::vector<Span> spans = SpansOf(outputs[render]);
    ASSERT_EQ(spans.size(), 10u) << outputs[render];
    if (render == 0) continue;
    const std::vector<Span> before = SpansOf(outputs[render - 1]);
    long long lastStart = 0;
    long long lastEnd = 0;
    for (const Span& span : before) lastStart = std::max(lastStart, span.start);
    for (const Span& span : before) lastEnd = std::max(lastEnd, span.end);
    long long firstStart = spans.front().start;
    for (const Span& span : spans) firstStart = std::min(firstStart, span.start);
    EXPECT_GE(firstStart, lastStart) << outputs[render] << " took a slot while " << outputs[render - 1] << " waited";
    // The first's last two runs leave two slots idle, which the second takes.
    if (render == 1) {
      EXPECT_LT(firstStart, lastEnd) << outputs[render] << " left the slots of " << outputs[render - 1]
                                     << "'s last runs idle";
    }
  }
}

// A render that waits while another holds every slot gets them once that
// one is killed (SIGKILL: nothing of it frees anything) and its renderers,
// which hold their slots, have ended: no slot is lost, none is taken early.
TEST_F(FarmPool, AKilledRendersSlotsGoToTheWaitingOneOnceItsRenderersEnd) {
  Configure("Jobs = 4\n");
  GSubprocess* holder = Start("/o/holder.png", 8, 1000);
  while (SpansOf("/o/holder.png").size() < 4) g_usleep(10000);
  GSubprocess* waiting = Start("/o/waiting.png", 2, 10);
  g_usleep(500000);
  EXPECT_TRUE(SpansOf("/o/waiting.png").empty()) << "started while every slot was held";
  // It says so to --status, and counts as under way.
  const ProgramResult status = RunProgram({ZANFI_FARM, "--status", RenderFolder("zanfi-waiting.png-")}, root_);
  EXPECT_EQ(status.status, 3) << status.err;
  EXPECT_NE(status.out.find("zanfi-farm: waiting: 1 render ahead\n"), std::string::npos) << status.out;
  EXPECT_EQ(ListedState("/o/waiting.png"), "waiting");
  EXPECT_EQ(ListedState("/o/holder.png"), "running");
  const long long killed = Now();
  kill(static_cast<pid_t>(std::atoi(g_subprocess_get_identifier(holder))), SIGKILL);
  EXPECT_EQ(Finish(waiting), 0);
  EXPECT_EQ(ListedState("/o/waiting.png"), "done\t2/2 frames");
  // The killed render's renderers go on to their ends (a bound on a hang).
  const auto ended = [](const Span& span) { return span.end != 0; };
  for (int tries = 0; tries < 500; ++tries) {
    const std::vector<Span> spans = SpansOf("/o/holder.png");
    if (std::all_of(spans.begin(), spans.end(), ended)) break;
    g_usleep(10000);
  }
  long long lastEnd = 0;
  for (const Span& span : SpansOf("/o/holder.png")) lastEnd = std::max(lastEnd, span.end);
  long long firstStart = Now();
  for (const Span& span : SpansOf("/o/waiting.png")) firstStart = std::min(firstStart, span.start);
  EXPECT_GE(firstStart, lastEnd) << "a slot was taken from a renderer that outlived its zanfi-farm";
  // A bound on a lost slot, not a measure: the renderers end within a second.
  EXPECT_LT(firstStart - killed, 2500000);
}

// A render that waits for a slot ends at once when it is cancelled
// (SIGTERM, as the notice's Cancel), with nothing started, and is resumed
// as any other once the slots are free.
TEST_F(FarmPool, AWaitingRenderIsCancelledAtOnceAndResumedLater) {
  Configure("Jobs = 2\n");
  GSubprocess* holder = Start("/o/holder.png", 2, 1500);
  while (SpansOf("/o/holder.png").size() < 2) g_usleep(10000);
  GSubprocess* waiting = Start("/o/waiting.png", 2, 10);
  while (RenderFolder("zanfi-waiting.png-").empty() ||
         !g_file_test((RenderFolder("zanfi-waiting.png-") + "/zanfi-farm.waiting").c_str(), G_FILE_TEST_EXISTS))
    g_usleep(10000);
  g_subprocess_send_signal(waiting, SIGTERM);
  EXPECT_TRUE(EndsWithin(waiting, 1)) << "a cancel waited for a slot";
  std::string said;
  EXPECT_EQ(Finish(waiting, &said), 128 + SIGTERM);
  EXPECT_NE(said.find("zanfi-farm: cancelled: 2 frames in 2 chunks, 0 done, 0 cut off, 2 not started"),
            std::string::npos)
      << said;
  EXPECT_TRUE(SpansOf("/o/waiting.png").empty());
  for (const Span& span : SpansOf("/o/holder.png")) EXPECT_EQ(span.end, 0) << "the cancel waited for a slot";
  EXPECT_EQ(ListedState("/o/waiting.png"), "cancelled");
  EXPECT_EQ(Finish(holder), 0);
  const ProgramResult resumed = RunProgram(
      {ZANFI_FARM, "--resume", RenderFolder("zanfi-waiting.png-")}, root_ + "/work",
      {"HOME=" + root_ + "/home", "ZANFI_RECORD_DIR=" + root_ + "/records", "ZANFI_RECORD_SPAN=" + root_ + "/spans"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(SpansOf("/o/waiting.png").size(), 2u);
}

// Where two renders disagree on Jobs, the smaller figure holds for both
// while both run: once the first one's runs that started before the
// second came have ended, no more than one run at a time.
TEST_F(FarmPool, TheSmallerJobsHoldsWhileBothRun) {
  Configure("Jobs = 4\n");
  const std::string one = root_ + "/one.conf";
  std::ofstream(one) << "[Farm]\nRenderer = " << ZANFI_RECORDER << "\nNotify = no\nChunk = 1\nJobs = 1\n";
  ASSERT_EQ(chmod(one.c_str(), 0644), 0);
  GSubprocess* four = Start("/o/four.png", 8, 300);
  while (SpansOf("/o/four.png").size() < 4) g_usleep(10000);
  GSubprocess* single = Start("/o/one.png", 2, 300, one);
  EXPECT_EQ(Finish(four), 0);
  EXPECT_EQ(Finish(single), 0);
  std::vector<Span> first = SpansOf("/o/four.png");
  ASSERT_EQ(first.size(), 8u);
  std::sort(first.begin(), first.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  long long firstWave = 0;
  for (std::size_t run = 0; run < 4; ++run) firstWave = std::max(firstWave, first[run].end);
  for (const Span& span : Spans())
    if (span.start > firstWave) {
      EXPECT_LE(span.running, 1) << span.output;
    }
}

// Nice: the renderers' CPU priority below zanfi-farm's, 10 by default.
TEST_F(FarmPool, RenderersRunAtTheNiceConfigured) {
  struct Case {
    const char* keys;
    int added;
  };
  const Case cases[] = {{"", 10}, {"Nice = 0\n", 0}, {"Nice = 5\n", 5}};
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::system(("rm -f '" + root_ + "'/spans/* '" + root_ + "'/records/*").c_str());
    Configure(c.keys);
    EXPECT_EQ(Finish(Start("/o/nice.png", 1, 0)), 0);
    const std::vector<Span> spans = Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].nice, std::min(19, own + c.added));
  }
}

}  // namespace
