// The start-up baseline: Zanfi's main window built the way a plain GTK+ 2
// program would build it, and nothing else. The same 39 controls at the same
// places, sizes and texts (read from the front end's own table, so the two
// cannot drift apart), a GtkFixed with its own window in a GtkVBox, a
// 270x485 window that cannot be resized, centred, with the same window
// manager hints. The All box is checked through its "clicked" handler, which
// disables the two frame fields, as Zanfi's loop does right after start. Its
// texts come through the build's own catalogues with plain gettext, as any
// translated GTK program's do, so that in another language it is the floor
// in that language.
//
// What it leaves out is what the benchmark weighs: the control and window
// tables, the event stack, settings, launcher, font fitting, accessible names
// and the focus chain.
//
//   baseline_window [--at X Y]   (without --at the window is centred)
#include <gtk/gtk.h>
#include <libintl.h>

#include <cstdlib>
#include <cstring>

#include "app/tables.h"

namespace {

struct BaselineState {
  GtkWidget* start = nullptr;
  GtkWidget* end = nullptr;
};

BaselineState g_baseline;

void OnAllClicked(GtkToggleButton* all, gpointer) {
  const gboolean enabled = !gtk_toggle_button_get_active(all);
  gtk_widget_set_sensitive(g_baseline.start, enabled);
  gtk_widget_set_sensitive(g_baseline.end, enabled);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

GtkWidget* MakeControl(const ControlSpec& row) {
  // gettext("") gives the catalogue's header, never a caption.
  const char* text = row.text[0] != '\0' ? dgettext("zanfi", row.text) : row.text;
  switch (row.kind) {
    case ControlKind::Button:
      return gtk_button_new_with_label(text);
    case ControlKind::CheckBox:
      return gtk_check_button_new_with_label(text);
    case ControlKind::Frame:
      return gtk_frame_new(text[0] != '\0' ? text : nullptr);
    case ControlKind::Field:
      return gtk_entry_new();
    case ControlKind::Label: {
      GtkWidget* label = gtk_label_new(text);
      gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.5f);
      return label;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bindtextdomain("zanfi", ZANFI_LOCALE_DIR);
  bind_textdomain_codeset("zanfi", "UTF-8");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), MainWindowTitle);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(window, MainWindowWidth, MainWindowHeight);
  if (argc == 4 && std::strcmp(argv[1], "--at") == 0)
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  else
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);

  // The hints need the GDK window; Zanfi asks for the same ones.
  gtk_widget_realize(window);
  gdk_window_set_decorations(window->window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE |
                                                                          GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
  gdk_window_set_functions(window->window,
                           static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE | GDK_FUNC_MINIMIZE));

  GtkWidget* box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_fixed_set_has_window(GTK_FIXED(fixed), TRUE);
  gtk_box_pack_start(GTK_BOX(box), fixed, TRUE, TRUE, 0);

  GtkWidget* all = nullptr;
  for (const ControlSpec& row : ControlTable) {
    GtkWidget* control = MakeControl(row);
    gtk_fixed_put(GTK_FIXED(fixed), control, row.x, row.y);
    gtk_widget_set_size_request(control, row.width, row.height);
    if (row.id == FieldStart) g_baseline.start = control;
    if (row.id == FieldEnd) g_baseline.end = control;
    if (row.id == CheckAll) all = control;
  }
  g_signal_connect(all, "clicked", G_CALLBACK(OnAllClicked), nullptr);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(all), TRUE);

  gtk_widget_show_all(window);
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
