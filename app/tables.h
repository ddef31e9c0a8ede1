// The front end's tables: every control of the main window, and the ten
// render options. Start-up, the saved settings and the render command all
// read these same rows; adding an option is adding a row.
#pragma once

#include "desktop/controls.h"
#include "desktop/translation.h"

enum ControlId : int {
  FrameExecutable = 1,
  FrameInput = 2,
  FrameOutput = 3,
  FrameRange = 4,
  FrameOptions = 5,
  FieldExecutable = 7,
  BrowseExecutable = 8,
  FieldInput = 9,
  BrowseInput = 10,
  FieldOutput = 11,
  BrowseOutput = 12,
  LabelStart = 13,
  FieldStart = 14,
  LabelEnd = 15,
  FieldEnd = 16,
  LabelAll = 17,
  CheckAll = 18,
  CheckAntialiasing = 19,
  CheckShapeEffects = 20,
  CheckLayerEffects = 21,
  CheckHalfSize = 22,
  CheckHalfFps = 23,
  CheckLessParticles = 24,
  CheckExtraSmooth = 25,
  CheckNtscColors = 26,
  CheckPremultiply = 27,
  CheckVariableWidths = 28,
  LabelAntialiasing = 29,
  LabelShapeEffects = 30,
  LabelLayerEffects = 31,
  LabelHalfSize = 32,
  LabelHalfFps = 33,
  LabelLessParticles = 34,
  LabelExtraSmooth = 35,
  LabelNtscColors = 36,
  LabelPremultiply = 37,
  LabelVariableWidths = 38,
  ButtonRender = 39,
  LabelWebAddress = 41,
};

// The program's only window.
constexpr int MainWindow = 0;
constexpr int MainWindowX = 268;
constexpr int MainWindowY = 22;
constexpr int MainWindowWidth = 270;
constexpr int MainWindowHeight = 485;
constexpr const char* MainWindowTitle = "Zanfi";
// The icon's name in the icon theme, as the menu entry names it too.
constexpr const char* ProgramIcon = "zanfi";
// Window menu, minimise button and centred; the bit of value 8 is kept as
// the window has always been opened with it, and has no effect.
constexpr unsigned MainWindowFlags = WindowMenu | 8u | WindowMinimizeButton | WindowCentred;

// The program's home page, shown at the foot of the window.
constexpr const char* WebAddress = "zanfi.example.org";

// Labels that stand together are set in one type size, the largest at which
// every one of them fits its box, so that a row never mixes sizes; any other
// label is fitted on its own.
enum CaptionGroup : int {
  OwnSize = 0,
  RangeCaptions = 1,   // Start and End
  OptionCaptions = 2,  // the ten render options
};

struct ControlSpec {
  int id;
  ControlKind kind;
  int x, y, width, height;
  const char* text;
  CaptionGroup captions = OwnSize;
};

// In creation order: each frame comes before the controls drawn over it.
// The captions marked N_() are shown in the user's language; "..." and the
// web address are the same in every language. A caption is never cut on
// screen: a label's font shrinks down to 7 points to fit (with the other
// labels of its caption group), a frame's or a button's caption has to fit
// at the window's font.
inline constexpr ControlSpec ControlTable[] = {
    // TRANSLATORS: the frame captions are also the file choosers' titles;
    // each is at most 240 pixels wide at the 10-point font, after the
    // frame's indent.
    {FrameExecutable, ControlKind::Frame, 10, 10, 250, 50, N_("Locate Anime Studio's Executable")},
    {FrameInput, ControlKind::Frame, 10, 70, 250, 50, N_("Open File...")},
    {FrameOutput, ControlKind::Frame, 10, 130, 250, 50, N_("Save As...")},
    {FrameRange, ControlKind::Frame, 10, 190, 250, 50, N_("Frames to Render")},
    {FrameOptions, ControlKind::Frame, 10, 250, 250, 165, N_("Options")},
    {FieldExecutable, ControlKind::Field, 20, 30, 210, 20, ""},
    {BrowseExecutable, ControlKind::Button, 230, 30, 20, 20, "..."},
    {FieldInput, ControlKind::Field, 20, 90, 210, 20, ""},
    {BrowseInput, ControlKind::Button, 230, 90, 20, 20, "..."},
    {FieldOutput, ControlKind::Field, 20, 150, 210, 20, ""},
    {BrowseOutput, ControlKind::Button, 230, 150, 20, 20, "..."},
    // TRANSLATORS: the first and last frame of the range: 30 pixels wide,
    // which is about 5 letters at the smallest size (7 points).
    {LabelStart, ControlKind::Label, 75, 215, 30, 20, N_("Start"), RangeCaptions},
    {FieldStart, ControlKind::Field, 110, 210, 50, 20, ""},
    {LabelEnd, ControlKind::Label, 170, 215, 30, 20, N_("End"), RangeCaptions},
    {FieldEnd, ControlKind::Field, 200, 210, 50, 20, ""},
    // TRANSLATORS: all frames: 20 pixels wide, 3 or 4 narrow letters at 7
    // points.
    {LabelAll, ControlKind::Label, 20, 215, 20, 20, N_("All")},
    {CheckAll, ControlKind::CheckBox, 40, 215, 15, 15, ""},
    {CheckAntialiasing, ControlKind::CheckBox, 20, 270, 15, 15, ""},
    {CheckShapeEffects, ControlKind::CheckBox, 20, 300, 15, 15, ""},
    {CheckLayerEffects, ControlKind::CheckBox, 20, 330, 15, 15, ""},
    {CheckHalfSize, ControlKind::CheckBox, 20, 360, 15, 15, ""},
    {CheckHalfFps, ControlKind::CheckBox, 20, 390, 15, 15, ""},
    {CheckLessParticles, ControlKind::CheckBox, 140, 270, 15, 15, ""},
    {CheckExtraSmooth, ControlKind::CheckBox, 140, 300, 15, 15, ""},
    {CheckNtscColors, ControlKind::CheckBox, 140, 330, 15, 15, ""},
    {CheckPremultiply, ControlKind::CheckBox, 140, 360, 15, 15, ""},
    {CheckVariableWidths, ControlKind::CheckBox, 140, 390, 15, 15, ""},
    // TRANSLATORS: the ten render options: 90 pixels wide, about 16 letters
    // at the smallest size (7 points); use the renderer's own terms.
    {LabelAntialiasing, ControlKind::Label, 40, 270, 90, 20, N_("Antialiasing"), OptionCaptions},
    {LabelShapeEffects, ControlKind::Label, 40, 300, 90, 20, N_("Shape Effects"), OptionCaptions},
    {LabelLayerEffects, ControlKind::Label, 40, 330, 90, 20, N_("Layer Effects"), OptionCaptions},
    {LabelHalfSize, ControlKind::Label, 40, 360, 90, 20, N_("Half Size"), OptionCaptions},
    {LabelHalfFps, ControlKind::Label, 40, 390, 90, 20, N_("Half FPS"), OptionCaptions},
    {LabelLessParticles, ControlKind::Label, 160, 270, 90, 20, N_("Less Particles"), OptionCaptions},
    {LabelExtraSmooth, ControlKind::Label, 160, 300, 90, 20, N_("Extra Smooth"), OptionCaptions},
    {LabelNtscColors, ControlKind::Label, 160, 330, 90, 20, N_("NTSC Colors"), OptionCaptions},
    {LabelPremultiply, ControlKind::Label, 160, 360, 90, 20, N_("Premul. Alpha"), OptionCaptions},
    {LabelVariableWidths, ControlKind::Label, 160, 390, 95, 20, N_("Var. Line Width"), OptionCaptions},
    // TRANSLATORS: the button that starts the renderer: 130 pixels wide,
    // at the 10-point font.
    {ButtonRender, ControlKind::Button, 70, 425, 130, 28, N_("RENDER")},
    {LabelWebAddress, ControlKind::Label, 72, 460, 150, 15, WebAddress},
};

// One render option: its check box, the label beside it, the settings key
// (the label's English text) and the renderer's switch word. The key and the
// switch are never translated: a settings file is the same under every
// language.
struct RenderOption {
  int check;
  int label;
  const char* key;
  const char* switchWord;
};

inline constexpr RenderOption RenderOptions[] = {
    {CheckAntialiasing, LabelAntialiasing, "Antialiasing", "-aa"},
    {CheckShapeEffects, LabelShapeEffects, "Shape Effects", "-shapefx"},
    {CheckLayerEffects, LabelLayerEffects, "Layer Effects", "-layerfx"},
    {CheckHalfSize, LabelHalfSize, "Half Size", "-halfsize"},
    {CheckHalfFps, LabelHalfFps, "Half FPS", "-halffps"},
    {CheckLessParticles, LabelLessParticles, "Less Particles", "-fewparticles"},
    {CheckExtraSmooth, LabelExtraSmooth, "Extra Smooth", "-extrasmooth"},
    {CheckNtscColors, LabelNtscColors, "NTSC Colors", "-ntscsafe"},
    {CheckPremultiply, LabelPremultiply, "Premul. Alpha", "-premultiply"},
    {CheckVariableWidths, LabelVariableWidths, "Var. Line Width", "-variablewidths"},
};
constexpr int RenderOptionCount = sizeof(RenderOptions) / sizeof(RenderOptions[0]);

// What assistive technologies announce for controls whose caption says too
// little ("...") or stands in a separate label, and the tooltips of the
// browse buttons. The option boxes are tied to their labels through
// RenderOptions; the controls below through LabelledControls.
struct ControlDescription {
  int id;
  const char* name;
  const char* tooltip;  // null: none
};

inline constexpr ControlDescription ControlDescriptions[] = {
    // TRANSLATORS: what a screen reader says for the "..." buttons, and
    // their tooltips.
    {BrowseExecutable, N_("Choose the renderer executable"), N_("Choose the renderer executable")},
    {BrowseInput, N_("Choose the animation document"), N_("Choose the animation document")},
    {BrowseOutput, N_("Choose the output file"), N_("Choose the output file")},
    {FieldExecutable, N_("Locate Anime Studio's Executable"), nullptr},
    {FieldInput, N_("Open File..."), nullptr},
    {FieldOutput, N_("Save As..."), nullptr},
};

struct LabelledControl {
  int control;
  int label;
};

inline constexpr LabelledControl LabelledControls[] = {
    {CheckAll, LabelAll},
    {FieldStart, LabelStart},
    {FieldEnd, LabelEnd},
};

// Tab moves in reading order: the three paths with their browse buttons and
// the frame range, then the option boxes column by column (their row order
// in RenderOptions), then RENDER.
inline constexpr int FocusOrderBeforeOptions[] = {
    FieldExecutable, BrowseExecutable, FieldInput, BrowseInput, FieldOutput,
    BrowseOutput,    CheckAll,         FieldStart, FieldEnd,
};
inline constexpr int FocusOrderAfterOptions[] = {ButtonRender};
