// Windows, the pending event stack, the wait and the text conversions,
// in-process in the private display.
#include "gui_fixture.h"

#include <sys/time.h>

namespace {

using gui::DrainPending;
using gui::PendingEvent;

// Runs each test against freshly initialised windows and controls, in the one process they all
// share. Tests reuse window numbers such as 0, 1 and 2, so TearDown closes what a test opened
// before the next one starts. The closing Quiet matters as well:
// ZeroTimeOutReportsWhetherTheToolkitDidWork begins by expecting nothing pending at all.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowsInit();
    ControlsInit();
    gui::Quiet();
  }
  void TearDown() override {
    WindowsCloseAll();
    gui::Quiet();
  }
};

// The flag is a local of the calling test, so the source has to run before that test returns.
// Removing itself after one run keeps the idle source from giving later waits work to do.
gboolean SetFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Pending events form a stack, not a queue: posted as 7, close request, 39, they are drained as
// 39, close request, 7. The fields are the event code, the control, the window and the control's
// notification.
TEST_F(WindowTest, PendingEventsComeOutNewestFirst) {
  EventPost(ControlEvent, 7, 0, TextChanged);
  EventPost(CloseRequest, 0, 0, 0);
  EventPost(ControlEvent, 39, 0, Clicked);
  const std::vector<PendingEvent> expected = {
      {ControlEvent, 39, 0, Clicked}, {CloseRequest, 0, 0, 0}, {ControlEvent, 7, 0, TextChanged}};
  EXPECT_EQ(DrainPending(), expected);
}

TEST_F(WindowTest, PendingEventIsReturnedWithoutToolkitWork) {
  bool idleRan = false;
  g_idle_add(SetFlag, &idleRan);
  EventPost(ControlEvent, 18, 0, Clicked);
  // With an event already on the stack, even an unlimited wait returns at once and does not enter
  // the main loop, which the idle callback's unset flag proves.
  EXPECT_EQ(EventWait(-1), ControlEvent);
  EXPECT_EQ(EventControlId(), 18);
  EXPECT_FALSE(idleRan);
  // Now the toolkit runs the idle callback, which posts nothing.
  EXPECT_EQ(EventWait(-1), 0);
  EXPECT_TRUE(idleRan);
  // A wait that hands out no event also resets the details of the last one. The window becomes -1,
  // not 0, because 0 is a valid window number.
  EXPECT_EQ(EventControlId(), 0);
  EXPECT_EQ(EventWindowId(), -1);
}

// With a zero time-out, 0 means the toolkit had nothing to do and -1 means it did some work that
// posted no event. The idle source supplies that work for the second call.
TEST_F(WindowTest, ZeroTimeOutReportsWhetherTheToolkitDidWork) {
  EXPECT_EQ(EventWait(0), 0);  // nothing pending at all
  bool idleRan = false;
  g_idle_add(SetFlag, &idleRan);
  EXPECT_EQ(EventWait(0), -1);  // one non-blocking iteration that posted nothing
  EXPECT_TRUE(idleRan);
}

TEST_F(WindowTest, PositiveTimeOutWaitsAboutThatLong) {
  timeval start{}, end{};
  gettimeofday(&start, nullptr);
  const int code = EventWait(80);
  gettimeofday(&end, nullptr);
  // The microsecond difference may be negative when a second boundary is crossed, and the sum
  // still holds: from 1.950000 to 2.031000 it is 1000 - 919 = 81 ms. Only the lower bound is
  // checked, as a busy machine may wake late.
  const long elapsed = (end.tv_sec - start.tv_sec) * 1000L + (end.tv_usec - start.tv_usec) / 1000L;
  EXPECT_EQ(code, 0);
  EXPECT_GE(elapsed, 80);
}

TEST_F(WindowTest, PositiveTimeOutHandsOutAnEventPostedMeanwhile) {
  g_timeout_add(
      20,
      [](gpointer) -> gboolean {
        EventPost(ControlEvent, 5, 0, Clicked);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  int code = 0;
  // A wait may return without the event, for instance after unrelated toolkit work, so it is
  // repeated. Fifty waits of 200 ms bound the test to about ten seconds if the timer's event never
  // arrives.
  for (int i = 0; i < 50 && code != ControlEvent; ++i) code = EventWait(200);
  EXPECT_EQ(code, ControlEvent);
  EXPECT_EQ(EventControlId(), 5);
}

TEST_F(WindowTest, CloseRequestIsPostedAndLeavesTheWindowOpen) {
  GtkWidget* window = WindowOpen(0, 100, 100, 200, 150, "Close", WindowMenu);
  ASSERT_NE(window, nullptr);
  gui::Quiet();
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own;
  // without it the window would lose a reference it still depends on.
  event->any.window = GDK_WINDOW(g_object_ref(window->window));
  gtk_main_do_event(event);
  // The second delivery shows that the first did not destroy the window, and that two equal
  // requests stay two entries on the stack.
  gtk_main_do_event(event);
  gdk_event_free(event);
  const std::vector<PendingEvent> expected = {{CloseRequest, 0, 0, 0}, {CloseRequest, 0, 0, 0}};
  EXPECT_EQ(DrainPending(), expected);
  EXPECT_EQ(WindowHandle(0), window);
  EXPECT_TRUE(GTK_WIDGET_VISIBLE(window));
}

TEST_F(WindowTest, ConfigureReportsTellMovesFromResizes) {
  GtkWidget* window = WindowOpen(3, 50, 60, 200, 150, "Moves", WindowResizable);
  ASSERT_NE(window, nullptr);
  gui::Quiet();
  // Feeds a made-up configure event straight to GTK, without the window manager, and returns only
  // what that report posted, since DrainPending empties the stack each time.
  auto configure = [&](int x, int y, int w, int h) {
    GdkEvent* event = gdk_event_new(GDK_CONFIGURE);
    event->configure.window = GDK_WINDOW(g_object_ref(window->window));
    event->configure.x = x;
    event->configure.y = y;
    event->configure.width = w;
    event->configure.height = h;
    gtk_main_do_event(event);
    gdk_event_free(event);
    return DrainPending();
  };
  const std::vector<PendingEvent> none;
  const std::vector<PendingEvent> moved = {{WindowMoved, 0, 3, 0}};
  const std::vector<PendingEvent> resized = {{WindowResized, 0, 3, 0}};
  // Whatever the window manager did so far, settle on a known place first.
  configure(10, 10, 200, 150);
  // However the first report was classed, this one leaves 250 by 150 as the last known size, so
  // the next call can differ in position alone.
  configure(10, 10, 250, 150);
  EXPECT_EQ(configure(20, 30, 250, 150), moved);
  EXPECT_EQ(configure(20, 30, 250, 150), none);
  // A resize with a move at once reports the resize and forgets the move.
  EXPECT_EQ(configure(40, 50, 260, 170), resized);
  // The same report counts as a move the second time: the combined one recorded the new size but
  // left the position at 20, 30, which still differs from 40, 50.
  EXPECT_EQ(configure(40, 50, 260, 170), moved);
}

TEST_F(WindowTest, FrontEndFlagsGiveAFixedCentredWindow) {
  GtkWidget* window = WindowOpen(0, 268, 22, 270, 485, "Zanfi", 108);
  ASSERT_NE(window, nullptr);
  gui::Settle(300);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  // In Motif's hint bits, functions 44 is 4 + 8 + 32, move, minimise and close; decorations 58 is
  // 2 + 8 + 16 + 32, border, title, menu and minimise button.
  EXPECT_EQ(gui::MotifHints(window), std::make_pair(44L, 58L));
  GtkWidget* container = WindowContainerOf(window);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->allocation.width, 270);
  EXPECT_EQ(container->allocation.height, 485);
  gint x = 0, y = 0;
  gdk_window_get_origin(container->window, &x, &y);
  const int screenW = gdk_screen_width(), screenH = gdk_screen_height();
  // Centred: the content area's middle near the screen's (the title bar
  // shifts it down by its height).
  EXPECT_NEAR(x + 135, screenW / 2.0, 2);
  // The offsets 135 and 242 are half of the 270 by 485 content area, the latter rounded down. The
  // vertical tolerance is wider to leave room for the title bar.
  EXPECT_NEAR(y + 242, screenH / 2.0, 40);
}

struct FlagCase {
  unsigned flags;
  bool visible;
  bool resizable;
  long functions;
  long decorations;
};

TEST_F(WindowTest, FlagRows) {
  const FlagCase cases[] = {
      {0, true, false, 4 | 32, 2 | 8},
      {WindowHidden, false, false, 4 | 32, 2 | 8},
      {WindowResizable, true, true, 2 | 4 | 32, 2 | 4 | 8},
      {WindowBorderless | WindowMinimizeButton | WindowMaximizeButton, true, false, 4 | 8 | 16 | 32, 0},
  };
  // Every row opens window 1 again, which replaces the window of the row before.
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flags);
    GtkWidget* window = WindowOpen(1, 40, 40, 120, 90, "Flags", c.flags);
    ASSERT_NE(window, nullptr);
    gui::Settle(100);
    EXPECT_EQ(bool(GTK_WIDGET_VISIBLE(window)), c.visible);
    EXPECT_EQ(bool(gtk_window_get_resizable(GTK_WINDOW(window))), c.resizable);
    EXPECT_EQ(gui::MotifHints(window), std::make_pair(c.functions, c.decorations));
    GtkRequisition request{};
    gtk_widget_get_size_request(window, &request.width, &request.height);
    // A fixed window requests its full size, so it cannot become smaller. A resizable one requests
    // only 30 by 30, which is then the least the user can shrink it to.
    if (c.resizable) {
      EXPECT_EQ(request.width, 30);
      EXPECT_EQ(request.height, 30);
    } else {
      EXPECT_EQ(request.width, 120);
      EXPECT_EQ(request.height, 90);
    }
  }
}

TEST_F(WindowTest, PlacedAtItsPositionWithoutCentring) {
  GtkWidget* window = WindowOpen(2, 300, 200, 120, 90, "Placed", 0);
  ASSERT_NE(window, nullptr);
  gui::Settle(300);
  gint x = 0, y = 0;
  // This gives the corner of the window's frame, whereas gdk_window_get_origin gives that of its
  // contents, so the exact comparison does not depend on the title bar's height.
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 200);
}

TEST_F(WindowTest, DefaultPositionLeavesThePlaceToTheWindowManager) {
  GtkWidget* window = WindowOpen(2, WindowDefaultPosition, 0, 120, 90, "Anywhere", 0);
  ASSERT_NE(window, nullptr);
  gui::Settle(300);
  gint x = 0, y = 0;
  gdk_window_get_origin(window->window, &x, &y);
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
}

TEST_F(WindowTest, PointerMovesOverTheWindowAreReported) {
  GtkWidget* window = WindowOpen(4, 100, 100, 200, 150, "Pointer", 0);
  ASSERT_NE(window, nullptr);
  gui::Settle(300);
  gui::Quiet();
  gint x = 0, y = 0;
  gdk_window_get_origin(window->window, &x, &y);
  GdkDisplay* display = gdk_display_get_default();
  bool moved = false;
  for (int step = 0; step < 20 && !moved; ++step) {
    // Each step moves the pointer to a new place, as a warp to the same spot would report nothing.
    // The last offset is 115, 87, still inside the 200 by 150 window.
    gdk_display_warp_pointer(display, gdk_screen_get_default(), x + 20 + step * 5, y + 30 + step * 3);
    gui::Settle(30);
    for (const PendingEvent& e : DrainPending()) moved = moved || (e.code == PointerMoved && e.window == 4);
  }
  EXPECT_TRUE(moved);
}

TEST_F(WindowTest, CentredOnItsParent) {
  GtkWidget* parent = WindowOpen(0, 100, 100, 400, 300, "Parent", 0);
  ASSERT_NE(parent, nullptr);
  gui::Settle(300);
  gint px = 0, py = 0;
  gdk_window_get_origin(parent->window, &px, &py);
  GtkWidget* child = WindowOpen(1, 0, 0, 100, 50, "Child", WindowCentredOnParent, parent);
  ASSERT_NE(child, nullptr);
  gui::Settle(300);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(child)), GTK_WINDOW(parent));
  gint cx = 0, cy = 0;
  gtk_window_get_position(GTK_WINDOW(child), &cx, &cy);
  // Half the child's 100 by 50 is taken from the parent's middle: with a parent 400 wide, the
  // child's left edge lies at px + 200 - 50.
  EXPECT_EQ(cx, px + parent->allocation.width / 2 - 50);
  EXPECT_EQ(cy, py + parent->allocation.height / 2 - 25);
}

TEST_F(WindowTest, StartsMaximisedOrMinimised) {
  GtkWidget* maximised =
      WindowOpen(1, 10, 10, 120, 90, "Max", WindowResizable | WindowStartMaximized | WindowStartMinimized);
  GtkWidget* minimised = WindowOpen(2, 10, 10, 120, 90, "Min", WindowStartMinimized);
  ASSERT_NE(maximised, nullptr);
  ASSERT_NE(minimised, nullptr);
  // The window manager sets these states in its own time, so they are polled for. When both start
  // flags are given, maximised wins, hence the check that this window is not hidden.
  EXPECT_TRUE(gui::RunUntil([&] { return gui::HasNetState(maximised, "_NET_WM_STATE_MAXIMIZED_VERT"); }));
  EXPECT_FALSE(gui::HasNetState(maximised, "_NET_WM_STATE_HIDDEN"));
  EXPECT_TRUE(gui::RunUntil([&] { return gui::HasNetState(minimised, "_NET_WM_STATE_HIDDEN"); }));
}

TEST_F(WindowTest, TableGrowsReplacesAndIgnoresUnknownNumbers) {
  GtkWidget* far = WindowOpen(40, 10, 10, 80, 60, "Far", WindowHidden);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(WindowHandle(40), far);
  EXPECT_EQ(WindowHandle(41), nullptr);
  EXPECT_EQ(WindowHandle(-1), nullptr);
  EXPECT_EQ(WindowHandle(100000), nullptr);

  // GObject clears a weak pointer when its object goes away, so `old` reveals the destruction
  // without touching the freed widget. `far` must not be dereferenced after the next WindowOpen.
  gpointer old = far;
  g_object_add_weak_pointer(G_OBJECT(far), &old);
  GtkWidget* replacement = WindowOpen(40, 10, 10, 80, 60, "Again", WindowHidden);
  EXPECT_EQ(old, nullptr) << "the window first opened under 40 was not destroyed";
  EXPECT_EQ(WindowHandle(40), replacement);

  WindowsCloseAll();
  EXPECT_EQ(WindowHandle(40), nullptr);
}

// Names as users' desktops make them: accents, Cyrillic, Japanese with a
// blank, a character of four bytes, and multi-byte characters right next to
// "/", "." and blanks.
const char* const kNames[] = {
    "/home/ana/V\303\255deos/walk.png",
    "/home/ivan/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE/\xD1\x88\xD0\xB0\xD0\xB3.png",
    "/tmp/\xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA/\xE6\xAD\xA9\xE3\x81\x8F cycle.anme",
    "/tmp/\xF0\x9D\x84\x9E score.png",
    "r\xC3\xA9ndu/anime studio",
};

TEST(TextConversion, UnicodeNamesCrossBothWaysUnchanged) {
  for (const char* name : kNames) {
    EXPECT_EQ(TextToToolkit(name), name);
    EXPECT_EQ(TextFromToolkit(name), name);
  }
  EXPECT_EQ(TextToToolkit(""), "");
  // A null from the toolkit is accepted and becomes an empty string.
  EXPECT_EQ(TextFromToolkit(nullptr), "");
}

struct ToToolkitCase {
  std::string program;
  std::string utf8;
};

// A byte that is not UTF-8, as an older settings file or a file system in
// another encoding holds it, is read as ISO-8859-15, and only that byte: the
// valid sequences around it stay as they are, so that GTK never gets invalid
// UTF-8 and one stray byte spoils only its own letter.
TEST(TextConversion, BytesThatAreNotUtf8AreReadAsIso885915) {
  // Octal escapes are used in "V\303\255deos" because a hex escape would swallow the letters "de"
  // that follow as further digits. In the row cut short by the next letter, E2 82 lacks its third
  // byte, so each is converted alone to C3 A2 and C2 82, while the complete C3 A9 after them is
  // kept.
  const ToToolkitCase cases[] = {
      {"Caf\xE9", "Caf\xC3\xA9"},
      {"r\xE9ndu/x", "r\xC3\xA9ndu/x"},
      {"\xA4", "\xE2\x82\xAC"},                                            // the euro sign of ISO-8859-15
      {"/opt/V\303\255deos/r\xE9ndu", "/opt/V\303\255deos/r\xC3\xA9ndu"},  // UTF-8 and one Latin-1 byte
      {"\xC3\xA9\xFF", "\xC3\xA9\xC3\xBF"},
      {"\xE9\xE8/\xD0\x92\xA4", "\xC3\xA9\xC3\xA8/\xD0\x92\xE2\x82\xAC"},  // runs of them, before and after
      {"ok\xC3", "ok\xC3\x83"},                                            // a sequence cut short by the end
      {"\xE2\x82\xC3\xA9", "\xC3\xA2\xC2\x82\xC3\xA9"},                    // ... or by the next letter
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},                        // an encoded surrogate is not UTF-8
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                    // nor is an overlong "/"
  };
  for (const auto& c : cases) {
    const std::string utf8 = TextToToolkit(c.program);
    EXPECT_EQ(utf8, c.utf8) << c.program;
    EXPECT_TRUE(g_utf8_validate(utf8.c_str(), -1, nullptr)) << c.program;
  }
}

}  // namespace
