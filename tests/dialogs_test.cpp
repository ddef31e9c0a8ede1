// The message box and the file choosers, driven for real inside a private X
// server: a timeout finds the open dialog, reads it back and answers it with
// clicks and keys, while the test's main flow sits in the blocking call.
// Any GLib or GTK warning or critical during a test fails it.

#include "desktop/dialogs.h"
#include "desktop/controls.h"
#include "desktop/window.h"

#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
// After gtest: Xlib's None and Bool macros would break its headers.
#include <gdk/gdkx.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Warnings are failures
// ---------------------------------------------------------------------------
std::vector<std::string> g_logged;

void RecordLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    g_logged.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
  }
}

// Structured messages bypass the handler above; catch them too.
GLogWriterOutput RecordStructured(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  const char* message = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::string(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (std::string(fields[i].key) == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  RecordLog(domain, level, message, nullptr);
  return G_LOG_WRITER_HANDLED;
}

class ToolkitEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_log_set_default_handler(RecordLog, nullptr);
    g_log_set_writer_func(RecordStructured, nullptr, nullptr);
    static char name[] = "dialogs_test";
    static char* args[] = {name, nullptr};
    int argc = 1;
    char** argv = args;
    ToolkitInit(&argc, &argv);
    WindowsInit();
    ControlsInit();
  }
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// ---------------------------------------------------------------------------
// Driving a dialog from inside its own loop
// ---------------------------------------------------------------------------
// Where the dialog under test last stood on screen, and for how many ticks.
struct Settling {
  GtkWidget* dialog = nullptr;
  gint x = 0, y = 0;
  int ticks = 0;
};
Settling g_settling;

// Calls `step` every 20 ms until it returns true. A run that does not end
// within ten seconds, because a step never finishes or its answer never
// reached the dialog, fails the test and destroys every dialog, so that the
// blocking call under test returns instead of hanging the run. Stops when it
// goes out of scope.
class Driver {
 public:
  explicit Driver(std::function<bool()> step) : step_(std::move(step)) {
    g_settling = Settling{};
    ticker_ = g_timeout_add(20, &Driver::Tick, this);
    deadline_ = g_timeout_add(10000, &Driver::Expire, this);
  }
  ~Driver() {
    if (ticker_) g_source_remove(ticker_);
    if (deadline_) g_source_remove(deadline_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  bool finished() const { return ticker_ == 0 && !timedOut_; }

 private:
  static gboolean Tick(gpointer data) {
    Driver* self = static_cast<Driver*>(data);
    if (!self->step_()) return TRUE;
    self->ticker_ = 0;
    return FALSE;
  }
  static gboolean Expire(gpointer data) {
    Driver* self = static_cast<Driver*>(data);
    ADD_FAILURE() << (self->ticker_ ? "the dialog never reached the state the test waits for"
                                    : "the dialog ignored the test's answer");
    if (self->ticker_) g_source_remove(self->ticker_);
    self->ticker_ = 0;
    self->deadline_ = 0;
    self->timedOut_ = true;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_DIALOG(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(all);
    return FALSE;
  }

  std::function<bool()> step_;
  guint ticker_ = 0;
  guint deadline_ = 0;
  bool timedOut_ = false;
};

// The one mapped dialog on screen of the wanted kind, or null.
GtkWidget* OpenDialog(bool fileChooser) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
    if (static_cast<bool>(GTK_IS_FILE_CHOOSER_DIALOG(w)) == fileChooser) found = w;
  }
  g_list_free(all);
  return found;
}

void CollectWidgets(GtkWidget* widget, gpointer out) {
  static_cast<std::vector<GtkWidget*>*>(out)->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), CollectWidgets, out);
}

// Every widget under `root` of the given type, internal children included.
std::vector<GtkWidget*> WidgetsOfType(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> all;
  CollectWidgets(root, &all);
  std::vector<GtkWidget*> wanted;
  for (GtkWidget* w : all) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) wanted.push_back(w);
  }
  return wanted;
}

// The buttons of a dialog's button area, left to right as laid out.
std::vector<GtkWidget*> ButtonsLeftToRight(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  for (GList* l = children; l; l = l->next) {
    if (GTK_IS_BUTTON(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      buttons.push_back(GTK_WIDGET(l->data));
    }
  }
  g_list_free(children);
  std::stable_sort(buttons.begin(), buttons.end(), [](GtkWidget* a, GtkWidget* b) {
    GtkAllocation aa, ba;
    gtk_widget_get_allocation(a, &aa);
    gtk_widget_get_allocation(b, &ba);
    return aa.x < ba.x;
  });
  return buttons;
}

std::vector<std::string> StockNames(const std::vector<GtkWidget*>& buttons) {
  std::vector<std::string> names;
  names.reserve(buttons.size());
  for (GtkWidget* b : buttons) names.push_back(gtk_button_get_label(GTK_BUTTON(b)));
  return names;
}

// A dialog counts as laid out once it is mapped, has its size and has kept
// the same place on screen for a few ticks: until the window manager has
// placed it, its position and what lies under the pointer still change.
bool LaidOut(GtkWidget* dialog) {
  if (!dialog || !gtk_widget_get_mapped(dialog)) return false;
  GtkAllocation a;
  gtk_widget_get_allocation(dialog, &a);
  if (a.width <= 1 || a.height <= 1) return false;
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(dialog), &x, &y);
  if (dialog != g_settling.dialog || x != g_settling.x || y != g_settling.y) {
    g_settling = Settling{dialog, x, y, 0};
  }
  return ++g_settling.ticks >= 3;
}

void PressKey(GtkWidget* window, guint keyval) {
  GdkWindow* w = gtk_widget_get_window(window);
  gdk_test_simulate_key(w, -1, -1, keyval, GdkModifierType(0), GDK_KEY_PRESS);
  gdk_test_simulate_key(w, -1, -1, keyval, GdkModifierType(0), GDK_KEY_RELEASE);
}

// A pointer click: the pointer moves onto the button, so that the button
// sees it enter as it would from a person's mouse, then press and release.
// false, with nothing pressed, while the window manager is still placing the
// window and the pointer did not land on the button; the caller tries again.
bool ClickButton(GtkWidget* button) {
  GdkWindow* w = gtk_button_get_event_window(GTK_BUTTON(button));
  GtkAllocation a;
  gtk_widget_get_allocation(button, &a);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(w, &ox, &oy);
  gdk_display_warp_pointer(gdk_drawable_get_display(w), gdk_drawable_get_screen(w), ox + a.width / 2,
                           oy + a.height / 2);
  gdk_display_sync(gdk_drawable_get_display(w));
  ToolkitRunPending();
  if (!GTK_BUTTON(button)->in_button) return false;
  gdk_test_simulate_button(w, a.width / 2, a.height / 2, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
  gdk_test_simulate_button(w, a.width / 2, a.height / 2, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
  return true;
}

// _MOTIF_WM_HINTS of a realized window: {flags, functions, decorations, ...}.
std::vector<long> MotifHints(GtkWidget* window) {
  GdkAtom atom = gdk_atom_intern("_MOTIF_WM_HINTS", FALSE);
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<long> hints;
  if (gdk_property_get(gtk_widget_get_window(window), atom, atom, 0, 5L * 4, FALSE, &type, &format, &length, &data) &&
      format == 32) {
    // The length asked for counts 32-bit items in bytes; format-32 data
    // comes back as longs, as from Xlib, and its length in their bytes.
    const long* items = reinterpret_cast<const long*>(data);
    hints.assign(items, items + length / static_cast<gint>(sizeof(long)));
  }
  g_free(data);
  return hints;
}

// Drains the pending stack and whatever the toolkit still has to deliver,
// returning the events in the order they were handed out.
struct Handed {
  int code, control, window, subtype;
};
std::vector<Handed> DrainEvents() {
  std::vector<Handed> out;
  for (int idle = 0; idle < 20;) {
    const int code = EventWait(0);
    if (code > 0) {
      out.push_back({code, EventControlId(), EventWindowId(), EventSubtype()});
      idle = 0;
    } else {
      ++idle;
      g_usleep(5000);
    }
  }
  return out;
}

class DialogsTest : public testing::Test {
 protected:
  void SetUp() override { g_logged.clear(); }
  void TearDown() override {
    ToolkitRunPending();
    for (const std::string& m : g_logged) ADD_FAILURE() << "logged: " << m;
  }
};

// ---------------------------------------------------------------------------
// Message box
// ---------------------------------------------------------------------------
struct BoxCase {
  int flags;
  std::vector<std::string> stock;
  std::vector<int> results;
  int width;
  int focused;  // index of the initially focused button, -1 for none
};

const BoxCase kBoxCases[] = {
    {0, {"gtk-ok"}, {1}, 100, 0},
    {1, {"gtk-yes", "gtk-no"}, {6, 7}, 250, 0},
    {2, {"gtk-yes", "gtk-no", "gtk-cancel"}, {6, 7, 2}, 300, -1},
    {3, {"gtk-yes", "gtk-no"}, {6, 7}, 250, 0},  // bit 0 wins over bit 1
    {4, {"gtk-ok"}, {1}, 100, 0},                // other bits are ignored
    {-2, {"gtk-yes", "gtk-no", "gtk-cancel"}, {6, 7, 2}, 300, -1},
};

TEST_F(DialogsTest, MessageBoxLooksAsItsFlagsSay) {
  for (const BoxCase& c : kBoxCases) {
    for (size_t pick = 0; pick < c.stock.size(); ++pick) {
      SCOPED_TRACE("flags " + std::to_string(c.flags) + ", button " + std::to_string(pick));
      Driver driver([&]() {
        GtkWidget* d = OpenDialog(false);
        if (!LaidOut(d)) return false;
        const std::vector<GtkWidget*> buttons = ButtonsLeftToRight(d);
        EXPECT_EQ(StockNames(buttons), c.stock);
        gint w = 0, h = 0;
        gtk_window_get_default_size(GTK_WINDOW(d), &w, &h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, 50);
        EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(d)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), nullptr);
        if (buttons.size() == c.stock.size()) {
          EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(d)), c.focused >= 0 ? buttons[c.focused] : nullptr);
        }
        return pick < buttons.size() && ClickButton(buttons[pick]);
      });
      EXPECT_EQ(ShowMessage("Question", "Go on?", c.flags), c.results[pick]);
      EXPECT_TRUE(driver.finished());
      EXPECT_EQ(OpenDialog(false), nullptr) << "the box outlived its call";
    }
  }
}

TEST_F(DialogsTest, MessageBoxShowsItsTextPaddedCentredWithItsHints) {
  // A text that is not UTF-8 is read as ISO-8859-15, whose 0xA4 is the euro
  // sign: the text must reach GTK converted.
  const std::string text = "Line one\nPrice: 5\xA4 <b>not bold</b>";
  Driver driver([&]() {
    GtkWidget* d = OpenDialog(false);
    if (!LaidOut(d)) return false;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Extension Check! \xE2\x82\xAC");
    const std::vector<GtkWidget*> labels = WidgetsOfType(gtk_dialog_get_content_area(GTK_DIALOG(d)), GTK_TYPE_LABEL);
    // The stock buttons carry labels of their own, in the button area.
    std::vector<GtkWidget*> own;
    for (GtkWidget* l : labels) {
      if (gtk_widget_get_parent(l) == gtk_dialog_get_content_area(GTK_DIALOG(d))) own.push_back(l);
    }
    EXPECT_EQ(own.size(), 1u);
    if (own.size() == 1) {
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(own[0])), "Line one\nPrice: 5\xE2\x82\xAC <b>not bold</b>");
      EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(own[0])));
      gint xpad = 0, ypad = 0;
      gtk_misc_get_padding(GTK_MISC(own[0]), &xpad, &ypad);
      EXPECT_EQ(xpad, 10);
      EXPECT_EQ(ypad, 10);
    }

    const std::vector<long> hints = MotifHints(d);
    EXPECT_EQ(hints.size(), 5u);
    if (hints.size() >= 3) {
      EXPECT_EQ(hints[0] & 3, 3) << "both functions and decorations are hinted";
      EXPECT_EQ(hints[1], 12) << "functions: move and minimise";
      EXPECT_EQ(hints[2], 58) << "decorations: border, title, menu, minimise";
    }

    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(d), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(d, &a);
    GdkScreen* screen = gtk_widget_get_screen(d);
    const int dx = x + a.width / 2 - gdk_screen_get_width(screen) / 2;
    const int dy = y + a.height / 2 - gdk_screen_get_height(screen) / 2;
    // The frame the window manager adds may shift the client area a little.
    EXPECT_LE(std::abs(dx), 20) << "x " << x << ", width " << a.width;
    EXPECT_LE(std::abs(dy), 40) << "y " << y << ", height " << a.height;

    return ClickButton(ButtonsLeftToRight(d).at(0));
  });
  EXPECT_EQ(ShowMessage("Extension Check! \xA4", text, 0), MessageOk);
}

TEST_F(DialogsTest, KeysOnTheFocusedOkAnswerOne) {
  for (const guint key : {guint(GDK_Return), guint(GDK_space), guint(GDK_KP_Enter)}) {
    SCOPED_TRACE(gdk_keyval_name(key));
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(false);
      if (!LaidOut(d)) return false;
      PressKey(d, key);
      return true;
    });
    EXPECT_EQ(ShowMessage("Keys", "Press a key", 0), MessageOk);
  }
}

// The window manager offers no close for the box, but it can still go away
// without an answer: destroyed by other means, or closed by Escape.
TEST_F(DialogsTest, MessageBoxGoneWithoutAnswerGivesZero) {
  const std::function<void(GtkWidget*)> ends[] = {
      [](GtkWidget* d) { gtk_widget_destroy(d); },
      [](GtkWidget* d) { PressKey(d, GDK_Escape); },
  };
  for (const int flags : {0, 1, 2}) {
    for (size_t e = 0; e < 2; ++e) {
      SCOPED_TRACE("flags " + std::to_string(flags) + (e ? ", Escape" : ", destroyed"));
      Driver driver([&]() {
        GtkWidget* d = OpenDialog(false);
        if (!LaidOut(d)) return false;
        ends[e](d);
        return true;
      });
      EXPECT_EQ(ShowMessage("Gone", "Never answered", flags), MessageClosed);
      EXPECT_EQ(OpenDialog(false), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// The message box and the main window
// ---------------------------------------------------------------------------
class MainWindowTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    window_ = WindowOpen(0, 268, 22, 270, 485, "Zanfi", 108);
    ASSERT_NE(window_, nullptr);
    ASSERT_NE(ControlContainerSelect(window_), nullptr);
    render_ = ButtonCreate(39, 10, 10, 120, 30, "RENDER");
    browse_ = ButtonCreate(8, 10, 60, 120, 30, "...");
    ASSERT_NE(render_, nullptr);
    ASSERT_NE(browse_, nullptr);
    DrainEvents();
  }
  void TearDown() override {
    WindowsCloseAll();
    DrainEvents();
    DialogsTest::TearDown();
  }

  static std::vector<int> ClickedControls(const std::vector<Handed>& events) {
    std::vector<int> ids;
    for (const Handed& e : events) {
      if (e.code == ControlEvent && e.subtype == Clicked) ids.push_back(e.control);
    }
    return ids;
  }

  WidgetHandle window_ = nullptr;
  WidgetHandle render_ = nullptr;
  WidgetHandle browse_ = nullptr;
};

TEST_F(MainWindowTest, ClicksWhileTheBoxIsOpenAreQueuedNewestFirst) {
  int phase = 0;
  Driver driver([&]() {
    GtkWidget* d = OpenDialog(false);
    if (!LaidOut(d)) return false;
    // Real pointer clicks through the X server: a modal box would divert
    // them to itself and the main window would never see them.
    GtkWidget* const order[] = {render_, browse_, render_, ButtonsLeftToRight(d).at(0)};
    if (ClickButton(order[phase])) ++phase;
    return phase == 4;
  });
  EXPECT_EQ(ShowMessage("Extension Check!", "Busy", 0), MessageOk);
  EXPECT_EQ(ClickedControls(DrainEvents()), (std::vector<int>{39, 8, 39}));
}

TEST_F(MainWindowTest, CloseRequestWhileTheBoxIsOpenWaitsOnTheStack) {
  bool asked = false;
  Driver driver([&]() {
    GtkWidget* d = OpenDialog(false);
    if (!LaidOut(d)) return false;
    if (!asked) {
      // The request a window manager sends for the close button.
      GdkEvent* request = gdk_event_new(GDK_CLIENT_EVENT);
      request->client.message_type = gdk_atom_intern("WM_PROTOCOLS", FALSE);
      request->client.data_format = 32;
      request->client.data.l[0] = static_cast<long>(gdk_x11_atom_to_xatom(gdk_atom_intern("WM_DELETE_WINDOW", FALSE)));
      request->client.data.l[1] = 0;
      gdk_event_send_client_message(request, GDK_WINDOW_XID(gtk_widget_get_window(window_)));
      gdk_event_free(request);
      asked = true;
    }
    return ClickButton(ButtonsLeftToRight(d).at(0));
  });
  EXPECT_EQ(ShowMessage("Extension Check!", "Busy", 0), MessageOk);
  // Nothing more is done to the program: the request is already waiting on
  // the stack and the next waits hand it out without the toolkit. Only the
  // window's own focus or placement reports, made as the box went away, may
  // stand above it.
  int requests = 0;
  while (EventNewestCode() != 0) {
    const int code = EventWait(-1);
    if (code == CloseRequest) {
      ++requests;
      EXPECT_EQ(EventControlId(), 0);
      EXPECT_EQ(EventWindowId(), 0);
      EXPECT_EQ(EventSubtype(), 0);
      break;
    }
    EXPECT_TRUE(code == WindowActivated || code == WindowDeactivated || code == WindowMoved || code == WindowResized ||
                code == PointerMoved)
        << "event " << code << " above the close request";
  }
  EXPECT_EQ(requests, 1) << "the close request waited on the stack";
  int more = 0;
  for (const Handed& e : DrainEvents()) more += e.code == CloseRequest;
  EXPECT_EQ(more, 0) << "one request was made, one is handed out";
  EXPECT_NE(WindowHandle(0), nullptr) << "a close request closes nothing";
}

// ---------------------------------------------------------------------------
// File choosers
// ---------------------------------------------------------------------------
const char* const kExecutablePatterns = "Executable (*.*)|*.*;";
const char* const kInputPatterns = "Anime Studio File (*.anme)|*.anme;*.moho";
const char* const kOutputPatterns =
    "PNG (*.png)|*.png|JPEG (*.jpg)|*.jpg|BMP (*.bmp)|*.bmp|TARGA (*.tga)|*.tga|"
    "Macromedia Flash (*.swf)|*.swf;";

// A fresh folder with the given files, removed afterwards.
class Folder {
 public:
  explicit Folder(const std::vector<std::string>& files) {
    char templ[] = "/tmp/zanfi-dialogs-XXXXXX";
    path_ = mkdtemp(templ) ? templ : "";
    for (const std::string& f : files) {
      const int fd = open((path_ + "/" + f).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) close(fd);
      files_.push_back(f);
    }
  }
  ~Folder() {
    for (const std::string& f : files_) unlink((path_ + "/" + f).c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

std::string CurrentFolder(GtkWidget* chooser) {
  gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  std::string s = f ? f : "";
  g_free(f);
  return s;
}

std::string ChosenName(GtkWidget* chooser) {
  gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  std::string s = f ? f : "";
  g_free(f);
  return s;
}

// The visible, editable entry of a chooser: the name entry in save mode,
// the location entry in open mode once typing has opened it.
GtkWidget* VisibleEntry(GtkWidget* chooser) {
  for (GtkWidget* e : WidgetsOfType(chooser, GTK_TYPE_ENTRY)) {
    if (gtk_widget_get_mapped(e) && gtk_editable_get_editable(GTK_EDITABLE(e))) return e;
  }
  return nullptr;
}

GtkWidget* ResponseButton(GtkWidget* chooser, int response) {
  return gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response);
}

struct ChooserCase {
  const char* title;
  const char* patterns;
  bool save;
  std::vector<std::string> filters;
};

const ChooserCase kChoosers[] = {
    {"Locate Anime Studio's Executable", kExecutablePatterns, false, {"Executable (*.*)"}},
    {"Open File...", kInputPatterns, false, {"Anime Studio File (*.anme)"}},
    {"Save As...",
     kOutputPatterns,
     true,
     {"PNG (*.png)", "JPEG (*.jpg)", "BMP (*.bmp)", "TARGA (*.tga)", "Macromedia Flash (*.swf)"}},
    {"No filters", "", false, {}},
    {"Description only", "Nothing here", true, {}},
};

TEST_F(DialogsTest, ChooserOffersItsButtonsAndFiltersAndCancelGivesEmpty) {
  for (const ChooserCase& c : kChoosers) {
    SCOPED_TRACE(c.title);
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(true);
      if (!LaidOut(d)) return false;
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), c.title);
      EXPECT_EQ(gtk_file_chooser_get_action(chooser),
                c.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN);
      EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
      EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), nullptr);

      const std::vector<GtkWidget*> buttons = ButtonsLeftToRight(d);
      EXPECT_EQ(StockNames(buttons), (std::vector<std::string>{"gtk-cancel", c.save ? "gtk-save" : "gtk-open"}));
      GtkWidget* accept = ResponseButton(d, GTK_RESPONSE_ACCEPT);
      GtkWidget* cancel = ResponseButton(d, GTK_RESPONSE_CANCEL);
      EXPECT_NE(accept, nullptr);
      EXPECT_NE(cancel, nullptr);
      if (accept) {
        EXPECT_TRUE(gtk_widget_has_default(accept)) << "Enter accepts";
      }

      std::vector<std::string> names;
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      for (GSList* l = filters; l; l = l->next) {
        names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
      }
      EXPECT_EQ(names, c.filters);
      EXPECT_EQ(gtk_file_chooser_get_filter(chooser), filters ? GTK_FILE_FILTER(filters->data) : nullptr);
      g_slist_free(filters);

      return cancel && ClickButton(cancel);
    });
    EXPECT_EQ((c.save ? FileDialogSave : FileDialogOpen)(c.title, "C:\\", c.patterns, 0), "");
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(OpenDialog(true), nullptr) << "the chooser outlived its call";
  }
}

// What each filter of the front end's strings lets through, asked of the
// filter itself as the chooser asks it for every name in a folder.
struct FilterCase {
  const char* patterns;
  int filter;
  const char* name;
  bool shown;
};

const FilterCase kFilterCases[] = {
    {kExecutablePatterns, 0, "AnimeStudio", true},  // no dot at all
    {kExecutablePatterns, 0, "studio.bin", true},
    {kExecutablePatterns, 0, ".hidden", true},
    {kInputPatterns, 0, "scene.anme", true},
    {kInputPatterns, 0, "scene.moho", true},
    {kInputPatterns, 0, "scene.ANME", false},  // globs are case-sensitive
    {kInputPatterns, 0, "scene.anme.bak", false},
    {kInputPatterns, 0, "scene", false},
    {kOutputPatterns, 0, "a.png", true},
    {kOutputPatterns, 0, "a.jpg", false},
    {kOutputPatterns, 1, "a.jpg", true},
    {kOutputPatterns, 1, "a.jpeg", false},
    {kOutputPatterns, 2, "a.bmp", true},
    {kOutputPatterns, 3, "a.tga", true},
    {kOutputPatterns, 3, "a.png", false},
    {kOutputPatterns, 4, "a.swf", true},
    {kOutputPatterns, 4, "a", false},
    {"Longer|x*.*", 0, "xfile", false},  // only the exact "*.*" is widened
    {"Longer|x*.*", 0, "x.y", true},
};

TEST_F(DialogsTest, FiltersShowWhatTheirPatternsMatch) {
  for (const char* patterns : {kExecutablePatterns, kInputPatterns, kOutputPatterns, "Longer|x*.*"}) {
    SCOPED_TRACE(patterns);
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(true);
      if (!LaidOut(d)) return false;
      GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
      for (const FilterCase& c : kFilterCases) {
        if (std::string(c.patterns) != patterns) continue;
        GtkFileFilter* filter = static_cast<GtkFileFilter*>(g_slist_nth_data(filters, c.filter));
        EXPECT_NE(filter, nullptr) << "filter " << c.filter;
        if (!filter) continue;
        GtkFileFilterInfo info = {};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        EXPECT_EQ(static_cast<bool>(gtk_file_filter_filter(filter, &info)), c.shown)
            << "filter " << c.filter << ", name " << c.name;
      }
      g_slist_free(filters);
      return ClickButton(ResponseButton(d, GTK_RESPONSE_CANCEL));
    });
    EXPECT_EQ(FileDialogOpen("Filters", "", patterns, 0), "");
  }
}

TEST_F(DialogsTest, ChooserDestroyedOtherwiseGivesEmpty) {
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "open");
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(true);
      if (!LaidOut(d)) return false;
      gtk_widget_destroy(d);
      return true;
    });
    EXPECT_EQ((save ? FileDialogSave : FileDialogOpen)("Gone", "", kInputPatterns, 0), "");
  }
}

// Types a full path where a person would: "/" in the open chooser opens its
// location entry; the save chooser has its name entry in view. Then Enter.
bool TypePathAndEnter(GtkWidget* chooser, const std::string& path, int& phase) {
  const bool save = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)) == GTK_FILE_CHOOSER_ACTION_SAVE;
  if (phase == 0) {
    ++phase;
    if (!save) {
      PressKey(chooser, GDK_slash);
      return false;
    }
  }
  GtkWidget* entry = VisibleEntry(chooser);
  if (!entry) return false;
  gtk_widget_grab_focus(entry);
  gtk_entry_set_text(GTK_ENTRY(entry), path.c_str());
  gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  PressKey(chooser, GDK_Return);
  return true;
}

// Names in any language come back exactly as the file system holds them.
const char* const kChosen[] = {
    "scene.anme",
    "caf\xC3\xA9.anme",
    "cost\xE2\x82\xAC.anme",
    "\xD0\xA8\xD0\xB0\xD0\xB3.anme",
    "\xE6\xAD\xA9\xE3\x81\x8F cycle.anme",
    "\xF0\x9D\x84\x9E.anme",
};

TEST_F(DialogsTest, OpenChooserGivesTheFullPathTyped) {
  for (const std::string name : kChosen) {
    SCOPED_TRACE(name);
    Folder folder({name});
    int phase = 0;
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(true);
      if (!LaidOut(d)) return false;
      return TypePathAndEnter(d, folder.path() + "/" + name, phase);
    });
    EXPECT_EQ(FileDialogOpen("Open File...", folder.path() + "/", kInputPatterns, 0), folder.path() + "/" + name);
    EXPECT_TRUE(driver.finished());
  }
}

// A name from a file system that is not UTF-8 is picked in the list, as
// a person clicks it: the chooser's answer is its bytes on disk.
TEST_F(DialogsTest, NameThatIsNotUtf8ComesBackAsItsBytes) {
  const std::string latin1 = "caf\xE9.anme";
  Folder folder({latin1});
  const std::string onDisk = folder.path() + "/" + latin1;
  // Typing a path (the tests above) leaves the chooser showing its location
  // entry, whose text then stands for the choice, and the entry holds only
  // UTF-8. A person picks such a name from the list.
  gchar* folderOfSettings = g_build_filename(g_get_user_config_dir(), "gtk-2.0", nullptr);
  g_mkdir_with_parents(folderOfSettings, 0700);
  gchar* settings = g_build_filename(folderOfSettings, "gtkfilechooser.ini", nullptr);
  g_free(folderOfSettings);
  ASSERT_TRUE(g_file_set_contents(settings, "[Filechooser Settings]\nLocationMode=path-bar\n", -1, nullptr));
  g_free(settings);
  Driver driver([&]() {
    GtkWidget* d = OpenDialog(true);
    if (!LaidOut(d) || CurrentFolder(d) != folder.path()) return false;
    // The listing fills in the background; pick the name once it is there.
    if (ChosenName(d) != onDisk) {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), onDisk.c_str());
      return false;
    }
    return ClickButton(ResponseButton(d, GTK_RESPONSE_ACCEPT));
  });
  EXPECT_EQ(FileDialogOpen("Open File...", folder.path() + "/", kInputPatterns, 0), onDisk);
  EXPECT_TRUE(driver.finished());
}

TEST_F(DialogsTest, DefaultPathEndingInSlashOpensThatFolder) {
  Folder folder({"scene.anme"});
  Driver driver([&]() {
    GtkWidget* d = OpenDialog(true);
    if (!LaidOut(d) || CurrentFolder(d) != folder.path()) return false;
    return ClickButton(ResponseButton(d, GTK_RESPONSE_CANCEL));
  });
  EXPECT_EQ(FileDialogOpen("Open File...", folder.path() + "/", kInputPatterns, 0), "");
  EXPECT_TRUE(driver.finished());
}

// Any other default path is a file name to select: the full path of an
// existing file opens its folder with it selected, and "C:\", relative and
// without "/", names a file in the working folder. Accepting the selection
// as it stands shows which file the chooser was handed.
TEST_F(DialogsTest, OtherDefaultPathIsHandedOverAsFileName) {
  Folder folder({"C:\\", "scene.anme"});
  char* before = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  struct Case {
    std::string defaultPath;
    const char* patterns;
    std::string selected;
  };
  const Case cases[] = {
      {"C:\\", kExecutablePatterns, folder.path() + "/C:\\"},
      {folder.path() + "/scene.anme", kInputPatterns, folder.path() + "/scene.anme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultPath);
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(true);
      if (!LaidOut(d) || ChosenName(d) != c.selected) return false;
      EXPECT_EQ(CurrentFolder(d), folder.path());
      return ClickButton(ResponseButton(d, GTK_RESPONSE_ACCEPT));
    });
    EXPECT_EQ(FileDialogOpen("Locate Anime Studio's Executable", c.defaultPath, c.patterns, 0), c.selected);
    EXPECT_TRUE(driver.finished());
  }
  EXPECT_EQ(chdir(before), 0);
  free(before);
}

// The save chooser takes the name as typed: whatever filter is picked adds
// no extension, and an existing file is returned without a question.
TEST_F(DialogsTest, SaveChooserTakesTheNameAsTyped) {
  Folder folder({"existing.png"});
  struct Case {
    const char* what;
    std::string typed;
    int pickedFilter;
  };
  const Case cases[] = {
      {"existing file, no question", "existing.png", 0},
      {"no extension, none added", "picture", 1},
      {"other extension than the picked filter", "picture.bmp", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int phase = 0;
    Driver driver([&]() {
      GtkWidget* d = OpenDialog(true);
      if (!LaidOut(d) || CurrentFolder(d) != folder.path()) return false;
      if (phase == 0) {
        GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(d), GTK_FILE_FILTER(g_slist_nth_data(filters, c.pickedFilter)));
        g_slist_free(filters);
      }
      return TypePathAndEnter(d, c.typed, phase);
    });
    EXPECT_EQ(FileDialogSave("Save As...", folder.path() + "/", kOutputPatterns, 0), folder.path() + "/" + c.typed);
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(OpenDialog(false), nullptr) << "no question was asked";
  }
}

}  // namespace
