// The settings file on a real disk: what reaches the file and when, files
// that cannot be written or created, and running out of memory.
//
// The tests run as root, who may write anything; the cases about permissions
// run in a child that has dropped to the unprivileged user 65534 first.
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;  // texts with NUL bytes in them

constexpr uid_t kNobody = 65534;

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

  void Put(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Get() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists() const { return access(path_.c_str(), F_OK) == 0; }

  std::string folder_;
  std::string path_;
};

// Runs body in a child as user and group 65534; its result is the child's
// exit status (0 when every check in it held), or -1 when it did not end.
int AsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SettingsFileTest, CreatedAndClosedWithoutAWriteIsEmpty) {
  for (bool selectFirst : {false, true}) {
    Put("[Saved Settings]\nLocation = /old\n");
    ASSERT_TRUE(SettingsCreate(path_));
    // Emptied at once, before any write or close.
    EXPECT_EQ(Get(), "");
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
  const std::string old =
      "\xEF\xBB\xBF[Saved Settings]\r\n\r\nLocation   =   /a/much/longer/old/path\r\n;x\r\n";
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
  const char* const keys[] = {"Antialiasing", "Shape Effects", "Layer Effects", "Half Size",
                              "Half FPS", "Less Particles", "Extra Smooth", "NTSC Colors",
                              "Premul. Alpha", "Var. Line Width"};
  const char* const values[] = {"1", "1", "1", "0", "0", "0", "0", "0", "0", "1"};
  Put("stale = content that the create empties\n");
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
    EXPECT_EQ(SettingsReadString("Location", "d"), n >= 4 ? "/opt/x" : "d")
        << "failed request " << n;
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
  EXPECT_TRUE(SettingsCurrentText().find("[First]\nk = v\n") != std::string::npos)
      << SettingsCurrentText();
  SettingsClose();
}

TEST_F(SettingsFileTest, NoMemoryInUtf8Mode) {
  Put("\xEF\xBB\xBF[Gr\xC3\xBC\xC3\x9F]\nk\xC3\xA9=caf\xC3\xA9\n");
  ASSERT_TRUE(SettingsOpen(path_));
  // The converted name is a request of its own: out of memory, the group
  // that exists is not chosen.
  SettingsSetAllocationFailure(1);
  EXPECT_FALSE(SettingsSelectGroup("gr\xFC\xDF"));
  EXPECT_TRUE(SettingsSelectGroup("gr\xFC\xDF"));
  // Likewise the converted key of a read.
  SettingsSetAllocationFailure(1);
  EXPECT_EQ(SettingsReadString("k\xE9", "d"), "d");
  EXPECT_EQ(SettingsReadString("k\xE9", "d"), "caf\xE9");
  SettingsClose();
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

  // A created file stays empty, and the next round works as usual.
  ASSERT_TRUE(SettingsCreate(path_));
  SettingsWriteString("Location", "/new");
  SettingsSetAllocationFailure(1);
  SettingsClose();
  SettingsSetAllocationFailure(0);
  EXPECT_EQ(Get(), "");
  ASSERT_TRUE(SettingsOpen(path_));
  SettingsWriteString("Location", "/new");
  SettingsClose();
  EXPECT_EQ(Get(), "Location = /new\n");
}

}  // namespace
