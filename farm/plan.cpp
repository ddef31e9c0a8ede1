// zanfi-farm's plan. See plan.h.
#include "farm/plan.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The switches Zanfi writes before a value of their own; every other word
// of the command stands in a pair with the word after it too (-aa yes), so
// reading two words at a time keeps the scan in step with the renderer.
constexpr const char* kOutputSwitch = "-o";
constexpr const char* kFormatSwitch = "-f";
constexpr const char* kStartSwitch = "-start";
constexpr const char* kEndSwitch = "-end";
// A format that renders into one file: there are no frames to share out.
constexpr const char* kOneFileFormat = "SWF";
// The narrowest frame number in a file name: four digits sort the usual
// ranges, and wider plans widen every name alike.
constexpr std::size_t kNarrowestFrames = 4;

// SWF output is one file, whatever the frames: it cannot be shared out.
// Zanfi passes -f SWF only for ".swf" in small letters; a renderer that
// takes the format from the name may well take ".SWF" too.
bool OneFile(const FarmArguments& arguments) {
  if (arguments.format == kOneFileFormat) return true;
  const std::string& output = arguments.output;
  return output.size() >= 4 && g_ascii_strcasecmp(output.c_str() + output.size() - 4, ".swf") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The renderer's arguments
// ---------------------------------------------------------------------------
FarmArguments FarmReadArguments(const std::vector<std::string>& arguments) {
  FarmArguments read;
  read.arguments = arguments;
  // A switch at the very end has no value; it is passed on all the same.
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const std::string& word = arguments[i];
    const std::size_t value = i + 1;
    if (word == kOutputSwitch && read.output.empty()) {
      read.output = arguments[value];
    } else if (word == kFormatSwitch && read.format.empty()) {
      read.format = arguments[value];
    } else if (word == kStartSwitch && read.startValue == FarmNoIndex) {
      read.startValue = value;
    } else if (word == kEndSwitch && read.endValue == FarmNoIndex) {
      read.endValue = value;
    }
  }
  return read;
}

bool FarmParseFrame(const std::string& text, long long& frame) {
  gint64 number = 0;
  if (!g_ascii_string_to_signed(text.c_str(), 10, G_MININT32, G_MAXINT32, &number, nullptr)) return false;
  // GLib stops at a NUL byte inside the text; such a text is no number.
  if (text.find('\0') != std::string::npos) return false;
  frame = number;
  return true;
}

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
std::size_t FarmTaskCount(const FarmPlan& plan) {
  if (!plan.split) return 1;
  const long long frames = plan.end - plan.start + 1;
  return static_cast<std::size_t>((frames + plan.chunk - 1) / plan.chunk);
}

long long FarmFrameCount(const FarmPlan& plan) { return plan.split ? plan.end - plan.start + 1 : 0; }

FarmChunk FarmChunkAt(const FarmPlan& plan, std::size_t task) {
  FarmChunk chunk;
  chunk.first = plan.start + static_cast<long long>(task) * plan.chunk;
  chunk.last = chunk.first + plan.chunk - 1;
  if (chunk.last > plan.end) chunk.last = plan.end;
  return chunk;
}

FarmPlan FarmMakePlan(const FarmArguments& arguments, long long chunk, long long maxTasks) {
  FarmPlan plan;
  long long start = 0;
  long long end = 0;
  if (arguments.startValue == FarmNoIndex || arguments.endValue == FarmNoIndex) return plan;
  if (!FarmParseFrame(arguments.arguments[arguments.startValue], start)) return plan;
  if (!FarmParseFrame(arguments.arguments[arguments.endValue], end)) return plan;
  if (start > end || OneFile(arguments) || chunk < 1) return plan;
  plan.split = true;
  plan.start = start;
  plan.end = end;
  plan.chunk = chunk;
  // The frames are at most 2^32, so this stays well inside long long.
  const long long frames = end - start + 1;
  if (maxTasks > 0 && (frames + chunk - 1) / chunk > maxTasks) plan.chunk = (frames + maxTasks - 1) / maxTasks;
  return plan;
}

std::vector<std::string> FarmChunkArguments(const FarmArguments& arguments, const FarmChunk& chunk) {
  std::vector<std::string> words = arguments.arguments;
  if (arguments.startValue != FarmNoIndex) words[arguments.startValue] = std::to_string(chunk.first);
  if (arguments.endValue != FarmNoIndex) words[arguments.endValue] = std::to_string(chunk.last);
  return words;
}

std::string FarmChunkName(const FarmPlan& plan, std::size_t task) {
  if (!plan.split) return "all";
  const FarmChunk chunk = FarmChunkAt(plan, task);
  return std::to_string(chunk.first) + "-" + std::to_string(chunk.last);
}

// The record's name and the log's carry the same frames.
std::string FarmLogName(const FarmPlan& plan, std::size_t task) { return FarmFramesName(plan, task) + ".log"; }

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
std::string FarmFramesName(const FarmPlan& plan, std::size_t task) {
  if (!plan.split) return "all";
  const std::size_t digits = std::max(kNarrowestFrames, std::max(std::to_string(std::llabs(plan.start)).size(),
                                                                 std::to_string(std::llabs(plan.end)).size()));
  const auto padded = [digits](long long frame) {
    std::string number = std::to_string(std::llabs(frame));
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    return (frame < 0 ? "-" : "") + number;
  };
  const FarmChunk chunk = FarmChunkAt(plan, task);
  return padded(chunk.first) + "-" + padded(chunk.last);
}

std::string FarmChunkRecordName(const FarmPlan& plan, std::size_t task) {
  return FarmFramesName(plan, task) + ".chunk";
}

// ---------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------
std::vector<std::pair<long long, long long>> FarmRuns(std::vector<long long> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<std::pair<long long, long long>> runs;
  for (const long long number : numbers) {
    if (!runs.empty() && runs.back().second + 1 == number)
      runs.back().second = number;
    else
      runs.emplace_back(number, number);
  }
  return runs;
}

std::string FarmRunsText(const std::vector<std::pair<long long, long long>>& runs) {
  std::string text;
  for (const auto& [first, last] : runs) {
    if (!text.empty()) text += ",";
    text += first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
  }
  return text;
}

std::string FarmMergeRanges(const FarmPlan& plan, const std::vector<std::size_t>& tasks) {
  const std::size_t count = FarmTaskCount(plan);
  std::vector<long long> kept;
  for (const std::size_t task : tasks)
    if (task < count) kept.push_back(static_cast<long long>(task));
  if (kept.empty()) return std::string();
  if (!plan.split) return "all frames";
  // Chunks that follow each other are frames that do.
  std::vector<std::pair<long long, long long>> runs = FarmRuns(kept);
  for (auto& [first, last] : runs) {
    first = FarmChunkAt(plan, static_cast<std::size_t>(first)).first;
    last = FarmChunkAt(plan, static_cast<std::size_t>(last)).last;
  }
  return FarmRunsText(runs);
}

// ---------------------------------------------------------------------------
// Words for a shell
// ---------------------------------------------------------------------------
std::string FarmShellQuoted(const std::string& text) {
  // g_shell_quote's single quotes are POSIX sh's own; the copy here only
  // moves GLib's text into a std::string.
  gchar* quoted = g_shell_quote(text.c_str());
  std::string result = quoted;
  g_free(quoted);
  return result;
}

std::string FarmShellWord(const std::string& text) {
  // A shell reads these bytes as they are, in any place of a word but the
  // first ('~', '=' matter there only in some shells, and are not here).
  bool bare = !text.empty();
  for (const char c : text)
    if (!g_ascii_isalnum(c) && std::string("/._-+,:@%").find(c) == std::string::npos) bare = false;
  return bare ? text : FarmShellQuoted(text);
}
