// The launcher: the splitting table without processes, the executable
// search over real files in a scratch folder, and real children (the
// recorder stand-in, cat, grep and sh) for what only a process can show: the
// file started, the argument vector, the folder, the descriptors, the
// pipes, the signal state and the reaping.

#include "desktop/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZANFI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZANFI_ASAN 1
#endif
#endif

extern char** environ;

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

// The test looking at its own process without reaping anything (WNOWAIT):
// detached children are GLib's to reap, and a status taken from under its
// child watch would make it warn. A launcher that left a child behind (a
// zombie or a live one) makes this false.
bool HasNoChildren() {
  siginfo_t info{};
  errno = 0;
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The children of this process, zombies included, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read fails the read
    // (ESRCH), which a stream iterator would throw: such a one is no child.
    gchar* contents = nullptr;
    if (!g_file_get_contents((entry.path() / "stat").c_str(), &contents, nullptr, nullptr)) continue;
    const std::string stat = contents;
    g_free(contents);
    // "pid (name) state ppid ...": the name may hold anything, so read
    // after its last parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Runs the default main context, as the program's event loop does, until
// the children of this process are exactly `expected` or time is up.
std::vector<pid_t> RunUntilChildrenAre(const std::vector<pid_t>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<pid_t> children = Children();
  while (children != expected && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, 0)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    children = Children();
  }
  return children;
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
constexpr fs::perms kReadWrite =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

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
    // Every detached child of the test has been reaped once it ended, and
    // none was left running.
    EXPECT_EQ(RunUntilChildrenAre({}), std::vector<pid_t>{});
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
  EXPECT_EQ(records[0].argv, (Arguments{ZANFI_RECORDER, "-r", "/a/my", "file.anme", "-o", "/x/y z.png", "-f", "PNG", "",
                                        "caf\xe9", "C:\\d"}));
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
  auto* piped = reinterpret_cast<ProgramHandle*>(
      LaunchProgram(ZANFI_RECORDER, "", "", LaunchOpen | LaunchReadOutput | LaunchWriteInput | LaunchReadError));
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

// The program gets the caller's signal mask, and every disposition as exec
// leaves it: a caught signal back to its default, an ignored one still
// ignored (SIGHUP under nohup), except SIGPIPE and SIGCHLD, which start at
// their defaults, whatever the caller's libraries or launcher set.
TEST_F(LauncherTest, ChildGetsTheCallersMaskAndSigpipeAndSigchldAtTheirDefaults) {
  // SigBlk, SigIgn and SigCgt of a /proc status file, as bit sets.
  const auto masks = [](std::istream& in) {
    std::vector<unsigned long long> found(3, 0);
    const char* names[] = {"SigBlk:", "SigIgn:", "SigCgt:"};
    std::string line;
    while (std::getline(in, line)) {
      for (int i = 0; i < 3; ++i) {
        if (line.rfind(names[i], 0) == 0) found[i] = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    return found;
  };
  const auto bit = [](int signal) { return 1ull << (signal - 1); };
  const int ignored[] = {SIGPIPE, SIGCHLD, SIGHUP, SIGUSR1};

  sigset_t usr2, previous;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &previous), 0);
  struct sigaction ignore {
  }, catcher{}, oldTerm{};
  struct sigaction old[std::size(ignored)] = {};
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &ignore, &old[i]);
  sigaction(SIGTERM, &catcher, &oldTerm);
  std::ifstream own("/proc/self/status");
  const std::vector<unsigned long long> caller = masks(own);

  // grep, not a shell: dash sets up its signals when it starts. It reads
  // its standard input after the status file, so it cannot end before the
  // caller has put SIGCHLD back, which would leave no status to wait for.
  auto* grep = reinterpret_cast<ProgramHandle*>(
      LaunchProgram("/bin/grep", "-h ^Sig /proc/self/status -", "", LaunchOpen | LaunchReadOutput | LaunchWriteInput));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &old[i], nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  ASSERT_NE(grep, nullptr);
  std::fclose(grep->input);
  std::string output;
  for (int c = std::fgetc(grep->output); c != EOF; c = std::fgetc(grep->output)) output += static_cast<char>(c);
  std::fclose(grep->output);
  EXPECT_EQ(ExitStatusOf(grep->pid), 0);
  std::istringstream theirs(output);
  const std::vector<unsigned long long> child = masks(theirs);

  ASSERT_EQ(caller[0] & bit(SIGUSR2), bit(SIGUSR2));
  for (int signal : ignored) ASSERT_EQ(caller[1] & bit(signal), bit(signal)) << signal;
  ASSERT_EQ(caller[2] & bit(SIGTERM), bit(SIGTERM));
  // glibc's posix_spawn leaves its own two internal signals (32 and 33,
  // below SIGRTMIN) ignored in the child, and no public call can name them;
  // glibc installs its handlers for them in the child when it needs them.
  const unsigned long long internal = bit(32) | bit(33);
  EXPECT_EQ(child[0], caller[0]);
  EXPECT_EQ(child[1] & ~internal, caller[1] & ~bit(SIGPIPE) & ~bit(SIGCHLD) & ~internal);
  EXPECT_EQ(child[1] & (bit(SIGHUP) | bit(SIGUSR1)), bit(SIGHUP) | bit(SIGUSR1));
  EXPECT_EQ(child[1] & (bit(SIGPIPE) | bit(SIGCHLD)), 0u);
  EXPECT_EQ(child[2] & bit(SIGTERM), 0u);
}

std::size_t OpenDescriptorCount() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// An exec that fails starts nothing and gives 0, whatever the flags, and
// leaves nothing behind: no child, no descriptor, no handle. Among the files
// are a text without "#!" and a binary of a format the kernel does not know,
// which a shell would run line by line: here it would leave a mark.
TEST_F(LauncherTest, FailedExecReturnsZeroAndRunsNothing) {
  const fs::path mark = root_ / "ran";
  const std::string touch = "touch '" + mark.string() + "'\n";
  WriteFile(root_ / "no-interpreter", "#!/nonexistent/interpreter\n" + touch, kExecutable);
  WriteFile(root_ / "text", touch, kExecutable);
  WriteFile(root_ / "foreign.exe", std::string("MZ\x90\0\3\0\0\0\n", 9) + touch, kExecutable);
  const unsigned flagSets[] = {0, LaunchWait, LaunchOpen,
                               LaunchOpen | LaunchReadOutput | LaunchWriteInput | LaunchReadError};
  const std::size_t descriptors = OpenDescriptorCount();
  auto* before = reinterpret_cast<ProgramHandle*>(LaunchProgram(ZANFI_RECORDER, "", "", LaunchOpen));
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(ExitStatusOf(before->pid), 0);
  for (const char* name : {"no-interpreter", "text", "foreign.exe"}) {
    for (unsigned flags : flagSets) {
      SCOPED_TRACE(std::string(name) + ", flags " + std::to_string(flags));
      EXPECT_EQ(LaunchProgram((root_ / name).string(), "", "", flags), 0);
    }
  }
  EXPECT_TRUE(HasNoChildren());
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_FALSE(fs::exists(mark));

  // The next handle follows the last one that was made; a program that
  // runs ends with a status of its own.
  setenv("ZANFI_RECORD_STATUS", "3", 1);
  auto* after = reinterpret_cast<ProgramHandle*>(LaunchProgram(ZANFI_RECORDER, "", "", LaunchOpen));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->next, before);
  EXPECT_EQ(ExitStatusOf(after->pid), 3);
}

// An empty PATH entry is skipped by the search, so the file started is the
// one below the next entry, never a namesake in the folder the child runs
// in, be that the caller's or the one it is given.
TEST_F(LauncherTest, EmptyPathEntryStartsThePathFileNotANamesakeInTheFolder) {
  fs::create_directories(root_ / "bin");
  fs::create_symlink(ZANFI_RECORDER, root_ / "bin" / "tool");
  const fs::path work = root_ / "work";
  WriteFile(work / "tool", "#!/bin/sh\ntouch \"$ZANFI_RECORD_DIR/namesake\"\n", kExecutable);
  fs::create_directories(root_ / "elsewhere");
  setenv("PATH", (":" + (root_ / "bin").string()).c_str(), 1);
  struct Case {
    fs::path caller;
    std::string directory;
  };
  const Case cases[] = {{work, ""}, {root_ / "elsewhere", work.string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE("caller in " + c.caller.string() + ", folder \"" + c.directory + "\"");
    ClearRecords();
    fs::current_path(c.caller);
    ASSERT_EQ(LaunchProgram("tool", "x", c.directory, LaunchWait), 1);
    const Record record = OnlyRecord();
    EXPECT_EQ(record.argv, (Arguments{"tool", "x"}));
    EXPECT_EQ(record.cwd, work.string());
    EXPECT_FALSE(fs::exists(records_ / "namesake"));
  }
}

// A relative text with a '/' runs the file the search found, below a PATH
// entry or below the caller's folder, whichever folder the child is given.
TEST_F(LauncherTest, RelativeTextWithSlashRunsTheFileFound) {
  fs::create_directories(root_ / "bin" / "sub");
  fs::create_symlink(ZANFI_RECORDER, root_ / "bin" / "sub" / "tool");
  const fs::path work = root_ / "work";
  const fs::path job = root_ / "job";
  fs::create_directories(work);
  fs::create_directories(job);
  setenv("PATH", ("/nowhere:" + (root_ / "bin").string()).c_str(), 1);
  struct Case {
    fs::path caller;
    std::string directory;
    fs::path runsIn;
  };
  const Case cases[] = {
      {work, "", work},
      {work, job.string(), job},
      {root_ / "bin", job.string(), job},  // found as "sub/tool" from the caller's folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("caller in " + c.caller.string() + ", folder \"" + c.directory + "\"");
    ClearRecords();
    fs::current_path(c.caller);
    ASSERT_EQ(LaunchProgram("sub/tool", "a b", c.directory, LaunchWait), 1);
    const Record record = OnlyRecord();
    EXPECT_EQ(record.argv, (Arguments{"sub/tool", "a", "b"}));
    EXPECT_EQ(record.cwd, c.runsIn.string());
  }
}

// Detached children are reaped while the caller runs its main context, each
// by its own pid: a child of the caller's own, ended before them and not yet
// waited for, keeps its status for the caller.
TEST_F(LauncherTest, NoZombieAfterTwoHundredDetachedLaunches) {
  char shell[] = "/bin/sh";
  char command[] = "-c";
  char script[] = "exit 7";
  char* argv[] = {shell, command, script, nullptr};
  pid_t own = -1;
  ASSERT_EQ(posix_spawn(&own, shell, nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOWAIT), 0);  // ended, still a zombie

  constexpr int kLaunches = 200;
  int started = 0;
  for (int i = 0; i < kLaunches; ++i) {
    started += LaunchProgram(ZANFI_RECORDER, "run " + std::to_string(i), "") == 1;
    while (g_main_context_iteration(nullptr, 0)) {
    }
  }
  EXPECT_EQ(started, kLaunches);
  EXPECT_EQ(AwaitRecords(kLaunches).size(), static_cast<std::size_t>(kLaunches));
  EXPECT_EQ(RunUntilChildrenAre({own}), std::vector<pid_t>{own});
  EXPECT_EQ(ExitStatusOf(own), 7);
}

#ifdef ZANFI_ASAN
// Overruns a buffer of a frame that was live across the launch.
[[gnu::noinline]] void OverrunAfterLaunch(unsigned flags, std::size_t at) {
  char buffer[16];
  std::memset(buffer, 0, sizeof buffer);
  LaunchProgram(ZANFI_RECORDER, "", "", flags);
  // Through a volatile pointer the compiler (and UBSan's object-size
  // check) loses sight of the buffer; only ASan's redzones can see the
  // overrun.
  char* volatile bytes = buffer;
  bytes[at] = 1;
}
#endif

// The child must leave the caller's stack as it found it, redzones
// included, so that the sanitizer still guards every frame that was live
// during a launch.
TEST_F(LauncherTest, SanitizerStillGuardsTheCallersFramesAfterALaunch) {
#ifndef ZANFI_ASAN
  GTEST_SKIP() << "only AddressSanitizer builds (-DZANFI_SANITIZE=ON) guard stack frames";
#else
  // A fresh process for each death: this one has threads (GLib's).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile std::size_t past = 16;
  for (unsigned flags : {0u, static_cast<unsigned>(LaunchWait)}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    EXPECT_DEATH(OverrunAfterLaunch(flags, past), "stack-buffer-overflow");
  }
#endif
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
