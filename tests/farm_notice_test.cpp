// zanfi-farm's notice: the built program against a bus that never
// answers, and the notice's calls in this process against a notification
// service of the test's own on a private session bus.
#include "farm/notice.h"

#include "tests/notification_service.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Iterates the default main context, as the engine's loop does, until
// `done` or `seconds` have passed: a bound on a wait, not a measure.
bool IterateUntil(const std::function<bool()>& done, int seconds) {
  const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  // Wakes the iteration now and then to look at `done` again.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void IterateFor(gint64 microseconds) {
  const gint64 until = g_get_monotonic_time() + microseconds;
  IterateUntil([until] { return g_get_monotonic_time() >= until; }, 60);
}

class FarmNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    // A GLib warning or critical in the notice's code fails the test.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zanfi-notice.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // The service for this case on the session bus of this process; false,
  // with the reason for skipping, when there is no dbus-daemon.
  static bool UseService(NotificationService& service) {
    if (!service.Start()) return false;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", service.Address().c_str(), TRUE);
    return true;
  }

  std::string root_;
};

constexpr const char* kNoDaemon = "no dbus-daemon (package dbus) to run a private session bus with";

// ---------------------------------------------------------------------------
// A bus that accepts and never speaks
// ---------------------------------------------------------------------------
// Takes every connection and leaves it without a word, as a hung bus does.
class SilentBus {
 public:
  SilentBus() = default;
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  ~SilentBus() {
    for (const int one : taken_) close(one);
    if (listener_ >= 0) close(listener_);
  }

  bool Open(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    if (listener_ < 0 || path.size() >= sizeof where.sun_path) return false;
    std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
    return bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 && listen(listener_, 8) == 0;
  }

  // Takes the connections waiting now; true once one has come.
  bool Take() {
    for (int one = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); one >= 0;
         one = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC))
      taken_.push_back(one);
    return !taken_.empty();
  }

 private:
  int listener_ = -1;
  std::vector<int> taken_;
};

TEST_F(FarmNotice, ASilentBusLeavesTheRenderAsItWas) {
  const std::string path = root_ + "/bus";
  SilentBus bus;
  ASSERT_TRUE(bus.Open(path));

  const std::string records = root_ + "/records";
  ASSERT_EQ(g_mkdir(records.c_str(), 0755), 0);
  const std::string config = root_ + "/farm.conf";
  std::ofstream(config) << "[Farm]\nRenderer = " << ZANFI_RECORDER << "\nNotify = yes\n";
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_cwd(launcher, root_.c_str());
  gchar* empty[] = {nullptr};
  g_subprocess_launcher_set_environ(launcher, empty);
  const char* search = std::getenv("PATH");
  g_subprocess_launcher_setenv(launcher, "PATH", search != nullptr ? search : "/usr/bin:/bin", TRUE);
  g_subprocess_launcher_setenv(launcher, "HOME", root_.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "ZANFI_FARM_CONFIG", config.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "ZANFI_RECORD_DIR", records.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), TRUE);
  const std::string output = root_ + "/walk.png";
  const char* argv[] = {ZANFI_FARM, "-r",        "walk.anme", "-o",       output.c_str(), "-f",       "PNG", "-start",
                        "1",        "-end",      "3",         "-aa",      "yes",          "-shapefx", "no",  "-layerfx",
                        "no",       "-halfsize", "no",        "-halffps", "no",           nullptr};
  GSubprocess* farm = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
  g_object_unref(launcher);
  ASSERT_NE(farm, nullptr);

  bool ended = false;
  g_subprocess_wait_async(
      farm, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &ended);
  const bool inTime = IterateUntil(
      [&] {
        bus.Take();
        return ended;
      },
      20);
  if (!inTime) g_subprocess_force_exit(farm);
  IterateUntil([&] { return ended; }, 60);
  GInputStream* errors = g_subprocess_get_stderr_pipe(farm);
  std::string said(4096, '\0');
  gsize size = 0;
  g_input_stream_read_all(errors, said.data(), said.size(), &size, nullptr, nullptr);
  said.resize(size);
  const int status = g_subprocess_get_if_exited(farm) ? g_subprocess_get_exit_status(farm) : -1;
  g_object_unref(farm);

  EXPECT_TRUE(inTime) << "zanfi-farm waited on the bus for more than 20 s";
  EXPECT_TRUE(bus.Take()) << "zanfi-farm never tried the bus";
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("zanfi-farm: 3 frames in 1 chunk, 0 failed, "), std::string::npos) << said;
}

// The same bus under a notice that starts with the render: the connection
// still being made when the end comes is given up with it.
TEST_F(FarmNotice, ASilentBusIsGivenUpAtTheEnd) {
  const std::string path = root_ + "/bus";
  SilentBus bus;
  ASSERT_TRUE(bus.Open(path));
  g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), TRUE);
  FarmNoticeStart("Rendering walk.png", "0 of 3 frames", nullptr, nullptr);
  EXPECT_TRUE(IterateUntil([&] { return bus.Take(); }, 10));
  FarmNoticeUpdate("Rendering walk.png", "1 of 3 frames");
  const gint64 began = g_get_monotonic_time();
  FarmNoticeEnd("Rendered walk.png", "3 frames in 1 chunk, 0 failed");
  // A bound on a hang, well above the notice's own 3 s.
  EXPECT_LT(g_get_monotonic_time() - began, gint64{10} * G_USEC_PER_SEC);
}

// ---------------------------------------------------------------------------
// Updates in place
// ---------------------------------------------------------------------------
TEST_F(FarmNotice, UpdatesReplaceTheStartNoticeNoSoonerThanTwoSecondsApart) {
  NotificationService service(true);
  if (!UseService(service)) GTEST_SKIP() << kNoDaemon;
  FarmNoticeStart("Rendering walk.png", "0 of 40 frames", nullptr, nullptr);
  // Before the service has answered the start notice's id.
  FarmNoticeUpdate("Rendering walk.png", "frame 0");
  constexpr int kLast = 16;
  for (int frame = 1; frame <= kLast; ++frame) {
    IterateFor(gint64{300} * 1000);
    FarmNoticeUpdate("Rendering walk.png", "frame " + std::to_string(frame));
  }
  const std::string last = "frame " + std::to_string(kLast);
  EXPECT_TRUE(IterateUntil(
      [&] {
        const std::vector<NoticeCall> now = service.Notices();
        return !now.empty() && now.back().body == last;
      },
      10));
  FarmNoticeEnd("Rendered walk.png", "40 frames in 4 chunks, 0 failed");
  const std::vector<NoticeCall> notices = service.Notices();
  service.Stop();

  ASSERT_GE(notices.size(), 4u);
  const NoticeCall& start = notices.front();
  EXPECT_EQ(start.summary, "Rendering walk.png");
  EXPECT_EQ(start.body, "0 of 40 frames");
  EXPECT_EQ(start.replaces, 0u);
  EXPECT_EQ(start.actions, (std::vector<std::string>{"cancel", "Cancel"}));
  const NoticeCall& end = notices.back();
  EXPECT_EQ(end.summary, "Rendered walk.png");
  EXPECT_EQ(end.body, "40 frames in 4 chunks, 0 failed");
  EXPECT_EQ(end.replaces, start.id);
  EXPECT_TRUE(end.actions.empty());
  // Quick updates are kept back, never sent out of order, and the newest
  // one is shown. The spacing is measured where the calls arrive, a bus hop
  // after they were sent: 0.1 s is room for that hop and the clock's step,
  // far below the 0.3 s between two updates made here.
  int previous = -1;
  for (std::size_t at = 1; at + 1 < notices.size(); ++at) {
    const NoticeCall& update = notices[at];
    SCOPED_TRACE(update.body);
    EXPECT_EQ(update.replaces, start.id);
    EXPECT_EQ(update.actions, start.actions);  // the notice is replaced whole, and keeps its Cancel
    EXPECT_GE(update.time - notices[at - 1].time, 19 * G_USEC_PER_SEC / 10);
    ASSERT_EQ(update.body.rfind("frame ", 0), 0u);
    const int frame = std::atoi(update.body.c_str() + 6);
    EXPECT_GT(frame, previous);
    previous = frame;
  }
  EXPECT_EQ(notices[notices.size() - 2].body, last);
  EXPECT_LT(notices.size() - 2, std::size_t{kLast + 1});
  EXPECT_EQ(service.CapabilityCalls(), 1);
}

// A notice the user closed is not brought back by the updates after it.
TEST_F(FarmNotice, AClosedNoticeGetsNoMoreUpdates) {
  NotificationService service(true);
  if (!UseService(service)) GTEST_SKIP() << kNoDaemon;
  service.CloseBeforeNextReplace();
  FarmNoticeStart("Rendering walk.png", "0 of 40 frames", nullptr, nullptr);
  FarmNoticeUpdate("Rendering walk.png", "frame 1");
  EXPECT_TRUE(IterateUntil([&] { return service.Notices().size() >= 2; }, 10));
  FarmNoticeUpdate("Rendering walk.png", "frame 2");
  // An update that should not come would come two seconds after the one
  // before; three are given to it, which can only hide a fault, never make
  // a right answer fail.
  IterateFor(gint64{3} * G_USEC_PER_SEC);
  FarmNoticeEnd("Rendered walk.png", "40 frames in 4 chunks, 0 failed");
  const std::vector<NoticeCall> notices = service.Notices();
  service.Stop();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1].body, "frame 1");
  EXPECT_EQ(notices[2].summary, "Rendered walk.png");
}

// ---------------------------------------------------------------------------
// Cancel
// ---------------------------------------------------------------------------
struct CancelCase {
  bool actions;  // the service advertises "actions"
  int calls;     // times the callback is called
};

class NoticeCancel : public FarmNotice, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(NoticeCancel, ComesOnlyFromTheServiceForTheNoticeAndItsKey) {
  NotificationService service(GetParam().actions);
  if (!UseService(service)) GTEST_SKIP() << kNoDaemon;
  int calls = 0;
  FarmNoticeStart(
      "Rendering walk.png", "0 of 40 frames", [](void* data) { ++*static_cast<int*>(data); }, &calls);
  ASSERT_TRUE(IterateUntil([&] { return !service.Notices().empty(); }, 10));
  const NoticeCall start = service.Notices().front();
  EXPECT_EQ(start.actions.empty(), !GetParam().actions);
  // Each of these comes after the service's answer with the id, and the
  // look-alike from another connection comes before the service's own.
  ASSERT_TRUE(service.Sync());
  EXPECT_TRUE(service.Impersonate(start.sender, start.id, "cancel"));
  service.Invoke(start.id + 1, "cancel");
  service.Invoke(start.id, "default");
  service.Invoke(start.id, "cancel");
  EXPECT_TRUE(IterateUntil([&] { return calls >= GetParam().calls; }, 10));
  // The end notice makes the rest moot, so a call that should not come has
  // a second more to come first: one later still could hide a fault here,
  // never make a right answer fail.
  IterateFor(G_USEC_PER_SEC);
  FarmNoticeEnd("Rendered with failures: walk.png", "40 frames in 4 chunks, 4 failed");
  const std::vector<NoticeCall> notices = service.Notices();
  service.Stop();
  EXPECT_EQ(calls, GetParam().calls);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].replaces, start.id);
}

INSTANTIATE_TEST_SUITE_P(Actions, NoticeCancel, ::testing::Values(CancelCase{true, 1}, CancelCase{false, 0}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                           return info.param.actions ? std::string("Advertised") : std::string("NotAdvertised");
                         });

// ---------------------------------------------------------------------------
// The end alone
// ---------------------------------------------------------------------------
TEST_F(FarmNotice, TheEndAloneIsOneNewNotice) {
  NotificationService service;
  if (!UseService(service)) GTEST_SKIP() << kNoDaemon;
  FarmNoticeAlone("Rendered /out/r\xE9ndu.png", "3 frames in 1 chunk, 0 failed");
  const std::vector<NoticeCall> notices = service.Notices();
  service.Stop();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Rendered /out/r\uFFFDndu.png");
  EXPECT_EQ(notices[0].replaces, 0u);
  EXPECT_EQ(service.CapabilityCalls(), 0);
}

TEST_F(FarmNotice, ASilentServiceIsGivenUp) {
  NotificationService service;
  if (!UseService(service)) GTEST_SKIP() << kNoDaemon;
  service.SetSilent(true);
  const gint64 began = g_get_monotonic_time();
  FarmNoticeAlone("Rendered walk.png", "3 frames in 1 chunk, 0 failed");
  // GDBus's own bound on a call is 25 s; 10 s is ample room above the
  // notice's own 3 s on a loaded machine.
  EXPECT_LT(g_get_monotonic_time() - began, gint64{10} * G_USEC_PER_SEC);
  EXPECT_EQ(service.Notices().size(), 1u);
  service.Stop();
}

}  // namespace
