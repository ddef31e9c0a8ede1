// A stand-in renderer for the tests. It records what a renderer would be
// given, then optionally stays alive for a while and ends with a chosen
// status:
//
//   ZANFI_RECORD_DIR     folder to write the record into (nothing without it)
//   ZANFI_RECORD_SLEEP   milliseconds to stay alive after recording
//   ZANFI_RECORD_STATUS  exit status
//   ZANFI_RECORD_RUNNING folder in which each run holds a file while it
//                        lives; the record says how many it saw there
//   ZANFI_RECORD_SPAN    folder in which each run leaves span.PID: its
//                        niceness and its start in microseconds of the
//                        real-time clock, and its end once it ends by itself
//   ZANFI_RECORD_TERM    folder in which a run ended by SIGTERM leaves the
//                        file term.PID
//   ZANFI_RECORD_FAIL_ONCE folder of marks: the first run of each frame
//                        range (the word after "-start", or "all") leaves a
//                        mark and exits with status 3, later ones go on
//   ZANFI_RECORD_FRAMES  a Frames pattern ("out/walk_#####.ppm"): each frame
//                        of the run's -start..-end is written there as a
//                        small real image (16x16 PPM), in order, and its
//                        number appended to DIR/frames as it is written
//   ZANFI_RECORD_STOP   frames at which the first run to reach each stops,
//                        "FRAME:HOW,FRAME:HOW" (a mark DIR/stop.FRAME says
//                        it happened; later runs go on), HOW being:
//                          fail   exit 3 before writing it
//                          hang   write half of it and sleep a minute
//                          skip   leave it out and go on to exit 0
//                          empty  write it empty and go on
//
// The record is the file DIR/rec.PID, written whole and then renamed into
// place so that a reader never sees half of it. It holds NUL-terminated
// fields: "cwd", the working folder, "fds", the open descriptors as a
// comma-separated list, "argc", the count, then every argument, and with
// ZANFI_RECORD_RUNNING "running" and the count of runs alive with it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The word after `name`, as a number; `fallback` without one.
long long NumberAfter(int argc, char** argv, const char* name, long long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  return fallback;
}

// The pattern's run of '#' replaced by the frame, zero-padded.
std::string FramePath(const std::string& pattern, long long frame) {
  const std::size_t first = pattern.find('#');
  const std::size_t end = pattern.find_first_not_of('#', first);
  const std::size_t width = (end == std::string::npos ? pattern.size() : end) - first;
  char number[32];
  std::snprintf(number, sizeof number, "%0*lld", static_cast<int>(width), frame);
  return pattern.substr(0, first) + number + (end == std::string::npos ? "" : pattern.substr(end));
}

void Append(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of a short line: appends from runs side by side never mix.
  const ssize_t written = write(fd, line.data(), line.size());
  static_cast<void>(written);
  close(fd);
}

// Writes the frames of this run; false when it is to exit 3 at once.
bool WriteFrames(int argc, char** argv, const char* pattern, const char* dir) {
  const long long first = NumberAfter(argc, argv, "-start", 0);
  const long long last = NumberAfter(argc, argv, "-end", -1);
  const char* stops = std::getenv("ZANFI_RECORD_STOP");
  const std::string list = "," + std::string(stops != nullptr ? stops : "") + ",";
  const std::string image = std::string("P6\n16 16\n255\n") + std::string(std::size_t{16} * 16 * 3, '\x80');
  for (long long frame = first; frame <= last; ++frame) {
    bool stopping = false;
    std::string stop;
    const std::string key = "," + std::to_string(frame) + ":";
    const std::size_t at = list.find(key);
    if (at != std::string::npos) {
      const std::size_t from = at + key.size();
      stop = list.substr(from, list.find(',', from) - from);
      const std::string mark = std::string(dir) + "/stop." + std::to_string(frame);
      const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      stopping = fd >= 0;
      if (fd >= 0) close(fd);
    }
    if (stopping && stop == "fail") return false;
    if (stopping && stop == "skip") continue;
    std::string bytes = image;
    if (stopping && stop == "empty") bytes.clear();
    if (stopping && stop == "hang") bytes.resize(bytes.size() / 2);
    if (std::FILE* file = std::fopen(FramePath(pattern, frame).c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
    Append(std::string(dir) + "/frames", std::to_string(frame) + "\n");
    if (stopping && stop == "hang") {
      timespec minute = {60, 0};
      nanosleep(&minute, nullptr);
    }
  }
  return true;
}

// span.PID, rewritten whole: "NICE START [END]".
void WriteSpan(const char* folder, const std::string& span) {
  if (folder == nullptr || *folder == '\0') return;
  const std::string path = std::string(folder) + "/span." + std::to_string(getpid());
  if (std::FILE* file = std::fopen((path + ".tmp").c_str(), "wb")) {
    std::fputs(span.c_str(), file);
    std::fclose(file);
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
}

long long RealMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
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
  const char* spans = std::getenv("ZANFI_RECORD_SPAN");
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, 0);
  const std::string span = std::to_string(niceness) + " " + std::to_string(RealMicroseconds());
  WriteSpan(spans, span);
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
  WriteSpan(spans, span + " " + std::to_string(RealMicroseconds()));
  const char* frames = std::getenv("ZANFI_RECORD_FRAMES");
  if (frames != nullptr && *frames != '\0' && dir != nullptr && !WriteFrames(argc, argv, frames, dir)) return 3;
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
