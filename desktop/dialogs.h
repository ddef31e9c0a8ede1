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

// ---------------------------------------------------------------------------
// Message box, not modal
// ---------------------------------------------------------------------------
// flags: bit 0 Yes/No, else bit 1 Yes/No/Cancel, else OK; other bits are
// ignored. Runs its own loop until answered; events of other windows meanwhile
// wait on the pending stack of window.h.
int ShowMessage(const std::string& title, const std::string& text,
                int flags);  // the button's MessageResult; 0 when closed otherwise

// ---------------------------------------------------------------------------
// File choosers, run modally
// ---------------------------------------------------------------------------
// A default path ending in "/" opens that folder; any other is handed to the
// chooser as a file name to select. The filters come from the pattern string
// (pattern_string.h), the first one current. The pattern index is accepted
// and not used. The answer is the file name exactly as the file system holds
// it.
std::string FileDialogOpen(const std::string& title, const std::string& defaultPath, const std::string& patterns,
                           int patternIndex);  // full path; empty on cancel or failure
// As FileDialogOpen, in save mode: no question when the file exists, and no
// extension added whatever filter is picked.
std::string FileDialogSave(const std::string& title, const std::string& defaultPath, const std::string& patterns,
                           int patternIndex);  // full path; empty on cancel or failure
