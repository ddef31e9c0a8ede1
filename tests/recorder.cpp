// A stand-in renderer for the tests. It records what a renderer would be
// given, then optionally stays alive for a while and ends with a chosen
// status:
//
//   ZANFI_RECORD_DIR     folder to write the record into (nothing without it)
//   ZANFI_RECORD_SLEEP   milliseconds to stay alive after recording
//   ZANFI_RECORD_STATUS  exit status
//
// The record is the file DIR/rec.PID, written whole and then renamed into
// place so that a reader never sees half of it. It holds NUL-terminated
// fields: "cwd", the working folder, "fds", the open descriptors as a
// comma-separated list, "argc", the count, then every argument.
#include <dirent.h>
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

void Field(std::string& out, const std::string& text) {
  out += text;
  out += '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Take the descriptor list before this program opens anything itself.
  const std::string descriptors = OpenDescriptors();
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

    const std::string final_path = std::string(dir) + "/rec." + std::to_string(getpid());
    const std::string temp_path = final_path + ".tmp";
    if (std::FILE* file = std::fopen(temp_path.c_str(), "wb")) {
      std::fwrite(record.data(), 1, record.size(), file);
      std::fclose(file);
      std::rename(temp_path.c_str(), final_path.c_str());
    }
  }
  if (const char* sleep_ms = std::getenv("ZANFI_RECORD_SLEEP")) {
    const long ms = std::atol(sleep_ms);
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  const char* status = std::getenv("ZANFI_RECORD_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
