// zanfi-farm as Zanfi starts it, on the local engine: the built program,
// the stand-in renderer, real processes, and a notification service on a
// private session bus.
#include <fcntl.h>
#include "tests/notification_service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<std::string>;

const Words kOptions = {"-aa", "yes", "-shapefx", "no", "-layerfx", "no", "-halfsize", "no", "-halffps", "no"};

Words RangeCommand(const std::string& start, const std::string& end) {
  Words words = {"-r", "/home/user/walk.anme", "-o", "/home/user/out/walk.png", "-f", "PNG", "-start", start, "-end",
                 end};
  words.insert(words.end(), kOptions.begin(), kOptions.end());
  return words;
}

struct Record {
  int pid = 0;
  std::string cwd;
  Words argv;
  int running = 0;  // runs alive beside it, itself included
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One line of the program's own: "zanfi-farm: ", a text, the line's end.
bool OneMessage(const std::string& text) {
  return text.rfind("zanfi-farm: ", 0) == 0 && text.size() > 13 && text.find('\n') == text.size() - 1;
}

struct Result {
  int status = -1;  // exit status; 128 + n for signal n
  std::string error;
};

class FarmLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-farm.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ + "/work";
    records_ = root_ + "/records";
    home_ = root_ + "/home";
    for (const std::string& folder : {work_, records_, home_}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    if (process_ != nullptr) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // The user's own configuration, naming the stand-in renderer.
  void ConfigureHome() {
    const std::string own = home_ + "/.config/zanfi";
    ASSERT_EQ(g_mkdir_with_parents(own.c_str(), 0755), 0);
    std::ofstream(own + "/farm.conf") << "[Farm]\nRenderer = " << ZANFI_RECORDER << "\nNotify = no\n";
    ASSERT_EQ(chmod((own + "/farm.conf").c_str(), 0644), 0);
  }

  void Configure(const std::string& keys, mode_t mode = 0644) {
    const std::string path = work_ + "/ZanfiFarm.conf";
    std::ofstream(path) << "[Farm]\n" << keys;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // The stand-in renderer and its variables; the rest as a user's session
  // without a configuration of its own.
  GSubprocessLauncher* Launcher(const std::map<std::string, std::string>& extra) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    g_subprocess_launcher_set_cwd(launcher, work_.c_str());
    const char* path = std::getenv("PATH");
    gchar* empty[] = {nullptr};
    g_subprocess_launcher_set_environ(launcher, empty);
    g_subprocess_launcher_setenv(launcher, "PATH", path != nullptr ? path : "/usr/bin:/bin", TRUE);
    g_subprocess_launcher_setenv(launcher, "HOME", home_.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "ZANFI_RECORD_DIR", records_.c_str(), TRUE);
    for (const auto& [name, value] : extra) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    return launcher;
  }

  // `before` comes ahead of the program: a shell that starts it, say.
  void Start(const Words& words, const std::map<std::string, std::string>& extra = {}, const Words& before = {},
             GSubprocessFlags flags = G_SUBPROCESS_FLAGS_STDERR_PIPE) {
    GSubprocessLauncher* launcher = Launcher(extra);
    g_subprocess_launcher_set_flags(launcher, flags);
    std::vector<const char*> argv;
    for (const std::string& word : before) argv.push_back(word.c_str());
    argv.push_back(ZANFI_FARM);
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    ASSERT_NE(process_, nullptr) << error->message;
  }

  Result Finish() {
    Result result;
    // Bytes, not UTF-8: an output's name is what is on disk.
    GBytes* error = nullptr;
    // With a pipe for its input, it is given none and the pipe is closed.
    GBytes* none = g_subprocess_get_stdin_pipe(process_) != nullptr ? g_bytes_new(nullptr, 0) : nullptr;
    EXPECT_TRUE(g_subprocess_communicate(process_, none, nullptr, nullptr, &error, nullptr));
    if (none != nullptr) g_bytes_unref(none);
    if (error != nullptr) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(error, &size));
      result.error.assign(data != nullptr ? data : "", size);
      g_bytes_unref(error);
    }
    if (g_subprocess_get_if_exited(process_)) result.status = g_subprocess_get_exit_status(process_);
    if (g_subprocess_get_if_signaled(process_)) result.status = 128 + g_subprocess_get_term_sig(process_);
    g_object_unref(process_);
    process_ = nullptr;
    return result;
  }

  // Waits at most `seconds` for the program to end by itself; false, and
  // it is killed, when it does not: a bound on a hang, not a measure.
  bool EndsWithin(int seconds) {
    bool ended = false;
    g_subprocess_wait_async(
        process_, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &ended);
    const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!ended && g_get_monotonic_time() < until) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    const bool inTime = ended;
    if (!ended) g_subprocess_force_exit(process_);
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    return inTime;
  }

  Result Run(const Words& words, const std::map<std::string, std::string>& extra = {}) {
    Start(words, extra);
    return Finish();
  }

  std::vector<Record> Records() const {
    std::vector<Record> records;
    GDir* dir = g_dir_open(records_.c_str(), 0, nullptr);
    while (const gchar* name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
      const std::string file = name;
      if (file.rfind("rec.", 0) != 0 || file.find(".tmp") != std::string::npos) continue;
      const std::string text = ReadFile(records_ + "/" + file);
      Words fields;
      std::size_t from = 0;
      for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', from = at + 1))
        fields.push_back(text.substr(from, at - from));
      Record record;
      record.pid = std::atoi(file.c_str() + 4);
      record.cwd = fields.at(1);
      const std::size_t argc = std::stoul(fields.at(5));
      record.argv.assign(fields.begin() + 6, fields.begin() + 6 + static_cast<long>(argc));
      if (fields.size() > 6 + argc + 1) record.running = std::atoi(fields[6 + argc + 1].c_str());
      records.push_back(record);
    }
    if (dir != nullptr) g_dir_close(dir);
    return records;
  }

  // Waits, for at most ten seconds, until `count` records are there.
  bool WaitForRecords(std::size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (Records().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits, for at most ten seconds, until a file whose name starts with
  // `prefix` is in the records folder; the rest of its name, or empty.
  std::string WaitForFile(const std::string& prefix) const {
    for (int i = 0; i < 1000; ++i) {
      std::string found;
      if (GDir* dir = g_dir_open(records_.c_str(), 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(dir))
          if (std::string(name).rfind(prefix, 0) == 0) found = name + prefix.size();
        g_dir_close(dir);
      }
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // The logs folder of the one render run in work_.
  std::string LogsFolder() const {
    const std::string logs = work_ + "/zanfi-farm-logs";
    GDir* dir = g_dir_open(logs.c_str(), 0, nullptr);
    std::string found;
    if (dir != nullptr) {
      if (const gchar* name = g_dir_read_name(dir)) found = logs + "/" + name;
      g_dir_close(dir);
    }
    return found;
  }

  // A renderer of the test's own: a sh script in root_, executable.
  std::string Script(const std::string& name, const std::string& body) const {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }

  // The files run.* in the records folder.
  int CountRuns() const {
    int count = 0;
    if (GDir* dir = g_dir_open(records_.c_str(), 0, nullptr)) {
      while (const gchar* name = g_dir_read_name(dir)) count += std::string(name).rfind("run.", 0) == 0;
      g_dir_close(dir);
    }
    return count;
  }

  std::string root_, work_, records_, home_;
  std::string mounted_;  // a file system the test mounted, if any
  GSubprocess* process_ = nullptr;
};

// The log of frames first..last, as both engines name it.
std::string LogOf(int first, int last) {
  char name[64];
  std::snprintf(name, sizeof name, "%04d-%04d.log", first, last);
  return name;
}

std::string ChunkOf(const Record& record) {
  const auto start = std::find(record.argv.begin(), record.argv.end(), "-start");
  if (start == record.argv.end() || start + 3 >= record.argv.end()) return "all";
  return *(start + 1) + "-" + *(start + 3);
}

// ---------------------------------------------------------------------------
// Chunks, logs and the summary
// ---------------------------------------------------------------------------
TEST_F(FarmLocal, RunsEachChunkWithTheReceivedArgumentsInTheWorkingFolder) {
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 5\nJobs = 3\nNotify = no\n");
  const Result result = Run(RangeCommand("1", "23"));
  EXPECT_EQ(result.status, 0) << result.error;

  const std::vector<Record> records = Records();
  std::set<std::string> chunks;
  std::vector<int> frames(24, 0);
  for (const Record& record : records) {
    EXPECT_EQ(record.cwd, work_);
    const std::string chunk = ChunkOf(record);
    chunks.insert(chunk);
    // Every word as received, but the two frame numbers.
    Words expected = {ZANFI_RECORDER};
    for (const std::string& word : RangeCommand("", "")) expected.push_back(word);
    const std::size_t dash = chunk.find('-');
    expected[8] = chunk.substr(0, dash);
    expected[10] = chunk.substr(dash + 1);
    EXPECT_EQ(record.argv, expected);
    for (int f = std::stoi(expected[8]); f <= std::stoi(expected[10]); ++f) ++frames.at(f);
  }
  EXPECT_EQ(chunks, (std::set<std::string>{"1-5", "6-10", "11-15", "16-20", "21-23"}));
  EXPECT_EQ(records.size(), 5u);
  for (int f = 1; f <= 23; ++f) EXPECT_EQ(frames[f], 1) << "frame " << f;

  // One log a chunk, and one summary line that names their folder.
  const std::string logs = LogsFolder();
  for (const std::string& chunk : chunks) {
    const std::size_t dash = chunk.find('-');
    const std::string log = ReadFile(logs + "/" + LogOf(std::stoi(chunk), std::stoi(chunk.substr(dash + 1))));
    const std::string header = "zanfi-farm: frames " + chunk + ", run 1 of 2\n";
    EXPECT_EQ(log.rfind(header, 0), 0u) << chunk << ": " << log;
    // It ends with how the run ended.
    const std::string end = "zanfi-farm: frames " + chunk + ", run 1 of 2: exit status 0, ";
    EXPECT_NE(log.find(end), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, " s\n")) << log;
  }
  EXPECT_TRUE(OneMessage(result.error)) << result.error;
  const std::string summary = "zanfi-farm: 23 frames in 5 chunks, 0 failed, ";
  EXPECT_EQ(result.error.rfind(summary, 0), 0u) << result.error;
  EXPECT_TRUE(EndsWith(result.error, " s; logs in " + logs + "\n")) << result.error;
}

TEST_F(FarmLocal, RunsTheArgumentsUnchangedWhenThereIsNothingToSplit) {
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nNotify = no\n");
  Words whole = {"-r", "walk.anme", "-o", "walk.png", "-f", "PNG"};
  whole.insert(whole.end(), kOptions.begin(), kOptions.end());
  const Words cases[] = {whole,
                         RangeCommand("9", "1"),
                         RangeCommand("x", "4"),
                         {"-r", "walk.anme", "-o", "walk.swf", "-f", "SWF", "-start", "1", "-end", "40"}};
  for (const Words& words : cases) {
    std::system(("rm -f '" + records_ + "'/rec.*").c_str());
    const Result result = Run(words);
    EXPECT_EQ(result.status, 0) << result.error;
    const std::vector<Record> records = Records();
    ASSERT_EQ(records.size(), 1u) << words[3];
    Words expected = {ZANFI_RECORDER};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(records[0].argv, expected);
  }
  // Zanfi's empty fields: "-start -end".
  std::system(("rm -f '" + records_ + "'/rec.*").c_str());
  Words empty = {"-r", "walk.anme", "-o", "walk.png", "-start", "-end", "-aa", "yes"};
  EXPECT_EQ(Run(empty).status, 0);
  ASSERT_EQ(Records().size(), 1u);
  empty.insert(empty.begin(), ZANFI_RECORDER);
  EXPECT_EQ(Records()[0].argv, empty);
}

TEST_F(FarmLocal, RunsNoMoreThanJobsAtOnce) {
  for (const int jobs : {1, 3}) {
    const std::string running = root_ + "/running" + std::to_string(jobs);
    ASSERT_EQ(mkdir(running.c_str(), 0755), 0);
    std::system(("rm -f '" + records_ + "'/rec.*").c_str());
    Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nNotify = no\nJobs = " + std::to_string(jobs) +
              "\n");
    // Runs long enough that those started together surely meet.
    const std::string sleep = jobs > 1 ? "300" : "20";
    const Result result =
        Run(RangeCommand("1", "12"), {{"ZANFI_RECORD_RUNNING", running}, {"ZANFI_RECORD_SLEEP", sleep}});
    EXPECT_EQ(result.status, 0) << result.error;
    const std::vector<Record> records = Records();
    ASSERT_EQ(records.size(), 12u);
    int most = 0;
    for (const Record& record : records) most = std::max(most, record.running);
    EXPECT_LE(most, jobs);
    // Runs started side by side meet.
    if (jobs > 1) {
      EXPECT_GE(most, 2);
    }
  }
}

TEST_F(FarmLocal, KeepsOneProgressLineOnATerminal) {
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 2\nNotify = no\n");
  int terminal = -1;
  int side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  GSubprocessLauncher* launcher = Launcher({{"ZANFI_RECORD_SLEEP", "20"}});
  g_subprocess_launcher_set_flags(launcher, G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_stderr_fd(launcher, side);
  std::vector<const char*> argv = {ZANFI_FARM};
  const Words words = RangeCommand("1", "4");
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
  g_object_unref(launcher);
  ASSERT_NE(process_, nullptr);
  // The launcher closed its copy of the terminal's far side: reading ends
  // (EIO) once the program has ended.
  std::string screen;
  char buffer[4096];
  for (ssize_t n = 0; (n = read(terminal, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<std::size_t>(n));
  close(terminal);
  ASSERT_TRUE(g_subprocess_wait(process_, nullptr, nullptr));
  EXPECT_EQ(g_subprocess_get_exit_status(process_), 0);
  // Each state rewrites the one line in place; the summary replaces it.
  EXPECT_NE(screen.find("\rzanfi-farm: 0/4 chunks, 0 failed, 2 running, 0:0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rzanfi-farm: 4/4 chunks, 0 failed, 0 running, 0:0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\033[Kzanfi-farm: 4 frames in 4 chunks, 0 failed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\n'), screen.size() - 1) << "one line at the end: " << screen;
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------
TEST_F(FarmLocal, RunsAFailedChunkAgainThenCountsIt) {
  struct Case {
    const char* what;
    int retries;
    std::map<std::string, std::string> renderer;
    int status;
    std::size_t runs;  // of 3 chunks
    int failed;
  } cases[] = {
      {"fails once, one retry", 1, {{"ZANFI_RECORD_FAIL_ONCE", "marks"}}, 0, 6, 0},
      {"fails once, no retry", 0, {{"ZANFI_RECORD_FAIL_ONCE", "marks"}}, 1, 3, 3},
      {"always fails, two retries", 2, {{"ZANFI_RECORD_STATUS", "4"}}, 1, 9, 3},
      {"always exits 1, one retry", 1, {{"ZANFI_RECORD_STATUS", "1"}}, 1, 6, 3},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + records_ + "'/rec.* '" + work_ + "'/marks '" + work_ + "'/zanfi-farm-logs").c_str());
    ASSERT_EQ(mkdir((work_ + "/marks").c_str(), 0755), 0);
    Configure(std::string("Renderer = ") + ZANFI_RECORDER +
              "\nChunk = 2\nJobs = 2\nNotify = no\nRetries = " + std::to_string(c.retries) + "\n");
    const Result result = Run(RangeCommand("1", "6"), c.renderer);
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.error;
    EXPECT_EQ(Records().size(), c.runs) << c.what;
    EXPECT_NE(result.error.find(", " + std::to_string(c.failed) + " failed,"), std::string::npos)
        << c.what << ": " << result.error;
    // Each run of a chunk is in its log.
    const std::string log = ReadFile(LogsFolder() + "/" + LogOf(3, 4));
    EXPECT_NE(log.find("run 1 of " + std::to_string(c.retries + 1)), std::string::npos) << c.what << "\n" << log;
    if (c.runs > 3) {
      EXPECT_NE(log.find("run 2 of " + std::to_string(c.retries + 1)), std::string::npos) << c.what << "\n" << log;
    }
  }
}

TEST_F(FarmLocal, ARenderThatEndsByASignalIsAFailure) {
  // A renderer script that kills itself the first time per chunk.
  const std::string renderer = root_ + "/killer";
  std::ofstream(renderer) << "#!/bin/sh\n"
                             "mark=\"$PWD/marks/$8\"\n"
                             "[ -e \"$mark\" ] && exit 0\n"
                             ": > \"$mark\"\n"
                             "kill -KILL $$\n";
  ASSERT_EQ(chmod(renderer.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work_ + "/marks").c_str(), 0755), 0);
  Configure("Renderer = " + renderer + "\nChunk = 2\nRetries = 0\nNotify = no\n");
  Result result = Run(RangeCommand("1", "4"));
  EXPECT_EQ(result.status, 1) << result.error;
  EXPECT_NE(result.error.find("4 frames in 2 chunks, 2 failed"), std::string::npos) << result.error;
  // With a retry, the second run of each chunk succeeds.
  std::system(("rm -rf '" + work_ + "'/marks/* '" + work_ + "'/zanfi-farm-logs").c_str());
  Configure("Renderer = " + renderer + "\nChunk = 2\nRetries = 1\nNotify = no\n");
  result = Run(RangeCommand("1", "4"));
  EXPECT_EQ(result.status, 0) << result.error;
}

// A file the kernel will not run fails each chunk once, however many
// retries: every try would fail the same way.
TEST_F(FarmLocal, ARendererThatCannotStartFailsEachChunkOnce) {
  struct Case {
    const char* what;
    const char* text;  // the renderer file's bytes
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"not a program", "no #! line here\n", 0755, "Exec format error"},
      {"its interpreter missing", "#!/nonexistent/sh\n", 0755, "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + work_ + "'/zanfi-farm-logs").c_str());
    const std::string renderer = root_ + "/broken";
    std::ofstream(renderer) << c.text;
    ASSERT_EQ(chmod(renderer.c_str(), c.mode), 0);
    Configure("Renderer = " + renderer + "\nChunk = 5\nRetries = 200000\nNotify = no\n");
    const Result result = Run(RangeCommand("1", "10"));
    EXPECT_EQ(result.status, 1) << c.what << ": " << result.error;
    EXPECT_NE(result.error.find("10 frames in 2 chunks, 2 failed"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("; cannot start " + renderer + ": " + c.reason), std::string::npos) << result.error;
    // The counts, and what is left with the command that resumes it.
    const std::size_t second = result.error.find('\n') + 1;
    EXPECT_TRUE(OneMessage(result.error.substr(0, second))) << result.error;
    EXPECT_TRUE(OneMessage(result.error.substr(second))) << result.error;
    EXPECT_EQ(result.error.find("zanfi-farm: failed 1-10; resume with: zanfi-farm --resume ", second), second)
        << result.error;
    const std::string log = ReadFile(LogsFolder() + "/" + LogOf(1, 5));
    EXPECT_EQ(log, "zanfi-farm: frames 1-5, run 1 of 200001\nzanfi-farm: frames 1-5, run 1: cannot start " + renderer +
                       ": " + c.reason + "\n")
        << c.what;
    // The records tell what the summary told: --status agrees.
    gchar* out = nullptr;
    gint status = -1;
    const std::string folder = LogsFolder();
    const gchar* status_argv[] = {ZANFI_FARM, "--status", folder.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(status_argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                             nullptr, &out, nullptr, &status, nullptr));
    EXPECT_NE(std::string(out).find("zanfi-farm: failed: 2 chunks, 1-10\n"), std::string::npos) << out;
    EXPECT_EQ(std::string(out).find("not started"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    g_free(out);
  }
}

// ---------------------------------------------------------------------------
// Cancelling
// ---------------------------------------------------------------------------
bool Alive(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST_F(FarmLocal, SigtermSigintAndSigquitEndTheRunningChunksAndStartNoMore) {
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    std::system(("rm -rf '" + records_ + "'/rec.* '" + work_ + "'/zanfi-farm-logs").c_str());
    Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 2\nNotify = no\n");
    const std::string marks = root_ + "/term" + std::to_string(signal);
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    Start(RangeCommand("1", "8"), {{"ZANFI_RECORD_SLEEP", "30000"}, {"ZANFI_RECORD_TERM", marks}});
    ASSERT_TRUE(WaitForRecords(2));
    const std::vector<Record> running = Records();
    g_subprocess_send_signal(process_, signal);
    const Result result = Finish();
    EXPECT_EQ(result.status, 128 + signal) << result.error;
    // Each renderer was ended by SIGTERM, not by the grace time's SIGKILL.
    for (const Record& record : running) {
      EXPECT_FALSE(Alive(record.pid)) << record.pid;
      EXPECT_TRUE(Exists(marks + "/term." + std::to_string(record.pid))) << record.pid;
    }
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_NE(result.error.find("8 frames in 8 chunks"), std::string::npos) << result.error;
  }
}

// What a chunk leaves running is ended before zanfi-farm ends: a child
// that ignores SIGTERM after a cancel (killed after the grace time), and a
// child left behind by a chunk that succeeded. Each child writes its pid.
TEST_F(FarmLocal, NoProcessOfAChunkOutlivesTheRender) {
  struct Case {
    const char* what;
    const char* body;  // the renderer script
    int signal;        // sent once the child is there; 0: none
    int status;
  } cases[] = {
      {"a child that ignores SIGTERM, at a cancel",
       "sh -c 'trap \"\" TERM; echo $$ > \"$ZANFI_RECORD_DIR/child.$$\"; exec sleep 300' &\nwait\n", SIGTERM, 143},
      {"a child left by a chunk that succeeded", "sleep 300 &\necho $! > \"$ZANFI_RECORD_DIR/child.$!\"\nexit 0\n", 0,
       0},
      {"a child in a session of its own, left by a chunk that succeeded",
       R"(setsid sh -c 'echo $$ > "$ZANFI_RECORD_DIR/child.$$"; exec sleep 300' &
sleep 0.3
exit 0
)",
       0, 0},
      // The zombie keeps the chunk's group there for as long as its parent,
      // in a session of its own, does not reap it.
      {"a zombie in the chunk's group whose parent left it",
       R"(sh -c 'sleep 0 & exec setsid sh -c "echo \$\$ > \"\$ZANFI_RECORD_DIR/child.\$\$\"; exec sleep 300"' &
sleep 0.5
exit 0
)",
       0, 0},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + records_ + "'/* '" + work_ + "'/zanfi-farm-logs").c_str());
    Configure("Renderer = " + Script("leaves-a-child", c.body) + "\nNotify = no\n");
    Start(RangeCommand("1", "1"));
    const std::string child = WaitForFile("child.");
    ASSERT_FALSE(child.empty()) << c.what;
    if (c.signal != 0) g_subprocess_send_signal(process_, c.signal);
    ASSERT_TRUE(EndsWithin(30)) << c.what;
    const Result result = Finish();
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.error;
    EXPECT_FALSE(Alive(std::stoi(child))) << c.what;
  }
}

// SIGHUP, a terminal closed, ends the render as SIGTERM does.
TEST_F(FarmLocal, SighupEndsTheRunningChunks) {
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 2\nNotify = no\n");
  const std::string marks = root_ + "/term";
  ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
  Start(RangeCommand("1", "8"), {{"ZANFI_RECORD_SLEEP", "30000"}, {"ZANFI_RECORD_TERM", marks}});
  ASSERT_TRUE(WaitForRecords(2));
  const std::vector<Record> running = Records();
  g_subprocess_send_signal(process_, SIGHUP);
  const Result result = Finish();
  EXPECT_EQ(result.status, 128 + SIGHUP) << result.error;
  for (const Record& record : running) {
    EXPECT_FALSE(Alive(record.pid)) << record.pid;
    EXPECT_TRUE(Exists(marks + "/term." + std::to_string(record.pid))) << record.pid;
  }
}

// Started in the background by a shell, SIGINT comes ignored: it is meant
// for the foreground, and the render goes on.
TEST_F(FarmLocal, ASignalIgnoredAtStartStaysIgnored) {
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 2\nNotify = no\n");
  Start(RangeCommand("1", "2"), {{"ZANFI_RECORD_SLEEP", "500"}}, {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
  ASSERT_TRUE(WaitForRecords(2));
  g_subprocess_send_signal(process_, SIGINT);
  const Result result = Finish();
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(result.error.rfind("zanfi-farm: 2 frames in 2 chunks, 0 failed, ", 0), 0u) << result.error;
}

// A renderer that exits 0 on SIGTERM still did not finish its chunk.
TEST_F(FarmLocal, ACancelledRenderSaysSoAndCountsItsChunks) {
  Configure("Renderer = " +
            Script("cut-off", "trap 'exit 0' TERM\n: > \"$ZANFI_RECORD_DIR/run.$1.$$\"\nsleep 300 &\nwait\n") +
            "\nChunk = 1\nJobs = 2\nNotify = no\n");
  Start(RangeCommand("1", "8"));
  for (int i = 0; i < 1000 && CountRuns() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(CountRuns(), 2);
  g_subprocess_send_signal(process_, SIGINT);
  const Result result = Finish();
  EXPECT_EQ(result.status, 130) << result.error;
  const std::size_t second = result.error.find('\n') + 1;
  EXPECT_TRUE(OneMessage(result.error.substr(0, second))) << result.error;
  EXPECT_EQ(result.error.rfind(
                "zanfi-farm: cancelled: 8 frames in 8 chunks, 0 done, 2 cut off, 6 not started, 0 failed, ", 0),
            0u)
      << result.error;
  EXPECT_EQ(result.error.find("zanfi-farm: cancelled 1-2; not started 3-8; resume with: ", second), second)
      << result.error;
}

// A run that swaps its log's name for a link to another file: the run
// after it must not write through the link.
TEST_F(FarmLocal, ALogNameSwappedForALinkIsNeverWrittenThrough) {
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "precious\n";
  const std::string renderer = Script("swapper",
                                      "mark=\"$ZANFI_RECORD_DIR/swapped\"\n"
                                      "if [ ! -e \"$mark\" ]; then\n"
                                      "  : > \"$mark\"; log=$(readlink /proc/$$/fd/1)\n"
                                      "  rm -f \"$log\"; ln -s '" +
                                          victim +
                                          "' \"$log\"; exit 3\n"
                                          "fi\n"
                                          "echo second run\n");
  Configure("Renderer = " + renderer + "\nRetries = 1\nNotify = no\n");
  const Result result = Run(RangeCommand("1", "1"));
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(ReadFile(victim), "precious\n");
}

// Logs in a folder everyone may write to. While the first chunk runs,
// another user plants a link under the next chunk's log's name, and moves
// the render's folder aside to put a link to a folder of theirs in its
// place: neither gets through, and every log is in the render's folder.
TEST_F(FarmLocal, AnotherUserCannotRedirectTheLogsInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  gchar* setpriv = g_find_program_in_path("setpriv");
  if (setpriv == nullptr) GTEST_SKIP() << "no setpriv (util-linux) to act as another user with";
  const std::string shared = root_ + "/shared";
  const std::string theirs = root_ + "/theirs";
  const std::string victim = root_ + "/victim";
  for (const std::string& folder : {shared, theirs}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  }
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::ofstream(victim) << "precious\n";
  const std::string renderer =
      Script("meddled",
             std::string("mark=\"$ZANFI_RECORD_DIR/meddled\"\n") +
                 "if [ ! -e \"$mark\" ]; then\n  : > \"$mark\"\n  folder=$(dirname \"$(readlink /proc/$$/fd/1)\")\n  " +
                 setpriv + " --reuid=65534 --regid=65534 --clear-groups sh -c " +
                 "'ln -s \"$2\" \"$1/0002-0002.log\"; mv \"$1\" \"$1.aside\" && ln -s \"$3\" \"$1\"' - " +
                 "\"$folder\" '" + victim + "' '" + theirs + "' 2>/dev/null\nfi\necho rendered\n");
  g_free(setpriv);
  Configure("Renderer = " + renderer + "\nChunk = 1\nJobs = 1\nNotify = no\nLogs = " + shared + "\n");
  const Result result = Run(RangeCommand("1", "3"));
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_TRUE(Exists(records_ + "/meddled"));
  EXPECT_EQ(ReadFile(victim), "precious\n");
  GDir* dir = g_dir_open(theirs.c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(g_dir_read_name(dir), nullptr) << "a log went into the other user's folder";
  g_dir_close(dir);
  // The render's folder holds the three logs, where the other user moved
  // it (in the same folder, a rename needs no write access to what moves).
  std::string logs = result.error.substr(result.error.find("logs in ") + 8);
  logs.pop_back();
  if (Exists(logs + ".aside")) logs += ".aside";
  for (const std::string& log : {LogOf(1, 1), LogOf(2, 2), LogOf(3, 3)}) {
    std::string path = logs;
    path.append("/").append(log);
    EXPECT_NE(ReadFile(path).find("rendered"), std::string::npos) << path;
  }
}

// Chunks run side by side: none reads zanfi-farm's own standard input,
// even when that is a pipe.
TEST_F(FarmLocal, TheRendererReadsNothingButDevNull) {
  Configure("Renderer = " + Script("stdin", "readlink /proc/$$/fd/0 > \"$ZANFI_RECORD_DIR/stdin\"\n") +
            "\nNotify = no\n");
  Start(RangeCommand("1", "1"), {}, {},
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDERR_PIPE | G_SUBPROCESS_FLAGS_STDIN_PIPE));
  const Result result = Finish();
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(ReadFile(records_ + "/stdin"), "/dev/null\n");
}

// A full logs disk: the render's state cannot be written, and nothing
// starts; a disk that fills while a chunk runs fails its record, which the
// summary says once, with the path and the reason, and no chunk starts
// after it.
TEST_F(FarmLocal, AFullLogsDiskIsSaidInTheSummary) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string small = root_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (mount("zanfi-small", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs to mount here";
  mounted_ = small;
  const int fill = open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fill, 0);
  const std::string page(4096, 'f');
  while (write(fill, page.data(), page.size()) > 0) {
  }
  close(fill);
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 5\nJobs = 1\nNotify = no\nLogs = " + small +
            "/logs\n");
  Result result = Run(RangeCommand("1", "10"));
  EXPECT_EQ(result.status, 2) << result.error;
  EXPECT_TRUE(OneMessage(result.error)) << result.error;
  EXPECT_TRUE(EndsWith(result.error, "/zanfi-farm.state: No space left on device\n")) << result.error;
  EXPECT_EQ(CountRuns(), 0);

  // Room for the state, and a renderer that fills the rest.
  ASSERT_EQ(unlink((small + "/filler").c_str()), 0);
  std::system(("rm -rf '" + small + "/logs'").c_str());
  const std::string filler =
      Script("filler", ": > \"$ZANFI_RECORD_DIR/run.$$\"\ncat /dev/zero > " + small + "/filler 2>/dev/null\nexit 0\n");
  Configure("Renderer = " + filler + "\nChunk = 5\nJobs = 1\nNotify = no\nLogs = " + small + "/logs\n");
  result = Run(RangeCommand("1", "10"));
  EXPECT_EQ(result.status, 1) << result.error;
  EXPECT_EQ(CountRuns(), 1) << result.error;
  EXPECT_NE(result.error.find("; cannot write " + small + "/logs/"), std::string::npos) << result.error;
  EXPECT_NE(result.error.find(": No space left on device\n"), std::string::npos) << result.error;
  EXPECT_EQ(result.error.find("cannot write"), result.error.rfind("cannot write")) << result.error;
}

// ---------------------------------------------------------------------------
// Wrong use
// ---------------------------------------------------------------------------
TEST_F(FarmLocal, ABadConfigurationSaysSoOnOneLineAndStartsNothing) {
  const std::string renderer = std::string("Renderer = ") + ZANFI_RECORDER + "\n";
  struct Case {
    const char* what;
    std::string keys;  // empty: no file in the working folder
    mode_t mode;
    const char* says;
  } cases[] = {
      {"no configuration", "", 0644, "no configuration"},
      {"others may write it", renderer, 0666, "passing over"},
      {"its group may write it", renderer, 0664, "passing over"},
      {"no Renderer", "Chunk = 2\n", 0644, "no Renderer"},
      {"zanfi-farm itself", std::string("Renderer = ") + ZANFI_FARM + "\n", 0644, "zanfi-farm itself"},
      {"Chunk 0", renderer + "Chunk = 0\n", 0644, "Chunk"},
      {"Jobs not a number", renderer + "Jobs = all\n", 0644, "Jobs"},
      {"an unknown Engine", renderer + "Engine = condor\n", 0644, "Engine"},
      {"a malformed file", renderer + "[broken\n", 0644, "ZanfiFarm.conf"},
  };
  for (const Case& c : cases) {
    std::remove((work_ + "/ZanfiFarm.conf").c_str());
    if (!c.keys.empty()) Configure(c.keys, c.mode);
    const Result result = Run(RangeCommand("1", "10"));
    EXPECT_EQ(result.status, 2) << c.what;
    EXPECT_TRUE(OneMessage(result.error)) << c.what << ": " << result.error;
    EXPECT_NE(result.error.find(c.says), std::string::npos) << c.what << ": " << result.error;
    EXPECT_TRUE(Records().empty()) << c.what;
    EXPECT_FALSE(Exists(work_ + "/zanfi-farm-logs")) << c.what;
  }
  // Nor does a run with no arguments.
  const Result bare = Run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(Records().empty());
}

// A Renderer that is not found is wrong use: nothing starts, and a file of
// that name in the working folder, which others may write to, never runs,
// whatever PATH holds.
TEST_F(FarmLocal, ARendererNotFoundIsAConfigurationErrorAndTheWorkingFolderIsNeverSearched) {
  const std::string planted = work_ + "/anime-render";
  std::ofstream(planted) << "#!/bin/sh\n: > '" << root_ << "/planted-ran'\n";
  ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
  struct Case {
    const char* renderer;
    const char* path;
    const char* says;
  } cases[] = {
      {"anime-render", "/usr/bin:/bin", "the Renderer anime-render in "},
      {"anime-render", ".:/usr/bin", "the Renderer anime-render in "},
      {"anime-render", "/usr/bin::/bin", "the Renderer anime-render in "},
      {"anime-render", "", "the Renderer anime-render in "},
      {"/nonexistent/render", "/usr/bin", "the Renderer /nonexistent/render in "},
  };
  for (const Case& c : cases) {
    Configure(std::string("Renderer = ") + c.renderer + "\nNotify = no\n");
    const Result result = Run(RangeCommand("1", "10"), {{"PATH", c.path}});
    EXPECT_EQ(result.status, 2) << c.path << ": " << result.error;
    EXPECT_TRUE(OneMessage(result.error)) << result.error;
    EXPECT_EQ(result.error.rfind("zanfi-farm: " + std::string(c.says), 0), 0u) << result.error;
    EXPECT_NE(result.error.find(" is not found"), std::string::npos) << result.error;
    EXPECT_FALSE(Exists(root_ + "/planted-ran")) << c.path;
    EXPECT_FALSE(Exists(work_ + "/zanfi-farm-logs")) << c.path;
  }
}

TEST_F(FarmLocal, AFileOfAnotherUserIsPassedOverForTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  Configure("Renderer = /bin/false\n");
  ASSERT_EQ(chown((work_ + "/ZanfiFarm.conf").c_str(), 65534, 65534), 0);
  ConfigureHome();
  const Result result = Run(RangeCommand("1", "3"));
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_NE(result.error.find("zanfi-farm: passing over " + work_ + "/ZanfiFarm.conf"), std::string::npos)
      << result.error;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].argv[0], ZANFI_RECORDER);
}

TEST_F(FarmLocal, ALinkThatAnotherUserPutInASharedFolderIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "making a link of another user needs root";
  // The link leads to a file of the user's own, which alone would pass; but
  // the one who made the link chose which of the user's files runs.
  ASSERT_EQ(chmod(work_.c_str(), 01777), 0);
  const std::string chosen = root_ + "/chosen.conf";
  std::ofstream(chosen) << "[Farm]\nRenderer = /bin/false\nNotify = no\n";
  ASSERT_EQ(chmod(chosen.c_str(), 0644), 0);
  const std::string link = work_ + "/ZanfiFarm.conf";
  ASSERT_EQ(symlink(chosen.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  ConfigureHome();
  const Result result = Run(RangeCommand("1", "3"));
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_NE(result.error.find("zanfi-farm: passing over " + link), std::string::npos) << result.error;
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(FarmLocal, TheNamedConfigurationComesFirst) {
  Configure("Renderer = /bin/false\n");
  const std::string named = root_ + "/named.conf";
  std::ofstream(named) << "; chosen by the user\n[Farm]\nRenderer = " << ZANFI_RECORDER << "\nNotify = no\n";
  ASSERT_EQ(chmod(named.c_str(), 0644), 0);
  EXPECT_EQ(Run(RangeCommand("1", "3"), {{"ZANFI_FARM_CONFIG", named}}).status, 0);
  EXPECT_EQ(Records().size(), 1u);
  // Named but missing: no other file is taken in its stead.
  const Result missing = Run(RangeCommand("1", "3"), {{"ZANFI_FARM_CONFIG", root_ + "/missing.conf"}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.error.find("ZANFI_FARM_CONFIG"), std::string::npos) << missing.error;
}

// ---------------------------------------------------------------------------
// The notice at the end
// ---------------------------------------------------------------------------

// Notify = end: the one notice at the end, as a render with a terminal
// shows it.
TEST_F(FarmLocal, ShowsOneNoticeAtTheEnd) {
  NotificationService service;
  if (!service.Start()) {
    service.Stop();
    GTEST_SKIP() << "no dbus-daemon (package dbus) to run a private session bus with";
  }
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 4\nNotify = end\n");
  EXPECT_EQ(Run(RangeCommand("1", "10"), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}}).status, 0);
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 4\nRetries = 0\nNotify = end\n");
  EXPECT_EQ(
      Run(RangeCommand("1", "10"), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}, {"ZANFI_RECORD_STATUS", "1"}})
          .status,
      1);
  // An output name that is not UTF-8 still makes a notice.
  Words latin = RangeCommand("1", "10");
  latin[3] = "/home/user/out/r\xE9ndu.png";
  EXPECT_EQ(Run(latin, {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}}).status, 0);
  // A cancelled render says so.
  std::system(("rm -f '" + records_ + "'/rec.*").c_str());
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 5\nJobs = 1\nNotify = end\n");
  Start(RangeCommand("1", "10"), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}, {"ZANFI_RECORD_SLEEP", "30000"}});
  ASSERT_TRUE(WaitForRecords(1));
  g_subprocess_send_signal(process_, SIGTERM);
  EXPECT_EQ(Finish().status, 143);
  // Notify = no keeps it quiet.
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nNotify = no\n");
  EXPECT_EQ(Run(RangeCommand("1", "10"), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}}).status, 0);
  const auto notices = service.Notices();
  service.Stop();
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[3].summary, "Cancelled: /home/user/out/walk.png");
  EXPECT_EQ(notices[3].body, "10 frames in 2 chunks, 0 done, 1 cut off, 1 not started, 0 failed");
  EXPECT_EQ(notices[0].summary, "Rendered /home/user/out/walk.png");
  EXPECT_EQ(notices[0].body, "10 frames in 3 chunks, 0 failed");
  EXPECT_EQ(notices[1].summary, "Rendered with failures: /home/user/out/walk.png");
  EXPECT_EQ(notices[1].body, "10 frames in 3 chunks, 3 failed");
  EXPECT_EQ(notices[2].summary, "Rendered /home/user/out/r\uFFFDndu.png");
}

}  // namespace

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------
// Only 0, 1 and 2 reach a renderer, and its slot of the pool at 3: a
// descriptor the caller left open (a file at 7, a pipe's end at 9) is not
// a chunk's to hold or to write to.
TEST_F(FarmLocal, OnlyTheFirstThreeDescriptorsReachTheRenderer) {
  Configure("Renderer = " +
            Script("fds",
                   "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo $n; done >> \"$ZANFI_RECORD_DIR/fds\"\n"
                   "exit 0\n") +
            "\nNotify = no\n");
  GSubprocessLauncher* launcher = Launcher({});
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  g_subprocess_launcher_take_fd(launcher, open("/dev/null", O_RDONLY), 7);
  g_subprocess_launcher_take_fd(launcher, ends[1], 9);
  Words words = RangeCommand("1", "2");
  std::vector<const char*> argv = {ZANFI_FARM};
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
  g_object_unref(launcher);
  close(ends[0]);
  ASSERT_NE(process_, nullptr);
  const Result result = Finish();
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_TRUE(Exists(records_ + "/fds"));
  EXPECT_EQ(ReadFile(records_ + "/fds"), "3\n");
}

// Standard error whose reader has gone (a closed terminal, a pipe to a
// program that ended): the summary cannot be read, but it never ends
// zanfi-farm, whose exit status stays the render's.
TEST_F(FarmLocal, AGoneReaderOfStandardErrorLeavesTheExitStatusTheRenders) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"done", "exit 0\n", 0},
      {"failed", "exit 3\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure("Renderer = " + Script(std::string("gone-") + c.what, c.body) + "\nRetries = 0\nNotify = no\n");
    GSubprocessLauncher* launcher = Launcher({});
    g_subprocess_launcher_set_flags(launcher, G_SUBPROCESS_FLAGS_NONE);
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    g_subprocess_launcher_take_stderr_fd(launcher, ends[1]);
    close(ends[0]);
    const Words words = RangeCommand("1", "2");
    std::vector<const char*> argv = {ZANFI_FARM};
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    ASSERT_NE(process_, nullptr);
    EXPECT_EQ(Finish().status, c.status);
  }
}

// A renderer that is a wrapper running zanfi-farm would start a render
// inside each chunk, and one inside each of its chunks: the nested
// zanfi-farm is refused at once with one line in the chunk's log, and the
// chunk fails. (The wrapper goes one level down only, so that the render
// ends even where the refusal is missing.)
TEST_F(FarmLocal, AZanfiFarmInsideAChunkIsRefusedWithOneLine) {
  Configure(
      "Renderer = " +
      Script("wrapper", std::string("[ -n \"$WRAPPED\" ] && exit 0\nWRAPPED=1 exec ") + ZANFI_FARM + " \"$@\"\n") +
      "\nRetries = 0\nNotify = no\n");
  const Result result = Run(RangeCommand("1", "1"));
  EXPECT_EQ(result.status, 1) << result.error;
  int folders = 0;
  if (GDir* dir = g_dir_open((work_ + "/zanfi-farm-logs").c_str(), 0, nullptr)) {
    while (g_dir_read_name(dir) != nullptr) ++folders;
    g_dir_close(dir);
  }
  EXPECT_EQ(folders, 1);
  std::istringstream log(ReadFile(LogsFolder() + "/" + LogOf(1, 1)));
  std::vector<std::string> refusals;
  for (std::string line; std::getline(log, line);)
    if (line.find("inside") != std::string::npos) refusals.push_back(line);
  ASSERT_EQ(refusals.size(), 1u) << ReadFile(LogsFolder() + "/" + LogOf(1, 1));
  EXPECT_TRUE(OneMessage(refusals[0] + "\n")) << refusals[0];
}

// A Timeout is honoured to its last second: one past what a timer of
// milliseconds in 32 bits holds must not wrap around to less than a second.
TEST_F(FarmLocal, ATimeoutLongerThanAMillisecondTimerHoldsIsHonoured) {
  for (const char* timeout : {"1193:02:48", "4294968", "2147483647"}) {
    SCOPED_TRACE(timeout);
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs'").c_str());
    Configure("Renderer = " + Script("slow", "sleep 1.5\n") + "\nRetries = 0\nNotify = no\nTimeout = " + timeout +
              "\n");
    const Result result = Run(RangeCommand("1", "1"));
    EXPECT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(ReadFile(LogsFolder() + "/" + LogOf(1, 1)).find("timed out"), std::string::npos);
  }
}

// Few descriptors: the soft limit is raised to the hard one at start, and
// no more chunks run at once than the descriptors left allow, said once,
// so that "Too many open files" never stops the render.
TEST_F(FarmLocal, NoMoreChunksRunAtOnceThanTheDescriptorsLeftAllow) {
  struct Case {
    const char* limit;  // the shell's ulimit words
    bool capped;        // the hard limit leaves too little room for Jobs
  };
  const std::vector<Case> cases = {{"-n 16", true}, {"-Sn 12", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + records_ + "'/rec.*").c_str());
    Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 12\nRetries = 0\nNotify = no\n");
    Start(RangeCommand("1", "24"), {{"ZANFI_RECORD_SLEEP", "50"}},
          {"/bin/sh", "-c", std::string("ulimit ") + c.limit + " && exec \"$0\" \"$@\""});
    const Result result = Finish();
    EXPECT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(Records().size(), 24u);
    const std::size_t said = result.error.find("chunks at once");
    EXPECT_EQ(said != std::string::npos, c.capped) << result.error;
    if (c.capped) {
      EXPECT_EQ(result.error.find("chunks at once", said + 1), std::string::npos) << "said once";
    }
  }
}

// A renderer that cannot start for now (ETXTBSY while it is being written)
// is tried again after a pause that grows, so that the chunks after it
// start once it is whole, rather than each failing in a moment.
TEST_F(FarmLocal, ARendererBeingWrittenIsTriedAgainAfterAGrowingPause) {
  const std::string renderer = root_ + "/renderer";
  ASSERT_EQ(std::system(("cp '" + std::string(ZANFI_RECORDER) + "' '" + renderer + "'").c_str()), 0);
  ASSERT_EQ(chmod(renderer.c_str(), 0755), 0);
  const int writing = open(renderer.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writing, 0);
  Configure("Renderer = " + renderer + "\nChunk = 1\nJobs = 2\nRetries = 1\nNotify = no\n");
  Start(RangeCommand("1", "6"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  close(writing);
  const Result result = Finish();
  int tries = 0;
  for (int frame = 1; frame <= 6; ++frame) {
    std::istringstream log(ReadFile(LogsFolder() + "/" + LogOf(frame, frame)));
    for (std::string line; std::getline(log, line);) tries += line.find("Text file busy") != std::string::npos;
  }
  EXPECT_GE(tries, 1) << result.error;
  EXPECT_LE(tries, 6) << result.error;
  EXPECT_GE(Records().size(), 4u) << result.error;
}

// The start notice counts the chunks that run from the start, and the
// notice moves on while they run, before any of them ends.
TEST_F(FarmLocal, TheStartNoticeCountsTheRunningChunksAndMovesOnBeforeOneEnds) {
  NotificationService service;
  if (!service.Start()) {
    service.Stop();
    GTEST_SKIP() << "no dbus-daemon (package dbus) to run a private session bus with";
  }
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 4\nNotify = yes\n");
  EXPECT_EQ(
      Run(RangeCommand("1", "4"), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}, {"ZANFI_RECORD_SLEEP", "4500"}})
          .status,
      0);
  const auto notices = service.Notices();
  service.Stop();
  ASSERT_GE(notices.size(), 3u);
  EXPECT_NE(notices[0].body.find("4 running"), std::string::npos) << notices[0].body;
  EXPECT_TRUE(std::any_of(notices.begin() + 1, notices.end() - 1, [](const auto& notice) {
    return notice.body.rfind("0 of 4", 0) == 0 && notice.body.find("4 running") != std::string::npos;
  })) << notices[1].body;
}

// A cancelled chunk's record names the signal that cancelled the render,
// however its renderer took it (ended by it, or caught it and exited), as
// a Slurm task's does: status=-1 and signal=N.
TEST_F(FarmLocal, ACancelledRecordNamesTheCancellingSignal) {
  struct Case {
    const char* what;
    const char* body;
    int signal;
  };
  const std::vector<Case> cases = {
      {"ended by it", "sleep 30\n", SIGTERM},
      {"caught, exit 0", "trap 'exit 0' TERM INT\nsleep 30 & wait\n", SIGTERM},
      {"caught, exit 3", "trap 'exit 3' TERM INT\nsleep 30 & wait\n", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs'").c_str());
    const std::string body = std::string(": > \"$ZANFI_RECORD_DIR/rec.$$\"\n") + c.body;
    Configure("Renderer = " + Script("cancelled", body) + "\nChunk = 5\nJobs = 1\nNotify = no\n");
    std::system(("rm -f '" + records_ + "'/rec.*").c_str());
    Start(RangeCommand("1", "10"));
    ASSERT_FALSE(WaitForFile("rec.").empty());
    g_subprocess_send_signal(process_, c.signal);
    EXPECT_EQ(Finish().status, 128 + c.signal);
    const std::string record = ReadFile(LogsFolder() + "/0001-0005.chunk");
    EXPECT_NE(record.find("outcome=cancelled\n"), std::string::npos) << record;
    EXPECT_NE(record.find("status=-1\nsignal=" + std::to_string(c.signal) + "\n"), std::string::npos) << record;
  }
}

// A range of two thousand million one-frame chunks: the local engine's
// memory is kept to what its chunks need, as a Slurm array is kept within
// MaxArraySize, by chunks that grow until a million of them hold the range.
TEST_F(FarmLocal, AVastRangeIsCutIntoNoMoreThanAMillionChunks) {
  Configure(std::string("Renderer = ") + ZANFI_RECORDER + "\nChunk = 1\nJobs = 1\nNotify = no\n");
  Start(RangeCommand("1", "2000000000"), {{"ZANFI_RECORD_SLEEP", "30000"}});
  ASSERT_TRUE(WaitForRecords(1));
  g_subprocess_send_signal(process_, SIGTERM);
  const Result result = Finish();
  EXPECT_EQ(result.status, 143) << result.error;
  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ChunkOf(records[0]), "1-2000");
  EXPECT_NE(result.error.find("2000000000 frames in 1000000 chunks"), std::string::npos) << result.error;
}
