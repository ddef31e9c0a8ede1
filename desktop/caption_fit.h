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
// What a fit chose is kept between starts, in the user's cache folder
// (g_get_user_cache_dir()/zanfi/captions), keyed on everything that can
// change it: the font and the files its glyphs come from, the resolution
// and the font options, Pango's version, the steps, and each text with its
// room. A start that finds its key there sets the size without measuring,
// and so without loading the fonts at sizes that it never draws. A file that
// is missing, short, corrupt, of another version or of another user is no
// cache: the captions are measured, and the file is written anew, whole.
//
// State: the named rc styles made so far, one per font and size a field is
// drawn in; the cache as read, with what this run added, and the write
// still due.
// Callers: controls.cpp; the tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct _GtkWidget;             // NOLINT(bugprone-reserved-identifier): GTK's name, not ours
struct _PangoFontDescription;  // NOLINT(bugprone-reserved-identifier): Pango's name, not ours
using PangoFontDescription = _PangoFontDescription;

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
// The cache of fitted sizes: pure
// ---------------------------------------------------------------------------
// Everything a fit depends on besides the widths it would measure.
struct CaptionFitKey {
  std::string font;         // the font description, as Pango writes it
  std::string fontFiles;    // each file the captions' glyphs come from, with its identity on disk
  double dpi = 0;           // the resolution Pango lays out at
  std::string fontOptions;  // antialiasing, hinting and subpixel order, as text
  std::string pango;        // Pango's version
  CaptionSteps steps;
  std::vector<std::string> texts;
  std::vector<int> rooms;  // pixels, one per text
};

struct CaptionCacheEntry {
  std::string key;  // CaptionCacheKey
  int size = 0;     // the size chosen, in Pango units
  std::vector<bool> fits;
};

// A digest of every part of the key, in hex; parts are framed by their
// lengths, so that no two keys run into each other.
std::string CaptionCacheKey(const CaptionFitKey& key);
// The cache file's bytes and back. Parsing is all or nothing: bytes that are
// short, corrupt or of another version give no entry at all.
std::string CaptionCacheCompose(const std::vector<CaptionCacheEntry>& entries);
std::vector<CaptionCacheEntry> CaptionCacheParse(const std::string& bytes);

// ---------------------------------------------------------------------------
// The cache on disk
// ---------------------------------------------------------------------------
// The entries of the cache file in the folder `folder` (a descriptor), none
// when the file is missing, not a regular file of this user's, or unusable.
std::vector<CaptionCacheEntry> CaptionCacheRead(int folder);
// Writes the whole file anew in `folder` under a new name and renames it
// into place, so that a reader finds the old file or the new one; a link at
// the name is replaced, never written through. false on an error.
bool CaptionCacheWrite(int folder, const std::vector<CaptionCacheEntry>& entries);
// For tests: writes what is due now, and forgets the cache read, so that the
// next fit reads the file again.
void CaptionCacheFlush();
void CaptionCacheForget();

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
// it back its style's own. A label's size is an attribute of its text; a
// field's is one named rc style per size, as the check boxes' are, so that
// a widget costs no style of its own.
void CaptionTextSize(_GtkWidget* text, int size);
// The font a widget's text is drawn in, its size included; the caller frees
// it (pango_font_description_free).
PangoFontDescription* CaptionTextFont(_GtkWidget* text);
