// The display's scale without a display: the cap by the room a screen has, and the place about a
// centre that keeps a window inside its work area.
#include "desktop/display_scale.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayScale, TheScaleIsCappedByTheRoomInQuarterSteps) {
  struct Case {
    double scale;
    int width, height, roomWidth, roomHeight;
    double within;
  };
  // The main window is 280 x 490 reference pixels; a 1280 x 1024 screen
  // less a frame holds 2x of it, not 3x; a 768-pixel one 1.5x; one smaller
  // than the reference still takes 1.
  const Case cases[] = {
      {3.0, 280, 490, 1280, 1000, 2.0}, {2.0, 280, 490, 1280, 1000, 2.0}, {2.0, 280, 490, 1366, 740, 1.5},
      {2.0, 280, 490, 1280, 979, 1.75}, {2.0, 280, 490, 1280, 980, 2.0},  {1.5, 280, 490, 400, 400, 1.0},
      {1.0, 280, 490, 100, 100, 1.0},   {2.0, 280, 490, 559, 2000, 1.75},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToolkitScaleWithin(c.scale, c.width, c.height, c.roomWidth, c.roomHeight), c.within)
        << c.scale << "x in " << c.roomWidth << " x " << c.roomHeight;
}

// The window and its frame in a work area: a frame that the area holds at
// 2x only without it gives 1.75x, so that the frame never reaches under a
// panel.
TEST(DisplayScale, TheCapCountsTheWindowsFrame) {
  struct Case {
    const char* what;
    ScreenArea area;
    FrameExtents frame;
    double within;
  };
  const ScreenArea screen{0, 0, 1280, 1024};
  const ScreenArea underDock{0, 200, 1280, 824};
  const FrameExtents none{}, openbox{1, 1, 21, 5}, wide{400, 400, 0, 0};
  const Case cases[] = {
      {"no frame, room for 2x", screen, none, 2.0},
      {"a frame that 2x still leaves room for", screen, openbox, 2.0},
      {"a frame 2x leaves no room for", {0, 0, 1280, 995}, openbox, 1.75},
      {"exactly the room 2x and the frame take", {0, 0, 1280, 996}, openbox, 2.0},
      {"a frame too wide for 2x", screen, wide, 1.75},
      {"under a dock", underDock, openbox, 1.5},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolkitScaleInRoom(2.0, 270, 485, c.area, c.frame), c.within) << c.what;
}

TEST(DisplayScale, AWindowIsPlacedAboutItsCentreInsideTheArea) {
  struct Case {
    int centreX2, centreY2, width, height;
    ScreenArea area;
    int x, y;
  };
  const ScreenArea screen{0, 0, 1280, 1024};
  const ScreenArea underDock{0, 200, 1280, 824};
  const Case cases[] = {
      {1280, 1024, 200, 100, screen, 540, 462},      // centred on the screen
      {1281, 1025, 200, 100, screen, 540, 462},      // half pixels round towards the corner
      {100, 100, 200, 100, screen, 0, 0},            // pushed in at the left and the top
      {2500, 2000, 200, 100, screen, 1080, 924},     // and at the right and the bottom
      {1280, 300, 200, 100, underDock, 540, 200},    // below a dock across the top
      {1280, 1024, 2000, 1200, screen, 0, 0},        // larger than the area: its corner stays in
      {1280, 1024, 600, 1000, underDock, 340, 200},  // taller than the area under the dock
  };
  for (const Case& c : cases) {
    const std::pair<int, int> place = DisplayPlaceAbout(c.centreX2, c.centreY2, c.width, c.height, c.area);
    EXPECT_EQ(place.first, c.x) << c.centreX2 << "," << c.centreY2 << " " << c.width << "x" << c.height;
    EXPECT_EQ(place.second, c.y) << c.centreX2 << "," << c.centreY2 << " " << c.width << "x" << c.height;
  }
}

}  // namespace
