// zanfi-farm's render state and its steps: the state file, the chunk
// records, the ranges and texts made from them, the retry's start, and the
// Frames, Timeout and Then values.
#include "farm/render_state.h"

#include "farm/report.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "farm/config.h"

namespace {

using Words = std::vector<std::string>;
using O = FarmOutcome;

// Braces fill the fields in the order split, start, end, chunk, so a plan made here is split. Task
// n covers the frames from start + n * chunk on, which makes task 5 of Plan(1, 300, 10) the frames
// 51 to 60.
FarmPlan Plan(long long start, long long end, long long chunk) { return FarmPlan{true, start, end, chunk}; }
// A plan with its default values is one that is not split. It stands for a single task with index
// 0, written as "all" in file names and as "all frames" in texts.
const FarmPlan kWhole = FarmPlan{};
// 1..300 in chunks of 10: 30 tasks.
const FarmPlan k300 = Plan(1, 300, 10);

// Outcomes for 30 tasks: every one `rest`, the listed tasks as given.
std::vector<FarmOutcome> Outcomes(std::size_t count, FarmOutcome rest,
                                  const std::vector<std::pair<std::size_t, FarmOutcome>>& set) {
  // The listed indexes are not checked against count, so each has to be below it. An index listed
  // twice keeps the later outcome.
  std::vector<FarmOutcome> outcomes(count, rest);
  for (const auto& one : set) outcomes[one.first] = one.second;
  return outcomes;
}

// A valid state that the tests alter one part at a time. The damaged-text cases lean on its
// values: the range ends at 300, so Start=400 breaks it, and without submissions the list of Slurm
// jobs is written with nothing after "Jobs=".
FarmState Sample() {
  FarmState state;
  state.arguments = {"-r", "/home/user/walk.anme", "-o", "/out/walk.png", "-start", "1", "-end", "300"};
  state.plan = k300;
  state.config.renderer = "/opt/studio/bin/renderer";
  state.config.logs = "zanfi-farm-logs";
  state.workingFolder = "/home/user/project";
  return state;
}

// ---------------------------------------------------------------------------
// The state file
// ---------------------------------------------------------------------------
TEST(FarmState, ComesBackExactlyAsItWasWritten) {
  // Each row puts words that a line-based key file could easily spoil through the writer and the
  // reader. The bytes matter here, not the meaning: a lone \xff is not UTF-8, a word with ";" must
  // not fall apart into two list items, and a literal "base64:" must not be taken for the marker
  // of an encoded value.
  struct Case {
    const char* what;
    Words arguments;
    Words options;
    std::vector<FarmSubmission> submissions;
  } cases[] = {
      {"plain words", {"-r", "a.anme", "-o", "out.png"}, {"--qos=low"}, {}},
      {"no words at all", {}, {}, {}},
      {"an empty word", {"", "-o", ""}, {""}, {}},
      {"a word that is not UTF-8", {"/out/\xe9t\xe9.png", "\xff", "\xc3"}, {"\x80"}, {}},
      {"newlines, tabs and CRs", {"two\nlines", "\ttab", "cr\r", "\n"}, {}, {}},
      {"list separators and escapes", {";", "a;b", "\\", "back\\slash\\", "\\;", "\\n", "\\s"}, {"a;b"}, {}},
      {"comment and group marks", {"#", "# not a comment", "[Plan]", "Key=value", "="}, {}, {}},
      {"blanks at either end", {" lead", "trail ", " ", "  "}, {}, {}},
      {"the base64 marker itself", {"base64:", "base64:aGk=", "base64"}, {}, {}},
      {"a form feed or vertical tab at either end", {"\f2\n", "\va", "a\f", "\v", "\f"}, {"\f"}, {}},
      {"a control character and DEL", {"\x01", "\x7f", "a\x1b[0m"}, {}, {}},
      {"UTF-8 words", {"/out/\xc3\xa9t\xc3\xa9.png", "\xe2\x82\xac"}, {}, {}},
      {"one submission", {"-o", "x.png"}, {}, {{"1234", ""}}},
      {"submissions with and without Then",
       {"-o", "x.png"},
       {},
       {{"1234", "1235"}, {"1240", ""}, {"1250;cluster", "1251;cluster"}}},
  };
  for (const Case& c : cases) {
    FarmState state = Sample();
    state.arguments = c.arguments;
    state.config.options = c.options;
    state.config.engine = FarmEngine::Slurm;
    // The runs of #, the braces and the quotes in these two values also go through the file, so
    // single values are tried beside the lists.
    state.config.frames = "out/walk_#####.png";
    state.config.then = "ffmpeg -i {frames} '{output}.mp4'";
    state.config.timeout = 90;
    // The first argument of the row is passed here too, so the same awkward word is tested in a
    // second list. A row without arguments uses "x" instead, because index 0 of an empty vector
    // must not be read.
    state.sbatchArguments = {"--parsable", "--array=0-29%4", "--chdir=/home/user/a;b",
                             c.arguments.empty() ? "x" : c.arguments[0]};
    state.submissions = c.submissions;
    const std::string text = FarmStateText(state);
    FarmState read;
    std::string error;
    // An ASSERT leaves the whole test at the first row that cannot be read, since comparing a
    // state that was not filled would only add noise. The text is printed with the reason so that
    // the spoiled line can be seen.
    ASSERT_TRUE(FarmParseState(text, read, error)) << c.what << ": " << error << "\n" << text;
    EXPECT_EQ(read.arguments, state.arguments) << c.what;
    EXPECT_EQ(read.config.options, state.config.options) << c.what;
    EXPECT_EQ(read.sbatchArguments, state.sbatchArguments) << c.what;
    // The sizes have to agree before the loop below, which indexes both vectors with the same i.
    ASSERT_EQ(read.submissions.size(), state.submissions.size()) << c.what;
    for (std::size_t i = 0; i < state.submissions.size(); ++i) {
      EXPECT_EQ(read.submissions[i].job, state.submissions[i].job) << c.what;
      EXPECT_EQ(read.submissions[i].thenJob, state.submissions[i].thenJob) << c.what;
    }
    // Written again, the text is the same: nothing was lost on the way.
    EXPECT_EQ(FarmStateText(read), text) << c.what;
  }
}

TEST(FarmState, KeepsEveryValueOfThePlanAndTheConfiguration) {
  FarmState state = Sample();
  // A negative start shows that frame numbers keep their sign, whereas a count such as Jobs is
  // refused when it is negative.
  state.plan = Plan(-20, 4000, 7);
  FarmConfig& config = state.config;
  // The byte \xff makes this single value invalid as UTF-8, so byte-exact storage is tested
  // outside the lists as well. The logs folder below ends in a blank and a newline for a similar
  // reason: both would vanish if the value were written raw and trimmed.
  config.renderer = "/opt/My Studio/renderer\xff";
  config.engine = FarmEngine::Slurm;
  config.chunk = 7;
  config.jobs = 4;
  config.retries = 3;
  config.timeout = 3600;
  config.frames = "out/100%_####.png";
  config.then = "sh -c 'echo {first}'";
  config.notify = FarmNotify::No;
  config.logs = "/tmp/logs \n";
  config.partition = "gpu";
  config.time = "1:00:00";
  config.cpusPerTask = 8;
  config.memory = "4G";
  state.workingFolder = "/home/\xe9";
  FarmState read;
  std::string error;
  ASSERT_TRUE(FarmParseState(FarmStateText(state), read, error)) << error;
  EXPECT_TRUE(read.plan.split);
  EXPECT_EQ(read.plan.start, -20);
  EXPECT_EQ(read.plan.end, 4000);
  EXPECT_EQ(read.plan.chunk, 7);
  EXPECT_EQ(read.config.renderer, config.renderer);
  EXPECT_EQ(read.config.engine, FarmEngine::Slurm);
  EXPECT_EQ(read.config.chunk, 7);
  EXPECT_EQ(read.config.jobs, 4);
  EXPECT_EQ(read.config.retries, 3);
  EXPECT_EQ(read.config.timeout, 3600);
  EXPECT_EQ(read.config.frames, config.frames);
  EXPECT_EQ(read.config.then, config.then);
  EXPECT_EQ(read.config.notify, FarmNotify::No);
  EXPECT_EQ(read.config.logs, config.logs);
  EXPECT_EQ(read.config.partition, "gpu");
  EXPECT_EQ(read.config.time, "1:00:00");
  EXPECT_EQ(read.config.cpusPerTask, 8);
  EXPECT_EQ(read.config.memory, "4G");
  EXPECT_EQ(read.workingFolder, state.workingFolder);
  // A plan that is not split stays so.
  state.plan = kWhole;
  // The state still holds the split plan of the first parse, so finding split false afterwards
  // shows that a successful parse overwrites old values and does not merely add to them.
  ASSERT_TRUE(FarmParseState(FarmStateText(state), read, error)) << error;
  EXPECT_FALSE(read.plan.split);
}

// The sample's text with one line replaced (or dropped, for an empty
// replacement), found by its start.
std::string WithLine(const std::string& text, const std::string& start, const std::string& line) {
  // The newline in front ties the match to the start of a line, so "Start=" cannot match inside
  // another key or value. It also means that the very first line of the text is not found. With
  // several matches only the first is replaced.
  const std::size_t at = text.find("\n" + start);
  // A start that is not found leaves the text as it was. In the refusal tests a mistyped key
  // therefore shows up as a failure, because the undamaged text is accepted.
  if (at == std::string::npos) return text;
  // The search begins just after the newline that was matched, so it stops at the end of the first
  // line found, even if the start given contains a newline itself. The line must be closed by a
  // newline, because the rest of the text is cut from there.
  const std::size_t end = text.find('\n', at + 1);
  // With "a\nKey=1\nb\n", start "Key=" and line "Key=2", at is 1 and end is 7: the head "a\n", the
  // new line with its newline and the tail "b\n" give "a\nKey=2\nb\n". When a line is dropped no
  // newline is added, so no blank line is left behind.
  return text.substr(0, at + 1) + line + (line.empty() ? "" : "\n") + text.substr(end + 1);
}

TEST(FarmState, RefusesADamagedTextWithOneLine) {
  const std::string good = FarmStateText(Sample());
  // Most rows spoil one line of a good text, so the refusal can be put down to that line. The
  // value 4294967296 is 2 to the power of 32 and would become 0 if it were cut to 32 bits.
  // "Jobs=\n" matches just a Jobs key with nothing after it, which tells the list of Slurm jobs
  // from the count of the same name.
  struct Case {
    const char* what;
    std::string text;
    const char* says;  // a part of the reason
  } cases[] = {
      {"empty", "", "Version"},
      {"not a key file", "just words\n", ""},
      {"cut in half", good.substr(0, good.size() / 2), ""},
      {"no version", WithLine(good, "Version=", ""), "Version"},
      {"a version from the future", WithLine(good, "Version=", "Version=2"), "version 2"},
      {"version zero", WithLine(good, "Version=", "Version=0"), "Version"},
      {"a bad number", WithLine(good, "Start=", "Start=1x"), "Start"},
      {"a fraction", WithLine(good, "Retries=", "Retries=1.5"), "Retries"},
      {"a negative count", WithLine(good, "Jobs=", "Jobs=-1"), "Jobs"},
      {"beyond 32 bits", WithLine(good, "End=", "End=4294967296"), "End"},
      {"chunk 0 in a split plan", WithLine(WithLine(good, "Chunk=10\n[Farm]", ""), "Chunk=", "Chunk=0"), "Plan"},
      {"start after end", WithLine(good, "Start=", "Start=400"), "not a plan"},
      {"split not a boolean", WithLine(good, "Split=", "Split=maybe"), "Split"},
      {"unknown engine", WithLine(good, "Engine=", "Engine=cloud"), "cloud"},
      {"no renderer", WithLine(good, "Renderer=", ""), "Renderer"},
      {"no Then key", WithLine(good, "Then=", ""), "Then"},
      {"no [Slurm] jobs", WithLine(good, "Jobs=\n", ""), "Jobs"},
      {"jobs without their Then list", WithLine(good, "Jobs=\n", "Jobs=12;"), "differ"},
      {"damaged base64", WithLine(good, "Folder=", "Folder=base64:@@@@"), "base64"},
      {"base64 with nothing", WithLine(good, "Folder=", "Folder=base64:"), "base64"},
      {"not UTF-8 outside base64", WithLine(good, "Folder=", "Folder=\xff"), "Folder"},
  };
  for (const Case& c : cases) {
    FarmState state = Sample();
    // A mark in the output shows whether a refused text changed the state. The parser has to leave
    // the caller's state alone until the whole text has proved good.
    state.workingFolder = "untouched";
    std::string error;
    EXPECT_FALSE(FarmParseState(c.text, state, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(error.empty()) << c.what;
    // A reason has to stay on one line, even when the damaged text that it speaks of has several.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(state.workingFolder, "untouched") << c.what;
  }
}

// ---------------------------------------------------------------------------
// Chunk records
// ---------------------------------------------------------------------------
TEST(FarmChunkRecord, ComesBackAsItWasWritten) {
  // The fields follow the order task, frames, outcome, runs, status, signal, host, started,
  // seconds. A status of -1 means that there was no exit status, and a signal of 0 that there was
  // no signal: a crash is Failed with -1 and 11, an ordinary failure is Failed with 3 and 0. The
  // frames must be those the plan gives the task, so task 29 of k300 has 291 to 300.
  struct Case {
    FarmPlan plan;
    FarmChunkRecord record;
  } cases[] = {
      {k300, {5, {51, 60}, O::Running, 1, -1, 0, "node7", 1766700000, 0}},
      {k300, {5, {51, 60}, O::Done, 2, 0, 0, "node7", 1766700000, 12}},
      {k300, {29, {291, 300}, O::Failed, 1, 3, 0, "n", 1, 2}},
      {k300, {0, {1, 10}, O::Failed, 2, -1, 11, "host-1.example", 5, 0}},
      {k300, {0, {1, 10}, O::TimedOut, 1, -1, 9, "h", 5, 90}},
      {k300, {0, {1, 10}, O::Cancelled, 1, -1, 15, "", 5, 1}},
      {Plan(-5, 4, 4), {0, {-5, -2}, O::Done, 1, 0, 0, "h", 0, 0}},
      {kWhole, {0, {0, 0}, O::Done, 1, 0, 0, "h", 0, 3}},
  };
  for (const Case& c : cases) {
    const std::string text = FarmChunkRecordText(c.plan, c.record);
    FarmChunkRecord read;
    std::string error;
    // The record is read against the plan it was written for, because the task index and the
    // frames are checked with it. The same text is refused under a different plan, as the damaged
    // records show.
    ASSERT_TRUE(FarmParseChunkRecord(text, c.plan, read, error)) << text << error;
    EXPECT_EQ(read.task, c.record.task) << text;
    EXPECT_EQ(read.frames.first, c.record.frames.first) << text;
    EXPECT_EQ(read.frames.last, c.record.frames.last) << text;
    EXPECT_EQ(read.outcome, c.record.outcome) << text;
    EXPECT_EQ(read.runs, c.record.runs) << text;
    EXPECT_EQ(read.status, c.record.status) << text;
    EXPECT_EQ(read.signal, c.record.signal) << text;
    EXPECT_EQ(read.host, c.record.host) << text;
    EXPECT_EQ(read.started, c.record.started) << text;
    EXPECT_EQ(read.seconds, c.record.seconds) << text;
  }
}

TEST(FarmChunkRecord, ReadsWhatAShellScriptWrites) {
  // As printf in sh writes it: keys in another order, no trailing newline.
  const std::string text =
      "[Chunk]\noutcome=timed-out\ntask=2\nfirst=21\nlast=30\nruns=1\nstatus=-1\nsignal=15\nhost=node-3\n"
      "started=1766700000\nseconds=90";
  FarmChunkRecord read;
  std::string error;
  ASSERT_TRUE(FarmParseChunkRecord(text, k300, read, error)) << error;
  // In a record the outcome is one word with a hyphen, "timed-out", while the texts for people say
  // "timed out". A script that writes records has to use the hyphen.
  EXPECT_EQ(read.outcome, O::TimedOut);
  EXPECT_EQ(read.signal, 15);
  EXPECT_EQ(read.host, "node-3");
}

TEST(FarmChunkRecord, RefusesADamagedRecord) {
  // This record has an exit status of 3 and no signal, which lets a single changed line make it
  // contradict itself: with status -1 it is a failure without a cause, and with outcome done it is
  // a success that has a failure status.
  const FarmChunkRecord failed = {5, {51, 60}, O::Failed, 1, 3, 0, "node7", 1766700000, 12};
  const std::string good = FarmChunkRecordText(k300, failed);
  // Several limits are tried one step past their end. The plan has the tasks 0 to 29, so 30 is
  // refused, as are status 256 and signal 65. Adding 7 to the position of "status=" keeps the key
  // but cuts off its value, as a write that was interrupted might.
  struct Case {
    const char* what;
    std::string text;
    FarmPlan plan;
  } cases[] = {
      {"empty", "", k300},
      {"cut short", good.substr(0, good.find("runs=")), k300},
      {"cut inside a number", good.substr(0, good.find("status=") + 7), k300},
      {"no group", good.substr(good.find('\n') + 1), k300},
      {"a task beyond the plan", WithLine(good, "task=", "task=30"), k300},
      {"a negative task", WithLine(good, "task=", "task=-1"), k300},
      {"frames of another plan", WithLine(good, "first=", "first=50"), k300},
      {"frames for a render without a range", good, kWhole},
      {"a range for its frames", WithLine(good, "last=", "last=51-60"), k300},
      {"an unknown outcome", WithLine(good, "outcome=", "outcome=pending"), k300},
      {"an outcome with a blank", WithLine(good, "outcome=", "outcome=done "), k300},
      {"no runs", WithLine(good, "runs=", "runs=0"), k300},
      {"a status beyond 255", WithLine(good, "status=", "status=256"), k300},
      {"a signal beyond 64", WithLine(good, "signal=", "signal=65"), k300},
      {"a bad start time", WithLine(good, "started=", "started=yesterday"), k300},
      {"failed with neither status nor signal", WithLine(good, "status=", "status=-1"), k300},
      {"done with a status", WithLine(good, "outcome=", "outcome=done"), k300},
      {"no host", WithLine(good, "host=", ""), k300},
  };
  for (const Case& c : cases) {
    FarmChunkRecord read;
    // The mark must survive, so a reader of records can rely on a refused record not being half
    // copied into its variable.
    read.host = "untouched";
    std::string error;
    EXPECT_FALSE(FarmParseChunkRecord(c.text, c.plan, read, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(read.host, "untouched") << c.what;
  }
}

TEST(FarmFramesName, PadsToSortAndKeepsTheSign) {
  // The numbers are padded to at least four digits, or to as many as the longest end of the plan
  // has, with the sign not counted. Plan(-100000, 5, 50000) needs six, so its task 2 is
  // 000000-000005 although both numbers are short. One width for a whole plan keeps the file names
  // the same length for frames of the same sign.
  struct Case {
    FarmPlan plan;
    std::size_t task;
    const char* name;
  } cases[] = {
      {k300, 5, "0051-0060"},
      {k300, 29, "0291-0300"},
      {Plan(7, 7, 10), 0, "0007-0007"},
      {Plan(1, 123456, 1000), 0, "000001-001000"},
      {Plan(-5, 4, 4), 0, "-0005--0002"},
      {Plan(-5, 4, 4), 1, "-0001-0002"},
      {Plan(-100000, 5, 50000), 2, "000000-000005"},
      {Plan(-100000, 5, 50000), 0, "-100000--050001"},
      {kWhole, 0, "all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FarmFramesName(c.plan, c.task), c.name);
    // The record's file is the frames name with an ending added, so a change to the padding also
    // changes which file is looked for.
    EXPECT_EQ(FarmChunkRecordName(c.plan, c.task), std::string(c.name) + ".chunk");
  }
}

// ---------------------------------------------------------------------------
// What is left
// ---------------------------------------------------------------------------
TEST(FarmMergeRanges, MergesChunksThatFollowEachOther) {
  // Tasks may come unsorted and twice: {14, 5, 5, 6} becomes 51-70,141-150, since tasks 5 and 6
  // touch. Indexes beyond the plan are left out. The last chunk stops at the end of the plan, so
  // task 2 of 1 to 25 is 21-25, and a range of one frame is written without a dash. "-5-2" reads
  // as from -5 to 2.
  struct Case {
    FarmPlan plan;
    std::vector<std::size_t> tasks;
    const char* ranges;
  } cases[] = {
      {k300, {}, ""},
      {k300, {5}, "51-60"},
      {k300, {0, 1}, "1-20"},
      {k300, {5, 14}, "51-60,141-150"},
      {k300, {14, 5, 5, 6}, "51-70,141-150"},
      {k300, {0, 1, 2, 4, 29}, "1-30,41-50,291-300"},
      {k300, {30, 99}, ""},
      {Plan(1, 25, 10), {2}, "21-25"},
      {Plan(7, 7, 10), {0}, "7"},
      {Plan(1, 3, 1), {0, 2}, "1,3"},
      {Plan(-5, 4, 4), {0, 1}, "-5-2"},
      {kWhole, {0}, "all frames"},
      {kWhole, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FarmMergeRanges(c.plan, c.tasks), c.ranges);
}

TEST(FarmLeftText, NamesWhatIsLeftAndHowToResume) {
  const std::string path = "/home/user/zanfi-farm-logs/zanfi-walk/state";
  // Most rows share this ending. The rows about quoting spell theirs out, because there the path
  // itself is what is tested.
  const std::string resume = "resume with: zanfi-farm --resume " + path;
  // The parts come in the fixed order failed, timed out, cancelled, not started, whatever the
  // order of the tasks, and a part without tasks is left out. Running and pending count as not
  // started, so tasks 28 and 29 give 281-300. A path that a shell would change is put in single
  // quotes, and a quote inside it closes them, adds an escaped quote and opens them again.
  struct Case {
    const char* what;
    FarmPlan plan;
    std::vector<FarmOutcome> outcomes;
    std::string path;
    std::string text;
  } cases[] = {
      {"all done", k300, Outcomes(30, O::Done, {}), path, ""},
      {"two failed", k300, Outcomes(30, O::Done, {{5, O::Failed}, {14, O::Failed}}), path,
       "zanfi-farm: failed 51-60,141-150; " + resume},
      {"every part", k300,
       Outcomes(30, O::NotStarted,
                {{0, O::Cancelled},
                 {1, O::Done},
                 {2, O::Cancelled},
                 {3, O::Done},
                 {4, O::TimedOut},
                 {5, O::Failed},
                 {6, O::Done},
                 {7, O::Done},
                 {8, O::Done},
                 {9, O::Done},
                 {10, O::Done},
                 {11, O::Done},
                 {12, O::Done},
                 {13, O::Done},
                 {14, O::Failed}}),
       path, "zanfi-farm: failed 51-60,141-150; timed out 41-50; cancelled 1-10,21-30; not started 151-300; " + resume},
      {"running and pending read not started", k300, Outcomes(30, O::Done, {{28, O::Running}, {29, O::Pending}}), path,
       "zanfi-farm: not started 281-300; " + resume},
      {"a plan not split", kWhole, {O::Failed}, path, "zanfi-farm: failed all frames; " + resume},
      {"a path with a blank", k300, Outcomes(30, O::Done, {{0, O::Failed}}), "/home/my logs/state",
       "zanfi-farm: failed 1-10; resume with: zanfi-farm --resume '/home/my logs/state'"},
      {"a path with a quote", k300, Outcomes(30, O::Done, {{0, O::Failed}}), "/it's",
       "zanfi-farm: failed 1-10; resume with: zanfi-farm --resume '/it'\\''s'"},
      {"a path with a dollar", k300, Outcomes(30, O::Done, {{0, O::Failed}}), "/$HOME",
       "zanfi-farm: failed 1-10; resume with: zanfi-farm --resume '/$HOME'"},
      {"a path with a tilde", k300, Outcomes(30, O::Done, {{0, O::Failed}}), "~/s",
       "zanfi-farm: failed 1-10; resume with: zanfi-farm --resume '~/s'"},
      {"a plain relative path", k300, Outcomes(30, O::Done, {{0, O::Failed}}), "logs/job_1-2,x:y@z+%.state",
       "zanfi-farm: failed 1-10; resume with: zanfi-farm --resume logs/job_1-2,x:y@z+%.state"},
  };
  for (const Case& c : cases) EXPECT_EQ(FarmLeftText(c.plan, c.outcomes, c.path), c.text) << c.what;
}

TEST(FarmStatusText, CountsEachOutcomeAndSaysWhetherItIsUnderWay) {
  // The exit code follows from the outcomes in this order: 3 as long as a chunk is running or
  // pending, even if another has failed; otherwise 1 if a chunk failed or timed out; otherwise 4
  // if some were cancelled or not started; and 0 if all are done. Outcomes that do not occur get
  // no line, and a count of one takes the singular.
  struct Case {
    const char* what;
    FarmPlan plan;
    std::vector<FarmOutcome> outcomes;
    const char* text;
    int exitCode;
  } cases[] = {
      {"all done",
       Plan(1, 20, 10),
       {O::Done, O::Done},
       "zanfi-farm: 20 frames in 2 chunks\nzanfi-farm: done: 2 chunks, 1-20\n",
       0},
      {"running",
       Plan(1, 30, 10),
       {O::Done, O::Running, O::Pending},
       "zanfi-farm: 30 frames in 3 chunks\nzanfi-farm: done: 1 chunk, 1-10\nzanfi-farm: running: 1 chunk, "
       "11-20\nzanfi-farm: pending: 1 chunk, 21-30\n",
       3},
      {"pending only",
       Plan(1, 10, 10),
       {O::Pending},
       "zanfi-farm: 10 frames in 1 chunk\nzanfi-farm: pending: 1 chunk, 1-10\n",
       3},
      {"running with failures",
       Plan(1, 20, 10),
       {O::Failed, O::Running},
       "zanfi-farm: 20 frames in 2 chunks\nzanfi-farm: running: 1 chunk, 11-20\nzanfi-farm: failed: 1 chunk, "
       "1-10\n",
       3},
      {"ended with failures",
       Plan(1, 50, 10),
       {O::NotStarted, O::Cancelled, O::TimedOut, O::Failed, O::Done},
       "zanfi-farm: 50 frames in 5 chunks\nzanfi-farm: done: 1 chunk, 41-50\nzanfi-farm: failed: 1 chunk, "
       "31-40\nzanfi-farm: timed out: 1 chunk, 21-30\nzanfi-farm: cancelled: 1 chunk, 11-20\nzanfi-farm: not "
       "started: 1 chunk, 1-10\n",
       1},
      {"not split",
       kWhole,
       {O::NotStarted},
       "zanfi-farm: all frames in 1 chunk\nzanfi-farm: not started: 1 chunk, all frames\n",
       4},
      {"cancelled and not started, none failed",
       Plan(1, 30, 10),
       {O::Done, O::Cancelled, O::NotStarted},
       "zanfi-farm: 30 frames in 3 chunks\nzanfi-farm: done: 1 chunk, 1-10\nzanfi-farm: cancelled: 1 chunk, "
       "11-20\nzanfi-farm: not started: 1 chunk, 21-30\n",
       4},
      {"timed out alone",
       Plan(1, 10, 10),
       {O::TimedOut},
       "zanfi-farm: 10 frames in 1 chunk\nzanfi-farm: timed out: 1 chunk, 1-10\n",
       1},
      {"one frame", Plan(7, 7, 1), {O::Done}, "zanfi-farm: 1 frame in 1 chunk\nzanfi-farm: done: 1 chunk, 7\n", 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a code that was never set would be noticed.
    int exitCode = -1;
    EXPECT_EQ(FarmStatusText(c.plan, c.outcomes, exitCode), c.text) << c.what;
    EXPECT_EQ(exitCode, c.exitCode) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Retries and resumes
// ---------------------------------------------------------------------------
TEST(FarmRetryStart, StartsAtTheFirstFrameNotWrittenWhole) {
  // Five frames, where element i of the vector in each row speaks of frame 51 + i.
  const FarmChunk chunk = {51, 55};
  // The start is the first frame not found whole, and frames beyond the end of the vector count as
  // not whole: three true values give 54. After a cut-off the last whole frame is rendered again
  // too, so the earlier of the two wins. With 51 and 52 whole that is 52, but with a hole at 52
  // and 54 whole it is still 52, because the hole comes first.
  struct Case {
    const char* what;
    std::vector<bool> whole;
    bool cutOff;
    long long start;  // 0: nothing left
  } cases[] = {
      {"all whole", {true, true, true, true, true}, false, 0},
      {"none", {false, false, false, false, false}, false, 51},
      {"none, cut off", {false, false, false, false, false}, true, 51},
      {"nothing known", {}, false, 51},
      {"the first two", {true, true, false, false, false}, false, 53},
      {"a hole", {true, false, true, true, true}, false, 52},
      {"a shorter vector", {true, true, true}, false, 54},
      {"cut off after two: the second again", {true, true, false, false, false}, true, 52},
      {"cut off with all there: the last again", {true, true, true, true, true}, true, 55},
      {"cut off before a hole: the hole first", {true, false, true, true, false}, true, 52},
      {"cut off after one", {true, false, false, false, false}, true, 51},
  };
  for (const Case& c : cases) {
    long long start = 0;
    const bool left = FarmRetryStart(chunk, c.whole, c.cutOff, start);
    EXPECT_EQ(left, c.start != 0) << c.what;
    // The start is compared only when something is left. The 0 in the table is a mark and not a
    // frame, which works because this chunk begins at 51.
    if (left) {
      EXPECT_EQ(start, c.start) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Progress
// ---------------------------------------------------------------------------
TEST(FarmProgress, CountsFramesOrChunksAndEstimatesWhatIsLeft) {
  // 12 of 30 done, 1 failed, 1 timed out, 4 running, 12 not started.
  std::vector<FarmOutcome> outcomes = Outcomes(30, O::NotStarted, {});
  // The loops fill tasks 0 to 11 as done and 14 to 17 as running, with one failed and one timed
  // out between them. Tasks 18 to 29 keep the outcome not started.
  for (std::size_t i = 0; i < 12; ++i) outcomes[i] = O::Done;
  outcomes[12] = O::Failed;
  outcomes[13] = O::TimedOut;
  for (std::size_t i = 14; i < 18; ++i) outcomes[i] = O::Running;
  // After a cancel: 2 done, 3 cut off, 1 timed out, none failed.
  std::vector<FarmOutcome> cancelled = Outcomes(10, O::NotStarted, {});
  cancelled[0] = cancelled[1] = O::Done;
  cancelled[2] = cancelled[3] = cancelled[4] = O::Cancelled;
  cancelled[5] = O::TimedOut;
  // The estimate is the time so far times the units left, divided by the units done in this run.
  // Failed, timed out and cut off units are not left: 300 - 120 - 20 is 160 frames, and 42 * 160 /
  // 120 gives 56 seconds. A resume that began with 60 done has made only 60 itself, so 42 * 160 /
  // 60 gives 1:52. With nothing done in this run there is no pace and so no estimate.
  struct Case {
    const char* what;
    FarmPlan plan;
    std::vector<FarmOutcome> outcomes;
    bool byFrames;
    long long doneAtStart;
    long long seconds;
    const char* line;
  } cases[] = {
      {"frames", k300, outcomes, true, 0, 42,
       "zanfi-farm: 120/300 frames, 1 failed, 1 timed out, 4 running, 0:42, about 0:56 left"},
      {"chunks", k300, outcomes, false, 0, 42,
       "zanfi-farm: 12/30 chunks, 1 failed, 1 timed out, 4 running, 0:42, about 0:56 left"},
      {"a resume's own pace", k300, outcomes, true, 60, 42,
       "zanfi-farm: 120/300 frames, 1 failed, 1 timed out, 4 running, 0:42, about 1:52 left"},
      {"nothing done yet", k300, Outcomes(30, O::NotStarted, {}), true, 0, 5,
       "zanfi-farm: 0/300 frames, 0 failed, 0 running, 0:05"},
      {"nothing done in this run", k300, outcomes, true, 120, 5,
       "zanfi-farm: 120/300 frames, 1 failed, 1 timed out, 4 running, 0:05"},
      {"cut off and timed out, not failed", Plan(1, 100, 10), cancelled, false, 0, 9,
       "zanfi-farm: 2/10 chunks, 0 failed, 1 timed out, 3 cut off, 0 running, 0:09, about 0:18 left"},
      {"nothing left",
       Plan(1, 20, 10),
       {O::Done, O::Failed},
       true,
       0,
       3725,
       "zanfi-farm: 10/20 frames, 1 failed, 0 running, 1:02:05"},
      {"frames of a plan not split",
       kWhole,
       {O::Running},
       true,
       0,
       0,
       "zanfi-farm: 0/1 chunk, 0 failed, 1 running, 0:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FarmProgressLine(c.plan, c.outcomes, c.byFrames, c.doneAtStart, c.seconds), c.line) << c.what;
    const std::string body = FarmProgressBody(c.plan, c.outcomes, c.byFrames, c.doneAtStart, c.seconds);
    const std::string line = c.line;
    // The first slash is the one in the count, since the prefix before it has none.
    const std::size_t slash = line.find('/');
    // The body is the line without its prefix "zanfi-farm: ", which is 12 characters long, and
    // with " of " in place of the slash: "120/300 frames" becomes "120 of 300 frames". Changing
    // the prefix means changing both numbers here.
    EXPECT_EQ(body, line.substr(12, slash - 12) + " of " + line.substr(slash + 1)) << c.what;
  }
  // The unit is chosen by the last argument: 12 done chunks of 10 frames are 120 frames or 12
  // chunks.
  EXPECT_EQ(FarmUnitsDone(k300, outcomes, true), 120);
  EXPECT_EQ(FarmUnitsDone(k300, outcomes, false), 12);
}

// What the running chunks did so far counts: the frames found whole in the
// count and the estimate, a chunk's share of its time in the estimate alone.
TEST(FarmProgress, CountsWhatTheChunksUnderWayDid) {
  // Nothing has ended in this set, so any pace can come only from the work under way.
  std::vector<FarmOutcome> fifteen = Outcomes(30, O::NotStarted, {});
  for (std::size_t i = 0; i < 15; ++i) fifteen[i] = O::Running;
  const std::vector<FarmOutcome> oneDone =
      Outcomes(30, O::NotStarted, {{0, O::Done}, {1, O::Running}, {2, O::Running}});
  // The work under way is added to what is done and taken from what is left. By chunks, 1 done and
  // 1 under way in 10 seconds leave 28, so 10 * 28 / 2 is 2:20, while the count still says 1/30.
  // By frames, a resume that began with 10 and has found 5 more leaves 285, and 10 * 285 / 5 is
  // 9:30.
  struct Case {
    const char* what;
    std::vector<FarmOutcome> outcomes;
    bool byFrames;
    long long doneAtStart;
    long long seconds;
    double underWay;
    const char* line;
  } cases[] = {
      {"frames found, none ended", fifteen, true, 0, 5, 25,
       "zanfi-farm: 25/300 frames, 0 failed, 15 running, 0:05, about 0:55 left"},
      {"nothing found yet", fifteen, true, 0, 5, 0, "zanfi-farm: 0/300 frames, 0 failed, 15 running, 0:05"},
      {"chunks' shares count in the estimate only", oneDone, false, 0, 10, 1,
       "zanfi-farm: 1/30 chunks, 0 failed, 2 running, 0:10, about 2:20 left"},
      {"frames found beside a resume's own", oneDone, true, 10, 10, 5,
       "zanfi-farm: 15/300 frames, 0 failed, 2 running, 0:10, about 9:30 left"},
  };
  // The last argument is given here, while the rows of the test above leave it out and so use its
  // default.
  for (const Case& c : cases)
    EXPECT_EQ(FarmProgressLine(k300, c.outcomes, c.byFrames, c.doneAtStart, c.seconds, c.underWay), c.line) << c.what;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
TEST(FarmFramesPattern, NamesEachFrameAndGivesPrintfItsForm) {
  // The number of # is the least width, with the sign included as in printf: five of them turn -5
  // into -0005, and 123456 is written in full. A % is doubled in the format only, since the path
  // is not read by printf. Refused are a pattern without #, one with two separate runs, even if
  // one is in a folder, and a run of 19.
  struct Case {
    const char* pattern;
    long long frame;
    const char* path;  // null: refused
    const char* format;
  } cases[] = {
      {"out/walk_#####.png", 7, "out/walk_00007.png", "out/walk_%05d.png"},
      {"out/walk_#####.png", 123456, "out/walk_123456.png", "out/walk_%05d.png"},
      {"out/walk_#####.png", -5, "out/walk_-0005.png", "out/walk_%05d.png"},
      {"#", 0, "0", "%01d"},
      {"#.png", -12, "-12.png", "%01d.png"},
      {"100%/f_##%d.png", 3, "100%/f_03%d.png", "100%%/f_%02d%%d.png"},
      {"walk.png", 1, nullptr, nullptr},
      {"", 1, nullptr, nullptr},
      {"a_##_b_##.png", 1, nullptr, nullptr},
      {"##/#", 1, nullptr, nullptr},
      {"###################", 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    FarmFramesPattern pattern;
    std::string error;
    const bool ok = FarmParseFramesPattern(c.pattern, pattern, error);
    ASSERT_EQ(ok, c.path != nullptr) << c.pattern;
    if (!ok) {
      EXPECT_FALSE(error.empty()) << c.pattern;
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.pattern;
      // A refused row has null for its path and its format, so the comparisons below must not be
      // reached.
      continue;
    }
    EXPECT_EQ(FarmFramePath(pattern, c.frame), c.path) << c.pattern;
    EXPECT_EQ(FarmFramesFormat(pattern), c.format) << c.pattern;
    // printf with the format names the same file as the pattern.
    char printed[256];
    // The format asks for %d, so the frame has to be passed as an int. A long long there would not
    // match what printf reads.
    std::snprintf(printed, sizeof printed, FarmFramesFormat(pattern).c_str(), static_cast<int>(c.frame));
    EXPECT_EQ(std::string(printed), c.path) << c.pattern;
  }
  // A default pattern means that no pattern was given, and it yields empty texts instead of an
  // error. FarmThenCommand is what refuses {frames} in that case.
  EXPECT_EQ(FarmFramePath(FarmFramesPattern{}, 1), "");
  EXPECT_EQ(FarmFramesFormat(FarmFramesPattern{}), "");
}

// ---------------------------------------------------------------------------
// Timeout
// ---------------------------------------------------------------------------
TEST(FarmTimeout, ReadsSecondsMinutesAndHours) {
  // Zero can serve as the mark for refused because a timeout of zero is itself refused. Only the
  // first part may be of any length or size, so 90:00 is 5400 seconds; the later ones need exactly
  // two digits up to 59. The total has to fit in 32 bits with a sign: 596524 hours are 2147486400
  // seconds, which is more than 2147483647.
  struct Case {
    const char* text;
    long long seconds;  // 0: refused
  } cases[] = {
      {"90", 90},
      {"1:30", 90},
      {"0:05", 5},
      {"90:00", 5400},
      {"1:00:00", 3600},
      {"0:00:01", 1},
      {"100:59:59", 363599},
      {"007", 7},
      {"2147483647", 2147483647},
      {"", 0},
      {"0", 0},
      {"0:00", 0},
      {"0:00:00", 0},
      {"-5", 0},
      {"+5", 0},
      {"1.5", 0},
      {" 90", 0},
      {"90 ", 0},
      {"90s", 0},
      {"1:60", 0},
      {"1:005", 0},
      {"1:00:5", 0},
      {"1:5", 0},
      {"1:00:60", 0},
      {"1:60:00", 0},
      {"1:2:3:4", 0},
      {":30", 0},
      {"1:", 0},
      {"::", 0},
      {"2147483648", 0},
      {"99999999999999999999", 0},
      {"596524:00:00", 0},
      {"1:-1", 0},
  };
  for (const Case& c : cases) {
    // The value -1 must still be there after a refusal, so a caller's earlier timeout is not lost
    // to a bad text.
    long long seconds = -1;
    std::string error;
    const bool ok = FarmParseTimeout(c.text, seconds, error);
    EXPECT_EQ(ok, c.seconds != 0) << "'" << c.text << "' " << error;
    if (ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    } else {
      EXPECT_EQ(seconds, -1) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.text;
    }
  }
}

TEST(FarmTimeout, WritesDurationsAsTheProgressLineDoes) {
  // Hours appear from 3600 seconds on and are not turned into days: 90061 is 25 hours, 1 minute
  // and 1 second. A negative duration is written as zero, so a clock that was set back does not
  // print a sign.
  const std::pair<long long, const char*> cases[] = {
      {0, "0:00"}, {5, "0:05"}, {65, "1:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"}, {-3, "0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FarmDurationText(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------
// Then
// ---------------------------------------------------------------------------
TEST(FarmThen, SplitsAsAShellAndReplacesTheNames) {
  FarmFramesPattern frames;
  std::string error;
  ASSERT_TRUE(FarmParseFramesPattern("out/walk_#####.png", frames, error));
  // The text is split into words first and the names are replaced afterwards, so a blank in the
  // output path cannot split a word. {output} is the path without its last extension: walk.tar.gz
  // gives walk.tar, while a dot in a folder or at the start of the name does not count. {frames}
  // becomes the printf form of the pattern. Quotes and backslashes work as in a shell, but $,
  // backticks, ; and | stay plain text.
  struct Case {
    const char* what;
    const char* then;
    FarmPlan plan;
    const char* output;
    Words command;
  } cases[] = {
      {"the encoder",
       "ffmpeg -framerate 24 -i {frames} -pix_fmt yuv420p {output}.mp4",
       k300,
       "out/walk.png",
       {"ffmpeg", "-framerate", "24", "-i", "out/walk_%05d.png", "-pix_fmt", "yuv420p", "out/walk.mp4"}},
      {"several in a word", "echo {first}-{last}:{first}", k300, "o.png", {"echo", "1-300:1"}},
      {"quotes keep blanks",
       "tool '{output} copy.mp4' \"a b\" c\\ d",
       k300,
       "/my out/walk.png",
       {"tool", "/my out/walk copy.mp4", "a b", "c d"}},
      {"never a shell",
       "echo $HOME `id` ; rm -rf x | y",
       k300,
       "o.png",
       {"echo", "$HOME", "`id`", ";", "rm", "-rf", "x", "|", "y"}},
      {"other braces as they are", "echo {} {1,2} { {a b}", k300, "o.png", {"echo", "{}", "{1,2}", "{", "{a", "b}"}},
      {"a name that spans no word", "echo '{out put}'", k300, "o.png", {"echo", "{out put}"}},
      {"a brace before a name", "echo {{output}}", k300, "o.png", {"echo", "{o}"}},
      {"no extension", "echo {output}", k300, "out/walk", {"echo", "out/walk"}},
      {"a dot in the folder only", "echo {output}", k300, "out.d/walk", {"echo", "out.d/walk"}},
      {"a hidden name", "echo {output}", k300, "out/.walk", {"echo", "out/.walk"}},
      {"two extensions", "echo {output}", k300, "out/walk.tar.gz", {"echo", "out/walk.tar"}},
      {"negative frames", "echo {first} {last}", Plan(-5, 4, 4), "o.png", {"echo", "-5", "4"}},
      {"not split, no frame numbers asked",
       "echo {output} {frames}",
       kWhole,
       "o.png",
       {"echo", "o", "out/walk_%05d.png"}},
  };
  for (const Case& c : cases) {
    Words words;
    // The check of the text and the making of the command are two steps, and the second takes the
    // words of the first. Passing true says that a frames pattern exists, which {frames} needs in
    // order to be accepted here.
    ASSERT_TRUE(FarmParseThen(c.then, true, words, error)) << c.what << ": " << error;
    Words command;
    ASSERT_TRUE(FarmThenCommand(words, c.plan, c.output, frames, command, error)) << c.what << ": " << error;
    EXPECT_EQ(command, c.command) << c.what;
  }
}

TEST(FarmThen, RefusesWhatCannotRun) {
  // A word in braces that looks like a name but is not known, such as {outptu}, is refused with
  // the name in the reason, so a typing mistake does not end up in a file name. Braces around
  // other text, such as {} or {1,2}, are left alone, as the rows of the test above show.
  struct Case {
    const char* what;
    const char* then;
    bool haveFrames;
    const char* says;
  } cases[] = {
      {"empty", "", true, "empty"},
      {"all blank", "  \t \n", true, "empty"},
      {"an open single quote", "echo 'a", true, "Then"},
      {"an open double quote", "echo \"a", true, "Then"},
      {"a trailing backslash", "echo a\\", true, "Then"},
      {"an unknown name", "echo {outptu}.mp4", true, "{outptu}"},
      {"an unknown name after a known one", "echo {output}{name}", true, "{name}"},
      {"frames without a pattern", "ffmpeg -i {frames} x.mp4", false, "Frames"},
  };
  for (const Case& c : cases) {
    // A refusal must not touch the words, so a list that was parsed earlier stays usable.
    Words words = {"untouched"};
    std::string error;
    EXPECT_FALSE(FarmParseThen(c.then, c.haveFrames, words, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(words, Words{"untouched"}) << c.what;
  }
  // At run time: the frame numbers of a render without a range, or frames
  // with no pattern, are refused.
  const struct {
    // These words are made by hand and skip FarmParseThen, because they look fine by themselves.
    // Whether {first} and {last} have a value depends on the plan, which only FarmThenCommand
    // sees.
    Words words;
    FarmPlan plan;
    const char* says;
  } runs[] = {
      {{"echo", "{first}"}, kWhole, "{first}"},
      {{"echo", "x{last}"}, kWhole, "{last}"},
      {{"echo", "{frames}"}, k300, "Frames"},
  };
  for (const auto& run : runs) {
    Words command = {"untouched"};
    std::string error;
    // The empty pattern matters in the last row alone; the others fail because a plan that is not
    // split has no frame numbers to give.
    EXPECT_FALSE(FarmThenCommand(run.words, run.plan, "o.png", FarmFramesPattern{}, command, error));
    EXPECT_NE(error.find(run.says), std::string::npos) << error;
    EXPECT_EQ(command, Words{"untouched"});
  }
}

}  // namespace
