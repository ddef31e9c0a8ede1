// zanfi-farm: named as Zanfi's renderer, it runs the real renderer once per
// chunk of the frame range, on every core here or as a Slurm job array.
// Reads the configuration, splits the range and hands the chunks to the
// engine the configuration names.
#include "farm/farm_config.h"
#include "farm/farm_core.h"
#include "farm/local_engine.h"
#include "farm/render_job.h"
#include "farm/slurm_engine.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 2;

// --help and --version, from GLib's option parser. Only a command line that
// starts with "--" is given to it: Zanfi's always starts with "-r", and the
// renderer's words (-aa, -f, ...) must never be read as options of ours.
bool ReadOwnOptions(int argc, char** argv, int& status) {
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new("RENDERER-ARGUMENTS...");
  g_option_context_set_summary(context,
                               "Named as Zanfi's renderer, runs the renderer of the configuration once per chunk of "
                               "the frame range:\non every core here, or as a Slurm job array.");
  g_option_context_set_description(context,
                                   "Configuration: $ZANFI_FARM_CONFIG, ./ZanfiFarm.conf or "
                                   "$XDG_CONFIG_HOME/zanfi/farm.conf, group [Farm].\nSee zanfi-farm(1).");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError* failure = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &failure);
  g_option_context_free(context);
  if (!parsed) {
    std::fprintf(stderr, "zanfi-farm: %s\n", failure->message);
    g_error_free(failure);
    status = kUsageError;
    return true;
  }
  if (version) {
    std::printf("zanfi-farm %s\n", ZANFI_VERSION);
    status = 0;
    return true;
  }
  if (argc > 1) {
    std::fprintf(stderr, "zanfi-farm: unexpected %s; see zanfi-farm --help\n", argv[1]);
    status = kUsageError;
    return true;
  }
  return false;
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

// The render's folder's name: the job's name and a stamp. Slurm cannot log
// into a path with a backslash, so an output's one does not come along.
std::string RenderFolderName(const FarmArguments& arguments) {
  std::string name = FarmJobName(arguments) + "-" + Stamp();
  for (char& c : name)
    if (c == '\\') c = '_';
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0 && ReadOwnOptions(argc, argv, status)) return status;
  if (argc < 2) {
    std::fprintf(stderr, "zanfi-farm: no renderer arguments; see zanfi-farm --help\n");
    return kUsageError;
  }

  gchar* current = g_get_current_dir();
  const std::string folder = current;
  g_free(current);
  const char* named = std::getenv("ZANFI_FARM_CONFIG");
  const std::vector<std::string> places = FarmConfigPlaces(named, folder, g_get_user_config_dir());
  FarmConfig config;
  std::string path;
  std::string error;
  if (!FarmLoadConfig(places, named != nullptr && *named != '\0', config, path, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kUsageError;
  }
  // Found once, here, for both engines, as an absolute path: a bare name
  // only in PATH's absolute entries, so that the working folder, which may
  // be shared, never chooses what runs.
  FarmJob job;
  job.renderer = FarmFindRenderer(config.renderer, folder);
  if (job.renderer.empty()) {
    std::fprintf(stderr, "zanfi-farm: the Renderer %s in %s is not found%s\n", config.renderer.c_str(), path.c_str(),
                 config.renderer.find('/') == std::string::npos ? " in PATH" : " or cannot be run");
    return kUsageError;
  }
  if (SameFile(job.renderer, "/proc/self/exe")) {
    std::fprintf(stderr, "zanfi-farm: the Renderer in %s is zanfi-farm itself\n", path.c_str());
    return kUsageError;
  }
  job.rendererName = config.renderer;
  job.arguments = FarmReadArguments(std::vector<std::string>(argv + 1, argv + argc));
  job.config = config;
  job.workingFolder = folder;
  const std::string logs = Absolute(config.logs, folder);
  long long maxTasks = 0;
  if (config.engine == FarmEngine::Slurm) {
    const int ready = FarmSlurmPrepare(logs, maxTasks);
    if (ready != 0) return ready;
  }
  job.plan = FarmMakePlan(job.arguments, config.chunk, maxTasks);
  if (!FarmMakeRenderFolder(logs, RenderFolderName(job.arguments), job, error)) {
    std::fprintf(stderr, "zanfi-farm: %s\n", error.c_str());
    return kUsageError;
  }
  if (config.engine == FarmEngine::Slurm) return FarmSubmitSlurm(job);
  FarmLocalOptions options;
  options.jobs = config.jobs > 0 ? config.jobs : static_cast<long long>(g_get_num_processors());
  options.progress = isatty(STDERR_FILENO) != 0;
  return FarmRunLocal(job, options);
}
