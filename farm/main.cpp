// zanfi-farm: named as Zanfi's renderer, it runs the real renderer once per
// chunk of the frame range, on every core here or as a Slurm job array.
// Reads the configuration, splits the range, writes the render's state into
// its own folder and hands the chunks to the engine the configuration names.
// With --resume, --status or --wait it takes up a render from its folder.
#include "farm/chunk_run.h"
#include "farm/config.h"
#include "farm/local.h"
#include "farm/message.h"
#include "farm/plan.h"
#include "farm/render_dir.h"
#include "farm/render_job.h"
#include "farm/render_list.h"
#include "farm/report.h"
#include "farm/slurm.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What our own options ask for: a render folder to resume, report or
// follow. Empty paths when none was given.
struct OwnOptions {
  std::string resume;
  std::string status;
  std::string wait;
  std::string runChunk;  // the render's folder; the task is the one word left
  std::string task;
  bool list = false;  // --list, with the logs folder the one word left, if any
  std::string logs;
};

// Whether the options read go together, with the words left after them
// (`argc`, `argv`: the program's name and those words); false once the
// reason is said.
bool OwnOptionsFit(int argc, char** argv, OwnOptions& own) {
  const int asked = !own.resume.empty() + !own.status.empty() + !own.wait.empty() + !own.runChunk.empty() + own.list;
  const char* refusal = nullptr;
  if (asked > 1) refusal = "--resume, --status, --wait, --run-chunk and --list go one at a time";
  if (refusal == nullptr && own.list && argc <= 2) {
    if (argc == 2) own.logs = argv[1];
    return true;
  }
  if (refusal == nullptr && !own.runChunk.empty() && argc != 2)
    refusal = "--run-chunk takes a render's folder and a task; see zanfi-farm --help";
  if (refusal == nullptr && !own.runChunk.empty()) {
    own.task = argv[1];
    return true;
  }
  if (refusal == nullptr && argc > 1) {
    FarmSay(std::string("unexpected ") + argv[1] + "; see zanfi-farm --help");
    return false;
  }
  if (refusal == nullptr && asked == 0) refusal = "no renderer arguments; see zanfi-farm --help";
  if (refusal != nullptr) FarmSay(refusal);
  return refusal == nullptr;
}

// --help, --version, --resume, --status and --wait, from GLib's option
// parser. Only a command line that starts with "--" is given to it: Zanfi's
// always starts with "-r", and the renderer's words (-aa, -f, ...) must
// never be read as options of ours. true when the program ends here, with
// its exit status in `status`.
bool ReadOwnOptions(int argc, char** argv, OwnOptions& own, int& status) {
  gboolean version = FALSE;
  gboolean list = FALSE;
  gchar* resume = nullptr;
  gchar* report = nullptr;
  gchar* wait = nullptr;
  gchar* runChunk = nullptr;
  const GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {"resume", 0, 0, G_OPTION_ARG_FILENAME, &resume, "Run the chunks of a render that are not done", "PATH"},
      {"status", 0, 0, G_OPTION_ARG_FILENAME, &report, "Say what a render has done and what is left", "PATH"},
      {"wait", 0, 0, G_OPTION_ARG_FILENAME, &wait, "Follow a render under way until it ends", "PATH"},
      {"list", 0, 0, G_OPTION_ARG_NONE, &list,
       "List the renders of the configuration's Logs folder (or of LOGS), newest first", nullptr},
      {"run-chunk", 0, 0, G_OPTION_ARG_FILENAME, &runChunk,
       "Run one chunk of a render, TASK its index from 0, as a Slurm task does", "PATH TASK"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new("RENDERER-ARGUMENTS...");
  g_option_context_set_summary(context,
                               "Named as Zanfi's renderer, runs the renderer of the configuration once per chunk of "
                               "the frame range:\non every core here, or as a Slurm job array.");
  g_option_context_set_description(context,
                                   "Configuration: $ZANFI_FARM_CONFIG, ./ZanfiFarm.conf or "
                                   "$XDG_CONFIG_HOME/zanfi/farm.conf, group [Farm].\nPATH is a render's folder, "
                                   "Logs/JOB, or the zanfi-farm.state in it.\nSee zanfi-farm(1).");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError* failure = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &failure);
  g_option_context_free(context);
  for (auto [value, kept] :
       {std::pair{resume, &own.resume}, {report, &own.status}, {wait, &own.wait}, {runChunk, &own.runChunk}}) {
    if (value != nullptr) *kept = value;
    g_free(value);
  }
  own.list = list != FALSE;
  status = kFarmExitUsage;
  if (!parsed) {
    FarmSay(failure->message);
    g_error_free(failure);
    return true;
  }
  if (version) {
    std::printf("zanfi-farm %s\n", ZANFI_VERSION);
    status = 0;
    return true;
  }
  return !OwnOptionsFit(argc, argv, own);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string Stamp() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, "%Y%m%d-%H%M%S");
  std::string stamp = text;
  g_free(text);
  g_date_time_unref(now);
  return stamp + "-" + std::to_string(getpid());
}

std::string Absolute(const std::string& path, const std::string& folder) {
  return path.empty() || path[0] == '/' ? path : folder + "/" + path;
}

// The render's folder's name: the job's name (cleaned as the script's and
// the job record's are) and a stamp.
std::string RenderFolderName(const FarmArguments& arguments) { return FarmJobName(arguments) + "-" + Stamp(); }

std::string CurrentFolder() {
  gchar* current = g_get_current_dir();
  std::string folder = current;
  g_free(current);
  return folder;
}

// The configuration as a render started in `folder` finds it, and the
// renderer it names, found once, here, for both engines, as an absolute
// path: a bare name only in PATH's absolute entries, so that the working
// folder, which may be shared, never chooses what runs. false once the
// reason is said.
bool Configure(const std::string& folder, FarmJob& job) {
  const char* named = std::getenv("ZANFI_FARM_CONFIG");
  const std::vector<std::string> places = FarmConfigPlaces(named, folder, g_get_user_config_dir());
  std::string path;
  std::string error;
  if (!FarmLoadConfig(places, named != nullptr && *named != '\0', job.config, path, error)) {
    FarmSay(error);
    return false;
  }
  job.renderer = FarmFindRenderer(job.config.renderer, folder);
  if (job.renderer.empty()) {
    FarmSay("the Renderer " + job.config.renderer + " in " + path + " is not found" +
            (job.config.renderer.find('/') == std::string::npos ? " in PATH" : " or cannot be run"));
    return false;
  }
  if (SameFile(job.renderer, "/proc/self/exe")) {
    FarmSay("the Renderer in " + path + " is zanfi-farm itself");
    return false;
  }
  job.rendererName = job.config.renderer;
  job.workingFolder = folder;
  return true;
}

// Frames and Then read for the plan, Then's program found: before any
// chunk runs, so that a Then that cannot run stops the render at once.
bool PrepareSteps(FarmJob& job) {
  std::string error;
  if (FarmPrepareSteps(job, error)) return true;
  FarmSay(error);
  return false;
}

FarmLocalOptions LocalOptions(const FarmConfig& config) {
  FarmLocalOptions options;
  options.jobs = config.jobs > 0 ? config.jobs : static_cast<long long>(g_get_num_processors());
  options.progress = isatty(STDERR_FILENO) != 0;
  return options;
}

int FreshRender(int argc, char** argv) {
  FarmJob job;
  if (!Configure(CurrentFolder(), job)) return kFarmExitUsage;
  const FarmConfig& config = job.config;
  job.arguments = FarmReadArguments(std::vector<std::string>(argv + 1, argv + argc));
  const std::string logs = Absolute(config.logs, job.workingFolder);
  long long maxTasks = kFarmLocalMostTasks;
  if (config.engine == FarmEngine::Slurm) {
    const int ready = FarmSlurmPrepare(logs, maxTasks);
    if (ready != 0) return ready;
  }
  job.plan = FarmMakePlan(job.arguments, config.chunk, maxTasks);
  // File times come from the kernel's coarse clock, which may lag the
  // precise one by a tick: a frame written at once must not read as older.
  clock_gettime(CLOCK_REALTIME_COARSE, &job.firstStart);
  if (!PrepareSteps(job)) return kFarmExitUsage;
  std::string error;
  if (!FarmMakeRenderFolder(logs, RenderFolderName(job.arguments), job, error)) {
    FarmSay(error);
    return kFarmExitUsage;
  }
  // The state is there before anything runs, so that whatever happens next
  // can be resumed; without it nothing starts. The folder is new: no one
  // else can hold its lock.
  pid_t holder = 0;
  if (!FarmStoreWriteState(job.store, FarmJobState(job), error) || !FarmStoreLock(job.store, holder, error)) {
    FarmSay(error);
    return kFarmExitUsage;
  }
  if (config.engine == FarmEngine::Slurm) return FarmSubmitSlurm(job);
  return FarmRunLocal(job, LocalOptions(config));
}

// Opens the render a path names, or says why not. The path is made absolute
// first: a resume works in the render's working folder, and its messages
// and the nodes name the folder by the path its walk judged.
bool OpenRender(const std::string& path, FarmStore& store, FarmState& state) {
  std::string error;
  // Made absolute, never resolved by its text: a ".." goes up from the
  // folder the walk has reached, as the kernel would take it.
  if (FarmStoreOpen(Absolute(path, CurrentFolder()), store, state, error)) return true;
  FarmSay(error);
  return false;
}

// Every chunk's outcome as far as the records and the render's engine
// tell it.
std::vector<FarmOutcome> Outcomes(const FarmStore& store, const FarmState& state) {
  if (state.config.engine == FarmEngine::Slurm) return FarmSlurmOutcomes(store, state);
  std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store, state.plan, nullptr);
  FarmLocalOutcomes(store, outcomes);
  return outcomes;
}

// Then is part of the render: once every chunk is done, a Then that has not
// ended well is a failure, or under way while the render (the local
// engine's lock) or its Then job (whose log has no end yet) still runs.
std::string ThenStatus(const FarmStore& store, const FarmState& state, int& code) {
  if (code != 0 || state.config.then.empty() || FarmThenDone(store)) return "";
  const bool underWay =
      state.config.engine == FarmEngine::Local ? FarmStoreLockHolder(store) != 0 : !FarmThenEnded(store);
  code = underWay ? 3 : kFarmExitFailed;
  return underWay ? "zanfi-farm: Then: under way\n" : "zanfi-farm: " + FarmThenFailure(store) + "\n";
}

int Status(const std::string& path) {
  FarmStore store;
  FarmState state;
  if (!OpenRender(path, store, state)) return kFarmExitUsage;
  int code = 0;
  std::string text = FarmStatusText(state.plan, Outcomes(store, state), code);
  text += ThenStatus(store, state, code);
  // A local render under way that waits for a slot of the pool says how
  // many renders stand before it.
  std::string ahead;
  std::string error;
  if (state.config.engine == FarmEngine::Local && FarmStoreLockHolder(store) != 0 &&
      FarmStoreRead(store, kFarmWaitingName, ahead, error)) {
    text += FarmWaitingLine(static_cast<std::size_t>(g_ascii_strtoull(ahead.c_str(), nullptr, 10))) + "\n";
    code = 3;
  }
  std::fputs(text.c_str(), stdout);
  FarmStoreClose(store);
  return code;
}

int Resume(const std::string& path) {
  FarmJob job;
  FarmState state;
  if (!OpenRender(path, job.store, state)) return kFarmExitUsage;
  pid_t holder = 0;
  std::string error;
  if (!FarmStoreLock(job.store, holder, error)) {
    if (holder != 0)
      FarmSay(job.store.path + " is under way in process " + std::to_string(holder));
    else
      FarmSay(error);
    return kFarmExitUsage;
  }
  // The state says what was asked for and where; the configuration found
  // now, as a render started in that folder finds it, says how, so that a
  // fix to it takes effect.
  if (!Configure(state.workingFolder, job)) return kFarmExitUsage;
  if (chdir(state.workingFolder.c_str()) != 0) {
    FarmSay("cannot work in " + state.workingFolder + ": " + std::strerror(errno));
    return kFarmExitUsage;
  }
  job.arguments = FarmReadArguments(state.arguments);
  job.plan = state.plan;
  job.resumed = true;
  timespec clock{};
  clock_gettime(CLOCK_REALTIME_COARSE, &clock);
  job.firstStart = FarmFirstStart(job.store, state, clock);
  if (!PrepareSteps(job)) return kFarmExitUsage;
  job.config = FarmConfigResumed(job.config, state.config);
  FarmState now = FarmJobState(job);
  // Slurm's part of the state is its own: it stays as it was.
  now.sbatchArguments = state.sbatchArguments;
  now.submissions = state.submissions;
  if (!FarmStoreWriteState(job.store, now, error)) {
    FarmSay(error);
    return kFarmExitUsage;
  }
  if (state.config.engine == FarmEngine::Local) return FarmResumeLocal(job, LocalOptions(job.config));
  return FarmResumeSlurm(job, now);
}

// One chunk of a render, by what its state says, in the working folder it
// names: what every Slurm task runs on its node, and what a support person
// runs by hand to render one chunk again.
int RunChunk(const std::string& path, const std::string& taskText) {
  FarmJob job;
  FarmState state;
  if (!OpenRender(path, job.store, state)) return kFarmExitUsage;
  guint64 task = 0;
  if (!g_ascii_string_to_unsigned(taskText.c_str(), 10, 0, FarmTaskCount(state.plan) - 1, &task, nullptr))
    return FarmRefuse(kFarmExitUsage, "no task " + taskText + " in " + job.store.path + ", which has " +
                                          std::to_string(FarmTaskCount(state.plan)) + " (from 0)");
  std::string error;
  if (!FarmJobOfState(state, job, error)) return FarmRefuse(kFarmExitUsage, error);
  if (chdir(state.workingFolder.c_str()) != 0)
    return FarmRefuse(kFarmExitUsage, "cannot work in " + state.workingFolder + ": " + std::strerror(errno));
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  job.firstStart = FarmFirstStart(job.store, state, now);
  return FarmRunChunk(job, static_cast<std::size_t>(task));
}

// --list: LOGS, or the Logs folder of the configuration a render started
// here would find.
int List(const std::string& logs) {
  const std::string here = CurrentFolder();
  if (!logs.empty()) return FarmList(Absolute(logs, here));
  const char* named = std::getenv("ZANFI_FARM_CONFIG");
  FarmConfig config;
  std::string path;
  std::string error;
  if (!FarmLoadConfig(FarmConfigPlaces(named, here, g_get_user_config_dir()), named != nullptr && *named != '\0',
                      config, path, error))
    return FarmRefuse(kFarmExitUsage, error);
  return FarmList(Absolute(config.logs, here));
}

int Wait(const std::string& path) {
  FarmStore store;
  FarmState state;
  if (!OpenRender(path, store, state)) return kFarmExitUsage;
  if (state.config.engine == FarmEngine::Local) return FarmWaitLocal(store, state, isatty(STDERR_FILENO) != 0);
  return FarmWaitSlurm(store, state, isatty(STDERR_FILENO) != 0);
}

// Whether this process runs inside a chunk of a render (a wrapper renderer
// that runs zanfi-farm): a render started there would start another in each
// of its chunks, without end. true once the refusal is said.
bool Nested() {
  const char* render = std::getenv(kFarmInsideVariable);
  if (render == nullptr) return false;
  FarmSay(std::string("refused: this runs inside a chunk of the render in ") + render +
          ", and a render inside a render would never end");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Started with SIGCHLD ignored, the kernel would reap every child before
  // its status is read: sbatch's answer, a renderer's exit. Both engines
  // read them.
  signal(SIGCHLD, SIG_DFL);
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0) {
    OwnOptions own;
    int status = 0;
    if (ReadOwnOptions(argc, argv, own, status)) return status;
    if (!own.status.empty()) return Status(own.status);
    if (own.wait.empty() && Nested()) return kFarmExitUsage;
    if (!own.resume.empty()) return Resume(own.resume);
    if (!own.runChunk.empty()) return RunChunk(own.runChunk, own.task);
    if (own.list) return List(own.logs);
    return Wait(own.wait);
  }
  if (argc < 2) {
    FarmSay("no renderer arguments; see zanfi-farm --help");
    return kFarmExitUsage;
  }
  if (Nested()) return kFarmExitUsage;
  return FreshRender(argc, argv);
}
