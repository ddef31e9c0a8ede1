// zanfi-farm's Slurm engine. See slurm_engine.h.
//
// sbatch and scontrol are called as their users call them, through GLib's
// g_spawn_sync with an argument vector (never a shell), and their answers
// are read, never assumed: the array's size comes from the cluster's own
// MaxArraySize, the job id from sbatch --parsable.
#include "farm/slurm_engine.h"

#include "desktop/launcher.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// What a cluster takes when it says nothing of its own: Slurm's default
// MaxArraySize.
constexpr long long kSlurmDefaultMaxArraySize = 1001;
// The batch script holds one line of its chunk table per task, and Slurm
// refuses a script larger than its max_script_size (4 MB by default): an
// array has no more tasks than this, whatever MaxArraySize allows, so that
// its script stays well below 1 MB.
constexpr long long kLargestArray = 10000;

struct Answer {
  bool ran = false;  // the program started and ended by itself
  int status = -1;   // its exit status, when it ran
  std::string output;
  std::string error;  // its standard error, or why it did not run
};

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
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &output, &error, &wait,
                   &failure)) {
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
    error = OneLine(answer.error.empty() ? answer.output : answer.error);
    if (error.empty()) error = "no answer";
    return false;
  }
  const long long said = FarmMaxArraySize(answer.output);
  if (said > 0) size = said;
  return true;
}

}  // namespace

int FarmSlurmPrepare(const std::string& logs, long long& size) {
  // A backslash anywhere in --output turns off all of Slurm's %-patterns and
  // is dropped: the tasks would look for a folder that is not there, and
  // fail without a log. No spelling of such a folder gets through.
  if (logs.find('\\') != std::string::npos) {
    std::fprintf(stderr, "zanfi-farm: Slurm cannot write logs into %s: its path holds a backslash; set Logs\n",
                 logs.c_str());
    return 2;
  }
  if (LaunchFindExecutable("sbatch").empty()) {
    std::fprintf(stderr, "zanfi-farm: sbatch not found in PATH; the Slurm engine needs Slurm's client tools\n");
    return 1;
  }
  std::string error;
  if (!MaxArraySize(size, error)) {
    std::fprintf(stderr, "zanfi-farm: scontrol show config failed: %s\n", error.c_str());
    return 1;
  }
  if (size > kLargestArray) size = kLargestArray;
  return 0;
}

int FarmSubmitSlurm(const FarmJob& job) {
  const std::string sbatch = LaunchFindExecutable("sbatch");
  const std::size_t tasks = FarmTaskCount(job.plan);
  const std::string name = FarmJobName(job.arguments);
  // Written new into the render's own folder, where no one else may put or
  // rename a file: the script sbatch reads is the one written here.
  const std::string scriptName = name + ".sh";
  const std::string script = job.store.path + "/" + scriptName;
  std::string error;
  if (!FarmWriteNew(job, scriptName,
                    FarmBatchScript(job.renderer, job.arguments, job.plan, job.config.retries, job.store.path), 0755,
                    error)) {
    std::fprintf(stderr, "zanfi-farm: %s\n", error.c_str());
    return 2;
  }

  const Answer answer =
      Call(sbatch, FarmSbatchArguments(job.config, tasks, job.workingFolder, name, job.store.path, script));
  std::string id;
  std::string cluster;
  if (answer.ran && answer.status == 0 && !FarmParseJobId(answer.output, id, cluster)) {
    // sbatch took the job, as far as its status says, but its answer is no
    // job id: the job may well be queued, and only the user can tell.
    const std::string said = OneLine(answer.output);
    std::fprintf(stderr,
                 "zanfi-farm: sbatch answered '%s', which holds no job id; the job may be queued (see squeue)\n",
                 said.c_str());
    return 1;
  }
  if (!answer.ran || answer.status != 0) {
    // Nothing runs the script now: it goes, with the state that only it
    // could resume, and the folder, when nothing else is in it.
    for (const std::string& file : {scriptName, std::string(kFarmStateName), std::string(kFarmLockName)})
      unlinkat(job.store.folder, file.c_str(), 0);
    rmdir(job.store.path.c_str());
    const std::string said = OneLine(answer.error.empty() ? answer.output : answer.error);
    std::fprintf(stderr, "zanfi-farm: sbatch failed: %s\n", said.empty() ? "no answer" : said.c_str());
    return 1;
  }
  // The job runs already: a record that cannot be written is said, not fatal.
  const std::string cancel = FarmCancelCommand(id, cluster);
  if (!FarmWriteNew(job, name + "_" + id + ".job", FarmJobRecord(id, cancel, job.plan, job.workingFolder, script), 0644,
                    error))
    std::fprintf(stderr, "zanfi-farm: %s\n", error.c_str());
  std::fprintf(stderr, "%s\n", FarmSubmitted(id, tasks, cancel).c_str());
  return 0;
}
