// zanfi-farm's Slurm engine. See slurm.h.
//
// sbatch, scontrol, squeue and scancel are called as their users call them,
// through GLib's g_spawn_sync with an argument vector (never a shell), and
// their answers are read, never assumed: the array's size comes from the
// cluster's own MaxArraySize, the job id from sbatch --parsable, the queue
// from squeue's own columns.
#include "farm/slurm.h"

#include "desktop/launcher.h"
#include "farm/message.h"
#include "farm/notice.h"
#include "farm/report.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
namespace {

// The most of an output's name that goes into the job's name.
constexpr std::size_t kLongestJobName = 64;

// After the last '/'. Not the front end's FileNameOf, which reads a double
// quote as the end of a typed path: these words arrive split and unquoted.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
  const std::string quotedFarm = FarmShellQuoted(farm);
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
         FarmShellQuoted(folder) + " \"${SLURM_ARRAY_TASK_ID:?this script runs as a task of its job array}\"\n";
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
  if (config.cpusPerTask > 0) words.push_back("--cpus-per-task=" + std::to_string(config.cpusPerTask));
  if (!config.memory.empty()) words.push_back("--mem=" + config.memory);
  for (const std::string& option : config.options) words.push_back(option);
}

}  // namespace

std::string FarmArrayList(const std::vector<std::size_t>& tasks) {
  return FarmRunsText(FarmRuns(std::vector<long long>(tasks.begin(), tasks.end())));
}

std::vector<std::string> FarmSbatchArguments(const FarmConfig& config, std::size_t tasks,
                                             const std::string& workingFolder, const std::string& jobName,
                                             const std::string& logsFolder, const std::string& script,
                                             const std::string& array) {
  std::vector<std::string> words = {"--parsable"};
  std::string indexes = "--array=" + (array.empty() ? "0-" + std::to_string(static_cast<long long>(tasks) - 1) : array);
  if (config.jobs > 0) indexes += "%" + std::to_string(config.jobs);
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
  words.push_back("--output=" + SlurmPatternText(logsFolder) + "/" + kFarmThenLog);
  ClusterKeys(config, words);
  words.push_back(script);
  return words;
}

std::string FarmThenScript(const std::vector<std::string>& command, const std::string& folder,
                           const FarmShellTools& tools) {
  // Each word in single quotes: the user's text is handed to the program
  // as the words it was split into, and never read by this shell.
  std::string words;
  for (const std::string& word : command) words += (words.empty() ? "" : " ") + FarmShellQuoted(word);
  return "#!/bin/sh\n"
         "# Written by zanfi-farm: the step after every chunk of the render is done.\n"
         "folder=" +
         FarmShellQuoted(folder) +
         "\n"
         "began=$(" +
         FarmShellQuoted(tools.date) + " +%s)\n" + words +
         " </dev/null\n"
         "code=$?\n"
         "seconds=$(($(" +
         FarmShellQuoted(tools.date) +
         " +%s) - began))\n"
         "if [ \"$code\" -gt 128 ] && [ \"$code\" -le 192 ]; then how=\"killed by signal $((code - 128))\"; "
         "else how=\"exit status $code\"; fi\n"
         "echo \"zanfi-farm: Then: $how, $seconds s\"\n"
         // Its end, written whole beside the log, for --wait, --status and
         // a resume, which runs again a Then that did not end well.
         "if [ \"$code\" -eq 0 ]; then\n"
         "  printf 'done\\n' >\"$folder/." +
         kFarmThenEnd + ".new-$$\" && " + FarmShellQuoted(tools.mv) + " -f \"$folder/." + kFarmThenEnd +
         ".new-$$\" \"$folder/" + kFarmThenEnd +
         "\"\n"
         "fi\n"
         "exit \"$code\"\n";
}

std::string FarmJobName(const FarmArguments& arguments) {
  // Slurm cannot log into a path with a backslash; a control byte would
  // break every message that names a file into two, and a byte that is not
  // UTF-8 shows as nothing a user could type: each is one '_'.
  const std::string base = BaseName(arguments.output);
  std::string name;
  const gchar* from = base.c_str();
  const gchar* end = from + base.size();
  while (from < end) {
    const gchar* valid = nullptr;
    g_utf8_validate(from, end - from, &valid);
    for (const gchar* c = from; c < valid; ++c)
      name += *c == '\\' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? '_' : *c;
    if (valid < end) name += '_';
    from = valid < end ? valid + 1 : end;
  }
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
    g_key_file_set_string(file, "Chunks", std::to_string(static_cast<long long>(task)).c_str(),
                          FarmChunkName(plan, task).c_str());
  gsize size = 0;
  gchar* data = g_key_file_to_data(file, &size, nullptr);
  std::string text(data, size);
  g_free(data);
  g_key_file_free(file);
  return text;
}

std::string FarmSubmitted(const std::string& jobId, std::size_t tasks, const std::string& cancel) {
  return "zanfi-farm: submitted job " + jobId + " (" + std::to_string(tasks) + (tasks == 1 ? " chunk" : " chunks") +
         "); cancel with: " + cancel;
}

namespace {

// What a cluster takes when it says nothing of its own: Slurm's default
// MaxArraySize.
constexpr long long kSlurmDefaultMaxArraySize = 1001;
// How often a follow reads the records and the queue.
constexpr guint kFollowMilliseconds = 1000;
// After a cancel, how long a follow waits for the jobs to leave the queue.
constexpr gint64 kCancelSeconds = 60;
constexpr const char* kThenScript = "then.sh";
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct Answer {
  bool ran = false;  // the program started and ended by itself
  int status = -1;   // its exit status, when it ran
  std::string output;
  std::string error;  // its standard error, or why it did not run
};

// While a submit holds the cancelling signals, the programs it runs get
// the mask from before: sbatch is to be ended by a signal as ever.
struct SlurmState {
  bool held = false;
  sigset_t unheld{};
};
SlurmState g_slurm;

void RestoreMask(gpointer) { pthread_sigmask(SIG_SETMASK, &g_slurm.unheld, nullptr); }

Answer Call(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::vector<std::string> words = arguments;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Answer answer;
  gchar* output = nullptr;
  gchar* error = nullptr;
  gint wait = 0;
  GError* failure = nullptr;
  // G_SPAWN_CHILD_INHERITS_STDIN is left out: the child reads /dev/null.
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, g_slurm.held ? RestoreMask : nullptr, nullptr,
                   &output, &error, &wait, &failure)) {
    answer.ran = WIFEXITED(wait);
    answer.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    answer.output = output != nullptr ? output : "";
    answer.error = error != nullptr ? error : "";
  } else {
    answer.error = failure->message;
    g_error_free(failure);
  }
  g_free(output);
  g_free(error);
  return answer;
}

// sbatch says why in several lines ("invalid partition specified: x", then
// "Batch job submission failed: ..."): they are joined with "; " into the
// one line that every zanfi-farm message is, each kept as sbatch wrote it.
std::string OneLine(const std::string& text) {
  std::string line;
  gchar** parts = g_strsplit(text.c_str(), "\n", -1);
  for (gchar** part = parts; *part != nullptr; ++part) {
    const char* words = g_strstrip(*part);
    if (*words == '\0') continue;
    if (!line.empty()) line += "; ";
    line += words;
  }
  g_strfreev(parts);
  return line;
}

std::string Said(const Answer& answer) {
  const std::string said = OneLine(answer.error.empty() ? answer.output : answer.error);
  return said.empty() ? std::string("no answer") : said;
}

// The cluster's MaxArraySize; Slurm's default where there is no scontrol to
// ask. false, with scontrol's message in `error`, when scontrol cannot get
// the cluster's configuration: the controller is then out of reach, and
// sbatch would only wait as long again to fail the same way.
bool MaxArraySize(long long& size, std::string& error) {
  size = kSlurmDefaultMaxArraySize;
  const std::string scontrol = LaunchFindExecutable("scontrol");
  if (scontrol.empty()) return true;
  const Answer answer = Call(scontrol, {"show", "config"});
  if (!answer.ran || answer.status != 0) {
    error = Said(answer);
    return false;
  }
  const long long said = FarmMaxArraySize(answer.output);
  if (said > 0) size = said;
  return true;
}

// sbatch as PATH finds it, or empty once its absence is said.
std::string FindSbatch() {
  std::string sbatch = LaunchFindExecutable("sbatch");
  if (sbatch.empty()) FarmSay("sbatch not found in PATH; the Slurm engine needs Slurm's client tools");
  return sbatch;
}

// This zanfi-farm's absolute path, as the kernel started it: the nodes run
// the same file by that path.
std::string OwnPath() {
  gchar* path = g_file_read_link("/proc/self/exe", nullptr);
  std::string own = path != nullptr ? path : "";
  g_free(path);
  return own;
}

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------
enum class QueueRead { Read, NoSqueue, Failed };

// What of a render is in Slurm's queue, pending or running.
struct Queue {
  std::set<std::size_t> tasks;    // array indexes of the render's arrays
  std::vector<std::string> jobs;  // the render's jobs still queued, Then's too
};

// Every job of this user's is listed, one array task a line (-r), and the
// render's own are picked out: squeue -j refuses the whole call once one
// of the ids has left the controller's memory.
// `why`, when given, gets squeue's words when it failed.
QueueRead ReadQueue(const FarmState& state, Queue& queue, std::string* why = nullptr) {
  queue = Queue{};
  const std::string squeue = LaunchFindExecutable("squeue");
  if (squeue.empty()) return QueueRead::NoSqueue;
  const Answer answer = Call(squeue, {"-h", "-r", "-u", std::to_string(getuid()), "-o", "%F %K"});
  if (!answer.ran || answer.status != 0) {
    if (why != nullptr) *why = Said(answer);
    return QueueRead::Failed;
  }
  std::set<std::string> arrays;
  std::set<std::string> thens;
  for (const FarmSubmission& submission : state.submissions) {
    arrays.insert(submission.job);
    if (!submission.thenJob.empty()) thens.insert(submission.thenJob);
  }
  std::set<std::string> queued;
  gchar** lines = g_strsplit(answer.output.c_str(), "\n", -1);
  for (gchar** line = lines; *line != nullptr; ++line) {
    gchar** fields = g_strsplit(g_strstrip(*line), " ", 2);
    if (fields[0] != nullptr && fields[1] != nullptr) {
      const std::string job = fields[0];
      guint64 index = 0;
      if (arrays.count(job) != 0) {
        queued.insert(job);
        if (g_ascii_string_to_unsigned(fields[1], 10, 0, G_MAXSIZE, &index, nullptr))
          queue.tasks.insert(static_cast<std::size_t>(index));
      }
      if (thens.count(job) != 0) queued.insert(job);
    }
    g_strfreev(fields);
  }
  g_strfreev(lines);
  queue.jobs.assign(queued.begin(), queued.end());
  return QueueRead::Read;
}

// The records, read after the queue, made to say what the queue says.
std::vector<FarmOutcome> Outcomes(const FarmStore& store, const FarmState& state, const Queue* queue,
                                  std::vector<FarmChunkRecord>* records) {
  std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store, state.plan, records);
  if (queue == nullptr) return outcomes;
  for (std::size_t task = 0; task < outcomes.size(); ++task) {
    FarmOutcome& outcome = outcomes[task];
    if (queue->tasks.count(task) != 0) {
      if (outcome != FarmOutcome::Running) outcome = FarmOutcome::Pending;
    } else if (outcome == FarmOutcome::Running) {
      outcome = FarmOutcome::NotStarted;
    }
  }
  return outcomes;
}

// A node without zanfi-farm at the path it was submitted from leaves no
// record, only its line in Slurm's own log of the task: the first such
// line, for the summary. Read only for chunks that never started, once the
// render has ended.
std::string MissingFarm(const FarmStore& store, const std::vector<FarmOutcome>& outcomes) {
  for (std::size_t task = 0; task < outcomes.size(); ++task) {
    if (outcomes[task] != FarmOutcome::NotStarted) continue;
    std::string log;
    std::string why;
    if (!FarmStoreRead(store, "slurm-" + std::to_string(task) + ".log", log, why)) continue;
    const std::size_t at = log.find(" has no zanfi-farm at ");
    const std::size_t start = at == std::string::npos ? at : log.rfind("zanfi-farm: node ", at);
    if (start == std::string::npos) continue;
    const std::size_t end = log.find(';', at);
    return log.substr(start + std::strlen("zanfi-farm: "), end - start - std::strlen("zanfi-farm: "));
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Submitting
// ---------------------------------------------------------------------------
// Submits the Then job after `arrayJob` (none: at once) and keeps its id in
// the state's last submission. false once the reason is said.
bool SubmitThen(const FarmJob& job, const std::string& sbatch, const std::string& arrayJob, FarmState& state) {
  std::string error;
  std::vector<std::string> command = job.then;
  command.front() = job.thenProgram;
  // A Then of an earlier submission that ended well must not be read as
  // this one's.
  unlinkat(job.store.folder, kFarmThenEnd, 0);
  FarmShellTools tools;
  for (auto [name, path] : {std::pair{"date", &tools.date}, {"mv", &tools.mv}}) {
    *path = FarmFindRenderer(name, job.workingFolder);
    if (path->empty()) {
      FarmSay(std::string("the Then job needs ") + name + ", which is not found in PATH");
      return false;
    }
  }
  if (!FarmStoreWrite(job.store, kThenScript, FarmThenScript(command, job.store.path, tools), true, error)) {
    FarmSay(error);
    return false;
  }
  const Answer answer = Call(
      sbatch, FarmThenSbatchArguments(job.config, arrayJob, job.workingFolder, FarmJobName(job.arguments) + "-then",
                                      job.store.path, job.store.path + "/" + kThenScript));
  std::string id;
  std::string cluster;
  if (!answer.ran || answer.status != 0 || !FarmParseJobId(answer.output, id, cluster)) {
    FarmSay("sbatch failed for the Then job: " + Said(answer));
    return false;
  }
  state.submissions.back().thenJob = id;
  if (!FarmStoreWriteState(job.store, state, error)) {
    FarmSay(error);
    return false;
  }
  return true;
}

// Nothing runs a fresh render's script once sbatch refused it: it goes, and
// with it the state and the folder, when nothing else is in it.
void RemoveRefused(const FarmJob& job, const std::string& scriptName) {
  unlinkat(job.store.folder, scriptName.c_str(), 0);
  unlinkat(job.store.folder, kFarmStateName, 0);
  unlinkat(job.store.folder, kFarmLockName, 0);
  rmdir(job.store.path.c_str());
}

// One sbatch of the array, `array` (FarmArrayList's) or every task, then
// the Then job. Returns the exit status, or -1 once submitted and said.
int SubmitHeld(const FarmJob& job, FarmState& state, const std::vector<std::size_t>& array) {
  const std::string sbatch = FindSbatch();
  if (sbatch.empty()) return 1;
  const std::size_t tasks = array.empty() ? FarmTaskCount(job.plan) : array.size();
  const std::string name = FarmJobName(job.arguments);
  // Written into the render's own folder, where no one else may put or
  // rename a file: the script sbatch reads is the one written here. A
  // fresh render makes it new; a resume writes it again whole, from the
  // same plan and arguments, with what is configured now.
  const std::string scriptName = name + ".sh";
  const std::string script = job.store.path + "/" + scriptName;
  const std::string text = FarmBatchScript(OwnPath(), job.store.path);
  std::string error;
  const bool written = job.resumed ? FarmStoreWrite(job.store, scriptName, text, true, error)
                                   : FarmWriteNew(job, scriptName, text, 0755, error);
  if (!written) {
    FarmSay(error);
    return 2;
  }

  const std::vector<std::string> arguments = FarmSbatchArguments(
      job.config, tasks, job.workingFolder, name, job.store.path, script, array.empty() ? "" : FarmArrayList(array));
  const Answer answer = Call(sbatch, arguments);
  std::string id;
  std::string cluster;
  if (answer.ran && answer.status == 0 && !FarmParseJobId(answer.output, id, cluster)) {
    // sbatch took the job, as far as its status says, but its answer is no
    // job id: the job may well be queued, and only the user can tell.
    return FarmRefuse(1, "sbatch answered '" + OneLine(answer.output) +
                             "', which holds no job id; the job may be queued (see squeue)");
  }
  if (!answer.ran || answer.status != 0) {
    if (!job.resumed) RemoveRefused(job, scriptName);
    return FarmRefuse(1, "sbatch failed: " + Said(answer));
  }
  // The job runs already: what cannot be written now is said, and the
  // exit says it too.
  int status = -1;
  state.sbatchArguments = arguments;
  state.submissions.push_back({id, std::string()});
  if (!FarmStoreWriteState(job.store, state, error)) {
    FarmSay(error);
    status = 1;
  }
  const std::string cancel = FarmCancelCommand(id, cluster);
  if (!FarmWriteNew(job, name + "_" + id + ".job", FarmJobRecord(id, cancel, job.plan, job.workingFolder, script), 0644,
                    error))
    FarmSay(error);
  if (status < 0 && !job.then.empty() && !SubmitThen(job, sbatch, id, state)) status = 1;
  FarmSay(FarmSubmitted(id, tasks, cancel));
  return status;
}

// SubmitHeld with the cancelling signals held: a signal while sbatch runs
// would end this process before it records the job sbatch accepts, and
// leave a queued job that nothing knows of. Held, it comes once the job is
// in the state and its .job record, and ends the process as ever.
int Submit(const FarmJob& job, FarmState& state, const std::vector<std::size_t>& array) {
  sigset_t cancels;
  sigemptyset(&cancels);
  for (const int cancel : kCancelSignals) sigaddset(&cancels, cancel);
  pthread_sigmask(SIG_BLOCK, &cancels, &g_slurm.unheld);
  g_slurm.held = true;
  const int status = SubmitHeld(job, state, array);
  g_slurm.held = false;
  pthread_sigmask(SIG_SETMASK, &g_slurm.unheld, nullptr);
  return status;
}

// ---------------------------------------------------------------------------
// Following
// ---------------------------------------------------------------------------
struct Follow {
  const FarmStore* store = nullptr;
  const FarmState* state = nullptr;
  FarmArguments arguments;
  bool progress = false;
  bool byFrames = false;
  bool notice = false;  // the start notice shown, kept up to date
  long long doneAtStart = 0;
  gint64 began = 0;
  std::vector<FarmOutcome> outcomes;
  std::vector<FarmChunkRecord> records;
  bool thenQueued = false;
  int signal = 0;          // the cancelling signal, SIGTERM for the notice's Cancel
  gint64 cancelledAt = 0;  // when scancel was called
  GMainLoop* loop = nullptr;
};

long long FollowSeconds(const Follow& follow) { return (g_get_monotonic_time() - follow.began) / G_USEC_PER_SEC; }

// scancel of every job of the render still queued, Then's too.
void CancelJobs(Follow& follow, int signal) {
  if (follow.signal != 0) return;
  follow.signal = signal;
  follow.cancelledAt = g_get_monotonic_time();
  Queue queue;
  if (ReadQueue(*follow.state, queue) != QueueRead::Read || queue.jobs.empty()) return;
  const std::string scancel = LaunchFindExecutable("scancel");
  if (scancel.empty()) {
    FarmSay("scancel not found in PATH; the jobs run on");
    return;
  }
  const Answer answer = Call(scancel, queue.jobs);
  if (!answer.ran || answer.status != 0) FarmSay("scancel failed: " + Said(answer));
}

// One look: true while something is pending or running, or Then is queued.
bool Look(Follow& follow) {
  Queue queue;
  const QueueRead read = ReadQueue(*follow.state, queue);
  // A controller that does not answer now is asked again at the next look.
  if (read != QueueRead::Read) return true;
  follow.outcomes = Outcomes(*follow.store, *follow.state, &queue, &follow.records);
  std::set<std::string> thens;
  for (const FarmSubmission& submission : follow.state->submissions)
    if (!submission.thenJob.empty()) thens.insert(submission.thenJob);
  follow.thenQueued = false;
  for (const std::string& job : queue.jobs) follow.thenQueued = follow.thenQueued || thens.count(job) != 0;
  const bool underWay =
      follow.thenQueued || std::any_of(follow.outcomes.begin(), follow.outcomes.end(), [](FarmOutcome o) {
        return o == FarmOutcome::Pending || o == FarmOutcome::Running;
      });
  const long long seconds = FollowSeconds(follow);
  if (follow.progress) {
    const std::string line =
        FarmProgressLine(follow.state->plan, follow.outcomes, follow.byFrames, follow.doneAtStart, seconds);
    FarmProgressShow(line);
  }
  if (follow.notice)
    FarmNoticeUpdate(
        FarmNoticeRendering(follow.arguments.output),
        FarmProgressBody(follow.state->plan, follow.outcomes, follow.byFrames, follow.doneAtStart, seconds));
  return underWay;
}

gboolean OnLook(gpointer data) {
  Follow& follow = *static_cast<Follow*>(data);
  const bool cancelOver =
      follow.signal != 0 && g_get_monotonic_time() - follow.cancelledAt > kCancelSeconds * G_USEC_PER_SEC;
  if (!Look(follow) || cancelOver) g_main_loop_quit(follow.loop);
  return G_SOURCE_CONTINUE;
}

struct SignalData {
  Follow* follow;
  int signal;
};

gboolean OnSignal(gpointer data) {
  const SignalData& caught = *static_cast<SignalData*>(data);
  CancelJobs(*caught.follow, caught.signal);
  return G_SOURCE_CONTINUE;
}

void OnNoticeCancel(void* data) { CancelJobs(*static_cast<Follow*>(data), SIGTERM); }

int FollowRender(const FarmStore& store, const FarmState& state, bool progress) {
  Follow follow;
  follow.store = &store;
  follow.state = &state;
  follow.arguments = FarmReadArguments(state.arguments);
  follow.progress = progress;
  FarmFramesPattern frames;
  std::string error;
  follow.byFrames =
      state.plan.split && !state.config.frames.empty() && FarmParseFramesPattern(state.config.frames, frames, error);
  follow.began = g_get_monotonic_time();
  follow.outcomes = FarmStoreReadOutcomes(store, state.plan, &follow.records);
  follow.doneAtStart = FarmUnitsDone(state.plan, follow.outcomes, follow.byFrames);
  if (state.config.notify == FarmNotify::Yes && !progress) {
    follow.notice = true;
    FarmNoticeStart(FarmNoticeRendering(follow.arguments.output),
                    FarmProgressBody(state.plan, follow.outcomes, follow.byFrames, follow.doneAtStart, 0),
                    OnNoticeCancel, &follow);
  }
  follow.loop = g_main_loop_new(nullptr, FALSE);
  std::vector<guint> sources;
  SignalData signals[std::size(kCancelSignals)];
  for (std::size_t i = 0; i < std::size(kCancelSignals); ++i) {
    // Ignored at start (a shell's background job, nohup): left ignored.
    struct sigaction was {};
    if (sigaction(kCancelSignals[i], nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    signals[i] = {&follow, kCancelSignals[i]};
    sources.push_back(g_unix_signal_add(kCancelSignals[i], OnSignal, &signals[i]));
  }
  sources.push_back(g_timeout_add(kFollowMilliseconds, OnLook, &follow));
  if (Look(follow)) g_main_loop_run(follow.loop);
  for (const guint source : sources) g_source_remove(source);
  g_main_loop_unref(follow.loop);
  FarmProgressClear();

  FarmTally tally = FarmTallyOf(follow.outcomes, follow.signal != 0);
  tally.startFailure = MissingFarm(store, follow.outcomes);
  const bool allDone = tally.done == follow.outcomes.size();
  if (allDone && !state.config.then.empty() && !FarmThenDone(store)) tally.thenFailure = FarmThenFailure(store);
  FarmSayEnd(state.plan, tally, follow.outcomes, FarmRecordsSeconds(follow.outcomes, follow.records), store.path);
  const std::string title = FarmNoticeTitle(follow.arguments.output, tally);
  if (follow.notice)
    FarmNoticeEnd(title, FarmNoticeBody(state.plan, tally));
  else if (state.config.notify != FarmNotify::No)
    FarmNoticeAlone(title, FarmNoticeBody(state.plan, tally));
  if (follow.signal != 0) return 128 + follow.signal;
  return allDone && tally.thenFailure.empty() ? 0 : 1;
}

bool HaveSqueue() {
  if (!LaunchFindExecutable("squeue").empty()) return true;
  FarmSay("squeue not found in PATH; following a Slurm render needs Slurm's client tools");
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
int FarmSlurmPrepare(const std::string& logs, long long& size) {
  // A backslash anywhere in --output turns off all of Slurm's %-patterns and
  // is dropped: the tasks would look for a folder that is not there, and
  // fail without a log. No spelling of such a folder gets through.
  if (logs.find('\\') != std::string::npos) {
    FarmSay("Slurm cannot write logs into " + logs + ": its path holds a backslash; set Logs");
    return 2;
  }
  // The nodes read the script and write the logs and records by name: in a
  // folder where another user may rename, that user could put a folder of
  // theirs in the render's place between the submit and the run.
  FarmFolderWalk walk;
  std::string why;
  const int judged = FarmWalkFolder(logs, FarmWalkMode::Judge, walk, why);
  if (judged >= 0) close(judged);
  // Another user's link on the way changes what the name leads to, as a
  // folder they may rename in does; any other failure is said as it is.
  if (judged < 0 && !why.empty() && why.find(" belongs to another user") == std::string::npos)
    return FarmRefuse(2, why);
  if (!why.empty() || !walk.open.empty()) {
    if (why.empty()) why = walk.open;
    return FarmRefuse(2, "Slurm reaches the render's folder by its name, and another user could change what " + logs +
                             " leads to: " + why +
                             "; set Logs to a folder of your own, or give a shared one the sticky bit (chmod +t)");
  }
  if (FindSbatch().empty()) return 1;
  std::string error;
  if (!MaxArraySize(size, error)) {
    FarmSay("scontrol show config failed: " + error);
    return 1;
  }
  return 0;
}

int FarmSubmitSlurm(const FarmJob& job) {
  FarmState state = FarmJobState(job);
  const int status = Submit(job, state, {});
  if (status >= 0) return status;
  if (!job.config.wait) return 0;
  return HaveSqueue() ? FollowRender(job.store, state, isatty(STDERR_FILENO) != 0) : 2;
}

int FarmResumeSlurm(const FarmJob& job, const FarmState& state) {
  Queue queue;
  std::string why;
  const QueueRead read = ReadQueue(state, queue, &why);
  // A queue that cannot be read may hold a job of the render still: a
  // submit now could run its chunks twice at once.
  if (read == QueueRead::Failed)
    return FarmRefuse(2, "cannot read Slurm's queue (" + why + "), so a job of " + job.store.path +
                             " may still be in it; nothing submitted: resume once squeue answers");
  if (read == QueueRead::Read && !queue.jobs.empty()) {
    std::string jobs;
    for (const std::string& id : queue.jobs) jobs += (jobs.empty() ? "" : " ") + id;
    return FarmRefuse(2, job.store.path + " is still in Slurm's queue as job " + jobs +
                             "; follow it with zanfi-farm --wait " + job.store.path + " or cancel it with scancel " +
                             jobs);
  }
  const std::vector<FarmOutcome> outcomes = Outcomes(job.store, state, &queue, nullptr);
  std::vector<std::size_t> left;
  for (std::size_t task = 0; task < outcomes.size(); ++task)
    if (outcomes[task] != FarmOutcome::Done) left.push_back(task);
  FarmState now = state;
  if (!left.empty()) {
    const int status = Submit(job, now, left);
    if (status >= 0) return status;
  } else if (!job.then.empty() && !FarmThenDone(job.store)) {
    // Every chunk is done, and Then is what is left: it goes alone, as the
    // last submission's Then.
    const std::string sbatch = FindSbatch();
    if (sbatch.empty()) return 1;
    if (now.submissions.empty()) now.submissions.emplace_back();
    if (!SubmitThen(job, sbatch, std::string(), now)) return 1;
    FarmSay("submitted the Then job " + now.submissions.back().thenJob + "; cancel with: scancel " +
            now.submissions.back().thenJob);
  } else {
    FarmSay("nothing left to render in " + job.store.path);
    return 0;
  }
  if (!job.config.wait) return 0;
  return HaveSqueue() ? FollowRender(job.store, now, isatty(STDERR_FILENO) != 0) : 2;
}

std::vector<FarmOutcome> FarmSlurmOutcomes(const FarmStore& store, const FarmState& state) {
  Queue queue;
  const bool read = ReadQueue(state, queue) == QueueRead::Read;
  return Outcomes(store, state, read ? &queue : nullptr, nullptr);
}

int FarmWaitSlurm(const FarmStore& store, const FarmState& state, bool progress) {
  if (!HaveSqueue()) return 2;
  return FollowRender(store, state, progress);
}
