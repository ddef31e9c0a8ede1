// Shared set-up for the in-process GUI tests: the toolkit started once in
// the private display of scripts/harness, and any GLib warning or critical
// turned into a test failure.
#pragma once

#include "app/frontend.h"
#include "desktop/controls.h"
#include "desktop/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <vector>

namespace gui {

inline void FailOnLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  ADD_FAILURE() << "unexpected log message [" << (domain ? domain : "") << "] level " << level << ": " << message;
}

class ToolkitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/harness";
    g_log_set_default_handler(
        [](const gchar* d, GLogLevelFlags l, const gchar* m, gpointer u) {
          if (l & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) FailOnLog(d, l, m, u);
        },
        nullptr);
    for (const char* domain : {"Gtk", "Gdk", "GLib", "GLib-GObject", "Pango", "Atk"})
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), FailOnLog, nullptr);
    int argc = 1;
    static char name[] = "zanfi-test";
    static char* args[] = {name, nullptr};
    char** argv = args;
    ToolkitInit(&argc, &argv);
  }
};

inline ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// Starts the front end as the program's main does, with a bare command line.
inline bool StartFrontend() {
  int argc = 1;
  static char name[] = "zanfi";
  static char* args[] = {name, nullptr};
  char** argv = args;
  return FrontendStart(&argc, &argv);
}

// Runs the toolkit until `done` holds or about `ms` milliseconds have passed.
template <typename Done>
bool RunUntil(Done done, int ms = 3000) {
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) break;
    g_usleep(2000);
  }
  return true;
}

// Lets the window manager and the X server settle for a moment.
inline void Settle(int ms = 200) {
  RunUntil([] { return false; }, ms);
  gdk_flush();
}

struct PendingEvent {
  int code, control, window, subtype;
  bool operator==(const PendingEvent& o) const {
    return code == o.code && control == o.control && window == o.window && subtype == o.subtype;
  }
};

inline std::ostream& operator<<(std::ostream& out, const PendingEvent& e) {
  return out << "{" << e.code << ", " << e.control << ", " << e.window << ", " << e.subtype << "}";
}

// Takes every pending event off the stack without running the toolkit.
inline std::vector<PendingEvent> DrainPending() {
  std::vector<PendingEvent> events;
  while (EventNewestCode() != 0) {
    const int code = EventWait(-1);
    events.push_back({code, EventControlId(), EventWindowId(), EventSubtype()});
  }
  return events;
}

// Runs the toolkit's pending work, then drops every event it posted.
inline void Quiet() {
  Settle(100);
  DrainPending();
}

// The window manager's hints of a GTK window: {functions, decorations}.
inline std::pair<long, long> MotifHints(GtkWidget* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window->window);
  Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::pair<long, long> hints{-1, -1};
  if (XGetWindowProperty(display, GDK_WINDOW_XID(window->window), atom, 0, 5, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count >= 3) {
    const long* values = reinterpret_cast<const long*>(data);
    hints = {values[1], values[2]};
  }
  if (data != nullptr) XFree(data);
  return hints;
}

// Whether the window manager lists `state` (e.g. "_NET_WM_STATE_HIDDEN").
inline bool HasNetState(GtkWidget* window, const char* state) {
  Display* display = GDK_WINDOW_XDISPLAY(window->window);
  Atom property = XInternAtom(display, "_NET_WM_STATE", False);
  Atom wanted = XInternAtom(display, state, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(window->window), property, 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace gui
