// Captions fitted to their boxes over Pango and GTK+ 2. See caption_fit.h for
// the interface.
#include "desktop/caption_fit.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
constexpr const char* kStylePrefix = "zanfi-text-";
// A step up whose estimate comes this close above the room is worth one
// more measure: text does not grow quite in proportion to its size, as
// hinting rounds each glyph's advance to the pixel, so a step that the
// proportion puts just outside may still fit. The rounding is a few pixels
// whatever the box, so the slack is in pixels, not a share: 3% of a 20-pixel
// box would miss a two-letter CJK caption that fits, and 3% of a 90-pixel
// one would measure more sizes than the captions need.
constexpr int kNearFitPixels = 2;

struct CaptionFitState {
  std::vector<std::string> fonts;  // the font of each named style, by number
};

CaptionFitState g_fit;

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
// Whether every caption, `widths` wide in Pango units, fits its room in
// pixels: GTK draws a caption as wide as its width rounded up to the pixel.
bool AllFit(const std::vector<int>& widths, const std::vector<int>& rooms) {
  for (size_t i = 0; i < widths.size(); ++i)
    if (std::int64_t{widths[i]} > std::int64_t{rooms[i]} * PANGO_SCALE) return false;
  return true;
}

// Whether every caption, `knownWidths` wide at `known`, would take at most
// its room and `pixels` more at `size` if its width grew in proportion.
bool EstimateFits(const std::vector<int>& knownWidths, const std::vector<int>& rooms, int known, int size, int pixels) {
  for (size_t i = 0; i < knownWidths.size(); ++i)
    if (double(knownWidths[i]) * size > double(rooms[i] + pixels) * PANGO_SCALE * known) return false;
  return true;
}

int WidthAt(GtkWidget* label, const PangoFontDescription* font) {
  PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
  if (font != nullptr) pango_layout_set_font_description(layout, font);
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  g_object_unref(layout);
  return width;
}

}  // namespace

// ---------------------------------------------------------------------------
// The arithmetic
// ---------------------------------------------------------------------------
CaptionSize CaptionFitSize(const std::vector<int>& rooms, int loaded, const CaptionSteps& steps,
                           const CaptionMeasure& measure) {
  CaptionSize result;
  std::map<int, std::vector<int>> widths;  // by size: what has been measured
  widths[loaded] = measure(loaded);
  auto at = [&](int size) -> const std::vector<int>& {
    auto found = widths.find(size);
    if (found != widths.end()) return found->second;
    ++result.measured;
    return widths[size] = measure(size);
  };
  const std::vector<int>& loadedWidths = widths[loaded];
  const int lowest = steps.step > 0 ? std::max(0, (steps.start - steps.floor) / steps.step) : 0;
  // The estimate: the largest step at which the widest caption for its room
  // would fit, were widths in proportion to the size.
  int k = 0;
  while (k < lowest && !EstimateFits(loadedWidths, rooms, loaded, steps.start - k * steps.step, 0)) ++k;
  // Confirmed by measuring there: down a step while it does not fit. Up a
  // step while the measure there says that the next would take at most two
  // pixels more than the room, were widths in proportion from this much
  // nearer size, and a measure confirms it.
  while (k < lowest && !AllFit(at(steps.start - k * steps.step), rooms)) ++k;
  while (k > 0) {
    const int here = steps.start - k * steps.step, up = here + steps.step;
    const std::vector<int>& measured = at(here);
    if (!AllFit(measured, rooms) || !EstimateFits(measured, rooms, here, up, kNearFitPixels) || !AllFit(at(up), rooms))
      break;
    --k;
  }
  result.size = steps.start - k * steps.step;
  const std::vector<int>& chosen = at(result.size);
  for (size_t i = 0; i < chosen.size(); ++i)
    result.fits.push_back(std::int64_t{chosen[i]} <= std::int64_t{rooms[i]} * PANGO_SCALE);
  return result;
}

// ---------------------------------------------------------------------------
// Labels
// ---------------------------------------------------------------------------
std::vector<bool> CaptionFit(const std::vector<FittedCaption>& captions, double textFactor, double floorPoints) {
  std::vector<bool> cut(captions.size(), false);
  if (captions.empty()) return cut;
  std::vector<int> rooms;
  for (const FittedCaption& caption : captions) {
    // Fitted again at a new scale or font: from the font the label is styled
    // with now, not from the earlier fit's.
    CaptionTextSize(caption.label, 0);
    gtk_label_set_ellipsize(GTK_LABEL(caption.label), PANGO_ELLIPSIZE_NONE);
    gtk_widget_ensure_style(caption.label);
    rooms.push_back(caption.room);
  }
  // The captions of a row share the window's font, so one size drawn now.
  const int loaded = pango_font_description_get_size(captions[0].label->style->font_desc);
  CaptionSteps steps;
  steps.start = int(std::lround(loaded * textFactor));
  steps.step = int(std::lround(PANGO_SCALE / 2.0 * textFactor));
  steps.floor = int(std::lround(floorPoints * PANGO_SCALE * textFactor));
  const CaptionMeasure measure = [&](int size) {
    std::vector<int> widths;
    widths.reserve(captions.size());
    PangoFontDescription* font =
        size == loaded ? nullptr : pango_font_description_copy(captions[0].label->style->font_desc);
    if (font != nullptr) pango_font_description_set_size(font, size);
    for (const FittedCaption& caption : captions) widths.push_back(WidthAt(caption.label, font));
    if (font != nullptr) pango_font_description_free(font);
    return widths;
  };
  const CaptionSize size = CaptionFitSize(rooms, loaded, steps, measure);
  for (size_t i = 0; i < captions.size(); ++i) {
    if (size.size != loaded) CaptionTextSize(captions[i].label, size.size);
    if (size.fits[i]) continue;
    // Even the smallest readable size is too wide (a large user font): cut
    // the caption visibly and keep the whole of it at hand.
    gtk_label_set_ellipsize(GTK_LABEL(captions[i].label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_tooltip_text(captions[i].tipped, gtk_label_get_text(GTK_LABEL(captions[i].label)));
    cut[i] = true;
  }
  return cut;
}

void CaptionTextSize(GtkWidget* text, int size) {
  // A style property or a font given through gtk_widget_modify_font costs
  // each widget an rc style and a GtkStyle of its own. A named style per
  // font and size is parsed once and shared by every widget of that size;
  // GTK parses every rc string it was given again at each change of the dpi
  // or the font, so a size once named is never named again.
  const char* current = gtk_widget_get_name(text);
  if (g_str_has_prefix(current, kStylePrefix)) gtk_widget_set_name(text, nullptr);
  if (size <= 0) return;
  gtk_widget_ensure_style(text);
  PangoFontDescription* font = pango_font_description_copy(text->style->font_desc);
  if (pango_font_description_get_size(font) == size) {
    pango_font_description_free(font);
    return;
  }
  pango_font_description_set_size(font, size);
  gchar* described = pango_font_description_to_string(font);
  pango_font_description_free(font);
  auto& fonts = g_fit.fonts;
  auto found = std::find(fonts.begin(), fonts.end(), described);
  const std::string name = kStylePrefix + std::to_string(found - fonts.begin());
  if (found == fonts.end()) {
    // The font's name as GTK's own setting gives it, quoted for the rc file.
    gchar* quoted = g_strescape(described, nullptr);
    const std::string rc =
        "style \"" + name + "\" { font_name = \"" + quoted + "\" }\nwidget \"*." + name + "\" style \"" + name + "\"\n";
    g_free(quoted);
    gtk_rc_parse_string(rc.c_str());
    fonts.emplace_back(described);
  }
  g_free(described);
  gtk_widget_set_name(text, name.c_str());
}
