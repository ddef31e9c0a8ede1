// Windows and events over GTK+ 2. See window.h for the interface.
#include "desktop/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop/icon_pixels.h"  // made at build time, in the build folder

namespace {

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
struct WindowRecord {
  GtkWidget* window = nullptr;
};

struct Event {
  int code = 0;
  int control = 0;
  int window = -1;
  int subtype = 0;
};

// Kept with each GTK window as object data.
struct WindowData {
  int number = 0;
  GtkWidget* box = nullptr;
  GtkWidget* container = nullptr;
  int width = 0, height = 0;  // last remembered size
  int x = 0, y = 0;           // last remembered position
  // What the caller asked for, in reference pixels, to size the window anew
  // when the display's scale changes.
  int askedWidth = 0, askedHeight = 0;
  unsigned flags = 0;
  // Where a change of scale puts a centred window: about the centre its
  // frame had before the first change, kept in half pixels so that a change
  // there and back returns it exactly. Taken anew only when the window is no
  // longer where the last change put it (the user moved it), never from a
  // place the screen's edge pushed it to.
  bool anchored = false;
  int centreX2 = 0, centreY2 = 0;
  int placedX = 0, placedY = 0;  // the frame's corner the last change asked for
  guint showSource = 0;          // the show still due (ShowWhenBuilt), 0 when none
};

// The program's icon as the window manager reads it, _NET_WM_ICON: each
// size as its width, its height and one ARGB word a pixel, row by row, in
// the longs Xlib takes for 32-bit items. Made from the built-in pixels as
// a window is mapped and let go at once: twice the pixels' size, kept for
// the process's life it would stay resident for nothing. COUNT is set to
// the number of words.
//
// Filled in place, some 24,000 words: a push_back each was most of the
// program's own instructions at start, and a std::vector of that size is
// first filled with zeros, as many instructions again.
std::unique_ptr<unsigned long[]> IconWords(size_t* count) {
  *count = 0;
  for (const builtin_icon::Image& image : builtin_icon::Images) *count += 2 + size_t(image.size) * size_t(image.size);
  std::unique_ptr<unsigned long[]> words(new unsigned long[*count]);
  unsigned long* word = words.get();
  for (const builtin_icon::Image& image : builtin_icon::Images) {
    *word++ = static_cast<unsigned long>(image.size);
    *word++ = static_cast<unsigned long>(image.size);
    const unsigned char* end = image.rgba + size_t(4) * size_t(image.size) * size_t(image.size);
    for (const unsigned char* rgba = image.rgba; rgba < end; rgba += 4)
      *word++ = static_cast<unsigned long>(rgba[3]) << 24 | static_cast<unsigned long>(rgba[0]) << 16 |
                static_cast<unsigned long>(rgba[1]) << 8 | static_cast<unsigned long>(rgba[2]);
  }
  return words;
}

// The built-in pixels are read only as a window is mapped, once a window,
// and are then left alone; as pages of the program's file they stayed
// resident for the process's life. Told so, the kernel drops the whole
// pages that lie within them from this process; should another window be
// mapped, they are read back from the file, unchanged.
void LetIconPixelsGo() {
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  for (const builtin_icon::Image& image : builtin_icon::Images) {
    const auto start = reinterpret_cast<std::uintptr_t>(image.rgba);
    const std::uintptr_t from = (start + page - 1) / page * page;
    const std::uintptr_t to = (start + size_t(4) * size_t(image.size) * size_t(image.size)) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

constexpr int kInitialSlots = 16;
constexpr int kGrowth = 16;
constexpr const char* kDataKey = "zanfi-window";
constexpr const char* kIconKey = "zanfi-icon";
constexpr int kResizableMinimum = 30;

struct WindowsState {
  bool toolkitStarted = false;
  std::vector<WindowRecord> table;
  std::vector<Event> pending;  // a stack: the back is the newest
  Event current;
  bool icon = false;  // every window is given the program's own icon
  // A change of the display's scale: the idle that applies it (0 when none
  // is due), whether the desktop's settings changed (the text's size
  // changes even at the same scale) or only the screen (its size, its
  // monitors or its work area), and who is told once the windows follow.
  guint scaleSource = 0;
  bool settingsChanged = false;
  std::vector<void (*)()> scaleListeners;
};

WindowsState g_windows;

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
WindowData* DataOf(GtkWidget* window) {
  if (window == nullptr) return nullptr;
  return static_cast<WindowData*>(g_object_get_data(G_OBJECT(window), kDataKey));
}

// The slot for `number`, grown into existence; any window already there is
// destroyed first, so that opening under a used number replaces it.
WindowRecord* TakeSlot(int number) {
  if (number < 0) return nullptr;
  auto& table = g_windows.table;
  if (static_cast<size_t>(number) >= table.size()) table.resize(number + kGrowth);
  if (GtkWidget* old = table[number].window) {
    gtk_widget_destroy(old);
    ToolkitRunPending();
  }
  return &table[number];
}

int NumberFromPointer(gpointer data) { return GPOINTER_TO_INT(data); }

// ---------------------------------------------------------------------------
// Signal handlers
// ---------------------------------------------------------------------------
void OnDestroy(GtkWidget* widget, gpointer data) {
  if (WindowData* window = DataOf(widget); window != nullptr && window->showSource != 0) {
    g_source_remove(window->showSource);
    window->showSource = 0;
  }
  const int number = NumberFromPointer(data);
  auto& table = g_windows.table;
  if (number >= 0 && static_cast<size_t>(number) < table.size() && table[number].window == widget)
    table[number].window = nullptr;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  EventPost(CloseRequest, 0, NumberFromPointer(data), 0);
  return TRUE;  // a close request never closes the window by itself
}

gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  WindowData* window = DataOf(widget);
  if (window == nullptr) return FALSE;
  if (event->width != window->width || event->height != window->height) {
    window->width = event->width;
    window->height = event->height;
    EventPost(WindowResized, 0, NumberFromPointer(data), 0);
  } else if (event->x != window->x || event->y != window->y) {
    window->x = event->x;
    window->y = event->y;
    EventPost(WindowMoved, 0, NumberFromPointer(data), 0);
  }
  return FALSE;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  EventPost(WindowActivated, 0, NumberFromPointer(data), 0);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  EventPost(WindowDeactivated, 0, NumberFromPointer(data), 0);
  return FALSE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion*, gpointer data) {
  EventPost(PointerMoved, 0, NumberFromPointer(data), 0);
  return FALSE;
}

GdkWMDecoration DecorationsFor(unsigned flags) {
  if (flags & WindowBorderless) return static_cast<GdkWMDecoration>(0);
  int bits = GDK_DECOR_BORDER | GDK_DECOR_TITLE;
  if (flags & WindowResizable) bits |= GDK_DECOR_RESIZEH;
  if (flags & WindowMenu) bits |= GDK_DECOR_MENU;
  if (flags & WindowMinimizeButton) bits |= GDK_DECOR_MINIMIZE;
  if (flags & WindowMaximizeButton) bits |= GDK_DECOR_MAXIMIZE;
  return static_cast<GdkWMDecoration>(bits);
}

GdkWMFunction FunctionsFor(unsigned flags) {
  int bits = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (flags & WindowResizable) bits |= GDK_FUNC_RESIZE;
  if (flags & WindowMinimizeButton) bits |= GDK_FUNC_MINIMIZE;
  if (flags & WindowMaximizeButton) bits |= GDK_FUNC_MAXIMIZE;
  return static_cast<GdkWMFunction>(bits);
}

bool TakePending() {
  if (g_windows.pending.empty()) return false;
  g_windows.current = g_windows.pending.back();
  g_windows.pending.pop_back();
  return true;
}

// Sizes a window for the scale now in force. At a change, a centred window
// grows and shrinks about the centre it had before the first change, and
// every window is kept inside its work area.
void SizeWindow(GtkWidget* widget, WindowData& data, bool change) {
  GtkWindow* window = GTK_WINDOW(widget);
  const int width = ToolkitScaled(data.askedWidth);
  const int height = ToolkitScaled(data.askedHeight);
  int oldWidth = 0, oldHeight = 0;
  gtk_window_get_size(window, &oldWidth, &oldHeight);
  gtk_window_set_default_size(window, width, height);
  if (data.flags & WindowResizable) {
    gtk_widget_set_size_request(widget, ToolkitScaled(kResizableMinimum), ToolkitScaled(kResizableMinimum));
  } else {
    gtk_widget_set_size_request(widget, width, height);
    if (change) gtk_window_resize(window, width, height);
  }
  if (!change || !gtk_widget_get_mapped(widget)) return;
  const FrameExtents frame = DisplayFrameOf(widget);
  const int frameWidth = frame.left + frame.right, frameHeight = frame.top + frame.bottom;
  int x = 0, y = 0;  // the frame's top-left corner
  gtk_window_get_position(window, &x, &y);
  if (!data.anchored || x != data.placedX || y != data.placedY) {
    data.centreX2 = 2 * x + oldWidth + frameWidth;
    data.centreY2 = 2 * y + oldHeight + frameHeight;
    data.anchored = true;
  }
  const bool centred = (data.flags & (WindowCentred | WindowCentredOnParent)) != 0;
  const int outerWidth = (data.flags & WindowResizable ? oldWidth : width) + frameWidth;
  const int outerHeight = (data.flags & WindowResizable ? oldHeight : height) + frameHeight;
  const std::pair<int, int> place =
      DisplayPlaceAbout(centred ? data.centreX2 : 2 * x + outerWidth, centred ? data.centreY2 : 2 * y + outerHeight,
                        outerWidth, outerHeight, DisplayWorkAreaOf(widget));
  data.placedX = place.first;
  data.placedY = place.second;
  if (place.first != x || place.second != y) gtk_window_move(window, place.first, place.second);
}

// Gives a top-level window the program's icon, once: menus, tooltips and
// other pop-ups have none.
gboolean OnMapGiveIcon(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  GObject* object = G_OBJECT(g_value_get_object(&values[0]));
  if (!GTK_IS_WINDOW(object)) return TRUE;
  GtkWidget* widget = GTK_WIDGET(object);
  GtkWindowType type = GTK_WINDOW_TOPLEVEL;
  g_object_get(object, "type", &type, nullptr);
  if (type != GTK_WINDOW_TOPLEVEL || widget->window == nullptr || g_object_get_data(object, kIconKey) != nullptr)
    return TRUE;
  GdkDisplay* display = gdk_drawable_get_display(widget->window);
  size_t count = 0;
  const std::unique_ptr<unsigned long[]> words = IconWords(&count);
  XChangeProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(widget->window),
                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(words.get()), int(count));
  LetIconPixelsGo();
  g_object_set_data(object, kIconKey, GINT_TO_POINTER(1));
  return TRUE;  // stays for every window to come
}

// Shows a window opened to be shown, once its caller has put in what it
// holds: GTK sizes a window and everything in it as it is shown, and again
// for each control put into a window already shown. The show runs first
// thing in the next toolkit iteration, ahead of any drawing or resizing, so
// the first thing anyone sees is the window whole, as when it was shown at
// once and drawn before anything else could run.
gboolean ShowWhenBuilt(gpointer widget) {
  GtkWidget* window = GTK_WIDGET(widget);
  if (WindowData* data = DataOf(window)) data->showSource = 0;
  // GTK gives the focus to the first control as it shows a window that has
  // none. A window shown empty and filled afterwards has none, and the
  // front end's has always started so: nothing typed goes anywhere until
  // the user picks a field. The window is not active yet, so taking it back
  // reaches no control as a focus change.
  const bool unfocused = gtk_window_get_focus(GTK_WINDOW(window)) == nullptr;
  gtk_widget_show(window);
  if (unfocused) gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  return G_SOURCE_REMOVE;
}

// Each window takes its size and place at the scale in force, kept inside
// its work area; all but `except`, which has just taken it.
void FollowScale(GtkWidget* except) {
  for (const WindowRecord& record : g_windows.table)
    if (WindowData* data = DataOf(record.window); data != nullptr && record.window != except)
      SizeWindow(record.window, *data, true);
}

// The largest scale up to `scale` at which every window and its frame fit
// its work area.
double ScaleThatFits(double scale) {
  for (const WindowRecord& record : g_windows.table)
    if (const WindowData* data = DataOf(record.window))
      scale = DisplayScaleThatFits(record.window, data->askedWidth, data->askedHeight, scale);
  return scale;
}

// Puts `factor` in force for every window but `except`, which has just
// taken it, and tells the listeners.
void SetScale(double factor, GtkWidget* except) {
  if (DisplayScaleSet(factor)) FollowScale(except);
  for (void (*listener)() : g_windows.scaleListeners) listener();
}

// Applies a change once GTK has restyled its widgets for it: GTK's own
// restyling and resizing run at higher priorities than an ordinary idle.
// A change of the settings always reaches the listeners, as a new font at
// the same scale still changes every caption's width; a change of the
// screen only when it changes the scale, and otherwise only keeps every
// window inside its work area.
gboolean ApplyScaleChange(gpointer) {
  g_windows.scaleSource = 0;
  const bool settings = g_windows.settingsChanged;
  g_windows.settingsChanged = false;
  const double desktop = settings ? DisplayScaleRead() : DisplayDesktopScale();
  const double fits = ScaleThatFits(desktop);
  if (settings || fits != ToolkitScale())
    SetScale(fits, nullptr);
  else
    FollowScale(nullptr);
  return G_SOURCE_REMOVE;
}

void ScheduleScaleChange() {
  if (g_windows.scaleSource == 0) g_windows.scaleSource = g_idle_add(ApplyScaleChange, nullptr);
}

void OnScaleSetting(GObject*, GParamSpec*, gpointer) {
  g_windows.settingsChanged = true;
  ScheduleScaleChange();
}

void OnScreenChange(GdkScreen*, gpointer) { ScheduleScaleChange(); }

// A panel that comes, goes or moves changes the desktop's _NET_WORKAREA on
// the root window; GDK hands the root window's events to its filters only.
GdkFilterReturn OnRootEvent(GdkXEvent* native, GdkEvent*, gpointer) {
  if (DisplayIsWorkAreaChange(native)) ScheduleScaleChange();
  return GDK_FILTER_CONTINUE;
}

// Watches what the display's scale follows: the desktop's scale or text
// size, which can change at any time (XSETTINGS), and the screen: a new
// resolution, a monitor plugged in or out, a panel that appears.
void WatchScale() {
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-xft-dpi", G_CALLBACK(OnScaleSetting), nullptr);
  g_signal_connect(settings, "notify::gtk-font-name", G_CALLBACK(OnScaleSetting), nullptr);
  GdkScreen* screen = gdk_screen_get_default();
  g_signal_connect(screen, "size-changed", G_CALLBACK(OnScreenChange), nullptr);
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(OnScreenChange), nullptr);
  GdkWindow* root = gdk_screen_get_root_window(screen);
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, OnRootEvent, nullptr);
}

long MillisecondsSince(const timeval& start) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_usec - start.tv_usec) / 1000L;
}

}  // namespace

// ---------------------------------------------------------------------------
// Toolkit and windows
// ---------------------------------------------------------------------------
bool ToolkitInit(int* argc, char*** argv) {
  // gtk_init would print a warning and end the process when there is no
  // display; the check form reports it instead.
  if (g_windows.toolkitStarted) return true;
  g_windows.toolkitStarted = gtk_init_check(argc, argv) != FALSE;
  if (!g_windows.toolkitStarted) return false;
  DisplayScaleStart();
  WatchScale();
  return true;
}

void ToolkitUseIcon(const std::string& name) {
  if (name != builtin_icon::Name) {
    gtk_window_set_default_icon_name(name.c_str());
    return;
  }
  if (g_windows.icon) return;
  g_windows.icon = true;
  // Given to GTK as the windows' default icon, it would also be drawn into
  // a pixmap for the old WM_HINTS, through a shared-memory segment as large
  // as the largest size. Every window manager of today reads _NET_WM_ICON,
  // so each top-level window, dialogs included, is given that alone, as it
  // is mapped: the hook runs before the window's own handler maps it.
  // A signal exists once its class does; before the first window is made,
  // only the accessibility bridge would have made it. The reference is kept,
  // as every window needs the class.
  g_type_class_ref(GTK_TYPE_WIDGET);
  const guint signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(signal, 0, OnMapGiveIcon, nullptr, nullptr);
}

void WindowsInit() { g_windows.table.assign(kInitialSlots, WindowRecord{}); }

void ToolkitRunPending() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

WidgetHandle WindowOpen(int number, int x, int y, int width, int height, const std::string& title, unsigned flags,
                        WidgetHandle parent) {
  if (x == WindowDefaultPosition || y == WindowDefaultPosition) x = y = -1;
  WindowRecord* slot = TakeSlot(number);
  if (slot == nullptr) return nullptr;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return nullptr;
  GtkWindow* window = GTK_WINDOW(widget);

  auto* data = new WindowData;
  data->number = number;
  data->askedWidth = width;
  data->askedHeight = height;
  data->flags = flags;
  g_object_set_data_full(G_OBJECT(widget), kDataKey, data, [](gpointer p) { delete static_cast<WindowData*>(p); });

  gtk_window_set_title(window, TextToToolkit(title).c_str());
  gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK);
  // The hints below, and the frame the window manager will give it, need
  // the GDK window to exist.
  gtk_widget_realize(widget);
  // A window that its screen cannot hold at the scale in force lowers the
  // scale for every window.
  const double fits = DisplayScaleThatFits(widget, width, height, ToolkitScale());
  if (fits != ToolkitScale()) SetScale(fits, widget);

  // From here on every position and size is the screen's.
  if (x != -1 || y != -1) {
    x = ToolkitScaled(x);
    y = ToolkitScaled(y);
  }
  width = ToolkitScaled(width);
  height = ToolkitScaled(height);
  data->width = width;
  data->height = height;
  // (-1, -1) leaves the place to the window manager.
  const bool placed = x != -1 || y != -1;
  if (placed && !(flags & (WindowCentred | WindowCentredOnParent))) gtk_window_move(window, x, y);

  if (!(flags & WindowResizable)) gtk_window_set_resizable(window, FALSE);
  SizeWindow(widget, *data, false);
  gdk_window_set_decorations(widget->window, DecorationsFor(flags));
  gdk_window_set_functions(widget->window, FunctionsFor(flags));

  if (flags & WindowCentred) {
    // Centred in the work area, frame and all where the frame is known yet,
    // so that neither a panel nor the screen's edge hides a part of it.
    const FrameExtents frame = DisplayFrameOf(widget);
    const ScreenArea area = DisplayWorkAreaOf(widget);
    const std::pair<int, int> place =
        DisplayPlaceAbout(2 * area.x + area.width, 2 * area.y + area.height, width + frame.left + frame.right,
                          height + frame.top + frame.bottom, area);
    gtk_window_move(window, place.first, place.second);
  }
  if ((flags & WindowCentredOnParent) && parent != nullptr) {
    gint px = 0, py = 0;
    if (parent->window != nullptr) gdk_window_get_origin(parent->window, &px, &py);
    const GtkAllocation& a = parent->allocation;
    gtk_window_move(window, px + a.width / 2 - width / 2, py + a.height / 2 - height / 2);
  }

  data->box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(widget), data->box);
  GtkWidget* container = gtk_fixed_new();
  if (container != nullptr) {
    // Its own GDK window gives the controls a surface of their own to be
    // placed on at absolute positions from the content area's corner.
    gtk_fixed_set_has_window(GTK_FIXED(container), TRUE);
    gtk_widget_show(container);
    gtk_box_pack_start(GTK_BOX(data->box), container, TRUE, TRUE, 0);
    data->container = container;
  }
  gtk_widget_show(data->box);

  if (parent != nullptr && GTK_IS_WINDOW(parent)) gtk_window_set_transient_for(window, GTK_WINDOW(parent));
  // Shown at the toolkit's next iteration, with whatever the caller puts in
  // before it: the window is then sized, and drawn, once.
  if (!(flags & WindowHidden)) data->showSource = g_idle_add_full(G_PRIORITY_HIGH, ShowWhenBuilt, widget, nullptr);

  gpointer tag = GINT_TO_POINTER(number);
  g_signal_connect(widget, "destroy", G_CALLBACK(OnDestroy), tag);
  g_signal_connect(widget, "configure-event", G_CALLBACK(OnConfigure), tag);
  g_signal_connect(widget, "delete-event", G_CALLBACK(OnDelete), tag);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(OnFocusIn), tag);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(OnFocusOut), tag);
  g_signal_connect(widget, "motion-notify-event", G_CALLBACK(OnMotion), tag);

  slot->window = widget;
  // Running the toolkit now would show the window before anything is in it.
  if (data->showSource == 0) ToolkitRunPending();

  if (flags & WindowStartMaximized)
    gtk_window_maximize(window);
  else if (flags & WindowStartMinimized)
    gtk_window_iconify(window);
  return widget;
}

WidgetHandle WindowHandle(int number) {
  const auto& table = g_windows.table;
  if (number < 0 || static_cast<size_t>(number) >= table.size()) return nullptr;
  return table[number].window;
}

void WindowsCloseAll() {
  // Destroying a window empties its slot through its "destroy" handler.
  for (size_t i = 0; i < g_windows.table.size(); ++i) {
    if (GtkWidget* window = g_windows.table[i].window) {
      gtk_widget_destroy(window);
      ToolkitRunPending();
    }
  }
}

void ToolkitWatchScale(void (*listener)()) {
  auto& listeners = g_windows.scaleListeners;
  if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) listeners.push_back(listener);
}

bool WindowShown(int number) {
  GtkWidget* window = WindowHandle(number);
  return window != nullptr && GTK_WIDGET_VISIBLE(window);
}

WidgetHandle WindowContainerOf(WidgetHandle window) {
  WindowData* data = DataOf(window);
  return data != nullptr ? data->container : nullptr;
}

void WindowContainerSet(WidgetHandle window, WidgetHandle container) {
  if (WindowData* data = DataOf(window)) data->container = container;
}

WidgetHandle WindowContentBoxOf(WidgetHandle window) {
  WindowData* data = DataOf(window);
  return data != nullptr ? data->box : nullptr;
}

int WindowNumberOf(WidgetHandle window) {
  WindowData* data = DataOf(window);
  return data != nullptr ? data->number : -1;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
int EventWait(int timeoutMs) {
  g_windows.current = Event{};
  if (TakePending()) return g_windows.current.code;

  bool ranNonBlocking = false;
  if (timeoutMs < 0) {
    gtk_main_iteration_do(TRUE);
  } else {
    if (timeoutMs > 0) {
      timeval start{};
      gettimeofday(&start, nullptr);
      while (!gtk_events_pending()) {
        g_usleep(2000);
        if (MillisecondsSince(start) > timeoutMs) break;
      }
    }
    if (gtk_events_pending()) {
      gtk_main_iteration_do(FALSE);
      ranNonBlocking = true;
    }
  }
  if (TakePending()) return g_windows.current.code;
  return ranNonBlocking ? -1 : 0;
}

int EventControlId() { return g_windows.current.control; }
int EventWindowId() { return g_windows.current.window; }
int EventSubtype() { return g_windows.current.subtype; }

void EventPost(int code, int control, int window, int subtype) {
  g_windows.pending.push_back(Event{code, control, window, subtype});
}

int EventNewestCode() { return g_windows.pending.empty() ? 0 : g_windows.pending.back().code; }

// ---------------------------------------------------------------------------
// Text at the toolkit's edge
// ---------------------------------------------------------------------------
std::string TextToToolkit(const std::string& text) {
  // Program text is the system's own text, UTF-8; it goes to GTK as it is.
  // A byte that is not part of a UTF-8 sequence (a settings file written by
  // an older version, a name from a file system that is not UTF-8) is read
  // as ISO-8859-15, which maps every byte, so that GTK never sees invalid
  // UTF-8 and one stray byte changes only its own letter. Each run of such
  // bytes is converted as a whole: GLib converts a whole text or validates
  // one, and has no call that mixes the two.
  const char* bytes = text.c_str();
  const char* const end = bytes + std::strlen(bytes);
  std::string result;
  result.reserve(static_cast<std::size_t>(end - bytes));
  while (bytes < end) {
    const char* bad = nullptr;
    g_utf8_validate(bytes, end - bytes, &bad);
    result.append(bytes, bad);
    if (bad == end) break;
    // The run of bytes that begin no valid sequence: GLib answers for one
    // character at a time with (gunichar) -1 or -2 for none.
    const char* good = bad + 1;
    while (good < end && g_utf8_get_char_validated(good, end - good) >= static_cast<gunichar>(-2)) ++good;
    gsize written = 0;
    gchar* converted = g_convert(bad, good - bad, "UTF-8", "ISO-8859-15", nullptr, &written, nullptr);
    if (converted == nullptr) {
      // Only when the system lacks the character set: show what is valid.
      converted = g_utf8_make_valid(bad, good - bad);
      written = std::strlen(converted);
    }
    result.append(converted, written);
    g_free(converted);
    bytes = good;
  }
  return result;
}

std::string TextFromToolkit(const char* utf8) {
  // GTK's text, and a file chooser's answer in the file system's own bytes,
  // come back whole.
  return utf8 != nullptr ? std::string(utf8) : std::string();
}
