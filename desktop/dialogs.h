// Dialogs: the message box with stock buttons and the open and save file
// choosers with filters described by a pattern string.
//
// State: none between calls; each call builds its dialog, runs it and
// destroys it. Callers: the front end's browse and render actions.
#pragma once

#include <string>

// Results of ShowMessage.
enum MessageResult : int {
  MessageClosed = 0,
  MessageOk = 1,
  MessageCancel = 2,
  MessageYes = 6,
  MessageNo = 7,
};

// flags: bit 0 Yes/No, else bit 1 Yes/No/Cancel, else OK. 0 when the box was
// destroyed without one of its buttons.
int ShowMessage(const std::string& title, const std::string& text, int flags);

// The chosen file's full path, or empty text on cancel or failure. The
// pattern index is accepted and not used: the first filter is current.
std::string FileDialogOpen(const std::string& title, const std::string& defaultPath,
                           const std::string& patterns, int patternIndex);
std::string FileDialogSave(const std::string& title, const std::string& defaultPath,
                           const std::string& patterns, int patternIndex);
