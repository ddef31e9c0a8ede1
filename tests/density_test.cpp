// The window at the screen densities and text sizes desktops offer, changed
// while it is open the way a desktop changes them: through XSETTINGS, served
// by xsettingsd in the private display. At every setting each control stands
// at its table place times the display's scale, every caption is drawn whole
// inside its scaled box, and the message box shows its text and OK whole.
#include "app/frontend.h"
#include "app/tables.h"
#include "desktop/dialogs.h"
#include "gui_fixture.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

namespace {

struct Setting {
  const char* what;
  int dpi;
  const char* font;
  double scale;
};

// Xft/DPI as a 2x laptop screen, GNOME's Large Text and the steps between
// give it, a large desktop font at 96 dpi (Xfce's or LXDE's font setting),
// and 3x, which the harness's 1280 x 1024 screen cannot hold: the window
// takes 2x there, the largest step at which it and its frame fit. The last
// row returns to the reference.
constexpr Setting kSettings[] = {
    {"96 dpi", 96, "Sans 10", 1.0},
    {"120 dpi", 120, "Sans 10", 1.25},
    {"144 dpi", 144, "Sans 10", 1.5},
    {"192 dpi", 192, "Sans 10", 2.0},
    {"Sans 15 at 96 dpi", 96, "Sans 15", 1.5},
    {"288 dpi, capped by the screen", 288, "Sans 10", 2.0},
    {"back to 96 dpi", 96, "Sans 10", 1.0},
};
constexpr const Setting& kReference = kSettings[0];
constexpr const Setting& kDouble = kSettings[3];

int Scaled(int value, double scale) { return int(std::lround(value * scale)); }

class DensityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(g_mkdtemp(folder_), nullptr);
    ASSERT_EQ(chdir(folder_), 0);
    config_ = std::string(folder_) + "/xsettingsd.conf";
    WriteConfig(kSettings[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Its notes on every reload would only fill the log.
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execlp("xsettingsd", "xsettingsd", "-c", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    daemon_ = pid;
    ASSERT_TRUE(WaitForSettings(kSettings[0])) << "xsettingsd did not take over the display's settings";
    ASSERT_TRUE(gui::StartFrontend());
    gui::Quiet();
  }
  static void TearDownTestSuite() {
    FrontendStop();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    unlink(config_.c_str());
    rmdir(folder_);
  }

  static void WriteConfig(const Setting& setting) {
    FILE* out = std::fopen(config_.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "Xft/DPI %d\nGtk/FontName \"%s\"\n", setting.dpi * 1024, setting.font);
    std::fclose(out);
  }

  static bool WaitForSettings(const Setting& setting) {
    return gui::RunUntil([&] {
      gint dpi = 0;
      gchar* font = nullptr;
      g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, "gtk-font-name", &font, nullptr);
      const bool same = dpi == setting.dpi * 1024 && font != nullptr && std::string(font) == setting.font;
      g_free(font);
      return same;
    });
  }

  // As a desktop's settings panel does: the daemon rereads its file on
  // SIGHUP and announces the change to every program on the display.
  static bool ChangeTo(const Setting& setting) {
    WriteConfig(setting);
    kill(daemon_, SIGHUP);
    if (!WaitForSettings(setting)) return false;
    GtkWidget* container = WindowContainerOf(WindowHandle(MainWindow));
    return gui::RunUntil([&] {
      return ToolkitScale() == setting.scale && container->allocation.width == Scaled(MainWindowWidth, setting.scale) &&
             container->allocation.height == Scaled(MainWindowHeight, setting.scale);
    });
  }

  static char folder_[];
  static std::string config_;
  static pid_t daemon_;
};
char DensityTest::folder_[] = "/tmp/zanfi-density-XXXXXX";
std::string DensityTest::config_;
pid_t DensityTest::daemon_ = -1;

// The message box's text label and its OK button, laid out whole: each has
// at least the room its text asks for. Answers the box with OK.
struct BoxCheck {
  bool seen = false;
  int ticks = 0;
};

gboolean CheckBoxAndAnswer(gpointer data) {
  auto* check = static_cast<BoxCheck*>(data);
  GList* all = gtk_window_list_toplevels();
  GtkWidget* box = nullptr;
  for (GList* l = all; l != nullptr; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) box = GTK_WIDGET(l->data);
  g_list_free(all);
  if (box == nullptr || box->allocation.width <= 1) {
    if (++check->ticks < 200) return TRUE;
    ADD_FAILURE() << "the message box never appeared";
    return FALSE;
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(box))));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (!GTK_IS_LABEL(l->data)) continue;
    GtkWidget* label = GTK_WIDGET(l->data);
    GtkRequisition wanted;
    gtk_widget_size_request(label, &wanted);
    EXPECT_GE(label->allocation.width, wanted.width) << "the box's text is cut";
    EXPECT_GE(label->allocation.height, wanted.height) << "the box's text is cut";
    gint xpad = 0, ypad = 0;
    gtk_misc_get_padding(GTK_MISC(label), &xpad, &ypad);
    EXPECT_EQ(xpad, ToolkitScaled(10));
    EXPECT_EQ(ypad, ToolkitScaled(10));
  }
  g_list_free(children);
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(box))));
  EXPECT_EQ(g_list_length(buttons), 1u);
  if (buttons != nullptr) {
    GtkWidget* ok = GTK_WIDGET(buttons->data);
    GtkRequisition wanted;
    gtk_widget_size_request(ok, &wanted);
    EXPECT_GE(ok->allocation.width, wanted.width) << "OK is cut";
    EXPECT_GE(ok->allocation.height, wanted.height) << "OK is cut";
    EXPECT_LE(ok->allocation.x + ok->allocation.width, box->allocation.width) << "OK lies outside the box";
    check->seen = true;
    gtk_button_clicked(GTK_BUTTON(ok));
  } else {
    gtk_widget_destroy(box);
  }
  g_list_free(buttons);
  return FALSE;
}

void ExpectMessageBoxWhole() {
  BoxCheck check;
  g_timeout_add(50, CheckBoxAndAnswer, &check);
  EXPECT_EQ(ShowMessage("Extension Check!", "Please add an extension to \"Save As...\"", 0), MessageOk);
  EXPECT_TRUE(check.seen);
}

// The fixed size the window manager is told: minimum and maximum alike.
std::pair<int, int> FixedSizeHints(GtkWidget* window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window->window), GDK_WINDOW_XID(window->window), &hints, &supplied))
    return {-1, -1};
  if (!(hints.flags & PMinSize) || !(hints.flags & PMaxSize) || hints.min_width != hints.max_width ||
      hints.min_height != hints.max_height)
    return {-1, -1};
  return {hints.min_width, hints.min_height};
}

int IndicatorSize(int checkBox) {
  gint size = 0;
  gtk_widget_style_get(ControlWidget(checkBox), "indicator-size", &size, nullptr);
  return size;
}

TEST_F(DensityTest, EveryControlScalesAndEveryCaptionStaysWhole) {
  // The user's work in the window lives through every change.
  ControlSetText(FieldExecutable, "/opt/renderer");
  ControlSetState(CheckHalfSize, 1);
  ControlSetState(CheckAll, 0);
  FrontendDispatch(CheckAll);
  gtk_widget_grab_focus(ControlWidget(FieldInput));
  gui::Quiet();

  // The theme's check box square, as the first setting, the reference, has it.
  int themeIndicator = 0;
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(setting.what);
    ASSERT_TRUE(ChangeTo(setting)) << "the window did not follow within 3 s";
    gui::Quiet();
    EXPECT_EQ(ToolkitScale(), setting.scale);
    const std::pair<int, int> size{Scaled(MainWindowWidth, setting.scale), Scaled(MainWindowHeight, setting.scale)};
    EXPECT_EQ(FixedSizeHints(WindowHandle(MainWindow)), size);
    if (themeIndicator == 0) themeIndicator = IndicatorSize(CheckAll);

    for (const ControlSpec& row : ControlTable) {
      SCOPED_TRACE(row.id);
      if (row.kind == ControlKind::CheckBox) {
        EXPECT_EQ(IndicatorSize(row.id), Scaled(themeIndicator, setting.scale));
      }
      const GtkAllocation& a = ControlPlacedWidget(row.id)->allocation;
      EXPECT_NEAR(a.x, row.x * setting.scale, 1);
      EXPECT_NEAR(a.y, row.y * setting.scale, 1);
      EXPECT_NEAR(a.width, row.width * setting.scale, 1);
      EXPECT_NEAR(a.height, row.height * setting.scale, 1);
      if (row.text[0] == '\0' || row.kind == ControlKind::Field) continue;
      EXPECT_LE(ControlTextWidth(row.id), ControlTextRoom(row.id) - (row.kind == ControlKind::Frame ? 10 : 0))
          << row.text;
      if (row.kind == ControlKind::Label) {
        EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(ControlWidget(row.id))), PANGO_ELLIPSIZE_NONE) << row.text;
        EXPECT_GE(ControlFontPoints(row.id), ControlFitFloorPoints * ToolkitTextFactor()) << row.text;
      }
      // A row's captions stay in one size.
      const int first = row.captions == OptionCaptions  ? LabelAntialiasing
                        : row.captions == RangeCaptions ? LabelStart
                                                        : row.id;
      EXPECT_EQ(ControlFontPoints(row.id), ControlFontPoints(first)) << row.text;
    }

    EXPECT_EQ(ControlGetText(FieldExecutable), "/opt/renderer");
    EXPECT_EQ(ControlGetState(CheckHalfSize), 1);
    EXPECT_EQ(ControlGetState(CheckAll), 0);
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(ControlWidget(FieldStart)));
    EXPECT_TRUE(gtk_widget_has_focus(ControlWidget(FieldInput)));

    ExpectMessageBoxWhole();
  }
}

// At the reference every caption that fits at the reference font keeps it,
// and the ones shrunk there are shrunk the same way at every scale: the
// fitting works inside the scaled boxes, so the window only grows.
TEST_F(DensityTest, CaptionsShrinkAlikeAtEveryScale) {
  ASSERT_TRUE(ChangeTo(kSettings[0]));
  gui::Quiet();
  std::vector<double> reference;
  for (const ControlSpec& row : ControlTable)
    if (row.kind == ControlKind::Label) reference.push_back(ControlFontPoints(row.id) / ControlFontPoints(LabelAll));
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(setting.what);
    ASSERT_TRUE(ChangeTo(setting));
    gui::Quiet();
    size_t i = 0;
    for (const ControlSpec& row : ControlTable) {
      if (row.kind != ControlKind::Label) continue;
      EXPECT_NEAR(ControlFontPoints(row.id) / ControlFontPoints(LabelAll), reference[i++], 0.08) << row.text;
    }
  }
}

double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// GTK parses every rc string it was ever given again at each change of the
// dpi or the font, so a change that gave it a new one each time cost more
// and took more memory than the one before: here 8 ms at first and 38 ms by
// the thousandth, with 600 KiB more in use, while at the four hundredth the
// growth was still within the machine's noise. Measured as the process's
// own CPU time, so that the window manager's and the X server's share, and
// a loaded machine, weigh on neither end; the memory after the first round
// trip, which loads the fonts at both sizes, against the end.
TEST_F(DensityTest, TheThousandthChangeCostsWhatTheFirstDid) {
  constexpr int kChanges = 1000, kSpan = 50;
  constexpr size_t kGrowthAllowed = size_t{256} * 1024;
  ASSERT_TRUE(ChangeTo(kReference));
  gui::Quiet();
  std::vector<double> costs;
  size_t inUse = 0;
  for (int i = 0; i < kChanges; ++i) {
    const double start = CpuMs();
    ASSERT_TRUE(ChangeTo(i % 2 == 0 ? kDouble : kReference)) << "change " << i;
    costs.push_back(CpuMs() - start);
    if (i == 1) inUse = mallinfo2().uordblks;
  }
  const size_t growth = mallinfo2().uordblks - inUse;
  const double first = std::accumulate(costs.begin(), costs.begin() + kSpan, 0.0) / kSpan;
  const double last = std::accumulate(costs.end() - kSpan, costs.end(), 0.0) / kSpan;
  std::printf("a change of scale: %.2f ms CPU over the first %d, %.2f ms over the last %d; memory %+.1f KiB\n", first,
              kSpan, last, kSpan, double(growth) / 1024.0);
  EXPECT_LE(last, 2 * first);
  EXPECT_LE(mallinfo2().uordblks, inUse + kGrowthAllowed) << double(growth) / 1024.0 << " KiB more";
}

// The cap counts the window manager's frame around a window as it is
// opened: a window whose content alone the screen holds at 2x, but not
// with its frame, takes 1.75x, and every other window with it.
TEST_F(DensityTest, TheCapCountsTheFrameOfAWindowAsItOpens) {
  ASSERT_TRUE(ChangeTo(kDouble));
  const ScreenArea area = DisplayWorkAreaOf(WindowHandle(MainWindow));
  // 2x of this is the area's whole height.
  GtkWidget* tall = WindowOpen(7, 0, 0, 100, area.height / 2, "Tall", WindowCentred);
  ASSERT_NE(tall, nullptr);
  const FrameExtents frame = DisplayFrameOf(tall);
  EXPECT_GT(frame.top + frame.bottom, 0) << "the window manager has said what its frame will be";
  EXPECT_EQ(ToolkitScale(), 1.75);
  gtk_widget_destroy(tall);
  gui::Quiet();
  ASSERT_TRUE(ChangeTo(kReference));
}

TEST(DisplayScale, FollowsTheFontSizeTimesTheDpiInQuarterSteps) {
  struct Case {
    double points, dpi, scale;
  };
  const Case cases[] = {
      {10, 96, 1.0},  {10, 100, 1.0}, {11, 96, 1.0},   {10, 120, 1.25}, {10, 144, 1.5}, {10, 192, 2.0}, {15, 96, 1.5},
      {10, 288, 3.0}, {11, 120, 1.5}, {10, 110, 1.25}, {9, 96, 1.0},    {6, 72, 1.0},   {12, 96, 1.25}, {10, 168, 1.75},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToolkitScaleFor(c.points, c.dpi), c.scale) << c.points << " pt at " << c.dpi << " dpi";
}

// The window, 270 x 485 reference pixels, in the room a screen's work area
// leaves it after the window manager's frame.
TEST(DisplayScale, StepsDownByQuartersUntilTheWindowFits) {
  struct Case {
    double scale;
    int roomWidth, roomHeight;
    double fits;
  };
  const Case cases[] = {
      {1.0, 1278, 1003, 1.0}, {2.0, 1278, 1003, 2.0}, {4.0, 1278, 1003, 2.0}, {3.0, 1278, 1003, 2.0},
      {2.5, 1278, 1003, 2.0}, {2.0, 1278, 969, 1.75}, {2.0, 1278, 970, 2.0},  {1.75, 400, 2000, 1.25},
      {1.5, 1022, 743, 1.5},  {2.0, 1022, 743, 1.5},  {3.0, 200, 200, 1.0},   {1.25, 338, 606, 1.25},
      {1.25, 338, 605, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToolkitScaleWithin(c.scale, 270, 485, c.roomWidth, c.roomHeight), c.fits)
        << c.scale << " in " << c.roomWidth << " x " << c.roomHeight;
}

}  // namespace
