// Controls: creation, the table, texts, states, enabling and the events
// they post, in-process in the private display.
#include "gui_fixture.h"

namespace {

using gui::DrainPending;
using gui::PendingEvent;

// Each test starts with window 0 open, its container selected and the events of the setup drained,
// so the lists a test compares with DrainPending hold only what the test itself caused.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowsInit();
    ControlsInit();
    window_ = WindowOpen(0, 10, 10, 300, 200, "Controls", WindowMenu);
    ASSERT_NE(window_, nullptr);
    // The create functions take no parent: they place into whichever container was selected last.
    // Without this step the tests would have nowhere to put their controls.
    ASSERT_NE(ControlContainerSelect(window_), nullptr);
    gui::Quiet();
  }
  void TearDown() override {
    // Closing the windows also empties the control slots, so the next test can use the same
    // numbers again.
    WindowsCloseAll();
    gui::Quiet();
  }
  GtkWidget* window_ = nullptr;
};

TEST_F(ControlsTest, EachKindIsPlacedSizedAndReadsBackItsText) {
  struct Case {
    ControlKind kind;
    int id;
    const char* text;
  };
  const Case cases[] = {
      {ControlKind::Button, 1, "..."},  {ControlKind::CheckBox, 2, ""},      {ControlKind::Frame, 3, "Options"},
      {ControlKind::Field, 4, "typed"}, {ControlKind::Label, 5, "Half FPS"},
  };
  // The rows start at 5, 40, 75, 110 and 145. The step of 35 is more than the tallest control, the
  // frame at 30, so no two overlap.
  int y = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    GtkWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::Button:
        widget = ButtonCreate(c.id, 7, y, 40, 20, c.text);
        break;
      case ControlKind::CheckBox:
        widget = CheckBoxCreate(c.id, 7, y, 15, 15, c.text);
        break;
      case ControlKind::Frame:
        widget = FrameCreate(c.id, 7, y, 250, 30, c.text);
        break;
      case ControlKind::Field:
        widget = FieldCreate(c.id, 7, y, 100, 20, c.text);
        break;
      case ControlKind::Label:
        widget = LabelCreate(c.id, 7, y, 90, 20, c.text);
        break;
    }
    // An assertion and not an expectation, because the lines below go on to dereference the placed
    // widget.
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(ControlWidget(c.id), widget);
    EXPECT_EQ(ControlGetText(c.id), c.text);
    // GTK hands out allocations only when its main loop runs the layout, so the place cannot be
    // read straight after creation.
    gui::Settle(50);
    // The widget that stands in the container need not be the one that carries the text: a label
    // sits inside an event box. Positions are therefore read from the placed widget, texts and
    // types from ControlWidget.
    GtkWidget* placed = ControlPlacedWidget(c.id);
    EXPECT_EQ(placed->allocation.x, 7);
    EXPECT_EQ(placed->allocation.y, y);
    y += 35;
  }
  EXPECT_TRUE(GTK_IS_EVENT_BOX(ControlPlacedWidget(5)));
  // An event box without a visible window catches events but paints no background of its own
  // behind the label.
  EXPECT_FALSE(gtk_event_box_get_visible_window(GTK_EVENT_BOX(ControlPlacedWidget(5))));
  EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(ControlWidget(3))), GTK_SHADOW_ETCHED_IN);
  EXPECT_EQ(ControlPlacedWidget(1)->allocation.width, 40);
  EXPECT_EQ(ControlPlacedWidget(2)->allocation.height, 15);
}

TEST_F(ControlsTest, SettingACheckBoxPostsOneClickOnlyWhenItChanges) {
  ASSERT_NE(CheckBoxCreate(18, 10, 10, 15, 15, ""), nullptr);
  gui::Quiet();
  const std::vector<PendingEvent> click = {{ControlEvent, 18, 0, Clicked}};
  const std::vector<PendingEvent> none;
  // The box is created unchecked, so setting 0 changes nothing and must post nothing.
  ControlSetState(18, 0);
  EXPECT_EQ(DrainPending(), none);
  ControlSetState(18, 1);
  EXPECT_EQ(ControlGetState(18), 1);
  EXPECT_EQ(DrainPending(), click);
  ControlSetState(18, 5);  // any non-zero value checks; already checked
  EXPECT_EQ(DrainPending(), none);
  ControlSetState(18, 0);
  EXPECT_EQ(ControlGetState(18), 0);
  EXPECT_EQ(DrainPending(), click);
}

TEST_F(ControlsTest, StateOfOtherKindsIsAlwaysZero) {
  ButtonCreate(1, 0, 0, 20, 20, "b");
  FrameCreate(2, 0, 30, 20, 20, "f");
  FieldCreate(3, 0, 60, 20, 20, "");
  LabelCreate(4, 0, 90, 20, 20, "l");
  gui::Quiet();
  // 1 to 4 are the four kinds without a state; 99 and -3 belong to no control. The drain after the
  // loop covers all six at once.
  for (int id : {1, 2, 3, 4, 99, -3}) {
    ControlSetState(id, 1);
    EXPECT_EQ(ControlGetState(id), 0) << id;
  }
  EXPECT_TRUE(DrainPending().empty());
}

TEST_F(ControlsTest, AClickAfterACloseRequestIsDropped) {
  GtkWidget* button = ButtonCreate(39, 10, 10, 60, 25, "RENDER");
  ASSERT_NE(button, nullptr);
  gui::Quiet();
  // The close request is already waiting when the button is clicked, so the click leaves no event
  // behind it.
  EventPost(CloseRequest, 0, 0, 0);
  gtk_button_clicked(GTK_BUTTON(button));
  const std::vector<PendingEvent> closeOnly = {{CloseRequest, 0, 0, 0}};
  EXPECT_EQ(DrainPending(), closeOnly);

  // The drain above took the close request away, so clicks count again. In this order the click
  // comes first and survives the request posted after it.
  gtk_button_clicked(GTK_BUTTON(button));
  EventPost(CloseRequest, 0, 0, 0);
  // Pending events come out newest first, so the close request stands before the earlier click.
  const std::vector<PendingEvent> both = {{CloseRequest, 0, 0, 0}, {ControlEvent, 39, 0, Clicked}};
  EXPECT_EQ(DrainPending(), both);
}

TEST_F(ControlsTest, FieldsReportTextAndFocusButNotEnter) {
  const std::vector<PendingEvent> changed = {{ControlEvent, 9, 0, TextChanged}};
  ASSERT_NE(FieldCreate(9, 10, 10, 100, 20, "given"), nullptr);
  EXPECT_EQ(DrainPending(), changed) << "a field created with text reports it";
  ASSERT_NE(FieldCreate(11, 10, 40, 100, 20, ""), nullptr);
  EXPECT_TRUE(DrainPending().empty()) << "a field created empty reports nothing";

  GtkWidget* field = ControlWidget(9);
  // GtkEntry emits this signal when Enter is pressed in it.
  g_signal_emit_by_name(field, "activate");
  EXPECT_TRUE(DrainPending().empty()) << "Enter posts nothing";

  // Replacing "given" with "other" has to give a single event, not one for the removal and one for
  // the insertion.
  ControlSetText(9, "other");
  EXPECT_EQ(DrainPending(), changed);

  // GTK sends focus events to a widget only while its toplevel window has the focus, so the window
  // must be active before the fields are tried.
  gtk_window_present(GTK_WINDOW(window_));
  ASSERT_TRUE(gui::RunUntil([&] { return gtk_window_is_active(GTK_WINDOW(window_)); }));
  gui::Quiet();
  gtk_widget_grab_focus(field);
  gui::Settle(50);
  gtk_widget_grab_focus(ControlWidget(11));
  gui::Settle(50);
  std::vector<PendingEvent> focus;
  for (const PendingEvent& e : DrainPending())
    if (e.code == ControlEvent) focus.push_back(e);
  // Read from the end for the order in time: 9 gains the focus, 9 loses it, 11 gains it.
  const std::vector<PendingEvent> expected = {
      {ControlEvent, 11, 0, FocusGained}, {ControlEvent, 9, 0, FocusLost}, {ControlEvent, 9, 0, FocusGained}};
  EXPECT_EQ(focus, expected);
}

// A paste keeps its first line: a path copied from a terminal comes with
// its line end. A text set by the program is the program's to cut.
TEST_F(ControlsTest, APasteIntoAFieldKeepsItsFirstLine) {
  // What is kept ends before the first line end, whether "\n" or "\r\n". A leading line end is not
  // skipped, so "\nsecond" leaves the field empty.
  struct Case {
    const char* pasted;
    const char* kept;
  };
  const Case cases[] = {
      {"/opt/studio/render\n", "/opt/studio/render"},
      {"/opt/studio/render\r\n", "/opt/studio/render"},
      {"first\n[Other]\nx = 1", "first"},
      {"\nsecond", ""},
      {"/opt/V\303\255deos/render", "/opt/V\303\255deos/render"},  // one line stays whole
  };
  FieldCreate(7, 10, 10, 100, 20, "");
  GtkWidget* field = ControlWidget(7);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  for (const Case& c : cases) {
    // Over a selected text, as a person pastes over what a field holds; the
    // paste has landed once that text is gone.
    ControlSetText(7, "old");
    gtk_editable_select_region(GTK_EDITABLE(field), 0, -1);
    gtk_clipboard_set_text(clipboard, c.pasted, -1);
    // The paste only asks for the clipboard's contents; they are inserted when the main loop
    // delivers them. Waiting for "old" to go also works where nothing is inserted, since the
    // selected text is removed all the same.
    g_signal_emit_by_name(field, "paste-clipboard");
    EXPECT_TRUE(gui::RunUntil([] { return ControlGetText(7) != "old"; })) << c.pasted;
    EXPECT_EQ(ControlGetText(7), c.kept) << c.pasted;
  }
  ControlSetText(7, "set\nby the program");
  EXPECT_EQ(ControlGetText(7), "set\nby the program");
  gui::Quiet();
}

TEST_F(ControlsTest, DisableTakesAnyNonZeroValue) {
  FieldCreate(14, 10, 10, 50, 20, "12");
  LabelCreate(13, 10, 40, 30, 20, "Start");
  gui::Quiet();
  for (int id : {14, 13}) {
    ControlDisable(id, 2);
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(ControlWidget(id)));
    ControlDisable(id, 0);
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(ControlWidget(id)));
    // Leaves both controls disabled; the text check after the loop relies on that for field 14.
    ControlDisable(id, 1);
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(ControlWidget(id)));
  }
  // A disabled field still takes text from the program, and says so.
  ControlSetText(14, "24");
  EXPECT_EQ(ControlGetText(14), "24");
  const std::vector<PendingEvent> changed = {{ControlEvent, 14, 0, TextChanged}};
  EXPECT_EQ(DrainPending(), changed);
}

TEST_F(ControlsTest, CreatingUnderAUsedNumberReplacesTheOldControl) {
  GtkWidget* first = ButtonCreate(3, 10, 10, 60, 20, "first");
  ASSERT_NE(first, nullptr);
  gpointer old = first;
  // GObject sets the pointer to null when the widget is destroyed, which shows that the old button
  // is gone and not merely hidden. It needs a variable of its own, because `first` keeps its stale
  // address.
  g_object_add_weak_pointer(G_OBJECT(first), &old);
  GtkWidget* second = LabelCreate(3, 10, 10, 60, 20, "second");
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(ControlWidget(3), second);
  EXPECT_EQ(ControlGetText(3), "second");

  // Far beyond the first 16 slots.
  ASSERT_NE(ButtonCreate(200, 10, 40, 60, 20, "far"), nullptr);
  EXPECT_EQ(ControlGetText(200), "far");
}

TEST_F(ControlsTest, UnknownNumbersDoNothing) {
  // The setters run before the getters, so a setter that made a slot for an unknown number would
  // show up here.
  for (int id : {0, 6, 40, -1, 5000}) {
    ControlSetText(id, "x");
    ControlDisable(id, 1);
    EXPECT_EQ(ControlGetText(id), "") << id;
    EXPECT_EQ(ControlGetState(id), 0) << id;
    EXPECT_EQ(ControlWidget(id), nullptr) << id;
  }
}

TEST_F(ControlsTest, ClosingTheWindowEmptiesTheControlSlots) {
  ButtonCreate(8, 10, 10, 20, 20, "...");
  WindowsCloseAll();
  // A number whose control went with its window answers just like one that was never used: null
  // and an empty text.
  EXPECT_EQ(ControlWidget(8), nullptr);
  EXPECT_EQ(ControlGetText(8), "");
  // Its container went with it: nothing is created into a destroyed one.
  EXPECT_EQ(ButtonCreate(8, 10, 10, 20, 20, "..."), nullptr);
  // Opening a window again under the same number and selecting it works.
  GtkWidget* again = WindowOpen(0, 10, 10, 100, 100, "Again", WindowMenu);
  // The earlier selection died with its window, so the new container must be selected before
  // anything is created.
  ASSERT_NE(ControlContainerSelect(again), nullptr);
  EXPECT_NE(ButtonCreate(8, 10, 10, 20, 20, "..."), nullptr);
}

TEST_F(ControlsTest, TextsCrossTheToolkitEdgeWhole) {
  FieldCreate(7, 10, 10, 100, 20, "");
  gui::Quiet();
  // Names in any language go in and come back byte for byte.
  const std::string cyrillic = "/home/ivan/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE/walk.png";
  ControlSetText(7, cyrillic);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(ControlWidget(7))), cyrillic.c_str());
  EXPECT_EQ(ControlGetText(7), cyrillic);
  // Characters of one, three and four bytes. They are set on the entry directly, past
  // ControlSetText, so this checks the reading side alone.
  const std::string typed = "5 \xE2\x82\xAC \xE6\xAD\xA9\xE3\x81\x8F \xF0\x9D\x84\x9E";
  gtk_entry_set_text(GTK_ENTRY(ControlWidget(7)), typed.c_str());
  EXPECT_EQ(ControlGetText(7), typed);
  // A Latin-1 byte from an older settings file shows as its letter and is
  // read back as UTF-8, which the next save stores.
  ControlSetText(7, "r\xE9ndu \xA4");
  // 0xA4 becomes the euro sign, so bytes that are not UTF-8 are read as ISO-8859-15; in plain
  // Latin-1 it would be the currency sign.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(ControlWidget(7))), "r\xC3\xA9ndu \xE2\x82\xAC");
  EXPECT_EQ(ControlGetText(7), "r\xC3\xA9ndu \xE2\x82\xAC");
}

// A screen reader reads the same names and relations whichever accessible
// it asks for first, and whether it asked before the program gave them.
TEST_F(ControlsTest, AccessibleNamesAndRelationsAreThereWheneverTheAccessiblesAreMade) {
  // GTK makes a widget's accessible when it is first asked for, so the order of the first calls is
  // what tells these cases apart.
  enum class Order { ControlFirst, LabelFirst, MadeBeforeTheNames };
  const struct {
    const char* what;
    Order order;
  } cases[] = {
      {"the check box's first", Order::ControlFirst},
      {"the label's first", Order::LabelFirst},
      {"both made before the names are given", Order::MadeBeforeTheNames},
  };
  const auto accessible = [](int id) { return gtk_widget_get_accessible(ControlWidget(id)); };
  // The targets of `from`'s relation of `type`, as numbers of controls.
  const auto targets = [&](int from, AtkRelationType type, const std::vector<int>& ids) {
    std::vector<int> found;
    // The set comes with a reference that is released below; the relation and its target list
    // belong to it and are not freed here.
    AtkRelationSet* set = atk_object_ref_relation_set(accessible(from));
    if (AtkRelation* relation = atk_relation_set_get_relation_by_type(set, type)) {
      GPtrArray* list = atk_relation_get_target(relation);
      // A target listed twice would be found twice, so comparing with a single number also shows
      // that it appears only once.
      for (guint i = 0; i < list->len; ++i)
        for (int id : ids)
          if (g_ptr_array_index(list, i) == accessible(id)) found.push_back(id);
    }
    g_object_unref(set);
    return found;
  };
  // Never reset between the cases: they use 10 to 12, 13 to 15 and 16 to 18, so each gets new
  // widgets whose accessibles have not been made yet.
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int check = id++, label = id++, button = id++;
    CheckBoxCreate(check, 10, 10, 15, 15, "");
    LabelCreate(label, 30, 10, 90, 20, "Half FPS");
    ButtonCreate(button, 10, 40, 20, 20, "...");
    if (c.order == Order::MadeBeforeTheNames)
      for (int made : {check, label, button}) gtk_widget_get_accessible(ControlWidget(made));
    ControlSetLabelledBy(check, label);
    ControlSetAccessibleName(button, "Choose the output file");
    gui::Settle(50);
    // Must stay ahead of the name checks, which ask for the check box's accessible first and would
    // turn this case into the other one.
    if (c.order == Order::LabelFirst) {
      EXPECT_EQ(targets(label, ATK_RELATION_LABEL_FOR, {check, button}), std::vector<int>{check});
    }
    // The check box has no text of its own, so this name can only come from its label.
    EXPECT_STREQ(atk_object_get_name(accessible(check)), "Half FPS");
    EXPECT_STREQ(atk_object_get_name(accessible(button)), "Choose the output file");
    EXPECT_STREQ(atk_object_get_name(accessible(label)), "Half FPS");
    EXPECT_EQ(targets(check, ATK_RELATION_LABELLED_BY, {label, button}), std::vector<int>{label});
    EXPECT_EQ(targets(label, ATK_RELATION_LABEL_FOR, {check, button}), std::vector<int>{check});
    // Giving a name alone creates no relation.
    EXPECT_TRUE(targets(button, ATK_RELATION_LABELLED_BY, {check, label}).empty());
  }
}

}  // namespace
