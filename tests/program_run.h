// Running a program to its end and keeping what it said, for the tests and
// benchmarks that drive zanfi-farm and Slurm's tools from outside.
#pragma once

#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

struct ProgramResult {
  bool ran = false;  // started and ended by itself
  int status = -1;   // its exit status, when it ran
  std::string out;
  std::string err;
  bool Succeeded() const { return ran && status == 0; }
};

// Runs `argv` in `folder` with this process's environment changed by
// `changes`: "KEY=VALUE" sets, "KEY" alone unsets. argv[0] is looked up in
// PATH when it has no slash.
inline ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                                const std::vector<std::string>& changes = {}) {
  gchar** environment = g_get_environ();
  for (const std::string& change : changes) {
    const std::size_t equals = change.find('=');
    if (equals == std::string::npos) {
      environment = g_environ_unsetenv(environment, change.c_str());
    } else {
      environment =
          g_environ_setenv(environment, change.substr(0, equals).c_str(), change.substr(equals + 1).c_str(), TRUE);
    }
  }
  std::vector<char*> words;
  words.reserve(argv.size() + 1);
  std::vector<std::string> copy = argv;
  for (std::string& word : copy) words.push_back(word.data());
  words.push_back(nullptr);
  ProgramResult result;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait = 0;
  if (g_spawn_sync(folder.c_str(), words.data(), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait,
                   nullptr)) {
    result.ran = WIFEXITED(wait);
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    result.out = out != nullptr ? out : "";
    result.err = err != nullptr ? err : "";
  }
  g_free(out);
  g_free(err);
  g_strfreev(environment);
  return result;
}
