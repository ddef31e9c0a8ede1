// The settings file on a generated 40 MB file of about a million lines:
// open and parse against inih's parse and GKeyFile's load of the same bytes,
// and a rewrite after one write against a plain read of them and a
// replacement in one step: a new file written, flushed and renamed over.
// And the opening of a small file by its name, with each part of the name
// walked and any link judged, against the system's own open of it.
#include "desktop/settings.h"

#include "desktop/file_replace.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <ini.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Already in the form a rewrite gives, so that rewriting it in a loop keeps
// every round on the same bytes. It begins with a group because GKeyFile
// refuses keys before the first one.
std::string MakeText() {
  std::string text;
  text.reserve(std::size_t{42} << 20);
  char line[128];
  int lines = 0;
  for (int group = 0; lines < 1000000; ++group) {
    std::snprintf(line, sizeof line, "[Group number %d]\n", group);
    text += line;
    ++lines;
    for (int i = 0; i < 40 && lines < 1000000; ++i, ++lines) {
      if (i % 10 == 9) {
        // GKeyFile knows only "#" comments; with an "=" it takes this line
        // for a key and goes on, where inih and we see a comment.
        std::snprintf(line, sizeof line, "; note %d = a comment about the keys above\n", i);
      } else {
        std::snprintf(line, sizeof line, "Some Key %02d = /a/value/for/the/key/%08d\n", i, group * 40 + i);
      }
      text += line;
    }
  }
  return text;
}

// The file's name, kept where the exit handler that removes the file can
// still read it after the program's strings are gone.
char g_fileName[64];

const std::string& FilePath() {
  static const std::string path = [] {
    // One file per run: two runs at once on one machine would rewrite each
    // other's file and time each other's saves.
    std::snprintf(g_fileName, sizeof g_fileName, "/tmp/zanfi-settings-bench-%ld.prefs", static_cast<long>(getpid()));
    std::atexit([] { unlink(g_fileName); });
    std::string made = g_fileName;
    std::string text = MakeText();
    std::FILE* file = std::fopen(made.c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    }
    return made;
  }();
  return path;
}

void SetBytes(benchmark::State& state) {
  struct stat info {};
  if (stat(FilePath().c_str(), &info) == 0) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * info.st_size);
  }
}

void BM_SettingsOpen(benchmark::State& state) {
  const std::string& path = FilePath();
  SettingsInit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SettingsOpen(path));
    SettingsClose();
  }
  SetBytes(state);
}
BENCHMARK(BM_SettingsOpen)->Unit(benchmark::kMillisecond);

int CountEntry(void* user, const char*, const char*, const char*) {
  ++*static_cast<long*>(user);
  return 1;
}

void BM_InihParse(benchmark::State& state) {
  const std::string& path = FilePath();
  for (auto _ : state) {
    long entries = 0;
    benchmark::DoNotOptimize(ini_parse(path.c_str(), CountEntry, &entries));
    benchmark::DoNotOptimize(entries);
  }
  SetBytes(state);
}
BENCHMARK(BM_InihParse)->Unit(benchmark::kMillisecond);

void BM_GKeyFileLoad(benchmark::State& state) {
  const std::string& path = FilePath();
  for (auto _ : state) {
    GKeyFile* file = g_key_file_new();
    benchmark::DoNotOptimize(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr));
    g_key_file_free(file);
  }
  SetBytes(state);
}
BENCHMARK(BM_GKeyFileLoad)->Unit(benchmark::kMillisecond);

// Each round changes one value and back, so that every save replaces the
// file: a save of the bytes the file holds already would leave it alone.
void BM_SettingsRewrite(benchmark::State& state) {
  const std::string& path = FilePath();
  SettingsInit();
  const char* const values[] = {"/a/value/for/the/key/0000000X", "/a/value/for/the/key/00000000"};
  int round = 0;
  for (auto _ : state) {
    SettingsOpen(path);
    SettingsSelectGroup("Group number 0");
    SettingsWriteString("Some Key 00", values[round++ % 2]);
    SettingsClose();
  }
  SetBytes(state);
}
BENCHMARK(BM_SettingsRewrite)->Unit(benchmark::kMillisecond);

// The floor for a rewrite that replaces the file in one step: the same bytes
// read whole, written to a new file, flushed and renamed over the old one.
void BM_PlainReplace(benchmark::State& state) {
  const std::string& path = FilePath();
  const std::string temp = path + ".new";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    struct stat info {};
    fstat(fd, &info);
    auto size = static_cast<std::size_t>(info.st_size);
    auto* buffer = static_cast<char*>(std::malloc(size));
    ssize_t got = read(fd, buffer, size);
    close(fd);
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t put = write(out, buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    benchmark::DoNotOptimize(put);
    fsync(out);
    close(out);
    benchmark::DoNotOptimize(rename(temp.c_str(), path.c_str()));
    std::free(buffer);
  }
  SetBytes(state);
}
BENCHMARK(BM_PlainReplace)->Unit(benchmark::kMillisecond);

// A small file in a folder of its own, by an absolute name as the program's
// own is reached, and a link to it, as a user's link to a shared one.
struct SmallFile {
  std::string folder;
  std::string file;
  std::string link;
};

char g_smallFolder[64];

const SmallFile& Small() {
  static const SmallFile small = [] {
    std::snprintf(g_smallFolder, sizeof g_smallFolder, "/tmp/zanfi-settings-bench-%ld.d", static_cast<long>(getpid()));
    mkdir(g_smallFolder, 0755);
    std::atexit([] {
      std::string folder = g_smallFolder;
      unlink((folder + "/ZanfiSettings.prefs").c_str());
      unlink((folder + "/real.prefs").c_str());
      rmdir(folder.c_str());
    });
    SmallFile made{g_smallFolder, std::string(g_smallFolder) + "/real.prefs",
                   std::string(g_smallFolder) + "/ZanfiSettings.prefs"};
    if (std::FILE* file = std::fopen(made.file.c_str(), "wb")) {
      std::fputs("[Saved Settings]\nLocation = /opt/renderer\n", file);
      std::fclose(file);
    }
    symlink("real.prefs", made.link.c_str());
    return made;
  }();
  return small;
}

// Argument 0: the file by its name; 1: through the link.
void BM_FileOpenSmall(benchmark::State& state) {
  const std::string& path = state.range(0) == 0 ? Small().file : Small().link;
  for (auto _ : state) {
    int fd = FileOpen(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(fd);
    close(fd);
  }
}
BENCHMARK(BM_FileOpenSmall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor: the system's open of the same names, following the link
// unjudged, and the check that it is a regular file.
void BM_PlainOpenSmall(benchmark::State& state) {
  const std::string& path = state.range(0) == 0 ? Small().file : Small().link;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    benchmark::DoNotOptimize(fstat(fd, &info));
    close(fd);
  }
}
BENCHMARK(BM_PlainOpenSmall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
