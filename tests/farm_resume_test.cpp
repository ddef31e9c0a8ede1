// zanfi-farm's render folder on the local engine: the built program and the
// stand-in renderer writing real frames, a render failed, cut off or timed
// out and resumed, its frames checked, Then running Debian's ffmpeg, the
// notice kept up to date, and the refusals of a folder or a configuration
// that cannot be used.
#include "notification_service.h"
#include "stand_in_records.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using stand_in::Once;
using stand_in::ReadFile;

using Words = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

constexpr const char* kFrames = "out/walk_#####.ppm";

Words RangeCommand(long long start, long long end) {
  return {"-r",     "walk.anme",           "-o",   "out/walk.png",     "-f", "PNG",
          "-start", std::to_string(start), "-end", std::to_string(end)};
}

// One line of the program's own: "zanfi-farm: ", a text, the line's end.
bool OneMessage(const std::string& text) {
  return text.rfind("zanfi-farm: ", 0) == 0 && text.size() > 13 && text.find('\n') == text.size() - 1;
}

struct Result {
  int status = -1;
  std::string out;
  std::string error;
};

class FarmResume : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-resume.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    work_ = root_ + "/work";
    records_ = root_ + "/records";
    for (const std::string& folder : {work_, records_, work_ + "/out", root_ + "/home"})
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (GSubprocess* process : {first_, second_}) {
      if (process == nullptr) continue;
      g_subprocess_force_exit(process);
      g_subprocess_wait(process, nullptr, nullptr);
      g_object_unref(process);
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void Configure(const std::string& keys, const std::string& renderer = ZANFI_RECORDER) {
    const std::string path = work_ + "/ZanfiFarm.conf";
    std::ofstream(path) << "[Farm]\nRenderer = " << renderer << "\nNotify = no\n" << keys;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }

  GSubprocess* Start(const Words& words, const Environment& extra = {}) {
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
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    return process;
  }

  static Result Finish(GSubprocess*& process) {
    Result result;
    GBytes* out = nullptr;
    GBytes* error = nullptr;
    EXPECT_TRUE(g_subprocess_communicate(process, nullptr, nullptr, &out, &error, nullptr));
    for (auto [bytes, text] : {std::pair{out, &result.out}, {error, &result.error}}) {
      if (bytes == nullptr) continue;
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      text->assign(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
    if (g_subprocess_get_if_exited(process)) result.status = g_subprocess_get_exit_status(process);
    g_object_unref(process);
    process = nullptr;
    return result;
  }

  Result Run(const Words& words, const Environment& extra = {}) {
    GSubprocess* process = Start(words, extra);
    EXPECT_NE(process, nullptr);
    return process != nullptr ? Finish(process) : Result{};
  }

  // The one render's folder in the working folder's logs.
  std::string RenderFolder() const { return stand_in::RenderFolder(work_ + "/zanfi-farm-logs"); }

  std::map<long long, int> Renders() const { return stand_in::Renders(records_); }
  // The stand-in's runs, each as its -start and -end.
  std::vector<std::pair<std::string, std::string>> Runs() const { return stand_in::Ranges(stand_in::Runs(records_)); }

  std::string root_;
  std::string work_;
  std::string records_;
  GSubprocess* first_ = nullptr;
  GSubprocess* second_ = nullptr;
};

// A chunk that fails at a frame and one cut off in the middle of one by its
// Timeout: the summary says what is left, --status says so from the
// records, and the resume renders only what no run wrote whole, the cut
// frame again.
TEST_F(FarmResume, FailedAndCutOffChunksResumedRenderEachFrameOnceButTheCutOne) {
  Configure(std::string("Chunk = 5\nJobs = 4\nRetries = 0\nTimeout = 1\nFrames = ") + kFrames + "\n");
  Result result = Run(RangeCommand(1, 20), {{"ZANFI_RECORD_STOP", "8:fail,13:hang"}});
  EXPECT_EQ(result.status, 1) << result.error;
  const std::string folder = RenderFolder();
  EXPECT_NE(result.error.find("\nzanfi-farm: failed 6-10; timed out 11-15; resume with: zanfi-farm --resume " + folder +
                              "\n"),
            std::string::npos)
      << result.error;
  EXPECT_NE(ReadFile(folder + "/0011-0015.log").find("run 1 of 1: timed out, killed by signal 15"), std::string::npos);
  result = Run({"--status", folder});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(result.out,
            "zanfi-farm: 20 frames in 4 chunks\nzanfi-farm: done: 2 chunks, 1-5,16-20\n"
            "zanfi-farm: failed: 1 chunk, 6-10\nzanfi-farm: timed out: 1 chunk, 11-15\n");

  result = Run({"--resume", folder + "/zanfi-farm.state"});
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(result.error.find("resume with"), std::string::npos) << result.error;
  std::map<long long, int> expected = Once(1, 20);
  expected[13] = 2;  // cut by the timeout
  EXPECT_EQ(Renders(), expected);
  EXPECT_EQ(Runs(), (std::vector<std::pair<std::string, std::string>>{
                        {"1", "5"}, {"11", "15"}, {"13", "15"}, {"16", "20"}, {"6", "10"}, {"8", "10"}}));
  const std::string record = ReadFile(folder + "/0011-0015.chunk");
  EXPECT_NE(record.find("outcome=done\n"), std::string::npos) << record;
  EXPECT_NE(record.find("runs=2\n"), std::string::npos) << record;
  EXPECT_NE(ReadFile(folder + "/0011-0015.log").find("zanfi-farm: frames 11-15, run 1 of 1, from frame 13\n"),
            std::string::npos);
  result = Run({"--resume", folder});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "zanfi-farm: nothing left to render in " + folder + "\n");
}

// A render left by an earlier zanfi-farm, its files as that one wrote them
// (tests/data/farm-state-v1/local: 20 frames in chunks of 5, the chunk
// 6-10 failed at frame 8), only its working folder and renderer put in:
// the resume reads its state and records, renders the failed chunk from
// its first frame not on disk, and counts on its runs.
TEST_F(FarmResume, AStateLeftByTheFirstFormatIsResumed) {
  const std::string folder = work_ + "/zanfi-farm-logs/zanfi-walk.png-20261226-090743-17324";
  ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
  const std::string data = std::string(ZANFI_TEST_DATA) + "/farm-state-v1/local";
  for (const char* name : {"zanfi-farm.state", "0001-0005.chunk", "0001-0005.log", "0006-0010.chunk", "0006-0010.log",
                           "0011-0015.chunk", "0011-0015.log", "0016-0020.chunk", "0016-0020.log"}) {
    std::string text = ReadFile(data + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"@WORK@", work_}, {"@RENDERER@", ZANFI_RECORDER}})
      if (const std::size_t at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
    std::ofstream(folder + "/" + name, std::ios::binary) << text;
    ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0644), 0);
  }
  // The frames the failed run left before it failed at frame 8.
  const std::string image = std::string("P6\n16 16\n255\n") + std::string(std::size_t{16} * 16 * 3, '\x80');
  for (const char* frame : {"out/walk_00006.ppm", "out/walk_00007.ppm"}) std::ofstream(work_ + "/" + frame) << image;
  Configure(std::string("Chunk = 5\nJobs = 2\nRetries = 0\nFrames = ") + kFrames + "\n");

  Result result = Run({"--status", folder});
  EXPECT_EQ(result.status, 1) << result.out << result.error;
  EXPECT_EQ(result.out,
            "zanfi-farm: 20 frames in 4 chunks\nzanfi-farm: done: 3 chunks, 1-5,11-20\n"
            "zanfi-farm: failed: 1 chunk, 6-10\n");
  result = Run({"--resume", folder});
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(Runs(), (std::vector<std::pair<std::string, std::string>>{{"8", "10"}}));
  const std::string record = ReadFile(folder + "/0006-0010.chunk");
  EXPECT_NE(record.find("outcome=done\n"), std::string::npos) << record;
  EXPECT_NE(record.find("runs=2\n"), std::string::npos) << record;
  EXPECT_NE(ReadFile(folder + "/0006-0010.log").find("zanfi-farm: frames 6-10, run 1 of 1, from frame 8\n"),
            std::string::npos)
      << ReadFile(folder + "/0006-0010.log");
  result = Run({"--status", folder});
  EXPECT_EQ(result.status, 0) << result.out;
}

// A run over its Timeout gets SIGTERM to its group, SIGKILL five seconds
// later if it is still there, and runs again as a failure does, from the
// frame it may have cut.
TEST_F(FarmResume, ARunOverItsTimeoutIsEndedAndRunAgainFromItsCutFrame) {
  struct Case {
    const char* what;
    std::string renderer;
    const char* end;  // how the first run's log says it ended
  } cases[] = {
      {"a run that ends on SIGTERM", ZANFI_RECORDER, "run 1 of 2: timed out, killed by signal 15"},
      {"a run that ignores it", root_ + "/stubborn", "run 1 of 2: timed out, killed by signal 9"},
  };
  std::ofstream(cases[1].renderer) << "#!/bin/sh\ntrap '' TERM\nexec " << ZANFI_RECORDER << " \"$@\"\n";
  ASSERT_EQ(chmod(cases[1].renderer.c_str(), 0755), 0);
  for (const Case& c : cases) {
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + work_ + "'/out/* '" + records_ + "'/*").c_str());
    Configure(std::string("Chunk = 5\nRetries = 1\nTimeout = 1\nFrames = ") + kFrames + "\n", c.renderer);
    const Result result = Run(RangeCommand(1, 5), {{"ZANFI_RECORD_STOP", "3:hang"}});
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.error;
    EXPECT_EQ(Runs(), (std::vector<std::pair<std::string, std::string>>{{"1", "5"}, {"3", "5"}})) << c.what;
    std::map<long long, int> expected = Once(1, 5);
    expected[3] = 2;
    EXPECT_EQ(Renders(), expected) << c.what;
    EXPECT_NE(ReadFile(RenderFolder() + "/0001-0005.log").find(c.end), std::string::npos)
        << c.what << ": " << ReadFile(RenderFolder() + "/0001-0005.log");
  }
}

// A render cut off by SIGINT: the resume starts each cut chunk at the last
// frame it wrote, which may be cut, and the chunks never started whole.
TEST_F(FarmResume, AnInterruptedRenderResumedRendersWhatItLeft) {
  Configure(std::string("Chunk = 5\nJobs = 1\nFrames = ") + kFrames + "\n");
  first_ = Start(RangeCommand(1, 15), {{"ZANFI_RECORD_STOP", "3:hang"}});
  ASSERT_NE(first_, nullptr);
  for (int i = 0; i < 1000 && Renders().count(3) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_subprocess_send_signal(first_, SIGINT);
  Result result = Finish(first_);
  EXPECT_EQ(result.status, 130) << result.error;
  EXPECT_NE(result.error.find("\nzanfi-farm: cancelled 1-5; not started 6-15; resume with: "), std::string::npos)
      << result.error;
  result = Run({"--resume", RenderFolder()});
  EXPECT_EQ(result.status, 0) << result.error;
  std::map<long long, int> expected = Once(1, 15);
  expected[3] = 2;
  EXPECT_EQ(Renders(), expected);
  EXPECT_EQ(Runs(),
            (std::vector<std::pair<std::string, std::string>>{{"1", "5"}, {"11", "15"}, {"3", "5"}, {"6", "10"}}));
}

// A run that exits 0 but leaves a frame missing, empty or older than the
// run failed, the chunk's last frame as much as any: its log's last line
// names the frame, the summary every such frame of every chunk, and its
// retry starts there.
TEST_F(FarmResume, AFrameMissingAfterExitZeroFailsTheChunk) {
  struct Case {
    const char* what;
    const char* stop;
    bool old;            // a frame 3 from long ago on disk
    const char* frame;   // the frame the first chunk's log names
    const char* frames;  // the frames the summary names
    const char* failed;  // the chunks it says failed
  } cases[] = {
      {"missing", "3:skip", false, "3", "3", "1-5"},
      {"empty", "3:empty", false, "3", "3", "1-5"},
      {"older than the run", "3:skip", true, "3", "3", "1-5"},
      {"the chunk's last frame missing", "5:skip", false, "5", "5", "1-5"},
      {"the chunk's last frame empty", "5:empty", false, "5", "5", "1-5"},
      {"frames of two chunks", "3:skip,8:skip", false, "3", "3,8", "1-10"},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + work_ + "'/out/* '" + records_ + "'/*").c_str());
    if (c.old) {
      std::ofstream(work_ + "/out/walk_00003.ppm") << "P6\n1 1\n255\nabc";
      const utimbuf long_ago = {1000000000, 1000000000};
      ASSERT_EQ(utime((work_ + "/out/walk_00003.ppm").c_str(), &long_ago), 0);
    }
    Configure(std::string("Chunk = 5\nRetries = 0\nFrames = ") + kFrames + "\n");
    Result result = Run(RangeCommand(1, 10), {{"ZANFI_RECORD_STOP", c.stop}});
    EXPECT_EQ(result.status, 1) << c.what << ": " << result.error;
    const std::string missing = "frames " + std::string(c.frame) + " missing, empty or older than their run\n";
    const std::string all = "frames " + std::string(c.frames) + " missing, empty or older than their run\n";
    EXPECT_NE(result.error.find("; " + all + "zanfi-farm: failed " + c.failed + "; "), std::string::npos)
        << c.what << ": " << result.error;
    const std::string log = ReadFile(RenderFolder() + "/0001-0005.log");
    EXPECT_EQ(log.substr(log.rfind("zanfi-farm: ")), "zanfi-farm: " + missing) << c.what << ": " << log;
    const std::string record = ReadFile(RenderFolder() + "/0001-0005.chunk");
    EXPECT_NE(record.find("outcome=failed\nruns=1\nstatus=0\n"), std::string::npos) << record;
  }
  // With a retry, the second run starts at the frame the first left out.
  std::system(("rm -rf '" + work_ + "/zanfi-farm-logs' '" + work_ + "'/out/* '" + records_ + "'/*").c_str());
  Configure(std::string("Chunk = 5\nRetries = 1\nFrames = ") + kFrames + "\n");
  const Result retried = Run(RangeCommand(1, 5), {{"ZANFI_RECORD_STOP", "3:skip"}});
  EXPECT_EQ(retried.status, 0);
  EXPECT_EQ(Runs(), (std::vector<std::pair<std::string, std::string>>{{"1", "5"}, {"3", "5"}}));
  // The frame the retry made whole is not named in the summary.
  EXPECT_EQ(retried.error.find("missing"), std::string::npos) << retried.error;
}

// Then runs Debian's ffmpeg over the frames once every chunk is done, in
// the working folder, its output in then.log; the video has every frame.
// A Then that fails makes the exit 1, and a resume runs it again, fixed.
TEST_F(FarmResume, ThenMakesAVideoOfTheFrames) {
  gchar* ffmpeg = g_find_program_in_path("ffmpeg");
  gchar* ffprobe = g_find_program_in_path("ffprobe");
  const bool there = ffmpeg != nullptr && ffprobe != nullptr;
  g_free(ffmpeg);
  g_free(ffprobe);
  if (!there) GTEST_SKIP() << "no ffmpeg and ffprobe (package ffmpeg) to make and count a video with";
  const std::string frames = std::string("Chunk = 5\nJobs = 4\nFrames = ") + kFrames + "\n";
  Configure(frames +
            "Then = ffmpeg -nostdin -loglevel error -framerate 24 -i {frames} -pix_fmt yuv420p "
            "{output}.mp4 -bogus-option\n");
  Result result = Run(RangeCommand(1, 24));
  EXPECT_EQ(result.status, 1) << result.error;
  const std::string folder = RenderFolder();
  EXPECT_NE(result.error.find("; Then failed: exit status "), std::string::npos) << result.error;
  EXPECT_NE(result.error.find("; see " + folder + "/then.log\n"), std::string::npos) << result.error;

  Configure(frames +
            "Then = ffmpeg -nostdin -loglevel error -framerate 24 -i {frames} -pix_fmt yuv420p "
            "{output}.mp4\n");
  result = Run({"--resume", folder});
  EXPECT_EQ(result.status, 0) << result.error << ReadFile(folder + "/then.log");
  EXPECT_EQ(Runs().size(), 5u) << "the chunks, done, do not run again";
  EXPECT_EQ(ReadFile(folder + "/then.log").rfind("zanfi-farm: Then: exit status 0, ", 0), 0u)
      << ReadFile(folder + "/then.log");
  gchar* out = nullptr;
  gint status = -1;
  const std::string video = work_ + "/out/walk.mp4";
  const gchar* probe[] = {"ffprobe",
                          "-v",
                          "error",
                          "-count_frames",
                          "-select_streams",
                          "v:0",
                          "-show_entries",
                          "stream=nb_read_frames",
                          "-of",
                          "csv=p=0",
                          video.c_str(),
                          nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(probe), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                           nullptr, &status, nullptr));
  EXPECT_EQ(std::string(out != nullptr ? out : ""), "24\n");
  g_free(out);
  // Then ran to its end: a resume now has nothing left.
  result = Run({"--resume", folder});
  EXPECT_EQ(result.error, "zanfi-farm: nothing left to render in " + folder + "\n");
}

// A Then that failed is part of the render for whoever asks after it:
// --status and --wait say so, as the render's own summary did, and exit 1.
TEST_F(FarmResume, AThenThatFailedIsSaidByStatusAndWaitAndIsTheirExitStatus) {
  Configure("Chunk = 5\nThen = false\n");
  Result result = Run(RangeCommand(1, 10));
  EXPECT_EQ(result.status, 1) << result.error;
  const std::string folder = RenderFolder();
  const std::string said = "Then failed: exit status 1; see " + folder + "/then.log";
  EXPECT_NE(result.error.find(said), std::string::npos) << result.error;
  for (const char* option : {"--status", "--wait"}) {
    SCOPED_TRACE(option);
    result = Run({option, folder});
    EXPECT_EQ(result.status, 1) << result.out << result.error;
    EXPECT_NE((result.out + result.error).find(said), std::string::npos) << result.out << result.error;
  }
}

// What a render's folder must be before --resume, --status or --wait uses
// it, and the configuration values that start nothing.
TEST_F(FarmResume, RefusesWhatItCannotUseOnOneLineAndRunsNothing) {
  Configure("Chunk = 5\nRetries = 0\n");
  ASSERT_EQ(Run(RangeCommand(1, 10), {{"ZANFI_RECORD_STOP", "2:fail"}}).status, 1);
  const std::string folder = RenderFolder();
  const std::string state = folder + "/zanfi-farm.state";
  const std::string good = ReadFile(state);
  const std::size_t runs = Runs().size();
  struct Case {
    const char* what;
    std::string setup;  // a shell command
    std::string path;
    const char* says;
  } cases[] = {
      {"not a render", "", work_ + "/out", "is not a render's folder"},
      {"no such path", "", root_ + "/nowhere", "cannot open"},
      {"a damaged state", "printf '[State]\\nVersion=2\\n' > '" + state + "'", folder, "damaged state"},
      {"a state others may write", "chmod 0666 '" + state + "'", folder, "others may write"},
      {"a folder its group may write", "chmod 0775 '" + folder + "'", state, "others may write"},
  };
  for (const Case& c : cases) {
    std::system(c.setup.c_str());
    for (const char* option : {"--resume", "--status", "--wait"}) {
      const Result result = Run({option, c.path});
      EXPECT_EQ(result.status, 2) << c.what << " " << option;
      EXPECT_TRUE(OneMessage(result.error)) << c.what << " " << option << ": " << result.error;
      EXPECT_NE(result.error.find(c.says), std::string::npos) << c.what << " " << option << ": " << result.error;
    }
    std::ofstream(state) << good;
    chmod(state.c_str(), 0644);
    chmod(folder.c_str(), 0755);
  }
  const struct {
    const char* keys;
    const char* says;
  } configurations[] = {
      {"Frames = out/walk.ppm\n", "Frames needs one run of '#'"},
      {"Frames = out/##_##.ppm\n", "more than one run of '#'"},
      {"Then = ffmpeg -i 'open\n", "Then"},
      {"Then = ffmpeg -i {input}\n", "unknown {input}"},
      {"Timeout = 1:5\n", "Timeout must be seconds, M:SS or H:MM:SS"},
      {"Then = no-such-program-here {output}.mp4\n", "Then's program no-such-program-here is not found in PATH"},
  };
  for (const auto& c : configurations) {
    Configure(c.keys);
    for (const Words& words : {RangeCommand(1, 10), Words{"--resume", folder}}) {
      const Result result = Run(words);
      EXPECT_EQ(result.status, 2) << c.keys;
      EXPECT_TRUE(OneMessage(result.error)) << c.keys << ": " << result.error;
      EXPECT_NE(result.error.find(c.says), std::string::npos) << c.keys << ": " << result.error;
    }
  }
  EXPECT_EQ(Runs().size(), runs) << "nothing ran";
}

// A state of another user's is never used, even by root.
TEST_F(FarmResume, RefusesAStateOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another user (uid 65534) needs root";
  Configure("Chunk = 5\nRetries = 0\n");
  ASSERT_EQ(Run(RangeCommand(1, 10), {{"ZANFI_RECORD_STOP", "2:fail"}}).status, 1);
  const std::string folder = RenderFolder();
  for (const std::string& path : {folder + "/zanfi-farm.state", folder}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const Result result = Run({"--resume", folder});
    EXPECT_EQ(result.status, 2) << path;
    EXPECT_TRUE(OneMessage(result.error)) << result.error;
    EXPECT_NE(result.error.find("belongs to another user"), std::string::npos) << result.error;
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(Runs().size(), 2u);
}

// One chunk rendered again by hand, as a support person would: --run-chunk
// runs it as the render ran its chunks, from the state, into its log and
// record, without the render's lock, and names how it ended.
TEST_F(FarmResume, OneChunkIsRunAgainByHandFromTheState) {
  Configure(std::string("Chunk = 5\nRetries = 0\nFrames = ") + kFrames + "\n");
  ASSERT_EQ(Run(RangeCommand(1, 15), {{"ZANFI_RECORD_STOP", "8:fail"}}).status, 1);
  const std::string folder = RenderFolder();
  // The configuration may change since; the chunk runs as the state says.
  Configure("Chunk = 2\nRetries = 3\n", "/nonexistent/renderer");
  Result result = Run({"--run-chunk", folder, "1"});
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(result.error, "zanfi-farm: frames 6-10 done; see " + folder + "/0006-0010.log\n");
  EXPECT_EQ(Runs(),
            (std::vector<std::pair<std::string, std::string>>{{"1", "5"}, {"11", "15"}, {"6", "10"}, {"8", "10"}}));
  const std::string record = ReadFile(folder + "/0006-0010.chunk");
  EXPECT_NE(record.find("outcome=done\n"), std::string::npos) << record;
  EXPECT_NE(record.find("runs=2\n"), std::string::npos) << record;
  EXPECT_EQ(Run({"--status", folder}).status, 0);
  struct Refused {
    Words words;
    const char* says;
  } refused[] = {
      {{"--run-chunk", folder, "3"}, "no task 3 in "},
      {{"--run-chunk", folder, "x"}, "no task x in "},
      {{"--run-chunk", folder}, "--run-chunk takes a render's folder and a task"},
      {{"--run-chunk", folder, "1", "2"}, "--run-chunk takes a render's folder and a task"},
  };
  for (const Refused& c : refused) {
    result = Run(c.words);
    EXPECT_EQ(result.status, 2) << c.says;
    EXPECT_TRUE(OneMessage(result.error)) << result.error;
    EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
  }
}

// Every entry point judges a render's folder as a fresh render does: a link
// that another user put in a shared folder, leading to the user's own
// render, is never followed, whichever option is given it.
TEST_F(FarmResume, EveryEntryPointRefusesAnotherUsersLinkToTheRender) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user (uid 65534) needs root";
  Configure("Chunk = 5\nRetries = 0\n");
  ASSERT_EQ(Run(RangeCommand(1, 10), {{"ZANFI_RECORD_STOP", "2:fail"}}).status, 1);
  const std::string shared = root_ + "/shared";
  const std::string link = shared + "/render";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(symlink(RenderFolder().c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  const std::vector<Words> asked = {
      {"--status", link}, {"--resume", link}, {"--wait", link}, {"--run-chunk", link, "0"}, {"--status", link + "/."}};
  for (const Words& words : asked) {
    SCOPED_TRACE(words.front());
    const Result result = Run(words);
    EXPECT_EQ(result.status, 2) << result.out << result.error;
    EXPECT_TRUE(OneMessage(result.error)) << result.error;
    EXPECT_NE(result.error.find("the link " + link + " belongs to another user"), std::string::npos) << result.error;
  }
  EXPECT_EQ(Runs().size(), 2u) << "nothing ran again";
}

// Logs is made a part at a time from the folder reached so far: a ".."
// after a part that is not there yet would climb from a folder that the
// name does not say, and is refused before anything is made.
TEST_F(FarmResume, LogsThatClimbPastAFolderNotThereYetIsRefused) {
  const std::string logs = root_ + "/home/notyet/../../open/logs";
  ASSERT_EQ(mkdir((root_ + "/open").c_str(), 0755), 0);
  Configure("Chunk = 5\nLogs = " + logs + "\n");
  const Result result = Run(RangeCommand(1, 10));
  EXPECT_EQ(result.status, 2) << result.error;
  EXPECT_TRUE(OneMessage(result.error)) << result.error;
  EXPECT_NE(result.error.find("goes up with .. from " + root_ + "/home/notyet, which is not there yet"),
            std::string::npos)
      << result.error;
  EXPECT_FALSE(g_file_test((root_ + "/home/notyet").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test((root_ + "/open/logs").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(Runs().empty());
}

// A Logs reached through another user's link in a shared folder is not the
// user's to choose: the render is refused, and nothing is made there.
TEST_F(FarmResume, LogsThroughAnotherUsersLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user (uid 65534) needs root";
  const std::string shared = root_ + "/shared";
  const std::string theirs = root_ + "/theirs";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(symlink(theirs.c_str(), (shared + "/logs").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/logs").c_str(), 65534, 65534), 0);
  Configure("Chunk = 5\nLogs = " + shared + "/logs\n");
  const Result result = Run(RangeCommand(1, 10));
  EXPECT_EQ(result.status, 2) << result.error;
  EXPECT_NE(result.error.find("the link " + shared + "/logs belongs to another user"), std::string::npos)
      << result.error;
  GDir* dir = g_dir_open(theirs.c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(g_dir_read_name(dir), nullptr) << "a render folder was made in another user's folder";
  g_dir_close(dir);
  EXPECT_TRUE(Runs().empty());
}

// Two resumes at once: the second is told the first one's pid and runs
// nothing; --status says the render is under way, and --wait follows it to
// its end.
TEST_F(FarmResume, TwoResumesAtOnceAndOneFollowing) {
  Configure("Chunk = 5\nRetries = 0\n");
  ASSERT_EQ(Run(RangeCommand(1, 10), {{"ZANFI_RECORD_STATUS", "3"}}).status, 1);
  const std::string folder = RenderFolder();
  first_ = Start({"--resume", folder}, {{"ZANFI_RECORD_SLEEP", "1500"}});
  ASSERT_NE(first_, nullptr);
  for (int i = 0; i < 1000 && Runs().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Runs().size(), 4u);
  const std::string pid = g_subprocess_get_identifier(first_);
  Result result = Run({"--resume", folder});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error, "zanfi-farm: " + folder + " is under way in process " + pid + "\n");
  second_ = Start({"--wait", folder});
  result = Run({"--status", folder});
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_NE(result.out.find("\nzanfi-farm: running: "), std::string::npos) << result.out;
  const Result waited = Finish(second_);
  result = Finish(first_);
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(waited.status, 0) << waited.error;
  EXPECT_EQ(waited.error.rfind("zanfi-farm: 10 frames in 2 chunks, 0 failed, ", 0), 0u) << waited.error;
  EXPECT_EQ(waited.error.find('\n'), waited.error.size() - 1) << waited.error;
  EXPECT_EQ(Runs().size(), 4u);
}

// Without a terminal, as the window starts it: one notice at the start,
// counting the chunk that runs from it,
// updated in place as chunks end, and the end notice in its place; its
// Cancel ends the render as SIGTERM does.
TEST_F(FarmResume, TheNoticeFollowsTheRenderAndItsCancelEndsIt) {
  NotificationService service(true);
  if (!service.Start()) GTEST_SKIP() << "no dbus-daemon (package dbus) to run a private session bus with";
  const std::string keys = "Chunk = 1\nJobs = 1\nNotify = yes\n";
  std::ofstream(work_ + "/ZanfiFarm.conf") << "[Farm]\nRenderer = " << ZANFI_RECORDER << "\n" << keys;
  Result result =
      Run(RangeCommand(1, 3), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}, {"ZANFI_RECORD_SLEEP", "100"}});
  EXPECT_EQ(result.status, 0) << result.error;
  std::vector<NoticeCall> notices = service.Notices();
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices.front().summary, "Rendering out/walk.png");
  EXPECT_EQ(notices.front().body.rfind("0 of 3 chunks, 0 failed, 1 running", 0), 0u) << notices.front().body;
  EXPECT_EQ(notices.back().summary, "Rendered out/walk.png");
  EXPECT_EQ(notices.back().replaces, notices.front().id);
  for (std::size_t i = 1; i < notices.size(); ++i) EXPECT_EQ(notices[i].replaces, notices.front().id);

  std::system(("rm -rf '" + records_ + "'/*").c_str());
  first_ =
      Start(RangeCommand(1, 3), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}, {"ZANFI_RECORD_SLEEP", "60000"}});
  // The new render's start notice, and its answer passed on to it: the
  // Cancel comes after.
  const std::size_t before = notices.size();
  for (int i = 0; i < 1000 && (Runs().empty() || service.Notices().size() <= before); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Runs().size(), 1u);
  ASSERT_GT(service.Notices().size(), before);
  const NoticeCall start = service.Notices()[before];
  EXPECT_EQ(start.summary, "Rendering out/walk.png");
  ASSERT_TRUE(service.Sync());
  service.Invoke(start.id, "cancel");
  result = Finish(first_);
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.error;
  EXPECT_EQ(service.Notices().back().summary, "Cancelled: out/walk.png");
  EXPECT_EQ(Runs().size(), 1u);
}

}  // namespace
