// The front end of the renderer: one window, its actions and the loop that
// runs them. See frontend.h.
#include "app/frontend.h"

#include "app/render_command.h"
#include "app/saved_settings.h"
#include "app/tables.h"
#include "desktop/controls.h"
#include "desktop/dialogs.h"
#include "desktop/launcher.h"
#include "desktop/settings.h"
#include "desktop/translation.h"
#include "desktop/window.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The browse buttons open their dialog in the place the renderer's users
// have always been shown; a name that does not exist leaves the choice of
// folder to the chooser.
constexpr const char* kBrowseDefaultPath = "C:\\";

// A chooser's filters: a display name, shown in the user's language, and its
// patterns, which are the same in every language. Joined as a pattern string
// (pattern_string.h) they give "Name|patterns|Name|patterns".
struct FileFilterSpec {
  const char* name;
  const char* patterns;
};

constexpr FileFilterSpec kExecutableFilters[] = {
    // TRANSLATORS: a file chooser's filter name; keep "(*.*)".
    {N_("Executable (*.*)"), "*.*;"},
};
constexpr FileFilterSpec kInputFilters[] = {
    // TRANSLATORS: a file chooser's filter name; keep "(*.anme)".
    {N_("Anime Studio File (*.anme)"), "*.anme;*.moho"},
};
// The output filters are named by their formats, which no language changes.
constexpr FileFilterSpec kOutputFilters[] = {
    {"PNG (*.png)", "*.png"},
    {"JPEG (*.jpg)", "*.jpg"},
    {"BMP (*.bmp)", "*.bmp"},
    {"TARGA (*.tga)", "*.tga"},
    {"Macromedia Flash (*.swf)", "*.swf;"},
};

// TRANSLATORS: the title of the message box that RENDER shows for an output
// name without an extension.
constexpr const char* kExtensionTitle = N_("Extension Check!");
// TRANSLATORS: the message box's text; "Save As..." is the caption of the
// output frame, as translated there.
constexpr const char* kExtensionText = N_("Please add an extension to \"Save As...\"");

template <size_t N>
std::string PatternString(const FileFilterSpec (&filters)[N]) {
  std::string patterns;
  for (const FileFilterSpec& filter : filters) {
    if (!patterns.empty()) patterns += '|';
    patterns += Translate(filter.name) + '|' + filter.patterns;
  }
  return patterns;
}

WidgetHandle CreateControl(const ControlSpec& row) {
  // Texts not marked for translation ("...", the web address) are in no
  // catalogue and come back as they are.
  const std::string text = Translate(row.text);
  switch (row.kind) {
    case ControlKind::Button:
      return ButtonCreate(row.id, row.x, row.y, row.width, row.height, text);
    case ControlKind::CheckBox:
      return CheckBoxCreate(row.id, row.x, row.y, row.width, row.height, text);
    case ControlKind::Frame:
      return FrameCreate(row.id, row.x, row.y, row.width, row.height, text);
    case ControlKind::Field:
      return FieldCreate(row.id, row.x, row.y, row.width, row.height, text);
    case ControlKind::Label:
      return LabelCreate(row.id, row.x, row.y, row.width, row.height, text);
  }
  return nullptr;
}

// Captions that fit their boxes, names for assistive technologies and a
// reading-order Tab path. Positions, sizes and texts stay as in the table.
void MakeReadable() {
  for (const ControlSpec& row : ControlTable)
    if (row.kind == ControlKind::Label && row.captions == OwnSize) ControlFitText(row.id);
  // Each caption group once, in the order the table names them.
  std::vector<CaptionGroup> groups;
  for (const ControlSpec& row : ControlTable)
    if (row.captions != OwnSize && std::find(groups.begin(), groups.end(), row.captions) == groups.end())
      groups.push_back(row.captions);
  for (CaptionGroup group : groups) {
    std::vector<int> labels;
    for (const ControlSpec& row : ControlTable)
      if (row.captions == group) labels.push_back(row.id);
    ControlFitTogether(labels.data(), static_cast<int>(labels.size()));
  }
  for (const ControlDescription& d : ControlDescriptions) {
    ControlSetAccessibleName(d.id, Translate(d.name));
    if (d.tooltip != nullptr) ControlSetTooltip(d.id, Translate(d.tooltip));
  }
  for (const LabelledControl& l : LabelledControls) ControlSetLabelledBy(l.control, l.label);
  for (const RenderOption& option : RenderOptions) ControlSetLabelledBy(option.check, option.label);

  std::vector<int> order(std::begin(FocusOrderBeforeOptions), std::end(FocusOrderBeforeOptions));
  for (const RenderOption& option : RenderOptions) order.push_back(option.check);
  order.insert(order.end(), std::begin(FocusOrderAfterOptions), std::end(FocusOrderAfterOptions));
  ControlsSetFocusOrder(order.data(), static_cast<int>(order.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up, loop and exit
// ---------------------------------------------------------------------------
bool FrontendStart(int* argc, char*** argv) {
  // The toolkit takes its own options off the command line; the program
  // reads no arguments of its own.
  if (!ToolkitInit(argc, argv)) return false;
  // The toolkit's start has set the locale from the environment; the
  // catalogue is bound before the first caption is made.
  TranslationInit();
  ToolkitUseIcon(ProgramIcon);
  WindowsInit();
  SettingsInit();
  LauncherInit();
  ControlsInit();

  WidgetHandle window = WindowOpen(MainWindow, MainWindowX, MainWindowY, MainWindowWidth, MainWindowHeight,
                                   MainWindowTitle, MainWindowFlags);
  if (window == nullptr) return false;
  // Without a container the window stays empty, but it still closes as usual.
  if (ControlContainerSelect(WindowHandle(MainWindow)) == nullptr) return true;

  // The window shows as the loop first runs the toolkit, with every control
  // in it and in its starting state: sized and drawn once.
  for (const ControlSpec& row : ControlTable) CreateControl(row);
  MakeReadable();
  SavedSettingsLoad();
  // Always all frames at start; neither the box nor the range is stored.
  ControlSetState(CheckAll, 1);
  ControlDisable(FieldStart, 1);
  ControlDisable(FieldEnd, 1);
  return true;
}

void FrontendLoop() {
  for (;;) {
    const int code = EventWait(-1);
    if (code == ControlEvent) FrontendDispatch(EventControlId());
    if (code == CloseRequest) return;
  }
}

void FrontendStop() {
  SettingsShutdown();
  WindowsCloseAll();
}

void FrontendDispatch(int controlId) {
  switch (controlId) {
    case BrowseExecutable:
    case BrowseInput:
    case BrowseOutput:
      ActionBrowse(controlId);
      break;
    case CheckAll:
      ActionAll();
      break;
    case ButtonRender:
      ActionRender();
      break;
    default:
      break;  // option boxes, fields and labels need no action
  }
}

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------
void ActionBrowse(int browseId) {
  // A cancelled dialog answers with the empty text, which empties the field.
  switch (browseId) {
    case BrowseExecutable:
      ControlSetText(FieldExecutable, FileDialogOpen(Translate(N_("Locate Anime Studio's Executable")),
                                                     kBrowseDefaultPath, PatternString(kExecutableFilters), 0));
      break;
    case BrowseInput:
      ControlSetText(FieldInput, FileDialogOpen(Translate(N_("Open File...")), kBrowseDefaultPath,
                                                PatternString(kInputFilters), 0));
      break;
    case BrowseOutput:
      ControlSetText(FieldOutput,
                     FileDialogSave(Translate(N_("Save As...")), kBrowseDefaultPath, PatternString(kOutputFilters), 0));
      break;
    default:
      break;
  }
}

void ActionAll() {
  const int disable = ControlGetState(CheckAll) == 1 ? 1 : 0;
  ControlDisable(FieldStart, disable);
  ControlDisable(FieldEnd, disable);
}

void ActionRender() {
  if (!RenderOutputHasExtension(ControlGetText(FieldOutput))) {
    ShowMessage(Translate(kExtensionTitle), Translate(kExtensionText), 0);
    return;
  }
  // Stored before anything is read for the command, whether or not the
  // renderer will start.
  SavedSettingsStore();

  RenderJob job;
  const std::string executable = ControlGetText(FieldExecutable);
  job.input = ControlGetText(FieldInput);
  job.output = ControlGetText(FieldOutput);
  job.allFrames = ControlGetState(CheckAll) == 1;
  if (!job.allFrames) {
    job.start = ControlGetText(FieldStart);
    job.end = ControlGetText(FieldEnd);
  }
  for (int i = 0; i < RenderOptionCount; ++i) job.options[i] = ControlGetState(RenderOptions[i].check);

  // A renderer that cannot be started is not reported; the window simply
  // stays ready for the next job.
  LaunchProgram(executable, RenderCommand(job), "");
}
