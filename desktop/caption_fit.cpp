// Captions fitted to their boxes over Pango and GTK+ 2. See caption_fit.h for
// the interface.
#include "desktop/caption_fit.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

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

constexpr const char* kCacheFolder = "zanfi";
constexpr const char* kCacheFile = "captions";
constexpr const char* kCacheHeader = "zanfi captions 1\n";
constexpr const char* kCacheEnd = "end ";
// Enough for every group of the window at a few scales and languages; the
// oldest go first.
constexpr size_t kCacheEntries = 64;
// A cache file larger than this is not ours.
constexpr off_t kCacheBytes = off_t{64} * 1024;

struct CaptionFitState {
  std::vector<std::string> fonts;  // the font of each named style, by number
  bool cacheRead = false;
  std::vector<CaptionCacheEntry> cache;  // oldest first
  guint cacheWrite = 0;                  // the idle that writes the cache, 0 when none is due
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

// The digest of text, in hex.
std::string Sha256(const std::string& text) {
  gchar* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string hex(digest);
  g_free(digest);
  return hex;
}

bool IsHexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A part of a key: its length, then its bytes.
void AddPart(std::string& key, const std::string& part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// The program's cache folder, made when missing: a descriptor, or -1 when
// it cannot be had or is not the user's alone, as another user could then
// put in it what this program reads.
int CacheFolder() {
  const int base = open(g_get_user_cache_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) {
    if (errno != ENOENT || g_mkdir_with_parents(g_get_user_cache_dir(), 0700) != 0) return -1;
    return CacheFolder();
  }
  if (mkdirat(base, kCacheFolder, 0700) != 0 && errno != EEXIST) {
    close(base);
    return -1;
  }
  const int folder = openat(base, kCacheFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(base);
  if (folder < 0) return -1;
  struct stat info {};
  if (fstat(folder, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(folder);
    return -1;
  }
  return folder;
}

void ReadCacheOnce() {
  if (g_fit.cacheRead) return;
  g_fit.cacheRead = true;
  const int folder = CacheFolder();
  if (folder < 0) return;
  g_fit.cache = CaptionCacheRead(folder);
  close(folder);
}

gboolean WriteCache(gpointer) {
  g_fit.cacheWrite = 0;
  const int folder = CacheFolder();
  if (folder < 0) return G_SOURCE_REMOVE;
  CaptionCacheWrite(folder, g_fit.cache);
  close(folder);
  return G_SOURCE_REMOVE;
}

const CaptionCacheEntry* Cached(const std::string& key, size_t count) {
  ReadCacheOnce();
  for (const CaptionCacheEntry& entry : g_fit.cache)
    if (entry.key == key && entry.fits.size() == count) return &entry;
  return nullptr;
}

// Keeps a fit measured now, newest last, and has the whole file written
// once the start's work is done: one write for every group fitted.
void Keep(const std::string& key, const CaptionSize& size) {
  auto& cache = g_fit.cache;
  cache.erase(std::remove_if(cache.begin(), cache.end(), [&](const CaptionCacheEntry& e) { return e.key == key; }),
              cache.end());
  cache.push_back(CaptionCacheEntry{key, size.size, size.fits});
  if (cache.size() > kCacheEntries) cache.erase(cache.begin(), cache.end() - kCacheEntries);
  if (g_fit.cacheWrite == 0) g_fit.cacheWrite = g_idle_add_full(G_PRIORITY_LOW, WriteCache, nullptr, nullptr);
}

// The files the glyphs of `text` come from, as the context picks its fonts,
// each with what tells a changed file from the same one: a font updated in
// place, or another font put at its name, lays out differently. Itemizing
// picks the font of every run, as laying out does, without shaping a glyph.
std::string FontFilesOf(PangoContext* context, const std::string& text) {
  PangoAttrList* attributes = pango_attr_list_new();
  GList* items = pango_itemize(context, text.c_str(), 0, int(text.size()), attributes, nullptr);
  pango_attr_list_unref(attributes);
  // Kept sorted, each once, in a vector rather than a std::set: the tree's
  // balancing is code of the C++ runtime's that nothing else in the program
  // runs, and its pages would be read in for this alone.
  std::vector<std::string> files;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<PangoItem*>(l->data);
    if (!PANGO_IS_FC_FONT(item->analysis.font)) continue;
    FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(item->analysis.font));
    FcChar8* file = nullptr;
    int index = 0;
    if (pattern == nullptr || FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) continue;
    FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
    std::string name = std::string(reinterpret_cast<const char*>(file)) + '#' + std::to_string(index);
    const auto place = std::lower_bound(files.begin(), files.end(), name);
    if (place == files.end() || *place != name) files.insert(place, std::move(name));
  }
  g_list_free_full(items, [](gpointer item) { pango_item_free(static_cast<PangoItem*>(item)); });
  std::string identities;
  for (const std::string& file : files) {
    struct stat info {};
    if (stat(file.substr(0, file.rfind('#')).c_str(), &info) != 0) info = {};
    char identity[128];
    std::snprintf(identity, sizeof identity, " %llu:%llu %lld %lld.%09ld\n",
                  static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
                  static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                  info.st_mtim.tv_nsec);
    identities += file + identity;
  }
  return identities;
}

// Cairo's font options as the layout sees them.
std::string FontOptionsText(PangoContext* context) {
  const cairo_font_options_t* options = pango_cairo_context_get_font_options(context);
  if (options == nullptr) return "default";
  return "antialias " + std::to_string(cairo_font_options_get_antialias(options)) + " subpixel " +
         std::to_string(cairo_font_options_get_subpixel_order(options)) + " hint " +
         std::to_string(cairo_font_options_get_hint_style(options)) + " metrics " +
         std::to_string(cairo_font_options_get_hint_metrics(options));
}

}  // namespace

// ---------------------------------------------------------------------------
// The arithmetic
// ---------------------------------------------------------------------------
CaptionSize CaptionFitSize(const std::vector<int>& rooms, int loaded, const CaptionSteps& steps,
                           const CaptionMeasure& measure) {
  CaptionSize result;
  // What has been measured, by size: a few sizes, looked through in turn.
  // A deque keeps each one where it is as more are added, and, unlike a
  // map, runs none of the C++ runtime's own code.
  std::deque<std::pair<int, std::vector<int>>> widths;
  widths.emplace_back(loaded, measure(loaded));
  auto at = [&](int size) -> const std::vector<int>& {
    for (const auto& measured : widths)
      if (measured.first == size) return measured.second;
    ++result.measured;
    return widths.emplace_back(size, measure(size)).second;
  };
  const std::vector<int>& loadedWidths = widths.front().second;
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
// The cache of fitted sizes
// ---------------------------------------------------------------------------
std::string CaptionCacheKey(const CaptionFitKey& key) {
  std::string text;
  AddPart(text, key.font);
  AddPart(text, key.fontFiles);
  char dpi[64];
  std::snprintf(dpi, sizeof dpi, "%.17g", key.dpi);
  AddPart(text, dpi);
  AddPart(text, key.fontOptions);
  AddPart(text, key.pango);
  AddPart(text, std::to_string(key.steps.start) + " " + std::to_string(key.steps.step) + " " +
                    std::to_string(key.steps.floor));
  AddPart(text, std::to_string(key.texts.size()));
  for (size_t i = 0; i < key.texts.size(); ++i) {
    AddPart(text, key.texts[i]);
    AddPart(text, std::to_string(i < key.rooms.size() ? key.rooms[i] : -1));
  }
  return Sha256(text);
}

std::string CaptionCacheCompose(const std::vector<CaptionCacheEntry>& entries) {
  std::string bytes = kCacheHeader;
  for (const CaptionCacheEntry& entry : entries) {
    bytes += entry.key + ' ' + std::to_string(entry.size) + ' ';
    for (bool fits : entry.fits) bytes += fits ? '1' : '0';
    bytes += '\n';
  }
  // The digest of everything before it: a file cut short or changed
  // anywhere is no cache.
  bytes += kCacheEnd + Sha256(bytes) + '\n';
  return bytes;
}

std::vector<CaptionCacheEntry> CaptionCacheParse(const std::string& bytes) {
  const std::string header = kCacheHeader, end = kCacheEnd;
  if (bytes.compare(0, header.size(), header) != 0 || bytes.empty() || bytes.back() != '\n') return {};
  const size_t last = bytes.rfind('\n', bytes.size() - 2);
  if (last == std::string::npos || last + 1 < header.size()) return {};
  const std::string tail = bytes.substr(last + 1, bytes.size() - last - 2);
  if (tail.compare(0, end.size(), end) != 0 || tail.substr(end.size()) != Sha256(bytes.substr(0, last + 1))) return {};
  std::vector<CaptionCacheEntry> entries;
  size_t at = header.size();
  while (at < last + 1) {
    const size_t eol = bytes.find('\n', at);
    const std::string line = bytes.substr(at, eol - at);
    at = eol + 1;
    const size_t space1 = line.find(' ');
    const size_t space2 = space1 == std::string::npos ? std::string::npos : line.find(' ', space1 + 1);
    if (space2 == std::string::npos) return {};
    CaptionCacheEntry entry;
    entry.key = line.substr(0, space1);
    const std::string size = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string fits = line.substr(space2 + 1);
    if (!IsHexDigest(entry.key) || size.empty() || size.size() > 9 ||
        size.find_first_not_of("0123456789") != std::string::npos || fits.empty() ||
        fits.find_first_not_of("01") != std::string::npos)
      return {};
    entry.size = std::stoi(size);
    for (char c : fits) entry.fits.push_back(c == '1');
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<CaptionCacheEntry> CaptionCacheRead(int folder) {
  const int fd = openat(folder, kCacheFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  std::string bytes;
  // Only a regular file of this user's: another user's file could say
  // anything, and a FIFO would never end.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_size <= kCacheBytes) {
    bytes.resize(static_cast<size_t>(info.st_size));
    const ssize_t got = read(fd, bytes.data(), bytes.size());
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  return CaptionCacheParse(bytes);
}

bool CaptionCacheWrite(int folder, const std::vector<CaptionCacheEntry>& entries) {
  const std::string bytes = CaptionCacheCompose(entries);
  // A name of this process's own, made new: nothing else is ever written.
  const std::string fresh = std::string(".") + kCacheFile + "." + std::to_string(getpid());
  unlinkat(folder, fresh.c_str(), 0);
  const int fd = openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // No flush: after a crash a file cut short is no cache, and is measured.
  const bool closed = close(fd) == 0;
  if (!written || !closed || renameat(folder, fresh.c_str(), folder, kCacheFile) != 0) {
    unlinkat(folder, fresh.c_str(), 0);
    return false;
  }
  return true;
}

void CaptionCacheFlush() {
  if (g_fit.cacheWrite == 0) return;
  g_source_remove(g_fit.cacheWrite);
  WriteCache(nullptr);
}

void CaptionCacheForget() {
  g_fit.cacheRead = false;
  g_fit.cache.clear();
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
  // The key, from what the captions are laid out with now: the fonts their
  // glyphs come from are those of the size they are drawn in.
  GtkWidget* first = captions[0].label;
  PangoContext* context = gtk_widget_get_pango_context(first);
  CaptionFitKey key;
  gchar* font = pango_font_description_to_string(first->style->font_desc);
  key.font = font;
  g_free(font);
  key.dpi = pango_cairo_context_get_resolution(context);
  key.fontOptions = FontOptionsText(context);
  key.pango = pango_version_string();
  key.steps = steps;
  std::string all;
  for (const FittedCaption& caption : captions) {
    key.texts.emplace_back(gtk_label_get_text(GTK_LABEL(caption.label)));
    all += key.texts.back() + '\n';
  }
  key.fontFiles = FontFilesOf(context, all);
  key.rooms = rooms;
  const std::string digest = CaptionCacheKey(key);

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
  CaptionSize size;
  const CaptionCacheEntry* cached = Cached(digest, captions.size());
  // A size no fit could have chosen is no answer.
  if (cached != nullptr && (cached->size > steps.start || cached->size < steps.floor)) cached = nullptr;
  if (cached != nullptr) {
    size.size = cached->size;
    size.fits = cached->fits;
  } else {
    size = CaptionFitSize(rooms, loaded, steps, measure);
    Keep(digest, size);
  }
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
  gtk_widget_ensure_style(text);
  const bool own = size <= 0 || size == pango_font_description_get_size(text->style->font_desc);
  if (GTK_IS_LABEL(text)) {
    // A label takes its size as an attribute of its text: nothing for GTK
    // to parse or to restyle, and the label lays out at that size as it
    // would with a font of that size. The captions carry no other
    // attribute.
    GtkLabel* label = GTK_LABEL(text);
    if (own) {
      if (gtk_label_get_attributes(label) != nullptr) gtk_label_set_attributes(label, nullptr);
      return;
    }
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_size_new(size));
    gtk_label_set_attributes(label, attributes);
    pango_attr_list_unref(attributes);
    return;
  }
  // A field has no attributes. A style property or a font given through
  // gtk_widget_modify_font costs each widget an rc style and a GtkStyle of
  // its own. A named style per font and size is parsed once and shared by
  // every widget of that size; GTK parses every rc string it was given
  // again at each change of the dpi or the font, so a size once named is
  // never named again.
  const char* current = gtk_widget_get_name(text);
  if (g_str_has_prefix(current, kStylePrefix)) gtk_widget_set_name(text, nullptr);
  if (own) return;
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

PangoFontDescription* CaptionTextFont(GtkWidget* text) {
  gtk_widget_ensure_style(text);
  PangoFontDescription* font = pango_font_description_copy(text->style->font_desc);
  if (!GTK_IS_LABEL(text)) return font;
  PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(text));
  if (attributes == nullptr) return font;
  PangoAttrIterator* iter = pango_attr_list_get_iterator(attributes);
  if (const PangoAttribute* size = pango_attr_iterator_get(iter, PANGO_ATTR_SIZE))
    pango_font_description_set_size(font, reinterpret_cast<const PangoAttrSize*>(size)->size);
  pango_attr_iterator_destroy(iter);
  return font;
}
