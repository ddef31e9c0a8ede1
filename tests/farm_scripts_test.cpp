// Every script zanfi-farm writes passes Debian's shellcheck for POSIX sh:
// the batch script each Slurm task runs and the script of the Then job.
// Each is made by the function that makes it for the program, with plain
// and awkward words (blanks, quotes, '$', a backquote, a line end) in every
// place that takes the user's text, and read by `shellcheck -s sh` from its
// standard input, without any shellcheckrc that could turn a check off.
//
// Where the user's words are awkward, two checks are left out, since they
// speak of text an author typed into a script by hand and here flag the
// user's own text, quoted as it must be: SC2016, a '$' in single quotes
// that does not expand (which is the point), and SC2289, a quoted command
// name that holds a line end (a path may).
#include "farm/slurm.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// A word that a shell would read wrongly unless it is quoted well.
const std::string kAwkward = "it's a \"$HOME\" `id` \\ $(date)\n;|&*";

constexpr const char* kAll = "";
constexpr const char* kUsersText = "SC2016,SC2289";

struct Script {
  const char* what;
  const char* excluded;  // shellcheck's -e: the checks left out
  std::function<std::string()> text;
};

const std::string kFarm = "/usr/bin/zanfi-farm";
const std::string kAwkwardFarm = "/opt/" + kAwkward + "/zanfi-farm";
const FarmShellTools kTools = {"/usr/bin/date", "/bin/mv"};
const FarmShellTools kAwkwardTools = {"/opt/" + kAwkward + "/date", "/opt/" + kAwkward + "/mv"};

const Script kScripts[] = {
    {"the batch script", kAll, [] { return FarmBatchScript(kFarm, "/logs/w_1"); }},
    {"the batch script with awkward words everywhere", kUsersText,
     [] { return FarmBatchScript(kAwkwardFarm, "/logs/" + kAwkward); }},
    {"the Then script", kAll,
     [] {
       return FarmThenScript({"/usr/bin/ffmpeg", "-nostdin", "-i", "out/w_%05d.png", "out/w.mp4"}, "/logs/w_1", kTools);
     }},
    {"the Then script with awkward words", kUsersText,
     [] {
       return FarmThenScript({"/opt/" + kAwkward + "/encode", kAwkward, "", "--"}, "/logs/" + kAwkward, kAwkwardTools);
     }},
};

// shellcheck's verdict on the script's `text`: its exit status, and what it said.
int ShellCheck(const std::string& shellcheck, const Script& script, const std::string& text, std::string& said) {
  std::vector<const gchar*> argv = {shellcheck.c_str(), "--norc", "-s", "sh"};
  if (*script.excluded != '\0') argv.insert(argv.end(), {"-e", script.excluded});
  argv.insert(argv.end(), {"-", nullptr});
  GError* failure = nullptr;
  GSubprocess* process =
      g_subprocess_newv(argv.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_MERGE),
                        &failure);
  if (process == nullptr) {
    said = failure->message;
    g_error_free(failure);
    return -1;
  }
  GBytes* input = g_bytes_new(text.data(), text.size());
  GBytes* output = nullptr;
  int status = -1;
  if (g_subprocess_communicate(process, input, nullptr, &output, nullptr, &failure)) {
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(output, &size));
    said.assign(bytes != nullptr ? bytes : "", size);
    status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  } else {
    said = failure->message;
    g_error_free(failure);
  }
  if (output != nullptr) g_bytes_unref(output);
  g_bytes_unref(input);
  g_object_unref(process);
  return status;
}

TEST(FarmScripts, PassShellCheckAsPosixSh) {
  gchar* found = g_find_program_in_path("shellcheck");
  if (found == nullptr) GTEST_SKIP() << "shellcheck is not installed (Debian's shellcheck; scripts/deps test)";
  const std::string shellcheck = found;
  g_free(found);
  for (const Script& script : kScripts) {
    const std::string text = script.text();
    ASSERT_EQ(text.rfind("#!/bin/sh\n", 0), 0U) << script.what << ":\n" << text;
    std::string said;
    EXPECT_EQ(ShellCheck(shellcheck, script, text, said), 0) << script.what << ":\n"
                                                             << said << "\nthe script:\n"
                                                             << text;
  }
}

}  // namespace
