// A stand-in renderer for the tests. It records what a renderer would be
// given, then optionally stays alive for a while and ends with a chosen
// status:
//
//   ZANFI_RECORD_DIR     folder to write the record into (nothing without it)
//   ZANFI_RECORD_SLEEP   milliseconds to stay alive after recording
//   ZANFI_RECORD_STATUS  exit status
//   ZANFI_RECORD_RUNNING folder in which each run holds a file while it
//                        lives; the record says how many it saw there
//   ZANFI_RECORD_TERM    folder in which a run ended by SIGTERM leaves the
//                        file term.PID
//   ZANFI_RECORD_FAIL_ONCE folder of marks: the first run of each frame
//                        range (the word after "-start", or "all") leaves a
//                        mark and exits with status 3, later ones go on
//
// The record is the file DIR/rec.PID, written whole and then renamed into
// place so that a reader never sees half of it. It holds NUL-terminated
// fields: "cwd", the working folder, "fds", the open descriptors as a
// comma-separated list, "argc", the count, then every argument, and with
// ZANFI_RECORD_RUNNING "running" and the count of runs alive with it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string OpenDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return list;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    if (!list.empty()) list += ',';
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

// The mark a SIGTERM leaves, named before the signal can come: the handler
// only makes the file and ends, as a handler may.
char g_termMark[4096];

void OnTerm(int) {
  close(open(g_termMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  _exit(128 + SIGTERM);
}

int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The range this run renders, as the farm names its chunks.
std::string RangeOf(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-start") return argv[i + 1];
  return "all";
}

void Field(std::string& out, const std::string& text) {
  out += text;
  out += '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Take the descriptor list before this program opens anything itself.
  const std::string descriptors = OpenDescriptors();
  // Alive from here to the end: the file is made before anything else, and
  // counted after, so two runs side by side always see each other.
  const char* running = std::getenv("ZANFI_RECORD_RUNNING");
  std::string alive;
  std::string seen;
  if (running != nullptr && *running != '\0') {
    alive = std::string(running) + "/run." + std::to_string(getpid());
    close(open(alive.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    seen = std::to_string(CountEntries(running));
  }
  const char* dir = std::getenv("ZANFI_RECORD_DIR");
  if (dir != nullptr && *dir != '\0') {
    char cwd[4096] = {0};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::string record;
    Field(record, "cwd");
    Field(record, cwd);
    Field(record, "fds");
    Field(record, descriptors);
    Field(record, "argc");
    Field(record, std::to_string(argc));
    for (int i = 0; i < argc; ++i) Field(record, argv[i]);
    if (!alive.empty()) {
      Field(record, "running");
      Field(record, seen);
    }

    const std::string final_path = std::string(dir) + "/rec." + std::to_string(getpid());
    const std::string temp_path = final_path + ".tmp";
    if (std::FILE* file = std::fopen(temp_path.c_str(), "wb")) {
      std::fwrite(record.data(), 1, record.size(), file);
      std::fclose(file);
      std::rename(temp_path.c_str(), final_path.c_str());
    }
  }
  if (const char* marks = std::getenv("ZANFI_RECORD_TERM")) {
    std::snprintf(g_termMark, sizeof g_termMark, "%s/term.%d", marks, static_cast<int>(getpid()));
    signal(SIGTERM, OnTerm);
  }
  if (const char* sleep_ms = std::getenv("ZANFI_RECORD_SLEEP")) {
    const long ms = std::atol(sleep_ms);
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  if (!alive.empty()) unlink(alive.c_str());
  if (const char* marks = std::getenv("ZANFI_RECORD_FAIL_ONCE")) {
    const std::string mark = std::string(marks) + "/" + RangeOf(argc, argv);
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return 3;
    }
  }
  const char* status = std::getenv("ZANFI_RECORD_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
