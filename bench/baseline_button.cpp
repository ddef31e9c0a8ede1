// The RENDER-click baseline: a plain GTK+ 2 window with one button where
// Zanfi has RENDER, whose "clicked" handler starts PROGRAM with posix_spawn
// and nothing else: no text read, no settings written, no command built.
//
//   baseline_button PROGRAM X Y   (the window's position on the screen)
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>

#include "app/tables.h"

extern char** environ;

namespace {

struct ButtonBaselineState {
  char* program = nullptr;
};

ButtonBaselineState g_button;

void OnClicked(GtkButton*, gpointer) {
  char* arguments[] = {g_button.program, nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, g_button.program, nullptr, nullptr, arguments, environ);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) return 2;
  g_button.program = argv[1];
  // The children are never waited for; the kernel reaps them.
  signal(SIGCHLD, SIG_IGN);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Baseline");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(window, MainWindowWidth, MainWindowHeight);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);

  GtkWidget* box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_fixed_set_has_window(GTK_FIXED(fixed), TRUE);
  gtk_box_pack_start(GTK_BOX(box), fixed, TRUE, TRUE, 0);

  for (const ControlSpec& row : ControlTable) {
    if (row.id != ButtonRender) continue;
    GtkWidget* button = gtk_button_new_with_label(row.text);
    gtk_fixed_put(GTK_FIXED(fixed), button, row.x, row.y);
    gtk_widget_set_size_request(button, row.width, row.height);
    g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), nullptr);
  }

  gtk_widget_show_all(window);
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
