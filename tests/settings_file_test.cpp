// The settings file on a real disk: what reaches the file and when, files
// that cannot be written or created, and running out of memory.
//
// Most cases run as any user. The cases about permissions and other owners
// need root, who may write anything and become anyone: they run in a child
// that has dropped to the unprivileged user 65534 first, and skip themselves
// for an ordinary user.
#include "desktop/settings.h"

#include "desktop/file_replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;  // texts with NUL bytes in them

constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodysOtherGroup = 65533;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zanfi-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Readable by the unprivileged user, writable only by root.
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    path_ = folder_ + "/ZanfiSettings.prefs";
    SettingsInit();
  }
  void TearDown() override {
    SettingsShutdown();
    SettingsSetAllocationFailure(0);
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  void Put(const std::string& bytes) const { Put(path_, bytes); }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Get() const { return Get(path_); }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names below the test's folder that a save could have left: every file
  // it makes begins with a full stop.
  std::string Leftovers() const {
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      std::string name = entry.path().filename().string();
      if (name[0] == '.') names += entry.path().string() + " ";
    }
    return names;
  }
  bool Exists() const { return access(path_.c_str(), F_OK) == 0; }

  std::string folder_;
  std::string path_;
};

// Runs body in a child; its result is the child's exit status (0 when every
// check in it held), or -1 when it did not end.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool IsRoot() { return geteuid() == 0; }

// Drops to user and group 65534, with a second group; false when not allowed.
bool BecomeNobody() {
  return setgroups(1, &kNobodysOtherGroup) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs body as InChild does, as user and group 65534; 100 when not allowed.
int AsNobody(const std::function<int()>& body) {
  return InChild([&body] { return BecomeNobody() ? body() : 100; });
}

TEST_F(SettingsFileTest, CreatedAndClosedWithoutAWriteIsEmpty) {
  for (bool selectFirst : {false, true}) {
    Put("[Saved Settings]\nLocation = /old\n");
    ASSERT_TRUE(SettingsCreate(path_));
    // Replaced at the close, not before.
    EXPECT_EQ(Get(), "[Saved Settings]\nLocation = /old\n");
    if (selectFirst) {
      EXPECT_FALSE(SettingsSelectGroup("Saved Settings"));
    }
    SettingsClose();
    EXPECT_EQ(Get(), "") << "selected a group: " << selectFirst;
  }
}

TEST_F(SettingsFileTest, OpenedAndClosedWithoutAWriteIsUntouched) {
  const std::string files[] = {
      "a=b\r\n\r\n  c   =   d  \n;x\n;\n[h]junk\n\t\n",
      "\xEF\xBB\xBF[Saved Settings]\r\nLocation=/x",
      "\xEF\xBB",
      "k\0v\n  "s,
  };
  for (const std::string& bytes : files) {
    Put(bytes);
    ASSERT_TRUE(SettingsOpen(path_));
    SettingsSelectGroup("Saved Settings");
    SettingsReadString("Location", "");
    SettingsClose();
    EXPECT_EQ(Get(), bytes);
  }
}

TEST_F(SettingsFileTest, WriteRewritesTheWholeFileAndCutsIt) {
  const std::string old = "\xEF\xBB\xBF[Saved Settings]\r\n\r\nLocation   =   /a/much/longer/old/path\r\n;x\r\n";
  Put(old);
  ASSERT_TRUE(SettingsOpen(path_));
  EXPECT_TRUE(SettingsSelectGroup("saved settings"));
  EXPECT_EQ(SettingsReadString("LOCATION", ""), "/a/much/longer/old/path");
  SettingsWriteString("Location", "/b");
  // Writes stay in memory until the close.
  EXPECT_EQ(Get(), old);
  SettingsClose();
  EXPECT_EQ(Get(), "\xEF\xBB\xBF\n[Saved Settings]\nLocation = /b\n; x\n");
}

// The program's save through the disk: created, written, closed, read back.
TEST_F(SettingsFileTest, TheProgramsSaveReachesTheDisk) {
  const char* const keys[] = {"Antialiasing",   "Shape Effects", "Layer Effects", "Half Size",     "Half FPS",
                              "Less Particles", "Extra Smooth",  "NTSC Colors",   "Premul. Alpha", "Var. Line Width"};
  const char* const values[] = {"1", "1", "1", "0", "0", "0", "0", "0", "0", "1"};
  Put("stale = content that the save replaces\n");
  ASSERT_TRUE(SettingsCreate(path_));
  EXPECT_FALSE(SettingsSelectGroup("Saved Settings"));
  SettingsWriteString("Location", "/opt/studio/bin/renderer");
  for (int i = 0; i < 10; ++i) SettingsWriteString(keys[i], values[i]);
  SettingsClose();
  std::string text = Get();
  EXPECT_EQ(text.size(), 223u);
  EXPECT_EQ(text.substr(0, 53), "[Saved Settings]\nLocation = /opt/studio/bin/renderer\n");

  ASSERT_TRUE(SettingsOpen(path_));
  EXPECT_TRUE(SettingsSelectGroup("Saved Settings"));
  EXPECT_EQ(SettingsReadString("Location", "d"), "/opt/studio/bin/renderer");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SettingsReadString(keys[i], "d"), values[i]);
  SettingsClose();
  EXPECT_EQ(Get(), text);
}

TEST_F(SettingsFileTest, OpeningAnotherFileWritesOutTheOpenOne) {
  ASSERT_TRUE(SettingsCreate(path_));
  SettingsWriteString("k", "1");
  std::string other = folder_ + "/other.prefs";
  EXPECT_FALSE(SettingsOpen(other));
  EXPECT_EQ(Get(), "k = 1\n");
}

TEST_F(SettingsFileTest, MissingFileIsNotCreated) {
  EXPECT_FALSE(SettingsOpen(path_));
  EXPECT_FALSE(SettingsSelectGroup("Saved Settings"));
  SettingsWriteString("Location", "/x");
  EXPECT_EQ(SettingsReadString("Location", "d"), "/x");
  SettingsClose();
  EXPECT_FALSE(Exists());
}

TEST_F(SettingsFileTest, MissingFileThatAppearsIsRewrittenAtClose) {
  EXPECT_FALSE(SettingsOpen(path_));
  EXPECT_TRUE(SettingsSelectGroup(""));
  SettingsWriteString("Location", "/x");
  Put("[Saved Settings]\nLocation = /old/and/long\n");
  SettingsClose();
  EXPECT_EQ(Get(), "Location = /x\n");
}

TEST_F(SettingsFileTest, ReadOnlyFileIsReadAndNeverRewritten) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to set up a file of another user";
  const std::string bytes = "[Saved Settings]\r\nLocation=/opt/x\r\n";
  Put(bytes);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  int result = AsNobody([this] {
    if (!SettingsOpen(path_)) return 1;
    if (!SettingsSelectGroup("Saved Settings")) return 2;
    if (SettingsReadString("Location", "") != "/opt/x") return 3;
    // Accepted in memory, where it can be read back, but never written out.
    SettingsWriteString("Location", "/new");
    if (SettingsReadString("Location", "") != "/new") return 4;
    SettingsClose();
    SettingsShutdown();
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Get(), bytes);
}

TEST_F(SettingsFileTest, FolderWhereTheFileCannotBeCreated) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to set up a folder of another user";
  int result = AsNobody([this] {
    if (SettingsCreate(path_)) return 1;
    if (SettingsSelectGroup("Saved Settings")) return 2;
    if (SettingsSelectGroup("")) return 3;
    SettingsWriteString("Location", "/x");
    if (SettingsReadString("Location", "d") != "d") return 4;
    SettingsClose();
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Exists());
}

TEST_F(SettingsFileTest, FileThatCannotBeReadDoesNotOpen) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to set up a file of another user";
  Put("Location = /x\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  int result = AsNobody([this] {
    if (SettingsOpen(path_)) return 1;
    SettingsWriteString("Location", "/y");
    SettingsClose();
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Get(), "Location = /x\n");
}

// ---------------------------------------------------------------------------
// Running out of memory
// ---------------------------------------------------------------------------

// Not in normal form, so that any rewrite would show.
const char kHandEdited[] = "[Saved Settings]\r\n  Location=/opt/x\r\n\r\n[Other]\r\nk=1\r\n";

TEST_F(SettingsFileTest, NoMemoryForTheTextOpensWithNoEntries) {
  Put(kHandEdited);
  SettingsSetAllocationFailure(1);
  EXPECT_TRUE(SettingsOpen(path_));
  EXPECT_FALSE(SettingsSelectGroup("Saved Settings"));
  EXPECT_EQ(SettingsReadString("Location", "d"), "d");
  SettingsClose();
  EXPECT_EQ(Get(), kHandEdited);
}

TEST_F(SettingsFileTest, NoMemoryPartWayThroughTheParseKeepsTheFile) {
  for (long n = 2; n <= 5; ++n) {
    Put(kHandEdited);
    SettingsSetAllocationFailure(n);
    EXPECT_TRUE(SettingsOpen(path_));
    SettingsSetAllocationFailure(0);
    // Request 1 is the text and each entry takes one more: the entries made
    // before the failure stay readable.
    EXPECT_EQ(SettingsSelectGroup("Saved Settings"), n >= 3) << "failed request " << n;
    EXPECT_EQ(SettingsReadString("Location", "d"), n >= 4 ? "/opt/x" : "d") << "failed request " << n;
    SettingsWriteString("Location", "/new");
    SettingsClose();
    EXPECT_EQ(Get(), kHandEdited) << "failed request " << n;
  }
}

TEST_F(SettingsFileTest, NoMemoryForAWriteDoesNothing) {
  struct Case {
    const char* group;  // existing, missing (pending), or none
    long requests;      // requests the write makes
  };
  const Case cases[] = {{"Saved Settings", 3}, {"Missing", 4}, {"", 3}};
  for (const Case& c : cases) {
    for (long n = 1; n <= c.requests; ++n) {
      Put(kHandEdited);
      ASSERT_TRUE(SettingsOpen(path_));
      SettingsSelectGroup(c.group);
      std::string before = SettingsCurrentText();
      SettingsSetAllocationFailure(n);
      SettingsWriteString("New Key", "1");
      SettingsSetAllocationFailure(0);
      EXPECT_EQ(SettingsCurrentText(), before) << c.group << ", request " << n;
      EXPECT_EQ(SettingsReadString("New Key", "d"), "d");
      SettingsClose();
      EXPECT_EQ(Get(), kHandEdited) << c.group << ", request " << n;
    }
    // One request more and the write goes through.
    Put(kHandEdited);
    ASSERT_TRUE(SettingsOpen(path_));
    SettingsSelectGroup(c.group);
    SettingsSetAllocationFailure(c.requests + 1);
    SettingsWriteString("New Key", "1");
    SettingsSetAllocationFailure(0);
    EXPECT_EQ(SettingsReadString("New Key", "d"), "1") << c.group;
    SettingsClose();
    EXPECT_NE(Get(), kHandEdited) << c.group;
  }
}

TEST_F(SettingsFileTest, NoMemoryForANameLeavesThePendingName) {
  Put(kHandEdited);
  ASSERT_TRUE(SettingsOpen(path_));
  EXPECT_FALSE(SettingsSelectGroup("First"));
  SettingsSetAllocationFailure(1);
  EXPECT_FALSE(SettingsSelectGroup("Second"));
  SettingsSetAllocationFailure(0);
  SettingsWriteString("k", "v");
  EXPECT_TRUE(SettingsCurrentText().find("[First]\nk = v\n") != std::string::npos) << SettingsCurrentText();
  // The caller chose "Second", so the file does not take the write.
  SettingsClose();
  EXPECT_EQ(Get(), kHandEdited);
}

TEST_F(SettingsFileTest, NoMemoryForTheComposedTextLeavesTheFile) {
  Put(kHandEdited);
  ASSERT_TRUE(SettingsOpen(path_));
  SettingsSelectGroup("Saved Settings");
  SettingsWriteString("Location", "/new");
  SettingsSetAllocationFailure(1);
  SettingsClose();
  SettingsSetAllocationFailure(0);
  EXPECT_EQ(Get(), kHandEdited);

  // A created file keeps its old bytes too, and the next round works as usual.
  ASSERT_TRUE(SettingsCreate(path_));
  SettingsWriteString("Location", "/new");
  SettingsSetAllocationFailure(1);
  SettingsClose();
  SettingsSetAllocationFailure(0);
  EXPECT_EQ(Get(), kHandEdited);
  ASSERT_TRUE(SettingsOpen(path_));
  SettingsSelectGroup("Saved Settings");
  SettingsWriteString("Location", "/new");
  SettingsClose();
  EXPECT_EQ(Get(), "[Saved Settings]\nLocation = /new\n[Other]\nk = 1\n");
}

// ---------------------------------------------------------------------------
// Saves that replace the file
// ---------------------------------------------------------------------------

// The program's save, and the bytes it gives.
bool ProgramSave(const std::string& path, const std::string& location) {
  bool created = SettingsCreate(path);
  SettingsSelectGroup("Saved Settings");
  SettingsWriteString("Location", location);
  for (const char* key : {"Antialiasing", "Shape Effects", "Layer Effects", "Half Size", "Half FPS", "Less Particles",
                          "Extra Smooth", "NTSC Colors", "Premul. Alpha", "Var. Line Width"}) {
    SettingsWriteString(key, "1");
  }
  SettingsClose();
  return created;
}

std::string SavedText(const std::string& location) {
  return "[Saved Settings]\nLocation = " + location +
         "\nAntialiasing = 1\nShape Effects = 1\nLayer Effects = 1\nHalf Size = 1\n"
         "Half FPS = 1\nLess Particles = 1\nExtra Smooth = 1\nNTSC Colors = 1\n"
         "Premul. Alpha = 1\nVar. Line Width = 1\n";
}

// A 3,050-byte file, and a save whose longer path takes it past one page.
const std::string kOldLocation = "/opt/" + std::string(2846, 'o');
const std::string kNewLocation = "/opt/" + std::string(5000, 'n');

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string() : std::string(value, static_cast<std::size_t>(got));
}

// A save that would write the bytes the file holds leaves the file itself
// alone: same file, same time stamp. Any other save replaces it.
TEST_F(SettingsFileTest, ASaveOfTheSameBytesLeavesTheFileAlone) {
  ProgramSave(path_, "/opt/r");
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ProgramSave(path_, "/opt/r");
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Get(), SavedText("/opt/r"));

  // The same size with other bytes is a change.
  ProgramSave(path_, "/opt/s");
  EXPECT_NE(InodeOf(path_), before.st_ino);
  EXPECT_EQ(Get(), SavedText("/opt/s"));
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(SettingsFileTest, AFullDiskLeavesTheOldBytes) {
  ASSERT_EQ(SavedText(kOldLocation).size(), 3050u);
  const std::string small = folder_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // The small file system exists only in the child's own mount namespace.
  int result = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zanfi-small", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return 77;
    }
    const std::string file = small + "/ZanfiSettings.prefs";
    const std::string filler = small + "/filler";
    const std::string link = small + "/second name";
    struct Case {
      int code;  // the child's exit status when this case fails
      bool inPlace;
      bool hideProc;  // without /proc the new file has a name from the start
    };
    for (const Case& c : {Case{10, false, false}, Case{20, true, false}, Case{30, false, true}}) {
      if (c.hideProc && mount("zanfi-no-proc", "/proc", "tmpfs", 0, "size=4k") != 0) return c.code;
      Put(file, SavedText(kOldLocation));
      if (c.inPlace && ::link(file.c_str(), link.c_str()) != 0) return c.code;
      int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const std::string page(4096, 'f');
      while (write(fill, page.data(), page.size()) > 0) {
      }
      close(fill);
      ProgramSave(file, kNewLocation);
      if (Get(file) != SavedText(kOldLocation)) return c.code + 1;
      unlink(filler.c_str());
      ProgramSave(file, kNewLocation);
      if (Get(file) != SavedText(kNewLocation)) return c.code + 2;
      if ((InodeOf(file) == InodeOf(link)) != c.inPlace) return c.code + 3;
      unlink(file.c_str());
      unlink(link.c_str());
      // Checked here: only the child sees the small file system.
      if (!Leftovers().empty()) return c.code + 4;
    }
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  // Tens: renamed, in place, named from the start; ones: the full disk
  // changed the file, the save after it failed, the wrong way was taken, a
  // file was left behind.
  EXPECT_EQ(result, 0);
}

// A single file mounted over the settings file, as containers are given
// theirs: nothing can be renamed over a mount point, so it is rewritten.
TEST_F(SettingsFileTest, AFileMountedOverTheSettingsFileIsRewritten) {
  const std::string mounted = folder_ + "/mounted.prefs";
  Put(mounted, SavedText("/opt/old"));
  Put("");
  int result = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(mounted.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    ProgramSave(path_, "/opt/new");
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "no private mount namespace with a bind mount here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Get(mounted), SavedText("/opt/new"));
  EXPECT_EQ(Leftovers(), "");
}

// A ".NAME.new" left by a save that was killed is removed by the next one,
// also by one that finds its bytes in the file already.
TEST_F(SettingsFileTest, ANewFileLeftByAKilledSaveIsRemoved) {
  for (const char* saved : {"/opt/new", "/opt/old"}) {
    Put(SavedText("/opt/old"));
    Put(folder_ + "/.ZanfiSettings.prefs.new", SavedText("/opt/half"));
    ProgramSave(path_, saved);
    EXPECT_EQ(Get(), SavedText(saved));
    EXPECT_EQ(Leftovers(), "") << saved;
  }
}

// In a folder shared as /tmp is, another user's ".NAME.new" cannot be
// removed: the save takes a name of its own and leaves theirs alone.
TEST_F(SettingsFileTest, AnotherUsersNewFileInASharedFolderIsLeftAlone) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to set up files of two users";
  const std::string shared = folder_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string path = shared + "/ZanfiSettings.prefs";
  const std::string theirs = shared + "/.ZanfiSettings.prefs.new";
  Put(path, SavedText("/opt/old"));
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  Put(theirs, "root's\n");
  EXPECT_EQ(AsNobody([&path] {
              ProgramSave(path, "/opt/new");
              return 0;
            }),
            0);
  EXPECT_EQ(Get(path), SavedText("/opt/new"));
  EXPECT_EQ(Get(theirs), "root's\n");
  EXPECT_EQ(Leftovers(), theirs + " ");
}

// Another file renamed over the open one: that is what the user has now,
// and the save has nowhere to go. Nothing is written into the old file,
// which no name leads to any more.
TEST_F(SettingsFileTest, AFileRenamedOverTheOpenOneIsLeftAlone) {
  Put("k = old\n");
  int old = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(SettingsOpen(path_));
  SettingsWriteString("k", "new");
  const std::string other = folder_ + "/other.prefs";
  Put(other, "k = other\n");
  ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
  SettingsClose();
  EXPECT_EQ(Get(), "k = other\n");
  char bytes[16] = {};
  EXPECT_EQ(pread(old, bytes, sizeof bytes, 0), 8);
  EXPECT_STREQ(bytes, "k = old\n");
  close(old);
  EXPECT_EQ(Leftovers(), "");
}

// How the file is reached: by its own name, through a symbolic link, or as
// one of two hard links, which is rewritten in place; or by its name with an
// extended attribute, which the replacement asks memory for to copy.
struct Route {
  const char* what;
  bool symbolic;
  bool hard;
  bool attribute;
};
const Route kRoutes[] = {{"by name", false, false, false},
                         {"symbolic link", true, false, false},
                         {"hard link", false, true, false},
                         {"with an attribute", false, false, true}};

TEST_F(SettingsFileTest, EveryMemoryRequestOfASaveFailingLeavesOldOrNew) {
  const std::string real = folder_ + "/real.prefs";
  long byName = 0;
  for (const Route& route : kRoutes) {
    long n = 1;
    for (;; ++n) {
      std::remove(path_.c_str());
      std::remove(real.c_str());
      Put(route.symbolic ? real : path_, SavedText(kOldLocation));
      if (route.symbolic) {
        ASSERT_EQ(symlink("real.prefs", path_.c_str()), 0);
      }
      if (route.hard) {
        ASSERT_EQ(link(path_.c_str(), real.c_str()), 0);
      }
      if (route.attribute) {
        ASSERT_EQ(setxattr(path_.c_str(), "user.zanfi", "kept", 4, 0), 0) << "no user attributes here";
      }
      SettingsSetAllocationFailure(n);
      ProgramSave(path_, kNewLocation);
      SettingsSetAllocationFailure(0);
      std::string got = Get();
      ASSERT_EQ(Leftovers(), "") << route.what << ", request " << n;
      if (got == SavedText(kNewLocation)) break;
      ASSERT_EQ(got, SavedText(kOldLocation)) << route.what << ", request " << n;
    }
    // Create, the group, eleven writes and the close each ask at least once.
    EXPECT_GT(n, 14) << route.what;
    if (!route.symbolic && !route.hard && !route.attribute) byName = n;
    if (route.attribute) {
      // The same requests as by name, and then at least the list of the
      // file's attribute names and the attribute's value, each of which
      // failing left the old bytes.
      EXPECT_GE(n, byName + 2);
      EXPECT_EQ(Attribute(path_, "user.zanfi"), "kept");
    }
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_EQ(S_ISLNK(info.st_mode), route.symbolic) << route.what;
    if (route.symbolic || route.hard) {
      EXPECT_EQ(Get(real), SavedText(kNewLocation)) << route.what;
    }
  }
}

// A save keeps the file as the user has it: its mode, its owner and group,
// its links. Where a rename would change one of them, it rewrites in place.
TEST_F(SettingsFileTest, ASaveKeepsModeOwnerAndLinks) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to set up files of other users and groups";
  enum Link { None, Symbolic, Hard };
  struct Case {
    const char* what;
    Link link;
    mode_t mode;
    uid_t owner;        // of the file
    gid_t group;        // of the file
    uid_t folderOwner;  // the folder is writable by its owner only
    bool asNobody;
    bool renamed;
  };
  const Case cases[] = {
      {"the mode", None, 0640, 0, 0, 0, false, true},
      {"a symbolic link: its target", Symbolic, 0604, 0, 0, 0, false, true},
      {"a second hard link", Hard, 0644, 0, 0, 0, false, false},
      {"another user's file", None, 0644, kNobody, kNobody, 0, false, false},
      {"the user's own file and folder", None, 0600, kNobody, kNobody, kNobody, true, true},
      {"a folder the user cannot write", None, 0644, kNobody, kNobody, 0, true, false},
      {"a group the user is not in", None, 0664, kNobody, 0, kNobody, true, false},
      {"setgid in the user's second group", None, 02770, kNobody, kNobodysOtherGroup, kNobody, true, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string folder = folder_ + "/" + std::to_string(++number);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    const std::string path = folder + "/ZanfiSettings.prefs";
    const std::string real = c.link == None ? path : folder + "/real.prefs";
    Put(real, SavedText(kOldLocation));
    // In this order: a change of owner clears setuid and setgid, even for root.
    ASSERT_EQ(chown(real.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    if (c.link == Symbolic) {
      ASSERT_EQ(symlink("real.prefs", path.c_str()), 0);
    }
    if (c.link == Hard) {
      ASSERT_EQ(link(real.c_str(), path.c_str()), 0);
    }
    ino_t before = InodeOf(real);
    if (c.asNobody) {
      EXPECT_EQ(AsNobody([&path] {
                  ProgramSave(path, kNewLocation);
                  return 0;
                }),
                0);
    } else {
      ProgramSave(path, kNewLocation);
    }
    EXPECT_EQ(Get(path), SavedText(kNewLocation)) << c.what;
    struct stat info {};
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(info.st_uid, c.owner) << c.what;
    EXPECT_EQ(info.st_gid, c.group) << c.what;
    EXPECT_EQ(info.st_ino != before, c.renamed) << c.what;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(S_ISLNK(info.st_mode), c.link == Symbolic) << c.what;
    if (c.link == Hard) {
      EXPECT_EQ(Get(real), SavedText(kNewLocation)) << c.what;
    }
  }
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(SettingsFileTest, KilledAtRandomMomentsLeavesOldOrNew) {
  const std::string a = SavedText("/opt/a");
  const std::string b = SavedText(kNewLocation);
  Put(a);
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ProgramSave(path_, i % 2 == 0 ? kNewLocation : "/opt/a");
  auto oneSave = (std::chrono::steady_clock::now() - begin) / 20;
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<long> pause(
      0, 3 * std::chrono::duration_cast<std::chrono::microseconds>(oneSave).count() + 100);
  int others = 0;
  for (int i = 0; i < 1000; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int round = 0;; ++round) ProgramSave(path_, round % 2 == 0 ? kNewLocation : "/opt/a");
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    std::string got = Get();
    if (got != a && got != b) ++others;
  }
  EXPECT_EQ(others, 0);
  // A kill between naming the new file and renaming it leaves that one name,
  // and the next save removes it.
  std::string left = Leftovers();
  EXPECT_TRUE(left.empty() || left == folder_ + "/.ZanfiSettings.prefs.new ") << left;
  ProgramSave(path_, "/opt/a");
  EXPECT_EQ(Get(), a);
  EXPECT_EQ(Leftovers(), "");
  std::printf("  one save %lld us; a new file was left by the kills: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(oneSave).count()),
              left.empty() ? "no" : "yes");
}

// ---------------------------------------------------------------------------
// Savers and readers at once
// ---------------------------------------------------------------------------

// A child that saves each time a byte comes down its pipe, and answers with
// a byte when the save is done. Its saves alternate between two locations.
struct Saver {
  pid_t pid = -1;
  int go = -1;
  int done = -1;
};

Saver StartSaver(const std::string& path, const std::string (&locations)[2], bool asNobody) {
  int go[2];
  int done[2];
  Saver saver;
  if (pipe2(go, O_CLOEXEC) != 0) return saver;
  if (pipe2(done, O_CLOEXEC) != 0) return saver;
  saver.pid = fork();
  if (saver.pid == 0) {
    close(go[1]);
    close(done[0]);
    if (asNobody && !BecomeNobody()) _exit(100);
    SettingsInit();
    char byte = 0;
    // Ended by a "q": the pipe's other end lives on in every child forked
    // after this one, so its end of file would never come.
    for (int round = 0; read(go[0], &byte, 1) == 1 && byte != 'q'; ++round) {
      ProgramSave(path, locations[round % 2]);
      if (write(done[1], "d", 1) != 1) _exit(101);
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  saver.go = go[1];
  saver.done = done[0];
  return saver;
}

// Ends the saver; its exit status, or -1.
int StopSaver(Saver& saver) {
  if (write(saver.go, "q", 1) != 1) return -1;
  close(saver.go);
  close(saver.done);
  int status = 0;
  if (saver.pid < 0 || waitpid(saver.pid, &status, 0) != saver.pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two savers released together, again and again, on each way a save takes,
// and a reader starting over and over meanwhile: the file is always one of
// the two whole texts, and the reader never sees anything else.
TEST_F(SettingsFileTest, TwoSaversAtOnceLeaveOneWholeFile) {
  enum Way { Renamed, HardLink, AnotherOwner, ReadOnlyFolder };
  struct Case {
    const char* what;
    Way way;
  };
  const Case cases[] = {{"renamed over", Renamed},
                        {"a file with a second hard link", HardLink},
                        {"another user's file", AnotherOwner},
                        {"a folder the savers cannot write", ReadOnlyFolder}};
  constexpr int kRounds = 1000;
  // Of two lengths, so that a torn file shows in its size as well.
  const std::string first[2] = {"/opt/" + std::string(3000, 'a'), "/opt/" + std::string(3000, 'A')};
  const std::string second[2] = {"/opt/b", "/opt/B"};
  std::string skipped;
  int number = 0;
  for (const Case& c : cases) {
    if (c.way == AnotherOwner && !IsRoot()) {
      skipped += c.what;
      continue;
    }
    const std::string folder = folder_ + "/" + std::to_string(++number);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/ZanfiSettings.prefs";
    Put(path, SavedText(second[1]));
    // Root ignores a folder's mode: the savers drop to another user then.
    const bool asNobody = c.way == ReadOnlyFolder && IsRoot();
    if (c.way == HardLink) {
      ASSERT_EQ(link(path.c_str(), (folder + "/second name").c_str()), 0);
    }
    if (c.way == AnotherOwner) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    if (asNobody) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    } else if (c.way == ReadOnlyFolder) {
      ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    const ino_t before = InodeOf(path);
    // Held open, so that its inode number is not given to a later file.
    const int original = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original, 0);
    std::vector<std::string> whole;
    for (const std::string& location : {first[0], first[1], second[0], second[1]}) whole.push_back(SavedText(location));

    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    pid_t reader = fork();
    if (reader == 0) {
      close(stop[1]);
      SettingsInit();
      int partial = 0;
      pollfd wait{stop[0], POLLIN, 0};
      for (int reads = 0; poll(&wait, 1, 0) == 0; ++reads) {
        if (!SettingsOpen(path)) {
          ++partial;
          continue;
        }
        std::string text = SettingsCurrentText();
        SettingsClose();
        if (std::find(whole.begin(), whole.end(), text) == whole.end()) ++partial;
        // A pause between openings, as between two programs starting: a
        // reader that takes the shared lock again at once, without end,
        // keeps every saver from the exclusive one.
        usleep(500);
      }
      _exit(partial > 250 ? 250 : partial);
    }
    close(stop[0]);
    Saver savers[2] = {StartSaver(path, first, asNobody), StartSaver(path, second, asNobody)};
    int others = 0;
    int firstWon = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (Saver& saver : savers) ASSERT_EQ(write(saver.go, "g", 1), 1) << c.what;
      char byte = 0;
      for (Saver& saver : savers) ASSERT_EQ(read(saver.done, &byte, 1), 1) << c.what << ", round " << round;
      std::string got = Get(path);
      if (got == SavedText(first[round % 2])) {
        ++firstWon;
      } else if (got != SavedText(second[round % 2])) {
        ++others;
      }
    }
    for (Saver& saver : savers) EXPECT_EQ(StopSaver(saver), 0) << c.what;
    ASSERT_EQ(write(stop[1], "s", 1), 1);
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": openings that did not read a whole file: " << WEXITSTATUS(status);
    EXPECT_EQ(others, 0) << c.what;
    EXPECT_EQ(InodeOf(path) != before, c.way == Renamed) << c.what;
    close(original);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    std::printf("  %s: the first saver's text %d of %d times\n", c.what, firstWon, kRounds);
  }
  EXPECT_EQ(Leftovers(), "");
  if (!skipped.empty()) GTEST_SKIP() << "needs root, to set up " << skipped;
}

// Another program holds the lock and never lets go: a save gives up after
// about two seconds and leaves the file as it is, and an opening reads
// nothing rather than what may be half a file.
TEST_F(SettingsFileTest, ALockThatCannotBeHadFailsInTime) {
  struct Case {
    const char* what;
    bool save;
  };
  for (const Case& c : {Case{"a save", true}, Case{"an opening", false}}) {
    Put(SavedText("/opt/old"));
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = fork();
    if (holder == 0) {
      int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "h", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    auto begin = std::chrono::steady_clock::now();
    if (c.save) {
      ProgramSave(path_, "/opt/new");
    } else {
      EXPECT_TRUE(SettingsOpen(path_));
      EXPECT_FALSE(SettingsSelectGroup("Saved Settings")) << c.what;
      SettingsWriteString("Location", "/opt/new");
      SettingsClose();
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    EXPECT_EQ(Get(), SavedText("/opt/old")) << c.what;
    // It waited for the lock rather than giving up at once.
    EXPECT_GE(waited.count(), 1900) << c.what;
    std::printf("  %s gave up after %lld ms\n", c.what, static_cast<long long>(waited.count()));
  }
  EXPECT_EQ(Leftovers(), "");
}

// ---------------------------------------------------------------------------
// What is at the name
// ---------------------------------------------------------------------------

// A link is followed only when another user cannot have planted it; a
// dangling link never makes a file; only a regular file is read or written,
// and nothing at the name makes an opening wait.
TEST_F(SettingsFileTest, OnlyTrustedLinksAndRegularFilesAreUsed) {
  enum Thing { Nothing, File, Fifo, Device };
  struct Case {
    const char* what;
    bool link;    // a link at the name to "real.prefs"; else the thing is at the name
    Thing thing;  // what is at "real.prefs", or at the name
    bool shared;  // a sticky folder for all, and the link another user's
    bool followed;
  };
  const Case cases[] = {
      {"the user's own link", true, File, false, true},
      {"another user's link in a shared folder", true, File, true, false},
      {"a dangling link", true, Nothing, false, false},
      {"a FIFO at the name", false, Fifo, false, false},
      {"a link to a FIFO", true, Fifo, false, false},
      // The test's own device node, so that a save that went wrong could
      // never replace one of the system's.
      {"a link to a device", true, Device, false, false},
  };
  std::string skipped;
  int number = 0;
  for (const Case& c : cases) {
    if ((c.shared || c.thing == Device) && !IsRoot()) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.what;
      continue;
    }
    const std::string folder = folder_ + "/" + std::to_string(++number);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.shared) {
      ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    }
    const std::string path = folder + "/ZanfiSettings.prefs";
    const std::string real = folder + "/real.prefs";
    const std::string beside = folder + "/.real.prefs.new";
    const std::string& thing = c.link ? real : path;
    if (c.thing == File) {
      Put(real, SavedText("/opt/old"));
      Put(beside, "someone's\n");
    }
    if (c.thing == Fifo) {
      ASSERT_EQ(mkfifo(thing.c_str(), 0666), 0);
    }
    if (c.thing == Device) {
      ASSERT_EQ(mknod(thing.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << "no device nodes here";
    }
    if (c.link) {
      ASSERT_EQ(symlink("real.prefs", path.c_str()), 0);
    }
    if (c.shared) {
      ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    }
    // In a child with an alarm clock, so that an opening that waits on a
    // FIFO ends the case instead of the test.
    int result = InChild([&path] {
      alarm(10);
      SettingsInit();
      bool opened = SettingsOpen(path);
      SettingsClose();
      bool created = ProgramSave(path, "/opt/new");
      return (opened ? 1 : 0) | (created ? 2 : 0);
    });
    EXPECT_EQ(result, c.followed ? 3 : 0) << c.what << " (1: opened, 2: created, -1: did not end)";
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << c.what;
    EXPECT_EQ(S_ISLNK(info.st_mode), c.link) << c.what;
    const bool there = lstat(real.c_str(), &info) == 0;
    if (c.thing == File) {
      EXPECT_EQ(Get(real), SavedText(c.followed ? "/opt/new" : "/opt/old")) << c.what;
      // The user's own leftover is removed; nothing beside another's file is.
      EXPECT_EQ(access(beside.c_str(), F_OK) == 0, !c.followed) << c.what;
    } else if (c.link) {
      EXPECT_EQ(there, c.thing != Nothing) << c.what << ": a file made through the link, or one removed";
    }
    if (c.thing == Fifo || c.thing == Device) {
      ASSERT_EQ(lstat(thing.c_str(), &info), 0) << c.what;
      EXPECT_TRUE(c.thing == Fifo ? S_ISFIFO(info.st_mode) : S_ISCHR(info.st_mode)) << c.what;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "needs root, to set up " << skipped;
}

// Every link on the way is judged, in the folder it stands in, by the rule
// of a single link: the link at the name, a second link that the first
// leads to, and a link in place of a folder that a trusted link's text goes
// through. Each case's link under test leads to the same file elsewhere,
// which a read and a save reach only when that link is trusted.
TEST_F(SettingsFileTest, EveryLinkOnTheWayIsJudged) {
  constexpr uid_t kFolderOwner = 4242;
  enum Owner { TheUser, Another, TheFoldersOwner };
  enum Shape { Single, Chain, FolderPart };
  struct Mode {
    mode_t mode;
    bool anothersFollowed;  // no one but the folder's owner may write here
  };
  const Mode modes[] = {{01777, false}, {02775, false}, {0755, true}};
  const char* const owners[] = {"the user's", "another user's", "the folder owner's"};
  const char* const shapes[] = {"single link", "second link of a chain", "link in place of a folder"};
  std::string skipped;
  int number = 0;
  for (const Mode& m : modes) {
    for (Owner owner : {TheUser, Another, TheFoldersOwner}) {
      for (Shape shape : {Single, Chain, FolderPart}) {
        char what[128];
        std::snprintf(what, sizeof what, "%04o, %s %s", static_cast<unsigned>(m.mode), owners[owner], shapes[shape]);
        // The folder is the user's own without root; then only the user's
        // own links can be made.
        if (owner != TheUser && !IsRoot()) {
          if (skipped.empty()) skipped = "links of other users";
          continue;
        }
        const std::string folder = folder_ + "/" + std::to_string(++number);
        const std::string elsewhere = folder_ + "/elsewhere-" + std::to_string(number);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
        const std::string victim = elsewhere + "/notes.txt";
        Put(victim, SavedText("/opt/old"));
        const std::string path = folder + "/ZanfiSettings.prefs";
        // The link under test, and who owns it.
        std::string judged = path;
        if (shape == Single) {
          ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        } else if (shape == Chain) {
          ASSERT_EQ(symlink("hop", path.c_str()), 0);
          judged = folder + "/hop";
          ASSERT_EQ(symlink(victim.c_str(), judged.c_str()), 0);
        } else {
          // The user's own link through their folder "sub", which is then
          // replaced by a link to elsewhere.
          ASSERT_EQ(symlink("sub/notes.txt", path.c_str()), 0);
          judged = folder + "/sub";
          ASSERT_EQ(symlink(elsewhere.c_str(), judged.c_str()), 0);
        }
        if (IsRoot()) {
          ASSERT_EQ(chown(folder.c_str(), kFolderOwner, kNobody), 0);
          const uid_t uid = owner == Another ? kNobody : owner == TheFoldersOwner ? kFolderOwner : geteuid();
          ASSERT_EQ(lchown(judged.c_str(), uid, kNobody), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), m.mode), 0);
        const bool followed = owner != Another || m.anothersFollowed;

        SettingsInit();
        const bool opened = SettingsOpen(path);
        SettingsSelectGroup("Saved Settings");
        const std::string read = SettingsReadString("Location", "");
        SettingsClose();
        EXPECT_EQ(opened, followed) << what;
        EXPECT_EQ(read, followed ? "/opt/old" : "") << what;
        ProgramSave(path, "/opt/new");
        EXPECT_EQ(Get(victim), SavedText(followed ? "/opt/new" : "/opt/old")) << what;
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << what;
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << what;
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
      }
    }
  }
  EXPECT_EQ(Leftovers(), "");
  if (!skipped.empty()) GTEST_SKIP() << "needs root, to set up " << skipped;
}

// Another member of a shared folder's group swaps the user's trusted link
// and a link of their own to a file they chose, again and again, while the
// user opens and saves: the chosen file is never opened, and never changed.
TEST_F(SettingsFileTest, ALinkSwappedInMeanwhileIsNeverFollowed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to act as another member of the folder's group";
  constexpr int kOpens = 200000;
  constexpr int kSaves = 20000;
  const std::string shared = folder_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  const std::string path = shared + "/ZanfiSettings.prefs";
  const std::string planted = shared + "/planted";
  const std::string victim = folder_ + "/victim.prefs";
  // The user's file already holds what the saves store, so that a save that
  // reaches it costs no flush; one that reaches the chosen file rewrites it.
  Put(shared + "/real.prefs", SavedText("/opt/r"));
  Put(victim, "chosen\n");
  ASSERT_EQ(symlink("real.prefs", path.c_str()), 0);
  struct stat chosen {};
  ASSERT_EQ(stat(victim.c_str(), &chosen), 0);

  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t swapper = fork();
  if (swapper == 0) {
    if (!BecomeNobody() || symlink(victim.c_str(), planted.c_str()) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  auto begin = std::chrono::steady_clock::now();
  int reached = 0;
  int opened = 0;
  for (int i = 0; i < kOpens; ++i) {
    int fd = FileOpen(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ++opened;
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_dev == chosen.st_dev && info.st_ino == chosen.st_ino) ++reached;
    close(fd);
  }
  int changed = 0;
  int saved = 0;
  for (int i = 0; i < kSaves; ++i) {
    if (ProgramSave(path, "/opt/r")) ++saved;
    if (i % 1000 == 999 && Get(victim) != "chosen\n") {
      ++changed;
      Put(victim, "chosen\n");
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  kill(swapper, SIGKILL);
  ASSERT_EQ(waitpid(swapper, nullptr, 0), swapper);
  // Both names were there for a part of the time.
  EXPECT_GT(opened, 0);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(reached, 0) << "openings of the chosen file, of " << opened << " that opened a file";
  EXPECT_EQ(changed, 0) << "rounds of 1,000 saves that changed the chosen file";
  EXPECT_EQ(Get(victim), "chosen\n");
  EXPECT_EQ(Get(shared + "/real.prefs"), SavedText("/opt/r"));
  std::printf(
      "  %d of %d openings opened a file, %d of them the chosen one; %d of %d saves had a file;"
      " %d of %d rounds of saves changed it; %lld ms\n",
      opened, kOpens, reached, saved, kSaves, changed, kSaves / 1000, static_cast<long long>(took.count()));
}

// ---------------------------------------------------------------------------
// ACLs and extended attributes
// ---------------------------------------------------------------------------

// A POSIX ACL in the kernel's own form (posix_acl_xattr.h): a version, then
// entries of tag, permissions and id, sorted by tag.
std::string AclBytes(std::initializer_list<std::array<unsigned, 3>> entries) {
  std::string bytes;
  auto add = [&bytes](unsigned value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  add(2, 4);
  for (const auto& entry : entries) {
    add(entry[0], 2);
    add(entry[1], 2);
    add(entry[2], 4);
  }
  return bytes;
}

constexpr unsigned kNoId = 0xFFFFFFFF;
constexpr unsigned kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

// A replacement gives the new file the old one's ACL and attributes, and
// no more than those; where that cannot be done, the file is rewritten in
// place, which keeps them all.
TEST_F(SettingsFileTest, ASaveKeepsTheAclAndAttributes) {
  // The user 65534 may read and write; the group only read, under a mask
  // that lets it write: mode 0660.
  const std::string acl = AclBytes(
      {{kUserObj, 6, kNoId}, {kUser, 6, kNobody}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
  // With a named entry, so that a new file in the folder gets an ACL of
  // its own and not only mode bits.
  const std::string folderDefault = AclBytes(
      {{kUserObj, 7, kNoId}, {kUser, 7, kNobody}, {kGroupObj, 7, kNoId}, {kMask, 7, kNoId}, {kOther, 7, kNoId}});
  struct Case {
    const char* what;
    bool withAttributes;  // the old file has the ACL and a user.* attribute
    bool folderDefault;   // the folder gives new files a default ACL
    bool refused;         // the new file takes no attribute
    bool renamed;
  };
  const Case cases[] = {
      {"kept across the rename", true, false, false, true},
      {"none given from the folder's default", false, true, false, true},
      {"cannot be kept: rewritten in place", true, false, true, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string folder = folder_ + "/" + std::to_string(++number);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/ZanfiSettings.prefs";
    Put(path, SavedText("/opt/old"));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (c.withAttributes) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fsetxattr(fd, "user.zanfi", "kept", 4, 0), 0) << "no user attributes here";
      ASSERT_EQ(fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << "no ACLs here";
      close(fd);
    }
    if (c.folderDefault) {
      ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", folderDefault.data(), folderDefault.size(), 0), 0);
    }
    const ino_t before = InodeOf(path);
    FileReplaceRefuseAttributes(c.refused);
    ProgramSave(path, "/opt/new");
    FileReplaceRefuseAttributes(false);
    EXPECT_EQ(Get(path), SavedText("/opt/new")) << c.what;
    EXPECT_EQ(InodeOf(path) != before, c.renamed) << c.what;
    EXPECT_EQ(Attribute(path, "user.zanfi"), c.withAttributes ? "kept" : "") << c.what;
    EXPECT_EQ(Attribute(path, "system.posix_acl_access"), c.withAttributes ? acl : "") << c.what;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.withAttributes ? 0660u : 0600u) << c.what;
  }
  EXPECT_EQ(Leftovers(), "");
}

// ---------------------------------------------------------------------------
// The read at open
// ---------------------------------------------------------------------------

// A text that is not the whole file is never written back over it: the
// opening holds nothing and stays read-only. Reads that each return only a
// part still read the whole file.
TEST_F(SettingsFileTest, AReadThatDidNotGetTheWholeFileIsReadOnly) {
  struct Case {
    const char* what;
    long failAllocation;
    std::size_t readMost;
    long failRead;
    bool whole;
  };
  const Case cases[] = {
      {"no memory for the text", 1, 0, 0, false},   {"the first read fails", 0, 0, 1, false},
      {"a read part-way fails", 0, 1000, 3, false}, {"reads of 1,000 bytes each", 0, 1000, 0, true},
      {"reads of one byte each", 0, 1, 0, true},
  };
  const std::string old = SavedText(kOldLocation);
  for (const Case& c : cases) {
    Put(old);
    SettingsSetAllocationFailure(c.failAllocation);
    SettingsSetReadLimit(c.readMost, c.failRead);
    EXPECT_TRUE(SettingsOpen(path_)) << c.what;
    SettingsSetAllocationFailure(0);
    SettingsSetReadLimit(0, 0);
    EXPECT_EQ(SettingsSelectGroup("Saved Settings"), c.whole) << c.what;
    EXPECT_EQ(SettingsReadString("Location", "d"), c.whole ? kOldLocation : "d") << c.what;
    SettingsWriteString("Location", "/opt/new");
    SettingsClose();
    EXPECT_EQ(Get(), c.whole ? SavedText("/opt/new") : old) << c.what;
  }
}

}  // namespace
