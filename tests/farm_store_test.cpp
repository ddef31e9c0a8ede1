// zanfi-farm's render folder on disk: what a folder named by the user must
// be before its state is used, files written whole through the folder's
// descriptor, the chunk records read back, and the lock. The cases with a
// second user need root, and skip without it.
#include "farm/render_dir.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Serves as both uid and gid. The chown commands in the ownership cases spell the same number out
// as text, so the two must change together.
constexpr uid_t kOtherUser = 65534;

// A file that is missing or cannot be read gives an empty string rather than a failure, so it
// shows up as a mismatch in the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes in place under the final name, past the store's own writing, which is how the tests plant
// bad files. The temporary stream is closed at the end of the statement, so the text is there for
// the next one.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Frames 1 to 40 in chunks of 10 make four tasks, numbered 0 to 3. The record tests count on that
// number.
FarmState SampleState() {
  FarmState state;
  state.arguments = {"-r", "walk.anme", "-o", "out/walk.png", "-start", "1", "-end", "40"};
  state.plan.split = true;
  state.plan.start = 1;
  state.plan.end = 40;
  state.plan.chunk = 10;
  state.config.renderer = "/usr/bin/true";
  state.workingFolder = "/home/user/walk";
  return state;
}

// The frames come from SampleState's plan, so a record made here fits only tests that write and
// read with that same plan.
FarmChunkRecord Record(std::size_t task, FarmOutcome outcome) {
  FarmChunkRecord record;
  record.task = task;
  record.frames = FarmChunkAt(SampleState().plan, task);
  record.outcome = outcome;
  // Done gives 0, Failed gives 1, and an outcome with no exit status yet, such as Running, gives
  // -1.
  record.status = outcome == FarmOutcome::Done ? 0 : outcome == FarmOutcome::Failed ? 1 : -1;
  record.host = "here";
  return record;
}

// GLib leaves out "." and ".." but not other dot files, so a leftover hidden temporary file would
// be seen. It promises no order, hence the sort. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (dir == nullptr) return names;
  while (const gchar* name = g_dir_read_name(dir)) names.emplace_back(name);
  g_dir_close(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a child as the other user; its exit status.
template <typename Body>
int AsOtherUser(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    // The group has to go first: once setuid has given up root, the process may no longer change
    // its group. 99 keeps this failure apart from the body's own results.
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(99);
    // _exit keeps the child from returning into the test runner and from running the exit handlers
    // and flushing the buffers it copied from the parent.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal gives 128 plus the signal's number, as in a shell: signal 9 gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test gets a fresh root_ with the render folder inside it, so files meant to lie outside the
// render folder can be put beside it and still be removed at the end.
class FarmStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-store.XXXXXX";
    // mkdtemp writes the chosen name over the six X's in the string itself, so root_ may be taken
    // from it only afterwards. The new folder is open to its owner alone; tests with a second user
    // must widen it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    render_ = root_ + "/render";
    ASSERT_EQ(mkdir(render_.c_str(), 0755), 0);
  }
  // GoogleTest runs this after a failed or skipped test too, so store_ may be closed here without
  // Adopt ever having filled it.
  void TearDown() override {
    FarmStoreClose(store_);
    const std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The render folder as the engine holds it, with its state written.
  void Adopt() {
    // The descriptor is handed straight to the store and the test keeps no copy. An open that
    // failed would show as a negative folder in the check below.
    store_ = FarmStoreAdopt(open(render_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), render_);
    ASSERT_GE(store_.folder, 0);
    std::string error;
    ASSERT_TRUE(FarmStoreWriteState(store_, SampleState(), error)) << error;
  }

  std::string root_;
  std::string render_;
  FarmStore store_;
};

TEST_F(FarmStoreTest, ARenderIsOpenedByItsFolderOrItsStateFileAndReadsBackWhatWasWritten) {
  Adopt();
  EXPECT_EQ(Listing(render_), std::vector<std::string>{kFarmStateName}) << "no file of the writing is left";
  EXPECT_EQ(ReadFile(render_ + "/" + kFarmStateName), FarmStateText(SampleState()));
  struct stat status {};
  ASSERT_EQ(stat((render_ + "/" + kFarmStateName).c_str(), &status), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0644: readable by all, writable by the owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The same folder named three ways: plainly, with a slash at the end, and through its state
  // file.
  for (const std::string& path : {render_, render_ + "/", render_ + "/" + kFarmStateName}) {
    SCOPED_TRACE(path);
    FarmStore opened;
    FarmState state;
    std::string error;
    ASSERT_TRUE(FarmStoreOpen(path, opened, state, error)) << error;
    EXPECT_EQ(FarmStateText(state), FarmStateText(SampleState()));
    // One slash at the end is allowed to stay in the path, but a render named by its state file
    // must come back as the folder.
    EXPECT_EQ(opened.path.back() == '/' ? opened.path.substr(0, opened.path.size() - 1) : opened.path, render_);
    FarmStoreClose(opened);
  }
}

TEST_F(FarmStoreTest, AFolderThatIsNoRendersOrThatOthersMayChangeIsRefused) {
  Adopt();
  const std::string state = render_ + "/" + kFarmStateName;
  // setUp spoils one thing just before the open, and says is a part of the message that must come
  // back, so the test proves which check refused the folder.
  struct Case {
    const char* what;
    std::string path;
    std::string setUp;  // a shell command run first
    std::string says;
  };
  // The 1777 folder is open to everyone as well as empty; the message must still name the missing
  // state.
  const std::vector<Case> cases = {
      {"no such folder", root_ + "/none", "", "No such file or directory"},
      {"a file that is no state", root_ + "/file", "touch '" + root_ + "/file'", "is not a render's folder"},
      {"a folder without a state", root_ + "/empty", "mkdir '" + root_ + "/empty'", "holds no zanfi-farm.state"},
      {"a shared folder without a state", root_ + "/shared", "mkdir -m 1777 '" + root_ + "/shared'",
       "holds no zanfi-farm.state"},
      {"a folder others may write to", render_, "chmod 0777 '" + render_ + "'", "others may write to it"},
      {"a folder its group may write to", render_, "chmod 0775 '" + render_ + "'", "others may write to it"},
      {"a state others may write to", render_, "chmod 0666 '" + state + "'", "others may write to it"},
      {"a state that is a link", render_,
       "mv '" + state + "' '" + root_ + "/real' && ln -s '" + root_ + "/real' '" + state + "'", "it is a link"},
      {"a state that is a FIFO", render_, "rm '" + state + "' && mkfifo '" + state + "'", "not a regular file"},
      {"a damaged state", render_, "printf '[State]\\nVersion=1\\n' > '" + state + "'", "damaged state in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clean-up at the end of each round removes the state, so each case starts from a newly
    // written good one.
    Adopt();
    ASSERT_EQ(chmod(render_.c_str(), 0755), 0);
    if (!c.setUp.empty()) {
      ASSERT_EQ(std::system(c.setUp.c_str()), 0);
    }
    FarmStore opened;
    FarmState read;
    std::string error;
    EXPECT_FALSE(FarmStoreOpen(c.path, opened, read, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // The reason has to stay on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // A refused open must leave no descriptor behind, which is why opened is not closed in this
    // loop.
    EXPECT_LT(opened.folder, 0);
    // Takes away the state whether it is now a file, a link or a FIFO, along with the link's
    // target, and restores the mode. With -f, cases that made no such file do no harm.
    std::system(("rm -f '" + state + "' '" + root_ + "/real'; chmod 0755 '" + render_ + "'").c_str());
    FarmStoreClose(store_);
  }
}

TEST_F(FarmStoreTest, TheRecordsGiveEachTasksOutcomeAndPassOverWhatIsNotARecordOfThisPlan) {
  Adopt();
  const FarmPlan plan = SampleState().plan;
  std::string error;
  ASSERT_TRUE(FarmStoreWriteRecord(store_, plan, Record(0, FarmOutcome::Done), error)) << error;
  // Task 1 is written twice, and the later Failed must replace Running when the records are read.
  ASSERT_TRUE(FarmStoreWriteRecord(store_, plan, Record(1, FarmOutcome::Running), error)) << error;
  ASSERT_TRUE(FarmStoreWriteRecord(store_, plan, Record(1, FarmOutcome::Failed), error)) << error;
  // Task 2's record under task 3's name, a damaged one, a FIFO and a link
  // to a good record: none of them counts.
  const std::string task2 = FarmChunkRecordText(plan, Record(2, FarmOutcome::Done));
  // The name says task 3 and the text says task 2, so it may count for neither: both are expected
  // as NotStarted.
  Put(render_ + "/" + FarmChunkRecordName(plan, 3), task2);
  Put(render_ + "/" + FarmChunkRecordName(plan, 2), "[Chunk]\ntask=2\n");
  // A plain open of a FIFO for reading waits for a writer, and none ever comes, so a reader that
  // did that would hang here.
  ASSERT_EQ(mkfifo((render_ + "/9999-9999.chunk").c_str(), 0644), 0);
  // This record is good and lies outside the render folder. If the link to it were followed, task
  // 2 would wrongly read as Done.
  Put(root_ + "/good", task2);
  ASSERT_EQ(symlink((root_ + "/good").c_str(), (render_ + "/x.chunk").c_str()), 0);

  std::vector<FarmChunkRecord> records;
  const std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store_, plan, &records);
  EXPECT_EQ(outcomes, (std::vector<FarmOutcome>{FarmOutcome::Done, FarmOutcome::Failed, FarmOutcome::NotStarted,
                                                FarmOutcome::NotStarted}));
  // There is one entry for each task of the plan, at the task's own index, even where no valid
  // record was found; entry 3 below still carries its task number.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].status, 1);
  EXPECT_EQ(records[1].host, "here");
  EXPECT_EQ(records[3].task, 3u);
  EXPECT_EQ(records[3].outcome, FarmOutcome::NotStarted);
  // Read again, as --wait reads them every half second, they are all there.
  EXPECT_EQ(FarmStoreReadOutcomes(store_, plan, nullptr), outcomes);
}

TEST_F(FarmStoreTest, OneProcessHoldsTheLockAndTheOthersAreToldItsPid) {
  Adopt();
  // Through ready the child reports that it has tried the lock; through release the parent tells
  // it to end. The checks between the two run while the child is known to hold the lock.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // A store opened after the fork shares no open file description with the parent's store_, so
    // the two compete as unrelated processes would.
    FarmStore own = FarmStoreAdopt(open(render_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), render_);
    pid_t other = 0;
    std::string error;
    const char held = FarmStoreLock(own, other, error) ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    char go = 0;
    // Blocks with the lock still held. The child never unlocks; its exit is what gives the lock
    // up.
    if (read(release[0], &go, 1) != 1) _exit(1);
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  pid_t other = 0;
  std::string error;
  EXPECT_FALSE(FarmStoreLock(store_, other, error));
  EXPECT_EQ(other, holder);
  EXPECT_EQ(FarmStoreLockHolder(store_), holder);
  EXPECT_EQ(ReadFile(render_ + "/" + kFarmLockName), std::to_string(holder) + "\n");

  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  // The holder must be gone before the next attempt, since only its end frees the lock.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(FarmStoreLock(store_, other, error)) << error;
  EXPECT_EQ(FarmStoreLockHolder(store_), getpid());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A full disk: the old file stays, the half-written new one goes, and the
// reason names the file.
TEST_F(FarmStoreTest, AWriteThatDoesNotFitLeavesTheOldFileAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of the test's own needs root";
  const std::string small = root_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The small file system exists only in the child's own mount namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zanfi-small", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(77);
    // Opened after the mount, so the descriptor leads to the tmpfs and not to the folder it
    // covers.
    FarmStore store = FarmStoreAdopt(open(small.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), small);
    std::string error;
    if (!FarmStoreWrite(store, "name", "old", true, error)) _exit(1);
    // 1 << 20 bytes is 1 MiB, sixteen times the 64 KiB file system, so the write must run out of
    // space. Each step has its own exit code, so the parent's failure shows which one broke.
    if (FarmStoreWrite(store, "name", std::string(1 << 20, 'x'), true, error)) _exit(2);
    if (error != "cannot write " + small + "/name: No space left on device") _exit(3);
    if (ReadFile(small + "/name") != "old") _exit(4);
    if (Listing(small) != std::vector<std::string>{"name"}) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

// Another user's folder, state or link is never taken for the user's own.
TEST_F(FarmStoreTest, AnotherUsersFolderStateOrLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  Adopt();
  // Like /tmp: the second user can now enter and create files here, while the sticky bit keeps
  // them from renaming or removing what is not theirs.
  ASSERT_EQ(chmod(root_.c_str(), 01777), 0);
  const std::string state = render_ + "/" + kFarmStateName;
  const std::string theirs = root_ + "/theirs";
  // Their own render folder, a copy of a good state in it, and a link to it
  // planted in the shared folder.
  ASSERT_EQ(AsOtherUser([&] {
              // This runs in the child after the change of user, so the folder, the state and the
              // link all belong to the other user.
              if (mkdir(theirs.c_str(), 0755) != 0) return 1;
              Put(theirs + "/" + kFarmStateName, FarmStateText(SampleState()));
              return symlink(theirs.c_str(), (root_ + "/planted").c_str()) == 0 ? 0 : 2;
            }),
            0);
  struct Case {
    const char* what;
    std::string path;
    std::string setUp;
  };
  const std::vector<Case> cases = {
      {"their folder", theirs, ""},
      {"their link to their folder", root_ + "/planted", ""},
      {"their state in the user's folder", render_, "chown 65534 '" + state + "'"},
      {"the user's folder, now theirs", render_, "chown 65534 '" + render_ + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.setUp.empty()) {
      ASSERT_EQ(std::system(c.setUp.c_str()), 0);
    }
    FarmStore opened;
    FarmState read;
    std::string error;
    EXPECT_FALSE(FarmStoreOpen(c.path, opened, read, error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    // Gives both back to root so that the next case has only its own fault. Otherwise the last
    // case could be refused for the state's owner and prove nothing about the folder's.
    ASSERT_EQ(std::system(("chown 0 '" + render_ + "' '" + state + "'").c_str()), 0);
  }
}

// The folder is held by its descriptor: another user who moves it aside
// in a shared folder and puts a link to a folder of their own in its place,
// over and over while the records are written, gets none of them.
TEST_F(FarmStoreTest, ARacingUserWhoSwapsTheFolderForALinkGetsNoRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  // A shared folder without the sticky bit: anyone may rename in it.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  // The store takes its descriptor before the racer starts, so it is certain to hold the real
  // folder.
  Adopt();
  const std::string theirs = root_ + "/theirs";
  const std::string aside = root_ + "/aside";
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t racer = fork();
  if (racer == 0) {
    // The racer's own copy of the write end must go, or closing the parent's would never show up
    // as end of file.
    close(stop[1]);
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(99);
    if (mkdir(theirs.c_str(), 0777) != 0) _exit(98);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    int swaps = 0;
    char byte = 0;
    // While the parent holds the write end, the empty pipe gives EAGAIN and the swapping goes on.
    // Once it is closed, read returns 0 and the loop ends.
    while (read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
      if (rename(render_.c_str(), aside.c_str()) == 0 && symlink(theirs.c_str(), render_.c_str()) == 0) ++swaps;
      // unlink fails on a folder, so if the link was never placed, this cannot touch the real one.
      // A full round of away and back counts as two swaps.
      if (unlink(render_.c_str()) == 0 && rename(aside.c_str(), render_.c_str()) == 0) ++swaps;
    }
    _exit(swaps > 0 ? 0 : 1);
  }
  close(stop[0]);
  const FarmPlan plan = SampleState().plan;
  std::string error;
  // 2000 writes go round the four tasks, 500 for each, to give the racer time. Each write must
  // succeed even while the path leads elsewhere.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(FarmStoreWriteRecord(store_, plan, Record(static_cast<std::size_t>(i % 4), FarmOutcome::Done), error))
        << error;
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(racer, &status, 0), racer);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user never managed a swap";
  EXPECT_TRUE(Listing(theirs).empty()) << "a record reached the other user's folder";
  // Read through the same descriptor: all four tasks being Done shows that the records landed in
  // the real folder and were not merely kept out of the other one.
  const std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store_, plan, nullptr);
  EXPECT_EQ(outcomes, std::vector<FarmOutcome>(4, FarmOutcome::Done));
}

}  // namespace
