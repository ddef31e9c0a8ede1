// zanfi-farm's local engine where a change to its runner, its report or its
// configuration would most easily go wrong unseen: a resume after a crash,
// a run's frames judged by their time stamps to the nanosecond, a Timeout
// that must end a renderer's whole process group, Then kept from a render
// with a failure, the render folder's files never written through a link
// the renderer put there, and what --wait and a cancelled resume count.
// Only the built program, the stand-in renderer and small sh renderers of
// the test's own: nothing here knows how the program is built inside.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "stand_in_records.h"

namespace {

using stand_in::Once;
using stand_in::Ranges;
using stand_in::ReadFile;

using Words = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

constexpr const char* kFrames = "out/walk_#####.ppm";

Words RangeCommand(long long start, long long end) {
  return {"-r",     "walk.anme",           "-o",   "out/walk.png",     "-f", "PNG",
          "-start", std::to_string(start), "-end", std::to_string(end)};
}

// An empty file: a mark the stand-in looks for.
void Mark(const std::string& path) { close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Alive and not yet a zombie: a process that has ended but is not reaped
// is gone for every purpose here.
bool Alive(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Polls `done` every 10 ms for at most `seconds`: a bound on a hang, never
// a measure, so it is generous for a loaded machine.
template <typename Done>
bool WaitFor(Done done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Result {
  int status = -1;  // exit status; 128 + n for signal n
  std::string out;
  std::string error;
};

class FarmGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-guard.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    work_ = root_ + "/work";
    records_ = root_ + "/records";
    for (const std::string& folder : {work_, records_, work_ + "/out", root_ + "/home"})
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (process_ != nullptr) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void Configure(const std::string& keys, const std::string& renderer = ZANFI_RECORDER) const {
    const std::string path = work_ + "/ZanfiFarm.conf";
    std::ofstream(path) << "[Farm]\nRenderer = " << renderer << "\nNotify = no\n" << keys;
    chmod(path.c_str(), 0644);
  }

  // A renderer of the test's own: a sh script in root_, executable.
  std::string Script(const std::string& name, const std::string& body) const {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }

  // zanfi-farm in the working folder, with the stand-in's variables and
  // nothing else of this process's environment but PATH.
  void Start(const Words& words, const Environment& extra = {}) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_set_cwd(launcher, work_.c_str());
    gchar* empty[] = {nullptr};
    g_subprocess_launcher_set_environ(launcher, empty);
    const char* path = std::getenv("PATH");
    g_subprocess_launcher_setenv(launcher, "PATH", path != nullptr ? path : "/usr/bin:/bin", TRUE);
    g_subprocess_launcher_setenv(launcher, "HOME", (root_ + "/home").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "ZANFI_RECORD_DIR", records_.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "ZANFI_RECORD_FRAMES", kFrames, TRUE);
    for (const auto& [name, value] : extra) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const char*> argv = {ZANFI_FARM};
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    ASSERT_NE(process_, nullptr) << error->message;
  }

  Result Finish() {
    Result result;
    GBytes* out = nullptr;
    GBytes* error = nullptr;
    EXPECT_TRUE(g_subprocess_communicate(process_, nullptr, nullptr, &out, &error, nullptr));
    for (auto [bytes, text] : {std::pair{out, &result.out}, {error, &result.error}}) {
      if (bytes == nullptr) continue;
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      text->assign(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
    if (g_subprocess_get_if_exited(process_)) result.status = g_subprocess_get_exit_status(process_);
    if (g_subprocess_get_if_signaled(process_)) result.status = 128 + g_subprocess_get_term_sig(process_);
    g_object_unref(process_);
    process_ = nullptr;
    return result;
  }

  Result RunFarm(const Words& words, const Environment& extra = {}) {
    Start(words, extra);
    return process_ != nullptr ? Finish() : Result{};
  }

  // The one render's folder in the working folder's logs.
  std::string RenderFolder() const { return stand_in::RenderFolder(work_ + "/zanfi-farm-logs"); }

  std::vector<stand_in::Run> Runs() const { return stand_in::Runs(records_); }
  std::map<long long, int> Renders() const { return stand_in::Renders(records_); }

  std::string FramePath(long long frame) const {
    char name[64];
    std::snprintf(name, sizeof name, "/out/walk_%05lld.ppm", frame);
    return work_ + name;
  }

  std::string root_;
  std::string work_;
  std::string records_;
  GSubprocess* process_ = nullptr;
};

// ---------------------------------------------------------------------------
// What a resume takes up
// ---------------------------------------------------------------------------

// zanfi-farm killed (or the power gone) while frame 3 was half on disk: the
// chunk's record still says it runs. The resume takes it as cut off, starts
// at frame 3 and leaves it whole.
TEST_F(FarmGuard, AResumeAfterACrashRewritesTheFrameThatWasBeingWritten) {
  Configure(std::string("Chunk = 5\nJobs = 1\nFrames = ") + kFrames + "\n");
  // The renderer zanfi-farm leaves behind becomes this process's child,
  // to be ended and reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Start(RangeCommand(1, 10), {{"ZANFI_RECORD_STOP", "3:hang"}});
  const bool cut = WaitFor([&] { return Renders().count(3) != 0; }, 30);
  g_subprocess_force_exit(process_);
  Finish();
  const std::vector<stand_in::Run> left = Runs();
  for (const stand_in::Run& run : left) {
    kill(run.pid, SIGKILL);
    waitpid(run.pid, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(cut) << "the first run never reached frame 3";
  ASSERT_EQ(left.size(), 1u);
  const std::string whole = ReadFile(FramePath(1));
  ASSERT_FALSE(whole.empty());
  ASSERT_LT(ReadFile(FramePath(3)).size(), whole.size()) << "frame 3 is not cut";

  const Result result = RunFarm({"--resume", RenderFolder()});
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_NE(result.error.find("10 frames in 2 chunks, 0 failed, "), std::string::npos) << result.error;
  EXPECT_EQ(Ranges(Runs()), (std::vector<std::pair<std::string, std::string>>{{"1", "5"}, {"3", "5"}, {"6", "10"}}));
  std::map<long long, int> expected = Once(1, 10);
  expected[3] = 2;
  EXPECT_EQ(Renders(), expected);
  const std::string third = ReadFile(FramePath(3));
  EXPECT_TRUE(third == whole) << "frame 3 holds " << third.size() << " bytes of " << whole.size();
}

// A resume cancelled while it runs the first chunk left: the summary counts
// the chunks that were done before it as done.
TEST_F(FarmGuard, ACancelledResumeCountsTheChunksDoneBeforeItAsDone) {
  // Only 6-10 and 16-20 fail their first run: the others have their marks.
  const std::string marks = root_ + "/marks";
  ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
  for (const char* range : {"1", "11"}) Mark(marks + "/" + range);
  Configure("Chunk = 5\nJobs = 1\nRetries = 0\n");
  Result result = RunFarm(RangeCommand(1, 20), {{"ZANFI_RECORD_FAIL_ONCE", marks}});
  ASSERT_EQ(result.status, 1) << result.error;
  ASSERT_NE(result.error.find("20 frames in 4 chunks, 2 failed, "), std::string::npos) << result.error;

  Start({"--resume", RenderFolder()}, {{"ZANFI_RECORD_FAIL_ONCE", marks}, {"ZANFI_RECORD_SLEEP", "60000"}});
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 5; }, 30));
  g_subprocess_send_signal(process_, SIGTERM);
  result = Finish();
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.error;
  EXPECT_EQ(result.error.rfind(
                "zanfi-farm: cancelled: 20 frames in 4 chunks, 2 done, 1 cut off, 1 not started, 0 failed, ", 0),
            0u)
      << result.error;
}

// ---------------------------------------------------------------------------
// How a run's frames are judged
// ---------------------------------------------------------------------------

// A frame stamped half a second before the run that should have written
// it, in the same second, is older than its run, and older than the
// render's first start, which that run is: a frame counts only when it is
// stamped no earlier than the render's first start, so the run that
// stamps is the render's first (Retries = 0). The test starts each render
// at the 0.6 of a second; a render whose run starts too near a second's
// turn for half a second before it to be in the same second leaves a mark
// and is made again, so that no retry, whose own start is later than the
// render's, ever judges the frame.
TEST_F(FarmGuard, AFrameStampedHalfASecondBeforeItsRunIsStale) {
  const std::string renderer = Script("stamper", R"(now=$(date +%s.%N)
fraction=${now#*.}
case $fraction in
  [6-8]*) ;;
  *) : >"$ZANFI_RECORD_DIR/missed"; exit 3 ;;
esac
first=${fraction%"${fraction#?}"}
stamp="${now%.*}.$((first - 5))${fraction#?}"
printf 'P6\n1 1\n255\nabc' >out/walk_00001.ppm && touch -d "@$stamp" out/walk_00001.ppm &&
  : >"$ZANFI_RECORD_DIR/stamped"
)");
  Configure(std::string("Retries = 0\nFrames = ") + kFrames + "\n", renderer);
  Result result;
  for (int attempt = 0; attempt < 5 && !Exists(records_ + "/stamped"); ++attempt) {
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + records_ + "/missed'").c_str());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds((1600 - into) % 1000));
    result = RunFarm(RangeCommand(1, 1));
  }
  ASSERT_TRUE(Exists(records_ + "/stamped")) << "no render's run started early enough in its second";
  EXPECT_EQ(result.status, 1) << result.error;
  const std::string log = ReadFile(RenderFolder() + "/0001-0001.log");
  EXPECT_NE(log.find("zanfi-farm: frames 1 missing, empty or older than their run\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Timeout
// ---------------------------------------------------------------------------

// A run over its Timeout is ended with everything it started before its
// retry starts: a child that ends on the group's SIGTERM (and marks that it
// had it), and one that ignores it and needs the SIGKILL five seconds on.
// The first run starts the child in its group and waits; the retry marks
// the child gone once it is (at once, when its group was ended before the
// retry), and a child still there outlives the retry, which its own
// Timeout ends.
TEST_F(FarmGuard, ATimeoutEndsTheRenderersWholeProcessGroupBeforeTheRetry) {
  const std::string keep =
      "echo $$ >\"$ZANFI_RECORD_DIR/child.new\"\n"
      "mv \"$ZANFI_RECORD_DIR/child.new\" \"$ZANFI_RECORD_DIR/child\"\n";
  struct Case {
    const char* what;
    std::string child;  // the child's script
    bool term;          // it ends on SIGTERM
  } cases[] = {
      {"a child that ends on SIGTERM",
       "trap ': >\"$ZANFI_RECORD_DIR/child-term\"; exit 0' TERM\n" + keep + "sleep 300 &\nwait\n", true},
      {"a child that ignores SIGTERM", "trap '' TERM\n" + keep + "exec sleep 300\n", false},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + records_ + "'/*").c_str());
    const std::string child = Script("child", c.child);
    const std::string renderer = Script("parent", R"(dir=$ZANFI_RECORD_DIR
if [ ! -e "$dir/first" ]; then
  : >"$dir/first"
  ')" + child + R"(' &
  wait
  exit 0
fi
[ -e "$dir/child" ] || exit 0
child=$(cat "$dir/child")
until case $(sed 's/.*) \(.\).*/\1/' "/proc/$child/stat" 2>/dev/null) in '' | Z | X) true ;; *) false ;; esac; do
  sleep 0.01
done
: >"$dir/gone"
)");
    Configure("Retries = 1\nTimeout = 2\n", renderer);
    const Result result = RunFarm(RangeCommand(1, 1));
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.error;
    ASSERT_TRUE(Exists(records_ + "/child")) << c.what << ": the first run started no child before its Timeout";
    EXPECT_TRUE(Exists(records_ + "/gone")) << c.what << ": the first run's child still ran beside its retry";
    if (c.term) {
      EXPECT_TRUE(Exists(records_ + "/child-term")) << c.what << ": the child never had the group's SIGTERM";
    }
    EXPECT_FALSE(Alive(std::stoi(ReadFile(records_ + "/child")))) << c.what;
    const std::string log = ReadFile(RenderFolder() + "/0001-0001.log");
    EXPECT_NE(log.find("zanfi-farm: frames 1-1, run 1 of 2: timed out, killed by signal 15, "), std::string::npos)
        << c.what << ": " << log;
    EXPECT_NE(log.find("zanfi-farm: frames 1-1, run 2 of 2: exit status 0, "), std::string::npos)
        << c.what << ": " << log;
  }
}

// --wait of a render with a chunk that ran out of its Timeout: that chunk
// is a failure.
TEST_F(FarmGuard, WaitCountsATimedOutChunkAsFailed) {
  Configure(std::string("Chunk = 5\nRetries = 0\nTimeout = 1\nFrames = ") + kFrames + "\n");
  Result result = RunFarm(RangeCommand(1, 10), {{"ZANFI_RECORD_STOP", "3:hang"}});
  ASSERT_EQ(result.status, 1) << result.error;
  ASSERT_NE(result.error.find("\nzanfi-farm: timed out 1-5; resume with: "), std::string::npos) << result.error;
  result = RunFarm({"--wait", RenderFolder()});
  EXPECT_EQ(result.status, 1) << result.error;
  EXPECT_EQ(result.error.rfind("zanfi-farm: 10 frames in 2 chunks, 1 failed, ", 0), 0u) << result.error;
}

// ---------------------------------------------------------------------------
// Then
// ---------------------------------------------------------------------------

// Then makes the video of the frames: over a render with a chunk that
// failed, it would put a broken one in the place of a good one.
TEST_F(FarmGuard, ThenNeverRunsWhenAChunkFailed) {
  const std::string marks = root_ + "/marks";
  ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
  Mark(marks + "/1");
  struct Case {
    const char* what;
    std::string keys;
    Environment renderer;
    const char* left;  // what the summary says is left
  } cases[] = {
      {"a chunk that failed", "Retries = 0\n", {{"ZANFI_RECORD_FAIL_ONCE", marks}}, "failed 6-10"},
      {"a chunk that ran out of its Timeout",
       std::string("Retries = 0\nTimeout = 1\nFrames = ") + kFrames + "\n",
       {{"ZANFI_RECORD_STOP", "8:hang"}},
       "timed out 6-10"},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + work_ + "/then-ran' '" + records_ + "'/*").c_str());
    Configure("Chunk = 5\nThen = touch then-ran\n" + c.keys);
    const Result result = RunFarm(RangeCommand(1, 10), c.renderer);
    EXPECT_EQ(result.status, 1) << c.what << ": " << result.error;
    EXPECT_NE(result.error.find("\nzanfi-farm: " + std::string(c.left) + "; resume with: "), std::string::npos)
        << c.what << ": " << result.error;
    EXPECT_EQ(Ranges(Runs()).size(), 2u) << c.what;
    EXPECT_FALSE(Exists(work_ + "/then-ran")) << c.what;
    EXPECT_FALSE(Exists(RenderFolder() + "/then.log")) << c.what;
  }
}

// ---------------------------------------------------------------------------
// The render's folder
// ---------------------------------------------------------------------------

// The renderer may write in the render's folder (its log is there), and
// puts a link under the name of one of zanfi-farm's files: then.log, which
// Then's output goes to once the chunks are done, or the lock, which a
// resume takes. Neither is written through.
TEST_F(FarmGuard, ThenLogAndTheLockAreNeverWrittenThroughALinkTheRendererPut) {
  struct Case {
    const char* name;  // the file the link stands in for
    int status;        // the planting run's exit status
    bool resume;       // the link is met by a resume
  } cases[] = {
      {"then.log", 0, false},
      {"zanfi-farm.lock", 3, true},
  };
  const std::string victim = root_ + "/victim";
  for (const Case& c : cases) {
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + records_ + "'/*").c_str());
    std::ofstream(victim) << "precious\n";
    const std::string renderer = Script("planter", std::string("mark=\"$ZANFI_RECORD_DIR/planted\"\n") +
                                                       "[ -e \"$mark\" ] && exit 0\n: >\"$mark\"\n"
                                                       "folder=$(dirname \"$(readlink /proc/$$/fd/1)\")\n"
                                                       "rm -f \"$folder/" +
                                                       c.name + "\"\nln -s '" + victim + "' \"$folder/" + c.name +
                                                       "\"\nexit " + std::to_string(c.status) + "\n");
    Configure("Retries = 0\nThen = echo written\n", renderer);
    Result result = RunFarm(RangeCommand(1, 1));
    ASSERT_TRUE(Exists(records_ + "/planted")) << c.name;
    ASSERT_TRUE(Exists(RenderFolder() + "/" + c.name)) << c.name;
    if (c.resume) {
      EXPECT_EQ(result.status, 1) << c.name << ": " << result.error;
      result = RunFarm({"--resume", RenderFolder()});
    }
    EXPECT_EQ(ReadFile(victim), "precious\n") << c.name << ": " << result.error;
  }
}

}  // namespace
