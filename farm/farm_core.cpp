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

std::string FarmBatchScript(const std::string& farm, const std::string& folder) {
  const std::string quotedFarm = ShellQuoted(farm);
  // Only sh's own words ([, echo, exec) and the one absolute path: no tool
  // is looked up in a PATH that the working folder may take part in. The
  // node's name comes from Slurm's own variable, for the same reason.
  return "#!/bin/sh\n"
         "# Written by zanfi-farm: each task of the job array runs its chunk of\n"
         "# the render by the zanfi-farm that submitted it, which reads the rest\n"
         "# from the render's folder.\n"
         "farm=" +
         quotedFarm +
         "\n"
         "if [ ! -x \"$farm\" ]; then\n"
         "  echo \"zanfi-farm: node ${SLURMD_NODENAME:-unknown} has no zanfi-farm at $farm; the nodes need "
         "zanfi-farm, as they need the renderer\"\n"
         "  exit 127\n"
         "fi\n"
         "exec \"$farm\" --run-chunk " +
         ShellQuoted(folder) + " \"${SLURM_ARRAY_TASK_ID:?this script runs as a task of its job array}\"\n";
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

std::string FarmThenScript(const std::vector<std::string>& command, const std::string& folder,
                           const FarmShellTools& tools) {
  // Each word in single quotes: the user's text is handed to the program
  // as the words it was split into, and never read by this shell.
  std::string words;
  for (const std::string& word : command) words += (words.empty() ? "" : " ") + ShellQuoted(word);
  return "#!/bin/sh\n"
         "# Written by zanfi-farm: the step after every chunk of the render is done.\n"
         "folder=" +
         ShellQuoted(folder) +
         "\n"
         "began=$(" +
         ShellQuoted(tools.date) + " +%s)\n" + words +
         " </dev/null\n"
         "code=$?\n"
         "seconds=$(($(" +
         ShellQuoted(tools.date) +
         " +%s) - began))\n"
         "if [ \"$code\" -gt 128 ] && [ \"$code\" -le 192 ]; then how=\"killed by signal $((code - 128))\"; "
         "else how=\"exit status $code\"; fi\n"
         "echo \"zanfi-farm: Then: $how, $seconds s\"\n"
         // Its end, written whole beside the log, for --wait, --status and
         // a resume, which runs again a Then that did not end well.
         "if [ \"$code\" -eq 0 ]; then\n"
         "  printf 'done\\n' >\"$folder/.then.end.new-$$\" && " +
         ShellQuoted(tools.mv) +
         " -f \"$folder/.then.end.new-$$\" \"$folder/then.end\"\n"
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

std::string FarmRunEnd(const std::string& chunk, int run, long long runs, int status, double seconds, bool cancelled) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  const std::string how = cancelled             ? std::string("cancelled")
                          : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                : "exit status " + std::to_string(WEXITSTATUS(status));
  return "zanfi-farm: frames " + chunk + ", run " + std::to_string(run) + " of " + Number(runs) + ": " + how + ", " +
         time + " s";
}

std::string FarmSubmitted(const std::string& jobId, std::size_t tasks, const std::string& cancel) {
  return "zanfi-farm: submitted job " + jobId + " (" + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks") +
         "); cancel with: " + cancel;
}
