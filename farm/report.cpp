// zanfi-farm's report. See report.h.
#include "farm/report.h"

#include "farm/config.h"
#include "farm/message.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Only a count of exactly 1 takes the singular, so zero reads "0 chunks".
std::string Plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the user reads of each outcome, in the order --status lists them.
struct OutcomeText {
  FarmOutcome outcome;
  const char* text;
};
// FarmStatusText walks this table from top to bottom, so the row order is the order of its lines,
// and an outcome without a row would drop out of --status with no message.
constexpr OutcomeText kOutcomeTexts[] = {
    {FarmOutcome::Done, "done"},
    {FarmOutcome::Running, "running"},
    {FarmOutcome::Pending, "pending"},
    {FarmOutcome::Failed, "failed"},
    {FarmOutcome::TimedOut, "timed out"},
    {FarmOutcome::Cancelled, "cancelled"},
    {FarmOutcome::NotStarted, "not started"},
};

// A plan that is not split has no frame numbers to count, so it reads "all frames"; the chunk
// count follows either way.
std::string FramesInChunks(const FarmPlan& plan) {
  const std::size_t tasks = FarmTaskCount(plan);
  std::string text = plan.split ? std::to_string(FarmFrameCount(plan)) + " frames" : std::string("all frames");
  text += " in " + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks");
  return text;
}

// Shared by the summary and the notice's body, so the two cannot disagree. Done, cut off and not
// started appear only after a cancel; otherwise the failed count stands alone.
std::string Counts(const FarmPlan& plan, const FarmTally& tally) {
  std::string text = FramesInChunks(plan) + ", ";
  if (tally.cancelled) {
    text += std::to_string(tally.done) + " done, " + std::to_string(tally.cutOff) + " cut off, " +
            std::to_string(tally.notStarted) + " not started, ";
  }
  return text + std::to_string(tally.failed) + " failed";
}

}  // namespace

std::string FarmSummary(const FarmPlan& plan, const FarmTally& tally, double seconds, const std::string& logs) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  std::string text = std::string("zanfi-farm: ") + (tally.cancelled ? "cancelled: " : "") + Counts(plan, tally) + ", " +
                     time + " s; logs in " + logs;
  // The failure texts are independent of each other: each one that is set is appended, in this
  // fixed order, and an empty one means that failure did not happen.
  for (const std::string* failure :
       {&tally.startFailure, &tally.writeFailure, &tally.framesFailure, &tally.thenFailure})
    if (!failure->empty()) text += "; " + *failure;
  return text;
}

std::string FarmNoticeTitle(const std::string& output, const FarmTally& tally) {
  const std::string what = output.empty() ? std::string("render") : output;
  // Tested before the failures, so a cancelled render that also has failed chunks is still titled
  // "Cancelled".
  if (tally.cancelled) return "Cancelled: " + what;
  return (tally.failed == 0 && tally.thenFailure.empty() ? "Rendered " : "Rendered with failures: ") + what;
}

std::string FarmNoticeBody(const FarmPlan& plan, const FarmTally& tally) { return Counts(plan, tally); }

// Each outcome lands in exactly one of the four counts, so together they add up to the number of
// outcomes. FollowRender relies on this when it compares `done` with that number to decide that
// the render is complete. A new outcome needs a case here, or it would be counted nowhere.
FarmTally FarmTallyOf(const std::vector<FarmOutcome>& outcomes, bool signalled) {
  FarmTally tally;
  for (const FarmOutcome outcome : outcomes) {
    switch (outcome) {
      case FarmOutcome::Done:
        ++tally.done;
        break;
      case FarmOutcome::Failed:
      case FarmOutcome::TimedOut:
        ++tally.failed;
        break;
      case FarmOutcome::Cancelled:
      case FarmOutcome::Running:
        ++tally.cutOff;
        break;
      case FarmOutcome::Pending:
      case FarmOutcome::NotStarted:
        ++tally.notStarted;
        break;
    }
  }
  // One cut-off chunk is enough to call the render cancelled, even when this process caught no
  // signal itself, as when the job was cancelled from elsewhere.
  tally.cancelled = signalled || tally.cutOff != 0;
  return tally;
}

// Measures the span from start to end, not the sum of the runs: a run started at 1000 for 40 s and
// one started at 1010 for 50 s give 1060 - 1000 = 60. Idle time between runs is therefore
// included. When no chunk ran, both ends stay 0 and so does the result.
double FarmRecordsSeconds(const std::vector<FarmOutcome>& outcomes, const std::vector<FarmChunkRecord>& records) {
  long long first = 0;
  long long last = 0;
  for (std::size_t task = 0; task < outcomes.size() && task < records.size(); ++task) {
    // A chunk without a run may have only a default record, whose start of 0 would pull `first`
    // down to 1970 and make the span enormous.
    if (outcomes[task] == FarmOutcome::NotStarted || outcomes[task] == FarmOutcome::Pending) continue;
    const FarmChunkRecord& record = records[task];
    // Zero doubles as "no start seen yet", so the first record that counts is taken whatever its
    // value.
    if (first == 0 || record.started < first) first = record.started;
    last = std::max(last, record.started + record.seconds);
  }
  return static_cast<double>(last - first);
}

void FarmSayEnd(const FarmPlan& plan, const FarmTally& tally, const std::vector<FarmOutcome>& outcomes, double seconds,
                const std::string& path) {
  FarmSay(FarmSummary(plan, tally, seconds, path));
  const std::string left = FarmLeftText(plan, outcomes, path);
  if (!left.empty()) FarmSay(left);
}

std::string FarmNoticeRendering(const std::string& output) {
  return "Rendering " + (output.empty() ? std::string("render") : output);
}

std::string FarmNoticeWaiting(const std::string& output) {
  return "Waiting: " + (output.empty() ? std::string("render") : output);
}

std::string FarmWaitingLine(std::size_t ahead) {
  return "zanfi-farm: waiting: " + std::to_string(ahead) + (ahead == 1 ? " render" : " renders") + " ahead";
}

// The outcomes are regrouped by what a resume has to do again. Each part ends in "; ", which also
// joins the last one to the resume command.
std::string FarmLeftText(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, const std::string& path) {
  // Collected in one pass, not by joining three FarmTasksWith lists, so that the tasks of the
  // three outcomes stay in ascending order.
  std::vector<std::size_t> notStarted;
  for (std::size_t task = 0; task < outcomes.size(); ++task) {
    const FarmOutcome outcome = outcomes[task];
    if (outcome == FarmOutcome::NotStarted || outcome == FarmOutcome::Pending || outcome == FarmOutcome::Running)
      notStarted.push_back(task);
  }
  const std::pair<const char*, std::vector<std::size_t>> parts[] = {
      {"failed", FarmTasksWith(outcomes, FarmOutcome::Failed)},
      {"timed out", FarmTasksWith(outcomes, FarmOutcome::TimedOut)},
      {"cancelled", FarmTasksWith(outcomes, FarmOutcome::Cancelled)},
      {"not started", notStarted},
  };
  std::string text;
  for (const auto& part : parts)
    if (!part.second.empty()) text += std::string(part.first) + " " + FarmMergeRanges(plan, part.second) + "; ";
  if (text.empty()) return std::string();
  return "zanfi-farm: " + text + "resume with: zanfi-farm --resume " + FarmShellWord(path);
}

std::string FarmStatusText(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, int& exitCode) {
  const std::size_t tasks = FarmTaskCount(plan);
  std::string text = "zanfi-farm: " +
                     (plan.split ? Plural(static_cast<std::size_t>(FarmFrameCount(plan)), "frame", "frames")
                                 : std::string("all frames")) +
                     " in " + Plural(tasks, "chunk", "chunks") + "\n";
  for (const OutcomeText& name : kOutcomeTexts) {
    const std::vector<std::size_t> with = FarmTasksWith(outcomes, name.outcome);
    if (with.empty()) continue;
    text += std::string("zanfi-farm: ") + name.text + ": " + Plural(with.size(), "chunk", "chunks") + ", " +
            FarmMergeRanges(plan, with) + "\n";
  }
  // Looks at Running and Pending alone; chunks that never started do not make a render count as
  // under way.
  const bool underWay =
      !FarmTasksWith(outcomes, FarmOutcome::Running).empty() || !FarmTasksWith(outcomes, FarmOutcome::Pending).empty();
  // With no outcomes at all the two sizes are both 0, so without the second test an empty list
  // would pass as finished.
  const bool allDone = FarmTasksWith(outcomes, FarmOutcome::Done).size() == outcomes.size() && !outcomes.empty();
  // Under way wins over failed: with one chunk failed and another still running the code is 3, and
  // it turns to 1 only once nothing runs or waits.
  exitCode = allDone ? 0 : underWay ? 3 : 1;
  return text;
}

std::string FarmListLine(const FarmListEntry& entry) {
  // The dash stays when the start is not known or cannot be turned into local time.
  char started[32] = "-";
  const time_t when = static_cast<time_t>(entry.started);
  struct tm local {};
  if (entry.started > 0 && localtime_r(&when, &local) != nullptr)
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M", &local);
  return entry.folder + "\t" + entry.output + "\t" + entry.engine + "\t" + entry.state + "\t" +
         std::to_string(entry.done) + "/" + std::to_string(entry.all) + (entry.byFrames ? " frames" : " chunks") +
         "\t" + started + "\t" + FarmDurationText(entry.seconds);
}

// The order of the tests is the rule. A held lock outweighs whatever the records say, and
// `waiting` matters only then. Running and pending come before failed, so a render with a failed
// chunk reads "failed" only once nothing is in progress. What reaches the last line has no failure
// but is not all done, such as some chunks done and the rest never started.
std::string FarmListState(const std::vector<FarmOutcome>& outcomes, bool underWay, bool waiting) {
  if (underWay) return waiting ? "waiting" : "running";
  const auto any = [&](FarmOutcome outcome) { return !FarmTasksWith(outcomes, outcome).empty(); };
  if (!outcomes.empty() && FarmTasksWith(outcomes, FarmOutcome::Done).size() == outcomes.size()) return "done";
  if (any(FarmOutcome::Running)) return "running";
  if (any(FarmOutcome::Pending)) return "pending";
  if (any(FarmOutcome::Failed) || any(FarmOutcome::TimedOut)) return "failed";
  return "cancelled";
}

// ---------------------------------------------------------------------------
// Progress
// ---------------------------------------------------------------------------
namespace {

// What one chunk weighs in the progress count. Both ends are part of the chunk, hence the + 1:
// frames 51 to 60 weigh 10.
long long Units(const FarmPlan& plan, std::size_t task, bool byFrames) {
  if (!byFrames || !plan.split) return 1;
  const FarmChunk chunk = FarmChunkAt(plan, task);
  return chunk.last - chunk.first + 1;
}

// The parts after the count: "2 failed, 4 running, 0:42, about 1:03 left".
std::string ProgressTail(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                         long long doneAtStart, long long seconds) {
  std::size_t failed = 0;
  std::size_t running = 0;
  long long left = 0;
  for (std::size_t task = 0; task < outcomes.size(); ++task) {
    const FarmOutcome outcome = outcomes[task];
    // Cancelled chunks count as failed here, unlike in FarmTallyOf, which counts them as cut off.
    if (outcome == FarmOutcome::Failed || outcome == FarmOutcome::TimedOut || outcome == FarmOutcome::Cancelled)
      ++failed;
    if (outcome == FarmOutcome::Running) ++running;
    // Failed chunks stay out of `left`, so the estimate covers only work this run may still do.
    if (outcome == FarmOutcome::Running || outcome == FarmOutcome::Pending || outcome == FarmOutcome::NotStarted)
      left += Units(plan, task, byFrames);
  }
  std::string text =
      std::to_string(failed) + " failed, " + std::to_string(running) + " running, " + FarmDurationText(seconds);
  // `doneAtStart` must have been counted with the same `byFrames`, or frames would be subtracted
  // from chunks. With 120 frames done, 60 of them before this run, 160 left and 42 s gone, the
  // estimate is 42 * 160 / 60 = 112 s. Until this run finishes a chunk there is no pace to divide
  // by, and the estimate is left out.
  const long long doneHere = FarmUnitsDone(plan, outcomes, byFrames) - doneAtStart;
  // At this run's pace: what earlier runs did took none of its time.
  if (doneHere > 0 && left > 0 && seconds > 0)
    text +=
        ", about " + FarmDurationText(static_cast<long long>(static_cast<double>(seconds) * left / doneHere)) + " left";
  return text;
}

// Tests the same condition as Units, so that the total and the done count before it are in the
// same unit.
std::string Total(const FarmPlan& plan, bool byFrames) {
  return byFrames && plan.split ? std::to_string(FarmFrameCount(plan)) + " frames"
                                : Plural(FarmTaskCount(plan), "chunk", "chunks");
}

}  // namespace

// Only finished chunks count: the frames a running chunk has already written add nothing until it
// is done, so the count moves a whole chunk at a time.
long long FarmUnitsDone(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames) {
  long long done = 0;
  for (std::size_t task = 0; task < outcomes.size(); ++task)
    if (outcomes[task] == FarmOutcome::Done) done += Units(plan, task, byFrames);
  return done;
}

std::string FarmProgressLine(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                             long long doneAtStart, long long seconds) {
  return "zanfi-farm: " + std::to_string(FarmUnitsDone(plan, outcomes, byFrames)) + "/" + Total(plan, byFrames) + ", " +
         ProgressTail(plan, outcomes, byFrames, doneAtStart, seconds);
}

std::string FarmProgressBody(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                             long long doneAtStart, long long seconds) {
  return std::to_string(FarmUnitsDone(plan, outcomes, byFrames)) + " of " + Total(plan, byFrames) + ", " +
         ProgressTail(plan, outcomes, byFrames, doneAtStart, seconds);
}
