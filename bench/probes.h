// What the end-to-end benchmarks watch from outside a program: its CPU time
// and, through Xlib, its managed top-level window and the window manager's
// close.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// Included by one benchmark program each; its state is that program's own.
namespace {

double NowMs() {
  timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void SleepMs(double ms) {
  const long ns = long(ms * 1e6);
  timespec pause = {ns / 1000000000L, ns % 1000000000L};
  nanosleep(&pause, nullptr);
}

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
  }
  return text;
}

// Nanoseconds the process has run on a CPU; 0 when it cannot be read.
unsigned long long RuntimeNs(pid_t pid) {
  const std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/schedstat");
  return std::strtoull(text.c_str(), nullptr, 10);
}

// The moment (NowMs) of the process's last CPU use before it stayed off the
// CPU for `quietMs`; -1 when that did not happen within `timeoutMs`.
double QuietSince(pid_t pid, double quietMs, double timeoutMs) {
  unsigned long long last = RuntimeNs(pid);
  double changed = NowMs();
  const double deadline = changed + timeoutMs;
  for (;;) {
    SleepMs(0.5);
    const double now = NowMs();
    const unsigned long long runtime = RuntimeNs(pid);
    if (runtime != last) {
      last = runtime;
      changed = now;
    } else if (now - changed >= quietMs) {
      return changed;
    }
    if (now > deadline) return -1;
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Shows what a measured program printed, which should be nothing.
void PrintLog(const char* name, const std::string& log) {
  const std::string text = ReadSmallFile(log);
  if (text.empty()) return;
  std::printf("\n%s wrote %zu bytes to its outputs; the first line:\n  %s\n", name, text.size(),
              text.substr(0, text.find('\n')).c_str());
}

struct XState {
  Display* display = nullptr;
  Atom clientList = None;
  Atom wmPid = None;
  Atom closeWindow = None;
};

XState g_x;

// A window can vanish between the list and the question about it.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

bool OpenDisplay() {
  g_x.display = XOpenDisplay(nullptr);
  if (g_x.display == nullptr) return false;
  XSetErrorHandler(IgnoreXError);
  g_x.clientList = XInternAtom(g_x.display, "_NET_CLIENT_LIST", False);
  g_x.wmPid = XInternAtom(g_x.display, "_NET_WM_PID", False);
  g_x.closeWindow = XInternAtom(g_x.display, "_NET_CLOSE_WINDOW", False);
  return true;
}

std::vector<unsigned long> CardinalProperty(Window window, Atom name, Atom type) {
  std::vector<unsigned long> values;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(g_x.display, window, name, 0, 1024, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      values.assign(items, items + count);
    }
    XFree(data);
  }
  return values;
}

// The managed top-level window of PID once it is viewable; None before.
Window ViewableWindowOf(pid_t pid) {
  const Window root = DefaultRootWindow(g_x.display);
  for (unsigned long window : CardinalProperty(root, g_x.clientList, XA_WINDOW)) {
    const std::vector<unsigned long> owner = CardinalProperty(window, g_x.wmPid, XA_CARDINAL);
    if (owner.size() != 1 || pid_t(owner[0]) != pid) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(g_x.display, window, &attributes) && attributes.map_state == IsViewable) return window;
  }
  return None;
}

void RequestClose(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = g_x.closeWindow;
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // source: a pager, i.e. the user's request
  XSendEvent(g_x.display, DefaultRootWindow(g_x.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(g_x.display);
}

}  // namespace
