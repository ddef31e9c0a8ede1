// Captions fitted to their boxes: a caption too wide for its box at the
// window's font is set smaller, in half-point steps down to a floor, and a
// group of captions is set in one size, the largest at which each of them
// fits. One that does not fit even at the floor is cut with an ellipsis.
//
// Pango loads the fonts and lays out a sample at every new size it is asked
// to measure, which costs more than the rest of a caption's start together.
// So the arithmetic measures every caption once at the size it is already
// drawn in, estimates the size from the widest ratio, and confirms the
// estimate with one more measure; it is pure, with the measuring behind one
// seam (CaptionMeasure), so that its tables need no display.
//
// State: the named rc styles made so far, one per font and size in use.
// Callers: controls.cpp; the tests.
#pragma once

#include <functional>
#include <vector>

struct _GtkWidget;  // NOLINT(bugprone-reserved-identifier): GTK's name, not ours

// ---------------------------------------------------------------------------
// The arithmetic
// ---------------------------------------------------------------------------
// The sizes a fitting may choose, in Pango units: `start`, then down in
// `step`s to no less than `floor`.
struct CaptionSteps {
  int start = 0;
  int step = 0;
  int floor = 0;
};

// The widths of every caption of a group, in Pango units, set at `size`
// Pango units.
using CaptionMeasure = std::function<std::vector<int>(int size)>;

struct CaptionSize {
  int size = 0;            // the size chosen, in Pango units
  std::vector<bool> fits;  // per caption: whether it fits its room there
  int measured = 0;        // how many sizes were measured besides `loaded`
};

// The largest of the steps at which every caption fits its room (`rooms`,
// in pixels), or the floor when one does not fit even there. `loaded` is the
// size the captions are drawn in now, which costs nothing to measure.
CaptionSize CaptionFitSize(const std::vector<int>& rooms, int loaded, const CaptionSteps& steps,
                           const CaptionMeasure& measure);

// ---------------------------------------------------------------------------
// Labels
// ---------------------------------------------------------------------------
struct FittedCaption {
  _GtkWidget* label = nullptr;   // a GtkLabel
  _GtkWidget* tipped = nullptr;  // where a cut caption's tooltip goes
  int room = 0;                  // pixels
};

// Sets the labels in one size, the largest at which each fits its room,
// starting from their style's font times `textFactor` (ToolkitTextFactor).
// A label that does not fit at the floor is cut with an ellipsis and shows
// its whole text as a tooltip. Returns, per label, whether it was cut.
std::vector<bool> CaptionFit(const std::vector<FittedCaption>& captions, double textFactor, double floorPoints);
// Draws a widget's text at `size` Pango units of its style's font; 0 gives
// it back its style's own. Each size is one named rc style, as the check
// boxes' are, so that a widget costs no style of its own.
void CaptionTextSize(_GtkWidget* text, int size);
