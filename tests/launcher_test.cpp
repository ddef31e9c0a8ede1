// The launcher: the splitting table without processes, the executable
// search over real files in a scratch folder, and real children (the
// recorder stand-in, cat and sh) for what only a process can show: the
// argument vector, the folder, the descriptors, the pipes and the reaping.

#include "desktop/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Arguments = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------
struct SplitCase {
  std::string text;
  Arguments arguments;
};

const SplitCase kSplitCases[] = {
    {"-r /a/b.anme -o /c/d.png -f PNG -aa yes", {"-r", "/a/b.anme", "-o", "/c/d.png", "-f", "PNG", "-aa", "yes"}},
    {"-r /home/u/my file.anme -o /c/d.png", {"-r", "/home/u/my", "file.anme", "-o", "/c/d.png"}},
    {"-start  -end 5", {"-start", "-end", "5"}},
    {"", {}},
    {" \t  \t", {}},
    {"abc ", {"abc"}},
    {" abc", {"abc"}},
    {"a  b\tc\nd", {"a", "b", "c", "d"}},
    {"-o \"/x/y z.png\" -f PNG", {"-o", "/x/y z.png", "-f", "PNG"}},
    {"\"ab\"cd ef", {"ab", "cd", "ef"}},
    {"\"no end", {"no end"}},
    {"ab\"cd ef", {"ab\"cd", "ef"}},
    {"\"\" x", {"", "x"}},
    {"\"a\nb\"", {"a", "b\""}},
    {"C:\\dir x", {"C:\\dir", "x"}},
    {"a\rb", {"a\rb"}},
    {"\"a\tb\"", {"a\tb"}},
    // Beyond the table: a lone quote opens an empty argument, quotes right
    // after each other make one empty argument each, and a quoted argument
    // ended by a newline leaves the rest to be split as usual.
    {"\"", {""}},
    {"\"\"\"\"", {"", ""}},
    {"x\"", {"x\""}},
    {"\"a b\nc d", {"a b", "c", "d"}},
    {"\n\n\"x\"\n", {"x"}},
    {"\xe9t\xe9 \xa4", {"\xe9t\xe9", "\xa4"}},
};

TEST(LaunchSplit, SplitsEachTextOfTheTable) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(LaunchSplitArguments(c.text), c.arguments);
    EXPECT_EQ(LaunchCountArguments(c.text), c.arguments.size());
  }
}

// The child cuts its own buffer; it must give the same arguments as the pure
// splitter and write nothing past the terminator it was allowed.
TEST(LaunchSplit, InPlaceCutterAgreesAndStaysInsideItsBuffer) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    buffer.push_back('#');  // a guard byte right after the allowed terminator
    char* pointers[64] = {nullptr};
    const std::size_t count = LaunchSplitInPlace(buffer.data(), c.text.size(), pointers, 64);
    ASSERT_EQ(count, c.arguments.size());
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(std::string(pointers[i]), c.arguments[i]) << "argument " << i;
    EXPECT_EQ(buffer.back(), '#');
  }
}

TEST(LaunchSplit, InPlaceCutterCountsBeyondItsCapacityButStoresNoMore) {
  std::string text = "a \"b\" c d";
  char* pointers[3] = {nullptr, nullptr, nullptr};
  const std::size_t count = LaunchSplitInPlace(text.data(), text.size(), pointers, 2);
  EXPECT_EQ(count, 4u);
  EXPECT_STREQ(pointers[0], "a");
  EXPECT_STREQ(pointers[1], "b");
  EXPECT_EQ(pointers[2], nullptr);
}

// ---------------------------------------------------------------------------
// Scratch folder, environment and records
// ---------------------------------------------------------------------------
struct Record {
  std::string cwd;
  std::string fds;
  Arguments argv;
  pid_t pid = 0;
};

// waitpid(-1) here is the test looking at its own process: a launcher that
// left a child behind (a zombie or a live one) makes this false.
bool HasNoChildren() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

int ExitStatusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void WriteFile(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LauncherInit();
    char pattern[] = "/tmp/zanfi-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    records_ = root_ / "records";
    fs::create_directories(records_);
    cwd_ = fs::current_path();
    const char* path = std::getenv("PATH");
    hadPath_ = path != nullptr;
    if (hadPath_) path_ = path;
    setenv("ZANFI_RECORD_DIR", records_.c_str(), 1);
  }

  void TearDown() override {
    fs::current_path(cwd_);
    if (hadPath_) {
      setenv("PATH", path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    unsetenv("ZANFI_RECORD_DIR");
    unsetenv("ZANFI_RECORD_SLEEP");
    unsetenv("ZANFI_RECORD_STATUS");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::vector<Record> Records() const {
    std::vector<Record> records;
    for (const fs::directory_entry& entry : fs::directory_iterator(records_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("rec.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
      }
      Record record;
      record.pid = static_cast<pid_t>(std::stol(name.substr(4)));
      if (fields.size() >= 6) {
        record.cwd = fields[1];
        record.fds = fields[3];
        record.argv.assign(fields.begin() + 6, fields.end());
        EXPECT_EQ(std::stoul(fields[5]), record.argv.size());
      }
      records.push_back(record);
    }
    return records;
  }

  // For children that nobody waits for: they write their record some time
  // after LaunchProgram has returned.
  std::vector<Record> AwaitRecords(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<Record> records = Records();
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      records = Records();
    }
    return records;
  }

  // The one record of a child started with LaunchWait.
  Record OnlyRecord() const {
    const std::vector<Record> records = Records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Record() : records[0];
  }

  void ClearRecords() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(records_)) fs::remove(entry.path());
  }

  fs::path root_;
  fs::path records_;
  fs::path cwd_;
  bool hadPath_ = false;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Locating
// ---------------------------------------------------------------------------
// Each unusable absolute path also exists, usable, below the one PATH entry
// ("entry" + "/" + the absolute text), so a launcher that searched PATH for
// an absolute text would find it there.
TEST_F(LauncherTest, UnusableAbsolutePathGivesZeroWithoutSearchingPath) {
  const fs::path entry = root_ / "decoy";
  setenv("PATH", entry.c_str(), 1);
  struct Case {
    const char* what;
    fs::path path;
  };
  const Case cases[] = {
      {"a folder", root_ / "folder"},
      {"an empty file", root_ / "empty"},
      {"no execute bit", root_ / "plain"},
      {"missing", root_ / "missing"},
  };
  fs::create_directories(root_ / "folder");
  WriteFile(root_ / "empty", "", kExecutable);
  WriteFile(root_ / "plain", "#!/bin/sh\n", kReadWrite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(entry.string() + "/" + c.path.string(), "#!/bin/sh\n", kExecutable);
    EXPECT_EQ(LaunchFindExecutable(c.path.string()), "");
    EXPECT_EQ(LaunchProgram(c.path.string(), "", "", LaunchWait), 0);
  }
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(LauncherTest, SearchesPathEntriesInOrderSkippingEmptyOnes) {
  WriteFile(root_ / "b" / "tool", "#!/bin/sh\n", kExecutable);
  WriteFile(root_ / "c" / "tool", "#!/bin/sh\n", kExecutable);
  WriteFile(root_ / "work" / "tool", "#!/bin/sh\n", kExecutable);
  fs::create_directories(root_ / "a");
  fs::current_path(root_ / "work");  // where an empty entry would wrongly look
  const std::string a = (root_ / "a").string();
  const std::string b = (root_ / "b").string();
  const std::string c = (root_ / "c").string();
  struct Case {
    std::string path;
    std::string found;
  };
  const Case cases[] = {
      {a + "::" + b + "/", b + "/tool"},
      {":" + a + ":" + c + ":" + b, c + "/tool"},
      {a + ":", ""},
      {"::", ""},
      {"", ""},
      {"/nowhere:" + b + "//", b + "//tool"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("PATH \"" + k.path + "\"");
    setenv("PATH", k.path.c_str(), 1);
    EXPECT_EQ(LaunchFindExecutable("tool"), k.found);
  }
}

TEST_F(LauncherTest, RelativeTextWithSlashIsTriedHereThenBelowEachEntry) {
  WriteFile(root_ / "usr" / "bin" / "r", "#!/bin/sh\n", kExecutable);
  fs::create_directories(root_ / "work");
  fs::current_path(root_ / "work");
  setenv("PATH", (root_ / "none").string().append(":").append((root_ / "usr").string()).c_str(), 1);
  EXPECT_EQ(LaunchFindExecutable("bin/r"), (root_ / "usr" / "bin" / "r").string());

  WriteFile(root_ / "work" / "bin" / "r", "#!/bin/sh\n", kExecutable);
  EXPECT_EQ(LaunchFindExecutable("bin/r"), "bin/r");
}

TEST_F(LauncherTest, EmptyTextAndUnsetPathGiveZero) {
  WriteFile(root_ / "bin" / "tool", "#!/bin/sh\n", kExecutable);
  setenv("PATH", (root_ / "bin").c_str(), 1);
  EXPECT_EQ(LaunchFindExecutable(""), "");
  EXPECT_EQ(LaunchProgram("", "", "", LaunchWait), 0);

  unsetenv("PATH");
  EXPECT_EQ(LaunchFindExecutable("tool"), "");
  EXPECT_EQ(LaunchProgram("tool", "", "", LaunchWait), 0);
  // A text with a '/' needs no PATH.
  fs::current_path(root_);
  EXPECT_EQ(LaunchFindExecutable("bin/tool"), "bin/tool");
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(LauncherTest, BareNameFoundThroughPathKeepsTheBareNameAsEntryZero) {
  fs::create_directories(root_ / "bin");
  fs::create_symlink(ZANFI_RECORDER, root_ / "bin" / "zrec");
  setenv("PATH", ("/nowhere::" + (root_ / "bin").string()).c_str(), 1);
  ASSERT_EQ(LaunchProgram("zrec", "one two", "", LaunchWait), 1);
  EXPECT_EQ(OnlyRecord().argv, (Arguments{"zrec", "one", "two"}));
}

// ---------------------------------------------------------------------------
// Starting
// ---------------------------------------------------------------------------
// The form the front end uses: no flags, so the record comes later.
TEST_F(LauncherTest, FrontEndFormPassesTheExactArgumentVector) {
  const std::string command = "-r /a/my file.anme -o \"/x/y z.png\" -f PNG \"\" caf\xe9 C:\\d";
  ASSERT_EQ(LaunchProgram(ZANFI_RECORDER, command, ""), 1);
  const std::vector<Record> records = AwaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv, (Arguments{ZANFI_RECORDER, "-r", "/a/my", "file.anme", "-o", "/x/y z.png", "-f",
                                        "PNG", "", "caf\xe9", "C:\\d"}));
}

TEST_F(LauncherTest, ExecutableOnlyFormPassesNoArguments) {
  ASSERT_EQ(LaunchProgram(ZANFI_RECORDER), 1);
  const std::vector<Record> records = AwaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv, Arguments{ZANFI_RECORDER});
  EXPECT_EQ(records[0].cwd, fs::current_path().string());
}

TEST_F(LauncherTest, WorkingDirectoryGivenEmptyOrMissing) {
  const fs::path folder = root_ / "job folder";
  fs::create_directories(folder);
  fs::create_directories(root_ / "here");
  fs::current_path(root_ / "here");
  struct Case {
    std::string directory;
    fs::path expected;
  };
  const Case cases[] = {
      {folder.string(), folder},
      {"", root_ / "here"},
      {(root_ / "missing").string(), root_ / "here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder \"" + c.directory + "\"");
    ClearRecords();
    ASSERT_EQ(LaunchProgram(ZANFI_RECORDER, "x", c.directory, LaunchWait), 1);
    EXPECT_EQ(OnlyRecord().cwd, c.expected.string());
  }
}

TEST_F(LauncherTest, WaitReturnsOnlyOnceTheChildHasEndedAndBeenReaped) {
  setenv("ZANFI_RECORD_SLEEP", "300", 1);
  ASSERT_EQ(LaunchProgram(ZANFI_RECORDER, "", "", LaunchWait), 1);
  const Record record = OnlyRecord();
  ASSERT_GT(record.pid, 0);
  errno = 0;
  EXPECT_EQ(kill(record.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(LauncherTest, OpenPipesCarryOutputInputAndError) {
  const auto all = [](std::FILE* stream) {
    std::string text;
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text += static_cast<char>(c);
    return text;
  };

  auto* cat = reinterpret_cast<ProgramHandle*>(
      LaunchProgram("/bin/cat", "", "", LaunchOpen | LaunchWriteInput | LaunchReadOutput));
  ASSERT_NE(cat, nullptr);
  ASSERT_NE(cat->input, nullptr);
  ASSERT_NE(cat->output, nullptr);
  EXPECT_EQ(cat->error, nullptr);
  std::fputs("through \xa4 and back\n", cat->input);
  std::fclose(cat->input);
  EXPECT_EQ(all(cat->output), "through \xa4 and back\n");
  EXPECT_EQ(ExitStatusOf(cat->pid), 0);

  auto* sh = reinterpret_cast<ProgramHandle*>(
      LaunchProgram("/bin/sh", "-c \"echo out; echo err >&2\"", "", LaunchOpen | LaunchReadOutput | LaunchReadError));
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh->input, nullptr);
  ASSERT_NE(sh->output, nullptr);
  ASSERT_NE(sh->error, nullptr);
  EXPECT_EQ(all(sh->output), "out\n");
  EXPECT_EQ(all(sh->error), "err\n");
  EXPECT_EQ(ExitStatusOf(sh->pid), 0);

  // Handles are linked newest first.
  EXPECT_EQ(sh->next, cat);
  EXPECT_EQ(cat->previous, sh);
  EXPECT_EQ(sh->previous, nullptr);
  std::fclose(cat->output);
  std::fclose(sh->output);
  std::fclose(sh->error);
}

// A child sees the descriptors its caller left inheritable, and nothing of
// any pipe, neither of its own (moved onto 0, 1 and 2) nor of another child
// whose caller's ends are still open.
TEST_F(LauncherTest, PipeEndsLeakIntoNoChild) {
  ASSERT_EQ(LaunchProgram(ZANFI_RECORDER, "", "", LaunchWait), 1);
  const std::string baseline = OnlyRecord().fds;
  ASSERT_FALSE(baseline.empty());

  ClearRecords();
  auto* piped = reinterpret_cast<ProgramHandle*>(LaunchProgram(
      ZANFI_RECORDER, "", "", LaunchOpen | LaunchReadOutput | LaunchWriteInput | LaunchReadError));
  ASSERT_NE(piped, nullptr);
  EXPECT_EQ(ExitStatusOf(piped->pid), 0);
  EXPECT_EQ(OnlyRecord().fds, baseline);

  ClearRecords();
  ASSERT_EQ(LaunchProgram(ZANFI_RECORDER, "", "", LaunchWait), 1);
  EXPECT_EQ(OnlyRecord().fds, baseline);
  std::fclose(piped->output);
  std::fclose(piped->input);
  std::fclose(piped->error);
}

// The launcher blocks every signal while a child shares its memory; the
// program started must still get exactly the caller's mask.
TEST_F(LauncherTest, ChildGetsTheCallersSignalMask) {
  const auto blockedLine = [](std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigBlk:", 0) == 0) return line;
    }
    return std::string();
  };
  sigset_t usr2, previous;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &previous), 0);
  std::ifstream own("/proc/self/status");
  const std::string expected = blockedLine(own);

  // grep, not a shell: dash clears its mask when it starts.
  auto* grep = reinterpret_cast<ProgramHandle*>(
      LaunchProgram("/bin/grep", "SigBlk /proc/self/status", "", LaunchOpen | LaunchReadOutput));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_NE(grep, nullptr);
  std::string output;
  for (int c = std::fgetc(grep->output); c != EOF; c = std::fgetc(grep->output)) output += static_cast<char>(c);
  std::fclose(grep->output);
  EXPECT_EQ(ExitStatusOf(grep->pid), 0);
  ASSERT_FALSE(expected.empty());
  EXPECT_NE(expected.find("800"), std::string::npos);  // SIGUSR2 is signal 12
  EXPECT_EQ(output, expected + "\n");
}

// The status is the child's own: 1 only where exec failed.
TEST_F(LauncherTest, FailedExecEndsTheChildWithStatusOne) {
  WriteFile(root_ / "broken", "#!/nonexistent/interpreter\n", kExecutable);
  struct Case {
    std::string executable;
    const char* status;
    int expected;
  };
  const Case cases[] = {
      {(root_ / "broken").string(), "0", 1},
      {ZANFI_RECORDER, "3", 3},
      {ZANFI_RECORDER, "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    setenv("ZANFI_RECORD_STATUS", c.status, 1);
    auto* handle = reinterpret_cast<ProgramHandle*>(LaunchProgram(c.executable, "", "", LaunchOpen));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ExitStatusOf(handle->pid), c.expected);
  }
}

TEST_F(LauncherTest, NoZombieAfterTwoHundredLaunches) {
  constexpr int kLaunches = 200;
  int started = 0;
  int childless = 0;
  for (int i = 0; i < kLaunches; ++i) {
    started += LaunchProgram(ZANFI_RECORDER, "run " + std::to_string(i), "") == 1;
    childless += HasNoChildren();
  }
  EXPECT_EQ(started, kLaunches);
  EXPECT_EQ(childless, kLaunches);
  EXPECT_EQ(AwaitRecords(kLaunches).size(), static_cast<std::size_t>(kLaunches));
}

TEST_F(LauncherTest, MoreArgumentsThanTheTableHoldsStartNothing) {
  std::string fits;
  for (int i = 0; i < LaunchMaxArguments; ++i) fits += (i % 2 ? " \"q\"" : " a");
  ASSERT_EQ(LaunchProgram(ZANFI_RECORDER, fits, "", LaunchWait), 1);
  EXPECT_EQ(OnlyRecord().argv.size(), static_cast<std::size_t>(LaunchMaxArguments) + 1);

  ClearRecords();
  EXPECT_EQ(LaunchProgram(ZANFI_RECORDER, fits + " \"\"", "", LaunchWait), 0);
  EXPECT_EQ(LaunchProgram(ZANFI_RECORDER, fits + " one", "", LaunchOpen), 0);
  EXPECT_TRUE(HasNoChildren());
  EXPECT_TRUE(Records().empty());
}

TEST_F(LauncherTest, WaitWithAPipeFlagStartsNothing) {
  const unsigned cases[] = {
      LaunchWait | LaunchOpen | LaunchReadOutput,
      LaunchWait | LaunchOpen | LaunchWriteInput,
      LaunchWait | LaunchOpen | LaunchReadError,
      LaunchWait | LaunchReadOutput,
  };
  for (unsigned flags : cases) EXPECT_EQ(LaunchProgram(ZANFI_RECORDER, "", "", flags), 0) << "flags " << flags;
  EXPECT_TRUE(HasNoChildren());
  EXPECT_TRUE(Records().empty());
  // Waiting with a handle but no pipe is fine.
  EXPECT_NE(LaunchProgram(ZANFI_RECORDER, "", "", LaunchWait | LaunchOpen), 0);
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(HasNoChildren());
}

}  // namespace
