// Dialogs over GTK+ 2. See dialogs.h for the interface.
//
// The message box runs its own loop and is deliberately not modal, so that
// clicks on the main window made while it is open land on the pending stack
// of window.h instead of being lost. The file choosers use GTK's modal run.
// Every text crosses to GTK through TextToToolkit and back through
// TextFromToolkit.
#include "desktop/dialogs.h"

#include "desktop/pattern_string.h"
#include "desktop/window.h"

#include <gtk/gtk.h>

namespace {

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
// The service keeps nothing between calls. What one open message box needs
// lives in a record on the stack of its ShowMessage call, handed to the
// signal handlers as their data, so that a box opened from inside another
// box's loop cannot disturb the outer one.
enum class BoxState { Open, Answered, Destroyed };

struct MessageBox {
  int result = MessageClosed;
  BoxState state = BoxState::Open;
};

struct ButtonRow {
  const char* stock;
  int result;
};

// Window-manager hints of the box: border, title, window menu and minimise;
// move and minimise only, so that the box can be neither closed nor resized
// from its frame and is answered by its buttons.
constexpr GdkWMDecoration kBoxDecorations =
    static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU | GDK_DECOR_MINIMIZE);
constexpr GdkWMFunction kBoxFunctions = static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE);

constexpr int kLabelPadding = 10;
const char* const kResultKey = "zanfi-message-result";

}  // namespace

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
static void OnBoxButtonClicked(GtkButton* button, gpointer data);
static void OnBoxDestroyed(GtkWidget* widget, gpointer data);
static std::string RunFileChooser(GtkFileChooserAction action, const char* acceptStock, const std::string& title,
                                  const std::string& defaultPath, const std::string& patterns);

static void OnBoxButtonClicked(GtkButton* button, gpointer data) {
  MessageBox* box = static_cast<MessageBox*>(data);
  if (box->state != BoxState::Open) return;
  box->result = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), kResultKey));
  box->state = BoxState::Answered;
}

static void OnBoxDestroyed(GtkWidget*, gpointer data) {
  MessageBox* box = static_cast<MessageBox*>(data);
  // Our own destroy after an answer must not turn the answer into "closed".
  if (box->state == BoxState::Open) box->state = BoxState::Destroyed;
}

static std::string RunFileChooser(GtkFileChooserAction action, const char* acceptStock, const std::string& title,
                                  const std::string& defaultPath, const std::string& patterns) {
  const std::string titleUtf8 = TextToToolkit(title);
  const std::string pathUtf8 = TextToToolkit(defaultPath);
  const std::string patternsUtf8 = TextToToolkit(patterns);

  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(titleUtf8.c_str(), nullptr, action, GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL,
                                  acceptStock, GTK_RESPONSE_ACCEPT, static_cast<const char*>(nullptr));
  if (!dialog) return std::string();
  // If something else destroys the dialog while it runs, our reference keeps
  // the object alive for the destroy and unref below.
  g_object_ref(dialog);

  GtkDialog* asDialog = GTK_DIALOG(dialog);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(asDialog, GTK_RESPONSE_ACCEPT);
  // The name is taken exactly as the user left it; choosing an existing file
  // to write over is the user's decision, asked nowhere else either.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);

  if (!pathUtf8.empty()) {
    if (pathUtf8.back() == '/') {
      gtk_file_chooser_set_current_folder(chooser, pathUtf8.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, pathUtf8.c_str());
    }
  }

  // With no filter chosen yet, GTK makes the first one added current.
  for (const FileFilterSpec& row : PatternStringParse(patternsUtf8)) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, row.name.c_str());
    for (const std::string& pattern : row.patterns) {
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }

  std::string chosen;
  if (gtk_dialog_run(asDialog) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    chosen = TextFromToolkit(name);
    g_free(name);
  }
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return chosen;
}

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------
int ShowMessage(const std::string& title, const std::string& text, int flags) {
  static constexpr ButtonRow kYesNo[] = {{GTK_STOCK_YES, MessageYes}, {GTK_STOCK_NO, MessageNo}};
  static constexpr ButtonRow kYesNoCancel[] = {
      {GTK_STOCK_YES, MessageYes}, {GTK_STOCK_NO, MessageNo}, {GTK_STOCK_CANCEL, MessageCancel}};
  static constexpr ButtonRow kOk[] = {{GTK_STOCK_OK, MessageOk}};

  GtkWidget* dialog = gtk_dialog_new();
  if (!dialog) return MessageClosed;
  MessageBox box;

  const std::string textUtf8 = TextToToolkit(text);
  const std::string titleUtf8 = TextToToolkit(title);
  // A plain label, not markup, so that the text shows as written and its
  // line breaks start new lines.
  GtkWidget* label = gtk_label_new(textUtf8.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), titleUtf8.c_str());
  g_signal_connect(dialog, "destroy", G_CALLBACK(OnBoxDestroyed), &box);

  // Bit 0 wins over bit 1; the other bits mean nothing.
  const ButtonRow* rows = kOk;
  size_t count = 1;
  int width = 100;
  bool focusFirst = true;
  if (flags & 1) {
    rows = kYesNo;
    count = 2;
    width = 250;
  } else if (flags & 2) {
    rows = kYesNoCancel;
    count = 3;
    width = 300;
    focusFirst = false;
  }

  GtkWidget* first = nullptr;
  for (size_t i = 0; i < count; ++i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), rows[i].stock, rows[i].result);
    g_object_set_data(G_OBJECT(button), kResultKey, GINT_TO_POINTER(rows[i].result));
    g_signal_connect(button, "clicked", G_CALLBACK(OnBoxButtonClicked), &box);
    if (!first) first = button;
  }
  // The box's sizes are reference pixels, as the main window's are.
  gtk_window_set_default_size(GTK_WINDOW(dialog), ToolkitScaled(width), ToolkitScaled(50));
  if (focusFirst) gtk_widget_grab_focus(first);

  gtk_misc_set_padding(GTK_MISC(label), ToolkitScaled(kLabelPadding), ToolkitScaled(kLabelPadding));
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label);

  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_widget_realize(dialog);
  gdk_window_set_decorations(gtk_widget_get_window(dialog), kBoxDecorations);
  gdk_window_set_functions(gtk_widget_get_window(dialog), kBoxFunctions);

  gtk_widget_show_all(dialog);
  // GtkDialog focuses its first button when it maps; the three-button box
  // opens with none, so that Enter or Space cannot answer it by accident.
  if (!focusFirst) gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);

  // Not gtk_dialog_run: that would make the box modal, and the main window's
  // clicks made meanwhile would be swallowed instead of queued.
  while (box.state == BoxState::Open) gtk_main_iteration_do(TRUE);

  if (box.state == BoxState::Answered) gtk_widget_destroy(dialog);
  ToolkitRunPending();
  return box.result;
}

std::string FileDialogOpen(const std::string& title, const std::string& defaultPath, const std::string& patterns,
                           int /*patternIndex*/) {
  return RunFileChooser(GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_OPEN, title, defaultPath, patterns);
}

std::string FileDialogSave(const std::string& title, const std::string& defaultPath, const std::string& patterns,
                           int /*patternIndex*/) {
  return RunFileChooser(GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_SAVE, title, defaultPath, patterns);
}
