// The display's scale over GTK+ 2 and Xlib. See display_scale.h for the
// interface.
#include "desktop/display_scale.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
// The reference the display's scale is measured against: GTK's default
// 10-point font on a 96-dpi screen.
constexpr double kReferencePoints = 10.0;
constexpr double kReferenceDpi = 96.0;
// How long a window that is about to be shown waits for the window manager
// to say how large its frame will be. One that supports the request answers
// at once; the wait only bounds a slow one.
constexpr gint64 kFrameAnswerUs = gint64{200} * 1000;

struct ScaleState {
  double desktop = 1.0;  // what the desktop's dpi and font ask for
  double factor = 1.0;   // in force: the desktop's, capped by the screens
  GdkAtom workArea = GDK_NONE;
};

ScaleState g_scale;

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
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
ScreenArea WorkAreaOf(GtkWidget* widget) {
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

}  // namespace

// ---------------------------------------------------------------------------
// The scale in force
// ---------------------------------------------------------------------------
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

double ToolkitScale() { return g_scale.factor; }

double ToolkitTextFactor() { return g_scale.factor / g_scale.desktop; }

int ToolkitScaled(int value) { return int(std::lround(value * g_scale.factor)); }

double ToolkitScaleInRoom(double scale, int width, int height, const ScreenArea& area, const FrameExtents& frame) {
  return ToolkitScaleWithin(scale, width, height, area.width - frame.left - frame.right,
                            area.height - frame.top - frame.bottom);
}

// ---------------------------------------------------------------------------
// The screen
// ---------------------------------------------------------------------------
void DisplayScaleStart() {
  g_scale.desktop = g_scale.factor = ScaleFromSettings();
  g_scale.workArea = gdk_atom_intern_static_string("_NET_WORKAREA");
}

double DisplayScaleRead() { return g_scale.desktop = ScaleFromSettings(); }

double DisplayDesktopScale() { return g_scale.desktop; }

bool DisplayIsWorkAreaChange(const void* xevent) {
  const XEvent* event = static_cast<const XEvent*>(xevent);
  return event->type == PropertyNotify && event->xproperty.atom == gdk_x11_atom_to_xatom(g_scale.workArea);
}

std::pair<int, int> DisplayPlaceAbout(int centreX2, int centreY2, int width, int height, const ScreenArea& area) {
  const int x = (centreX2 - width) / 2, y = (centreY2 - height) / 2;
  return {std::max(area.x, std::min(x, area.x + area.width - width)),
          std::max(area.y, std::min(y, area.y + area.height - height))};
}

ScreenArea DisplayWorkAreaOf(GtkWidget* window) { return WorkAreaOf(window); }

FrameExtents DisplayFrameOf(GtkWidget* window) { return FrameOf(window); }

double DisplayScaleThatFits(GtkWidget* window, int width, int height, double scale) {
  // At the reference scale a window cannot be capped: the question, and the
  // wait for the frame's answer, do not arise.
  if (scale <= 1.0 || window->window == nullptr) return scale;
  FrameExtents frame = FrameOf(window);
  if (!gtk_widget_get_mapped(window) && frame.left + frame.right + frame.top + frame.bottom == 0)
    frame = AskFrameOf(window);
  return ToolkitScaleInRoom(scale, width, height, WorkAreaOf(window), frame);
}

bool DisplayScaleSet(double factor) {
  if (factor == g_scale.factor) return false;
  g_scale.factor = factor;
  return true;
}
