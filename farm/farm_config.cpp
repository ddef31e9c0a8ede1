// zanfi-farm's configuration file. See farm_config.h.
#include "farm/farm_config.h"

#include "desktop/file_replace.h"
#include "farm/message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A configuration is a few lines; anything larger is not one.
constexpr off_t kLargestFile = 1 << 20;

enum class Found { Nothing, PassedOver, Read };

// Opens and judges the one file, and reads it whole from the descriptor
// that was judged, so that nothing can be swapped in between.
Found ReadPlace(const std::string& path, std::string& text, std::string& why) {
  struct stat name {};
  if (lstat(path.c_str(), &name) != 0) {
    why = std::strerror(errno);
    return errno == ENOENT ? Found::Nothing : Found::PassedOver;
  }
  // Opened as the settings file is: a link on the way is followed only when
  // it can be trusted, and a FIFO or a device is refused without waiting.
  const int fd = FileOpen(path.c_str(), O_RDONLY);
  if (fd < 0) {
    why = "it is not a regular file, or a link on the way to it is not to be trusted";
    return Found::PassedOver;
  }
  struct stat status {};
  Found found = Found::Read;
  if (fstat(fd, &status) != 0) {
    why = std::strerror(errno);
    found = Found::PassedOver;
  } else if (!S_ISREG(status.st_mode)) {
    why = "it is not a regular file";
    found = Found::PassedOver;
  } else if (!FarmConfigTrusted(status.st_uid, status.st_mode, geteuid())) {
    why = "it belongs to another user, or others may write to it";
    found = Found::PassedOver;
  } else if (status.st_size > kLargestFile) {
    why = "it is too large for a configuration";
    found = Found::PassedOver;
  }
  char buffer[4096];
  while (found == Found::Read) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      found = Found::PassedOver;
    }
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > kLargestFile) {
      why = "it is too large for a configuration";
      found = Found::PassedOver;
    }
  }
  close(fd);
  return found;
}

}  // namespace

bool FarmLoadConfig(const std::vector<std::string>& places, bool firstIsNamed, FarmConfig& config, std::string& path,
                    std::string& error) {
  // A file passed over is said once: beside the one used in its stead, or,
  // with none, as the reason there is no configuration.
  std::vector<std::string> passedOver;
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::string text;
    std::string why;
    const Found found = ReadPlace(places[i], text, why);
    if (found != Found::Read && i == 0 && firstIsNamed) {
      // The user named this file: another one in its stead would surprise.
      error = "zanfi-farm: ZANFI_FARM_CONFIG names " + places[i] + ", which cannot be used: " + why;
      return false;
    }
    if (found == Found::PassedOver) passedOver.push_back("passing over " + places[i] + ": " + why);
    if (found != Found::Read) continue;
    std::string reason;
    if (!FarmParseConfig(text, config, reason)) {
      error = "zanfi-farm: " + reason + " in " + places[i];
      return false;
    }
    for (const std::string& line : passedOver) FarmSay(line);
    path = places[i];
    return true;
  }
  std::string looked;
  for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
  error = "zanfi-farm: no configuration (looked for " + looked + ")";
  for (const std::string& line : passedOver) error += "; " + line;
  return false;
}
