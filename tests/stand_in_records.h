// What the stand-in renderer (tests/recorder.cpp) leaves in its records
// folder, read back for the tests that drive zanfi-farm from outside: one
// `rec.PID` file per run holding its arguments, and `frames`, a line per
// frame it wrote, whole or cut.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace stand_in {

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One run of the stand-in: its pid and the frames it was given.
struct Run {
  int pid = 0;
  std::string start;
  std::string end;
};

// Every run recorded in `records`, by their frames, then their pids.
inline std::vector<Run> Runs(const std::string& records) {
  std::vector<Run> runs;
  if (GDir* dir = g_dir_open(records.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(dir)) {
      const std::string file = name;
      if (file.rfind("rec.", 0) != 0 || file.find(".tmp") != std::string::npos) continue;
      std::string path = records;
      path.append("/").append(file);
      const std::string text = ReadFile(path);
      std::vector<std::string> fields;
      std::size_t from = 0;
      for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', from = at + 1))
        fields.push_back(text.substr(from, at - from));
      Run run;
      run.pid = std::atoi(file.c_str() + 4);
      for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        if (fields[i] == "-start") run.start = fields[i + 1];
        if (fields[i] == "-end") run.end = fields[i + 1];
      }
      runs.push_back(run);
    }
    g_dir_close(dir);
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return std::tie(a.start, a.end, a.pid) < std::tie(b.start, b.end, b.pid);
  });
  return runs;
}

// The runs as their -start and -end alone, in the same order.
inline std::vector<std::pair<std::string, std::string>> Ranges(const std::vector<Run>& runs) {
  std::vector<std::pair<std::string, std::string>> ranges;
  ranges.reserve(runs.size());
  for (const Run& run : runs) ranges.emplace_back(run.start, run.end);
  return ranges;
}

// How often the stand-in wrote each frame, whole or cut.
inline std::map<long long, int> Renders(const std::string& records) {
  std::map<long long, int> renders;
  std::istringstream lines(ReadFile(records + "/frames"));
  for (long long frame = 0; lines >> frame;) ++renders[frame];
  return renders;
}

// Each frame of first..last written once.
inline std::map<long long, int> Once(long long first, long long last) {
  std::map<long long, int> renders;
  for (long long frame = first; frame <= last; ++frame) renders[frame] = 1;
  return renders;
}

// The one render's folder in `logs`; empty when there is none.
inline std::string RenderFolder(const std::string& logs) {
  std::string found;
  if (GDir* dir = g_dir_open(logs.c_str(), 0, nullptr)) {
    if (const gchar* name = g_dir_read_name(dir)) found = logs + "/" + name;
    g_dir_close(dir);
  }
  return found;
}

}  // namespace stand_in
