// zanfi-farm's core: the arguments, the chunks, the configuration and the
// batch script's text.
#include "farm/chunk_run.h"
#include "farm/local.h"
#include "farm/plan.h"
#include "farm/render_state.h"
#include "farm/report.h"
#include "farm/slurm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

const Words kOptions = {"-aa", "yes", "-shapefx", "no", "-variablewidths", "yes"};

// The words Zanfi passes for an output and a range typed as they are.
Words Command(const std::string& output, const std::string& format, const Words& range) {
  Words words = {"-r", "/home/user/walk.anme", "-o", output};
  if (!format.empty()) words.insert(words.end(), {"-f", format});
  words.insert(words.end(), range.begin(), range.end());
  words.insert(words.end(), kOptions.begin(), kOptions.end());
  return words;
}

std::string Chunks(const FarmPlan& plan) {
  std::string text;
  for (std::size_t i = 0; i < FarmTaskCount(plan); ++i) text += (i ? " " : "") + FarmChunkName(plan, i);
  return text;
}

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
TEST(FarmPlan, CutsARangeIntoChunksOrRunsItWhole) {
  struct Case {
    const char* what;
    Words range;
    std::string format;
    long long chunk;
    long long maxTasks;
    const char* chunks;  // "all": one task, arguments unchanged
  } cases[] = {
      {"a range", {"-start", "1", "-end", "25"}, "PNG", 10, 0, "1-10 11-20 21-25"},
      {"an exact fit", {"-start", "1", "-end", "20"}, "PNG", 10, 0, "1-10 11-20"},
      {"chunk 1", {"-start", "3", "-end", "5"}, "PNG", 1, 0, "3-3 4-4 5-5"},
      {"one frame", {"-start", "7", "-end", "7"}, "PNG", 10, 0, "7-7"},
      {"frame zero", {"-start", "0", "-end", "2"}, "PNG", 2, 0, "0-1 2-2"},
      {"negative frames", {"-start", "-5", "-end", "4"}, "PNG", 4, 0, "-5--2 -1-2 3-4"},
      {"a chunk larger than the range", {"-start", "1", "-end", "3"}, "PNG", 100, 0, "1-3"},
      {"no format switch", {"-start", "1", "-end", "4"}, "", 2, 0, "1-2 3-4"},
      {"a plus sign", {"-start", "+1", "-end", "2"}, "PNG", 1, 0, "1-1 2-2"},
      {"all frames", {}, "PNG", 10, 0, "all"},
      {"free text", {"-start", "one", "-end", "9"}, "PNG", 2, 0, "all"},
      {"a number and text", {"-start", "1", "-end", "9x"}, "PNG", 2, 0, "all"},
      {"a blank in the number", {"-start", "1", "-end", "9 "}, "PNG", 2, 0, "all"},
      {"a fraction", {"-start", "1.5", "-end", "9"}, "PNG", 2, 0, "all"},
      {"beyond 32 bits", {"-start", "1", "-end", "4294967296"}, "PNG", 2, 0, "all"},
      // Both fields empty: Zanfi passes "-start -end".
      {"empty fields", {"-start", "-end"}, "PNG", 2, 0, "all"},
      {"an empty end", {"-start", "1", "-end"}, "PNG", 2, 0, "all"},
      {"start after end", {"-start", "9", "-end", "1"}, "PNG", 2, 0, "all"},
      {"SWF is one file", {"-start", "1", "-end", "9"}, "SWF", 2, 0, "all"},
      {"grown to fit 3 tasks", {"-start", "1", "-end", "100"}, "PNG", 10, 3, "1-34 35-68 69-100"},
      {"not grown when it fits",
       {"-start", "1", "-end", "100"},
       "PNG",
       10,
       10,
       "1-10 11-20 21-30 31-40 41-50 51-60 "
       "61-70 71-80 81-90 91-100"},
      {"grown to one task", {"-start", "1", "-end", "5"}, "PNG", 1, 1, "1-5"},
  };
  for (const Case& c : cases) {
    const FarmArguments arguments = FarmReadArguments(Command("/out/walk.png", c.format, c.range));
    const FarmPlan plan = FarmMakePlan(arguments, c.chunk, c.maxTasks);
    EXPECT_EQ(Chunks(plan), c.chunks) << c.what;
    if (c.maxTasks > 0) {
      EXPECT_LE(FarmTaskCount(plan), static_cast<std::size_t>(c.maxTasks)) << c.what;
    }
  }
}

TEST(FarmPlan, AnSwfNameInAnyCaseIsOneFile) {
  // ".SWF" gets no format switch from Zanfi, but is one file all the same.
  for (const char* output : {"/out/walk.SWF", "/out/walk.Swf", "walk.swf"}) {
    const FarmArguments arguments = FarmReadArguments(Command(output, "", {"-start", "1", "-end", "9"}));
    EXPECT_EQ(Chunks(FarmMakePlan(arguments, 2, 0)), "all") << output;
  }
  const FarmArguments named = FarmReadArguments(Command("/out/swf", "", {"-start", "1", "-end", "4"}));
  EXPECT_EQ(Chunks(FarmMakePlan(named, 2, 0)), "1-2 3-4");
}

TEST(FarmPlan, AHundredThousandFramesUnderAnArrayLimit) {
  const FarmArguments arguments = FarmReadArguments(Command("o.png", "PNG", {"-start", "1", "-end", "100000"}));
  const FarmPlan plan = FarmMakePlan(arguments, 10, 1001);
  ASSERT_EQ(FarmTaskCount(plan), 1000u);
  EXPECT_EQ(plan.chunk, 100);
  EXPECT_EQ(FarmFrameCount(plan), 100000);
  // Every frame once: the chunks follow each other without gap or overlap.
  long long next = 1;
  for (std::size_t i = 0; i < FarmTaskCount(plan); ++i) {
    const FarmChunk chunk = FarmChunkAt(plan, i);
    ASSERT_EQ(chunk.first, next);
    ASSERT_GE(chunk.last, chunk.first);
    next = chunk.last + 1;
  }
  EXPECT_EQ(next, 100001);
}

TEST(FarmArguments, OnlyTheTwoFrameNumbersChange) {
  const Words received = Command("/out/my walk.png", "PNG", {"-start", "1", "-end", "30"});
  const FarmArguments arguments = FarmReadArguments(received);
  EXPECT_EQ(arguments.output, "/out/my walk.png");
  EXPECT_EQ(arguments.format, "PNG");
  Words expected = received;
  expected[7] = "11";
  expected[9] = "20";
  EXPECT_EQ(FarmChunkArguments(arguments, FarmChunk{11, 20}), expected);
}

TEST(FarmArguments, AreReadInPairsAsTheRendererReadsThem) {
  // An input called "-start" is the value of -r, not the switch.
  const FarmArguments arguments =
      FarmReadArguments({"-r", "-start", "-o", "-end", "-start", "2", "-end", "4", "-aa", "yes"});
  EXPECT_EQ(arguments.output, "-end");
  ASSERT_EQ(arguments.startValue, 5u);
  ASSERT_EQ(arguments.endValue, 7u);
  EXPECT_EQ(Chunks(FarmMakePlan(arguments, 2, 0)), "2-3 4-4");
  // A switch with nothing after it is no pair; it passes on as it is.
  const FarmArguments cut = FarmReadArguments({"-r", "a", "-start"});
  EXPECT_EQ(cut.startValue, FarmNoIndex);
  EXPECT_EQ(FarmChunkArguments(cut, FarmChunk{1, 2}), (Words{"-r", "a", "-start"}));
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
TEST(FarmConfig, ReadsEveryKeyAndKeepsTheDefaults) {
  FarmConfig config;
  std::string error;
  ASSERT_TRUE(FarmParseConfig("[Farm]\nRenderer = /opt/render\n", config, error)) << error;
  EXPECT_EQ(config.renderer, "/opt/render");
  EXPECT_EQ(config.engine, FarmEngine::Local);
  EXPECT_EQ(config.chunk, 10);
  EXPECT_EQ(config.jobs, 0);
  EXPECT_EQ(config.retries, 1);
  EXPECT_EQ(config.logs, "zanfi-farm-logs");
  EXPECT_EQ(config.notify, FarmNotify::Yes);

  const char* full =
      "; a comment as the settings file writes it\n"
      "# and one as key files do\n"
      "[Farm]\n"
      "Renderer = render --quiet\n"
      "Engine = slurm\n"
      "Chunk = 25\n"
      "Jobs = 8\n"
      "Retries = 0\n"
      "Logs = /shared/logs\n"
      "Notify = no\n"
      "Partition = render\n"
      "Time = 02:00:00\n"
      "CpusPerTask = 4\n"
      "Memory = 8G\n"
      "Options = --account=anim;--qos=normal;\n";
  ASSERT_TRUE(FarmParseConfig(full, config, error)) << error;
  EXPECT_EQ(config.renderer, "render --quiet");
  EXPECT_EQ(config.engine, FarmEngine::Slurm);
  EXPECT_EQ(config.chunk, 25);
  EXPECT_EQ(config.jobs, 8);
  EXPECT_EQ(config.retries, 0);
  EXPECT_EQ(config.logs, "/shared/logs");
  EXPECT_EQ(config.notify, FarmNotify::No);
  EXPECT_EQ(config.partition, "render");
  EXPECT_EQ(config.time, "02:00:00");
  EXPECT_EQ(config.cpusPerTask, 4);
  EXPECT_EQ(config.memory, "8G");
  EXPECT_EQ(config.options, (Words{"--account=anim", "--qos=normal"}));
}

TEST(FarmConfig, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* reason;  // a part of the error
  } cases[] = {
      {"", "no [Farm] group"},
      {"[Other]\nRenderer = r\n", "no [Farm] group"},
      {"[Farm]\nChunk = 2\n", "no Renderer"},
      {"[Farm]\nRenderer =\n", "no Renderer"},
      {"[Farm]\nRenderer = r\nEngine = condor\n", "unknown Engine"},
      {"[Farm]\nRenderer = r\nChunk = 0\n", "Chunk"},
      {"[Farm]\nRenderer = r\nChunk = -3\n", "Chunk"},
      {"[Farm]\nRenderer = r\nChunk = ten\n", "Chunk"},
      {"[Farm]\nRenderer = r\nChunk = 5x\n", "Chunk"},
      {"[Farm]\nRenderer = r\nJobs = 0\n", "Jobs"},
      {"[Farm]\nRenderer = r\nJobs = many\n", "Jobs"},
      {"[Farm]\nRenderer = r\nRetries = -1\n", "Retries"},
      {"[Farm]\nRenderer = r\nCpusPerTask = 0\n", "CpusPerTask"},
      {"[Farm]\nRenderer = r\nNotify = maybe\n", "Notify"},
      {"[Farm]\nRenderer = r\nLogs =\n", "Logs"},
      {"[Farm\nRenderer = r\n", ""},
      {"[Farm]\nRenderer = r\nEngine = slu\\qrm\n", "Engine"},
      {"[Farm]\nRenderer = r\nChunk = \xff\n", "Chunk"},
      {"[Farm]\nRenderer = r\nLogs = a\\q\n", "Logs"},
      {"[Farm]\nthis line has no equals sign\n", ""},
      {"[Farm]\nRenderer = r\nNotify = start\n", "Notify"},
      {"[Farm]\nRenderer = r\nWait = 1\n", "Wait"},
      {"[Farm]\nRenderer = r\nFrames = out/walk.png\n", "Frames"},
      {"[Farm]\nRenderer = r\nFrames = out/##_##.png\n", "Frames"},
      {"[Farm]\nRenderer = r\nTimeout = 1:5\n", "Timeout"},
      {"[Farm]\nRenderer = r\nTimeout = 10s\n", "Timeout"},
      {"[Farm]\nRenderer = r\nThen = ffmpeg -i 'out\n", "Then"},
      {"[Farm]\nRenderer = r\nThen = ffmpeg {input}\n", "{input}"},
      {"[Farm]\nRenderer = r\nThen = ffmpeg -i {frames} x.mp4\n", "Frames"},
      // A value that holds a line end is quoted as it was written.
      {"[Farm]\nRenderer = r\nEngine = lo\\ncal\n", "unknown Engine 'lo\\ncal'"},
      {"[Farm]\nRenderer = r\nThen = ffmpeg 'x\\r\n", "ffmpeg 'x\\r"},
  };
  for (const Case& c : cases) {
    FarmConfig config;
    config.renderer = "untouched";
    std::string error;
    EXPECT_FALSE(FarmParseConfig(c.text, config, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " gave: " << error;
    EXPECT_FALSE(error.empty()) << c.text;
    EXPECT_EQ(error.find_first_of("\n\r"), std::string::npos) << "one line: " << error;
    EXPECT_EQ(config.renderer, "untouched") << c.text;
  }
}

TEST(FarmConfig, ReadsTheStepsAroundTheRender) {
  FarmConfig config;
  std::string error;
  ASSERT_TRUE(
      FarmParseConfig("[Farm]\nRenderer = r\nNotify = end\nWait = yes\nFrames = out/w_####.png\n"
                      "Timeout = 1:30\nThen = ffmpeg -i {frames} '{output} final.mp4'\n",
                      config, error))
      << error;
  EXPECT_EQ(config.notify, FarmNotify::End);
  EXPECT_TRUE(config.wait);
  EXPECT_EQ(config.frames, "out/w_####.png");
  EXPECT_EQ(config.timeout, 90);
  EXPECT_EQ(config.then, "ffmpeg -i {frames} '{output} final.mp4'");
  EXPECT_EQ(config.thenWords, (Words{"ffmpeg", "-i", "{frames}", "{output} final.mp4"}));
  ASSERT_TRUE(FarmParseConfig("[Farm]\nRenderer = r\n", config, error)) << error;
  EXPECT_FALSE(config.wait);
  EXPECT_EQ(config.timeout, 0);
  EXPECT_TRUE(config.thenWords.empty());
}

TEST(FarmConfig, TakesAPathThatIsNotUtf8AsItIs) {
  FarmConfig config;
  std::string error;
  ASSERT_TRUE(FarmParseConfig("[Farm]\nRenderer = /opt/r\xe9ndu/render\nLogs = /l\xe9gs\n", config, error)) << error;
  EXPECT_EQ(config.renderer, "/opt/r\xe9ndu/render");
  EXPECT_EQ(config.logs, "/l\xe9gs");
}

TEST(FarmConfig, IsLookedForInOrder) {
  EXPECT_EQ(FarmConfigPlaces("/etc/mine.conf", "/work", "/xdg"),
            (Words{"/etc/mine.conf", "/work/ZanfiFarm.conf", "/xdg/zanfi/farm.conf"}));
  // Empty values are no place.
  EXPECT_EQ(FarmConfigPlaces("", "/work", "/home/u/.config"),
            (Words{"/work/ZanfiFarm.conf", "/home/u/.config/zanfi/farm.conf"}));
  EXPECT_EQ(FarmConfigPlaces(nullptr, "/work", ""), (Words{"/work/ZanfiFarm.conf"}));
}

// One rule for every value, UTF-8 or not: GKeyFile's escapes are read, the
// bytes are kept; a byte-order mark before the group is taken.
TEST(FarmConfig, ReadsEveryValueByTheOneRule) {
  struct Case {
    const char* what;
    std::string text;
    std::string renderer;
    Words options;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF[Farm]\nRenderer = /r\n", "/r", {}},
      {"a byte-order mark and a comment", "\xEF\xBB\xBF; mine\n[Farm]\nRenderer = /r\n", "/r", {}},
      {"Options not UTF-8",
       "[Farm]\nRenderer = /r\nOptions = --comment=r\xE9nd;--qos=x\n",
       "/r",
       {"--comment=r\xE9nd", "--qos=x"}},
      {"a backslash in UTF-8", "[Farm]\nRenderer = /a\\\\b\n", "/a\\b", {}},
      {"a backslash not in UTF-8", "[Farm]\nRenderer = /\xE9\\\\b\n", "/\xE9\\b", {}},
      {"the other escapes", "[Farm]\nRenderer = /a\\sb\\tc\n", "/a b\tc", {}},
      {"an escaped ';' in Options",
       "[Farm]\nRenderer = /r\nOptions = --comment=a\\;b; --x ;\n",
       "/r",
       {"--comment=a;b", "--x"}},
  };
  for (const Case& c : cases) {
    FarmConfig config;
    std::string error;
    ASSERT_TRUE(FarmParseConfig(c.text, config, error)) << c.what << ": " << error;
    EXPECT_EQ(config.renderer, c.renderer) << c.what;
    EXPECT_EQ(config.options, c.options) << c.what;
  }
}

// A bare name is never looked for in the working folder, whatever PATH
// holds; a name with a '/' is the one path.
TEST(FarmRenderer, IsLookedForOnlyInAbsolutePlaces) {
  struct Case {
    const char* renderer;
    const char* path;
    Words candidates;
  } cases[] = {
      {"render", "/usr/bin:/opt/bin/", {"/usr/bin/render", "/opt/bin/render"}},
      {"render", "::/usr/bin:.:bin:./x", {"/usr/bin/render"}},
      {"render", ".", {}},
      {"render", nullptr, {}},
      {"/opt/render", ".:/usr/bin", {"/opt/render"}},
      {"bin/render", "/usr/bin", {"/work/bin/render"}},
      {"", "/usr/bin", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FarmRendererCandidates(c.renderer, c.path, "/work"), c.candidates) << c.renderer << " " << c.path;
}

TEST(FarmConfig, IsTrustedOnlyFromTheUserOrRootAndWritableByNoOneElse) {
  const uid_t me = 1000;
  struct Case {
    uid_t owner;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {me, 0644, true}, {me, 0600, true},    {0, 0644, true},     {me, 0664, false}, {me, 0646, false},
      {0, 0666, false}, {1001, 0644, false}, {1001, 0600, false}, {me, 0755, true},  {me, 0620, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FarmConfigTrusted(c.owner, S_IFREG | c.mode, me), c.trusted) << c.owner << " " << std::oct << c.mode;
}

// ---------------------------------------------------------------------------
// Slurm's texts
// ---------------------------------------------------------------------------
TEST(FarmSlurm, ReadsWhatTheClusterAnswers) {
  EXPECT_EQ(FarmMaxArraySize("Configuration data as of ...\nMaxArraySize            = 1001\nMaxJobCount = 10000\n"),
            1001);
  EXPECT_EQ(FarmMaxArraySize("MaxJobCount = 10000\n"), 0);
  EXPECT_EQ(FarmMaxArraySize("MaxArraySize = none\n"), 0);
  struct Case {
    const char* answer;
    const char* id;  // null: not an answer
    const char* cancel;
  } cases[] = {
      {"4711\n", "4711", "scancel 4711"},
      {"4712;render\n", "4712", "scancel -M render 4712"},
      {"submit filter: using account anim\n4713\n", "4713", "scancel 4713"},
      {"", nullptr, nullptr},
      {"\n", nullptr, nullptr},
      {"sbatch: error: x\n", nullptr, nullptr},
      {"12a\n", nullptr, nullptr},
      {";cluster", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string id = "kept";
    std::string cluster;
    EXPECT_EQ(FarmParseJobId(c.answer, id, cluster), c.id != nullptr) << c.answer;
    if (c.id == nullptr) {
      EXPECT_EQ(id, "kept") << c.answer;
    } else {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(FarmCancelCommand(id, cluster), c.cancel);
    }
  }
}

TEST(FarmSlurm, SubmitsOneArrayWithTheConfiguredKeys) {
  FarmConfig config;
  config.jobs = 4;
  config.partition = "render";
  config.time = "1:00:00";
  config.cpusPerTask = 2;
  config.memory = "4G";
  config.options = {"--account=anim"};
  EXPECT_EQ(FarmSbatchArguments(config, 24, "/work", "zanfi-walk.png", "/work/logs", "/work/logs/s.sh"),
            (Words{"--parsable", "--array=0-23%4", "--chdir=/work", "--job-name=zanfi-walk.png",
                   "--output=/work/logs/slurm-%a.log", "--partition=render", "--time=1:00:00", "--cpus-per-task=2",
                   "--mem=4G", "--account=anim", "/work/logs/s.sh"}));
  EXPECT_EQ(FarmSbatchArguments(FarmConfig{}, 1, "/w", "zanfi-render", "/w/l", "/w/l/s.sh"),
            (Words{"--parsable", "--array=0-0", "--chdir=/w", "--job-name=zanfi-render", "--output=/w/l/slurm-%a.log",
                   "/w/l/s.sh"}));
  EXPECT_EQ(FarmJobName(FarmReadArguments({"-o", "/out/walk.png"})), "zanfi-walk.png");
  EXPECT_EQ(FarmJobName(FarmReadArguments({"-r", "in"})), "zanfi-render");
  // A long name is cut, and not inside a character: "é" is two bytes.
  const std::string longName = std::string(63, 'a') + "\xc3\xa9" + std::string(200, 'b') + ".png";
  EXPECT_EQ(FarmJobName(FarmReadArguments({"-o", "/out/" + longName})), "zanfi-" + std::string(63, 'a'));
}

// The job's name goes into the names of the script, the job record and the
// render's folder, and Slurm's own: every byte that would break a line, a
// path Slurm logs into or a name a terminal shows is one '_' in all of them.
TEST(FarmSlurmText, TheJobsNameCarriesNoControlByteNoBackslashAndNoByteThatIsNotUtf8) {
  struct Case {
    std::string output;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/out/walk\nrun.png", "zanfi-walk_run.png"}, {"/out/walk\rrun.png", "zanfi-walk_run.png"},
      {"/out/walk\n\x7f.png", "zanfi-walk__.png"},  {"/out/r\xffndu.png", "zanfi-r_ndu.png"},
      {"/out/r\xc3ndu.png", "zanfi-r_ndu.png"},     {"/out/r\xc3\xa9ndu.png", "zanfi-r\xc3\xa9ndu.png"},
      {"/out/a\\b.png", "zanfi-a_b.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(FarmJobName(FarmReadArguments({"-o", c.output})), c.name);
  }
}

// A private folder for the scripts that are run.
class FarmScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(g_tmp()) + "/zanfi-farm-script.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  static const char* g_tmp() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs a command with sh; its exit status, and its output in `output`.
  static int Shell(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The state of a Slurm render of `words` in this folder, its working
  // folder and its logs both.
  void WriteState(const Words& words, const FarmPlan& plan, long long retries, const std::string& renderer) {
    FarmState state;
    state.arguments = words;
    state.plan = plan;
    state.config.renderer = renderer;
    state.config.engine = FarmEngine::Slurm;
    state.config.retries = retries;
    state.workingFolder = folder_;
    clock_gettime(CLOCK_REALTIME_COARSE, &state.firstStart);
    Write("zanfi-farm.state", FarmStateText(state), 0644);
  }

  // What a task of the script logged, its own lines left out.
  std::string Logged(const FarmPlan& plan, std::size_t task) const {
    std::ifstream file(folder_ + "/" + FarmLogName(plan, task));
    std::string words;
    for (std::string line; std::getline(file, line);)
      if (line.rfind("zanfi-farm: ", 0) != 0) words += line + "\n";
    return words;
  }

  std::string folder_;
};

// A renderer that prints its arguments one a line and fails as often as
// the file "fails" in its folder says.
constexpr const char* kEchoRenderer =
    "#!/bin/sh\n"
    "for word in \"$@\"; do printf '%s\\n' \"$word\"; done\n"
    "folder=$(dirname \"$0\")\n"
    "left=$(cat \"$folder/fails\" 2>/dev/null || echo 0)\n"
    "if [ \"$left\" -gt 0 ]; then echo $((left - 1)) > \"$folder/fails\"; exit 7; fi\n";

// The script every task of a Slurm array runs, run here as Slurm runs it,
// in the working folder with SLURM_ARRAY_TASK_ID set: the built zanfi-farm
// at its path runs the task's chunk from the state beside the logs.
TEST_F(FarmScript, RunsTheTasksChunkByZanfiFarmsPathWithTheWordsAsReceived) {
  const std::string renderer = Write("it's a renderer", kEchoRenderer, 0755);
  // Words with everything a shell would make something of.
  const Words received = {
      "-r", "/my walk's/$HOME.anme", "-o", "`out` \"x\".png", "-start", "-4", "-end", "25", "-aa", "yes;no", "-x", "*"};
  const FarmArguments arguments = FarmReadArguments(received);
  const FarmPlan plan = FarmMakePlan(arguments, 10, 0);
  ASSERT_EQ(Chunks(plan), "-4-5 6-15 16-25");
  WriteState(received, plan, 1, renderer);
  const std::string script = Write("task.sh", FarmBatchScript(ZANFI_FARM, folder_), 0644);
  std::string output;
  ASSERT_EQ(Shell("sh -n '" + script + "' 2>&1", output), 0) << output;

  for (std::size_t task = 0; task < FarmTaskCount(plan); ++task) {
    const int status = Shell("SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " sh '" + script + "' 2>&1", output);
    EXPECT_EQ(status, 0) << output;
    std::string expected;
    for (const std::string& word : FarmChunkArguments(arguments, FarmChunkAt(plan, task))) expected += word + "\n";
    EXPECT_EQ(Logged(plan, task), expected) << "task " << task;
  }
  // The log's last line says how the run ended.
  std::ifstream log(folder_ + "/-0004-0005.log");
  std::string line;
  std::string last;
  while (std::getline(log, line)) last = line;
  EXPECT_EQ(last.rfind("zanfi-farm: frames -4-5, run 1 of 2: exit status 0, ", 0), 0u) << last;
  // A task the plan does not hold is refused.
  EXPECT_EQ(Shell("SLURM_ARRAY_TASK_ID=3 sh '" + script + "' 2>/dev/null", output), 2);
  // Without a task id it refuses to guess.
  EXPECT_NE(Shell("env -u SLURM_ARRAY_TASK_ID sh '" + script + "' 2>/dev/null", output), 0);
  // Its size does not grow with the tasks.
  const FarmPlan many = FarmMakePlan(FarmReadArguments({"-r", "in", "-start", "1", "-end", "100000"}), 1, 0);
  EXPECT_EQ(FarmTaskCount(many), 100000u);
  EXPECT_LT(FarmBatchScript(ZANFI_FARM, folder_).size(), 1024u);
}

// A node without zanfi-farm at the path it was submitted from: the task
// fails with one line that names the node and the path.
TEST_F(FarmScript, ANodeWithoutZanfiFarmFailsItsTaskSayingSo) {
  const std::string missing = folder_ + "/no/zanfi-farm";
  const std::string script = Write("task.sh", FarmBatchScript(missing, folder_), 0644);
  std::string output;
  EXPECT_EQ(Shell("SLURMD_NODENAME=node7 SLURM_ARRAY_TASK_ID=0 sh '" + script + "'", output), 127);
  EXPECT_EQ(output, "zanfi-farm: node node7 has no zanfi-farm at " + missing +
                        "; the nodes need zanfi-farm, as they need the renderer\n");
}

// No word of the script is a tool looked up in PATH: with "." in PATH, a
// shared working folder could otherwise put its own "date" in. Each
// command is one of sh's own or the absolute path of zanfi-farm.
TEST_F(FarmScript, RunsNoToolByABareName) {
  const std::string script = FarmBatchScript("/opt/zanfi/bin/zanfi-farm", "/l/render");
  const std::vector<std::string> builtins = {"if", "then", "fi", "[", "echo", "exit", "exec"};
  std::istringstream lines(script);
  for (std::string text; std::getline(lines, text);) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream words(text);
    std::string first;
    words >> first;
    const bool assignment = first.find('=') != std::string::npos;
    const bool builtin = std::find(builtins.begin(), builtins.end(), first) != builtins.end();
    EXPECT_TRUE(assignment || builtin) << text;
    if (first == "exec") {
      std::string program;
      words >> program;
      EXPECT_EQ(program, "\"$farm\"") << text;
    }
  }
  EXPECT_NE(script.find("farm='/opt/zanfi/bin/zanfi-farm'\n"), std::string::npos) << script;
}

TEST_F(FarmScript, RunsAgainAfterAFailureUpToRetriesTimes) {
  const std::string renderer = Write("render", kEchoRenderer, 0755);
  const Words received = {"-r", "in", "-start", "1", "-end", "2"};
  const FarmPlan plan = FarmMakePlan(FarmReadArguments(received), 2, 0);
  struct Case {
    long long retries;
    int fails;
    int status;
    int runs;
  } cases[] = {{1, 1, 0, 2}, {1, 2, 1, 2}, {0, 1, 1, 1}, {3, 2, 0, 3}, {2, 0, 0, 1}};
  const std::string script = Write("task.sh", FarmBatchScript(ZANFI_FARM, folder_), 0644);
  for (const Case& c : cases) {
    Write("fails", std::to_string(c.fails) + "\n", 0644);
    std::remove((folder_ + "/" + FarmLogName(plan, 0)).c_str());
    std::remove((folder_ + "/" + FarmChunkRecordName(plan, 0)).c_str());
    WriteState(received, plan, c.retries, renderer);
    std::string output;
    const int status = Shell("SLURM_ARRAY_TASK_ID=0 sh '" + script + "' 2>/dev/null", output);
    output = Logged(plan, 0);
    EXPECT_EQ(status, c.status) << c.retries << " " << c.fails;
    // Each run prints its six words.
    int lines = 0;
    for (char ch : output) lines += ch == '\n';
    EXPECT_EQ(lines, 6 * c.runs) << c.retries << " " << c.fails;
  }
  // A range run whole gets the words unchanged.
  const Words swf = {"-r", "in", "-o", "x.swf", "-f", "SWF", "-start", "1", "-end", "9"};
  Write("fails", "0\n", 0644);
  const FarmPlan whole = FarmMakePlan(FarmReadArguments(swf), 2, 0);
  WriteState(swf, whole, 0, renderer);
  std::string output;
  EXPECT_EQ(Shell("SLURM_ARRAY_TASK_ID=0 sh '" + script + "'", output), 0);
  EXPECT_EQ(Logged(whole, 0), "-r\nin\n-o\nx.swf\n-f\nSWF\n-start\n1\n-end\n9\n");
}

// Log names sort as the frames do, on both engines.
TEST(FarmChunks, NameTheirLogsByFramesPaddedToSort) {
  struct Case {
    const char* start;
    const char* end;
    long long chunk;
    std::size_t task;
    const char* name;
  } cases[] = {
      {"1", "100", 10, 5, "0051-0060.log"},
      {"1", "100", 10, 9, "0091-0100.log"},
      {"1", "123456", 100000, 1, "100001-123456.log"},
      {"-12", "3", 10, 0, "-0012--0003.log"},
      {"-12", "3", 10, 1, "-0002-0003.log"},
      {"-12345", "-1", 20000, 0, "-12345--00001.log"},
      {"x", "4", 10, 0, "all.log"},
  };
  for (const Case& c : cases) {
    const FarmPlan plan = FarmMakePlan(FarmReadArguments({"-start", c.start, "-end", c.end}), c.chunk, 0);
    EXPECT_EQ(FarmLogName(plan, c.task), c.name) << c.start << ".." << c.end;
  }
  const FarmPlan plan = FarmMakePlan(FarmReadArguments({"-start", "1", "-end", "1000"}), 7, 0);
  for (std::size_t task = 1; task < FarmTaskCount(plan); ++task)
    EXPECT_LT(FarmLogName(plan, task - 1), FarmLogName(plan, task));
}

// The table of keys is the one place a key is added: its default reads
// back through its own check, and zanfi-farm(1) documents every one.
TEST(FarmConfigKeys, EachKeyHasItsDefaultItsWordsAndItsPlaceInTheManual) {
  std::ifstream file(std::string(ZANFI_SOURCE_DIR) + "/docs/zanfi-farm.1");
  std::stringstream text;
  text << file.rdbuf();
  const std::string manual = text.str();
  ASSERT_FALSE(manual.empty());
  std::istringstream lines(manual);
  std::vector<std::string> marked;  // the words of every .B and .BR line
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".B ", 0) != 0 && line.rfind(".BR ", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(' ') + 1));
    for (std::string word; words >> word;) marked.push_back(word);
  }
  const FarmConfig defaults = FarmConfigDefaults();
  for (const FarmKey& key : FarmConfigKeys()) {
    SCOPED_TRACE(key.name);
    EXPECT_NE(std::find(marked.begin(), marked.end(), key.name), marked.end()) << "not in zanfi-farm(1)";
    EXPECT_NE(std::string(key.manual), "");
    FarmConfig read = FarmConfigDefaults();
    std::string error;
    if (*key.fallback != '\0') {
      EXPECT_TRUE(key.read(key.fallback, read, error)) << error;
    }
    if (!key.list) {
      EXPECT_EQ(key.write(read), key.write(defaults));
    }
  }
  EXPECT_EQ(defaults.chunk, 10);
  EXPECT_EQ(defaults.retries, 1);
  EXPECT_EQ(defaults.logs, "zanfi-farm-logs");
  EXPECT_EQ(defaults.engine, FarmEngine::Local);
  EXPECT_EQ(defaults.notify, FarmNotify::Yes);
  // A resume keeps the engine it was submitted on, and takes the rest as
  // configured now.
  FarmConfig now = defaults;
  now.retries = 4;
  FarmConfig kept = defaults;
  kept.engine = FarmEngine::Slurm;
  kept.retries = 0;
  const FarmConfig resumed = FarmConfigResumed(now, kept);
  EXPECT_EQ(resumed.engine, FarmEngine::Slurm);
  EXPECT_EQ(resumed.retries, 4);
}

// One rule for both engines and every reader: at a render's end a chunk
// still running was cut off, and one still pending never started.
TEST(FarmTexts, TheTallyCountsEachOutcomeByOneRule) {
  using O = FarmOutcome;
  struct Case {
    std::vector<FarmOutcome> outcomes;
    bool signalled;
    std::size_t done, failed, cutOff, notStarted;
    bool cancelled;
  } cases[] = {
      {{O::Done, O::Done}, false, 2, 0, 0, 0, false},
      {{O::Done, O::Failed, O::TimedOut}, false, 1, 2, 0, 0, false},
      {{O::Done, O::Running, O::Pending, O::NotStarted}, false, 1, 0, 1, 2, true},
      {{O::Cancelled, O::NotStarted}, false, 0, 0, 1, 1, true},
      {{O::Done, O::NotStarted}, true, 1, 0, 0, 1, true},
      {{}, false, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const FarmTally tally = FarmTallyOf(c.outcomes, c.signalled);
    EXPECT_EQ(tally.done, c.done);
    EXPECT_EQ(tally.failed, c.failed);
    EXPECT_EQ(tally.cutOff, c.cutOff);
    EXPECT_EQ(tally.notStarted, c.notStarted);
    EXPECT_EQ(tally.cancelled, c.cancelled);
  }
}

TEST(FarmTexts, SayWhatHappened) {
  const FarmArguments arguments = FarmReadArguments({"-o", "w.png", "-start", "1", "-end", "240"});
  const FarmPlan plan = FarmMakePlan(arguments, 10, 0);
  FarmTally failed;
  failed.failed = 2;
  EXPECT_EQ(FarmSummary(plan, failed, 61.25, "/w/logs/j"),
            "zanfi-farm: 240 frames in 24 chunks, 2 failed, 61.2 s; logs in /w/logs/j");
  EXPECT_EQ(FarmSummary(FarmMakePlan(FarmReadArguments({"-o", "w.png"}), 10, 0), FarmTally{}, 1.0, "L"),
            "zanfi-farm: all frames in 1 chunk, 0 failed, 1.0 s; logs in L");
  FarmTally cancelled;
  cancelled.cancelled = true;
  cancelled.done = 2;
  cancelled.cutOff = 2;
  cancelled.notStarted = 20;
  EXPECT_EQ(FarmSummary(plan, cancelled, 1.23, "L"),
            "zanfi-farm: cancelled: 240 frames in 24 chunks, 2 done, 2 cut off, 20 not started, 0 failed, 1.2 s; "
            "logs in L");
  FarmTally faults;
  faults.failed = 24;
  faults.startFailure = "cannot start /r: Exec format error";
  faults.writeFailure = "cannot write L/0001-0010.log: No space left on device";
  EXPECT_EQ(FarmSummary(plan, faults, 0, "L"),
            "zanfi-farm: 240 frames in 24 chunks, 24 failed, 0.0 s; logs in L; cannot start /r: Exec format error; "
            "cannot write L/0001-0010.log: No space left on device");
  EXPECT_EQ(FarmNoticeBody(plan, FarmTally{}), "240 frames in 24 chunks, 0 failed");
  EXPECT_EQ(FarmNoticeBody(plan, cancelled), "240 frames in 24 chunks, 2 done, 2 cut off, 20 not started, 0 failed");
  EXPECT_EQ(FarmNoticeTitle("w.png", FarmTally{}), "Rendered w.png");
  EXPECT_EQ(FarmNoticeTitle("w.png", failed), "Rendered with failures: w.png");
  EXPECT_EQ(FarmNoticeTitle("", cancelled), "Cancelled: render");
  EXPECT_EQ(FarmNoticeWaiting("w.png"), "Waiting: w.png");
  EXPECT_EQ(FarmWaitingLine(1), "zanfi-farm: waiting: 1 render ahead");
  EXPECT_EQ(FarmWaitingLine(2), "zanfi-farm: waiting: 2 renders ahead");
  EXPECT_EQ(FarmRunEnd("1-10", 2, 3, 0, 3.25), "zanfi-farm: frames 1-10, run 2 of 3: exit status 0, 3.2 s");
  EXPECT_EQ(FarmRunEnd("all", 1, 1, SIGTERM, 0.5), "zanfi-farm: frames all, run 1 of 1: killed by signal 15, 0.5 s");
  EXPECT_EQ(FarmSubmitted("4711", 24, "scancel 4711"),
            "zanfi-farm: submitted job 4711 (24 chunks); cancel with: scancel 4711");

  const std::string record =
      FarmJobRecord("4711", "scancel 4711", FarmMakePlan(arguments, 100, 0), "/w", "/w/logs/s.sh");
  for (const char* line : {"[Job]", "Engine=slurm", "Id=4711", "Folder=/w", "Cancel=scancel 4711",
                           "Script=/w/logs/s.sh", "Chunks=3", "[Chunks]", "0=1-100", "1=101-200", "2=201-240"})
    EXPECT_NE(record.find(std::string(line) + "\n"), std::string::npos) << line << " in\n" << record;
}

}  // namespace
