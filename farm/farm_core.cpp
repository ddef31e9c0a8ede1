// zanfi-farm's core. See farm_core.h.
#include "farm/farm_core.h"

#include <glib.h>
#include <sys/stat.h>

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

// A key of [Farm] as text, blanks around it dropped. true, with `value` as
// it was, when the key is missing. A value that is not UTF-8 (a path as the
// disk has it) is taken byte for byte; any other fault of the file's is an
// error that names the key, never a silent default.
bool ReadText(GKeyFile* file, const char* key, std::string& value, std::string& error, bool* found = nullptr) {
  if (found != nullptr) *found = false;
  GError* failure = nullptr;
  gchar* text = g_key_file_get_string(file, "Farm", key, &failure);
  // GLib may hand back a part of the text along with an error: it is freed.
  if (failure != nullptr && g_error_matches(failure, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING)) {
    g_clear_error(&failure);
    g_free(text);
    text = g_key_file_get_value(file, "Farm", key, &failure);
  }
  if (failure != nullptr) {
    g_free(text);
    const bool missing = g_error_matches(failure, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
    if (!missing) error = std::string(key) + ": " + failure->message;
    g_error_free(failure);
    return missing;
  }
  value = g_strstrip(text);
  g_free(text);
  if (found != nullptr) *found = true;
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

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
bool FarmParseConfig(const std::string& text, FarmConfig& config, std::string& error) {
  const std::string keyFileText = WithKeyFileComments(text);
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
  if (ok && notify != "yes" && notify != "no") {
    ok = false;
    error = "Notify must be yes or no, not '" + notify + "'";
  }
  read.notify = notify == "yes";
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
  if (ok) {
    gsize count = 0;
    GError* failure = nullptr;
    gchar** list = g_key_file_get_string_list(file, "Farm", "Options", &count, &failure);
    if (failure != nullptr && !g_error_matches(failure, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
      ok = false;
      error = std::string("Options: ") + failure->message;
    }
    g_clear_error(&failure);
    for (gsize i = 0; list != nullptr && i < count; ++i) {
      const std::string option = g_strstrip(list[i]);
      if (!option.empty()) read.options.push_back(option);
    }
    g_strfreev(list);
  }
  g_key_file_free(file);
  if (ok) config = read;
  return ok;
}

std::vector<std::string> FarmConfigPlaces(const char* configVariable, const std::string& workingFolder,
                                          const char* configHome, const char* home) {
  std::vector<std::string> places;
  if (configVariable != nullptr && *configVariable != '\0') places.emplace_back(configVariable);
  if (!workingFolder.empty()) places.push_back(workingFolder + "/ZanfiFarm.conf");
  // The XDG base directory rule: a relative XDG_CONFIG_HOME is to be ignored.
  if (configHome != nullptr && configHome[0] == '/') {
    places.push_back(std::string(configHome) + "/zanfi/farm.conf");
  } else if (home != nullptr && *home != '\0') {
    places.push_back(std::string(home) + "/.config/zanfi/farm.conf");
  }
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

std::string FarmBatchScript(const std::string& renderer, const FarmArguments& arguments, const FarmPlan& plan,
                            long long retries) {
  std::string script =
      "#!/bin/sh\n"
      "# Written by zanfi-farm: one task of a Slurm job array renders one chunk\n"
      "# of frames, and runs again after a failure.\n"
      "set -u\n";
  // The frame words are left to the shell ("$first", "$last"); every other
  // word goes in single quotes, exactly as received.
  std::vector<std::string> words = arguments.arguments;
  for (std::string& word : words) word = ShellQuoted(word);
  if (plan.split) {
    words[arguments.startValue] = "\"$first\"";
    words[arguments.endValue] = "\"$last\"";
    script += "task=${SLURM_ARRAY_TASK_ID:?this script runs as a task of its job array}\n";
    script += "first=$(( (" + Number(plan.start) + ") + task * " + Number(plan.chunk) + " ))\n";
    script += "last=$(( first + " + Number(plan.chunk - 1) + " ))\n";
    script += "[ \"$last\" -gt " + Number(plan.end) + " ] && last=" + Number(plan.end) + "\n";
    script += "frames=\"$first-$last\"\n";
  } else {
    script += "frames=all\n";
  }
  script += "runs=" + Number(retries + 1) + "\n";
  script += "run=1\n";
  script += "while :; do\n";
  script += "  " + ShellQuoted(renderer);
  for (const std::string& word : words) script += " " + word;
  script += " </dev/null && exit 0\n";
  script += "  status=$?\n";
  script += "  echo \"zanfi-farm: frames $frames: run $run of $runs ended with status $status\" >&2\n";
  script += "  [ \"$run\" -ge \"$runs\" ] && exit \"$status\"\n";
  script += "  run=$(( run + 1 ))\n";
  script += "done\n";
  return script;
}

std::vector<std::string> FarmSbatchArguments(const FarmConfig& config, std::size_t tasks,
                                             const std::string& workingFolder, const std::string& jobName,
                                             const std::string& logsFolder, const std::string& script) {
  std::vector<std::string> words = {"--parsable"};
  std::string array = "--array=0-" + Number(static_cast<long long>(tasks) - 1);
  if (config.jobs > 0) array += "%" + Number(config.jobs);
  words.push_back(array);
  words.push_back("--chdir=" + workingFolder);
  words.push_back("--job-name=" + jobName);
  // %x the job's name, %A the array's job id, %a the task's index. Slurm
  // reads every '%' of the pattern, the folder's too: a folder's own is
  // doubled ("%%"), or its tasks would find no folder to log in and fail.
  std::string folder;
  for (const char c : logsFolder) folder += c == '%' ? std::string("%%") : std::string(1, c);
  words.push_back("--output=" + folder + "/%x_%A_%a.log");
  if (!config.partition.empty()) words.push_back("--partition=" + config.partition);
  if (!config.time.empty()) words.push_back("--time=" + config.time);
  if (config.cpusPerTask > 0) words.push_back("--cpus-per-task=" + Number(config.cpusPerTask));
  if (!config.memory.empty()) words.push_back("--mem=" + config.memory);
  for (const std::string& option : config.options) words.push_back(option);
  words.push_back(script);
  return words;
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

std::string FarmSummary(const FarmPlan& plan, std::size_t failed, double seconds, const std::string& logs) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  return "zanfi-farm: " + FramesInChunks(plan) + ", " + std::to_string(failed) + " failed, " + time + " s; logs in " +
         logs;
}

std::string FarmProgress(std::size_t done, std::size_t failed, std::size_t running, std::size_t total) {
  return "zanfi-farm: " + std::to_string(done) + "/" + std::to_string(total) + " chunks done, " +
         std::to_string(failed) + " failed, " + std::to_string(running) + " running";
}

std::string FarmNoticeBody(const FarmPlan& plan, std::size_t failed) {
  return FramesInChunks(plan) + ", " + std::to_string(failed) + " failed";
}

std::string FarmSubmitted(const std::string& jobId, std::size_t tasks, const std::string& cancel) {
  return "zanfi-farm: submitted job " + jobId + " (" + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks") +
         "); cancel with: " + cancel;
}
