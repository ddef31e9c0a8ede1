// zanfi-farm's core. See farm_core.h.
#include "farm/farm_core.h"

#include "farm/farm_state.h"
#include "farm/farm_steps.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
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
// The most of an output's name that goes into the job's name.
constexpr std::size_t kLongestJobName = 64;

std::string Number(long long value) { return std::to_string(value); }

// g_shell_quote's single quotes are POSIX sh's own; the copy here only
// moves GLib's text into a std::string.
std::string ShellQuoted(const std::string& text) {
  gchar* quoted = g_shell_quote(text.c_str());
  std::string result = quoted;
  g_free(quoted);
  return result;
}

// SWF output is one file, whatever the frames: it cannot be shared out.
// Zanfi passes -f SWF only for ".swf" in small letters; a renderer that
// takes the format from the name may well take ".SWF" too.
bool OneFile(const FarmArguments& arguments) {
  if (arguments.format == kOneFileFormat) return true;
  const std::string& output = arguments.output;
  return output.size() >= 4 && g_ascii_strcasecmp(output.c_str() + output.size() - 4, ".swf") == 0;
}

// After the last '/'. Not the front end's FileNameOf, which reads a double
// quote as the end of a typed path: these words arrive split and unquoted.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The settings file's comments start with ';', which GKeyFile does not
// take: such lines become '#' comments, in place, before it parses.
std::string WithKeyFileComments(const std::string& text) {
  std::string copy = text;
  bool lineStart = true;
  for (char& c : copy) {
    if (c == '\n' || c == '\r') {
      lineStart = true;
    } else if (lineStart && (c == ' ' || c == '\t')) {
      // blanks before the first character keep the line's start
    } else {
      if (lineStart && c == ';') c = '#';
      lineStart = false;
    }
  }
  return copy;
}

// GKeyFile's escapes, read the same way in every value. GLib reads them
// only in g_key_file_get_string, which refuses a value that is not UTF-8
// (a path as the disk has it): so the raw value is read here, byte for
// byte, one rule for all. With `items`, an unescaped ';' ends an item. An
// escape GKeyFile would refuse is refused: false, `found` as far as read.
bool Unescaped(const std::string& raw, bool items, std::vector<std::string>& found) {
  found.assign(1, std::string());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (items && c == ';') {
      found.emplace_back();
      continue;
    }
    if (c != '\\') {
      found.back() += c;
      continue;
    }
    if (i + 1 == raw.size()) return false;
    const char next = raw[++i];
    switch (next) {
      case 's':
        found.back() += ' ';
        break;
      case 't':
        found.back() += '\t';
        break;
      case 'n':
        found.back() += '\n';
        break;
      case 'r':
        found.back() += '\r';
        break;
      case '\\':
        found.back() += '\\';
        break;
      case ';':
        if (!items) return false;
        found.back() += ';';
        break;
      default:
        return false;
    }
  }
  if (items && found.back().empty()) found.pop_back();
  return true;
}

// The raw value of a key of [Farm], blanks around it dropped. true, with
// `value` as it was, when the key is missing; any fault of the file's is an
// error that names the key, never a silent default.
bool ReadRaw(GKeyFile* file, const char* key, std::string& value, std::string& error, bool& found) {
  found = false;
  GError* failure = nullptr;
  gchar* text = g_key_file_get_value(file, "Farm", key, &failure);
  if (failure != nullptr) {
    g_free(text);
    const bool missing = g_error_matches(failure, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
    if (!missing) error = std::string(key) + ": " + failure->message;
    g_error_free(failure);
    return missing;
  }
  value = g_strstrip(text);
  g_free(text);
  found = true;
  return true;
}

// A reason is one line of standard error, also where it quotes a value
// (or GLib quotes a text) that holds a line end: written \n or \r in the
// file, it is shown as it was written.
std::string OneLine(const std::string& text) {
  std::string line;
  for (const char c : text) line += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return line;
}

// A key of [Farm] as text, by the one rule of FarmParseConfig.
bool ReadText(GKeyFile* file, const char* key, std::string& value, std::string& error, bool* found = nullptr) {
  bool there = false;
  std::string raw;
  if (!ReadRaw(file, key, raw, error, there)) return false;
  if (found != nullptr) *found = there;
  std::vector<std::string> read;
  if (there && !Unescaped(raw, false, read)) {
    error = std::string(key) + ": an escape that is not \\\\, \\s, \\t, \\n or \\r in '" + raw + "'";
    return false;
  }
  if (there) value = read.front();
  return true;
}

// A key of [Farm] as a whole number of at least `least`; true when the key
// is missing (the default stays). A false result carries the reason.
bool ReadNumber(GKeyFile* file, const char* key, long long least, long long& value, std::string& error) {
  std::string text;
  bool found = false;
  if (!ReadText(file, key, text, error, &found)) return false;
  if (!found) return true;
  gint64 number = 0;
  if (!g_ascii_string_to_signed(text.c_str(), 10, least, G_MAXINT32, &number, nullptr)) {
    error = std::string(key) + " must be a whole number of at least " + Number(least) + ", not '" + text + "'";
    return false;
  }
  value = number;
  return true;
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
  if (arguments.startValue != FarmNoIndex) words[arguments.startValue] = Number(chunk.first);
  if (arguments.endValue != FarmNoIndex) words[arguments.endValue] = Number(chunk.last);
  return words;
}

std::string FarmChunkName(const FarmPlan& plan, std::size_t task) {
  if (!plan.split) return "all";
  const FarmChunk chunk = FarmChunkAt(plan, task);
  return Number(chunk.first) + "-" + Number(chunk.last);
}

// The record's name and the log's carry the same frames.
std::string FarmLogName(const FarmPlan& plan, std::size_t task) { return FarmFramesName(plan, task) + ".log"; }

// ---------------------------------------------------------------------------
// The renderer
// ---------------------------------------------------------------------------
std::vector<std::string> FarmRendererCandidates(const std::string& renderer, const char* pathVariable,
                                                const std::string& workingFolder) {
  std::vector<std::string> candidates;
  if (renderer.empty()) return candidates;
  if (renderer.find('/') != std::string::npos) {
    candidates.push_back(renderer[0] == '/' ? renderer : workingFolder + "/" + renderer);
    return candidates;
  }
  gchar** entries = g_strsplit(pathVariable != nullptr ? pathVariable : "", ":", -1);
  for (gchar** entry = entries; *entry != nullptr; ++entry) {
    if ((*entry)[0] != '/') continue;
    std::string candidate = *entry;
    if (candidate.back() != '/') candidate += '/';
    candidates.push_back(candidate + renderer);
  }
  g_strfreev(entries);
  return candidates;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
bool FarmParseConfig(const std::string& text, FarmConfig& config, std::string& error) {
  // Editors elsewhere start a UTF-8 file with a byte-order mark, which
  // GKeyFile reads as part of the first line; the settings file takes it.
  constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
  const bool marked = text.rfind(kByteOrderMark, 0) == 0;
  const std::string keyFileText = WithKeyFileComments(marked ? text.substr(3) : text);
  GKeyFile* file = g_key_file_new();
  GError* failure = nullptr;
  bool ok = g_key_file_load_from_data(file, keyFileText.data(), keyFileText.size(), G_KEY_FILE_NONE, &failure);
  if (!ok) {
    error = failure->message;
    g_error_free(failure);
  } else if (!g_key_file_has_group(file, "Farm")) {
    ok = false;
    error = "no [Farm] group";
  }
  FarmConfig read;
  std::string engine = "local";
  std::string notify = "yes";
  ok = ok && ReadText(file, "Renderer", read.renderer, error);
  if (ok && read.renderer.empty()) {
    ok = false;
    error = "no Renderer";
  }
  ok = ok && ReadText(file, "Engine", engine, error);
  if (ok && engine != "local" && engine != "slurm") {
    ok = false;
    error = "unknown Engine '" + engine + "' (local or slurm)";
  }
  read.engine = engine == "slurm" ? FarmEngine::Slurm : FarmEngine::Local;
  ok = ok && ReadText(file, "Notify", notify, error);
  if (ok && notify != "yes" && notify != "end" && notify != "no") {
    ok = false;
    error = "Notify must be yes, end or no, not '" + notify + "'";
  }
  read.notify = notify == "yes" ? FarmNotify::Yes : notify == "end" ? FarmNotify::End : FarmNotify::No;
  std::string wait = "no";
  ok = ok && ReadText(file, "Wait", wait, error);
  if (ok && wait != "yes" && wait != "no") {
    ok = false;
    error = "Wait must be yes or no, not '" + wait + "'";
  }
  read.wait = wait == "yes";
  std::string reason;
  ok = ok && ReadText(file, "Frames", read.frames, error);
  FarmFramesPattern pattern;
  if (ok && !read.frames.empty() && !FarmParseFramesPattern(read.frames, pattern, reason)) {
    ok = false;
    error = reason;
  }
  std::string timeout;
  ok = ok && ReadText(file, "Timeout", timeout, error);
  if (ok && !timeout.empty() && !FarmParseTimeout(timeout, read.timeout, reason)) {
    ok = false;
    error = reason;
  }
  ok = ok && ReadText(file, "Then", read.then, error);
  if (ok && !read.then.empty() && !FarmParseThen(read.then, !read.frames.empty(), read.thenWords, reason)) {
    ok = false;
    error = reason;
  }
  ok = ok && ReadNumber(file, "Chunk", 1, read.chunk, error);
  ok = ok && ReadNumber(file, "Jobs", 1, read.jobs, error);
  ok = ok && ReadNumber(file, "Retries", 0, read.retries, error);
  ok = ok && ReadNumber(file, "CpusPerTask", 1, read.cpusPerTask, error);
  ok = ok && ReadText(file, "Logs", read.logs, error);
  if (ok && read.logs.empty()) {
    ok = false;
    error = "Logs is empty";
  }
  ok = ok && ReadText(file, "Partition", read.partition, error);
  ok = ok && ReadText(file, "Time", read.time, error);
  ok = ok && ReadText(file, "Memory", read.memory, error);
  std::string options;
  bool found = false;
  ok = ok && ReadRaw(file, "Options", options, error, found);
  std::vector<std::string> items;
  if (ok && found && !Unescaped(options, true, items)) {
    ok = false;
    error = "Options: an escape that is not \\\\, \\;, \\s, \\t, \\n or \\r in '" + options + "'";
  }
  if (ok && found) {
    for (const std::string& item : items) {
      gchar* option = g_strstrip(g_strdup(item.c_str()));
      if (*option != '\0') read.options.emplace_back(option);
      g_free(option);
    }
  }
  g_key_file_free(file);
  if (ok) config = read;
  if (!ok) error = OneLine(error);
  return ok;
}

std::vector<std::string> FarmConfigPlaces(const char* configVariable, const std::string& workingFolder,
                                          const std::string& userConfigFolder) {
  std::vector<std::string> places;
  if (configVariable != nullptr && *configVariable != '\0') places.emplace_back(configVariable);
  if (!workingFolder.empty()) places.push_back(workingFolder + "/ZanfiFarm.conf");
  if (!userConfigFolder.empty()) places.push_back(userConfigFolder + "/zanfi/farm.conf");
  return places;
}

bool FarmConfigTrusted(uid_t owner, mode_t mode, uid_t user) {
  return (owner == user || owner == 0) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ---------------------------------------------------------------------------
// Slurm
// ---------------------------------------------------------------------------
long long FarmMaxArraySize(const std::string& showConfig) {
  gchar** lines = g_strsplit(showConfig.c_str(), "\n", -1);
  long long size = 0;
  for (gchar** line = lines; *line != nullptr; ++line) {
    gchar** pair = g_strsplit(*line, "=", 2);
    if (pair[0] != nullptr && pair[1] != nullptr && std::string(g_strstrip(pair[0])) == "MaxArraySize") {
      gint64 number = 0;
      if (g_ascii_string_to_signed(g_strstrip(pair[1]), 10, 1, G_MAXINT64, &number, nullptr)) size = number;
    }
    g_strfreev(pair);
  }
  g_strfreev(lines);
  return size;
}

bool FarmParseJobId(const std::string& answer, std::string& id, std::string& cluster) {
  // The answer is the last line sbatch writes: a site's submit filter may
  // have written lines of its own before it.
  gchar** lines = g_strsplit(answer.c_str(), "\n", -1);
  std::string last;
  for (gchar** line = lines; *line != nullptr; ++line)
    if (*g_strstrip(*line) != '\0') last = *line;
  g_strfreev(lines);
  const std::size_t semicolon = last.find(';');
  const std::string number = last.substr(0, semicolon);
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned(number.c_str(), 10, 1, G_MAXUINT64, &value, nullptr)) return false;
  id = number;
  cluster = semicolon == std::string::npos ? std::string() : last.substr(semicolon + 1);
  return true;
}

std::string FarmCancelCommand(const std::string& id, const std::string& cluster) {
  // A job of another cluster than the default is found only with -M.
  return cluster.empty() ? "scancel " + id : "scancel -M " + cluster + " " + id;
}

namespace {

// The sh functions of a script that checks its frames: `frame N` names
// frame N's file, as FarmFramePath does (printf pads a negative number as
// C's printf does); `retry_start CUT` is FarmRetryStart in sh, for a retry
// and for a resume's first run, which only the node can answer, since only
// the node sees the frames as the renderer left them: the first frame of
// the chunk that no earlier run wrote whole (there and not empty), where
// after a cut-off run (CUT 1) the highest whole frame counts as not whole,
// for it may have been cut in the middle; nothing when every frame is
// whole. `check` lists in $missing, merged as "5-7,9", each frame of the
// run's range that is missing, empty or older than the run's marker.
std::string FrameFunctions(const FarmFramesPattern& frames) {
  std::string text = "fbefore=" + ShellQuoted(frames.before) + " fafter=" + ShellQuoted(frames.after) + "\n";
  text += "frame() { printf '%s%0" + Number(frames.width) + "d%s' \"$fbefore\" \"$1\" \"$fafter\"; }\n";
  text +=
      "retry_start() {\n"
      "  top='' n=$last\n"
      "  if [ \"$1\" = 1 ]; then\n"
      "    while [ \"$n\" -ge \"$first\" ]; do\n"
      "      if [ -s \"$(frame \"$n\")\" ]; then top=$n; break; fi\n"
      "      n=$((n - 1))\n"
      "    done\n"
      "  fi\n"
      "  n=$first\n"
      "  while [ \"$n\" -le \"$last\" ]; do\n"
      "    if [ \"$n\" = \"$top\" ] || [ ! -s \"$(frame \"$n\")\" ]; then echo \"$n\"; return 0; fi\n"
      "    n=$((n + 1))\n"
      "  done\n"
      "}\n"
      "gap() {\n"
      "  [ -n \"$lo\" ] || return 0\n"
      "  if [ \"$lo\" = \"$hi\" ]; then missing=${missing:+$missing,}$lo; else missing=${missing:+$missing,}$lo-$hi; "
      "fi\n"
      "  lo='' hi=''\n"
      "}\n"
      // -ot and not -nt: a file system that keeps whole seconds gives a
      // frame written in the marker's own second the marker's time, and
      // such a frame is this run's. Both times are the file server's, so
      // a node's clock that is off does not count. -ot is not in POSIX,
      // but every sh a node runs as /bin/sh has it (dash, bash, BusyBox).
      "check() {\n"
      "  missing='' lo='' hi='' n=$start\n"
      "  while [ \"$n\" -le \"$last\" ]; do\n"
      "    f=$(frame \"$n\")\n"
      "    # shellcheck disable=SC3013\n"
      "    if [ -s \"$f\" ] && ! [ \"$f\" -ot \"$marker\" ]; then gap\n"
      "    elif [ -n \"$hi\" ] && [ \"$n\" -eq $((hi + 1)) ]; then hi=$n\n"
      "    else gap; lo=$n hi=$n; fi\n"
      "    n=$((n + 1))\n"
      "  done\n"
      "  gap\n"
      "}\n";
  return text;
}

}  // namespace

std::string FarmBatchScript(const std::string& renderer, const FarmArguments& arguments, const FarmPlan& plan,
                            long long retries, const std::string& folder, long long timeout,
                            const FarmFramesPattern* frames) {
  // Frames are checked only where the plan knows them.
  const bool checks = frames != nullptr && frames->width > 0 && plan.split;
  std::string script =
      "#!/bin/sh\n"
      "# Written by zanfi-farm: one task of a Slurm job array renders one chunk\n"
      "# of frames into its log, runs again after a failure, and keeps the\n"
      "# chunk's record beside its log, written whole as each run starts and ends.\n"
      "set -u\n"
      "folder=" +
      ShellQuoted(folder) + "\n";
  // The frame words are left to the shell ("$start", "$last"); every other
  // word goes in single quotes, exactly as received.
  std::vector<std::string> words = arguments.arguments;
  for (std::string& word : words) word = ShellQuoted(word);
  const std::size_t tasks = FarmTaskCount(plan);
  if (plan.split) {
    words[arguments.startValue] = "\"$start\"";
    words[arguments.endValue] = "\"$last\"";
    // The table comes from FarmChunkAt, the one function that cuts chunks,
    // so that the engines, the records and a later resume all agree.
    script += "task=${SLURM_ARRAY_TASK_ID:?this script runs as a task of its job array}\n";
    script += "case $task in\n";
    for (std::size_t task = 0; task < tasks; ++task) {
      const FarmChunk chunk = FarmChunkAt(plan, task);
      // One short line a task: FarmLogName and FarmChunkRecordName are
      // both the frames' name and their ending.
      script += Number(static_cast<long long>(task)) + ") first=" + Number(chunk.first) +
                " last=" + Number(chunk.last) + " name=" + FarmFramesName(plan, task) + " ;;\n";
    }
    script += "*) echo \"zanfi-farm: no chunk $task in this job\" >&2; exit 2 ;;\nesac\n";
    script += "frames=\"$first-$last\" log=$name.log record=$name.chunk\n";
  } else {
    script += "task=0 first=all last=all frames=all log=" + FarmLogName(plan, 0) +
              " record=" + FarmChunkRecordName(plan, 0) + "\n";
  }
  script += "exec >>\"$folder/$log\" 2>&1 </dev/null\n";
  script += "runs=" + Number(retries + 1) + (timeout > 0 ? " timeout=" + Number(timeout) : std::string()) + "\n";
  script += "host=$(hostname 2>/dev/null || uname -n)\n";
  script += "run=0 start=$first began=$(date +%s) status=-1 signal=0 seconds=0\n";
  if (checks) script += "marker=\"$folder/.$record.began\"\n";
  // Whole, as FarmStoreWrite writes: to a name of this process's own that
  // readers pass over (a leading '.'), then renamed over the record.
  script += "note() {\n";
  script += "  printf '" + FarmChunkRecordFormat() +
            "' \"$task\" \"$first\" \"$last\" \"$1\" $((before + run)) \"$status\" \"$signal\" \"$host\" \"$began\" "
            "\"$seconds\" >\"$folder/.$record.new-$$\" &&\n";
  script += "    mv -f \"$folder/.$record.new-$$\" \"$folder/$record\" && return 0\n";
  script += "  echo \"zanfi-farm: cannot write $folder/$record\"\n";
  script += "  rm -f \"$folder/.$record.new-$$\"\n";
  script += "  return 1\n";
  script += "}\n";
  // scancel, and Slurm's own time limit, send SIGTERM to every process of
  // the task: the renderer ends, and then sh runs this.
  script +=
      "cancelled() {\n"
      "  trap - TERM\n"
      "  [ \"$run\" -gt 0 ] || exit 143\n"
      "  seconds=$(($(date +%s) - began)) status=-1 signal=15\n"
      "  echo \"zanfi-farm: frames $frames, run $run of $runs: cancelled, $seconds s\"\n"
      "  note cancelled\n"
      "  exit 143\n"
      "}\n"
      "trap cancelled TERM\n";
  if (checks) script += FrameFunctions(*frames);
  // A record of this chunk is an earlier submission's, and this task a
  // resume's: the record counts on from that one's runs, and the run starts
  // where those left the frames.
  script +=
      "before=0\n"
      "if [ -f \"$folder/$record\" ]; then\n"
      "  before=$(sed -n 's/^runs=\\([0-9][0-9]*\\)$/\\1/p' \"$folder/$record\")\n"
      "  before=${before:-0}\n";
  if (checks) {
    script +=
        "  cut=0\n"
        "  case $(sed -n 's/^outcome=//p' \"$folder/$record\") in running | timed-out | cancelled) cut=1 ;; esac\n"
        "  grep -q '^signal=[1-9]' \"$folder/$record\" && cut=1\n"
        "  start=$(retry_start $cut)\n"
        "  start=${start:-$first}\n";
  }
  script += "fi\n";
  script += "while :; do\n";
  script += "  run=$((run + 1))\n";
  script += "  if [ \"$start\" = \"$first\" ]; then from=; else from=\", from frame $start\"; fi\n";
  script += "  echo \"zanfi-farm: frames $frames, run $run of $runs$from\"\n";
  script += "  began=$(date +%s) status=-1 signal=0 seconds=0\n";
  script += "  note running || exit 1\n";
  if (checks) script += "  touch \"$marker\" || exit 1\n";
  // timeout makes itself and the renderer a process group of their own and
  // signals the whole group, the renderer's children too: SIGTERM after
  // the time, SIGKILL 5 s later.
  script += "  ";
  if (timeout > 0) script += "timeout -s TERM -k 5 " + Number(timeout) + " ";
  script += ShellQuoted(renderer);
  for (const std::string& word : words) script += " " + word;
  script += "\n";
  script += "  code=$?\n";
  script += "  seconds=$(($(date +%s) - began)) outcome=failed\n";
  // timeout answers 124 when it sent SIGTERM, 137 when it had to KILL; a
  // renderer that exits 124 of itself before the time is a failure. sh
  // tells a signal only by a status of 128 + N; a renderer's own status
  // of 193 or above is no signal's.
  if (timeout > 0) {
    script +=
        "  if { [ \"$code\" -eq 124 ] || [ \"$code\" -eq 137 ]; } && [ $((seconds + 1)) -ge \"$timeout\" ]; then\n"
        "    outcome=timed-out signal=15\n"
        "    [ \"$code\" -eq 137 ] && signal=9\n"
        "    how=\"killed by signal $signal\"\n"
        "    echo \"zanfi-farm: timed out after $timeout s\"\n"
        "  el";
  } else {
    script += "  ";
  }
  script +=
      "if [ \"$code\" -gt 128 ] && [ \"$code\" -le 192 ]; then\n"
      "    signal=$((code - 128)) how=\"killed by signal $((code - 128))\"\n"
      "  else\n"
      "    status=$code how=\"exit status $code\"\n"
      "    [ \"$code\" -eq 0 ] && outcome='done'\n"
      "  fi\n";
  if (checks) {
    script +=
        "  if [ \"$outcome\" = 'done' ]; then\n"
        "    check\n"
        "    if [ -n \"$missing\" ]; then\n"
        "      outcome=failed\n"
        "      echo \"zanfi-farm: frames $missing missing, empty or older than their run\"\n"
        "    fi\n"
        "  fi\n";
  }
  script += "  echo \"zanfi-farm: frames $frames, run $run of $runs: $how, $seconds s\"\n";
  script += "  note \"$outcome\" || exit 1\n";
  script += "  [ \"$outcome\" = 'done' ] && exit 0\n";
  script += "  if [ \"$run\" -ge \"$runs\" ]; then [ \"$code\" -ne 0 ] && exit \"$code\"; exit 1; fi\n";
  if (checks) {
    // Nothing left to render after a failure: its frames are not taken
    // at the word of a renderer that failed, and all of them run again.
    script +=
        "  cut=0\n"
        "  [ \"$signal\" -ne 0 ] && cut=1\n"
        "  start=$(retry_start $cut)\n"
        "  start=${start:-$first}\n";
  }
  script += "done\n";
  return script;
}

namespace {

// Slurm reads every '%' of --output as one of its patterns, the folder's
// too: a folder's own is doubled ("%%"), or its tasks would find no folder
// to log in and fail.
std::string SlurmPatternText(const std::string& text) {
  std::string doubled;
  for (const char c : text) doubled += c == '%' ? std::string("%%") : std::string(1, c);
  return doubled;
}

// The keys both jobs of a render share: where the cluster runs them.
void ClusterKeys(const FarmConfig& config, std::vector<std::string>& words) {
  if (!config.partition.empty()) words.push_back("--partition=" + config.partition);
  if (!config.time.empty()) words.push_back("--time=" + config.time);
  if (config.cpusPerTask > 0) words.push_back("--cpus-per-task=" + Number(config.cpusPerTask));
  if (!config.memory.empty()) words.push_back("--mem=" + config.memory);
  for (const std::string& option : config.options) words.push_back(option);
}

}  // namespace

std::string FarmArrayList(const std::vector<std::size_t>& tasks) {
  std::vector<std::size_t> sorted = tasks;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string list;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!list.empty()) list += ",";
    list += std::to_string(sorted[i]);
    if (j > i) list += "-" + std::to_string(sorted[j]);
    i = j + 1;
  }
  return list;
}

std::vector<std::string> FarmSbatchArguments(const FarmConfig& config, std::size_t tasks,
                                             const std::string& workingFolder, const std::string& jobName,
                                             const std::string& logsFolder, const std::string& script,
                                             const std::string& array) {
  std::vector<std::string> words = {"--parsable"};
  std::string indexes = "--array=" + (array.empty() ? "0-" + Number(static_cast<long long>(tasks) - 1) : array);
  if (config.jobs > 0) indexes += "%" + Number(config.jobs);
  words.push_back(indexes);
  words.push_back("--chdir=" + workingFolder);
  words.push_back("--job-name=" + jobName);
  // %a the task's index. What Slurm says itself of a task (a time limit, a
  // lost node); the renderer's runs go into the chunk's own log.
  words.push_back("--output=" + SlurmPatternText(logsFolder) + "/slurm-%a.log");
  ClusterKeys(config, words);
  words.push_back(script);
  return words;
}

std::vector<std::string> FarmThenSbatchArguments(const FarmConfig& config, const std::string& arrayJob,
                                                 const std::string& workingFolder, const std::string& jobName,
                                                 const std::string& logsFolder, const std::string& script) {
  // afterok holds it until every task of the array has ended well; a task
  // that fails makes that never, and Slurm then takes the job out of the
  // queue rather than keep it waiting for ever.
  std::vector<std::string> words = {"--parsable"};
  if (!arrayJob.empty()) {
    words.push_back("--dependency=afterok:" + arrayJob);
    words.push_back("--kill-on-invalid-dep=yes");
  }
  words.push_back("--chdir=" + workingFolder);
  words.push_back("--job-name=" + jobName);
  words.push_back("--output=" + SlurmPatternText(logsFolder) + "/then.log");
  ClusterKeys(config, words);
  words.push_back(script);
  return words;
}

std::string FarmThenScript(const std::vector<std::string>& command, const std::string& folder) {
  // Each word in single quotes: the user's text is handed to the program
  // as the words it was split into, and never read by this shell.
  std::string words;
  for (const std::string& word : command) words += (words.empty() ? "" : " ") + ShellQuoted(word);
  return "#!/bin/sh\n"
         "# Written by zanfi-farm: the step after every chunk of the render is done.\n"
         "folder=" +
         ShellQuoted(folder) +
         "\n"
         "began=$(date +%s)\n" +
         words +
         " </dev/null\n"
         "code=$?\n"
         "seconds=$(($(date +%s) - began))\n"
         "if [ \"$code\" -gt 128 ] && [ \"$code\" -le 192 ]; then how=\"killed by signal $((code - 128))\"; "
         "else how=\"exit status $code\"; fi\n"
         "echo \"zanfi-farm: Then: $how, $seconds s\"\n"
         // Its end, written whole beside the log, for --wait, --status and
         // a resume, which runs again a Then that did not end well.
         "if [ \"$code\" -eq 0 ]; then\n"
         "  printf 'done\\n' >\"$folder/.then.end.new-$$\" && mv -f \"$folder/.then.end.new-$$\" \"$folder/then.end\"\n"
         "fi\n"
         "exit \"$code\"\n";
}

std::string FarmJobName(const FarmArguments& arguments) {
  std::string name = BaseName(arguments.output);
  // The name goes into file names beside a stamp, which a file system
  // limits to 255 bytes: a long one is cut, never inside a character.
  if (name.size() > kLongestJobName) {
    std::size_t cut = kLongestJobName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "zanfi-" + (name.empty() ? std::string("render") : name);
}

std::string FarmJobRecord(const std::string& jobId, const std::string& cancel, const FarmPlan& plan,
                          const std::string& workingFolder, const std::string& script) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, "Job", "Engine", "slurm");
  g_key_file_set_string(file, "Job", "Id", jobId.c_str());
  g_key_file_set_string(file, "Job", "Folder", workingFolder.c_str());
  g_key_file_set_string(file, "Job", "Script", script.c_str());
  g_key_file_set_string(file, "Job", "Cancel", cancel.c_str());
  g_key_file_set_int64(file, "Job", "Chunks", static_cast<gint64>(FarmTaskCount(plan)));
  for (std::size_t task = 0; task < FarmTaskCount(plan); ++task)
    g_key_file_set_string(file, "Chunks", Number(static_cast<long long>(task)).c_str(),
                          FarmChunkName(plan, task).c_str());
  gsize size = 0;
  gchar* data = g_key_file_to_data(file, &size, nullptr);
  std::string text(data, size);
  g_free(data);
  g_key_file_free(file);
  return text;
}

// ---------------------------------------------------------------------------
// What the user reads
// ---------------------------------------------------------------------------
namespace {

std::string FramesInChunks(const FarmPlan& plan) {
  const std::size_t tasks = FarmTaskCount(plan);
  std::string text = plan.split ? Number(FarmFrameCount(plan)) + " frames" : std::string("all frames");
  text += " in " + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks");
  return text;
}

}  // namespace

namespace {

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

std::string FarmProgress(std::size_t done, std::size_t failed, std::size_t running, std::size_t total) {
  return "zanfi-farm: " + std::to_string(done) + "/" + std::to_string(total) + " chunks done, " +
         std::to_string(failed) + " failed, " + std::to_string(running) + " running";
}

std::string FarmNoticeTitle(const std::string& output, const FarmTally& tally) {
  const std::string what = output.empty() ? std::string("render") : output;
  if (tally.cancelled) return "Cancelled: " + what;
  return (tally.failed == 0 && tally.thenFailure.empty() ? "Rendered " : "Rendered with failures: ") + what;
}

std::string FarmNoticeBody(const FarmPlan& plan, const FarmTally& tally) { return Counts(plan, tally); }

std::string FarmRunEnd(const std::string& chunk, int run, long long runs, int status, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status));
  return "zanfi-farm: frames " + chunk + ", run " + std::to_string(run) + " of " + Number(runs) + ": " + how + ", " +
         time + " s";
}

std::string FarmSubmitted(const std::string& jobId, std::size_t tasks, const std::string& cancel) {
  return "zanfi-farm: submitted job " + jobId + " (" + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks") +
         "); cancel with: " + cancel;
}
