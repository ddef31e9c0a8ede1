// Windows and events over GTK+ 2. See window.h for the interface.
#include "desktop/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
};

// A rectangle of the screen, and the window manager's frame around a window.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

constexpr int kInitialSlots = 16;
constexpr int kGrowth = 16;
constexpr const char* kDataKey = "zanfi-window";

// The reference the display's scale is measured against: GTK's default
// 10-point font on a 96-dpi screen.
constexpr double kReferencePoints = 10.0;
constexpr double kReferenceDpi = 96.0;
constexpr int kResizableMinimum = 30;
// How long a window that is about to be shown waits for the window manager
// to say how large its frame will be. One that supports the request answers
// at once; the wait only bounds a slow one.
constexpr gint64 kFrameAnswerUs = gint64{200} * 1000;

struct ScaleState {
  double desktop = 1.0;  // what the desktop's dpi and font ask for
  double factor = 1.0;   // in force: the desktop's, capped by the screens
  guint source = 0;      // the idle that applies a change, 0 when none is due
  std::vector<void (*)()> listeners;
};

struct WindowsState {
  bool toolkitStarted = false;
  std::vector<WindowRecord> table;
  std::vector<Event> pending;  // a stack: the back is the newest
  Event current;
  ScaleState scale;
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

// The display's scale from what GTK draws its text with: gtk-xft-dpi comes
// from XSETTINGS' Xft/DPI, else from the Xft.dpi resource, else from the
// screen's size; gtk-font-name is the desktop's font.
double ScaleFromSettings() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return 1.0;
  gint dpi1024 = -1;
  gchar* fontName = nullptr;
  g_object_get(settings, "gtk-xft-dpi", &dpi1024, "gtk-font-name", &fontName, nullptr);
  double dpi = dpi1024 > 0 ? dpi1024 / 1024.0 : gdk_screen_get_resolution(gdk_screen_get_default());
  if (dpi <= 0) dpi = kReferenceDpi;  // what Pango assumes when nothing says otherwise
  double points = kReferencePoints;
  if (fontName != nullptr) {
    PangoFontDescription* font = pango_font_description_from_string(fontName);
    const double size = double(pango_font_description_get_size(font)) / PANGO_SCALE;
    if (size > 0) points = pango_font_description_get_size_is_absolute(font) ? size * 72.0 / dpi : size;
    pango_font_description_free(font);
    g_free(fontName);
  }
  return ToolkitScaleFor(points, dpi);
}

// A window property of 32-bit items, as Xlib hands them out (longs). Empty
// when the window has none. Asked only of the root window and of the
// program's own windows while they exist, so no X error can arise that
// would need trapping (and the trap's round trip to the server).
std::vector<long> CardinalsOf(GdkWindow* window, const char* name, long count) {
  std::vector<long> values;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, GDK_WINDOW_XID(window),
                                        gdk_x11_get_xatom_by_name_for_display(gdk_drawable_get_display(window), name),
                                        0, count, False, XA_CARDINAL, &type, &format, &items, &after, &data);
  if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32) {
    const long* items32 = reinterpret_cast<const long*>(data);
    values.assign(items32, items32 + items);
  }
  if (data != nullptr) XFree(data);
  return values;
}

FrameExtents FrameOf(GtkWidget* widget) {
  const std::vector<long> extents = CardinalsOf(widget->window, "_NET_FRAME_EXTENTS", 4);
  if (extents.size() < 4) return {};
  return {int(extents[0]), int(extents[1]), int(extents[2]), int(extents[3])};
}

// A window not yet shown has no frame: the window manager is asked what it
// will be (_NET_REQUEST_FRAME_EXTENTS), and answers by setting the property.
FrameExtents AskFrameOf(GtkWidget* widget) {
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return {};
  Display* display = GDK_WINDOW_XDISPLAY(widget->window);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = GDK_WINDOW_XID(widget->window);
  request.xclient.message_type =
      gdk_x11_get_xatom_by_name_for_display(gdk_screen_get_display(screen), "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &request);
  const gint64 until = g_get_monotonic_time() + kFrameAnswerUs;
  for (;;) {
    if (!CardinalsOf(widget->window, "_NET_FRAME_EXTENTS", 4).empty()) return FrameOf(widget);
    if (g_get_monotonic_time() > until) return {};
    g_usleep(1000);
  }
}

// The work area of the monitor the window is on (of the pointer's, for a
// window not yet shown, as GTK centres one there): the desktop's
// _NET_WORKAREA, which leaves out panels and docks, within the monitor;
// the monitor itself when the desktop sets none.
Area WorkAreaOf(GtkWidget* widget) {
  GdkScreen* screen = gtk_widget_get_screen(widget);
  int monitor = 0;
  if (gtk_widget_get_mapped(widget)) {
    monitor = gdk_screen_get_monitor_at_window(screen, widget->window);
  } else {
    int x = 0, y = 0;
    gdk_display_get_pointer(gdk_screen_get_display(screen), nullptr, &x, &y, nullptr);
    monitor = gdk_screen_get_monitor_at_point(screen, x, y);
  }
  GdkRectangle geometry{};
  gdk_screen_get_monitor_geometry(screen, monitor, &geometry);
  GdkWindow* root = gdk_screen_get_root_window(screen);
  const std::vector<long> desktop = CardinalsOf(root, "_NET_CURRENT_DESKTOP", 1);
  const size_t index = desktop.empty() ? 0 : size_t(desktop[0]);
  const std::vector<long> areas = CardinalsOf(root, "_NET_WORKAREA", long(4 * (index + 1)));
  GdkRectangle inside = geometry;
  if (areas.size() >= 4 * (index + 1)) {
    const GdkRectangle work{int(areas[4 * index]), int(areas[4 * index + 1]), int(areas[4 * index + 2]),
                            int(areas[4 * index + 3])};
    if (!gdk_rectangle_intersect(&geometry, &work, &inside)) inside = geometry;
  }
  return {inside.x, inside.y, inside.width, inside.height};
}

// The largest scale up to `scale` at which the window and its frame fit its
// work area. A window about to be shown learns its frame first, when the
// question arises at all: at the reference scale it cannot be capped.
double ScaleThatFits(GtkWidget* widget, const WindowData& data, double scale) {
  if (scale <= 1.0 || widget->window == nullptr) return scale;
  FrameExtents frame = FrameOf(widget);
  if (!gtk_widget_get_mapped(widget) && frame.left + frame.right + frame.top + frame.bottom == 0)
    frame = AskFrameOf(widget);
  const Area area = WorkAreaOf(widget);
  return ToolkitScaleWithin(scale, data.askedWidth, data.askedHeight, area.width - frame.left - frame.right,
                            area.height - frame.top - frame.bottom);
}

// The desktop's scale, capped so that every window fits its screen.
double ScaleForEveryWindow(double desktop) {
  double scale = desktop;
  for (const WindowRecord& record : g_windows.table)
    if (const WindowData* data = DataOf(record.window)) scale = ScaleThatFits(record.window, *data, scale);
  return scale;
}

// The frame's corner that puts a window of outer size `width` x `height`
// about a centre given in half pixels, inside the work area; a window larger
// than the area keeps its top-left corner in it.
std::pair<int, int> PlaceAbout(int centreX2, int centreY2, int width, int height, const Area& area) {
  const int x = (centreX2 - width) / 2, y = (centreY2 - height) / 2;
  return {std::max(area.x, std::min(x, area.x + area.width - width)),
          std::max(area.y, std::min(y, area.y + area.height - height))};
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
  const FrameExtents frame = FrameOf(widget);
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
      PlaceAbout(centred ? data.centreX2 : 2 * x + outerWidth, centred ? data.centreY2 : 2 * y + outerHeight,
                 outerWidth, outerHeight, WorkAreaOf(widget));
  data.placedX = place.first;
  data.placedY = place.second;
  if (place.first != x || place.second != y) gtk_window_move(window, place.first, place.second);
}

// A new scale in force: every window takes its size, then the listeners
// hear of it.
void PutScaleInForce(double factor, GtkWidget* except) {
  if (factor != g_windows.scale.factor) {
    g_windows.scale.factor = factor;
    for (const WindowRecord& record : g_windows.table)
      if (WindowData* data = DataOf(record.window); data != nullptr && record.window != except)
        SizeWindow(record.window, *data, true);
  }
  // A new font at the same scale still changes every caption's width.
  for (void (*listener)() : g_windows.scale.listeners) listener();
}

// Applies a change of the dpi or the font once GTK has restyled its widgets
// for it: GTK's own restyling and resizing run at higher priorities than an
// ordinary idle.
gboolean ApplyScaleChange(gpointer) {
  g_windows.scale.source = 0;
  g_windows.scale.desktop = ScaleFromSettings();
  PutScaleInForce(ScaleForEveryWindow(g_windows.scale.desktop), nullptr);
  return G_SOURCE_REMOVE;
}

void OnScaleSetting(GObject*, GParamSpec*, gpointer) {
  if (g_windows.scale.source == 0) g_windows.scale.source = g_idle_add(ApplyScaleChange, nullptr);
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
  g_windows.scale.desktop = g_windows.scale.factor = ScaleFromSettings();
  // A desktop's scale or text size can change at any time (XSETTINGS).
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-xft-dpi", G_CALLBACK(OnScaleSetting), nullptr);
  g_signal_connect(settings, "notify::gtk-font-name", G_CALLBACK(OnScaleSetting), nullptr);
  return true;
}

double ToolkitScaleFor(double fontPoints, double dpi) {
  const double exact = fontPoints * dpi / (kReferencePoints * kReferenceDpi);
  // Desktops offer their scales in quarter steps; a screen a few percent off
  // 96 dpi, or GNOME's 11-point default, stays at the reference.
  return std::max(1.0, std::floor(exact * 4.0 + 0.5) / 4.0);
}

double ToolkitScaleWithin(double scale, int width, int height, int roomWidth, int roomHeight) {
  while (scale > 1.0 && (std::lround(width * scale) > roomWidth || std::lround(height * scale) > roomHeight))
    scale -= 0.25;
  return std::max(1.0, scale);
}

double ToolkitScale() { return g_windows.scale.factor; }

double ToolkitTextFactor() { return g_windows.scale.factor / g_windows.scale.desktop; }

int ToolkitScaled(int value) { return int(std::lround(value * g_windows.scale.factor)); }

void ToolkitWatchScale(void (*listener)()) {
  auto& listeners = g_windows.scale.listeners;
  if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) listeners.push_back(listener);
}

void ToolkitUseIcon(const std::string& name) {
  // The program's own icon is built in at every size it ships: pixbufs over
  // that static data cost neither a copy nor the image loader, which alone
  // would add more resident memory than all the sizes together. GTK keeps
  // its own reference to each pixbuf in the default list.
  if (name != builtin_icon::Name) {
    gtk_window_set_default_icon_name(name.c_str());
    return;
  }
  GList* icons = nullptr;
  for (const builtin_icon::Image& image : builtin_icon::Images) {
    icons = g_list_append(icons, gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8, image.size,
                                                          image.size, image.size * 4, nullptr, nullptr));
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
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
  const double fits = ScaleThatFits(widget, *data, g_windows.scale.factor);
  if (fits != g_windows.scale.factor) PutScaleInForce(fits, widget);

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
    const FrameExtents frame = FrameOf(widget);
    const Area area = WorkAreaOf(widget);
    const std::pair<int, int> place =
        PlaceAbout(2 * area.x + area.width, 2 * area.y + area.height, width + frame.left + frame.right,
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
  if (!(flags & WindowHidden)) gtk_widget_show(widget);

  gpointer tag = GINT_TO_POINTER(number);
  g_signal_connect(widget, "destroy", G_CALLBACK(OnDestroy), tag);
  g_signal_connect(widget, "configure-event", G_CALLBACK(OnConfigure), tag);
  g_signal_connect(widget, "delete-event", G_CALLBACK(OnDelete), tag);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(OnFocusIn), tag);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(OnFocusOut), tag);
  g_signal_connect(widget, "motion-notify-event", G_CALLBACK(OnMotion), tag);

  slot->window = widget;
  ToolkitRunPending();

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

void WindowHoldDrawing(int number) {
  GtkWidget* window = WindowHandle(number);
  if (window != nullptr && window->window != nullptr) gdk_window_freeze_updates(window->window);
}

void WindowReleaseDrawing(int number) {
  GtkWidget* window = WindowHandle(number);
  if (window != nullptr && window->window != nullptr) gdk_window_thaw_updates(window->window);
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
