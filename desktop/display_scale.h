// The display's scale: how much larger than the reference every window and
// control is drawn, from the desktop's dpi and font, capped by the screen.
//
// Positions and sizes handed to the windows, the controls and the dialogs
// are reference pixels: those of a 10-point font on a 96-dpi screen. Where
// they meet the screen they are multiplied by the display's scale, so that
// on a dense screen or with large text the window looks as it does at the
// reference, only larger. No caller ever sees a device pixel.
//
// The scale never makes a window larger than its monitor's work area (the
// desktop's _NET_WORKAREA, else the monitor): where the desktop's scale would,
// the scale in force is the largest quarter step at which every window and
// its frame fit, and the controls draw their text smaller by the same
// proportion, so that the window looks as it does at that step. A change of
// the dpi or the font (XSETTINGS), of the screen's size or monitors (RandR)
// or of the work area (a panel that comes or goes) is applied within a
// moment, as one change.
//
// This service answers questions and keeps the two scales; it calls nothing
// above it. Watching for a change and applying it to the windows and the
// controls is window.h's.
//
// State: the scale the desktop asks for and the one in force. Callers:
// window.cpp (the start, each window opened and placed, each change),
// controls.cpp and dialogs.cpp (sizes and text), and the tests through
// window.h.
#pragma once

#include <utility>

struct _GtkWidget;  // NOLINT(bugprone-reserved-identifier): GTK's name, not ours

// ---------------------------------------------------------------------------
// The scale in force
// ---------------------------------------------------------------------------
// The scale for GTK's font size in points on a screen of `dpi`: their product
// against the reference's, rounded to the nearest quarter, never below 1.
double ToolkitScaleFor(double fontPoints, double dpi);
// The largest quarter step up to `scale`, never below 1, at which `width` x
// `height` reference pixels take at most `roomWidth` x `roomHeight` pixels.
double ToolkitScaleWithin(double scale, int width, int height, int roomWidth, int roomHeight);
double ToolkitScale();         // the scale in force now; 1 before the toolkit starts
int ToolkitScaled(int value);  // value times the scale, rounded to the nearest pixel
// The scale in force over the one the desktop's dpi and font ask for: the
// factor by which the controls draw their text smaller than GTK's font. 1
// unless a screen too small for the desktop's scale caps it.
double ToolkitTextFactor();

// ---------------------------------------------------------------------------
// The screen, for window.cpp
// ---------------------------------------------------------------------------
// A rectangle of the screen, and the window manager's frame around a window.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// The largest quarter step up to `scale`, never below 1, at which a window
// of `width` x `height` reference pixels and its frame fit `area`.
double ToolkitScaleInRoom(double scale, int width, int height, const ScreenArea& area, const FrameExtents& frame);

// Reads the desktop's scale and puts it in force. Called once, by the
// toolkit's start.
void DisplayScaleStart();
// Reads the desktop's scale again (its dpi or font changed) and returns it;
// the scale in force stays until DisplayScaleSet.
double DisplayScaleRead();
double DisplayDesktopScale();  // as last read
// Whether an X event of the root window says that the work area changed
// (a panel came, went or moved).
bool DisplayIsWorkAreaChange(const void* xevent);
// The frame's corner that puts a window of outer size `width` x `height`
// about a centre given in half pixels, inside `area`; a window larger than
// the area keeps its top-left corner in it.
std::pair<int, int> DisplayPlaceAbout(int centreX2, int centreY2, int width, int height, const ScreenArea& area);
// The work area of the monitor the window is on (of the pointer's, for a
// window not yet shown).
ScreenArea DisplayWorkAreaOf(_GtkWidget* window);
FrameExtents DisplayFrameOf(_GtkWidget* window);  // all 0 while the window manager has set none
// The largest scale up to `scale` at which a window of `width` x `height`
// reference pixels and its frame fit its work area. A realized window not
// yet shown asks the window manager for its frame first.
double DisplayScaleThatFits(_GtkWidget* window, int width, int height, double scale);
// Puts `factor` in force; false when it already was.
bool DisplayScaleSet(double factor);
