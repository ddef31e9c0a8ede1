// Caption fitting: the size chosen for a caption or a group, against the
// walk down from the window's size one half point at a time that it
// replaces, and how few sizes it measures to get there; the cache of the
// sizes chosen, its key and its file, and a fit that trusts only a sound
// file of the user's own.
#include "desktop/caption_fit.h"

#include "gui_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kPango = 1024;  // PANGO_SCALE
constexpr int kTen = 10 * kPango;
// 10 points down to 7 in half points, as at the reference scale.
constexpr CaptionSteps kSteps{kTen, kPango / 2, 7 * kPango};

// A caption as Pango lays it out: `glyphs` advances, each `em` of the size
// wide (with `pixelsPerPoint` pixels to the point) and rounded to the
// quarter pixel of its subpixel positions, so that widths do not grow quite
// in proportion to the size.
struct Caption {
  int glyphs;
  double em;
  int room;  // pixels
};

int WidthOf(const Caption& c, int size, double pixelsPerPoint) {
  const double advance = std::lround(4 * c.em * size / double(kPango) * pixelsPerPoint) / 4.0;
  return int(c.glyphs * advance * kPango);
}

struct Walk {
  int size;
  bool allFit;
};

// The fitting as it was: every caption from the start down a step at a time
// until it fits or the floor is reached, the group at the smallest of these.
Walk WalkDown(const std::vector<Caption>& captions, double pixelsPerPoint) {
  int common = kSteps.start;
  bool allFit = true;
  for (const Caption& c : captions) {
    int size = kSteps.start;
    bool fits = WidthOf(c, size, pixelsPerPoint) <= c.room * kPango;
    while (!fits && size - kSteps.step >= kSteps.floor) {
      size -= kSteps.step;
      fits = WidthOf(c, size, pixelsPerPoint) <= c.room * kPango;
    }
    common = std::min(common, size);
    allFit = allFit && fits;
  }
  return {common, allFit};
}

TEST(CaptionFit, ChoosesWhatTheWalkDownChoseAndMeasuresAtMostThreeSizesMore) {
  struct Case {
    const char* what;
    std::vector<Caption> captions;
  };
  const Case cases[] = {
      {"fits at the window's size", {{5, 0.55, 90}}},
      {"just too wide", {{12, 0.55, 90}}},
      {"a long caption", {{16, 0.55, 90}}},
      {"too long even at the floor", {{40, 0.55, 90}}},
      {"two wide glyphs in a narrow box", {{2, 1.0, 20}}},
      {"three wide glyphs", {{3, 1.0, 30}}},
      {"a row, the widest decides", {{8, 0.5, 90}, {15, 0.55, 90}, {11, 0.6, 90}}},
      {"a row in boxes of two widths", {{14, 0.55, 90}, {14, 0.55, 95}}},
      {"Start and End", {{5, 0.6, 30}, {4, 0.6, 30}}},
  };
  for (double pixelsPerPoint : {96.0 / 72.0, 100.0 / 72.0, 192.0 / 72.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(pixelsPerPoint * 72) + " dpi");
      std::vector<int> rooms;
      for (const Caption& caption : c.captions) rooms.push_back(int(std::lround(caption.room * pixelsPerPoint * 0.75)));
      std::vector<Caption> scaled = c.captions;
      for (size_t i = 0; i < scaled.size(); ++i) scaled[i].room = rooms[i];
      int calls = 0;
      const CaptionMeasure measure = [&](int size) {
        ++calls;
        std::vector<int> widths;
        widths.reserve(scaled.size());
        for (const Caption& caption : scaled) widths.push_back(WidthOf(caption, size, pixelsPerPoint));
        return widths;
      };
      const CaptionSize fitted = CaptionFitSize(rooms, kTen, kSteps, measure);
      const Walk walked = WalkDown(scaled, pixelsPerPoint);
      EXPECT_EQ(fitted.size, walked.size);
      ASSERT_EQ(fitted.fits.size(), scaled.size());
      bool allFit = true;
      for (bool fits : fitted.fits) allFit = allFit && fits;
      EXPECT_EQ(allFit, walked.allFit);
      EXPECT_EQ(calls, fitted.measured + 1) << "the loaded size is measured once, every other size once";
      EXPECT_LE(fitted.measured, 3);
      if (fitted.size == kSteps.start) {
        EXPECT_EQ(fitted.measured, 0) << "a caption that fits costs no new size";
      }
    }
  }
}

TEST(CaptionFit, AtACappedScaleTheStepsShrinkWithTheText) {
  // At three quarters of the desktop's text the start, the step and the
  // floor are three quarters as large: a caption half as wide again as its
  // room at 10 points takes the floor.
  const CaptionSteps steps{7680, 384, 5376};
  const CaptionMeasure measure = [](int size) { return std::vector<int>{size * 135 / 10}; };
  const CaptionSize fitted = CaptionFitSize({90}, kTen, steps, measure);
  EXPECT_EQ(fitted.size, 6528);  // 7680 - 3 * 384: 6528 * 13.5 = 88128 <= 92160
  ASSERT_EQ(fitted.fits.size(), 1u);
  EXPECT_TRUE(fitted.fits[0]);
}

}  // namespace

// ---------------------------------------------------------------------------
// The cache of fitted sizes
// ---------------------------------------------------------------------------
namespace {

CaptionFitKey BaseKey() {
  CaptionFitKey key;
  key.font = "Sans 10";
  key.fontFiles = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf#0 2049:1234 757076 1700000000.000000000\n";
  key.dpi = 96;
  key.fontOptions = "antialias 0 subpixel 0 hint 0 metrics 0";
  key.pango = "1.50.12";
  key.steps = kSteps;
  key.texts = {"Antialiasing", "Shape Effects"};
  key.rooms = {90, 90};
  return key;
}

TEST(CaptionCache, EveryPartOfTheKeyChangesIt) {
  struct Case {
    const char* what;
    void (*change)(CaptionFitKey&);
  };
  const Case cases[] = {
      {"the font", [](CaptionFitKey& k) { k.font = "Sans Bold 10"; }},
      {"a font file's identity",
       [](CaptionFitKey& k) {
         k.fontFiles =
             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf#0 2049:1234 757076 "
             "1700000001.000000000\n";
       }},
      {"another font file",
       [](CaptionFitKey& k) { k.fontFiles += "/usr/share/fonts/opentype/noto/CJK.ttc#2 1:2 3 4.0\n"; }},
      {"the resolution", [](CaptionFitKey& k) { k.dpi = 96.5; }},
      {"the font options", [](CaptionFitKey& k) { k.fontOptions = "antialias 0 subpixel 0 hint 2 metrics 0"; }},
      {"Pango's version", [](CaptionFitKey& k) { k.pango = "1.50.13"; }},
      {"the starting size", [](CaptionFitKey& k) { k.steps.start += 1; }},
      {"the step", [](CaptionFitKey& k) { k.steps.step = 384; }},
      {"the floor", [](CaptionFitKey& k) { k.steps.floor = 6 * kPango; }},
      {"a text", [](CaptionFitKey& k) { k.texts[1] = "Shape effects"; }},
      {"a room", [](CaptionFitKey& k) { k.rooms[1] = 95; }},
      {"one text more",
       [](CaptionFitKey& k) {
         k.texts.emplace_back("Half Size");
         k.rooms.push_back(90);
       }},
      {"the texts cut elsewhere",
       [](CaptionFitKey& k) {
         k.texts = {"AntialiasingShape", " Effects"};
       }},
      {"the rooms in another order",
       [](CaptionFitKey& k) {
         k.rooms = {95, 90};
       }},
  };
  const std::string base = CaptionCacheKey(BaseKey());
  EXPECT_EQ(CaptionCacheKey(BaseKey()), base) << "the same fit, the same key";
  std::vector<std::string> seen{base};
  for (const Case& c : cases) {
    CaptionFitKey key = BaseKey();
    c.change(key);
    const std::string changed = CaptionCacheKey(key);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), changed), 0) << c.what << " leaves the key as another case has it";
    seen.push_back(changed);
  }
}

std::vector<CaptionCacheEntry> SomeEntries() {
  return {{CaptionCacheKey(BaseKey()), 7680, {true, true}},
          {std::string(64, 'a'), kTen, {true}},
          {std::string(64, 'b'), 7 * kPango, {false, true, true}}};
}

bool Same(const std::vector<CaptionCacheEntry>& a, const std::vector<CaptionCacheEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].size != b[i].size || a[i].fits != b[i].fits) return false;
  return true;
}

TEST(CaptionCache, TheFileReadsBackWhole) {
  EXPECT_TRUE(Same(CaptionCacheParse(CaptionCacheCompose(SomeEntries())), SomeEntries()));
  EXPECT_TRUE(CaptionCacheParse(CaptionCacheCompose({})).empty());
}

TEST(CaptionCache, AFileCutShortChangedOrOfAnotherVersionIsNoCache) {
  const std::string bytes = CaptionCacheCompose(SomeEntries());
  for (size_t length = 0; length < bytes.size(); ++length)
    EXPECT_TRUE(CaptionCacheParse(bytes.substr(0, length)).empty()) << "cut to " << length << " bytes";
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = changed[at] == '1' ? '0' : '1';
    EXPECT_TRUE(CaptionCacheParse(changed).empty()) << "byte " << at << " changed";
  }
  // Whole files, each with the right digest, that are still no cache.
  const auto sealed = [](const std::string& body) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, body.c_str(), -1);
    std::string whole = body + "end " + digest + "\n";
    g_free(digest);
    return whole;
  };
  const std::string key = std::string(64, 'c');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"another version", sealed("zanfi captions 2\n" + key + " 7680 11\n")},
      {"a short key", sealed("zanfi captions 1\n" + key.substr(1) + " 7680 11\n")},
      {"no size", sealed("zanfi captions 1\n" + key + "  11\n")},
      {"a negative size", sealed("zanfi captions 1\n" + key + " -7680 11\n")},
      {"no fits", sealed("zanfi captions 1\n" + key + " 7680 \n")},
      {"a fit that is neither", sealed("zanfi captions 1\n" + key + " 7680 12\n")},
      {"text after the end", sealed("zanfi captions 1\n" + key + " 7680 11\n") + "more\n"},
  };
  EXPECT_FALSE(CaptionCacheParse(sealed("zanfi captions 1\n" + key + " 7680 11\n")).empty()) << "the sealing itself";
  for (const auto& c : cases) EXPECT_TRUE(CaptionCacheParse(c.bytes).empty()) << c.what;
}

// The cache on disk and in use: a fit finds its size there, and measures
// instead when the file is not one to trust.
class CaptionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowsInit();
    ControlsInit();
    window_ = WindowOpen(0, 10, 10, 300, 200, "Captions", WindowMenu);
    ASSERT_NE(window_, nullptr);
    ASSERT_NE(ControlContainerSelect(window_), nullptr);
    gui::Quiet();
    folderPath_ = std::string(g_get_user_cache_dir()) + "/zanfi";
    filePath_ = folderPath_ + "/captions";
  }
  void TearDown() override {
    WindowsCloseAll();
    gui::Quiet();
  }
  // A caption too long for its box at the window's font, fitted anew with
  // the cache read from disk; the size it was set in.
  double Fit() {
    CaptionCacheForget();
    LabelCreate(5, 10, 10, 90, 20, "Premultiplied Alpha Channel");
    ControlFitText(5);
    CaptionCacheFlush();
    return ControlFontPoints(5);
  }
  std::string Bytes() {
    gchar* text = nullptr;
    gsize size = 0;
    std::string bytes;
    if (g_file_get_contents(filePath_.c_str(), &text, &size, nullptr)) bytes.assign(text, size);
    g_free(text);
    return bytes;
  }
  void Put(const std::string& bytes) {
    std::remove(filePath_.c_str());
    ASSERT_TRUE(g_file_set_contents(filePath_.c_str(), bytes.data(), gssize(bytes.size()), nullptr));
  }
  GtkWidget* window_ = nullptr;
  std::string folderPath_, filePath_;
};

TEST_F(CaptionCacheTest, AFitFindsItsSizeOnlyInAFileToTrust) {
  std::remove(filePath_.c_str());
  const double measured = Fit();
  ASSERT_LT(measured, 10.0) << "the caption must need a smaller size";
  const std::vector<CaptionCacheEntry> written = CaptionCacheParse(Bytes());
  ASSERT_EQ(written.size(), 1u) << "a miss writes the file";
  // The same entry, with another size that a fit could have chosen: found,
  // it is the size set, which no measure would give.
  std::vector<CaptionCacheEntry> planted = written;
  planted[0].size = 10 * kPango;
  planted[0].fits = {true};
  const std::string plantedBytes = CaptionCacheCompose(planted);
  Put(plantedBytes);
  EXPECT_EQ(Fit(), 10.0) << "a sound file is read";

  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no file", [&] { std::remove(filePath_.c_str()); }},
      {"a file cut short", [&] { Put(plantedBytes.substr(0, plantedBytes.size() - 3)); }},
      {"a changed byte",
       [&] {
         std::string bytes = plantedBytes;
         bytes[bytes.find(" 10240 ") + 1] = '9';
         Put(bytes);
       }},
      {"another user's file",
       [&] {
         Put(plantedBytes);
         ASSERT_EQ(chown(filePath_.c_str(), 65534, 65534), 0);
       }},
      {"a link to a sound file",
       [&] {
         const std::string elsewhere = std::string(g_get_tmp_dir()) + "/zanfi-captions-elsewhere";
         ASSERT_TRUE(g_file_set_contents(elsewhere.c_str(), plantedBytes.data(), gssize(plantedBytes.size()), nullptr));
         std::remove(filePath_.c_str());
         ASSERT_EQ(symlink(elsewhere.c_str(), filePath_.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's file" && !root) {
      std::printf("skipped: another user's file needs root to be made\n");
      continue;
    }
    c.make();
    EXPECT_EQ(Fit(), measured) << "measured as without a cache";
    struct stat info {};
    ASSERT_EQ(lstat(filePath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "written anew as a file of its own";
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(Same(CaptionCacheParse(Bytes()), written)) << "and whole";
  }
  const std::string elsewhere = std::string(g_get_tmp_dir()) + "/zanfi-captions-elsewhere";
  gchar* text = nullptr;
  ASSERT_TRUE(g_file_get_contents(elsewhere.c_str(), &text, nullptr, nullptr));
  EXPECT_EQ(std::string(text), plantedBytes) << "never written through the link";
  g_free(text);
  std::remove(elsewhere.c_str());
}

}  // namespace
