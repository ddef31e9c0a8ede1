// The front end's window in-process: captions drawn whole, the names and
// relations assistive technologies read, and the Tab order.
#include "app/frontend.h"
#include "app/tables.h"
#include "gui_fixture.h"

#include <atk/atk.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

class FrontendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A working folder without settings, so that the start is a fresh one.
    ASSERT_NE(g_mkdtemp(folder_), nullptr);
    ASSERT_EQ(chdir(folder_), 0);
    ASSERT_TRUE(gui::StartFrontend());
    // As the window manager makes the new window active: whatever has the
    // focus then gets it, and says so with an event.
    GtkWindow* window = GTK_WINDOW(WindowHandle(MainWindow));
    active_ = gui::RunUntil([&] { return gtk_window_is_active(window) != FALSE; });
    gui::Settle(100);
    focusAtStart_ = gtk_window_get_focus(window);
    for (const gui::PendingEvent& event : gui::DrainPending())
      if (event.code == ControlEvent && event.subtype == FocusGained) focusEvents_.push_back(event.control);
  }
  static void TearDownTestSuite() {
    FrontendStop();
    rmdir(folder_);
  }
  static char folder_[];
  static bool active_;
  static GtkWidget* focusAtStart_;
  static std::vector<int> focusEvents_;
};
char FrontendTest::folder_[] = "/tmp/zanfi-frontend-XXXXXX";
bool FrontendTest::active_ = false;
GtkWidget* FrontendTest::focusAtStart_ = nullptr;
std::vector<int> FrontendTest::focusEvents_;

// Nothing typed goes anywhere until the user picks a field: the window
// starts, and becomes active, with no control focused.
TEST_F(FrontendTest, NoControlHasTheFocusAtStart) {
  ASSERT_TRUE(active_) << "the window manager never made the window active";
  EXPECT_EQ(focusAtStart_, nullptr);
  EXPECT_TRUE(focusEvents_.empty()) << "control " << focusEvents_.front() << " took the focus";
}

AtkObject* Accessible(int id) { return gtk_widget_get_accessible(ControlWidget(id)); }

std::string Name(int id) {
  const char* name = atk_object_get_name(Accessible(id));
  return name != nullptr ? name : "";
}

bool Related(int from, AtkRelationType type, int to) {
  AtkRelationSet* set = atk_object_ref_relation_set(Accessible(from));
  AtkRelation* relation = atk_relation_set_get_relation_by_type(set, type);
  bool found = false;
  if (relation != nullptr) {
    GPtrArray* targets = atk_relation_get_target(relation);
    for (guint i = 0; i < targets->len; ++i) found = found || g_ptr_array_index(targets, i) == Accessible(to);
  }
  g_object_unref(set);
  return found;
}

TEST_F(FrontendTest, EveryCaptionIsDrawnWholeInsideItsBox) {
  for (const ControlSpec& row : ControlTable) {
    if (row.text[0] == '\0' || row.kind == ControlKind::Field) continue;
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ControlGetText(row.id), row.text) << "the caption itself never changes";
    if (row.kind == ControlKind::Label) {
      EXPECT_LE(ControlTextWidth(row.id), ControlTextRoom(row.id));
      EXPECT_GE(ControlFontPoints(row.id), ControlFitFloorPoints);
      EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(ControlWidget(row.id))), PANGO_ELLIPSIZE_NONE);
    } else {
      // Frames and buttons have their whole width, less the frame's indent.
      EXPECT_LE(ControlTextWidth(row.id), row.width - (row.kind == ControlKind::Frame ? 10 : 0));
    }
    GtkWidget* placed = ControlPlacedWidget(row.id);
    EXPECT_EQ(placed->allocation.x, row.x);
    EXPECT_EQ(placed->allocation.y, row.y);
    EXPECT_EQ(placed->allocation.width, row.width);
    EXPECT_EQ(placed->allocation.height, row.height);
  }
}

// All and the web address fit at the window's font; a caption group is set
// in the size its widest caption needs, so the option grid and the frame
// range each show one size.
TEST_F(FrontendTest, OnlyCaptionsThatNeedItAreShrunkAndEachGroupInOneSize) {
  const double standard = ControlFontPoints(LabelAll);
  EXPECT_EQ(ControlFontPoints(LabelWebAddress), standard);
  for (const ControlSpec& row : ControlTable) {
    const int first = row.captions == OptionCaptions  ? LabelAntialiasing
                      : row.captions == RangeCaptions ? LabelStart
                                                      : row.id;
    EXPECT_EQ(ControlFontPoints(row.id), ControlFontPoints(first)) << row.text;
  }
  EXPECT_LT(ControlFontPoints(LabelAntialiasing), standard);
  EXPECT_LT(ControlFontPoints(LabelStart), standard);
}

TEST_F(FrontendTest, ControlsAreNamedForAssistiveTechnologies) {
  std::vector<LabelledControl> pairs(std::begin(LabelledControls), std::end(LabelledControls));
  for (const RenderOption& option : RenderOptions) pairs.push_back({option.check, option.label});
  for (const LabelledControl& l : pairs) {
    SCOPED_TRACE(ControlGetText(l.label));
    EXPECT_EQ(Name(l.control), ControlGetText(l.label));
    EXPECT_TRUE(Related(l.control, ATK_RELATION_LABELLED_BY, l.label));
    EXPECT_TRUE(Related(l.label, ATK_RELATION_LABEL_FOR, l.control));
  }
  for (const RenderOption& option : RenderOptions) EXPECT_EQ(Name(option.check), option.key);
  EXPECT_EQ(Name(CheckAll), "All");
  EXPECT_EQ(Name(BrowseExecutable), "Choose the renderer executable");
  EXPECT_EQ(Name(BrowseInput), "Choose the animation document");
  EXPECT_EQ(Name(BrowseOutput), "Choose the output file");
  for (int id : {BrowseExecutable, BrowseInput, BrowseOutput}) {
    gchar* tooltip = gtk_widget_get_tooltip_text(ControlWidget(id));
    EXPECT_EQ(tooltip != nullptr ? std::string(tooltip) : "", Name(id));
    g_free(tooltip);
  }
  EXPECT_EQ(Name(FieldExecutable), "Locate Anime Studio's Executable");
  EXPECT_EQ(Name(FieldInput), "Open File...");
  EXPECT_EQ(Name(FieldOutput), "Save As...");
  EXPECT_EQ(Name(FieldStart), "Start");
  EXPECT_EQ(Name(FieldEnd), "End");
  EXPECT_EQ(Name(ButtonRender), "RENDER");
}

TEST_F(FrontendTest, TabFollowsTheReadingOrder) {
  GtkWidget* container = WindowContainerOf(WindowHandle(MainWindow));
  GList* chain = nullptr;
  ASSERT_TRUE(gtk_container_get_focus_chain(GTK_CONTAINER(container), &chain));
  std::vector<GtkWidget*> actual;
  for (GList* l = chain; l != nullptr; l = l->next) actual.push_back(GTK_WIDGET(l->data));
  g_list_free(chain);
  // Reading order: paths, frame range, the first option column, the second, RENDER.
  const int order[] = {FieldExecutable,
                       BrowseExecutable,
                       FieldInput,
                       BrowseInput,
                       FieldOutput,
                       BrowseOutput,
                       CheckAll,
                       FieldStart,
                       FieldEnd,
                       CheckAntialiasing,
                       CheckShapeEffects,
                       CheckLayerEffects,
                       CheckHalfSize,
                       CheckHalfFps,
                       CheckLessParticles,
                       CheckExtraSmooth,
                       CheckNtscColors,
                       CheckPremultiply,
                       CheckVariableWidths,
                       ButtonRender};
  std::vector<GtkWidget*> expected;
  for (int id : order) expected.push_back(ControlPlacedWidget(id));
  EXPECT_EQ(actual, expected);
}

TEST_F(FrontendTest, StartsWithAllFramesAndEmptyFields) {
  EXPECT_EQ(ControlGetState(CheckAll), 1);
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(ControlWidget(FieldStart)));
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(ControlWidget(FieldEnd)));
  for (const RenderOption& option : RenderOptions) EXPECT_EQ(ControlGetState(option.check), 0);
  EXPECT_EQ(ControlGetText(LabelWebAddress), WebAddress);
}

// A user's large font: even the smallest size does not fit, so the caption
// is cut with an ellipsis and offered whole as a tooltip. The font is the
// desktop's, as a user sets it, and the window follows it to 3x.
TEST(CaptionFitting, TooLargeAFontEndsInAnEllipsis) {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* saved = nullptr;
  g_object_get(settings, "gtk-font-name", &saved, nullptr);
  gtk_settings_set_string_property(settings, "gtk-font-name", "Sans 30", "frontend_test");
  gui::RunUntil([] { return ToolkitScale() == 3.0; });
  WindowsInit();
  ControlsInit();
  GtkWidget* window = WindowOpen(5, 10, 10, 200, 100, "Fit", WindowHidden);
  ASSERT_NE(ControlContainerSelect(window), nullptr);
  ASSERT_NE(LabelCreate(1, 0, 0, 10, 20, "Var. Line Width"), nullptr);
  ASSERT_NE(LabelCreate(2, 0, 30, 150, 20, "Fits"), nullptr);
  const double before = ControlFontPoints(2);
  EXPECT_EQ(before, 30);
  ControlFitText(1);
  ControlFitText(2);
  EXPECT_EQ(ControlFontPoints(1), ControlFitFloorPoints);
  EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(ControlWidget(1))), PANGO_ELLIPSIZE_END);
  gchar* tooltip = gtk_widget_get_tooltip_text(ControlPlacedWidget(1));
  EXPECT_STREQ(tooltip, "Var. Line Width");
  g_free(tooltip);
  EXPECT_EQ(ControlGetText(1), "Var. Line Width");
  EXPECT_EQ(ControlFontPoints(2), before);
  EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(ControlWidget(2))), PANGO_ELLIPSIZE_NONE);
  WindowsCloseAll();
  gtk_settings_set_string_property(settings, "gtk-font-name", saved, "frontend_test");
  g_free(saved);
  gui::RunUntil([] { return ToolkitScale() == 1.0; });
}

}  // namespace
