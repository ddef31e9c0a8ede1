// Windows and events: the toolkit's start, the window table, the pending
// event stack and the text conversions at the toolkit's edge. The display's
// scale, which every window follows, is display_scale.h's; watching for a
// change of it and bringing the windows and the listeners along is here.
//
// State: one process-wide table of top-level windows, addressed by number,
// and one stack of pending events that hands out the newest first. The
// window and control signal handlers post onto the stack; the front end's
// loop takes events off it with EventWait. Everything runs on the main
// thread. Callers: the front end (app/), controls.cpp and dialogs.cpp.
#pragma once

#include "desktop/display_scale.h"

#include <string>

// The toolkit's widget, handed out only as an opaque handle. The tag is
// GTK's own, so that app/ needs no GTK header.
struct _GtkWidget;  // NOLINT(bugprone-reserved-identifier): GTK's name, not ours
using WidgetHandle = _GtkWidget*;

// ---------------------------------------------------------------------------
// Event codes and window flags
// ---------------------------------------------------------------------------
enum EventCode : int {
  CloseRequest = 2,
  ControlEvent = 3,
  WindowMoved = 5,
  WindowResized = 6,
  WindowActivated = 7,
  WindowDeactivated = 8,
  PointerMoved = 24,
};

enum WindowFlags : unsigned {
  WindowHidden = 1,
  WindowResizable = 2,
  WindowMenu = 4,
  WindowMaximizeButton = 16,
  WindowMinimizeButton = 32,
  WindowCentred = 64,
  WindowBorderless = 128,
  WindowCentredOnParent = 256,
  WindowStartMaximized = 512,
  WindowStartMinimized = 1024,
};

// x and y of this value mean "let the toolkit place the window".
constexpr int WindowDefaultPosition = -65535;

// ---------------------------------------------------------------------------
// Toolkit and windows
// ---------------------------------------------------------------------------
bool ToolkitInit(int* argc, char*** argv);  // false when no display; only the first call acts
void WindowsInit();                         // empty table of 16 slots
// Gives every window, dialogs included, the named icon. The program's own
// icon ("zanfi") is built into it at 16, 32, 48, 64 and 128 pixels; any other
// name is looked up in the icon theme, and without it there windows keep the
// window manager's icon.
void ToolkitUseIcon(const std::string& name);

// Opens a top-level window under `number`, replacing one already there.
// null when the toolkit could not create it.
WidgetHandle WindowOpen(int number, int x, int y, int width, int height, const std::string& title, unsigned flags,
                        WidgetHandle parent = nullptr);
WidgetHandle WindowHandle(int number);  // null for an unknown number
void WindowsCloseAll();                 // destroys every window, lowest first

// The control container of a window and the window's number, for the
// controls service. null / -1 when the widget has none.
WidgetHandle WindowContainerOf(WidgetHandle window);
void WindowContainerSet(WidgetHandle window, WidgetHandle container);
WidgetHandle WindowContentBoxOf(WidgetHandle window);
int WindowNumberOf(WidgetHandle window);

// ---------------------------------------------------------------------------
// Running the toolkit
// ---------------------------------------------------------------------------
// Runs non-blocking toolkit iterations while the toolkit has work pending.
void ToolkitRunPending();

// Called whenever the display's dpi or GTK's font changes while the program
// runs, or a change of the screen changes the scale in force, after every
// window took its size at the new scale. Listeners are kept for the life of
// the process; adding one twice adds it once.
void ToolkitWatchScale(void (*listener)());

// Whether the window is on show. A window opened to be shown is shown at the
// toolkit's next iteration, with every control put in before it: until then
// false, and a control put in is not drawn by itself.
bool WindowShown(int number);  // false for an unknown number

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
// Hands out the next event and returns its code. A negative time-out waits
// without limit; 0 when the toolkit did work that posted no event; -1 (time-out
// zero or positive only) when a non-blocking iteration posted nothing.
int EventWait(int timeoutMs);
int EventControlId();  // of the event last handed out; 0 for window events
int EventWindowId();   // -1 before the first event
int EventSubtype();
void EventPost(int code, int control, int window, int subtype);
int EventNewestCode();  // 0 when nothing is pending

// ---------------------------------------------------------------------------
// Text at the toolkit's edge
// ---------------------------------------------------------------------------
// Program text is UTF-8 bytes, the system's own text. Every valid UTF-8
// sequence goes to GTK unchanged; each byte that is not part of one is read
// as ISO-8859-15, so that GTK never gets invalid UTF-8.
std::string TextToToolkit(const std::string& text);
// GTK's text back as program text, byte for byte. Empty for null.
std::string TextFromToolkit(const char* utf8);
