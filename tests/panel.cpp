// A panel for the display tests: a dock window across the top of the screen
// that reserves a strip of it, as a desktop's panel does. With it the window
// manager's work area (_NET_WORKAREA) is smaller than the monitor and starts
// below the strip, so that a window capped by the monitor instead of the work
// area shows up.
//
//   zanfi_panel HEIGHT
//
// It writes "ready" and a newline to standard output once the window manager
// has taken the strip out of the work area, then stays until it is ended (or
// its display goes away). Exit 2 on wrong use, 1 when there is no display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The top of the first desktop's work area, or -1 while there is none.
long WorkAreaTop(Display* display, Window root) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long top = -1;
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count >= 4) {
    // Format 32 comes back as longs, whatever their size.
    top = reinterpret_cast<long*>(data)[1];
  }
  if (data != nullptr) XFree(data);
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long height = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || height <= 0) {
    std::fprintf(stderr, "usage: zanfi_panel HEIGHT\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "zanfi_panel: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const long width = DisplayWidth(display, screen);

  // Watch the root first, so that the work area's change cannot come
  // between the look at it and the wait for it.
  XSelectInput(display, root, PropertyChangeMask);
  const Window panel = XCreateSimpleWindow(display, root, 0, 0, static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), 0, 0, BlackPixel(display, screen));
  Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  // Left, right, top, bottom; the partial form adds the start and end of
  // each strip along its edge: the top one spans the whole width.
  long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  // Not the program's name: the tests close its window by a part of its
  // title (wmctrl -c), which must not find this one.
  XStoreName(display, panel, "Dock");
  XMapWindow(display, panel);
  XFlush(display);

  bool ready = false;
  for (;;) {
    if (!ready && WorkAreaTop(display, root) >= height) {
      ready = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
    XEvent event;
    // Ends the program when the display goes away.
    XNextEvent(display, &event);
  }
}
