// Caption fitting without a display: the size chosen for a caption or a
// group, against the walk down from the window's size one half point at a
// time that it replaces, and how few sizes it measures to get there.
#include "desktop/caption_fit.h"

#include <gtest/gtest.h>

#include <cmath>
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
