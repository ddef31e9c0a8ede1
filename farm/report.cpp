// zanfi-farm's report. See report.h.
#include "farm/report.h"

#include "farm/config.h"
#include "farm/message.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace {

std::string Plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the user reads of each outcome, in the order --status lists them.
struct OutcomeText {
  FarmOutcome outcome;
  const char* text;
};
constexpr OutcomeText kOutcomeTexts[] = {
    {FarmOutcome::Done, "done"},
    {FarmOutcome::Running, "running"},
    {FarmOutcome::Pending, "pending"},
    {FarmOutcome::Failed, "failed"},
    {FarmOutcome::TimedOut, "timed out"},
    {FarmOutcome::Cancelled, "cancelled"},
    {FarmOutcome::NotStarted, "not started"},
};

std::string FramesInChunks(const FarmPlan& plan) {
  const std::size_t tasks = FarmTaskCount(plan);
  std::string text = plan.split ? std::to_string(FarmFrameCount(plan)) + " frames" : std::string("all frames");
  text += " in " + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks");
  return text;
}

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
  for (const std::string* failure :
       {&tally.startFailure, &tally.writeFailure, &tally.framesFailure, &tally.thenFailure})
    if (!failure->empty()) text += "; " + *failure;
  return text;
}

std::string FarmFramesMissingText(std::vector<long long> frames) {
  if (frames.empty()) return std::string();
  return "frames " + FarmRunsText(FarmRuns(std::move(frames))) + " missing, empty or older than their run";
}

std::string FarmNoticeTitle(const std::string& output, const FarmTally& tally) {
  const std::string what = output.empty() ? std::string("render") : output;
  if (tally.cancelled) return "Cancelled: " + what;
  return (tally.failed == 0 && tally.thenFailure.empty() ? "Rendered " : "Rendered with failures: ") + what;
}

std::string FarmNoticeBody(const FarmPlan& plan, const FarmTally& tally) { return Counts(plan, tally); }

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
  tally.cancelled = signalled || tally.cutOff != 0;
  return tally;
}

double FarmRecordsSeconds(const std::vector<FarmOutcome>& outcomes, const std::vector<FarmChunkRecord>& records) {
  long long first = 0;
  long long last = 0;
  for (std::size_t task = 0; task < outcomes.size() && task < records.size(); ++task) {
    if (outcomes[task] == FarmOutcome::NotStarted || outcomes[task] == FarmOutcome::Pending) continue;
    const FarmChunkRecord& record = records[task];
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

std::string FarmWatchStopped(const std::string& path) {
  return "stopped watching; the render runs on; follow it again with: zanfi-farm --wait " + FarmShellWord(path);
}

std::string FarmNoticeSubmitted(const std::string& output) {
  return "Submitted " + (output.empty() ? std::string("render") : output);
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

std::string FarmLeftText(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, const std::string& path) {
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
  const bool underWay =
      !FarmTasksWith(outcomes, FarmOutcome::Running).empty() || !FarmTasksWith(outcomes, FarmOutcome::Pending).empty();
  const bool allDone = FarmTasksWith(outcomes, FarmOutcome::Done).size() == outcomes.size() && !outcomes.empty();
  const bool failed =
      !FarmTasksWith(outcomes, FarmOutcome::Failed).empty() || !FarmTasksWith(outcomes, FarmOutcome::TimedOut).empty();
  // A render that was only cancelled or never started has nothing wrong
  // with it that a resume would not finish: it is not one that failed.
  exitCode = allDone ? kFarmExitDone : underWay ? kFarmExitUnderWay : failed ? kFarmExitFailed : kFarmExitLeft;
  return text;
}

std::string FarmListLine(const FarmListEntry& entry) {
  char started[32] = "-";
  const time_t when = static_cast<time_t>(entry.started);
  struct tm local {};
  if (entry.started > 0 && localtime_r(&when, &local) != nullptr)
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M", &local);
  return entry.folder + "\t" + entry.output + "\t" + entry.engine + "\t" + entry.state + "\t" +
         std::to_string(entry.done) + "/" + std::to_string(entry.all) + (entry.byFrames ? " frames" : " chunks") +
         "\t" + started + "\t" + FarmDurationText(entry.seconds);
}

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

long long Units(const FarmPlan& plan, std::size_t task, bool byFrames) {
  if (!byFrames || !plan.split) return 1;
  const FarmChunk chunk = FarmChunkAt(plan, task);
  return chunk.last - chunk.first + 1;
}

// The parts after the count: "2 failed, 4 running, 0:42, about 1:03 left".
std::string ProgressTail(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                         long long doneAtStart, long long seconds, double underWay) {
  std::size_t failed = 0;
  std::size_t timedOut = 0;
  std::size_t cutOff = 0;
  std::size_t running = 0;
  long long left = 0;
  for (std::size_t task = 0; task < outcomes.size(); ++task) {
    const FarmOutcome outcome = outcomes[task];
    failed += outcome == FarmOutcome::Failed ? 1 : 0;
    timedOut += outcome == FarmOutcome::TimedOut ? 1 : 0;
    cutOff += outcome == FarmOutcome::Cancelled ? 1 : 0;
    if (outcome == FarmOutcome::Running) ++running;
    if (outcome == FarmOutcome::Running || outcome == FarmOutcome::Pending || outcome == FarmOutcome::NotStarted)
      left += Units(plan, task, byFrames);
  }
  // A chunk that ran long or was cut off did not fail: its renderer never
  // said so, and the summary does not call it failed either.
  std::string text = std::to_string(failed) + " failed, ";
  if (timedOut != 0) text += std::to_string(timedOut) + " timed out, ";
  if (cutOff != 0) text += std::to_string(cutOff) + " cut off, ";
  text += std::to_string(running) + " running, " + FarmDurationText(seconds);
  // At this run's pace: what earlier runs did took none of its time, and
  // what the running chunks did so far took some of it.
  const double doneHere = static_cast<double>(FarmUnitsDone(plan, outcomes, byFrames) - doneAtStart) + underWay;
  const double rest = static_cast<double>(left) - underWay;
  if (doneHere > 0 && rest > 0 && seconds > 0)
    text +=
        ", about " + FarmDurationText(static_cast<long long>(static_cast<double>(seconds) * rest / doneHere)) + " left";
  return text;
}

std::string Total(const FarmPlan& plan, bool byFrames) {
  return byFrames && plan.split ? std::to_string(FarmFrameCount(plan)) + " frames"
                                : Plural(FarmTaskCount(plan), "chunk", "chunks");
}

}  // namespace

long long FarmUnitsDone(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames) {
  long long done = 0;
  for (std::size_t task = 0; task < outcomes.size(); ++task)
    if (outcomes[task] == FarmOutcome::Done) done += Units(plan, task, byFrames);
  return done;
}

namespace {

// The count shown: whole frames count as soon as they are found, a chunk
// only once it is done.
long long Shown(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames, double underWay) {
  const long long done = FarmUnitsDone(plan, outcomes, byFrames);
  return byFrames && plan.split ? done + static_cast<long long>(underWay) : done;
}

}  // namespace

std::string FarmProgressLine(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                             long long doneAtStart, long long seconds, double underWay) {
  return "zanfi-farm: " + std::to_string(Shown(plan, outcomes, byFrames, underWay)) + "/" + Total(plan, byFrames) +
         ", " + ProgressTail(plan, outcomes, byFrames, doneAtStart, seconds, underWay);
}

std::string FarmProgressBody(const FarmPlan& plan, const std::vector<FarmOutcome>& outcomes, bool byFrames,
                             long long doneAtStart, long long seconds, double underWay) {
  return std::to_string(Shown(plan, outcomes, byFrames, underWay)) + " of " + Total(plan, byFrames) + ", " +
         ProgressTail(plan, outcomes, byFrames, doneAtStart, seconds, underWay);
}
