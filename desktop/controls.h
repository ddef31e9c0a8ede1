// Controls: push buttons, check boxes, frames, one-line text fields and
// static labels, created by number at absolute positions in a window's
// control container.
//
// State: one process-wide table of controls, addressed by ControlId, and the
// current container into which new controls go. Buttons, check boxes and
// fields report their signals as ControlEvent records on the pending stack
// of window.h. How a caption is fitted to its box is caption_fit.h's; this
// service says which captions are fitted, alone or together, and fits them
// again at a change of scale. What assistive technologies are told of each
// control is kept in the table too, and handed to its accessible by the
// accessible factories this service puts in place of the toolkit's for its
// kinds of widget, as each accessible is made. Callers: the front end
// (app/).
#pragma once

#include "desktop/window.h"

#include <string>

// The subtype of a ControlEvent.
enum ControlEventKind : int {
  Clicked = 0,
  FocusGained = 256,
  FocusLost = 512,
  TextChanged = 768,
};

enum class ControlKind : int { Button, CheckBox, Frame, Field, Label };

// ---------------------------------------------------------------------------
// Table and container
// ---------------------------------------------------------------------------
void ControlsInit();  // empty table of 16 slots, no container selected
// Makes the window's control container current, making one if the window
// has none. null when none could be made.
WidgetHandle ControlContainerSelect(WidgetHandle window);

// ---------------------------------------------------------------------------
// Creation: each returns the control's main widget, null on failure.
// An empty text means no text.
// ---------------------------------------------------------------------------
WidgetHandle ButtonCreate(int id, int x, int y, int width, int height, const std::string& text);
WidgetHandle CheckBoxCreate(int id, int x, int y, int width, int height, const std::string& text);
WidgetHandle FrameCreate(int id, int x, int y, int width, int height, const std::string& text);
WidgetHandle FieldCreate(int id, int x, int y, int width, int height, const std::string& text);
WidgetHandle LabelCreate(int id, int x, int y, int width, int height, const std::string& text);

// ---------------------------------------------------------------------------
// Operations by number; an unknown number does nothing / gives 0 or empty.
// ---------------------------------------------------------------------------
void ControlSetText(int id, const std::string& text);
std::string ControlGetText(int id);        // empty for an unknown number
void ControlSetState(int id, int value);   // check boxes only
int ControlGetState(int id);               // 1 checked; 0 otherwise
void ControlDisable(int id, int value);    // 0 enables, anything else disables
WidgetHandle ControlWidget(int id);        // main widget, null when none
WidgetHandle ControlPlacedWidget(int id);  // the widget placed in the container

// ---------------------------------------------------------------------------
// Readability and accessibility
// ---------------------------------------------------------------------------
// The smallest font a caption is shrunk to before it is cut with an ellipsis.
constexpr double ControlFitFloorPoints = 7.0;

// Makes a label's caption fit its box: the font is reduced in half-point
// steps, down to ControlFitFloorPoints; a caption that still does not fit is
// ended with an ellipsis and shown whole as a tooltip. A caption that fits is
// left as it is. Does nothing for other kinds. At a change of the display's
// scale or font the caption is fitted again.
void ControlFitText(int id);
// The same for a row of labels set in one type size: the largest at which
// every one of them fits its box, so that none stands out. They are fitted
// again together at a change. Numbers of other kinds or of no control are
// skipped.
void ControlFitTogether(const int* ids, int count);
// The point size a control's text is drawn with; 0 for an unknown number.
double ControlFontPoints(int id);
// The width in pixels of the control's caption as laid out, and the width
// the caption has to fit in. 0 for an unknown number.
int ControlTextWidth(int id);
int ControlTextRoom(int id);

// The name by which assistive technologies announce the control. Kept with
// the control and given to its accessible as a screen reader first asks for
// it, or at once when one has asked already.
void ControlSetAccessibleName(int id, const std::string& name);
// Ties a control to the label that names it, both ways (labelled-by and
// label-for), and takes the label's text as the control's accessible name;
// as the first of the two accessibles is made, both are, and tied.
void ControlSetLabelledBy(int id, int labelId);
void ControlSetTooltip(int id, const std::string& text);
// The order in which Tab moves through the current container's controls.
// Unknown numbers are skipped.
void ControlsSetFocusOrder(const int* ids, int count);
